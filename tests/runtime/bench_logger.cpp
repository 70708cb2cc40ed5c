// Figures of the service log: the cost of a line, and what reaches the disk under a day of the
// handshake poll, a refused-user flood and a flood of lines that are all different. It writes the
// real log path, so run it in the sandbox:
//   tests/support/sandbox.sh run -- build/tests/runtime/bench_logger
#include "runtime/logger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Simulated time in ms: the handshake loop adds 250 per poll, and the flood adds 1 every fifth
// connection.
qint64 clockMs = 0;
Logger daemonLogger(QStringLiteral("Daemon"));
Logger accessLogger(QStringLiteral("LinuxDaemonAccess"));

// startLog removes this file and its ".1" companion; the figures report both sizes on disk.
const QString logPath = QStringLiteral("/var/log/norvane/Norvane-service.log");

// Standard output carries a copy of every written line: counting it counts what was written.
class StdoutTo {
public:
    // Points standard output at path (truncated) and puts the saved descriptor back on
    // destruction; the flushes make buffered output land in the file that was current when it was
    // written.
    explicit StdoutTo(const QString& path)
        : saved(dup(STDOUT_FILENO))
    {
        std::fflush(stdout);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutTo()
    {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }

private:
    int saved;
};

qint64 sizeOf(const QString& path)
{
    return QFileInfo(path).size();
}

qint64 linesIn(const QString& path)
{
    QFile file(path);
    // Returns -1 when the file cannot be opened.
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : -1;
}

void startLog()
{
    QFile::remove(logPath);
    QFile::remove(logPath + QStringLiteral(".1"));
    // The log starts from nothing for each figure.
    openLogFile(true);
    clearLogFile(true);
}

void lineCost(const char* what, bool distinct)
{
    // Distinct lines carry a counter so that no two match; the repeated text shows what a line
    // costs when it equals the previous one.
    constexpr int lines = 200000;
    startLog();
    QElapsedTimer timer;
    double ns = 0;
    {
        const StdoutTo quiet(QStringLiteral("/dev/null"));
        timer.start();
        for (int i = 0; i < lines; ++i) {
            if (distinct)
                daemonLogger.debug() << "Command received:" << i;
            else
                daemonLogger.debug() << "Checking for handshake...";
        }
        // Measured before closeLogFile, so closing is not counted.
        ns = double(timer.nsecsElapsed()) / lines;
        closeLogFile();
    }
    std::printf("%-44s %8.0f ns per line\n", what, ns);
}

void handshakePollDay()
{
    QTemporaryFile copy;
    copy.open();
    // Four polls a second over a day, two lines per poll.
    constexpr qint64 polls = 24LL * 3600 * 4;
    startLog();
    {
        const StdoutTo counted(copy.fileName());
        for (qint64 i = 0; i < polls; ++i, clockMs += 250) {
            daemonLogger.debug() << "Checking for handshake...";
            daemonLogger.debug() << "awaiting"
                                 << "3xN2vEJtdEH6wq0ag3QwYFBkqz3RWjRaNRb2R0NmUVg=";
        }
        closeLogFile();
    }
    // Each poll without folding: the two lines with their time stamps.
    const qint64 unfolded = polls
        * (QByteArrayLiteral("2026-01-01 00:00:00 debug Norvane \"Daemon\" \"Checking for handshake...\"\n")
                .size()
            + QByteArrayLiteral("2026-01-01 00:00:00 debug Norvane \"Daemon\" \"awaiting "
                                "3xN2vEJtdEH6wq0ag3QwYFBkqz3RWjRaNRb2R0NmUVg=\"\n")
                  .size());
    std::printf("%-44s %8.2f MB written in %lld lines (%.1f MB in %lld unfolded), on disk %.2f MB\n",
        "a day of the 250 ms handshake poll:", sizeOf(copy.fileName()) / 1e6, linesIn(copy.fileName()),
        unfolded / 1e6, 2 * polls, sizeOf(logPath) / 1e6);
}

void refusedFlood()
{
    QTemporaryFile copy;
    copy.open();
    // The clock advances 1 ms per five connections: 500000 connections give 100000 ms, and the uid
    // cycles over 64 values from 61001.
    constexpr int connections = 500000; // 100 s of a flood of 5000 connections a second
    startLog();
    {
        const StdoutTo counted(copy.fileName());
        for (int i = 0; i < connections; ++i) {
            if (i % 5 == 0)
                ++clockMs;
            accessLogger.debug() << "New connection received";
            accessLogger.warning() << "polkit refused uid" << 61001 + i % 64;
        }
        closeLogFile();
    }
    std::printf("%-44s %8.2f MB written in %lld lines (of %d), on disk %.2f + %.2f MB\n",
        "refused-user flood, 64 uids, 100 s:", sizeOf(copy.fileName()) / 1e6, linesIn(copy.fileName()),
        connections * 2, sizeOf(logPath) / 1e6, sizeOf(logPath + QStringLiteral(".1")) / 1e6);
}

void distinctFlood()
{
    constexpr int lines = 1000000;
    startLog();
    QElapsedTimer timer;
    {
        const StdoutTo quiet(QStringLiteral("/dev/null"));
        timer.start();
        // Base 36 repeated eight times makes each line unique; i = 35 gives "zzzzzzzz".
        for (int i = 0; i < lines; ++i)
            daemonLogger.debug() << "Invalid command:" << QString::number(i, 36).repeated(8);
        closeLogFile();
    }
    // Unlike lineCost, this time includes closeLogFile.
    const qint64 ms = timer.elapsed();
    std::printf("%-44s on disk %.2f + %.2f MB after %d lines (%lld ms)\n",
        "a flood of lines that all differ:", sizeOf(logPath) / 1e6,
        sizeOf(logPath + QStringLiteral(".1")) / 1e6, lines, ms);
}
} // namespace

// Returns the simulated time that the loops advance.
qint64 benchLogClockMs()
{
    return clockMs;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The log directory needs root, which the sandbox provides.
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_logger writes /var/log/norvane: run it in tests/support/sandbox.sh\n");
        return 1;
    }
    lineCost("a line written (all different):", true);
    lineCost("a line folded (the same again):", false);
    handshakePollDay();
    refusedFlood();
    distinctFlood();
    return 0;
}

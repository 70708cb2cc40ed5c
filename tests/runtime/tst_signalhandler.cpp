/*
 * Tests SignalHandler, which turns SIGQUIT, SIGINT, SIGTERM and SIGHUP into a quitRequested
 * emission plus one logged line, by way of a pipe that the event loop drains. A file-scope message
 * handler appends every Qt message to captured. init installs it and keeps the previous handler,
 * and cleanup puts that handler back, so each test starts with an empty list. The two helpers read
 * /proc/self to list this process's descriptors and one descriptor's status flags. With them the
 * tests check the pipe's ends and compare them with what a child started through runTool has open.
 */
#include "runtime/signalhandler.h"

#include "runtime/toolrunner.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Messages seen by captureHandler, in arrival order; init empties it before every test.
QStringList captured;
void captureHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured << message;
}

// Descriptor number -> what it refers to ("pipe:[1234]"), for this process.
QMap<int, QString> openDescriptors()
{
    // Keyed by descriptor number, which is the entry's name; section(-1) keeps only the text after
    // the link target's last slash, so a pipe's "pipe:[inode]" survives whole.
    QMap<int, QString> descriptors;
    const QDir dir(QStringLiteral("/proc/self/fd"));
    for (const QString& entry : dir.entryList(QDir::System | QDir::NoDotAndDotDot))
        descriptors.insert(
            entry.toInt(), QFile::symLinkTarget(dir.filePath(entry)).section(QLatin1Char('/'), -1));
    return descriptors;
}

// Returns the descriptor's open-file status flags, or -1 when fdinfo cannot be opened or has no
// "flags:" line.
int statusFlags(int fd)
{
    QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(fd));
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : info.readAll().split('\n')) {
        if (line.startsWith("flags:"))
            return line.mid(6).trimmed().toInt(nullptr, 8);
    }
    return -1;
}
} // namespace

class TestSignalHandler : public QObject {
    Q_OBJECT

private slots:
    // The comma joins two statements; previous is stored so that cleanup can restore it.
    void init() { captured.clear(), previous = qInstallMessageHandler(captureHandler); }
    void cleanup() { qInstallMessageHandler(previous); }
    void eachSignalRequestsQuit_data();
    void eachSignalRequestsQuit();
    void fullPipeNeitherBlocksNorTouchesErrno();
    void signalsAreSwallowedAfterDestruction();
    void childrenDoNotGetThePipe();

private:
    QtMessageHandler previous = nullptr;
};

void TestSignalHandler::eachSignalRequestsQuit_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGQUIT") << SIGQUIT;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
}

// Each row raises its signal twice: two emissions and two log lines show that the handler stays
// installed after the first delivery.
void TestSignalHandler::eachSignalRequestsQuit()
{
    QFETCH(int, signalNumber);
    SignalHandler handler;
    QSignalSpy spy(&handler, &SignalHandler::quitRequested);
    raise(signalNumber);
    raise(signalNumber);
    // The spy only counts once the event loop has run, so qWaitFor must spin the loop.
    QVERIFY(QTest::qWaitFor([&] { return spy.count() == 2; }));
    const QString line = QStringLiteral(R"(Norvane "SignalHandler" "Signal %1")").arg(signalNumber);
    QCOMPARE(captured, (QStringList { line, line }));
}

void TestSignalHandler::fullPipeNeitherBlocksNorTouchesErrno()
{
    SignalHandler handler;
    QSignalSpy spy(&handler, &SignalHandler::quitRequested);

    // The warning goes straight to stderr; keep it for the check below.
    QTemporaryFile stderrCopy;
    QVERIFY(stderrCopy.open());
    // Keeps the real stderr so that both the failure path and the normal end can put it back.
    const int savedStderr = dup(STDERR_FILENO);
    dup2(stderrCopy.handle(), STDERR_FILENO);

    // More records than any pipe holds, while the loop cannot drain it: a blocking
    // write end would hang right here.
    constexpr int records = 70000;
    for (int i = 0; i < records; ++i) {
        // EXDEV is only a marker; any other value after raise means the handler left errno
        // changed.
        errno = EXDEV;
        raise(SIGTERM);
        if (errno != EXDEV) {
            // Restored before QFAIL so that the failure report reaches the real stderr and not the
            // temporary file.
            dup2(savedStderr, STDERR_FILENO);
            QFAIL("the handler changed errno");
        }
    }
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);

    QFile copy(stderrCopy.fileName());
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QVERIFY(copy.readAll().startsWith("Unable to write in the pipe\n"));

    // What fitted is delivered record by record; the handler goes on working afterwards.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Counts as settled once at least one record has arrived and 50 ms of loop time add no
            // more, within a 20000 ms limit.
            const int before = spy.count();
            QTest::qWait(50);
            return spy.count() > 0 && spy.count() == before;
        },
        20000));
    const int delivered = spy.count();
    // Fewer emissions than raises shows that records were dropped rather than the write blocking.
    QVERIFY(delivered < records);
    raise(SIGHUP);
    QVERIFY(QTest::qWaitFor([&] { return spy.count() == delivered + 1; }));
    // SIGHUP is signal 1 on Linux, hence the expected text.
    QCOMPARE(captured.last(), QStringLiteral(R"(Norvane "SignalHandler" "Signal 1")"));
}

void TestSignalHandler::signalsAreSwallowedAfterDestruction()
{
    {
        SignalHandler handler;
    }
    // The default action would end this process.
    raise(SIGTERM);
    raise(SIGINT);
    // Gives any queued delivery a chance to be logged before the check.
    QTest::qWait(10);
    QCOMPARE(captured, QStringList());
}

void TestSignalHandler::childrenDoNotGetThePipe()
{
    const QMap<int, QString> before = openDescriptors();
    SignalHandler handler;
    QMap<int, QString> pipe = openDescriptors();
    // Keeps only descriptors that are new since the handler was built and refer to a pipe.
    pipe.removeIf([&](const auto& entry) {
        return before.contains(entry.key()) || !entry.value().startsWith(QStringLiteral("pipe:"));
    });
    // Both ends name the same pipe.
    QCOMPARE(pipe.size(), 2);
    QCOMPARE(pipe.first(), pipe.last());
    for (int fd : pipe.keys()) {
        // O_NONBLOCK is a status flag, read from fdinfo, while FD_CLOEXEC is a descriptor flag,
        // read through F_GETFD.
        QVERIFY2(statusFlags(fd) & O_NONBLOCK, qPrintable(QString::number(fd)));
        QVERIFY(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }

    // What a tool run sees open, through the runner that starts ip and nft.
    const ToolResult result = runTool(
        QStringLiteral("sh"), { QStringLiteral("-c"), QStringLiteral("readlink /proc/$$/fd/*; exit 0") });
    // $$ is the shell's own pid, so the listing shows what the child holds.
    QVERIFY2(result.ok, result.output.constData());
    // The child does see some pipe, which proves that the listing works; it just must not be the
    // handler's.
    QVERIFY2(result.output.contains("pipe:["), result.output.constData());
    QVERIFY2(!result.output.contains(pipe.first().toUtf8()), result.output.constData());
}

QTEST_GUILESS_MAIN(TestSignalHandler)
#include "tst_signalhandler.moc"

/*
 * Test helpers for the DNS tests: a message handler that keeps the DNS module's log lines for
 * searching, file and command utilities, a python-dbusmock process driven over the system bus, a
 * driver for the hand-over helper program, and guards that lock the state directory or cap file
 * sizes. DnsLog::install must run before any line is recorded; clear, lines, count and retryDelays
 * then share one list under one mutex. HandOverProcess speaks a line protocol with the helper: the
 * helper answers each request written to its input with one line, which reply reads.
 */
#include "dnstestsupport.h"

#include "dns/dnsutils.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <net/if.h>
#include <sys/resource.h>

namespace {
// Guards logLines, since Qt may call the message handler from any thread.
QMutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

// Keeps a message only when it holds the quoted text "DnsUtilsLinux", quotes included, so a bare
// mention of the name is not kept.
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("\"DnsUtilsLinux\""))) {
        QMutexLocker lock(&logMutex);
        logLines.append(message);
    }
    // Every message is passed on, so the usual test output still shows it; the check skips the
    // call when there is no earlier handler.
    if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

void DnsLog::install()
{
    // A second install would make recordMessage its own previous handler and call itself without
    // end; the flag makes later calls do nothing.
    static bool installed = false;
    if (!installed) {
        previousHandler = qInstallMessageHandler(recordMessage);
        installed = true;
    }
}

void DnsLog::clear()
{
    QMutexLocker lock(&logMutex);
    logLines.clear();
}

// Returns a copy taken under the lock, so callers can iterate it without holding the mutex.
QStringList DnsLog::lines()
{
    QMutexLocker lock(&logMutex);
    return logLines;
}

bool DnsLog::has(const QString& text)
{
    return count(text) > 0;
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
int DnsLog::count(const QString& text)
{
    int n = 0;
    for (const QString& line : lines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

// Each matching line gives one delay, in log order: "Restoring the DNS again in 20 s" adds 20.
// Only the first match in a line is taken.
QList<int> DnsLog::retryDelays()
{
    static const QRegularExpression pattern(QStringLiteral("Restoring the DNS again in (\\d+) s"));
    QList<int> delays;
    for (const QString& line : lines()) {
        const QRegularExpressionMatch match = pattern.match(line);
        if (match.hasMatch())
            delays.append(match.captured(1).toInt());
    }
    return delays;
}

// An empty array for a missing or unreadable file, the same as for an empty one.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The removal comes first, so the file gets a new inode: a hard link or an open descriptor keeps
// the old content, and a symbolic link at the path is replaced by a plain file. Any failure aborts
// the whole run through qFatal.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        qFatal("cannot prepare %s", qPrintable(path));
}

void replaceByRename(const QString& path, const QByteArray& content)
{
    // The staged file sits beside the target, on the same file system, so the rename below can
    // replace the target in one step.
    const QString staged = path + QStringLiteral(".edited");
    writeFile(staged, content);
    // If the rename fails, the staged file stays behind and the run aborts.
    if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path).constData()) != 0)
        qFatal("cannot replace %s", qPrintable(path));
}

// No removal: the same inode is truncated and rewritten, and a symbolic link at the path is
// followed.
void rewriteInPlace(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        qFatal("cannot rewrite %s", qPrintable(path));
}

// A missing or unparsable state file gives an empty object, so value lookups on it give an empty
// string.
QJsonObject readState()
{
    return QJsonDocument::fromJson(readFile(QStringLiteral("/var/lib/norvane/dns-state.json"))).object();
}

bool handOver(DnsUtils& dns, const QString& ifname, const QList<QHostAddress>& servers)
{
    // The spy is connected before updateResolvers, so a finish that is signalled before the wait
    // starts is still counted.
    QSignalSpy finished(&dns, &DnsUtils::handOverFinished);
    if (!dns.updateResolvers(ifname, servers))
        return false;
    if (!dns.handOverPending())
        return true;
    // Every call of a hand-over has its own 3000 ms; a few follow one another.
    if (!finished.wait(20000))
        return false;
    // The bool that handOverFinished carried at its first emission.
    return finished.constFirst().constFirst().toBool();
}

bool runCommand(const QString& program, const QStringList& arguments, QByteArray* output)
{
    QProcess process;
    process.start(program, arguments);
    // False on a time-out; output is read only from a process that has ended.
    if (!process.waitForFinished(20000))
        return false;
    if (output)
        *output = process.readAllStandardOutput();
    // A crash or a non-zero exit code counts as failure.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

int interfaceIndexOf(const QString& name)
{
    // 0 when no interface has that name, so a positive index means it exists.
    return int(if_nametoindex(name.toLocal8Bit().constData()));
}

bool makeTun(const QString& name)
{
    // An existing interface is kept as it is, even when it is down; otherwise both ip commands
    // must succeed.
    if (interfaceIndexOf(name) > 0)
        return true;
    return runCommand(QStringLiteral("ip"), { "tuntap", "add", "mode", "tun", "name", name })
        && runCommand(QStringLiteral("ip"), { "link", "set", name, "up" });
}

bool makeVethPair(const QString& first, const QString& second)
{
    // Only the first name is checked: an interface of that name is taken to be the pair.
    if (interfaceIndexOf(first) > 0)
        return true;
    return runCommand(QStringLiteral("ip"), { "link", "add", first, "type", "veth", "peer", "name", second })
        && runCommand(QStringLiteral("ip"), { "link", "set", first, "up" });
}

QString busProperty(
    const QString& service, const QString& path, const QString& interface, const QString& name)
{
    QByteArray output;
    if (!runCommand(QStringLiteral("busctl"), { "--system", "get-property", service, path, interface, name },
            &output))
        return QStringLiteral("<unreadable>");
    return QString::fromUtf8(output).trimmed();
}

// The main object path comes from the bus name: "org.freedesktop.NetworkManager" gives
// "/org/freedesktop/NetworkManager". The template is looked up under the source directory given by
// an environment variable.
MockService::MockService(const QString& busName, const QString& templateFile)
    : busName(busName)
    , templatePath(qEnvironmentVariable("NORVANE_SOURCE_DIR") + QStringLiteral("/tests/dns/") + templateFile)
    , mainPath(QLatin1Char('/') + QString(busName).replace(QLatin1Char('.'), QLatin1Char('/')))
{
}

MockService::~MockService()
{
    stop();
}

bool MockService::start(const QJsonObject& parameters)
{
    // Stopping first lets a test restart the mock with other parameters.
    stop();
    // The mock's error output goes to the test's own, to explain a failed start.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("/usr/bin/python3"),
        { "-m", "dbusmock", "--system", "-t", templatePath, "-p",
            QString::fromUtf8(QJsonDocument(parameters).toJson(QJsonDocument::Compact)) });
    if (!process.waitForStarted(5000))
        return false;
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    // Waits up to 15 s until the name is on the bus or the process has ended; the final isRunning
    // tells the two apart.
    return QTest::qWaitFor([&] { return bus->isServiceRegistered(busName).value() || !isRunning(); }, 15000)
        && isRunning();
}

void MockService::stop()
{
    if (!isRunning())
        return;
    // A stopped process holds SIGTERM until it is continued, so a paused mock is resumed first. A
    // mock that ignores SIGTERM for 5 s is killed.
    resume();
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    (void)QTest::qWaitFor([&] { return !bus->isServiceRegistered(busName).value(); }, 5000);
}

void MockService::pause()
{
    // SIGSTOP freezes the mock: calls to it then get no reply, as from a hung service.
    if (isRunning())
        ::kill(pid_t(process.processId()), SIGSTOP);
}

void MockService::resume()
{
    if (isRunning())
        ::kill(pid_t(process.processId()), SIGCONT);
}

bool MockService::control(const QString& method, const QVariantList& arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        busName, mainPath, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    message.setArguments(arguments);
    // Blocks for at most 5 s; an error reply or a time-out gives false.
    return QDBusConnection::systemBus().call(message, QDBus::Block, 5000).type()
        == QDBusMessage::ReplyMessage;
}

QStringList MockService::recorded()
{
    const QDBusMessage message = QDBusMessage::createMethodCall(
        busName, mainPath, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("Recorded"));
    const QDBusMessage reply = QDBusConnection::systemBus().call(message, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return { QStringLiteral("<no record>") };
    return reply.arguments().constFirst().toStringList();
}

bool HandOverProcess::start(const QString& ifname, const QStringList& servers)
{
    // True only when the report is exactly "handed over".
    return handOver(ifname, servers) == "handed over";
}

QByteArray HandOverProcess::handOver(const QString& ifname, const QStringList& servers, int killAtWrite)
{
    QStringList arguments { ifname };
    // The helper reads its options at the head of its arguments, so the flag and its count go
    // before the interface name.
    if (killAtWrite > 0)
        arguments
            = QStringList { QStringLiteral("--kill-at-write"), QString::number(killAtWrite) } + arguments;
    return run(arguments + servers);
}

QByteArray HandOverProcess::handOverKilledAtStep(const QString& ifname, const QStringList& servers, int step)
{
    // Same order as the helper parses it: option, count, interface, then the servers.
    return run(QStringList { QStringLiteral("--kill-at-step"), QString::number(step), ifname } + servers);
}

QByteArray HandOverProcess::handOverWithWritesCut(
    const QString& ifname, const QStringList& servers, int fromWrite, qint64 bytes)
{
    return run(QStringList { QStringLiteral("--cut-writes-from"), QString::number(fromWrite),
                   QString::number(bytes), ifname }
        + servers);
}

QByteArray HandOverProcess::run(const QStringList& arguments)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The helper's path is built in through DNS_HANDOVER_HELPER. An empty answer means the helper
    // did not start within 5 s.
    process.start(QStringLiteral(DNS_HANDOVER_HELPER), arguments);
    if (!process.waitForStarted(5000))
        return QByteArray();
    return reply();
}

QByteArray HandOverProcess::giveBack()
{
    // One request line; reply then waits for the helper's one-line answer.
    process.write("give back\n");
    return reply();
}

QByteArray HandOverProcess::handOverAgain()
{
    process.write("hand over again\n");
    return reply();
}

QByteArray HandOverProcess::reply()
{
    const bool answered = QTest::qWaitFor(
        [&] { return process.canReadLine() || process.state() != QProcess::Running; }, 20000);
    if (!answered)
        return QByteArray();
    // A helper killed at its kill point is awaited, so that nothing of it runs on.
    if (!process.canReadLine())
        process.waitForFinished(5000);
    // The newline is trimmed off; a helper that died before reporting gives what it left unread,
    // usually nothing.
    return process.readLine().trimmed();
}

void HandOverProcess::kill()
{
    process.kill();
    process.waitForFinished(5000);
}

bool restoreLeftoversInAChild(QString* log)
{
    QProcess process;
    process.start(QStringLiteral(DNS_HANDOVER_HELPER), { QStringLiteral("--leftovers") });
    // Ended only when it starts within 5 s and finishes within 20 s; otherwise it is killed below
    // and the call returns false.
    const bool ended = process.waitForStarted(5000) && process.waitForFinished(20000);
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
    }
    if (log)
        *log = QString::fromUtf8(process.readAllStandardError());
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

namespace {
const QString stateDir = QStringLiteral("/var/lib/norvane");
const QString fillerPath = QStringLiteral("/var/lib/norvane/filler");
} // namespace

LockedStateDir::LockedStateDir(Kind kind)
    : kind(kind)
{
    if (kind == ReadOnly) {
        // Read-only: locked tells whether the remount succeeded.
        locked = runCommand(QStringLiteral("mount"), { "-o", "remount,ro", stateDir });
        return;
    }
    // A small size first: the sandbox's tmpfs is as large as half the memory.
    if (!runCommand(QStringLiteral("mount"), { "-o", "remount,size=256k", stateDir }))
        return;
    QFile filler(fillerPath);
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return;
    const QByteArray block(4096, 'f');
    // Unbuffered, each 4096-byte block goes straight to the file system, so the first short write
    // shows it is full: at most 64 blocks fit in 256 KiB.
    while (filler.write(block) == block.size()) { }
    locked = true;
}

LockedStateDir::~LockedStateDir()
{
    // Undone whatever locked says. For Full only the filler is removed; the smaller size stays.
    if (kind == ReadOnly)
        runCommand(QStringLiteral("mount"), { "-o", "remount,rw", stateDir });
    else
        QFile::remove(fillerPath);
}

FileSizeLimit::FileSizeLimit(qint64 bytes)
{
    // Past the limit the kernel sends SIGXFSZ; ignored, the write fails with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    previous = qint64(limit.rlim_cur);
    limit.rlim_cur = rlim_t(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    // The current limits are read again so the hard limit is kept; only the saved soft limit is
    // put back.
    limit.rlim_cur = rlim_t(previous);
    setrlimit(RLIMIT_FSIZE, &limit);
}

#include "daemonprocess.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString daemonPath = QStringLiteral(NORVANE_DAEMON_PATH);

QStringList entriesBelow(const QString& path)
{
    QStringList entries;
    QDir dir(path);
    for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        entries << info.absoluteFilePath();
        if (info.isDir() && !info.isSymLink())
            entries << entriesBelow(info.absoluteFilePath());
    }
    return entries;
}

mode_t modeOf(const QString& path)
{
    struct stat status;
    return lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}
} // namespace

class TestService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void terminationSignalEndsTheLoop_data();
    void terminationSignalEndsTheLoop();
    void plantedLogPathIsRefused_data();
    void plantedLogPathIsRefused();
    void nonRootStartDoesNothing();
    void withoutEndpointNothingIsStored();
    void nameHeldByAnotherUserIsLeftAlone_data();
    void nameHeldByAnotherUserIsLeftAlone();
    void secondStartChangesNothing_data();
    void secondStartChangesNothing();
    void simultaneousStartsLeaveOneRunning_data();
    void simultaneousStartsLeaveOneRunning();
    void lockFileAsFoundIsReplaced_data();
    void lockFileAsFoundIsReplaced();
    void unsafeLockFolderIsRefused_data();
    void unsafeLockFolderIsRefused();
};

void TestService::initTestCase()
{
    QVERIFY2(geteuid() == 0, "the service test runs as root inside the sandbox");
    QVERIFY2(QFileInfo(daemonPath).isExecutable(), qPrintable(daemonPath + " is not built"));
}

void TestService::terminationSignalEndsTheLoop_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("SIGTERM") << SIGTERM << QStringList();
    QTest::newRow("SIGHUP") << SIGHUP << QStringList();
    QTest::newRow("SIGINT") << SIGINT << QStringList();
    QTest::newRow("SIGQUIT with arguments that change nothing")
        << SIGQUIT << QStringList { "--help", "-platform", "nonsense", "activate" };
}

void TestService::terminationSignalEndsTheLoop()
{
    QFETCH(int, signalNumber);
    QFETCH(QStringList, arguments);

    DaemonProcess daemon(daemonPath);
    daemon.setArguments(arguments);
    daemon.start();
    QVERIFY2(daemon.waitUntilReady(), daemon.readAllStandardError().constData());
    ::kill(pid_t(daemon.processId()), signalNumber);
    QVERIFY(daemon.waitForEnd());

    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 0);
    const QByteArray line
        = QStringLiteral(R"(Norvane "SignalHandler" "Signal %1")").arg(signalNumber).toUtf8();
    QVERIFY2(daemon.output.contains(line), daemon.output.constData());
    QVERIFY(QDir(QStringLiteral("/var/log/norvane")).exists());
    QFile log(QStringLiteral("/var/log/norvane/Norvane-service.log"));
    QVERIFY2(log.open(QIODevice::ReadOnly), "the service log was not written");
    QVERIFY2(log.readAll().contains(" debug " + line + "\n"), daemon.output.constData());
    // It names the server's endpoint and key.
    QCOMPARE(modeOf(log.fileName()), mode_t(S_IFREG | 0600));
    QCOMPARE(modeOf(QStringLiteral("/var/log/norvane")) & 07777, mode_t(0700));
}

void TestService::plantedLogPathIsRefused_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::newRow("FIFO without a reader") << true;
    QTest::newRow("symbolic link to another file") << false;
}

void TestService::plantedLogPathIsRefused()
{
    QFETCH(bool, fifo);
    const QString logPath = QStringLiteral("/var/log/norvane/Norvane-service.log");
    const QString target = QStringLiteral("/var/lib/norvane/other-file");
    QDir().mkpath(QStringLiteral("/var/log/norvane"));
    QDir().mkpath(QStringLiteral("/var/lib/norvane"));
    QFile::remove(logPath);
    QFile::remove(target);
    if (fifo) {
        QCOMPARE(mkfifo(QFile::encodeName(logPath).constData(), 0600), 0);
    } else {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept\n");
        file.close();
        QVERIFY(QFile::link(target, logPath));
    }
    const mode_t before = modeOf(logPath);
    QFile::remove(QStringLiteral("/run/norvane/daemon.sock"));

    DaemonProcess daemon(daemonPath);
    daemon.start();
    // A blocking open would hang the start before the control socket exists.
    QVERIFY(daemon.waitUntilReady());
    QVERIFY2(
        QTest::qWaitFor([&] { return QFileInfo::exists(QStringLiteral("/run/norvane/daemon.sock")); }, 20000),
        "the service did not open its control socket");
    ::kill(pid_t(daemon.processId()), SIGTERM);
    QVERIFY(daemon.waitForEnd());
    QCOMPARE(daemon.exitCode(), 0);
    QVERIFY2(daemon.output.contains(
                 "Refusing the log file, it is not a regular file: /var/log/norvane/Norvane-service.log\n"),
        daemon.output.constData());
    QVERIFY2(daemon.output.contains(R"(Norvane "SignalHandler" "Signal 15")"), daemon.output.constData());
    QCOMPARE(modeOf(logPath), before);
    if (!fifo) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("kept\n"));
    }
    QFile::remove(logPath);
}

void TestService::nonRootStartDoesNothing()
{
    // A copy the unprivileged user can surely reach, whatever the permissions of the build folder.
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    const QString copy = dir.filePath(QStringLiteral("norvane-daemon"));
    QVERIFY(QFile::copy(daemonPath, copy));

    const QStringList watched { QStringLiteral("/var/log/norvane"), QStringLiteral("/var/lib/norvane"),
        QStringLiteral("/run/norvane"), dir.path() };
    QDir(QStringLiteral("/var/log/norvane")).removeRecursively();
    QDir(QStringLiteral("/var/lib/norvane")).removeRecursively();
    QMap<QString, QStringList> before;
    for (const QString& path : watched)
        before[path] = entriesBelow(path);

    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(
        QStringLiteral("setpriv"), { "--reuid=65534", "--regid=65534", "--clear-groups", copy, "x" });
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(process.readAllStandardError(),
        QByteArray("norvane-daemon must run as root, it is started by systemd (norvane-daemon.service)\n"));
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    for (const QString& path : watched)
        QCOMPARE(entriesBelow(path), before[path]);
}

void TestService::withoutEndpointNothingIsStored()
{
#ifndef NORVANE_SHIPPED_WITHOUT_DSN
    QSKIP("this build carries a crash-report endpoint");
#endif
    QDir(QStringLiteral("/var/lib/norvane/sentry")).removeRecursively();
    for (const QByteArray& test : { QByteArray("message"), QByteArray("crash") }) {
        DaemonProcess daemon(daemonPath, test);
        daemon.start();
        if (test == "crash") {
            QVERIFY(daemon.waitForEnd());
            QCOMPARE(daemon.exitStatus(), QProcess::CrashExit);
        } else {
            QVERIFY(daemon.waitUntilReady());
            ::kill(pid_t(daemon.processId()), SIGTERM);
            QVERIFY(daemon.waitForEnd());
            QCOMPARE(daemon.exitCode(), 0);
        }
        QCOMPARE(entriesBelow(QStringLiteral("/var/lib/norvane/sentry")), QStringList());
    }
}

namespace {
const QString lockPath = QStringLiteral("/var/lib/norvane/daemon.lock");
const QString socketPath = QStringLiteral("/run/norvane/daemon.sock");
const QString logPath = QStringLiteral("/var/log/norvane/Norvane-service.log");

ino_t inodeOf(const QString& path)
{
    struct stat status;
    return lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A process of a user that polkit refuses, holding the abstract name: listening, so that it answers
// who it is, or bound only.
class Squatter : public QProcess {
public:
    explicit Squatter(bool listening)
    {
        const QString script = QStringLiteral("import socket, sys\n"
                                              "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                              "s.bind('\\0norvane-daemon')\n"
                                              "%1\n"
                                              "print('bound', flush=True)\n"
                                              "sys.stdin.read()\n")
                                   .arg(listening ? QStringLiteral("s.listen(8)") : QStringLiteral("pass"));
        start(QStringLiteral("setpriv"),
            { "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", script });
    }
    ~Squatter() override
    {
        closeWriteChannel();
        if (!waitForFinished(10000)) {
            kill();
            waitForFinished(5000);
        }
    }
    bool waitUntilBound()
    {
        return waitForStarted(20000)
            && QTest::qWaitFor([this] { return state() != Running || peek(16).startsWith("bound"); }, 20000)
            && state() == Running;
    }
};
} // namespace

void TestService::nameHeldByAnotherUserIsLeftAlone_data()
{
    QTest::addColumn<bool>("listening");
    QTest::newRow("listening") << true;
    // It answers no connection; the kernel tells its owner all the same.
    QTest::newRow("bound only") << false;
}

// Any user can bind an abstract name; that must not keep the service, and with it the clean-up of a
// crashed run, from starting.
void TestService::nameHeldByAnotherUserIsLeftAlone()
{
    QFETCH(bool, listening);
    Squatter squatter(listening);
    QVERIFY2(squatter.waitUntilBound(), squatter.readAllStandardError().constData());
    QFile::remove(socketPath);

    DaemonProcess daemon(daemonPath);
    daemon.start();
    QVERIFY(daemon.waitUntilReady());
    QVERIFY2(QTest::qWaitFor([] { return QFileInfo::exists(socketPath); }, 20000),
        "the service did not open its control socket");
    // The lock is root's alone.
    QProcess reader;
    reader.start(QStringLiteral("setpriv"),
        { "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
            "import fcntl, sys\n"
            "try:\n"
            "    fcntl.flock(open(sys.argv[1]), fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
            "except PermissionError:\n"
            "    sys.exit(3)\n",
            lockPath });
    QVERIFY(reader.waitForFinished(20000));
    QCOMPARE(reader.exitCode(), 3);
    QCOMPARE(modeOf(lockPath), mode_t(S_IFREG | 0600));
    ::kill(pid_t(daemon.processId()), SIGTERM);
    QVERIFY(daemon.waitForEnd());
    QCOMPARE(daemon.exitCode(), 0);
    QVERIFY2(daemon.output.contains(
                 "The name norvane-daemon is held by a process of uid 65534, not by an instance; left alone"),
        daemon.output.constData());
    QVERIFY(!daemon.output.contains("Another instance is running"));
    QCOMPARE(squatter.state(), QProcess::Running);
}

void TestService::secondStartChangesNothing_data()
{
    QTest::addColumn<bool>("squatted");
    QTest::addColumn<QString>("tamper");
    QTest::addColumn<bool>("otherNetworkNamespace");
    QTest::newRow("the lock as it is") << false << QString() << false;
    QTest::newRow("in another network namespace, on the same files") << false << QString() << true;
    QTest::newRow("the name held by a squatter since before the first start") << true << QString() << false;
    // Only the name, which no file stands for, is left to tell.
    QTest::newRow("the lock file removed") << false << QStringLiteral("removed") << false;
    QTest::newRow("a directory planted in its place") << false << QStringLiteral("directory") << false;
    QTest::newRow("another file put in its place") << false << QStringLiteral("replaced") << false;
    // Replaced under the first one, it would leave a start in another network namespace nothing.
    QTest::newRow("the lock file made readable by others") << false << QStringLiteral("readable") << false;
    // The first one runs under a name of its own, which no user could take ahead.
    QTest::newRow("the name held by a squatter since before the first start, then the lock file removed")
        << true << QStringLiteral("removed") << false;
    QTest::newRow("the name's queue filled by a user, then the lock file removed")
        << false << QStringLiteral("flooded") << false;
}

// A second start, here or in another network namespace on the same files, would take over the
// socket, turn the log and give the DNS back under the running one.
void TestService::secondStartChangesNothing()
{
    QFETCH(bool, squatted);
    QFETCH(QString, tamper);
    QFETCH(bool, otherNetworkNamespace);
    QFile::remove(socketPath);
    std::unique_ptr<Squatter> squatter;
    if (squatted) {
        squatter = std::make_unique<Squatter>(true);
        QVERIFY(squatter->waitUntilBound());
    }
    DaemonProcess first(daemonPath);
    first.start();
    QVERIFY(first.waitUntilReady());
    QVERIFY2(QTest::qWaitFor([] { return QFileInfo::exists(socketPath); }, 20000),
        "the service did not open its control socket");
    if (tamper == "flooded") {
        // More than any queue holds, each connection closed at once.
        QProcess flood;
        flood.start(QStringLiteral("setpriv"),
            { "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                "import socket\n"
                "for _ in range(5000):\n"
                "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)\n"
                "    try:\n"
                "        s.connect('\\0norvane-daemon')\n"
                "    except (BlockingIOError, ConnectionRefusedError):\n"
                "        pass\n"
                "    s.close()\n" });
        QVERIFY(flood.waitForFinished(60000));
        QVERIFY2(flood.exitCode() == 0, flood.readAllStandardError().constData());
    }
    if (tamper == "removed" || tamper == "flooded") {
        QVERIFY(QFile::remove(lockPath));
    } else if (tamper == "readable") {
        QVERIFY(QFile::setPermissions(lockPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else if (tamper == "directory") {
        QVERIFY(QFile::remove(lockPath));
        QVERIFY(QDir().mkdir(lockPath));
    } else if (tamper == "replaced") {
        QFile other(lockPath + QStringLiteral(".other"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        QVERIFY(QFile::setPermissions(other.fileName(), QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(::rename(QFile::encodeName(other.fileName()).constData(),
                     QFile::encodeName(lockPath).constData()),
            0);
    }
    const ino_t lockFile = inodeOf(lockPath);
    const ino_t socketFile = inodeOf(socketPath);
    const ino_t logFile = inodeOf(logPath);
    const QByteArray log = contentOf(logPath);
    const bool previousLog = QFileInfo::exists(logPath + QStringLiteral(".1"));
    const QByteArray previous = contentOf(logPath + QStringLiteral(".1"));

    DaemonProcess second(otherNetworkNamespace ? QStringLiteral("unshare") : daemonPath);
    if (otherNetworkNamespace)
        second.setArguments({ QStringLiteral("--net"), QStringLiteral("--"), daemonPath });
    second.start();
    QVERIFY(second.waitForEnd());
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(second.output.contains("Another instance is running"), second.output.constData());

    QCOMPARE(first.state(), QProcess::Running);
    if (lockFile != 0)
        QCOMPARE(inodeOf(lockPath), lockFile);
    QCOMPARE(inodeOf(socketPath), socketFile);
    QCOMPARE(inodeOf(logPath), logFile);
    QVERIFY2(contentOf(logPath).startsWith(log), "the service log was cut");
    QCOMPARE(QFileInfo::exists(logPath + QStringLiteral(".1")), previousLog);
    QCOMPARE(contentOf(logPath + QStringLiteral(".1")), previous);

    ::kill(pid_t(first.processId()), SIGTERM);
    QVERIFY(first.waitForEnd());
    QCOMPARE(first.exitCode(), 0);
    if (QFileInfo(lockPath).isDir())
        QVERIFY(QDir().rmdir(lockPath));
}

namespace {
// A user's process holding a lock on the file it opened, until its input ends; one that locks later
// takes the lock on the first line of its input.
class LockHolder : public QProcess {
public:
    explicit LockHolder(const QString& path, bool later = false)
    {
        start(QStringLiteral("setpriv"),
            { "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                "import fcntl, os, sys\n"
                "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)\n"
                "if sys.argv[2] == 'later':\n"
                "    print('opened', flush=True)\n"
                "    sys.stdin.readline()\n"
                "fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                "print('held', flush=True)\n"
                "sys.stdin.read()\n",
                path, later ? "later" : "at-once" });
    }
    bool waitUntilOpened()
    {
        const bool opened = waitForStarted(20000)
            && QTest::qWaitFor([this] { return state() != Running || canReadLine(); }, 20000)
            && readLine() == "opened\n";
        return opened && state() == Running;
    }
    bool lockNow() { return write("\n") == 1 && waitForBytesWritten(20000); }
    ~LockHolder() override
    {
        closeWriteChannel();
        if (!waitForFinished(10000)) {
            kill();
            waitForFinished(5000);
        }
    }
    bool waitUntilHeld()
    {
        return waitForStarted(20000)
            && QTest::qWaitFor([this] { return state() != Running || peek(16).startsWith("held"); }, 20000)
            && state() == Running;
    }
};

struct stat statusOf(const QString& path)
{
    struct stat status { };
    lstat(QFile::encodeName(path).constData(), &status);
    return status;
}
} // namespace

void TestService::simultaneousStartsLeaveOneRunning_data()
{
    QTest::addColumn<bool>("squatted");
    QTest::addColumn<QString>("tamper");
    QTest::newRow("the lock as it is") << false << QString();
    QTest::newRow("the lock file removed before each pair") << false << QStringLiteral("removed");
    // Both run under names of their own, and both make a lock file.
    QTest::newRow("the name held by a squatter, the lock file removed before each pair")
        << true << QStringLiteral("removed");
    QTest::newRow("the name held by a squatter, the lock file readable by others before each pair")
        << true << QStringLiteral("readable");
}

// Two starts at once, as a unit's restart meeting a start by hand: one runs, the other one leaves.
void TestService::simultaneousStartsLeaveOneRunning()
{
    QFETCH(bool, squatted);
    QFETCH(QString, tamper);
    std::unique_ptr<Squatter> squatter;
    if (squatted) {
        squatter = std::make_unique<Squatter>(false);
        QVERIFY(squatter->waitUntilBound());
    }
    for (int pair = 0; pair < 20; ++pair) {
        if (tamper == "removed")
            QFile::remove(lockPath);
        else if (tamper == "readable" && QFileInfo::exists(lockPath))
            QVERIFY(QFile::setPermissions(lockPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        QFile::remove(socketPath);
        DaemonProcess one(daemonPath);
        DaemonProcess other(daemonPath);
        one.start();
        other.start();
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return one.state() == QProcess::NotRunning || other.state() == QProcess::NotRunning; },
                20000),
            "both starts run");
        DaemonProcess& refused = one.state() == QProcess::NotRunning ? one : other;
        DaemonProcess& running = &refused == &one ? other : one;
        QVERIFY(refused.waitForEnd());
        QCOMPARE(refused.exitCode(), 1);
        QVERIFY2(refused.output.contains("Another instance is running"), refused.output.constData());
        QVERIFY2(running.waitUntilReady(), "neither start runs");
        QVERIFY2(QTest::qWaitFor([] { return QFileInfo::exists(socketPath); }, 20000),
            "the service did not open its control socket");
        ::kill(pid_t(running.processId()), SIGTERM);
        QVERIFY(running.waitForEnd());
        QCOMPARE(running.exitCode(), 0);
    }
}

void TestService::lockFileAsFoundIsReplaced_data()
{
    QTest::addColumn<QString>("found");
    // Opened by the user while it was so; taken in place, the user's lock keeps every start out.
    QTest::newRow("readable by others, locked by a user") << QStringLiteral("readable");
    // Set to 0600 in place, as an admin would, after the user opened it: sound as it stands.
    QTest::newRow("readable by others, opened by a user, made 0600 in place, then locked by the user")
        << QStringLiteral("chmodded");
    QTest::newRow("owned by a user who locks it") << QStringLiteral("owned");
    QTest::newRow("a FIFO of root's with mode 0600, locked by a user who opened it before")
        << QStringLiteral("fifo");
    // Taken in place, the other file would be changed and locked under its second name.
    QTest::newRow("a hard link to another file readable by others") << QStringLiteral("hardlink");
    QTest::newRow("a hard link to another file of root's with mode 0600") << QStringLiteral("hardlink0600");
    QTest::newRow("a symbolic link to another file") << QStringLiteral("symlink");
}

void TestService::lockFileAsFoundIsReplaced()
{
    QFETCH(QString, found);
    const QString other = QStringLiteral("/var/lib/norvane/other-file");
    QDir().mkpath(QStringLiteral("/var/lib/norvane"));
    QFile::remove(lockPath);
    QFile::remove(other);
    QFile::remove(socketPath);
    const QByteArray path = QFile::encodeName(lockPath);
    std::unique_ptr<LockHolder> holder;
    if (found == "fifo") {
        QCOMPARE(mkfifo(path.constData(), 0600), 0);
        QCOMPARE(chmod(path.constData(), 0666), 0);
    } else if (found == "readable" || found == "owned" || found == "chmodded") {
        QFile file(lockPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(chmod(path.constData(), found == "owned" ? 0600 : 0644), 0);
        if (found == "owned")
            QCOMPARE(chown(path.constData(), 65534, 65534), 0);
    } else {
        QFile file(other);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept\n");
        file.close();
        QCOMPARE(chmod(QFile::encodeName(other).constData(), found == "hardlink" ? 0644 : 0600), 0);
        QVERIFY(found.startsWith("hardlink")
                ? ::link(QFile::encodeName(other).constData(), path.constData()) == 0
                : QFile::link(other, lockPath));
    }
    const QByteArray folder("/var/lib/norvane");
    const mode_t folderMode = modeOf(QString::fromLatin1(folder)) & 07777;
    const auto restoreFolder = qScopeGuard([&] { chmod(folder.constData(), folderMode); });
    if (found == "chmodded") {
        QCOMPARE(chmod(folder.constData(), 0755), 0);
        holder = std::make_unique<LockHolder>(lockPath, true);
        QVERIFY2(holder->waitUntilOpened(), holder->readAllStandardError().constData());
        QCOMPARE(chmod(path.constData(), 0600), 0);
        QCOMPARE(chmod(folder.constData(), 0700), 0);
        QVERIFY(holder->lockNow());
        QVERIFY2(holder->waitUntilHeld(), holder->readAllStandardError().constData());
    } else if (!found.startsWith("hardlink") && found != "symlink") {
        holder = std::make_unique<LockHolder>(lockPath);
        QVERIFY2(holder->waitUntilHeld(), holder->readAllStandardError().constData());
    }
    if (found == "fifo")
        QCOMPARE(chmod(path.constData(), 0600), 0);
    const struct stat planted = statusOf(lockPath);
    const mode_t otherMode = modeOf(other);

    DaemonProcess daemon(daemonPath);
    daemon.start();
    QVERIFY(daemon.waitUntilReady());
    QVERIFY2(QTest::qWaitFor([] { return QFileInfo::exists(socketPath); }, 20000),
        "the service did not open its control socket");
    const struct stat lock = statusOf(lockPath);
    QCOMPARE(lock.st_mode, mode_t(S_IFREG | 0600));
    QCOMPARE(lock.st_uid, uid_t(0));
    QCOMPARE(lock.st_nlink, nlink_t(1));
    QVERIFY(lock.st_ino != planted.st_ino);
    QVERIFY(!QFileInfo::exists(lockPath + QStringLiteral(".new")));
    // The file under the name is the one the service holds.
    const int probe = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(probe >= 0);
    QCOMPARE(::flock(probe, LOCK_EX | LOCK_NB), -1);
    ::close(probe);
    if (!holder) {
        QCOMPARE(modeOf(other), otherMode);
        QCOMPARE(statusOf(other).st_nlink, nlink_t(1));
        QCOMPARE(contentOf(other), QByteArray("kept\n"));
    }
    ::kill(pid_t(daemon.processId()), SIGTERM);
    QVERIFY(daemon.waitForEnd());
    QCOMPARE(daemon.exitCode(), 0);
    QVERIFY2(daemon.output.contains("Replaced /var/lib/norvane/daemon.lock"), daemon.output.constData());
    QFile::remove(other);
}

void TestService::unsafeLockFolderIsRefused_data()
{
    QTest::addColumn<uid_t>("owner");
    QTest::addColumn<mode_t>("mode");
    // Either could put a file of its own in place of the lock.
    QTest::newRow("owned by a user") << uid_t(65534) << mode_t(0755);
    QTest::newRow("writable by its group") << uid_t(0) << mode_t(0770);
}

// A start that cannot trust the lock cannot tell whether another one runs: it touches nothing.
void TestService::unsafeLockFolderIsRefused()
{
    QFETCH(uid_t, owner);
    QFETCH(mode_t, mode);
    const QByteArray folder("/var/lib/norvane");
    QDir().mkpath(QString::fromLatin1(folder));
    const struct stat before = statusOf(QString::fromLatin1(folder));
    QFile::remove(socketPath);
    const ino_t logFile = inodeOf(logPath);
    const QByteArray log = contentOf(logPath);
    QCOMPARE(chown(folder.constData(), owner, 0), 0);
    QCOMPARE(chmod(folder.constData(), mode), 0);

    DaemonProcess daemon(daemonPath);
    daemon.start();
    const bool ended = daemon.waitForEnd();
    QCOMPARE(chown(folder.constData(), before.st_uid, before.st_gid), 0);
    QCOMPARE(chmod(folder.constData(), before.st_mode & 07777), 0);
    QVERIFY(ended);
    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 1);
    QVERIFY2(daemon.output.contains(
                 "Cannot take the instance lock: /var/lib/norvane is not a folder that only root can write"),
        daemon.output.constData());
    QVERIFY(!QFileInfo::exists(socketPath));
    QCOMPARE(inodeOf(logPath), logFile);
    QCOMPARE(contentOf(logPath), log);
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"

#include "daemonprocess.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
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

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"

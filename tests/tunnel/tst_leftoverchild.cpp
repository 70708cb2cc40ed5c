// The start-up's end of a tunnel child left by an earlier run: only root's process that listens on
// the socket is ended, stopped or not; this process, another user's and a listener whose queue is
// full are left, without the start waiting on them.
#include "tunnel/leftoverchild.h"

#include "tunnel/tunneltestsupport.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Listens on argv[1] with the backlog argv[2], says so, and waits for its input to end.
const char listenerScript[] = "import socket, sys\n"
                              "s = socket.socket(socket.AF_UNIX)\n"
                              "s.bind(sys.argv[1])\n"
                              "s.listen(int(sys.argv[2]))\n"
                              "print('listening', flush=True)\n"
                              "sys.stdin.read()\n";

// Connects without blocking, so once the listener's queue is full the call fails at once instead
// of waiting. Returns the connected descriptor, or -1 when the connection is refused. The path has
// to fit in sun_path with a zero byte after it, which the zeroed struct supplies.
int connectTo(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name.constData(), name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    close(fd);
    return -1;
}

// Binds and listens inside this process itself, with the same backlog of 4 the script gets by
// default. It serves the case where the socket's holder is the caller of endLeftoverTunnelChild.
int listenOn(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name.constData(), name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
} // namespace

class TestLeftoverChild : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Root is needed to run listeners as root, to start one under other ids through setpriv,
        // and to signal them.
        if (getuid() != 0)
            QFAIL("must run as root inside tests/support/sandbox.sh");
        captureMessages();
    }

    // Each row names who holds the socket; ended says whether endLeftoverTunnelChild must kill
    // that holder.
    void onlyRootsListenerIsEnded_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<bool>("ended");
        QTest::newRow("root's stopped listener") << "stopped" << true;
        QTest::newRow("root's running listener") << "running" << true;
        QTest::newRow("another user's listener") << "user" << false;
        QTest::newRow("listener with a full queue") << "full" << false;
        QTest::newRow("this process") << "self" << false;
        QTest::newRow("nobody listens any more") << "gone" << false;
    }

    void onlyRootsListenerIsEnded()
    {
        QFETCH(QString, holder);
        QFETCH(bool, ended);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Grants read, write and search to owner, user, group and others, so a listener running
        // under another uid can create its socket in the directory.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::Permissions(0x7777)));
        const QString path = dir.filePath(QStringLiteral("norvane0.sock"));

        QProcess listener;
        int ownListener = -1;
        QList<int> queued;
        // Runs on every exit, a failed QVERIFY included. Client ends are closed first, then any
        // child still alive is killed; SIGKILL also ends a child left stopped by SIGSTOP.
        const auto cleanup = qScopeGuard([&] {
            for (int fd : std::as_const(queued))
                close(fd);
            if (ownListener >= 0)
                close(ownListener);
            if (listener.state() != QProcess::NotRunning) {
                ::kill(pid_t(listener.processId()), SIGKILL);
                listener.waitForFinished(5000);
            }
        });
        if (holder == QLatin1String("self")) {
            ownListener = listenOn(path);
            QVERIFY(ownListener >= 0);
        } else {
            QStringList arguments { QStringLiteral("-c"), QString::fromLatin1(listenerScript), path,
                holder == QLatin1String("full") ? QStringLiteral("0") : QStringLiteral("4") };
            QString program = QStringLiteral("/usr/bin/python3");
            // For "user" the command becomes setpriv --reuid=65534 --regid=65534 --clear-groups
            // /usr/bin/python3 -c script path 4, so the same script listens under a non-root uid
            // and gid.
            if (holder == QLatin1String("user")) {
                arguments.prepend(program);
                arguments = QStringList { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                    QStringLiteral("--clear-groups") }
                    + arguments;
                program = QStringLiteral("setpriv");
            }
            listener.start(program, arguments);
            // The script prints its line only after listen(), so once the line is read the socket
            // exists and takes connections.
            QVERIFY(listener.waitForReadyRead(10000));
            QCOMPARE(listener.readLine().trimmed(), QByteArray("listening"));
            if (holder == QLatin1String("stopped"))
                QCOMPARE(::kill(pid_t(listener.processId()), SIGSTOP), 0);
            if (holder == QLatin1String("full")) {
                // The script never accepts, so each connection stays queued until a connect fails;
                // at least one must succeed for the queue to count as filled here.
                for (int fd = connectTo(path); fd >= 0; fd = connectTo(path))
                    queued.append(fd);
                QVERIFY(!queued.isEmpty());
            }
            if (holder == QLatin1String("gone")) {
                // Closing stdin ends the script's read and so the script; the socket file stays on
                // disk with no listener behind it.
                listener.closeWriteChannel();
                QVERIFY(listener.waitForFinished(10000));
                QVERIFY(QFile::exists(path));
            }
        }

        // Taken before the call because QProcess reports 0 for a process no longer running, and
        // the expected log line names the pid.
        const qint64 pid = listener.processId();
        endLeftoverTunnelChild(path);

        if (ended) {
            QVERIFY(listener.waitForFinished(5000));
            // QProcess reports a death by signal as CrashExit with the signal number as exit code,
            // so this proves SIGKILL ended it.
            QCOMPARE(listener.exitStatus(), QProcess::CrashExit);
            QCOMPARE(listener.exitCode(), int(SIGKILL));
            QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"),
                QStringLiteral("Ending the tunnel process %1 left from an earlier run").arg(pid)));
        } else if (holder != QLatin1String("self") && holder != QLatin1String("gone")) {
            // A short wait that times out shows the child is still running.
            QVERIFY(!listener.waitForFinished(200));
            QCOMPARE(listener.state(), QProcess::Running);
        }
    }
};

QTEST_GUILESS_MAIN(TestLeftoverChild)
#include "tst_leftoverchild.moc"

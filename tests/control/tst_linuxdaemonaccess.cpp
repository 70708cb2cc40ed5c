// The authoriser against the real polkitd of the sandbox, with the rule of control.rules.

#include "control/linuxdaemonaccess.h"
#include "control/polkitcheckqueue.h"
#include "peerprocess.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The data rows expect the sandbox's control.rules to let this uid through and to refuse
// otherUser; accept() connects as either of them through PeerProcess.
constexpr uid_t testUser = 61001;
constexpr uid_t otherUser = 61002;
// The polkit rule waits while this file exists; PolkitHold creates and removes it, and cleanup
// removes it after every case so that no case starts with answers held back.
const QString holdFile = QStringLiteral("/run/norvane-polkit-hold");

// Cases that need polkitd fail with a hint when this is false, and polkitAbsent skips when it is
// true; having no bus interface counts as having no polkitd.
bool polkitRunning()
{
    const QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    return bus && bus->isServiceRegistered(QStringLiteral("org.freedesktop.PolicyKit1"));
}

// While it lives, polkit keeps every answer for the test user back.
struct PolkitHold {
    // Opening for writing creates the file; the temporary QFile closes at the end of the
    // statement, and the file stays until release().
    PolkitHold() { QFile(holdFile).open(QIODevice::WriteOnly); }
    // The destructor releases too, so a case that fails before its own release() still lets polkit
    // go on; a second removal of the same file just returns false.
    ~PolkitHold() { release(); }
    void release() { QFile::remove(holdFile); }
};

// True once polkitd sits in the rule's wait loop, that is after it has looked at the subject.
bool polkitIsHolding()
{
    // Every cmdline under /proc is read, non-pid entries included, and the first one that contains
    // the file's name ends the search; an entry that cannot be opened is passed over.
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& pid : pids) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("norvane-polkit-hold"))
            return true;
    }
    return false;
}

// A stat text whose fields after the name are `rest`.
QByteArray statText(const QByteArray& name, int fieldsAfterName, const QByteArray& startTime)
{
    // Fields are counted from the state letter: "S" is index 0 after the name, then 10, 20, and so
    // on, giving fieldsAfterName entries in all, and index 19, the starttime field of
    // /proc/<pid>/stat, gets startTime. Example: with 20 fields the last value, 190, becomes "77";
    // with 19 there is no index 19, so the text carries no start time at all.
    QList<QByteArray> fields;
    fields << "S";
    for (int i = 1; i < fieldsAfterName; ++i)
        fields << QByteArray::number(i * 10);
    if (fieldsAfterName > 19)
        fields[19] = startTime;
    // The pid is fixed at 4242; the rows expect the parser to read fields only after the last ")",
    // as the row with parentheses in the name checks.
    return "4242 (" + name + ") " + fields.join(' ') + "\n";
}

// One record per authorizeConnection call: calls counts how often the callback ran, so a verdict
// delivered twice shows up as calls == 2, while called, allowed and kind keep the last one. kind
// starts as Refused, so a check that never answered is not taken for allowed.
struct Verdict {
    int calls = 0;
    bool called = false;
    bool allowed = false;
    ClientCredentials credentials;
    AuthorizationVerdict kind = AuthorizationVerdict::Refused;
};

// Records the CheckAuthorization arguments it receives, as polkit would see them on the wire.
class CallRecorder : public QDBusVirtualObject {
public:
    // The mutex guards `received`, which the test reads while polling; the empty reply ends the
    // sender's asynchronous call, and returning true marks the message as handled. Only the last
    // message is kept.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        QMutexLocker lock(&mutex);
        received = message;
        connection.send(message.createReply());
        return true;
    }
    // No introspection data is needed, since only one known method call is ever sent to this path.
    QString introspect(const QString&) const override { return QString(); }

    QMutex mutex;
    std::optional<QDBusMessage> received;
};

} // namespace

class TestLinuxDaemonAccess : public QObject {
    Q_OBJECT

private:
    // One server serves every case; initTestCase opens it at `path` and makes the socket file
    // writable for all, so that peers running as testUser or otherUser can connect.
    QLocalServer listener;
    const QString path = QStringLiteral("/run/norvane/access-test.sock");

    // The server end of a connection from `peer`, connected as `uid` (0: from this process).
    QLocalSocket* accept(PeerProcess& peer, uid_t uid, std::unique_ptr<QLocalSocket>& client)
    {
        // client owns the client end in both branches: for root it connects from this process,
        // otherwise it adopts the descriptor the peer connected with. Resetting it closes the
        // client end held here.
        client = std::make_unique<QLocalSocket>();
        if (uid == 0) {
            client->connectToServer(path);
        } else {
            // When connectAs fails, the reason is left in peer.error, which the callers print.
            if (!peer.connectAs(path, uid))
                return nullptr;
            client->setSocketDescriptor(peer.takeConnection());
        }
        // Returns nullptr when nothing arrives within 5 seconds; the returned socket is a child of
        // the listener, and the cases either delete it themselves or hand it to a unique_ptr.
        if (!listener.waitForNewConnection(5000))
            return nullptr;
        return listener.nextPendingConnection();
    }

    // The re-check's verdict: 1 allowed, 0 refused, -1 none within the time.
    static int recheck(QLocalSocket* socket, const ClientCredentials& granted, int timeoutMs = 40000)
    {
        // context lives only for this call; once it is destroyed at return, the contextDestroyed
        // cases show that no late callback can reach verdict or calls.
        int verdict = -1;
        int calls = 0;
        QObject context;
        recheckAuthorization(socket, granted, &context, [&](bool allowed) {
            verdict = allowed ? 1 : 0;
            ++calls;
        });
        (void)QTest::qWaitFor([&] { return verdict >= 0; }, timeoutMs);
        // A second callback turns the result into -2, so a comparison with 0 or 1 fails instead of
        // hiding a verdict delivered twice.
        return calls > 1 ? -2 : verdict;
    }

    static void authorize(QLocalSocket* socket, QObject* context, Verdict& verdict)
    {
        // The callback replaces the whole record each time, carrying the running count forward in
        // calls. It captures verdict by reference, so the record must still exist whenever the
        // callback can run.
        authorizeConnection(
            socket, context, [&verdict](AuthorizationVerdict kind, const ClientCredentials& credentials) {
                verdict
                    = { verdict.calls + 1, true, kind == AuthorizationVerdict::Allowed, credentials, kind };
            });
    }

private slots:
    void initTestCase()
    {
        // The sandbox provides /run/norvane; without it the socket path cannot be created.
        QVERIFY2(
            QFile::exists(QStringLiteral("/run/norvane")), "run this test inside tests/support/sandbox.sh");
        // QLocalServer::listen fails while a socket file is left at the path, so a stale one from
        // an earlier run is removed first.
        QFile::remove(path);
        QVERIFY(listener.listen(path));
        // Mode 0666 lets the non-root peers connect to a socket that this process created.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    }

    // Removing the hold file after each case means no case starts with polkit holding answers,
    // whatever the previous one left behind.
    void cleanup() { QFile::remove(holdFile); }

    void startTimeFromStat_data()
    {
        QTest::addColumn<QByteArray>("stat");
        QTest::addColumn<quint64>("expected");

        // The start time is the 20th field after the closing parenthesis; the rows expect 0
        // wherever it is absent, malformed or negative.
        QTest::newRow("plain name") << statText("bash", 40, "271828") << quint64(271828);
        QTest::newRow("blanks and parentheses in the name")
            << statText("a) (b c) d", 40, "314159") << quint64(314159);
        QTest::newRow("twenty fields after the name") << statText("x", 20, "77") << quint64(77);
        QTest::newRow("nineteen fields after the name") << statText("x", 19, "77") << quint64(0);
        // Two blanks after "S" put an empty field at index 1, so index 19 holds "18": the parser
        // splits on single blanks and counts empty fields.
        QTest::newRow("two blanks shift the fields")
            << QByteArray("1 (x) S  1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n") << quint64(18);
        QTest::newRow("start time not a number") << statText("x", 40, "12ab") << quint64(0);
        QTest::newRow("negative start time") << statText("x", 40, "-5") << quint64(0);
        // Without a closing parenthesis the name cannot be skipped, so the result is 0, as it is
        // for empty input.
        QTest::newRow("no closing parenthesis") << QByteArray("1 (x S 1 2 3") << quint64(0);
        QTest::newRow("empty") << QByteArray() << quint64(0);
    }

    void startTimeFromStat()
    {
        QFETCH(QByteArray, stat);
        QFETCH(quint64, expected);
        QCOMPARE(::startTimeFromStat(stat), expected);
    }

    // A live process keeps its start time when it renames itself to something that looks like fields.
    void processStartTimeOfRenamedProcess()
    {
        // toChild orders the child's steps: the first byte starts the rename, and end-of-file lets
        // it exit; fromChild tells the parent that the rename is done.
        int toChild[2];
        int fromChild[2];
        QCOMPARE(::pipe(toChild), 0);
        QCOMPARE(::pipe(fromChild), 0);
        const pid_t child = ::fork();
        // The child closes its copy of the write end so that the parent closing its own copy gives
        // the child end-of-file.
        if (child == 0) {
            ::close(toChild[1]);
            // The new name, 14 bytes, fits the kernel's 16-byte comm limit and holds a ")" and
            // blanks that a parser stopping at the first ")" would take for fields.
            char byte;
            ::read(toChild[0], &byte, 1);
            ::prctl(PR_SET_NAME, "a) S 1 (b) 2 3");
            ::write(fromChild[1], "r", 1);
            ::read(toChild[0], &byte, 1);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // Read while the child still has its original name, so before and after differ only in the
        // name.
        const quint64 before = processStartTime(child);
        char byte;
        QCOMPARE(::write(toChild[1], "n", 1), 1);
        // Blocks until the child has renamed itself.
        QCOMPARE(::read(fromChild[0], &byte, 1), 1);
        QFile comm(QStringLiteral("/proc/%1/comm").arg(child));
        QVERIFY(comm.open(QIODevice::ReadOnly));
        // Confirms that the kernel kept the whole name, so the parse below really meets the
        // misleading text.
        QCOMPARE(comm.readAll().trimmed(), QByteArray("a) S 1 (b) 2 3"));
        // Afterwards, closing the write end lets the child exit, and waitpid reaps it so that the
        // pid no longer names a process.
        const quint64 after = processStartTime(child);
        ::close(toChild[1]);
        ::waitpid(child, nullptr, 0);
        ::close(fromChild[0]);

        QVERIFY(before > 0);
        QCOMPARE(after, before);
        // Once the child is reaped, its start time reads as 0.
        QCOMPARE(processStartTime(child), quint64(0));
    }

    // The first verdict, and a re-check with the credentials that verdict handed over.
    void authorizeAndRecheck_data()
    {
        QTest::addColumn<uint>("uid");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("beforeReturn");
        QTest::addColumn<AuthorizationVerdict>("kind");

        // beforeReturn: root is decided inside authorizeConnection itself, while polkit's answer
        // for the other users can only arrive once the event loop runs.
        QTest::newRow("root, without asking polkit") << 0u << true << true << AuthorizationVerdict::Allowed;
        QTest::newRow("the user the rule allows")
            << uint(testUser) << true << false << AuthorizationVerdict::Allowed;
        QTest::newRow("a user the rule refuses")
            << uint(otherUser) << false << false << AuthorizationVerdict::RefusedByPolkit;
    }

    void authorizeAndRecheck()
    {
        QFETCH(uint, uid);
        QFETCH(bool, allowed);
        QFETCH(bool, beforeReturn);
        QFETCH(AuthorizationVerdict, kind);
        QVERIFY2(polkitRunning(), "needs the sandbox's polkitd (--polkit)");

        PeerProcess peer;
        std::unique_ptr<QLocalSocket> client;
        QLocalSocket* socket = accept(peer, uid, client);
        QVERIFY2(socket, qPrintable(peer.error));

        Verdict verdict;
        QObject context;
        authorize(socket, &context, verdict);
        // Checked before any event loop has run, so true here means the verdict came
        // synchronously.
        QCOMPARE(verdict.called, beforeReturn);
        QTRY_VERIFY(verdict.called);
        QCOMPARE(verdict.allowed, allowed);
        QCOMPARE(verdict.kind, kind);
        // Exactly one callback per check.
        QCOMPARE(verdict.calls, 1);

        // For root the client end was connected from this process, so the socket names this test's
        // own pid.
        const pid_t expectedPid = uid == 0 ? ::getpid() : peer.pid();
        QCOMPARE(verdict.credentials.pid, expectedPid);
        QCOMPARE(verdict.credentials.uid, uid);
        // The start time handed over is the one /proc reports for that pid now, and it is what a
        // later re-check holds the process to.
        QCOMPARE(verdict.credentials.startTime, processStartTime(expectedPid));
        QVERIFY(verdict.credentials.startTime > 0);

        // The re-check with the handed-over credentials must agree with the first verdict.
        QCOMPARE(recheck(socket, verdict.credentials), int(allowed));
        // The socket is a raw pointer in this case and is deleted here; if a check above fails
        // first, the listener, its parent, still owns it.
        delete socket;
    }

    // A yes is void when the asking process is gone by the time polkit answers.
    void peerExitsWhilePolkitDecides()
    {
        QVERIFY2(polkitRunning(), "needs the sandbox's polkitd (--polkit)");
        // The hold comes first so that polkit cannot answer before the peer is gone.
        PolkitHold hold;
        PeerProcess peer;
        std::unique_ptr<QLocalSocket> client;
        std::unique_ptr<QLocalSocket> socket(accept(peer, testUser, client));
        QVERIFY2(socket, qPrintable(peer.error));

        Verdict verdict;
        QObject context;
        authorize(socket.get(), &context, verdict);
        // Once polkitd sits in the wait loop, it has already looked at the subject while the peer
        // was still alive.
        QTRY_VERIFY(polkitIsHolding());
        // Both the client end held here and the peer process go before polkit is let go.
        client.reset();
        peer.finish();
        hold.release();
        // The yes arrives after the peer has ended, so the authoriser itself has to discard it.
        QTRY_VERIFY_WITH_TIMEOUT(verdict.called, 15000);
        QVERIFY(!verdict.allowed);
        // polkit said yes: nothing here speaks against the user.
        QCOMPARE(verdict.kind, AuthorizationVerdict::Refused);
    }

    // The same for the re-check: polkit's yes is void once the peer process has ended meanwhile.
    void peerExitsWhileRecheckDecides()
    {
        QVERIFY2(polkitRunning(), "needs the sandbox's polkitd (--polkit)");
        PeerProcess peer;
        std::unique_ptr<QLocalSocket> client;
        std::unique_ptr<QLocalSocket> socket(accept(peer, testUser, client));
        QVERIFY2(socket, qPrintable(peer.error));
        Verdict verdict;
        QObject context;
        authorize(socket.get(), &context, verdict);
        QTRY_VERIFY(verdict.called);
        // The first verdict is taken without a hold, so only the re-check meets the held polkit.
        QVERIFY(verdict.allowed);

        PolkitHold hold;
        int allowed = -1;
        // `allowed` becomes 1 or 0 from the bool and stays -1 until the callback runs.
        recheckAuthorization(socket.get(), verdict.credentials, &context, [&](bool yes) { allowed = yes; });
        QTRY_VERIFY(polkitIsHolding());
        // Only the peer process ends here while client stays open, so the refusal rests on the
        // process having ended.
        peer.finish();
        hold.release();
        QTRY_VERIFY_WITH_TIMEOUT(allowed >= 0, 15000);
        QCOMPARE(allowed, 0);
    }

    // polkitd answers one check after the other: only a few are asked at once, the others wait unasked,
    // and a re-check goes ahead of the connect-time checks of its user that wait.
    void recheckGoesAheadOfWaitingChecks()
    {
        QVERIFY2(polkitRunning(), "needs the sandbox's polkitd (--polkit)");
        PolkitCheckQueue& queue = PolkitCheckQueue::instance();
        // Checks left over from earlier cases must be gone first, or the counts below would be
        // off.
        QTRY_COMPARE(queue.asked(), 0);
        PeerProcess peer;
        std::unique_ptr<QLocalSocket> client;
        std::unique_ptr<QLocalSocket> socket(accept(peer, testUser, client));
        QVERIFY2(socket, qPrintable(peer.error));
        Verdict first;
        QObject context;
        authorize(socket.get(), &context, first);
        QTRY_VERIFY(first.called);
        QVERIFY(first.allowed);

        PolkitHold hold;
        // Three times as many checks as may be asked at once, all held by polkit: maxAsked of them
        // are sent, and the other 2 * maxAsked wait.
        constexpr int connecting = 3 * PolkitCheckQueue::maxAsked;
        QStringList order;
        for (int i = 0; i < connecting; ++i) {
            authorizeConnection(
                socket.get(), &context, [&order, i](AuthorizationVerdict kind, const ClientCredentials&) {
                    order
                        << QStringLiteral("connect %1 %2").arg(i).arg(kind == AuthorizationVerdict::Allowed);
                });
        }
        // These counts hold right after the calls, before any event loop runs, so the queue
        // decides at once which checks are sent.
        QCOMPARE(queue.asked(), PolkitCheckQueue::maxAsked);
        QCOMPARE(queue.waiting(), connecting - PolkitCheckQueue::maxAsked);
        recheckAuthorization(socket.get(), first.credentials, &context,
            [&order](bool allowed) { order << QStringLiteral("recheck %1").arg(allowed); });
        // The re-check joins the waiting ones; none of them is sent while every slot is taken.
        QCOMPARE(queue.waiting(), connecting - PolkitCheckQueue::maxAsked + 1);
        QTRY_VERIFY(polkitIsHolding());
        hold.release();

        // One entry per callback, connecting + 1 in all; the 60 seconds allow for polkitd
        // answering the released checks one after another.
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), connecting + 1, 60000);
        // Behind the checks that were asked before it, ahead of those that waited.
        const qsizetype recheckAt = order.indexOf(QStringLiteral("recheck 1"));
        // At least one asked check has to free its slot before the re-check can be sent, and the
        // re-check takes the first free slot, so it lands between position 1 and maxAsked; any
        // later position would mean that waiting connect checks went first.
        QVERIFY2(recheckAt >= 1 && recheckAt <= PolkitCheckQueue::maxAsked, qPrintable(order.join(", ")));
        // Every connect check is answered, and allowed, once polkit lets go.
        for (int i = 0; i < connecting; ++i)
            QVERIFY(order.contains(QStringLiteral("connect %1 1").arg(i)));
        QCOMPARE(queue.asked(), 0);
        QCOMPARE(queue.waiting(), 0);
    }

    // A check's time runs from the moment polkitd gets it: one that waited behind checks polkitd never
    // answered is asked when their time is up, and is answered.
    void timeCountsFromBeingAsked()
    {
        QVERIFY2(polkitRunning(), "needs the sandbox's polkitd (--polkit)");
        PolkitCheckQueue& queue = PolkitCheckQueue::instance();
        QTRY_COMPARE(queue.asked(), 0);
        PeerProcess peer;
        std::unique_ptr<QLocalSocket> client;
        std::unique_ptr<QLocalSocket> socket(accept(peer, testUser, client));
        QVERIFY2(socket, qPrintable(peer.error));
        QObject context;
        Verdict warm;
        authorize(socket.get(), &context, warm);
        // An answered check before polkitd is stopped shows that the path works, so the refusals
        // further down come from the stop alone.
        QTRY_VERIFY_WITH_TIMEOUT(warm.called, 15000);
        QVERIFY(warm.allowed);

        QFile pidFile(qEnvironmentVariable("NORVANE_SANDBOX_DIR") + QStringLiteral("/polkitd.pid"));
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        // toInt gives 0 for unreadable text, which the next check rejects.
        const pid_t polkitd = pid_t(pidFile.readAll().trimmed().toInt());
        QVERIFY(polkitd > 0);
        // SIGSTOP keeps polkitd from answering anything while the bus still accepts calls for it.
        QCOMPARE(::kill(polkitd, SIGSTOP), 0);
        bool stopped = true;
        // If the case fails while polkitd is stopped, the guard resumes it on return so that later
        // cases still find it answering; `stopped` turns the guard off once polkitd is resumed by
        // hand.
        const auto resume = qScopeGuard([&] {
            if (stopped)
                ::kill(polkitd, SIGCONT);
        });

        // These fill every slot and get no answer while polkitd is stopped.
        std::vector<Verdict> unanswered(PolkitCheckQueue::maxAsked);
        for (Verdict& verdict : unanswered)
            authorize(socket.get(), &context, verdict);
        Verdict behind;
        authorize(socket.get(), &context, behind);
        // The extra check waits unasked.
        QCOMPARE(queue.waiting(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(unanswered.cbegin(), unanswered.cend(),
                                     [](const Verdict& verdict) { return verdict.called; }),
            60000);
        // Their time ran out, which gives a plain Refused, not RefusedByPolkit.
        for (const Verdict& verdict : unanswered)
            QCOMPARE(verdict.kind, AuthorizationVerdict::Refused);
        QVERIFY(!behind.called);
        // behind's check has only just been sent, into a slot they freed; had its time counted
        // from being queued, it would have run out together with theirs.
        QCOMPARE(queue.asked(), 1);
        QCOMPARE(::kill(polkitd, SIGCONT), 0);
        stopped = false;

        // behind is answered and allowed, so its time had not run out while it waited.
        QTRY_VERIFY_WITH_TIMEOUT(behind.called, 20000);
        QVERIFY(behind.allowed);
    }

    // A check whose context is gone before it is asked never reaches polkitd.
    void contextDestroyedWhileWaiting()
    {
        QVERIFY2(polkitRunning(), "needs the sandbox's polkitd (--polkit)");
        PolkitCheckQueue& queue = PolkitCheckQueue::instance();
        QTRY_COMPARE(queue.asked(), 0);
        PeerProcess peer;
        std::unique_ptr<QLocalSocket> client;
        std::unique_ptr<QLocalSocket> socket(accept(peer, testUser, client));
        QVERIFY2(socket, qPrintable(peer.error));

        // The hold keeps the asked checks inside polkitd, so the extra one stays in the queue.
        PolkitHold hold;
        QObject context;
        std::vector<Verdict> asked(PolkitCheckQueue::maxAsked);
        for (Verdict& verdict : asked)
            authorize(socket.get(), &context, verdict);
        Verdict dropped;
        // Deleted by hand below, while its check still waits.
        auto* doomed = new QObject;
        authorize(socket.get(), doomed, dropped);
        // The check is confirmed to be queued, not sent, before its context goes.
        QCOMPARE(queue.waiting(), 1);
        // Destroying the context drops its waiting check.
        delete doomed;
        hold.release();
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(asked.cbegin(), asked.cend(), [](const Verdict& v) { return v.called; }), 30000);
        // Waiting falls to 0 without the dropped check ever being asked, and asked falls to 0 as
        // the held answers come in.
        QCOMPARE(queue.waiting(), 0);
        QTRY_COMPARE(queue.asked(), 0);
        QVERIFY(!dropped.called);
    }

    // An answer for a context that is gone reaches no one.
    void contextDestroyedBeforeTheAnswer()
    {
        QVERIFY2(polkitRunning(), "needs the sandbox's polkitd (--polkit)");
        // The hold comes first so that the first check is already with polkitd when its context
        // goes.
        PolkitHold hold;
        PeerProcess peer;
        std::unique_ptr<QLocalSocket> client;
        std::unique_ptr<QLocalSocket> socket(accept(peer, testUser, client));
        QVERIFY2(socket, qPrintable(peer.error));

        Verdict dropped;
        auto* doomed = new QObject;
        authorize(socket.get(), doomed, dropped);
        // The check is in flight, so its answer will find no context.
        delete doomed;

        // Asked after the first, answered after it: once this verdict is in, the first answer was handled.
        Verdict later;
        QObject context;
        authorize(socket.get(), &context, later);
        hold.release();
        QTRY_VERIFY_WITH_TIMEOUT(later.called, 15000);
        QVERIFY(later.allowed);
        // dropped never ran, although its answer was handled before later's.
        QVERIFY(!dropped.called);
    }

    // The pid the socket names must still be the process that was authorised.
    void recheckAfterThePeerProcessEnded_data()
    {
        QTest::addColumn<bool>("exits");
        QTest::addColumn<bool>("pidReused");
        QTest::addColumn<bool>("allowed");

        QTest::newRow("still running") << false << false << true;
        QTest::newRow("ended") << true << false << false;
        QTest::newRow("ended, pid taken by another process of the user") << true << true << false;
    }

    void recheckAfterThePeerProcessEnded()
    {
        QFETCH(bool, exits);
        QFETCH(bool, pidReused);
        QFETCH(bool, allowed);
        QVERIFY2(polkitRunning(), "needs the sandbox's polkitd (--polkit)");

        PeerProcess peer;
        std::unique_ptr<QLocalSocket> client;
        std::unique_ptr<QLocalSocket> socket(accept(peer, testUser, client));
        QVERIFY2(socket, qPrintable(peer.error));
        Verdict verdict;
        QObject context;
        authorize(socket.get(), &context, verdict);
        QTRY_VERIFY(verdict.called);
        QVERIFY(verdict.allowed);

        const pid_t pid = peer.pid();
        // successor is started only when pidReused, and it is declared outside the if so that it
        // stays alive through the re-check.
        PeerProcess successor;
        // After finish the socket still names the peer's pid, as the pidReused row confirms.
        if (exits)
            peer.finish();
        if (pidReused) {
            // startAtPid puts a new testUser process at the same pid, so the pid alone no longer
            // tells the two apart.
            QVERIFY2(successor.startAtPid(pid, testUser), qPrintable(successor.error));
            // What the socket says now looks like a live process of the same user, which polkit allows.
            ClientCredentials now;
            QVERIFY(readClientCredentials(socket.get(), now));
            QCOMPARE(now.pid, pid);
            QVERIFY(now.startTime != verdict.credentials.startTime);
            // isSameProcess accepts `now`, so only the start time recorded at the first verdict
            // separates the successor from the authorised process.
            QVERIFY(isSameProcess(now));
        }
        // Both rows where the peer ended expect a refusal; the running row expects the first
        // verdict to stand.
        QCOMPARE(recheck(socket.get(), verdict.credentials), int(allowed));
    }

    // The subject's values travel with the D-Bus types polkit reads them as.
    void checkAuthorizationArguments()
    {
        // A second, named connection to the system bus acts as the receiver, so the call goes
        // through the bus daemon and arrives marshalled as it would on the wire.
        QDBusConnection probe
            = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("probe"));
        QVERIFY(probe.isConnected());
        CallRecorder recorder;
        // recorder must outlive its registration, which is undone at the end of the case.
        QVERIFY(probe.registerVirtualObject(QStringLiteral("/probe"), &recorder));

        // The start time, 2^40 + 7, does not fit in 32 bits, so a value sent as a 32-bit type
        // would not compare equal below.
        const ClientCredentials credentials { 4321, 61001, (quint64(1) << 40) + 7 };
        const QDBusMessage built = buildCheckAuthorization(credentials);
        QCOMPARE(built.service(), QStringLiteral("org.freedesktop.PolicyKit1"));
        QCOMPARE(built.path(), QStringLiteral("/org/freedesktop/PolicyKit1/Authority"));
        QCOMPARE(built.interface(), QStringLiteral("org.freedesktop.PolicyKit1.Authority"));
        QCOMPARE(built.member(), QStringLiteral("CheckAuthorization"));

        // Same interface, member and arguments as the built call, but addressed to the probe
        // connection instead of polkitd.
        QDBusMessage copy = QDBusMessage::createMethodCall(
            probe.baseService(), QStringLiteral("/probe"), built.interface(), built.member());
        copy.setArguments(built.arguments());
        // Sent from the default system bus connection; the reply is not awaited, since the
        // recorder's copy is what the case checks.
        QDBusConnection::systemBus().asyncCall(copy, 5000);
        // The lambda is called on every try and takes the lock each time.
        QTRY_VERIFY([&] {
            QMutexLocker lock(&recorder.mutex);
            return recorder.received.has_value();
        }());
        QMutexLocker lock(&recorder.mutex);
        const QDBusMessage received = *recorder.received;
        // A struct of the subject kind and a string-to-variant map, then the action id, a
        // string-to-string map, a uint flags value and a string.
        QCOMPARE(received.signature(), QStringLiteral("(sa{sv})sa{ss}us"));

        const QList<QVariant> arguments = received.arguments();
        // The subject is taken apart by hand, since its map values are variants whose inner types
        // are what this case checks.
        const auto subject = arguments.at(0).value<QDBusArgument>();
        QString kind;
        QMap<QString, QVariant> details;
        subject.beginStructure();
        subject >> kind;
        subject.beginMap();
        while (!subject.atEnd()) {
            QString key;
            QDBusVariant value;
            subject.beginMapEntry();
            subject >> key >> value;
            subject.endMapEntry();
            details.insert(key, value.variant());
        }
        subject.endMap();
        subject.endStructure();

        QCOMPARE(kind, QStringLiteral("unix-process"));
        // QMap keeps its keys sorted, so this compares the set of keys whatever order they came
        // in, and any extra key fails it.
        QCOMPARE(details.keys(), (QStringList { "pid", "start-time", "uid" }));
        // pid travels as uint32, start-time as uint64 and uid as int32.
        QCOMPARE(details.value("pid").metaType(), QMetaType::fromType<uint>());
        QCOMPARE(details.value("pid").toUInt(), 4321u);
        QCOMPARE(details.value("start-time").metaType(), QMetaType::fromType<qulonglong>());
        QCOMPARE(details.value("start-time").toULongLong(), credentials.startTime);
        QCOMPARE(details.value("uid").metaType(), QMetaType::fromType<int>());
        QCOMPARE(details.value("uid").toInt(), 61001);
        QCOMPARE(arguments.at(1).toString(), QStringLiteral("com.norvane.Norvane.control"));
        QCOMPARE(arguments.at(3).toUInt(), 0u);
        QCOMPARE(arguments.at(4).toString(), QString());
        lock.unlock();
        probe.unregisterObject(QStringLiteral("/probe"));
        QDBusConnection::disconnectFromBus(QStringLiteral("probe"));
    }

    // Run on its own with the shipped action file and no rule, so that its defaults decide.
    void shippedDefaults()
    {
        // With control.rules present the test rule decides, so the defaults can only be seen in a
        // sandbox without it.
        if (QFile::exists(QStringLiteral("/etc/polkit-1/rules.d/control.rules")))
            QSKIP("a test rule decides here; the case runs in a sandbox with the shipped defaults only");
        QVERIFY2(polkitRunning(), "needs the sandbox's polkitd (--polkit)");

        // The implicit authorisations polkitd read from the file: 5 is "yes", 0 is "no".
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
            QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
            QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("EnumerateActions"));
        call << QString();
        // Blocks for up to 10 seconds; an error reply fails the type check.
        const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 10000);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        // Each array element describes one action; its fields are read in the order polkit sends
        // them, and the three numbers are the implicit authorisations for any, inactive and active
        // sessions.
        const auto actions = reply.arguments().at(0).value<QDBusArgument>();
        QList<uint> implicit;
        actions.beginArray();
        while (!actions.atEnd()) {
            QString id, description, message, vendor, vendorUrl, icon;
            uint any = 0, inactive = 0, active = 0;
            QMap<QString, QString> annotations;
            actions.beginStructure();
            actions >> id >> description >> message >> vendor >> vendorUrl >> icon >> any >> inactive
                >> active >> annotations;
            actions.endStructure();
            // Only the control action is kept; if it is not listed, implicit stays empty and the
            // comparison fails.
            if (id == QLatin1String("com.norvane.Norvane.control"))
                implicit = { any, inactive, active };
        }
        actions.endArray();
        QCOMPARE(implicit, (QList<uint> { 0, 0, 5 }));

        // Without logind no peer here has an active session: only root gets through.
        for (const uid_t uid : { uid_t(0), testUser }) {
            PeerProcess peer;
            std::unique_ptr<QLocalSocket> client;
            std::unique_ptr<QLocalSocket> socket(accept(peer, uid, client));
            QVERIFY2(socket, qPrintable(peer.error));
            Verdict verdict;
            QObject context;
            authorize(socket.get(), &context, verdict);
            QTRY_VERIFY(verdict.called);
            QCOMPARE(verdict.kind,
                uid == 0 ? AuthorizationVerdict::Allowed : AuthorizationVerdict::RefusedByPolkit);
            // The re-check follows the first verdict for both.
            QCOMPARE(recheck(socket.get(), verdict.credentials), int(uid == 0));
        }
    }

    // Run on its own in a sandbox whose bus has no polkitd.
    void polkitAbsent_data()
    {
        QTest::addColumn<uint>("uid");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("root") << 0u << true;
        // Without polkitd nobody but root is allowed, not even the user the rule would let in.
        QTest::newRow("the user the rule would allow") << uint(testUser) << false;
    }

    void polkitAbsent()
    {
        QFETCH(uint, uid);
        QFETCH(bool, allowed);
        if (polkitRunning())
            QSKIP("polkitd is running here; the case runs in the sandbox without it");

        PeerProcess peer;
        std::unique_ptr<QLocalSocket> client;
        std::unique_ptr<QLocalSocket> socket(accept(peer, uid, client));
        QVERIFY2(socket, qPrintable(peer.error));
        Verdict verdict;
        QObject context;
        authorize(socket.get(), &context, verdict);
        QTRY_VERIFY(verdict.called);
        QCOMPARE(verdict.allowed, allowed);
        // A refusal without polkit is Refused, not RefusedByPolkit, because polkit never answered.
        QCOMPARE(verdict.kind, allowed ? AuthorizationVerdict::Allowed : AuthorizationVerdict::Refused);

        ClientCredentials granted;
        // The credentials for the re-check are read from the socket here instead of taken from the
        // verdict.
        QVERIFY(readClientCredentials(socket.get(), granted));
        QCOMPARE(recheck(socket.get(), granted), int(allowed));
    }
};

// QTEST_GUILESS_MAIN provides a QCoreApplication, whose event loop the QTRY_ macros and qWaitFor
// spin.
QTEST_GUILESS_MAIN(TestLinuxDaemonAccess)
#include "tst_linuxdaemonaccess.moc"

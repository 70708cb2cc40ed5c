// The control socket end to end: real clients on "/run/norvane/daemon.sock", the real polkitd of the
// sandbox with the rule of control.rules, and a daemon that records what it is asked to do.

#include "control/daemonlocalserver.h"
#include "control/daemonlocalserverconnection.h"
#include "control/polkitcheckqueue.h"
#include "daemon/daemon.h"
#include "daemon/recordinglogger.h"
#include "peerprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr uid_t testUser = 61001;
constexpr uid_t otherUser = 61002;
// Further users that the rule allows (control.rules).
constexpr uid_t firstExtraUser = 61003;
constexpr uid_t lastExtraUser = 61009;
// Users without a name that the rule refuses.
constexpr uid_t firstStranger = 61020;
const QString socketPath = QStringLiteral("/run/norvane/daemon.sock");
const QString holdFile = QStringLiteral("/run/norvane-polkit-hold");
const QString denyFile = QStringLiteral("/run/norvane-polkit-deny");
const QString orderFile = QStringLiteral("/run/norvane-polkit-order");

const QByteArray sentinel = "{\"type\":\"logs\"}\n";
const QByteArray sentinelReply = "{\"logs\":\"\",\"type\":\"logs\"}";
const QByteArray disconnectedLine = "{\"type\":\"disconnected\"}";
const QByteArray activateLine = "{\"type\":\"activate\",\"privateKey\":\"k\",\"serverPublicKey\":\"p\","
                                "\"serverPort\":51820,\"deviceIpv4Address\":\"10.0.0.2/32\","
                                "\"serverIpv4AddrIn\":\"192.0.2.1\",\"allowedIPAddressRanges\":[]}\n";

class TestDaemon : public Daemon {
public:
    TestDaemon()
        : Daemon(nullptr)
        , ownListeners(receivers(SIGNAL(disconnected())))
    {
    }

    bool activate(const InterfaceConfig& config) override
    {
        calls << QStringLiteral("activate ") + config.privateKey;
        // As the service's failure handler: it takes down what there was, telling every client
        // when hops were up.
        if (!activateResult)
            deactivate(hasHops());
        return activateResult;
    }
    bool deactivate(bool emitSignals) override
    {
        calls << QStringLiteral("deactivate %1").arg(emitSignals ? "with events" : "silently");
        if (emitSignals && announceFromThread)
            std::thread([this] { emit disconnected(); }).join();
        else if (emitSignals)
            emit disconnected();
        hopRecords.clear();
        return true;
    }
    // A hop up, as clients were told of it.
    void setHopUp(bool up)
    {
        hopRecords.clear();
        if (up)
            hopRecords.insert(InterfaceConfig::SingleHop, HopRecord(InterfaceConfig()));
    }
    QJsonObject statusReport() override
    {
        calls << QStringLiteral("status");
        if (onStatus)
            std::exchange(onStatus, nullptr)();
        QJsonObject report = status;
        if (numberStatus)
            report.insert(QStringLiteral("call"), calls.size() - 1);
        return report;
    }
    WireguardUtils* wireguardUtils() override { return nullptr; }

    // Every live connection object listens to the daemon, which counts the signal itself.
    int listeners() const { return receivers(SIGNAL(disconnected())) - ownListeners; }

    const int ownListeners;
    QStringList calls;
    bool activateResult = true;
    // The clients hear of a take-down through the event loop, after it has returned.
    bool announceFromThread = false;
    QJsonObject status;
    // The status report tells its place in `calls`.
    bool numberStatus = false;
    // Runs inside the next status report, while that command is carried out.
    std::function<void()> onStatus;
};

void touch(const QString& path)
{
    QFile(path).open(QIODevice::WriteOnly);
}

// The lines a module logged at info level and above, as "level|text"; every recorded line is dropped.
QStringList takeLog(const QString& module)
{
    static const char* const levelNames[] = { "", "debug", "info", "warning", "error" };
    QStringList lines;
    for (const RecordedLine& line : std::as_const(recordedLines())) {
        if (line.module == module && line.level != LogDebug)
            lines << QLatin1String(levelNames[line.level]) + QLatin1Char('|') + line.text;
    }
    recordedLines().clear();
    return lines;
}

// Qt's own complaints about the sockets (a read or write after close), which bypass the module loggers.
QStringList& deviceWarnings()
{
    static QStringList warnings;
    return warnings;
}

QtMessageHandler previousHandler = nullptr;

void recordDeviceWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QIODevice::")))
        deviceWarnings() << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

// A plain connection of this process (root), without a QLocalSocket that the event loop would serve.
int connectRaw()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, QFile::encodeName(socketPath).constData());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A check that polkit holds back: the test rule waits in a shell loop of its own.
bool polkitHolds()
{
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly)
            && cmdline.readAll().contains("while [ -e /run/norvane-polkit-hold"))
            return true;
    }
    return false;
}

// The pids of the checks that polkitd has taken up since the order file was made, in its order.
QList<pid_t> polkitOrder()
{
    QFile file(orderFile);
    QList<pid_t> pids;
    if (!file.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            pids << pid_t(fields.at(1).toInt());
    }
    return pids;
}

QString orderText(const QList<pid_t>& order)
{
    QStringList pids;
    for (const pid_t pid : order)
        pids << QString::number(pid);
    return pids.join(QLatin1Char(' '));
}

// The status reply among what a raw connection has received so far; empty while there is none.
QJsonObject statusReplyOf(int fd, QByteArray& received)
{
    char chunk[4096];
    ssize_t got;
    while ((got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
        received.append(chunk, got);
    for (const QByteArray& line : received.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QLatin1String("type")) == QLatin1String("status"))
            return object;
    }
    return QJsonObject();
}

// Runs the event loop pass after pass, without the pause between passes that QTest::qWaitFor makes: the
// service takes one command of a connection per pass, and thousands of them would take minutes.
template <typename Predicate> bool spinUntil(Predicate done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
    }
    return true;
}

bool raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A client socket of the test: this process (root) or the descriptor a peer process handed over.
struct Client {
    std::unique_ptr<QLocalSocket> socket = std::make_unique<QLocalSocket>();
    QList<QByteArray> received;

    bool connectAsRoot()
    {
        socket->connectToServer(socketPath);
        return socket->waitForConnected(5000);
    }
    bool adopt(PeerProcess& peer) { return socket->setSocketDescriptor(peer.takeConnection()); }

    void collect()
    {
        while (socket->canReadLine())
            received << socket->readLine().chopped(1);
    }
    // The lines that came before the reply to a sentinel written now (the first `earlierLogs` replies of
    // that same shape belong to the lines), or all lines once the socket closes.
    bool exchange(QList<QByteArray>& lines, qsizetype earlierLogs = 0)
    {
        socket->write(sentinel);
        const auto answered = [&] { return received.count(sentinelReply) > earlierLogs; };
        const bool ok = QTest::qWaitFor([&] {
            if (socket->bytesAvailable() == 0 && socket->state() != QLocalSocket::ConnectedState)
                return true;
            socket->waitForReadyRead(10);
            collect();
            return answered();
        });
        collect();
        if (!ok || !answered()) {
            lines = received;
            received.clear();
            return false;
        }
        qsizetype end = -1;
        for (qsizetype seen = 0; seen <= earlierLogs; ++seen)
            end = received.indexOf(sentinelReply, end + 1);
        lines = received.mid(0, end);
        received = received.mid(end + 1);
        return true;
    }
    bool waitClosed(int timeoutMs = 5000)
    {
        return QTest::qWaitFor(
            [&] {
                socket->waitForReadyRead(10);
                collect();
                return socket->state() == QLocalSocket::UnconnectedState;
            },
            timeoutMs);
    }
};

// Straight into the kernel, past the socket object, which writes only when the event loop lets it.
bool writeRaw(Client& client, const QByteArray& bytes)
{
    return ::write(
               static_cast<int>(client.socket->socketDescriptor()), bytes.constData(), size_t(bytes.size()))
        == ssize_t(bytes.size());
}

} // namespace

class TestDaemonLocalServer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestDaemon> daemon;
    std::unique_ptr<DaemonLocalServer> server;

    int waiting() const { return server->waitingCount; }
    int connections() const
    {
        return server->localServer.findChildren<DaemonLocalServerConnection*>().size();
    }
    int sockets() const { return server->localServer.findChildren<QLocalSocket*>().size(); }

    // True when the service has taken every byte its clients sent and sent everything it wrote.
    bool drained() const
    {
        for (QLocalSocket* socket : server->localServer.findChildren<QLocalSocket*>()) {
            int queued = 0;
            ::ioctl(static_cast<int>(socket->socketDescriptor()), FIONREAD, &queued);
            if (socket->bytesAvailable() > 0 || queued > 0 || socket->bytesToWrite() > 0)
                return false;
        }
        return true;
    }

    void writeChunks(Client& client, const QList<QByteArray>& chunks)
    {
        for (const QByteArray& chunk : chunks) {
            client.socket->write(chunk);
            QVERIFY(QTest::qWaitFor([&] {
                client.socket->flush();
                return client.socket->bytesToWrite() == 0 && drained();
            }));
            // A reset from the service would take what is still unread on our side with it.
            client.socket->waitForReadyRead(10);
            client.collect();
        }
    }

    bool connectPeer(Client& client, PeerProcess& peer, uid_t uid = testUser)
    {
        return peer.connectAs(socketPath, uid) && client.adopt(peer);
    }

    // Peers of other users that stay alive as long as the test needs them.
    struct Peers {
        std::vector<std::unique_ptr<PeerProcess>> processes;
        std::vector<std::unique_ptr<Client>> clients;
    };
    Client* addPeer(Peers& peers, uid_t uid)
    {
        peers.processes.push_back(std::make_unique<PeerProcess>());
        peers.clients.push_back(std::make_unique<Client>());
        if (!connectPeer(*peers.clients.back(), *peers.processes.back(), uid)) {
            qWarning("peer of uid %u: %s", uid, qPrintable(peers.processes.back()->error));
            return nullptr;
        }
        return peers.clients.back().get();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(QStringLiteral("/run/norvane")).isDir(), "run inside tests/support/sandbox.sh");
        daemon = std::make_unique<TestDaemon>();
        // After the daemon, which installs the service's handler.
        previousHandler = qInstallMessageHandler(recordDeviceWarnings);
    }

    void init()
    {
        daemon->calls.clear();
        daemon->activateResult = true;
        daemon->announceFromThread = false;
        daemon->numberStatus = false;
        daemon->onStatus = nullptr;
        daemon->status = QJsonObject { { "connected", false } };
        recordedLines().clear();
        deviceWarnings().clear();
        if (QTest::currentTestFunction() == QByteArrayLiteral("initialize"))
            return;
        server = std::make_unique<DaemonLocalServer>(nullptr);
        QVERIFY(server->initialize());
    }

    void cleanup()
    {
        QFile::remove(holdFile);
        QFile::remove(denyFile);
        QFile::remove(orderFile);
        server.reset();
        QCOMPARE(daemon->listeners(), 0);
        QCOMPARE(deviceWarnings(), QStringList {});
    }

    void initialize_data()
    {
        QTest::addColumn<QString>("inTheWay");
        QTest::addColumn<bool>("listens");
        QTest::newRow("nothing at the path") << QString() << true;
        QTest::newRow("a stale file") << QStringLiteral("file") << true;
        QTest::newRow("a directory that cannot be removed") << QStringLiteral("dir") << false;
    }

    void initialize()
    {
        QFETCH(QString, inTheWay);
        QFETCH(bool, listens);
        QFile::remove(socketPath);
        if (inTheWay == QLatin1String("file"))
            touch(socketPath);
        if (inTheWay == QLatin1String("dir")) {
            QVERIFY(QDir().mkpath(socketPath + QStringLiteral("/keep")));
        }

        DaemonLocalServer candidate(nullptr);
        QCOMPARE(candidate.initialize(), listens);
        struct stat info { };
        QCOMPARE(::lstat(QFile::encodeName(socketPath).constData(), &info), 0);
        if (listens) {
            QVERIFY(S_ISSOCK(info.st_mode));
            QCOMPARE(info.st_mode & 07777, 0666u);
            Client client;
            QVERIFY(client.connectAsRoot());
            QList<QByteArray> lines;
            QVERIFY(client.exchange(lines));
        }
        QDir(socketPath).removeRecursively();
    }

    void commands_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QJsonObject>("status");
        QTest::addColumn<bool>("activates");
        QTest::addColumn<QList<QByteArray>>("reply");
        QTest::addColumn<QList<QByteArray>>("toOthers");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("closes");
        // What the connection logs at info level and above.
        QTest::addColumn<QStringList>("log");

        using Lines = QList<QByteArray>;
        const QJsonObject down { { "connected", false } };
        const QJsonObject up { { "connected", true }, { "date", "" }, { "deviceIpv4Address", "10.0.0.2/32" },
            { "rxBytes", 7 }, { "serverIpv4Gateway", "10.0.0.1" }, { "txBytes", 5 }, { "type", "bogus" } };
        const QByteArray longLine(1048576, 'x');

        QTest::newRow("logs") << Lines { sentinel } << down << true << Lines { sentinelReply } << Lines {}
                              << QStringList {} << false << QStringList {};
        QTest::newRow("status while down") << Lines { "{\"type\":\"status\"}\n" } << down << true
                                           << Lines { "{\"connected\":false,\"type\":\"status\"}" }
                                           << Lines {} << QStringList { "status" } << false << QStringList {};
        QTest::newRow("status while up, its type replaced")
            << Lines { "{\"type\":\"status\"}\n" } << up << true
            << Lines { "{\"connected\":true,\"date\":\"\",\"deviceIpv4Address\":\"10.0.0.2/"
                       "32\",\"rxBytes\":7,"
                       "\"serverIpv4Gateway\":\"10.0.0.1\",\"txBytes\":5,\"type\":\"status\"}" }
            << Lines {} << QStringList { "status" } << false << QStringList {};
        QTest::newRow("cleanlogs") << Lines { "{\"type\":\"cleanlogs\"}\n" } << down << true << Lines {}
                                   << Lines {} << QStringList {} << false << QStringList {};
        QTest::newRow("deactivate tells every client")
            << Lines { "{\"type\":\"deactivate\"}\n" } << down << true << Lines { disconnectedLine }
            << Lines { disconnectedLine } << QStringList { "deactivate with events" } << false
            << QStringList {};
        QTest::newRow("activate") << Lines { activateLine } << down << true << Lines {} << Lines {}
                                  << QStringList { "activate k" } << false << QStringList {};
        QTest::newRow("activate that fails in the daemon")
            << Lines { activateLine } << down << false << Lines { disconnectedLine } << Lines {}
            << QStringList { "activate k", "deactivate silently" } << false
            << QStringList { "error|Failed to activate the interface" };
        QTest::newRow("activate with a configuration the reader refuses")
            << Lines { "{\"type\":\"activate\",\"privateKey\":\"k\"}\n" } << down << true
            << Lines { disconnectedLine } << Lines {} << QStringList { "deactivate silently" } << false
            << QStringList { "error|Invalid configuration" };
        // The failure's clean-up takes the hop down: every client hears it, the requester once.
        QTest::newRow("activate that fails while a hop is up")
            << Lines { activateLine } << up << false << Lines { disconnectedLine }
            << Lines { disconnectedLine } << QStringList { "activate k", "deactivate with events" } << false
            << QStringList { "error|Failed to activate the interface" };
        QTest::newRow("configuration refused while a hop is up")
            << Lines { "{\"type\":\"activate\",\"privateKey\":\"k\"}\n" } << up << true
            << Lines { disconnectedLine } << Lines { disconnectedLine }
            << QStringList { "deactivate with events" } << false
            << QStringList { "error|Invalid configuration" };
        QTest::newRow("malformed JSON") << Lines { "{\"type\":\n" } << down << true << Lines {} << Lines {}
                                        << QStringList {} << false << QStringList { "error|Invalid input" };
        QTest::newRow("an array") << Lines { "[\"logs\"]\n" } << down << true << Lines {} << Lines {}
                                  << QStringList {} << false << QStringList { "error|Invalid input" };
        QTest::newRow("a lone value") << Lines { "\"logs\"\n" } << down << true << Lines {} << Lines {}
                                      << QStringList {} << false << QStringList { "error|Invalid input" };
        QTest::newRow("no type") << Lines { "{\"logs\":\"\"}\n" } << down << true << Lines {} << Lines {}
                                 << QStringList {} << false
                                 << QStringList { "warning|No type command. Ignoring request." };
        QTest::newRow("type not a string")
            << Lines { "{\"type\":1}\n{\"type\":null}\n{\"type\":[\"logs\"]}\n" } << down << true << Lines {}
            << Lines {} << QStringList {} << false
            << QStringList { "warning|No type command. Ignoring request.",
                   "warning|No type command. Ignoring request.",
                   "warning|No type command. Ignoring request." };
        QTest::newRow("names in another letter case")
            << Lines { "{\"type\":\"Status\"}\n{\"type\":\"LOGS\"}\n{\"type\":\"Deactivate\"}\n" } << down
            << true << Lines {} << Lines {} << QStringList {} << false
            << QStringList { "warning|Invalid command: Status", "warning|Invalid command: LOGS",
                   "warning|Invalid command: Deactivate" };
        QTest::newRow("unknown type")
            << Lines { "{\"type\":\"reboot\"}\n" } << down << true << Lines {} << Lines {} << QStringList {}
            << false << QStringList { "warning|Invalid command: reboot" };
        QTest::newRow("a type of half a million unprintable characters")
            << Lines { "{\"type\":\"" + QString(524000, QChar(0x80)).toUtf8() + "\"}\n" } << down << true
            << Lines {} << Lines {} << QStringList {} << false
            << QStringList { "warning|Invalid command: " + QString(64, QChar(0x80))
                   + "... (524000 characters)" };
        QTest::newRow("bytes that are not UTF-8")
            << Lines { "{\"type\":\"lo\xffgs\"}\n{\"type\":\"logs\",\"x\":\"\xc3\"}\n\xfe\xff\n" } << down
            << true << Lines {} << Lines {} << QStringList {} << false
            << QStringList { "error|Invalid input", "error|Invalid input", "error|Invalid input" };
        QTest::newRow("deep nesting")
            << Lines { QByteArray(100000, '[') + "\n" } << down << true << Lines {} << Lines {}
            << QStringList {} << false << QStringList { "error|Invalid input" };
        QTest::newRow("blank lines and a lone carriage return")
            << Lines { "\n \t \n\r\n\v\f\n" } << down << true << Lines {} << Lines {} << QStringList {}
            << false << QStringList {};
        QTest::newRow("line ended by CRLF, with blanks around")
            << Lines { "  {\"type\":\"logs\"} \r\n" } << down << true << Lines { sentinelReply } << Lines {}
            << QStringList {} << false << QStringList {};
        QTest::newRow("two commands in one write")
            << Lines { "{\"type\":\"status\"}\n{\"type\":\"logs\"}\n" } << down << true
            << Lines { "{\"connected\":false,\"type\":\"status\"}", sentinelReply } << Lines {}
            << QStringList { "status" } << false << QStringList {};
        QTest::newRow("commands split across writes")
            << Lines { "{\"ty", "pe\":\"status\"}\n{\"type\":\"lo", "gs\"}", "\n" } << down << true
            << Lines { "{\"connected\":false,\"type\":\"status\"}", sentinelReply } << Lines {}
            << QStringList { "status" } << false << QStringList {};
        QTest::newRow("a line of exactly the limit")
            << Lines { longLine, "\n" } << down << true << Lines {} << Lines {} << QStringList {} << false
            << QStringList { "error|Invalid input" };
        QTest::newRow("one byte over the limit")
            << Lines { longLine + "x" } << down << true << Lines {} << Lines {} << QStringList {} << true
            << QStringList { "error|Line longer than 1048576 bytes, closing the connection" };
        QTest::newRow("commands before an over-long line are carried out")
            << Lines { "{\"type\":\"status\"}\n", longLine + longLine } << down << true
            << Lines { "{\"connected\":false,\"type\":\"status\"}" } << Lines {} << QStringList { "status" }
            << true << QStringList { "error|Line longer than 1048576 bytes, closing the connection" };
    }

    void commands()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QJsonObject, status);
        QFETCH(bool, activates);
        QFETCH(QList<QByteArray>, reply);
        QFETCH(QList<QByteArray>, toOthers);
        QFETCH(QStringList, calls);
        QFETCH(bool, closes);
        QFETCH(QStringList, log);
        daemon->status = status;
        daemon->activateResult = activates;
        daemon->setHopUp(status.value(QLatin1String("connected")).toBool());

        Client requester;
        Client other;
        QVERIFY(other.connectAsRoot());
        QVERIFY(requester.connectAsRoot());
        QTRY_COMPARE(connections(), 2);

        writeChunks(requester, chunks);
        QList<QByteArray> lines;
        if (closes) {
            QVERIFY(requester.waitClosed());
            lines = requester.received;
        } else {
            QVERIFY2(requester.exchange(lines, reply.count(sentinelReply)), "the connection must stay open");
        }
        QCOMPARE(lines, reply);
        QCOMPARE(daemon->calls, calls);
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServerConnection")), log);

        QVERIFY(other.exchange(lines));
        QCOMPARE(lines, toOthers);
        QTRY_COMPARE(connections(), closes ? 1 : 2);
    }

    void events_data()
    {
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("connected") << "connected"
                                   << QByteArray("{\"pubkey\":\"c2VydmVy+/=\",\"type\":\"connected\"}");
        QTest::newRow("disconnected") << "disconnected" << disconnectedLine;
        QTest::newRow("backend failure")
            << "backendFailure" << QByteArray("{\"errorCode\":1,\"type\":\"backendFailure\"}");
    }

    void events()
    {
        QFETCH(QString, signal);
        QFETCH(QByteArray, line);

        Client first;
        Client second;
        QVERIFY(first.connectAsRoot());
        QVERIFY(second.connectAsRoot());
        QTRY_COMPARE(connections(), 2);

        if (signal == QLatin1String("connected"))
            emit daemon->connected(QStringLiteral("c2VydmVy+/="));
        else if (signal == QLatin1String("disconnected"))
            emit daemon->disconnected();
        else
            emit daemon->backendFailure();

        for (Client* client : { &first, &second }) {
            QList<QByteArray> lines;
            QVERIFY(client->exchange(lines));
            QCOMPARE(lines, QList<QByteArray> { line });
        }
    }

    // "disconnected" is in every client's socket when the daemon's signal returns, before the
    // firewall table goes and without waiting for the event loop.
    // The requester of a take-down goes by what the daemon says it told, not by whether the event has
    // reached its connection yet: delivered later, it is still heard once.
    void takeDownHeardOnceWhenDeliveredLater()
    {
        daemon->announceFromThread = true;
        Client requester;
        Client other;
        QVERIFY(requester.connectAsRoot());
        QVERIFY(other.connectAsRoot());
        QTRY_COMPARE(connections(), 2);

        requester.socket->write("{\"type\":\"deactivate\"}\n");
        for (Client* client : { &requester, &other }) {
            QList<QByteArray> lines;
            QVERIFY(client->exchange(lines));
            QCOMPARE(lines, QList<QByteArray> { disconnectedLine });
        }
        QCOMPARE(daemon->calls, QStringList { "deactivate with events" });
    }

    void disconnectedLeavesAtOnce()
    {
        Client first;
        Client second;
        QVERIFY(first.connectAsRoot());
        QVERIFY(second.connectAsRoot());
        QTRY_COMPARE(connections(), 2);

        emit daemon->disconnected();
        for (Client* client : { &first, &second }) {
            char bytes[64] = {};
            const ssize_t size = ::recv(static_cast<int>(client->socket->socketDescriptor()), bytes,
                sizeof(bytes), MSG_PEEK | MSG_DONTWAIT);
            QCOMPARE(QByteArray(bytes, qMax<ssize_t>(size, 0)), disconnectedLine + '\n');
        }
    }

    // A peer of another user goes through polkit again for the two commands that change the network.
    void peerCommands_data()
    {
        QTest::addColumn<bool>("polkitRefuses");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QList<QByteArray>>("reply");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("closes");

        using Lines = QList<QByteArray>;
        QTest::newRow("activate allowed")
            << false << activateLine << Lines {} << QStringList { "activate k" } << false;
        QTest::newRow("deactivate allowed")
            << false << QByteArray("{\"type\":\"deactivate\"}\n") << Lines { disconnectedLine }
            << QStringList { "deactivate with events" } << false;
        QTest::newRow("status needs no second look")
            << true << QByteArray("{\"type\":\"status\"}\n")
            << Lines { "{\"connected\":false,\"type\":\"status\"}" } << QStringList { "status" } << false;
        QTest::newRow("cleanlogs needs no second look")
            << true << QByteArray("{\"type\":\"cleanlogs\"}\n") << Lines {} << QStringList {} << false;
        QTest::newRow("activate refused, and the lines behind it dropped")
            << true << activateLine + "{\"type\":\"status\"}\n" + sentinel << Lines {} << QStringList {}
            << true;
        QTest::newRow("deactivate refused, and the lines behind it dropped")
            << true << QByteArray("{\"type\":\"deactivate\"}\n{\"type\":\"status\"}\n") + sentinel << Lines {}
            << QStringList {} << true;
    }

    void peerCommands()
    {
        QFETCH(bool, polkitRefuses);
        QFETCH(QByteArray, command);
        QFETCH(QList<QByteArray>, reply);
        QFETCH(QStringList, calls);
        QFETCH(bool, closes);

        PeerProcess peer;
        Client client;
        QVERIFY2(connectPeer(client, peer), qPrintable(peer.error));
        QTRY_COMPARE(connections(), 1);
        if (polkitRefuses)
            touch(denyFile);

        client.socket->write(command);
        QList<QByteArray> lines;
        if (closes) {
            QVERIFY(client.waitClosed());
            lines = client.received;
        } else {
            QVERIFY(client.exchange(lines));
        }
        QCOMPARE(lines, reply);
        QCOMPARE(daemon->calls, calls);
        QTRY_COMPARE(connections(), closes ? 0 : 1);
        const QStringList refusal {
            "warning|polkit no longer allows uid 61001 (another user's session is active?)"
        };
        QCOMPARE(takeLog(QStringLiteral("LinuxDaemonAccess")), closes ? refusal : QStringList {});
    }

    // The peer that was allowed has ended and a new process of the same user holds its pid.
    void peerPidReused()
    {
        PeerProcess peer;
        Client client;
        QVERIFY2(connectPeer(client, peer), qPrintable(peer.error));
        QTRY_COMPARE(connections(), 1);
        QList<QByteArray> lines;
        QVERIFY(client.exchange(lines));

        const pid_t pid = peer.pid();
        peer.finish();
        PeerProcess successor;
        QVERIFY2(successor.startAtPid(pid, testUser), qPrintable(successor.error));

        client.socket->write("{\"type\":\"deactivate\"}\n" + sentinel);
        QVERIFY(client.waitClosed());
        QCOMPARE(client.received, QList<QByteArray> {});
        QCOMPARE(daemon->calls, QStringList {});
    }

    // What a peer writes before polkit has answered is read once its connection exists.
    void commandWrittenWhileWaiting()
    {
        touch(holdFile);
        PeerProcess peer;
        Client client;
        QVERIFY2(connectPeer(client, peer), qPrintable(peer.error));
        client.socket->write("{\"type\":\"status\"}\n");
        QVERIFY(client.socket->waitForBytesWritten(5000));
        QTRY_COMPARE(waiting(), 1);
        QFile::remove(holdFile);

        QList<QByteArray> lines;
        QVERIFY(client.exchange(lines));
        QCOMPARE(lines, QList<QByteArray> { "{\"connected\":false,\"type\":\"status\"}" });
    }

    void peerHangsUpWhileWaiting()
    {
        touch(holdFile);
        PeerProcess peer;
        Client client;
        QVERIFY2(connectPeer(client, peer), qPrintable(peer.error));
        QTRY_COMPARE(waiting(), 1);
        client.socket.reset();
        QTRY_VERIFY(server->localServer.findChildren<QLocalSocket*>().constFirst()->state()
            != QLocalSocket::ConnectedState);
        QFile::remove(holdFile);

        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 15000);
        QTRY_COMPARE(sockets(), 0);
        QCOMPARE(connections(), 0);

        Client next;
        QVERIFY(next.connectAsRoot());
        QList<QByteArray> lines;
        QVERIFY(next.exchange(lines));
    }

    void waitingLimit()
    {
        touch(holdFile);
        // Each user may only have a few peers waiting, so the room is filled by several users.
        Peers peers;
        for (int i = 0; i < 32; ++i) {
            const uid_t uid = i < PeerAdmission::waitingPerUid
                ? testUser
                : firstExtraUser + uid_t(i / PeerAdmission::waitingPerUid - 1);
            QVERIFY(addPeer(peers, uid));
        }
        QTRY_COMPARE(waiting(), 32);

        // The peer of a further user is turned away; root's peers never wait, so other users cannot
        // shut root out.
        Client* refused = addPeer(peers, otherUser);
        QVERIFY(refused && refused->waitClosed());
        QCOMPARE(refused->received, QList<QByteArray> {});
        QCOMPARE(waiting(), 32);
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServer")),
            QStringList { "warning|Too many connections waiting for authorization" });
        Client root;
        QVERIFY(root.connectAsRoot());
        QList<QByteArray> lines;
        QVERIFY(root.exchange(lines));

        QFile::remove(holdFile);
        // polkitd answers one check after the other: on a busy machine that takes a while.
        QTRY_COMPARE_WITH_TIMEOUT(connections(), 33, 60000);
        QCOMPARE(waiting(), 0);
        Client next;
        QVERIFY(next.connectAsRoot());
        QVERIFY(next.exchange(lines));
        QVERIFY(peers.clients.front()->exchange(lines));
    }

    // One user cannot take the waiting room: a few of its peers wait, the next is turned away at once,
    // and the peers of other users still wait their turn.
    void waitingBudgetPerUser()
    {
        touch(holdFile);
        Peers peers;
        for (int i = 0; i < PeerAdmission::waitingPerUid; ++i)
            QVERIFY(addPeer(peers, testUser));
        QTRY_COMPARE(waiting(), PeerAdmission::waitingPerUid);

        Client* over = addPeer(peers, testUser);
        QVERIFY(over);
        QVERIFY(over->waitClosed());
        QCOMPARE(over->received, QList<QByteArray> {});
        QCOMPARE(waiting(), PeerAdmission::waitingPerUid);
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServer")),
            QStringList { "warning|Too many connections of uid 61001 waiting for authorization" });

        QVERIFY(addPeer(peers, firstExtraUser));
        QTRY_COMPARE(waiting(), PeerAdmission::waitingPerUid + 1);
        Client root;
        QVERIFY(root.connectAsRoot());
        QList<QByteArray> lines;
        QVERIFY(root.exchange(lines));

        QFile::remove(holdFile);
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 20000);
        QTRY_COMPARE(connections(), PeerAdmission::waitingPerUid + 2);
        // The budget comes back with the verdicts.
        Client* next = addPeer(peers, testUser);
        QVERIFY(next);
        QVERIFY(next->exchange(lines));
    }

    // polkit's no for a uid turns that uid's next peers away without asking polkit, for a short
    // while; other users are served meanwhile, and afterwards polkit is asked again.
    void refusedUserBacksOff()
    {
        Peers peers;
        Client* intruder = addPeer(peers, otherUser);
        QVERIFY(intruder);
        QVERIFY(intruder->waitClosed(20000));
        QCOMPARE(intruder->received, QList<QByteArray> {});
        QCOMPARE(waiting(), 0);
        QCOMPARE(connections(), 0);
        QCOMPARE(
            takeLog(QStringLiteral("LinuxDaemonAccess")), QStringList { "warning|polkit refused uid 61002" });
        // The server started its pause before the socket was closed.
        const QDeadlineTimer pauseOver(PeerAdmission::backOffMs);

        // Were polkit asked now, the answer would be held back.
        touch(holdFile);
        Client* again = addPeer(peers, otherUser);
        QVERIFY(again);
        QVERIFY(again->waitClosed());
        QCOMPARE(waiting(), 0);
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServer")),
            QStringList { "warning|Refusing uid 61002 for now: polkit refused it moments ago" });
        QFile::remove(holdFile);

        Client* user = addPeer(peers, testUser);
        QVERIFY(user);
        QList<QByteArray> lines;
        QVERIFY(user->exchange(lines));

        QVERIFY(QTest::qWaitFor([&] { return pauseOver.hasExpired(); }, PeerAdmission::backOffMs + 5000));
        Client* later = addPeer(peers, otherUser);
        QVERIFY(later);
        QVERIFY(later->waitClosed(20000));
        QCOMPARE(
            takeLog(QStringLiteral("LinuxDaemonAccess")), QStringList { "warning|polkit refused uid 61002" });
    }

    // A refusal that says nothing about the user (its peer left, polkit did not answer) starts no pause.
    void refusalsThatSayNothingAboutTheUser_data()
    {
        QTest::addColumn<bool>("polkitSilent");
        QTest::newRow("the peer's process ended while polkit was asked") << false;
        QTest::newRow("polkit did not answer in time") << true;
    }

    void refusalsThatSayNothingAboutTheUser()
    {
        QFETCH(bool, polkitSilent);
        {
            // polkitd answers once before it is stopped, so that what follows does not wait on its start.
            PeerProcess first;
            Client warm;
            QVERIFY2(connectPeer(warm, first), qPrintable(first.error));
            QList<QByteArray> lines;
            QVERIFY(warm.exchange(lines));
        }
        QTRY_COMPARE(sockets(), 0);
        pid_t polkitd = -1;
        if (polkitSilent) {
            QFile pidFile(qEnvironmentVariable("NORVANE_SANDBOX_DIR") + QStringLiteral("/polkitd.pid"));
            QVERIFY(pidFile.open(QIODevice::ReadOnly));
            polkitd = pid_t(pidFile.readAll().trimmed().toInt());
            QVERIFY(polkitd > 0);
            QCOMPARE(::kill(polkitd, SIGSTOP), 0);
        } else {
            touch(holdFile);
        }
        const auto resume = qScopeGuard([polkitd] {
            if (polkitd > 0)
                ::kill(polkitd, SIGCONT);
        });

        PeerProcess peer;
        Client client;
        QVERIFY2(connectPeer(client, peer), qPrintable(peer.error));
        QTRY_COMPARE(waiting(), 1);
        if (!polkitSilent) {
            peer.finish();
            client.socket.reset();
            QFile::remove(holdFile);
        }
        // This build gives polkit 30 s before a check counts as unanswered.
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 45000);
        if (polkitd > 0)
            QCOMPARE(::kill(polkitd, SIGCONT), 0);

        PeerProcess nextPeer;
        Client next;
        QVERIFY2(connectPeer(next, nextPeer), qPrintable(nextPeer.error));
        QList<QByteArray> lines;
        QVERIFY(next.exchange(lines));
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServer")), QStringList {});
    }

    // Each kind of refusal has a line of its own, logged once until a peer of the uid is admitted again.
    void refusalLines()
    {
        touch(holdFile);
        Peers peers;
        for (int i = 0; i < PeerAdmission::waitingPerUid; ++i)
            QVERIFY(addPeer(peers, otherUser));
        QTRY_COMPARE(waiting(), PeerAdmission::waitingPerUid);
        for (int i = 0; i < 2; ++i) {
            Client* over = addPeer(peers, otherUser);
            QVERIFY(over && over->waitClosed());
        }
        QFile::remove(holdFile);
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 60000);
        // polkit's no for those that waited pauses the uid: a kind of refusal not logged yet.
        for (int i = 0; i < 2; ++i) {
            Client* paused = addPeer(peers, otherUser);
            QVERIFY(paused && paused->waitClosed());
        }
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServer")),
            (QStringList { "warning|Too many connections of uid 61002 waiting for authorization",
                "warning|Refusing uid 61002 for now: polkit refused it moments ago" }));

        for (int round = 1; round <= 2; ++round) {
            touch(holdFile);
            for (int i = 0; i < PeerAdmission::waitingPerUid; ++i)
                QVERIFY(addPeer(peers, testUser));
            QTRY_COMPARE(waiting(), PeerAdmission::waitingPerUid);
            Client* over = addPeer(peers, testUser);
            QVERIFY(over && over->waitClosed());
            QFile::remove(holdFile);
            QTRY_COMPARE_WITH_TIMEOUT(connections(), round * PeerAdmission::waitingPerUid, 20000);
        }
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServer")),
            QStringList(
                2, QStringLiteral("warning|Too many connections of uid 61001 waiting for authorization")));
    }

    // One wake-up of the listener takes every connection that the kernel has queued.
    void listenerTakesTheWholeQueue()
    {
        constexpr int queued = 64;
        std::vector<int> fds;
        const auto closeAll = qScopeGuard([&fds] {
            for (int fd : fds)
                ::close(fd);
        });
        for (int i = 0; i < queued; ++i) {
            fds.push_back(connectRaw());
            QVERIFY(fds.back() >= 0);
        }
        const QDeadlineTimer deadline(10000);
        while (sockets() == 0 && !deadline.hasExpired())
            QCoreApplication::processEvents();
        QCOMPARE(sockets(), queued);
    }

    // A peer turned away because the waiting room is full keeps no waiting place of its user.
    void refusedPeerKeepsNoWaitingPlace()
    {
        touch(holdFile);
        Peers peers;
        for (int i = 0; i < 32; ++i)
            QVERIFY(addPeer(peers, firstStranger + uid_t(i / PeerAdmission::waitingPerUid)));
        QTRY_COMPARE(waiting(), 32);
        for (int i = 0; i <= PeerAdmission::waitingPerUid; ++i) {
            Client* turned = addPeer(peers, testUser);
            QVERIFY(turned && turned->waitClosed());
        }
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServer")),
            QStringList(PeerAdmission::waitingPerUid + 1,
                QStringLiteral("warning|Too many connections waiting for authorization")));
        QFile::remove(holdFile);
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 60000);

        Client* user = addPeer(peers, testUser);
        QVERIFY(user);
        QList<QByteArray> lines;
        QVERIFY(user->exchange(lines));
    }

    // No user can take every connection: each has a cap, the others together leave root its share,
    // and the refusals take nothing from the user's later peers.
    void connectionsPerUser()
    {
        QVERIFY(raiseDescriptorLimit());
        std::vector<uid_t> users { testUser };
        for (uid_t uid = firstExtraUser; users.size() * PeerAdmission::connectionsPerUid
             < PeerAdmission::maxConnections - PeerAdmission::rootReserve;
             ++uid)
            users.push_back(uid);
        QVERIFY(users.back() < lastExtraUser);

        Peers peers;
        const int rounds = PeerAdmission::connectionsPerUid / PeerAdmission::waitingPerUid;
        for (int round = 1; round <= rounds; ++round) {
            for (uid_t uid : users) {
                for (int i = 0; i < PeerAdmission::waitingPerUid; ++i)
                    QVERIFY(addPeer(peers, uid));
            }
            QTRY_COMPARE_WITH_TIMEOUT(
                connections(), round * int(users.size()) * PeerAdmission::waitingPerUid, 120000);
        }
        const int held = connections();
        QCOMPARE(held, PeerAdmission::maxConnections - PeerAdmission::rootReserve);

        for (int i = 0; i <= PeerAdmission::waitingPerUid; ++i) {
            Client* over = addPeer(peers, testUser);
            QVERIFY(over && over->waitClosed());
        }
        Client* late = addPeer(peers, lastExtraUser);
        QVERIFY(late && late->waitClosed());
        Client root;
        QVERIFY(root.connectAsRoot());
        QList<QByteArray> lines;
        QVERIFY(root.exchange(lines));
        QCOMPARE(waiting(), 0);
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServer")),
            (QStringList { "warning|Too many connections of uid 61001 already, refusing a new one",
                "warning|Too many connections, refusing a new one from uid 61009" }));

        peers.clients.front()->socket.reset();
        QTRY_COMPARE(connections(), held);
        Client* again = addPeer(peers, testUser);
        QVERIFY(again);
        QVERIFY(again->exchange(lines));
    }

    // A client that takes none of its events is dropped once they pile up; the others get them all.
    void unsentEventsAreBounded()
    {
        Client reader;
        Client deaf;
        QVERIFY(reader.connectAsRoot());
        QVERIFY(deaf.connectAsRoot());
        deaf.socket->setReadBufferSize(1);
        QTRY_COMPARE(connections(), 2);

        constexpr int events = 40;
        const QString pubkey(100000, QLatin1Char('k'));
        for (int i = 0; i < events; ++i) {
            emit daemon->connected(pubkey);
            QVERIFY(QTest::qWaitFor([&] {
                reader.socket->waitForReadyRead(10);
                reader.collect();
                return reader.received.size() == i + 1;
            }));
        }
        QTRY_COMPARE(connections(), 1);
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServerConnection")),
            QStringList { "error|Client does not read its replies, closing the connection" });
        QList<QByteArray> lines;
        QVERIFY(reader.exchange(lines));
    }

    // A client that leaks connections meets a cap, not the descriptor limit.
    void connectionCap()
    {
        QVERIFY(raiseDescriptorLimit());

        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < PeerAdmission::maxConnections; ++i) {
            clients.push_back(std::make_unique<Client>());
            QVERIFY(clients.back()->connectAsRoot());
        }
        QTRY_COMPARE(connections(), PeerAdmission::maxConnections);
        Client refused;
        QVERIFY(refused.connectAsRoot());
        QVERIFY(refused.waitClosed());
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServer")),
            QStringList { "warning|Too many connections, refusing a new one from uid 0" });

        clients.front().reset();
        QTRY_COMPARE(sockets(), PeerAdmission::maxConnections - 1);
        Client next;
        QVERIFY(next.connectAsRoot());
        QList<QByteArray> lines;
        QVERIFY(next.exchange(lines));
    }

    // Qt closes the listening socket for good when accept() fails; the server listens again once
    // descriptors are free.
    void listensAgainAfterDescriptorsRanOut()
    {
        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(openDescriptors() + 64);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // Every descriptor but one in use: the client's socket takes it, the service's accept() fails.
        std::vector<int> fillers;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
        ::close(fillers.back());
        fillers.pop_back();

        auto starved = std::make_unique<QLocalSocket>();
        starved->connectToServer(socketPath);
        QTRY_VERIFY(!server->localServer.isListening());
        starved.reset();
        for (int fd : fillers)
            ::close(fd);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);

        QTRY_VERIFY_WITH_TIMEOUT(server->localServer.isListening(), 10000);
        QCOMPARE(takeLog(QStringLiteral("DaemonLocalServer")),
            (QStringList { "error|The control socket stopped listening, listening again",
                "info|Listening on the daemon path again" }));
        struct stat info { };
        QCOMPARE(::stat(QFile::encodeName(socketPath).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, 0666u);
        Client client;
        QVERIFY(client.connectAsRoot());
        QList<QByteArray> lines;
        QVERIFY(client.exchange(lines));
    }

    // The service stops reading a client that sends faster than it reads, instead of dropping it.
    void pipelinedRequestsWhileReading()
    {
        daemon->status = QJsonObject { { "connected", true }, { "padding", QString(300, QLatin1Char('p')) } };
        const QByteArray reply
            = "{\"connected\":true,\"padding\":\"" + QByteArray(300, 'p') + "\",\"type\":\"status\"}";
        Client client;
        QVERIFY(client.connectAsRoot());
        QTRY_COMPARE(connections(), 1);

        constexpr int requests = 10000;
        QByteArray pipeline;
        for (int i = 0; i < requests; ++i)
            pipeline += "{\"type\":\"status\"}\n";
        client.socket->write(pipeline);
        QVERIFY(spinUntil(
            [&] {
                client.collect();
                return client.received.size() >= requests
                    || client.socket->state() != QLocalSocket::ConnectedState;
            },
            120000));
        QCOMPARE(client.received.size(), requests);
        QCOMPARE(client.received.count(reply), requests);
        QCOMPARE(connections(), 1);
    }

    // A peer that writes a hundred commands at once has them carried out one per turn of the event loop:
    // root, and another user, who write while the first of them waits for polkit, are answered before
    // it, root first, and not after the hundred.
    void pipelinedCommandsHoldNoOne()
    {
        daemon->numberStatus = true;
        PeerProcess floodingProcess;
        PeerProcess otherProcess;
        Client flooding;
        Client other;
        QVERIFY2(connectPeer(flooding, floodingProcess), qPrintable(floodingProcess.error));
        QVERIFY2(connectPeer(other, otherProcess, firstExtraUser), qPrintable(otherProcess.error));
        const int root = connectRaw();
        QVERIFY(root >= 0);
        const auto closeRoot = qScopeGuard([root] { ::close(root); });
        QTRY_COMPARE(connections(), 3);

        constexpr int commands = 100;
        touch(holdFile);
        flooding.socket->write(QByteArray("{\"type\":\"deactivate\"}\n").repeated(commands));
        QVERIFY(flooding.socket->waitForBytesWritten(5000));
        const int otherFd = static_cast<int>(other.socket->socketDescriptor());
        // Written while the service waits inside the first re-check, which this thread cannot see.
        std::thread writer([root, otherFd] {
            const QDeadlineTimer deadline(30000);
            while (!polkitHolds() && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const QByteArray status = "{\"type\":\"status\"}\n";
            (void)!::write(root, status.constData(), size_t(status.size()));
            (void)!::write(otherFd, status.constData(), size_t(status.size()));
            QFile::remove(holdFile);
        });
        const auto joinWriter = qScopeGuard([&writer] { writer.join(); });

        QByteArray rootReceived;
        QJsonObject rootReply;
        QTRY_VERIFY_WITH_TIMEOUT(!(rootReply = statusReplyOf(root, rootReceived)).isEmpty(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(daemon->calls.size(), commands + 2, 60000);
        QList<QByteArray> lines;
        QVERIFY(other.exchange(lines));
        QJsonObject otherReply;
        for (const QByteArray& line : lines) {
            if (line.contains("\"type\":\"status\""))
                otherReply = QJsonDocument::fromJson(line).object();
        }
        QCOMPARE(daemon->calls.count(QStringLiteral("deactivate with events")), commands);
        // The first of them still waits for polkit when they write: root, then the other user, then the rest.
        QCOMPARE(rootReply.value(QLatin1String("call")).toInt(-1), 0);
        QCOMPARE(otherReply.value(QLatin1String("call")).toInt(-1), 1);
    }

    // While polkit decides about one connection's "deactivate", root and the other connections are served;
    // the lines behind the command wait for it, and once polkit has answered it is carried out in order.
    void recheckHoldsOnlyItsConnection()
    {
        PeerProcess peerProcess;
        PeerProcess otherProcess;
        Client peer;
        Client other;
        Client root;
        QVERIFY2(connectPeer(peer, peerProcess), qPrintable(peerProcess.error));
        QVERIFY2(connectPeer(other, otherProcess, firstExtraUser), qPrintable(otherProcess.error));
        QVERIFY(root.connectAsRoot());
        QTRY_COMPARE(connections(), 3);

        touch(holdFile);
        peer.socket->write("{\"type\":\"deactivate\"}\n{\"type\":\"status\"}\n");
        QVERIFY(peer.socket->waitForBytesWritten(5000));
        QTRY_VERIFY_WITH_TIMEOUT(polkitHolds(), 10000);

        const QList<QByteArray> down { "{\"connected\":false,\"type\":\"status\"}" };
        for (Client* client : { &root, &other }) {
            client->socket->write("{\"type\":\"status\"}\n");
            QList<QByteArray> lines;
            QVERIFY(client->exchange(lines));
            QCOMPARE(lines, down);
        }
        QVERIFY(polkitHolds());
        QCOMPARE(daemon->calls, (QStringList { "status", "status" }));
        QCOMPARE(peer.received, QList<QByteArray> {});

        QFile::remove(holdFile);
        QList<QByteArray> lines;
        QVERIFY(peer.exchange(lines));
        QCOMPARE(lines, (QList<QByteArray> { disconnectedLine, down.constFirst() }));
        QCOMPARE(daemon->calls, (QStringList { "status", "status", "deactivate with events", "status" }));
        QVERIFY(root.exchange(lines));
        QCOMPARE(lines, QList<QByteArray> { disconnectedLine });
    }

    // A re-check waits for the few checks polkitd already has and for one check of each user whose peers
    // wait to connect, not for all of those peers.
    void recheckWaitsForOneCheckPerUser()
    {
        PolkitCheckQueue& queue = PolkitCheckQueue::instance();
        QTRY_COMPARE_WITH_TIMEOUT(queue.asked(), 0, 30000);
        PeerProcess peerProcess;
        Client peer;
        QVERIFY2(connectPeer(peer, peerProcess), qPrintable(peerProcess.error));
        QTRY_COMPARE(connections(), 1);
        QLocalSocket* served = server->localServer.findChildren<QLocalSocket*>().constFirst();
        int waitingAtRefusal = -1;
        QObject watching;
        connect(served, &QLocalSocket::disconnected, &watching, [&] { waitingAtRefusal = waiting(); });

        touch(holdFile);
        constexpr int connecting = 3 * PeerAdmission::waitingPerUid;
        Peers peers;
        for (int i = 0; i < connecting; ++i)
            QVERIFY(addPeer(peers, firstExtraUser + uid_t(i / PeerAdmission::waitingPerUid)));
        QTRY_COMPARE(waiting(), connecting);
        QCOMPARE(queue.asked(), PolkitCheckQueue::maxAsked);

        peer.socket->write("{\"type\":\"deactivate\"}\n{\"type\":\"status\"}\n");
        QTRY_COMPARE(queue.waiting(), connecting - PolkitCheckQueue::maxAsked + 1);
        // polkit's no to every check from now on: the refusal closes the connection at its verdict.
        touch(denyFile);
        QFile::remove(holdFile);

        QVERIFY(peer.waitClosed(30000));
        QCOMPARE(peer.received, QList<QByteArray> {});
        QCOMPARE(daemon->calls, QStringList {});
        // The checks asked before it were answered first, and one of each of the two users that waited.
        constexpr int usersWaiting = 2;
        QVERIFY2(waitingAtRefusal >= connecting - PolkitCheckQueue::maxAsked - usersWaiting
                && waitingAtRefusal < connecting,
            qPrintable(QString::number(waitingAtRefusal)));
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 60000);
    }

    // polkit's checks go round the users as the turns do. While busy users keep re-checks coming, another
    // user's re-check is taken up by polkitd after about one check of each busy user, and a fresh peer's
    // connect check after a few, not after the whole flood. Judged by the order in which polkitd takes
    // the checks up, behind the few it had already when they joined.
    void checksGoRoundTheUsers_data()
    {
        QTest::addColumn<int>("busyUsers");
        QTest::addColumn<int>("connectionsEach");
        QTest::newRow("one busy user with 16 connections") << 1 << 16;
        QTest::newRow("three busy users with 6 connections each") << 3 << 6;
    }

    void checksGoRoundTheUsers()
    {
        QFETCH(int, busyUsers);
        QFETCH(int, connectionsEach);
        PolkitCheckQueue& queue = PolkitCheckQueue::instance();
        QTRY_COMPARE_WITH_TIMEOUT(queue.asked(), 0, 30000);
        const auto userAt
            = [](int index) { return index == 0 ? testUser : firstExtraUser + uid_t(index - 1); };
        Peers peers;
        std::vector<Client*> busy;
        for (int user = 0; user < busyUsers; ++user) {
            for (int i = 0; i < connectionsEach; ++i) {
                busy.push_back(addPeer(peers, userAt(user)));
                QVERIFY(busy.back());
                QTRY_COMPARE_WITH_TIMEOUT(connections(), int(busy.size()), 20000);
            }
        }
        Client* other = addPeer(peers, userAt(busyUsers));
        QVERIFY(other);
        const pid_t otherPid = peers.processes.back()->pid();
        QTRY_COMPARE_WITH_TIMEOUT(connections(), int(busy.size()) + 1, 20000);

        // The rule runs as polkitd's own user.
        touch(orderFile);
        QVERIFY(QFile::setPermissions(orderFile,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther
                | QFileDevice::WriteOther));
        touch(holdFile);
        constexpr int commands = 4;
        for (Client* client : busy)
            QVERIFY(writeRaw(*client, QByteArray("{\"type\":\"deactivate\"}\n").repeated(commands)));
        const int rechecks = int(busy.size());
        QTRY_COMPARE_WITH_TIMEOUT(queue.waiting(), rechecks - PolkitCheckQueue::maxAsked, 20000);
        QCOMPARE(queue.asked(), PolkitCheckQueue::maxAsked);
        QVERIFY(writeRaw(*other, "{\"type\":\"deactivate\"}\n"));
        QTRY_COMPARE_WITH_TIMEOUT(queue.waiting(), rechecks - PolkitCheckQueue::maxAsked + 1, 20000);
        Client* fresh = addPeer(peers, userAt(busyUsers + 1));
        QVERIFY(fresh);
        const pid_t freshPid = peers.processes.back()->pid();
        QTRY_COMPARE_WITH_TIMEOUT(queue.waiting(), rechecks - PolkitCheckQueue::maxAsked + 2, 20000);
        QFile::remove(holdFile);

        QTRY_COMPARE_WITH_TIMEOUT(daemon->calls.size(), rechecks * commands + 1, 120000);
        QTRY_COMPARE_WITH_TIMEOUT(connections(), int(busy.size()) + 2, 20000);
        const QList<pid_t> order = polkitOrder();
        QCOMPARE(order.size(), rechecks * commands + 2);
        const qsizetype otherAhead = order.indexOf(otherPid) - PolkitCheckQueue::maxAsked;
        const qsizetype freshAhead = order.indexOf(freshPid) - PolkitCheckQueue::maxAsked;
        QVERIFY2(otherAhead >= 0 && otherAhead <= busyUsers, qPrintable(orderText(order)));
        // The other user, which joined just before it, may come first.
        QVERIFY2(freshAhead >= 0 && freshAhead <= busyUsers + 1, qPrintable(orderText(order)));
    }

    // A peer process that ends while its check waits behind those polkitd has is never asked about:
    // polkitd could only answer with an error, which is no reason to log that it did not answer.
    void checkOfAGonePeerIsNotAsked_data()
    {
        QTest::addColumn<bool>("recheck");
        QTest::addColumn<QStringList>("log");
        QTest::newRow("re-check of its command") << true << QStringList {};
        QTest::newRow("connect check")
            << false << QStringList { "error|Refusing uid 61003 : its process is gone" };
    }

    void checkOfAGonePeerIsNotAsked()
    {
        QFETCH(bool, recheck);
        QFETCH(QStringList, log);
        PolkitCheckQueue& queue = PolkitCheckQueue::instance();
        QTRY_COMPARE_WITH_TIMEOUT(queue.asked(), 0, 30000);
        PeerProcess goneProcess;
        Client gone;
        if (recheck) {
            QVERIFY2(connectPeer(gone, goneProcess, firstExtraUser), qPrintable(goneProcess.error));
            QTRY_COMPARE_WITH_TIMEOUT(connections(), 1, 20000);
        }
        const int connected = connections();

        touch(holdFile);
        Peers holding;
        for (int i = 0; i < PolkitCheckQueue::maxAsked; ++i)
            QVERIFY(addPeer(holding, testUser));
        QTRY_COMPARE_WITH_TIMEOUT(queue.asked(), PolkitCheckQueue::maxAsked, 20000);
        if (recheck)
            QVERIFY(writeRaw(gone, "{\"type\":\"deactivate\"}\n{\"type\":\"status\"}\n"));
        else
            QVERIFY2(connectPeer(gone, goneProcess, firstExtraUser), qPrintable(goneProcess.error));
        QTRY_COMPARE_WITH_TIMEOUT(queue.waiting(), 1, 20000);
        goneProcess.finish();
        QFile::remove(holdFile);

        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(
            connections(), connected + PolkitCheckQueue::maxAsked - (recheck ? 1 : 0), 20000);
        QTRY_COMPARE(queue.asked(), 0);
        QCOMPARE(queue.waiting(), 0);
        QVERIFY(gone.waitClosed());
        QCOMPARE(gone.received, QList<QByteArray> {});
        QCOMPARE(daemon->calls, QStringList {});
        QCOMPARE(takeLog(QStringLiteral("LinuxDaemonAccess")), log);
    }

    // Turns go round the users first: one user's many busy connections hold another user for one command.
    void turnsGoRoundTheUsers()
    {
        daemon->numberStatus = true;
        constexpr int busy = 2 * PeerAdmission::waitingPerUid;
        Peers peers;
        for (int i = 0; i < busy; ++i) {
            QVERIFY(addPeer(peers, testUser));
            QTRY_COMPARE_WITH_TIMEOUT(connections(), i + 1, 20000);
        }
        Client* other = addPeer(peers, firstExtraUser);
        QVERIFY(other);
        QTRY_COMPARE_WITH_TIMEOUT(connections(), busy + 1, 20000);

        constexpr int commands = 5;
        const QByteArray status = "{\"type\":\"status\"}\n";
        for (int i = 0; i < busy; ++i) {
            const QByteArray lines = status.repeated(commands);
            const int fd = static_cast<int>(peers.clients[size_t(i)]->socket->socketDescriptor());
            QCOMPARE(::write(fd, lines.constData(), size_t(lines.size())), ssize_t(lines.size()));
        }
        // Written while the first of the busy user's commands is carried out.
        const int otherFd = static_cast<int>(other->socket->socketDescriptor());
        daemon->onStatus
            = [otherFd, status] { (void)!::write(otherFd, status.constData(), size_t(status.size())); };

        QTRY_COMPARE_WITH_TIMEOUT(daemon->calls.size(), busy * commands + 1, 30000);
        QList<QByteArray> lines;
        QVERIFY(other->exchange(lines));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(
            QJsonDocument::fromJson(lines.constFirst()).object().value(QLatin1String("call")).toInt(-1), 1);
    }

    // A client that half-closes after its commands (like nc -N) gets its replies, then the service closes.
    void halfClosedPeerGetsItsReplies_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QList<QByteArray>>("reply");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("status") << QByteArray("{\"type\":\"status\"}\n")
                + sentinel << QList<QByteArray> { "{\"connected\":false,\"type\":\"status\"}", sentinelReply }
                                << QStringList { "status" };
        QTest::newRow("deactivate, re-checked") << QByteArray("{\"type\":\"deactivate\"}\n") + sentinel
                                                << QList<QByteArray> { disconnectedLine, sentinelReply }
                                                << QStringList { "deactivate with events" };
        // Nothing but the end of its input behind the line while polkit is asked about it.
        QTest::newRow("deactivate, re-checked, the last line")
            << QByteArray("{\"type\":\"deactivate\"}\n") << QList<QByteArray> { disconnectedLine }
            << QStringList { "deactivate with events" };
    }

    void halfClosedPeerGetsItsReplies()
    {
        QFETCH(QByteArray, command);
        QFETCH(QList<QByteArray>, reply);
        QFETCH(QStringList, calls);

        // The end of its input arrives while polkit is still asked.
        touch(holdFile);
        PeerProcess peer;
        Client client;
        QVERIFY2(connectPeer(client, peer), qPrintable(peer.error));
        client.socket->write(command);
        QVERIFY(client.socket->waitForBytesWritten(5000));
        QCOMPARE(::shutdown(static_cast<int>(client.socket->socketDescriptor()), SHUT_WR), 0);
        QTRY_COMPARE(waiting(), 1);
        QFile::remove(holdFile);

        QVERIFY(client.waitClosed(20000));
        QCOMPARE(client.received, reply);
        QCOMPARE(daemon->calls, calls);
        QTRY_COMPARE(sockets(), 0);
    }

    // The events of the deactivations at stop are written just before the server goes.
    void linesQueuedAtDestructionReachClients()
    {
        Client first;
        Client second;
        QVERIFY(first.connectAsRoot());
        QVERIFY(second.connectAsRoot());
        QTRY_COMPARE(connections(), 2);

        emit daemon->disconnected();
        emit daemon->disconnected();
        server.reset();
        for (Client* client : { &first, &second }) {
            QVERIFY(client->waitClosed());
            QCOMPARE(client->received, (QList<QByteArray> { disconnectedLine, disconnectedLine }));
        }
    }

    // What the kernel does not take at once for a client waits in the service; at stop it still leaves,
    // for a bounded time, while the client reads.
    void linesBeyondTheSocketBufferAtDestruction()
    {
        const int fd = connectRaw();
        QVERIFY(fd >= 0);
        QTRY_COMPARE(connections(), 1);

        constexpr int events = 6;
        const QString pubkey(100000, QLatin1Char('k'));
        for (int i = 0; i < events; ++i)
            emit daemon->connected(pubkey);
        QVERIFY(server->localServer.findChildren<QLocalSocket*>().constFirst()->bytesToWrite() > 0);

        // Reads on a thread of its own: this one is inside the server's destruction meanwhile.
        QByteArray received;
        std::thread reader([&] {
            char chunk[65536];
            ssize_t got;
            while ((got = ::read(fd, chunk, sizeof(chunk))) > 0)
                received.append(chunk, got);
        });
        server.reset();
        reader.join();
        ::close(fd);
        QCOMPARE(received.count('\n'), events);
    }

    // Replies pile up for a client that never reads; the service drops it and goes on with the others.
    void clientThatNeverReads()
    {
        Client greedy;
        Client other;
        QVERIFY(greedy.connectAsRoot());
        QVERIFY(other.connectAsRoot());
        QTRY_COMPARE(connections(), 2);
        greedy.socket->setReadBufferSize(1);

        QByteArray flood;
        for (int i = 0; i < 16384; ++i)
            flood += sentinel;
        QVERIFY(spinUntil(
            [&] {
                if (greedy.socket->state() != QLocalSocket::ConnectedState)
                    return true;
                if (greedy.socket->bytesToWrite() < flood.size())
                    greedy.socket->write(flood);
                return false;
            },
            60000));
        QTRY_COMPARE(connections(), 1);

        QList<QByteArray> lines;
        QVERIFY(other.exchange(lines));
        QCOMPARE(lines, QList<QByteArray> {});
    }

    void silentClientsDoNotHoldUpOthers()
    {
        Client silent;
        QVERIFY(silent.connectAsRoot());
        PeerProcess peer;
        Client silentPeer;
        QVERIFY2(connectPeer(silentPeer, peer), qPrintable(peer.error));
        QTRY_COMPARE(connections(), 2);

        Client active;
        QVERIFY(active.connectAsRoot());
        QList<QByteArray> lines;
        QVERIFY(active.exchange(lines));
        QCOMPARE(lines, QList<QByteArray> {});
    }

    void manyConnectionCycles()
    {
        const int descriptors = openDescriptors();
        for (int i = 0; i < 1000; ++i) {
            Client client;
            QVERIFY(client.connectAsRoot());
            if (i % 100 == 0) {
                QList<QByteArray> lines;
                QVERIFY(client.exchange(lines));
            }
            QTRY_COMPARE(connections(), 1);
            client.socket->disconnectFromServer();
            QTRY_COMPARE(sockets(), 0);
        }
        QCOMPARE(connections(), 0);
        QCOMPARE(daemon->listeners(), 0);
        QCOMPARE(waiting(), 0);
        QCOMPARE(openDescriptors(), descriptors);
    }
};

QTEST_GUILESS_MAIN(TestDaemonLocalServer)
#include "tst_daemonlocalserver.moc"

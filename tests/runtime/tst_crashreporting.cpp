#include "daemonprocess.h"

#ifdef NORVANE_OWN_CRASH_CLIENT
#include "runtime/crashclient/dsn.h"
#endif

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

namespace {
const QString daemonPath = QStringLiteral(NORVANE_CRASHTEST_DAEMON_PATH);
const QString reportFolder = QStringLiteral("/var/lib/norvane/sentry");
constexpr quint16 receiverPort = 38571;

struct Request {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// Just enough HTTP/1.1 to take envelopes: one request per connection, answered with 200.
class Receiver : public QObject {
public:
    QList<Request> requests;

    bool listen() { return server.listen(QHostAddress::LocalHost, receiverPort); }

    Receiver()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            }
        });
    }

private:
    void readFrom(QTcpSocket* socket)
    {
        QByteArray& buffer = buffers[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(
                    lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length").toLongLong();
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        buffers.remove(socket);
        requests << request;
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                      "Connection: close\r\n\r\n{}");
        socket->disconnectFromHost();
    }

    QTcpServer server;
    QHash<QTcpSocket*, QByteArray> buffers;
};

// The event of an envelope: header line, then items of a header line and a payload.
QJsonObject eventOf(const QByteArray& envelope)
{
    qsizetype at = envelope.indexOf('\n');
    if (at < 0 || !QJsonDocument::fromJson(envelope.left(at)).isObject())
        return {};
    ++at;
    while (at < envelope.size()) {
        const qsizetype headerEnd = envelope.indexOf('\n', at);
        if (headerEnd < 0)
            return {};
        const QJsonObject itemHeader = QJsonDocument::fromJson(envelope.mid(at, headerEnd - at)).object();
        at = headerEnd + 1;
        qsizetype length = itemHeader.value(QLatin1String("length")).toInteger(-1);
        if (length < 0) {
            const qsizetype payloadEnd = envelope.indexOf('\n', at);
            length = (payloadEnd < 0 ? envelope.size() : payloadEnd) - at;
        }
        const QByteArray payload = envelope.mid(at, length);
        at += length + 1;
        if (itemHeader.value(QLatin1String("type")).toString() == QLatin1String("event"))
            return QJsonDocument::fromJson(payload).object();
    }
    return {};
}

QStringList storedReports()
{
    QStringList reports;
    QDirIterator it(
        reportFolder, { QStringLiteral("*.envelope") }, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        reports << it.next();
    return reports;
}

void checkCommonFields(const Request& request, const QJsonObject& event)
{
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/reports/api/42/envelope/"));
    QVERIFY2(request.headers.value("x-sentry-auth").contains("sentry_key=public-test-key"),
        request.headers.value("x-sentry-auth").constData());
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/x-sentry-envelope"));
    QVERIFY2(!event.isEmpty(), request.body.constData());
    QCOMPARE(event.value("release").toString(), QStringLiteral("norvane-desktop@3.2.0"));
    QCOMPARE(event.value("environment").toString(), QStringLiteral("production"));
    QCOMPARE(event.value("tags").toObject(),
        (QJsonObject { { "process", "service" }, { "channel", "linux_package" } }));
    QCOMPARE(event.value("user").toObject(), (QJsonObject { { "ip_address", "0.0.0.0" } }));
    QCOMPARE(event.value("event_id").toString().size(), 32);
}

void stopNormally(DaemonProcess& daemon)
{
    QVERIFY2(daemon.waitUntilReady(), daemon.readAllStandardError().constData());
    ::kill(pid_t(daemon.processId()), SIGTERM);
    QVERIFY(daemon.waitForEnd());
    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 0);
}
} // namespace

class TestCrashReporting : public QObject {
    Q_OBJECT

private slots:
    void init();
    void testVariable_data();
    void testVariable();
    void reportWaitsForTheNextStart_data();
    void reportWaitsForTheNextStart();
#ifdef NORVANE_OWN_CRASH_CLIENT
    void envelopeEndpoint_data();
    void envelopeEndpoint();
#endif
};

void TestCrashReporting::init()
{
    QVERIFY2(geteuid() == 0, "the crash-reporting test runs as root inside the sandbox");
    QDir(reportFolder).removeRecursively();
}

void TestCrashReporting::testVariable_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("sends");

    QTest::newRow("message") << QByteArray("message") << true;
    QTest::newRow("other letter case") << QByteArray("Message") << false;
    QTest::newRow("extra blank") << QByteArray("message ") << false;
    QTest::newRow("crash with a blank") << QByteArray(" crash") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("unset") << QByteArray() << false;
}

void TestCrashReporting::testVariable()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, sends);

    Receiver receiver;
    QVERIFY(receiver.listen());
    DaemonProcess daemon(daemonPath, value);
    daemon.start();
    if (sends)
        QVERIFY(QTest::qWaitFor([&] { return !receiver.requests.isEmpty(); }, 20000));
    stopNormally(daemon);

    QCOMPARE(QFileInfo(reportFolder).permissions() & 0x7777,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
            | QFile::ExeUser);
    QCOMPARE(storedReports(), QStringList());
    QCOMPARE(receiver.requests.size(), sends ? 1 : 0);
    if (!sends)
        return;
    const Request& request = receiver.requests.first();
    const QJsonObject event = eventOf(request.body);
    checkCommonFields(request, event);
    QCOMPARE(event.value("level").toString(), QStringLiteral("info"));
    QCOMPARE(event.value("logger").toString(), QStringLiteral("test"));
    QCOMPARE(event.value("message").toObject().value("formatted").toString(),
        QStringLiteral("Norvane crash reporting test"));
}

void TestCrashReporting::reportWaitsForTheNextStart_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("crash") << QByteArray("crash");
    QTest::newRow("message while the receiver is away") << QByteArray("message");
}

void TestCrashReporting::reportWaitsForTheNextStart()
{
    QFETCH(QByteArray, value);
    const bool crash = value == "crash";

    {
        DaemonProcess daemon(daemonPath, value);
        daemon.start();
        if (crash) {
            QVERIFY(daemon.waitForEnd());
            QCOMPARE(daemon.exitStatus(), QProcess::CrashExit);
            QCOMPARE(daemon.exitCode(), SIGSEGV);
            QVERIFY2(
                daemon.output.contains("Crash reporting: crashing on purpose, NORVANE_SENTRY_TEST=crash"),
                daemon.output.constData());
        } else {
            stopNormally(daemon);
        }
    }
    QCOMPARE(storedReports().size(), 1);

    Receiver receiver;
    QVERIFY(receiver.listen());
    DaemonProcess next(daemonPath);
    next.start();
    QVERIFY(QTest::qWaitFor([&] { return !receiver.requests.isEmpty(); }, 20000));
    stopNormally(next);
    QCOMPARE(receiver.requests.size(), 1);
    QCOMPARE(storedReports(), QStringList());

    const QJsonObject event = eventOf(receiver.requests.first().body);
    checkCommonFields(receiver.requests.first(), event);
    if (crash) {
        QCOMPARE(event.value("level").toString(), QStringLiteral("fatal"));
        const QJsonObject exception
            = event.value("exception").toObject().value("values").toArray().first().toObject();
        QCOMPARE(exception.value("type").toString(), QStringLiteral("SIGSEGV"));
        QCOMPARE(exception.value("mechanism").toObject().value("handled").toBool(true), false);
        QVERIFY(event.value("timestamp").toDouble() > 1.5e9);
    } else {
        QCOMPARE(event.value("level").toString(), QStringLiteral("info"));
    }
}

#ifdef NORVANE_OWN_CRASH_CLIENT
void TestCrashReporting::envelopeEndpoint_data()
{
    QTest::addColumn<QByteArray>("dsn");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("key");

    QTest::newRow("https") << QByteArray("https://abc123@o1.ingest.example.com/4507")
                           << QByteArray("https://o1.ingest.example.com/api/4507/envelope/")
                           << QByteArray("abc123");
    QTest::newRow("port and path") << QByteArray("http://k@127.0.0.1:9000/sub/7/")
                                   << QByteArray("http://127.0.0.1:9000/sub/api/7/envelope/")
                                   << QByteArray("k");
    QTest::newRow("secret not sent") << QByteArray("https://k:secret@h.example/1")
                                     << QByteArray("https://h.example/api/1/envelope/") << QByteArray("k");
    QTest::newRow("no key") << QByteArray("https://h.example/1") << QByteArray() << QByteArray();
    QTest::newRow("no project") << QByteArray("https://k@h.example/") << QByteArray() << QByteArray();
    QTest::newRow("other scheme") << QByteArray("file://k@h.example/1") << QByteArray() << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
}

void TestCrashReporting::envelopeEndpoint()
{
    QFETCH(QByteArray, dsn);
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, key);
    const Dsn parsed = Dsn::parse(dsn);
    QCOMPARE(parsed.valid, !url.isEmpty());
    QCOMPARE(parsed.envelopeUrl, url);
    if (parsed.valid) {
        QVERIFY(parsed.authHeader.endsWith(", sentry_key=" + key));
        QVERIFY(!parsed.authHeader.contains("secret"));
    }
}
#endif

QTEST_GUILESS_MAIN(TestCrashReporting)
#include "tst_crashreporting.moc"

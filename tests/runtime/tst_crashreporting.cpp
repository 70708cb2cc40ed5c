#include "daemonprocess.h"

#ifdef NORVANE_OWN_CRASH_CLIENT
#include "runtime/crashclient/dsn.h"
#include "runtime/crashclient/moduleimages.h"
#include "runtime/crashclient/reportstore.h"
#include "runtime/crashclient/transport.h"

#include <QTemporaryDir>

#include <future>
#endif

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
const QString daemonPath = QStringLiteral(NORVANE_CRASHTEST_DAEMON_PATH);
const QString helperPath = QStringLiteral(NORVANE_CRASHHELPER_PATH);
const QString reportFolder = QStringLiteral("/var/lib/norvane/sentry");
const QString pendingFolder = reportFolder + QStringLiteral("/pending");
constexpr quint16 receiverPort = 38571;

struct Request {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// Just enough HTTP/1.1 to take envelopes: one request per connection, answered with `status`.
class Receiver : public QObject {
public:
    // Whole: the status and its body. BodyCut: the status, then the connection closes before the
    // body is complete. BodyDrips: the status and the start of the body, then nothing more.
    // Nothing: no answer, the connection stays open. HangUp: closed without an answer.
    // InterimOnly: `interim` alone, then the connection closes.
    enum class Answer { Whole, BodyCut, BodyDrips, Nothing, HangUp, InterimOnly };

    QList<Request> requests;
    // When each request was complete, in ms of `clock`.
    QList<qint64> arrivals;
    int status = 200;
    Answer answer = Answer::Whole;
    // Interim responses (1xx) written before the answer, sent on their own.
    QByteArray interim;

    bool listen() { return server.listen(QHostAddress::LocalHost, receiverPort); }
    // Closes every connection, which ends a transfer that nothing else ends.
    void hangUpAll()
    {
        for (QTcpSocket* socket : findChildren<QTcpSocket*>())
            socket->abort();
    }

    Receiver()
    {
        clock.start();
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
        arrivals << clock.elapsed();
        if (!interim.isEmpty()) {
            socket->write(interim);
            socket->flush();
        }
        const QByteArray statusLine = "HTTP/1.1 " + QByteArray::number(status) + " Answer\r\n";
        switch (answer) {
        case Answer::Whole:
            socket->write(statusLine
                + "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
            socket->disconnectFromHost();
            break;
        case Answer::BodyCut:
            socket->write(statusLine + "Content-Length: 100\r\nConnection: close\r\n\r\n{\"id\"");
            socket->disconnectFromHost();
            break;
        case Answer::BodyDrips:
            socket->write(statusLine + "Content-Length: 100\r\n\r\n{");
            break;
        case Answer::Nothing:
            break;
        case Answer::HangUp:
            socket->abort();
            break;
        case Answer::InterimOnly:
            socket->disconnectFromHost();
            break;
        }
    }

    QElapsedTimer clock;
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

QStringList storedReports(const QString& pattern = QStringLiteral("*.envelope"))
{
    QStringList reports;
    QDirIterator it(reportFolder, { pattern }, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        reports << it.next();
    return reports;
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
    QVERIFY(file.setPermissions(permissions));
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

void crashOnce()
{
    DaemonProcess daemon(daemonPath, "crash");
    daemon.start();
    QVERIFY(daemon.waitForEnd());
    QCOMPARE(daemon.exitStatus(), QProcess::CrashExit);
    QCOMPARE(daemon.exitCode(), SIGSEGV);
}

// A normal start sends what is stored; waits for `count` requests, then stops.
void deliverStored(Receiver& receiver, int count)
{
    QVERIFY(receiver.listen());
    DaemonProcess daemon(daemonPath);
    daemon.start();
    QVERIFY2(QTest::qWaitFor([&] { return receiver.requests.size() >= count; }, 30000),
        qPrintable(QString::number(receiver.requests.size())));
    stopNormally(daemon);
    QCOMPARE(receiver.requests.size(), count);
}

QByteArray outputOf(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

QString buildIdOf(const QString& file)
{
    static const QRegularExpression line(QStringLiteral("Build ID: ([0-9a-f]+)"));
    return line
        .match(QString::fromLatin1(outputOf(QStringLiteral("readelf"), { QStringLiteral("-n"), file })))
        .captured(1);
}

quint64 addressOf(const QJsonValue& value)
{
    const QString text = value.toString();
    return text.startsWith(QLatin1String("0x")) ? text.mid(2).toULongLong(nullptr, 16) : 0;
}

QJsonObject imageHolding(const QJsonArray& images, quint64 address)
{
    for (const QJsonValue& value : images) {
        const QJsonObject image = value.toObject();
        const quint64 start = addressOf(image.value("image_addr"));
        if (address >= start && address - start < quint64(image.value("image_size").toInteger()))
            return image;
    }
    return {};
}
// The function of the crashing frame, when it lies in `binary`.
QString crashingFunction(const QJsonObject& event, const QString& binary)
{
    const QJsonArray frames = event.value("exception")
                                  .toObject()
                                  .value("values")
                                  .toArray()
                                  .first()
                                  .toObject()
                                  .value("stacktrace")
                                  .toObject()
                                  .value("frames")
                                  .toArray();
    if (frames.isEmpty())
        return {};
    const quint64 address = addressOf(frames.last().toObject().value("instruction_addr"));
    const QJsonObject image
        = imageHolding(event.value("debug_meta").toObject().value("images").toArray(), address);
    if (image.value("code_file").toString() != QFileInfo(binary).canonicalFilePath())
        return {};
    const quint64 offset = address - addressOf(image.value("image_addr"));
    return QString::fromUtf8(outputOf(QStringLiteral("addr2line"),
        { QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-e"), binary,
            QStringLiteral("0x") + QString::number(offset, 16) })
                                 .split('\n')
                                 .first());
}
} // namespace

Q_DECLARE_METATYPE(Receiver::Answer)

class TestCrashReporting : public QObject {
    Q_OBJECT

private slots:
    void init();
    void testVariable_data();
    void testVariable();
    void reportWaitsForTheNextStart_data();
    void reportWaitsForTheNextStart();
    void crashReportHasTheStack();
    void storeKeepsTheNewest();
    void answerDecidesAboutTheReport_data();
    void answerDecidesAboutTheReport();
    void hardFaultsAreReported_data();
    void hardFaultsAreReported();
    void fullDiskLeavesNoCutReport_data();
    void fullDiskLeavesNoCutReport();
    void storeTakesOnlyItsOwnFiles_data();
    void storeTakesOnlyItsOwnFiles();
    void deathInTheReportLeavesNoCutReport();
#ifdef NORVANE_OWN_CRASH_CLIENT
    void stopEndsTheTransport_data();
    void stopEndsTheTransport();
    void retryDelayDoubles();
    void retryDelayKeepsToItsCap();
    void transportThreadHasItsOwnStack();
    void notNowStopsTheQueue_data();
    void notNowStopsTheQueue();
    void silentReceiverHoldsNoQueue();
    void interimAnswerDecidesNothing_data();
    void interimAnswerDecidesNothing();
#endif
#ifdef NORVANE_OWN_CRASH_CLIENT
    void envelopeEndpoint_data();
    void envelopeEndpoint();
    void buildIdFromNotes_data();
    void buildIdFromNotes();
    void debugIdFromBuildId_data();
    void debugIdFromBuildId();
#endif
};

void TestCrashReporting::init()
{
    QVERIFY2(geteuid() == 0, "the crash-reporting test runs as root inside the sandbox");
    // A link left by a case below goes as a link: removing "through" it would empty its target.
    if (QFileInfo(reportFolder).isSymLink())
        QVERIFY(QFile::remove(reportFolder));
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

void TestCrashReporting::crashReportHasTheStack()
{
    crashOnce();
    Receiver receiver;
    deliverStored(receiver, 1);
    const QJsonObject event = eventOf(receiver.requests.first().body);
    checkCommonFields(receiver.requests.first(), event);

#ifdef NORVANE_OWN_CRASH_CLIENT
    // What a report may hold; anything else could carry configuration text.
    QStringList fields { "debug_meta", "environment", "event_id", "exception", "level", "logger", "message",
        "platform", "release", "sdk", "tags", "timestamp", "user" };
    QCOMPARE(event.keys(), fields);
#endif

    const QJsonObject exception
        = event.value("exception").toObject().value("values").toArray().first().toObject();
    QCOMPARE(exception.value("type").toString(), QStringLiteral("SIGSEGV"));
    const QJsonObject mechanism = exception.value("mechanism").toObject();
    QCOMPARE(mechanism.value("type").toString(), QStringLiteral("signalhandler"));
    QCOMPARE(mechanism.value("handled").toBool(true), false);
    QCOMPARE(mechanism.value("meta").toObject().value("signal").toObject(),
        (QJsonObject { { "number", SIGSEGV }, { "name", "SIGSEGV" } }));

    const QJsonArray frames = exception.value("stacktrace").toObject().value("frames").toArray();
    QVERIFY2(frames.size() >= 3, QJsonDocument(exception).toJson().constData());
    const QJsonArray images = event.value("debug_meta").toObject().value("images").toArray();
    const QString daemonFile = QFileInfo(daemonPath).canonicalFilePath();
    QJsonObject daemonImage;
    for (const QJsonValue& value : images) {
        if (value.toObject().value("code_file").toString() == daemonFile)
            daemonImage = value.toObject();
    }
    QVERIFY2(!daemonImage.isEmpty(), QJsonDocument(images).toJson().constData());

    // Every frame lies in a listed module whose build-id is the file's own; the service's frames
    // resolve against the build. Each frame but the crashing one holds a return address, which
    // belongs to the call before it.
    QStringList offsets;
    QSet<QString> checkedFiles;
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const quint64 address = addressOf(frames[i].toObject().value("instruction_addr"));
        const QJsonObject image = imageHolding(images, address);
        QVERIFY2(!image.isEmpty(), qPrintable(frames[i].toObject().value("instruction_addr").toString()));
        const QString file = image.value("code_file").toString();
        QCOMPARE(image.value("type").toString(), QStringLiteral("elf"));
        QCOMPARE(image.value("arch").toString(), QSysInfo::buildCpuArchitecture());
        if (QFileInfo(file).isAbsolute() && !checkedFiles.contains(file)) {
            checkedFiles << file;
            const QString buildId = buildIdOf(file);
            QVERIFY2(!buildId.isEmpty(), qPrintable(file));
            QCOMPARE(image.value("code_id").toString(), buildId);
#ifdef NORVANE_OWN_CRASH_CLIENT
            QCOMPARE(image.value("debug_id").toString(),
                QString::fromLatin1(
                    ModuleImages::debugIdFromBuildId(QByteArray::fromHex(buildId.toLatin1()))));
#endif
        }
        if (image == daemonImage) {
            // The service is position-independent: its first segment starts at address 0.
            const quint64 offset
                = address - addressOf(image.value("image_addr")) - (i + 1 < frames.size() ? 1 : 0);
            offsets << QStringLiteral("0x") + QString::number(offset, 16);
        }
    }
    QVERIFY(checkedFiles.contains(daemonFile));
    QVERIFY(!offsets.isEmpty());
    const QList<QByteArray> lines = outputOf(QStringLiteral("addr2line"),
        QStringList { QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-e"), daemonPath }
            + offsets)
                                        .split('\n');
    QStringList functions;
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2)
        functions << QString::fromUtf8(lines[i]);
    // Outermost first: the program's entry comes before the function that raised the signal.
    const qsizetype entry = functions.indexOf(QStringLiteral("main"));
    const qsizetype raiser = functions.indexOf(QStringLiteral("triggerCrash()"));
    QVERIFY2(entry >= 0 && raiser > entry, qPrintable(functions.join(QLatin1String(", "))));
}

void TestCrashReporting::storeKeepsTheNewest()
{
    constexpr int bound = 16;
    // Report files are named after their event, in the order they were written.
    QStringList written;
    auto recordNewReport = [&] {
        const QStringList now = storedReports();
        QVERIFY2(now.size() <= bound, qPrintable(QString::number(now.size())));
        QStringList added;
        for (const QString& path : now) {
            if (!written.contains(path))
                added << path;
        }
        QCOMPARE(added.size(), 1);
        written << added;
    };
    for (int i = 0; i < 20; ++i) {
        crashOnce();
        recordNewReport();
        if (QTest::currentTestFailed())
            return;
    }
    auto sorted = [](QStringList list) {
        list.sort();
        return list;
    };
    QCOMPARE(sorted(storedReports()), sorted(written.mid(written.size() - bound)));

    // A message event finds the store full as well; a crash of its run would still fit.
    {
        DaemonProcess daemon(daemonPath, "message");
        daemon.start();
        stopNormally(daemon);
    }
    recordNewReport();
    QCOMPARE(sorted(storedReports()), sorted(written.mid(written.size() - (bound - 1))));

    for (const QString& folder : { reportFolder, pendingFolder })
        QCOMPARE(QFileInfo(folder).permissions() & 0x7777,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
                | QFile::ExeUser);
    for (const QString& path : storedReports())
        QCOMPARE(QFileInfo(path).permissions() & 0x7777,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    // The next start sends them in the order they were written.
    const QStringList expected = written.mid(written.size() - (bound - 1));
    Receiver receiver;
    deliverStored(receiver, bound - 1);
    QStringList sent;
    for (const Request& request : receiver.requests)
        sent << pendingFolder + QLatin1Char('/') + eventOf(request.body).value("event_id").toString()
                + QStringLiteral(".envelope");
    QCOMPARE(sent, expected);
    QCOMPARE(storedReports(), QStringList());
}

void TestCrashReporting::answerDecidesAboutTheReport_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<Receiver::Answer>("answer");
    QTest::addColumn<bool>("kept");

    QTest::newRow("accepted") << 200 << Receiver::Answer::Whole << false;
    QTest::newRow("bad request") << 400 << Receiver::Answer::Whole << false;
    QTest::newRow("too large") << 413 << Receiver::Answer::Whole << false;
    QTest::newRow("too many requests") << 429 << Receiver::Answer::Whole << true;
    QTest::newRow("server error") << 500 << Receiver::Answer::Whole << true;
    QTest::newRow("unavailable") << 503 << Receiver::Answer::Whole << true;
    // Once the status is there, it decides, whatever becomes of the body.
    QTest::newRow("accepted, body cut short") << 200 << Receiver::Answer::BodyCut << false;
    QTest::newRow("accepted, body drips") << 200 << Receiver::Answer::BodyDrips << false;
    QTest::newRow("server error, body cut short") << 500 << Receiver::Answer::BodyCut << true;
}

void TestCrashReporting::answerDecidesAboutTheReport()
{
    QFETCH(int, status);
    QFETCH(Receiver::Answer, answer);
    QFETCH(bool, kept);

    crashOnce();
    const QStringList before = storedReports();
    QCOMPARE(before.size(), 1);
    Receiver receiver;
    receiver.status = status;
    receiver.answer = answer;
    deliverStored(receiver, 1);
    QCOMPARE(storedReports(), kept ? before : QStringList());
}

void TestCrashReporting::hardFaultsAreReported_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<QString>("function");
    QTest::addColumn<int>("frames");

    // Far deeper than a report holds: it keeps the innermost frames, where the crash is.
    QTest::newRow("stack overflow of the main thread")
        << QByteArray("overflow") << QStringLiteral("overflowStack") << 128;
    // The first thread's report is the one written, and written whole.
    QTest::newRow("threads faulting while the first one's report is written")
        << QByteArray("threads") << QStringLiteral("faultDeep") << 128;
    // The others wait for it to end the process; none of them ends it first.
    QTest::newRow("seven threads faulting at once")
        << QByteArray("together") << QStringLiteral("faultDeep") << 128;
#ifdef NORVANE_OWN_CRASH_CLIENT
    // Each thread of the service's own has an alternate stack for the handler, not only the main one.
    QTest::newRow("stack overflow of another thread")
        << QByteArray("threadoverflow") << QStringLiteral("overflowStack") << 128;
#endif
}

void TestCrashReporting::hardFaultsAreReported()
{
    QFETCH(QByteArray, fault);
    QFETCH(QString, function);
    QFETCH(int, frames);

    QProcess helper;
    helper.start(helperPath, { QString::fromLatin1(fault) });
    QVERIFY(helper.waitForFinished(30000));
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
    QCOMPARE(helper.exitCode(), SIGSEGV);

    QCOMPARE(storedReports(QStringLiteral("*.tmp")), QStringList());
    const QStringList reports = storedReports();
    QCOMPARE(reports.size(), 1);
    const QJsonObject event = eventOf(contentOf(reports.first()));
    const QJsonObject exception
        = event.value("exception").toObject().value("values").toArray().first().toObject();
    QCOMPARE(exception.value("type").toString(), QStringLiteral("SIGSEGV"));
    QCOMPARE(exception.value("stacktrace").toObject().value("frames").toArray().size(), frames);
    const QString crashedIn = crashingFunction(event, helperPath);
    QVERIFY2(crashedIn.contains(function + QLatin1Char('(')), qPrintable(crashedIn));
}

void TestCrashReporting::fullDiskLeavesNoCutReport_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("filled");

    QTest::newRow("crash report larger than the disk") << QByteArray("crash") << 0;
    QTest::newRow("message event on a full disk") << QByteArray("message") << 8192;
}

void TestCrashReporting::fullDiskLeavesNoCutReport()
{
    QFETCH(QByteArray, value);
    QFETCH(int, filled);

    QVERIFY(QDir().mkpath(reportFolder));
    QCOMPARE(QProcess::execute(
                 QStringLiteral("mount"), { "-t", "tmpfs", "-o", "size=8k,mode=700", "tmpfs", reportFolder }),
        0);
    const auto unmount = qScopeGuard([] { QProcess::execute(QStringLiteral("umount"), { reportFolder }); });
    const QString filler = reportFolder + QStringLiteral("/filler");
    writeFile(filler, QByteArray(filled, 'x'), QFile::ReadOwner | QFile::WriteOwner);

    if (value == "crash") {
        crashOnce();
    } else {
        DaemonProcess daemon(daemonPath, value);
        daemon.start();
        stopNormally(daemon);
    }
    // A cut report under its final name would be sent and refused by the receiver.
    QCOMPARE(storedReports(QStringLiteral("*")), QStringList { filler });
}

void TestCrashReporting::storeTakesOnlyItsOwnFiles_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<int>("sent");

    // Each row but the folder links also holds one real report, which is sent.
    QTest::newRow("half-written report of an earlier run") << QStringLiteral("half-written") << 1;
    QTest::newRow("link named like a report") << QStringLiteral("report link") << 1;
    QTest::newRow("hard link named like a report") << QStringLiteral("hard link") << 1;
    QTest::newRow("file larger than any report") << QStringLiteral("oversized") << 1;
    QTest::newRow("pending folder is a link") << QStringLiteral("pending link") << 0;
    QTest::newRow("report folder is a link") << QStringLiteral("report folder link") << 0;
}

void TestCrashReporting::storeTakesOnlyItsOwnFiles()
{
    QFETCH(QString, planted);
    QFETCH(int, sent);

    const QString secret = QStringLiteral("/var/lib/norvane/secret");
    const QString elsewhere = QStringLiteral("/var/lib/norvane/elsewhere");
    const QString halfWritten
        = pendingFolder + QStringLiteral("/0123456789abcdef0123456789abcdef.envelope.tmp");
    const QString plantedReport
        = pendingFolder + QStringLiteral("/11111111111111111111111111111111.envelope");
    const QFile::Permissions readableByAll = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
        | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup
        | QFile::ReadOther | QFile::ExeOther;
    QFile::remove(secret);
    QDir(elsewhere).removeRecursively();
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QFile::setPermissions(elsewhere, readableByAll));
    writeFile(secret, "root's secret\n", QFile::ReadOwner | QFile::WriteOwner);
    writeFile(elsewhere + QStringLiteral("/a.tmp"), "kept\n", QFile::ReadOwner | QFile::WriteOwner);
    writeFile(
        elsewhere + QStringLiteral("/b.envelope"), "root's secret\n", QFile::ReadOwner | QFile::WriteOwner);
    if (QTest::currentTestFailed())
        return;

    if (sent > 0)
        crashOnce();
    if (planted == QLatin1String("half-written")) {
        writeFile(halfWritten,
            QByteArray("{\"dsn\":\"http://public-test-key@127.0.0.1:38571/reports/42\"}\n"
                       "{\"type\":\"event\"}\n{\"event_id\":\"0123"),
            QFile::ReadOwner | QFile::WriteOwner);
    } else if (planted == QLatin1String("report link")) {
        QVERIFY(QFile::link(
            secret, pendingFolder + QStringLiteral("/00000000000000000000000000000000.envelope")));
    } else if (planted == QLatin1String("hard link")) {
        // Older than the real report: it would be the first one sent.
        QCOMPARE(
            ::link(QFile::encodeName(secret).constData(), QFile::encodeName(plantedReport).constData()), 0);
    } else if (planted == QLatin1String("oversized")) {
        writeFile(plantedReport, "{\"dsn\":\"http://public-test-key@127.0.0.1:38571/reports/42\"}\n",
            QFile::ReadOwner | QFile::WriteOwner);
        QFile file(plantedReport);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Sparse, four times the largest report, and older than the real one: the first one sent.
        QVERIFY(file.resize(4 * 1024 * 1024));
        QVERIFY(
            file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    } else {
        const QString link = planted == QLatin1String("pending link") ? pendingFolder : reportFolder;
        QVERIFY(QDir().mkpath(QFileInfo(link).path()));
        QVERIFY(QFile::link(elsewhere, link));
    }

    Receiver receiver;
    deliverStored(receiver, sent);
    for (const Request& request : std::as_const(receiver.requests)) {
        QVERIFY2(!request.body.contains("secret"), request.body.constData());
        QVERIFY2(request.body.size() < 1024 * 1024, qPrintable(QString::number(request.body.size())));
    }
    QVERIFY(!QFileInfo::exists(halfWritten));
    // Dropped unread: only its name in the store goes.
    QVERIFY(!QFileInfo::exists(plantedReport));
    struct stat secretStatus { };
    QCOMPARE(::stat(QFile::encodeName(secret).constData(), &secretStatus), 0);
    QCOMPARE(secretStatus.st_nlink, nlink_t(1));
    QCOMPARE(contentOf(secret), QByteArray("root's secret\n"));
    QCOMPARE(QFileInfo(elsewhere).permissions() & 0x7777, readableByAll);
    QCOMPARE(QDir(elsewhere).entryList(QDir::Files), (QStringList { "a.tmp", "b.envelope" }));
}

// A crash report cut by the death of its process stays under its temporary name, which the next
// start removes; under its final name it would be sent and refused.
void TestCrashReporting::deathInTheReportLeavesNoCutReport()
{
    DaemonProcess daemon(daemonPath, "crash");
    // Past the limit the kernel ends the process with SIGXFSZ, in the middle of the report.
    daemon.setChildProcessModifier([] {
        const rlimit limit { 512, 512 };
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    daemon.start();
    QVERIFY(daemon.waitForEnd());
    QCOMPARE(daemon.exitStatus(), QProcess::CrashExit);
    QCOMPARE(daemon.exitCode(), SIGXFSZ);
    QCOMPARE(storedReports(), QStringList());
    QCOMPARE(storedReports(QStringLiteral("*.tmp")).size(), 1);

    Receiver receiver;
    deliverStored(receiver, 0);
    QCOMPARE(storedReports(QStringLiteral("*")), QStringList());
}

#ifdef NORVANE_OWN_CRASH_CLIENT
namespace {
// One envelope in a folder of its own, for a transport of the test's own.
struct StoredEnvelope {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("0123456789abcdef0123456789abcdef.envelope"));

    StoredEnvelope()
    {
        writeFile(path,
            "{\"dsn\":\"http://public-test-key@127.0.0.1:38571/reports/42\"}\n{\"type\":\"event\"}\n{}\n",
            QFile::ReadOwner | QFile::WriteOwner);
    }
};

Dsn receiverDsn()
{
    return Dsn::parse("http://public-test-key@127.0.0.1:38571/reports/42");
}

// Closes the transport on a thread of its own while the receiver goes on; false when the close has
// not returned within 20 s (the receiver then hangs up, so that the test ends all the same).
bool closesSoon(Transport& transport, int timeoutMs, Receiver& receiver)
{
    std::future<void> closed = std::async(std::launch::async, [&] { transport.close(timeoutMs); });
    const bool soon = QTest::qWaitFor(
        [&] { return closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    if (!soon)
        receiver.hangUpAll();
    while (closed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        QTest::qWait(10);
    return soon;
}
} // namespace

void TestCrashReporting::stopEndsTheTransport_data()
{
    QTest::addColumn<Receiver::Answer>("answer");
    QTest::addColumn<int>("closeTimeoutMs");

    // Transfer time-out and retry delay are ten minutes: only the stop can end them.
    QTest::newRow("send under way, aborted") << Receiver::Answer::Nothing << 0;
    QTest::newRow("retry waiting, no work to wait for") << Receiver::Answer::HangUp << 60000;
}

void TestCrashReporting::stopEndsTheTransport()
{
    QFETCH(Receiver::Answer, answer);
    QFETCH(int, closeTimeoutMs);

    Receiver receiver;
    receiver.answer = answer;
    QVERIFY(receiver.listen());
    StoredEnvelope envelope;
    TransportTiming timing;
    timing.transferTimeout = std::chrono::minutes(10);
    timing.firstRetryDelay = std::chrono::minutes(10);
    Transport transport(receiverDsn(), false, timing);
    transport.enqueue(envelope.path);
    QVERIFY(QTest::qWaitFor([&] { return !receiver.requests.isEmpty(); }, 20000));
    QVERIFY(closesSoon(transport, closeTimeoutMs, receiver));
    QCOMPARE(receiver.requests.size(), 1);
    // No status came: it waits for the next start.
    QVERIFY(QFile::exists(envelope.path));
}

void TestCrashReporting::retryDelayDoubles()
{
    Receiver receiver;
    receiver.answer = Receiver::Answer::HangUp;
    QVERIFY(receiver.listen());
    StoredEnvelope envelope;
    TransportTiming timing;
    timing.firstRetryDelay = std::chrono::milliseconds(400);
    Transport transport(receiverDsn(), false, timing);
    transport.enqueue(envelope.path);
    QVERIFY(QTest::qWaitFor([&] { return receiver.requests.size() >= 4; }, 30000));
    QVERIFY(closesSoon(transport, 0, receiver));
    // Lower bounds only, 100 ms below the delays of 0.4, 0.8 and 1.6 s: a loaded machine makes a
    // wait longer, never shorter.
    const QList<qint64>& at = receiver.arrivals;
    const QString gaps = QStringLiteral("%1 %2 %3").arg(at[1] - at[0]).arg(at[2] - at[1]).arg(at[3] - at[2]);
    QVERIFY2(at[1] - at[0] >= 300 && at[2] - at[1] >= 700 && at[3] - at[2] >= 1500, qPrintable(gaps));
    QVERIFY(QFile::exists(envelope.path));
}

// The delay stops growing at its cap (five minutes in the service): an endpoint that was out of
// reach for an hour is tried again within minutes, not after hours.
void TestCrashReporting::retryDelayKeepsToItsCap()
{
    const TransportTiming service;
    std::chrono::milliseconds delay = service.firstRetryDelay;
    QList<qint64> delays;
    for (int i = 0; i < 12; ++i, delay = service.retryDelayAfter(delay))
        delays << delay.count();
    QCOMPARE(delays,
        (QList<qint64> {
            1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000, 300000 }));

    Receiver receiver;
    receiver.answer = Receiver::Answer::HangUp;
    QVERIFY(receiver.listen());
    StoredEnvelope envelope;
    TransportTiming timing;
    timing.firstRetryDelay = std::chrono::milliseconds(100);
    timing.longestRetryDelay = std::chrono::milliseconds(200);
    Transport transport(receiverDsn(), false, timing);
    transport.enqueue(envelope.path);
    // Capped, the ten tries take under 2 s; doubling without the cap, 51 s.
    QVERIFY2(QTest::qWaitFor([&] { return receiver.requests.size() >= 10; }, 30000),
        qPrintable(QString::number(receiver.requests.size())));
    QVERIFY(closesSoon(transport, 0, receiver));
    QVERIFY(QFile::exists(envelope.path));
}

namespace {
QSet<int> threadsOfThisProcess()
{
    QSet<int> threads;
    for (const QString& entry :
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        threads << entry.toInt();
    return threads;
}

// Whether the thread is blocked on a futex that lies inside [begin, begin + size): a lock or
// condition of that object.
bool waitsInside(int thread, const void* begin, size_t size)
{
    QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(thread));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    if (fields.size() < 2 || fields[0].toInt() != SYS_futex)
        return false;
    const quintptr address = fields[1].mid(2).toULongLong(nullptr, 16);
    const quintptr start = reinterpret_cast<quintptr>(begin);
    return address >= start && address < start + size;
}

// -1 until a fault signal reached the handler; then whether it ran on an alternate stack.
std::atomic<int> handledOnAlternateStack { -1 };

void recordStack(int, siginfo_t*, void*)
{
    stack_t stack {};
    sigaltstack(nullptr, &stack);
    handledOnAlternateStack = (stack.ss_flags & SS_ONSTACK) ? 1 : 0;
}
} // namespace

// The transport's worker is a thread of the client's own: a fault on it runs the handler on an
// alternate stack of its own, which an overflow of its stack leaves intact.
void TestCrashReporting::transportThreadHasItsOwnStack()
{
    const QSet<int> before = threadsOfThisProcess();
    Transport transport(receiverDsn(), false);
    QSet<int> started;
    QVERIFY(QTest::qWaitFor([&] { return !(started = threadsOfThisProcess() - before).isEmpty(); }, 5000));
    QCOMPARE(started.size(), 1);
    const int worker = *started.cbegin();
    // Once it waits for work, the thread has made its start.
    QVERIFY(QTest::qWaitFor([&] { return waitsInside(worker, &transport, sizeof transport); }, 5000));

    struct sigaction record = {};
    record.sa_sigaction = recordStack;
    record.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&record.sa_mask);
    struct sigaction previous = {};
    QCOMPARE(sigaction(SIGSEGV, &record, &previous), 0);
    const auto restore = qScopeGuard([&] { sigaction(SIGSEGV, &previous, nullptr); });
    handledOnAlternateStack = -1;
    // Sent, not raised by a fault: the handler returns and the worker goes on waiting.
    QCOMPARE(syscall(SYS_tgkill, getpid(), worker, SIGSEGV), 0L);
    QVERIFY(QTest::qWaitFor([] { return handledOnAlternateStack >= 0; }, 5000));
    QCOMPARE(handledOnAlternateStack.load(), 1);
}

void TestCrashReporting::notNowStopsTheQueue_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("too many requests") << 429;
    QTest::newRow("unavailable") << 503;
}

// "Not now" holds for the whole queue: the reports behind wait for the next start as well.
void TestCrashReporting::notNowStopsTheQueue()
{
    QFETCH(int, status);
    Receiver receiver;
    receiver.status = status;
    QVERIFY(receiver.listen());
    StoredEnvelope first;
    StoredEnvelope second;
    TransportTiming timing;
    timing.firstRetryDelay = std::chrono::minutes(10);
    Transport transport(receiverDsn(), false, timing);
    transport.enqueue(first.path);
    transport.enqueue(second.path);
    // The close waits for whatever the queue still holds to be sent.
    QVERIFY(closesSoon(transport, 15000, receiver));
    QCOMPARE(receiver.requests.size(), 1);
    QVERIFY(QFile::exists(first.path));
    QVERIFY(QFile::exists(second.path));
}

// A receiver that takes the request and never answers is given up after the transfer time-out and
// tried again; without the time-out it would hold the queue for the whole run.
void TestCrashReporting::silentReceiverHoldsNoQueue()
{
    Receiver receiver;
    receiver.answer = Receiver::Answer::Nothing;
    QVERIFY(receiver.listen());
    StoredEnvelope envelope;
    TransportTiming timing;
    timing.transferTimeout = std::chrono::milliseconds(500);
    timing.firstRetryDelay = std::chrono::milliseconds(100);
    Transport transport(receiverDsn(), false, timing);
    transport.enqueue(envelope.path);
    QVERIFY(QTest::qWaitFor([&] { return receiver.requests.size() >= 2; }, 20000));
    QVERIFY(closesSoon(transport, 0, receiver));
    QVERIFY(QFile::exists(envelope.path));
}

void TestCrashReporting::interimAnswerDecidesNothing_data()
{
    QTest::addColumn<QByteArray>("interim");
    QTest::addColumn<int>("status");
    QTest::addColumn<Receiver::Answer>("answer");
    QTest::addColumn<bool>("kept");

    const QByteArray proceed("HTTP/1.1 100 Continue\r\n\r\n");
    const QByteArray hints("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
    const QByteArray processing("HTTP/1.1 102 Processing\r\n\r\n");
    // The final status after the interim ones decides.
    QTest::newRow("accepted after 100 Continue") << proceed << 200 << Receiver::Answer::Whole << false;
    QTest::newRow("accepted after 103 Early Hints") << hints << 200 << Receiver::Answer::Whole << false;
    QTest::newRow("accepted after 103, body drips") << hints << 200 << Receiver::Answer::BodyDrips << false;
    QTest::newRow("bad request after 100 and 103")
        << proceed + hints << 400 << Receiver::Answer::Whole << false;
    QTest::newRow("server error after 100 Continue") << proceed << 503 << Receiver::Answer::Whole << true;
    QTest::newRow("too many requests after 103") << hints << 429 << Receiver::Answer::Whole << true;
    // No final answer: the report may not have arrived.
    QTest::newRow("only 102 Processing, then closed")
        << processing << 0 << Receiver::Answer::InterimOnly << true;
    QTest::newRow("only 100 Continue, then closed") << proceed << 0 << Receiver::Answer::InterimOnly << true;
}

void TestCrashReporting::interimAnswerDecidesNothing()
{
    QFETCH(QByteArray, interim);
    QFETCH(int, status);
    QFETCH(Receiver::Answer, answer);
    QFETCH(bool, kept);

    Receiver receiver;
    receiver.interim = interim;
    receiver.status = status;
    receiver.answer = answer;
    QVERIFY(receiver.listen());
    StoredEnvelope envelope;
    TransportTiming timing;
    // Only a stop ends the wait before a second try.
    timing.firstRetryDelay = std::chrono::minutes(10);
    Transport transport(receiverDsn(), false, timing);
    transport.enqueue(envelope.path);
    // The close waits until the envelope is decided on, or waits for its next try.
    QVERIFY(closesSoon(transport, 15000, receiver));
    QCOMPARE(receiver.requests.size(), 1);
    QCOMPARE(QFile::exists(envelope.path), kept);
}
#endif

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
        // The text goes into every stored envelope.
        QVERIFY(parsed.text.contains("//" + key + "@"));
        QVERIFY(!parsed.text.contains("secret"));
    }
}

namespace {
// One ELF note as a segment aligned to `alignment` holds it: name and descriptor padded.
QByteArray elfNote(quint32 type, const QByteArray& name, const QByteArray& descriptor, int alignment)
{
    QByteArray bytes;
    for (quint32 word : { quint32(name.size()), quint32(descriptor.size()), type })
        bytes.append(reinterpret_cast<const char*>(&word), sizeof(word));
    for (const QByteArray& part : { name, descriptor }) {
        bytes += part;
        bytes.append((alignment - bytes.size() % alignment) % alignment, '\0');
    }
    return bytes;
}
} // namespace

void TestCrashReporting::buildIdFromNotes_data()
{
    QTest::addColumn<QByteArray>("segment");
    QTest::addColumn<int>("alignment");
    QTest::addColumn<QByteArray>("buildId");

    const QByteArray gnu("GNU", 4);
    const QByteArray id = QByteArray::fromHex("68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434");
    const QByteArray abiTag = QByteArray::fromHex("00000000030000000200000000000000");
    QTest::newRow("after the ABI tag") << elfNote(1, gnu, abiTag, 4) + elfNote(3, gnu, id, 4) << 4 << id;
    QTest::newRow("after a property note, aligned to 8")
        << elfNote(5, gnu, QByteArray(16, '\1'), 8) + elfNote(3, gnu, id, 8) << 8 << id;
    QTest::newRow("after an odd-sized descriptor")
        << elfNote(1, gnu, "12345", 4) + elfNote(3, gnu, id, 4) << 4 << id;
    QTest::newRow("another owner") << elfNote(3, QByteArray("XYZ", 4), id, 4) << 4 << QByteArray();
    QTest::newRow("cut short") << elfNote(3, gnu, id, 4).chopped(4) << 4 << QByteArray();
    QTest::newRow("size beyond the segment")
        << elfNote(1, gnu, abiTag, 4).replace(4, 4, QByteArray::fromHex("ffffff7f")) + elfNote(3, gnu, id, 4)
        << 4 << QByteArray();
}

void TestCrashReporting::buildIdFromNotes()
{
    QFETCH(QByteArray, segment);
    QFETCH(int, alignment);
    QFETCH(QByteArray, buildId);
    QCOMPARE(ModuleImages::buildIdFromNotes(segment.constData(), size_t(segment.size()), size_t(alignment)),
        buildId);
}

void TestCrashReporting::debugIdFromBuildId_data()
{
    QTest::addColumn<QByteArray>("buildId");
    QTest::addColumn<QByteArray>("debugId");

    QTest::newRow("sha1") << QByteArray("68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434")
                          << QByteArray("e20a2268-5dc6-c165-b6aa-a12fa6765a6e");
    QTest::newRow("16 bytes") << QByteArray("00112233445566778899aabbccddeeff")
                              << QByteArray("33221100-5544-7766-8899-aabbccddeeff");
    QTest::newRow("short, padded") << QByteArray("0102030405060708")
                                   << QByteArray("04030201-0605-0807-0000-000000000000");
}

void TestCrashReporting::debugIdFromBuildId()
{
    QFETCH(QByteArray, buildId);
    QFETCH(QByteArray, debugId);
    QCOMPARE(ModuleImages::debugIdFromBuildId(QByteArray::fromHex(buildId)), debugId);
}
#endif

QTEST_GUILESS_MAIN(TestCrashReporting)
#include "tst_crashreporting.moc"

// The C entry points of the crash-report client: options, scope (user and tags), events
// stored as envelopes in the database folder and handed to the transport.
#include <sentry.h>

#include "runtime/crashclient/crashhandler.h"
#include "runtime/crashclient/dsn.h"
#include "runtime/crashclient/moduleimages.h"
#include "runtime/crashclient/reportstore.h"
#include "runtime/crashclient/stackcapture.h"
#include "runtime/crashclient/transport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

// Filled by the sentry_options_set_* calls and handed to sentry_init, which takes it over and
// frees it on every return path; a null string argument is stored as empty.
struct sentry_options_s {
    QByteArray dsn;
    QByteArray release;
    QByteArray environment;
    QByteArray databasePath;
    bool autoSessionTracking = true;
};

namespace {
constexpr int shutdownTimeoutMs = 2000;
constexpr auto pendingFolderName = "pending";

// The one live client, made by sentry_init and taken away by sentry_close; every entry point
// reaches it under clientMutex. A client with no transport (an unusable DSN) still records user
// and tags, but captures nothing.
struct Client {
    Dsn dsn;
    QByteArray release;
    QByteArray environment;
    ReportStore store;
    QJsonArray images;
    QJsonObject user;
    QMap<QString, QString> tags;
    double sampleRate = 1.0;
    bool debug = false;
    std::unique_ptr<Transport> transport;
};

std::mutex clientMutex;
std::unique_ptr<Client> client;

// A sentry_value_t here only ever holds a heap QJsonObject made by wrap; the caller owns it until
// set_user, capture_event or decref, each of which deletes it.
QJsonObject* objectOf(sentry_value_t value)
{
    return static_cast<QJsonObject*>(value._object);
}

sentry_value_t wrap(QJsonObject object)
{
    return sentry_value_t { new QJsonObject(std::move(object)) };
}

// Sixteen random bytes shaped as a version-4 UUID: byte 6 keeps its low nibble under a 4, and byte
// 8 its low six bits under 10. For example, 0xa7 becomes 0x47 and 0xff becomes 0xbf.
QByteArray newEventId()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QByteArray bytes(reinterpret_cast<const char*>(words), sizeof(words));
    bytes[6] = char((bytes[6] & 0x0f) | 0x40);
    bytes[8] = char((bytes[8] & 0x3f) | 0x80);
    return bytes;
}

// Any level not listed, SENTRY_LEVEL_INFO among them, becomes "info".
const char* levelText(int level)
{
    switch (level) {
    case SENTRY_LEVEL_DEBUG:
        return "debug";
    case SENTRY_LEVEL_WARNING:
        return "warning";
    case SENTRY_LEVEL_ERROR:
        return "error";
    case SENTRY_LEVEL_FATAL:
        return "fatal";
    default:
        return "info";
    }
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The scope's fields that every event carries.
void applyScope(const Client& c, QJsonObject& event)
{
    // Used both for the crash prefix and for captured events; inserting replaces a field of the
    // same name, and the user is left out while empty.
    event.insert(QStringLiteral("platform"), QStringLiteral("native"));
    event.insert(QStringLiteral("release"), QString::fromUtf8(c.release));
    event.insert(QStringLiteral("environment"), QString::fromUtf8(c.environment));
    QJsonObject tags;
    for (auto it = c.tags.cbegin(); it != c.tags.cend(); ++it)
        tags.insert(it.key(), it.value());
    event.insert(QStringLiteral("tags"), tags);
    if (!c.user.isEmpty())
        event.insert(QStringLiteral("user"), c.user);
    event.insert(QStringLiteral("sdk"),
        QJsonObject { { QStringLiteral("name"), QStringLiteral("norvane.crashclient") },
            { QStringLiteral("version"), QStringLiteral("1.0.0") } });
}

// The envelope's first line; the item header and the payload follow on lines of their own.
QByteArray envelopeHeader(const Client& c, const QByteArray& eventIdHex)
{
    return compact(QJsonObject { { QStringLiteral("dsn"), QString::fromUtf8(c.dsn.text) },
        { QStringLiteral("event_id"), QString::fromLatin1(eventIdHex) } });
}

// Everything of the crash event that is known before the crash, up to the open brace's fields.
QByteArray crashEventPrefix(const Client& c, const QByteArray& eventIdHex)
{
    QJsonObject event { { QStringLiteral("event_id"), QString::fromLatin1(eventIdHex) },
        { QStringLiteral("level"), QStringLiteral("fatal") },
        { QStringLiteral("logger"), QStringLiteral("crash") },
        { QStringLiteral("debug_meta"), QJsonObject { { QStringLiteral("images"), c.images } } } };
    applyScope(c, event);
    QByteArray json = compact(event);
    // Drops the closing brace, so the crash handler can append its exception, message and
    // timestamp fields and close the object itself: {"a":1} becomes {"a":1, and the handler adds
    // the rest. The item header has no length, since the size is unknown until the crash.
    json.chop(1);
    return envelopeHeader(c, eventIdHex) + "\n{\"type\":\"event\"}\n" + json + ",";
}

// The id reserved for this run's crash report, drawn once in sentry_init; the crash file's name
// comes from it, and every refresh of the prefix reuses it.
QByteArray crashEventIdHex;

void refreshCrashReport(const Client& c)
{
    // Rebuilds the prefix after a user or tag change, so a later crash carries the current scope;
    // the callers hold clientMutex.
    CrashHandler::update(crashEventPrefix(c, crashEventIdHex));
}

void debugLine(const Client& c, const char* text)
{
    if (c.debug)
        std::fprintf(stderr, "crash reports: %s\n", text);
}

// A crash of this run may still write its report: its place stays free.
void makeRoom(const Client& c, int newReports)
{
    // Asks for one place more than the new reports. A capture passes 1, so room is made for 2: the
    // event and this run's crash file.
    if (c.store.makeRoom(newReports + 1) > 0)
        debugLine(c, "the store is full, the oldest reports are dropped");
}
} // namespace

extern "C" {

sentry_options_t* sentry_options_new(void)
{
    return new sentry_options_s;
}

void sentry_options_free(sentry_options_t* options)
{
    delete options;
}

void sentry_options_set_dsn(sentry_options_t* options, const char* dsn)
{
    options->dsn = dsn ? dsn : "";
}

void sentry_options_set_release(sentry_options_t* options, const char* release)
{
    options->release = release ? release : "";
}

void sentry_options_set_environment(sentry_options_t* options, const char* environment)
{
    options->environment = environment ? environment : "";
}

void sentry_options_set_auto_session_tracking(sentry_options_t* options, int enabled)
{
    options->autoSessionTracking = enabled != 0;
}

void sentry_options_set_database_path(sentry_options_t* options, const char* path)
{
    options->databasePath = path ? path : "";
}

int sentry_init(sentry_options_t* options)
{
    std::unique_ptr<sentry_options_s> owned(options);
    std::lock_guard lock(clientMutex);
    // A second init keeps the first client and still reports success.
    if (client)
        return 0;
    auto c = std::make_unique<Client>();
    // Any value of SENTRY_DEBUG but "0" turns on the stderr lines.
    c->debug = !qEnvironmentVariableIsEmpty("SENTRY_DEBUG") && qgetenv("SENTRY_DEBUG") != "0";
    bool rateOk = false;
    const double rate = qEnvironmentVariable("SENTRY_SAMPLE_RATE").toDouble(&rateOk);
    // An unparsable rate, or one outside 0 to 1, leaves every event kept.
    if (rateOk && rate >= 0.0 && rate <= 1.0)
        c->sampleRate = rate;
    c->release = owned->release;
    c->environment = owned->environment;
    c->dsn = Dsn::parse(owned->dsn);

    // Without an endpoint nothing is stored or sent, and the calls below do nothing.
    if (!c->dsn.valid) {
        debugLine(*c, owned->dsn.isEmpty() ? "no DSN, reports are off" : "DSN not usable, reports are off");
        // Kept all the same, so a later sentry_init returns at once and sentry_close has something
        // to clear.
        client = std::move(c);
        return 0;
    }
    const QString database = QString::fromLocal8Bit(owned->databasePath);
    // With no database path, the store lies under ".sentry-native" in the working directory, in
    // its "pending" folder.
    c->store = ReportStore(QDir(database.isEmpty() ? QStringLiteral(".sentry-native") : database)
                               .filePath(QLatin1String(pendingFolderName)));
    // On failure the client stays null, so a later sentry_init tries again.
    if (!c->store.open())
        return 1;
    c->store.removeUnfinished();
    makeRoom(*c, 0);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    c->transport = std::make_unique<Transport>(c->dsn, c->debug);
    // Whatever the store lists as pending goes to this run's transport before any new event.
    for (const QString& path : c->store.pending())
        c->transport->enqueue(path);

    if (!StackCapture::prepare())
        debugLine(*c, "no unwinder, crash reports carry no stack");
    c->images = ModuleImages::loaded();
    crashEventIdHex = newEventId().toHex();
    // The crash file's path is fixed now, because the handler may not allocate; it writes path +
    // ".tmp" and renames that file when the report is complete.
    const QByteArray crashPath = QFile::encodeName(c->store.pathFor(crashEventIdHex));
    CrashHandler::install(crashPath, crashEventPrefix(*c, crashEventIdHex));
    client = std::move(c);
    return 0;
}

int sentry_close(void)
{
    std::unique_ptr<Client> c;
    {
        std::lock_guard lock(clientMutex);
        // Taken out under the lock but shut down outside it, so the transport's close of up to
        // 2000 ms never holds other threads; they meanwhile find no client and return.
        c = std::move(client);
    }
    if (!c)
        return 0;
    if (c->transport) {
        CrashHandler::uninstall();
        c->transport->close(shutdownTimeoutMs);
        c->transport.reset();
        // Pairs the curl_global_init of sentry_init, which happens only when a transport was made.
        curl_global_cleanup();
    }
    return 0;
}

sentry_value_t sentry_value_new_user(
    const char* id, const char* username, const char* email, const char* ip_address)
{
    // A null argument leaves its field out.
    QJsonObject user;
    if (id)
        user.insert(QStringLiteral("id"), QString::fromUtf8(id));
    if (username)
        user.insert(QStringLiteral("username"), QString::fromUtf8(username));
    if (email)
        user.insert(QStringLiteral("email"), QString::fromUtf8(email));
    if (ip_address)
        user.insert(QStringLiteral("ip_address"), QString::fromUtf8(ip_address));
    return wrap(user);
}

sentry_value_t sentry_value_new_message_event(sentry_level_t level, const char* logger, const char* text)
{
    QJsonObject event { { QStringLiteral("level"), QLatin1String(levelText(level)) } };
    if (logger)
        event.insert(QStringLiteral("logger"), QString::fromUtf8(logger));
    if (text)
        event.insert(QStringLiteral("message"),
            QJsonObject { { QStringLiteral("formatted"), QString::fromUtf8(text) } });
    return wrap(event);
}

void sentry_value_decref(sentry_value_t value)
{
    // Deleting the null pointer of an empty value does nothing.
    delete objectOf(value);
}

void sentry_set_user(sentry_value_t user)
{
    // Owned at once, so the value is freed even when there is no client.
    std::unique_ptr<QJsonObject> owned(objectOf(user));
    std::lock_guard lock(clientMutex);
    if (!client || !owned)
        return;
    client->user = *owned;
    if (client->transport)
        refreshCrashReport(*client);
}

void sentry_set_tag(const char* key, const char* value)
{
    std::lock_guard lock(clientMutex);
    if (!client || !key)
        return;
    // A null value is stored as empty text, and an existing key is replaced.
    client->tags.insert(QString::fromUtf8(key), QString::fromUtf8(value ? value : ""));
    if (client->transport)
        refreshCrashReport(*client);
}

sentry_uuid_t sentry_capture_event(sentry_value_t event)
{
    sentry_uuid_t uuid = {};
    std::unique_ptr<QJsonObject> owned(objectOf(event));
    std::lock_guard lock(clientMutex);
    if (!client || !client->transport || !owned)
        return uuid;
    // At a rate of 0.25, an event is kept only when the draw falls below 0.25, about one in four;
    // at 0, every event is dropped.
    if (client->sampleRate < 1.0 && QRandomGenerator::global()->generateDouble() >= client->sampleRate) {
        debugLine(*client, "event dropped by the sample rate");
        return uuid;
    }
    const QByteArray id = newEventId();
    // The raw 16 bytes; the uuid stays all zero when the event is dropped or cannot be stored.
    std::memcpy(uuid.bytes, id.constData(), sizeof(uuid.bytes));
    const QByteArray idHex = id.toHex();

    QJsonObject payload = *owned;
    payload.insert(QStringLiteral("event_id"), QString::fromLatin1(idHex));
    payload.insert(QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    // Applied after the caller's fields, so release, environment, tags, platform and sdk override
    // any the caller set.
    applyScope(*client, payload);
    const QByteArray body = compact(payload);
    // The item header gives the body's byte length: a 120-byte body gets
    // {"length":120,"type":"event"}.
    const QByteArray envelope = envelopeHeader(*client, idHex)
        + "\n{\"length\":" + QByteArray::number(body.size()) + ",\"type\":\"event\"}\n" + body + "\n";
    const QString path = client->store.pathFor(idHex);
    makeRoom(*client, 1);
    // Written to the store before it is queued, so an unsent event is still in the folder that the
    // next sentry_init reads its pending list from.
    if (!client->store.store(path, envelope)) {
        debugLine(*client, "cannot store the event");
        return uuid;
    }
    client->transport->enqueue(path);
    return uuid;
}

} // extern "C"

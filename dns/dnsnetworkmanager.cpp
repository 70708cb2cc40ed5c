#include "dns/dnsnetworkmanager.h"

#include "dns/dnsbackend.h"
#include "runtime/logger.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using DnsDBus::isReply;
using DnsDBus::systemBus;

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));

constexpr char nmService[] = "org.freedesktop.NetworkManager";
constexpr char nmPath[] = "/org/freedesktop/NetworkManager";
constexpr char nmDnsManagerPath[] = "/org/freedesktop/NetworkManager/DnsManager";
constexpr char nmDnsManager[] = "org.freedesktop.NetworkManager.DnsManager";
constexpr char globalDnsProperty[] = "GlobalDnsConfiguration";
const QString nmTag = backendTag(DnsBackend::NetworkManager);

// The record keeps what the property held before the hand-over and what the hand-over set, so that
// the give-back knows what to set back and whether the property is still ours to change.
constexpr char earlierKey[] = "earlierGlobalDns";
constexpr char oursKey[] = "ourGlobalDns";
// Set while the hand-over's Set may still be applied, from before it is sent until NetworkManager
// has answered it: a give-back that reads the property meanwhile may see the earlier value, so it
// sets that value whatever it reads. NetworkManager deals with that Set after ours.
constexpr char unansweredKey[] = "setUnanswered";

// NetworkManager's answer while a global DNS stands in its configuration files.
constexpr char setInFilesError[] = "already set via configuration file";

QVariantMap configFor(const QList<QHostAddress>& servers)
{
    QStringList texts;
    for (const QHostAddress& server : servers)
        texts.append(server.toString());
    return QVariantMap {
        { QStringLiteral("searches"), QStringList() },
        { QStringLiteral("options"), QStringList() },
        { QStringLiteral("domains"),
            QVariantMap { { QStringLiteral("*"), QVariantMap { { QStringLiteral("servers"), texts } } } } },
    };
}

// A value read from the bus as plain maps, lists and texts, also where it sits in variants.
QVariant plainValue(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        return plainValue(value.value<QDBusVariant>().variant());
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return value;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentType() == QDBusArgument::MapType) {
        QVariantMap map;
        argument.beginMap();
        while (!argument.atEnd()) {
            QString key;
            QVariant entry;
            argument.beginMapEntry();
            argument >> key >> entry;
            argument.endMapEntry();
            map.insert(key, plainValue(entry));
        }
        argument.endMap();
        return map;
    }
    if (argument.currentType() == QDBusArgument::ArrayType) {
        QVariantList list;
        argument.beginArray();
        while (!argument.atEnd())
            list.append(plainValue(argument.asVariant()));
        argument.endArray();
        return list;
    }
    return argument.asVariant();
}

// Back from the record: NetworkManager wants its lists of texts as "as", not "av".
QVariant busValue(const QJsonValue& value)
{
    if (value.isObject()) {
        QVariantMap map;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), busValue(it.value()));
        return map;
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        if (std::all_of(array.begin(), array.end(), [](const QJsonValue& item) { return item.isString(); })) {
            QStringList texts;
            for (const QJsonValue& item : array)
                texts.append(item.toString());
            return texts;
        }
        QVariantList list;
        for (const QJsonValue& item : array)
            list.append(busValue(item));
        return list;
    }
    return value.toVariant();
}

// NetworkManager drops empty lists and maps from what it was given; they mean nothing either way.
QJsonValue withoutEmpty(const QJsonValue& value)
{
    if (!value.isObject())
        return value;
    QJsonObject kept;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonValue item = withoutEmpty(it.value());
        const bool empty
            = (item.isArray() && item.toArray().isEmpty()) || (item.isObject() && item.toObject().isEmpty());
        if (!empty)
            kept.insert(it.key(), item);
    }
    return kept;
}

bool sameConfig(const QJsonObject& first, const QJsonObject& second)
{
    return withoutEmpty(first) == withoutEmpty(second);
}

// The earlier value for the log, with the domain names masked.
QString described(const QJsonObject& config)
{
    if (withoutEmpty(config).toObject().isEmpty())
        return QStringLiteral("none");
    QJsonObject shown = config;
    if (shown.contains(QLatin1String("searches"))) {
        QJsonArray masked;
        for (const QJsonValue& search : shown.value(QLatin1String("searches")).toArray())
            masked.append(Logger::maskSensitive(search.toString()));
        shown.insert(QLatin1String("searches"), masked);
    }
    if (shown.contains(QLatin1String("domains"))) {
        const QJsonObject domains = shown.value(QLatin1String("domains")).toObject();
        QJsonObject masked;
        int n = 0;
        for (auto it = domains.begin(); it != domains.end(); ++it) {
            const QString key = it.key() == QLatin1String("*")
                ? it.key()
                : Logger::maskSensitive(it.key()) + QLatin1Char(' ') + QString::number(++n);
            masked.insert(key, it.value());
        }
        shown.insert(QLatin1String("domains"), masked);
    }
    return QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact));
}

QDBusMessage globalDnsQuery()
{
    return DnsDBus::propertyQuery(QLatin1String(nmService), QLatin1String(nmPath), QLatin1String(nmService),
        QLatin1String(globalDnsProperty));
}

bool parseGlobalDns(const QDBusMessage& reply, QJsonObject& config, QString& error)
{
    if (!isReply(reply) || reply.arguments().isEmpty()) {
        error = reply.errorMessage();
        return false;
    }
    const QVariant value = plainValue(reply.arguments().constFirst());
    if (value.metaType() != QMetaType::fromType<QVariantMap>()) {
        error = QStringLiteral("the value is not a dictionary");
        return false;
    }
    config = QJsonObject::fromVariantMap(value.toMap());
    return true;
}

QDBusMessage setGlobalDnsMessage(const QVariantMap& config)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(nmService), QLatin1String(nmPath),
        QLatin1String(DnsDBus::propertiesInterface), QStringLiteral("Set"));
    message << QLatin1String(nmService) << QLatin1String(globalDnsProperty)
            << QVariant::fromValue(QDBusVariant(config));
    return message;
}

// NetworkManager keeps a global DNS of its configuration files in force and refuses every other.
bool refusedForItsFiles(const QDBusMessage& reply)
{
    return !isReply(reply) && reply.errorMessage().contains(QLatin1String(setInFilesError));
}

bool setBackHandled(const QDBusMessage& reply)
{
    // With a global DNS in its files, ours cannot be in force: nothing is left to give back.
    if (isReply(reply) || refusedForItsFiles(reply))
        return true;
    logger.error() << "NetworkManager kept our DNS:" << reply.errorMessage();
    return false;
}

// An answer that may come after NetworkManager took the servers all the same.
bool mayHaveBeenSet(const QDBusMessage& reply)
{
    const QDBusError::ErrorType type = QDBusError(reply).type();
    return type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut
        || type == QDBusError::Disconnected;
}

void readAndSet(QObject* context, const QList<QHostAddress>& servers, const QJsonObject& previous,
    const std::function<bool()>& isCurrent, const std::function<void(NetworkManagerHandOver)>& done)
{
    DnsDBus::callAsync(context, globalDnsQuery(), DnsDBus::callTimeoutMs, [=](const QDBusMessage& reply) {
        if (!isCurrent())
            return;
        QJsonObject current;
        QString error;
        if (!parseGlobalDns(reply, current, error)) {
            logger.error() << "Cannot read NetworkManager's global DNS:" << error;
            done(NetworkManagerHandOver::Failed);
            return;
        }
        const QVariantMap ours = configFor(servers);
        QJsonObject earlier = current;
        // Our servers from a hand-over that was never given back: what came before is in the record.
        if (!previous.isEmpty() && sameConfig(current, previous.value(QLatin1String(oursKey)).toObject()))
            earlier = previous.value(QLatin1String(earlierKey)).toObject();
        const QJsonObject record {
            { QLatin1String(earlierKey), earlier },
            { QLatin1String(oursKey), QJsonObject::fromVariantMap(ours) },
            { QLatin1String(unansweredKey), true },
        };
        if (!writePersistentState(nmTag, record)) {
            done(NetworkManagerHandOver::Failed);
            return;
        }
        DnsDBus::callAsync(
            context, setGlobalDnsMessage(ours), DnsDBus::callTimeoutMs, [=](const QDBusMessage& answer) {
                // Once the hand-over has ended, the record is the give-back's or a newer hand-over's.
                if (!isCurrent())
                    return;
                if (isReply(answer)) {
                    // Left in place when this fails, the mark only makes the give-back set the
                    // earlier value once more.
                    QJsonObject answered = persistedRecord(nmTag);
                    if (answered.contains(QLatin1String(earlierKey))) {
                        answered.remove(QLatin1String(unansweredKey));
                        writePersistentState(nmTag, answered);
                    }
                    done(NetworkManagerHandOver::Done);
                    return;
                }
                const bool setInFiles = refusedForItsFiles(answer);
                if (!setInFiles)
                    logger.error() << "NetworkManager refused the DNS servers:" << answer.errorMessage();
                // A refusal changed nothing: no record for a hand-over that did not happen.
                if (!mayHaveBeenSet(answer)) {
                    if (previous.isEmpty())
                        dropPersistentRecord(nmTag);
                    else
                        writePersistentState(nmTag, previous);
                }
                done(setInFiles ? NetworkManagerHandOver::SetInItsFiles : NetworkManagerHandOver::Failed);
            });
    });
}
} // namespace

void askWhetherNetworkManagerTakesGlobalDns(QObject* context, std::function<void(bool)> answer)
{
    if (!serviceOnSystemBus(QLatin1String(nmService))) {
        answer(false);
        return;
    }
    auto mode = std::make_shared<QString>();
    auto rcManager = std::make_shared<QString>();
    auto calls = DnsCalls::async(context, DnsDBus::callTimeoutMs, [mode, rcManager, answer](bool) {
        logger.debug() << "NetworkManager DNS mode" << *mode << "rc-manager" << *rcManager;
        answer(!mode->isEmpty() && *mode != QLatin1String("none")
            && *mode != QLatin1String("systemd-resolved") && *rcManager != QLatin1String("unmanaged"));
    });
    const auto ask = [&calls](const char* property, const std::shared_ptr<QString>& value) {
        calls->call(DnsDBus::propertyQuery(QLatin1String(nmService), QLatin1String(nmDnsManagerPath),
                        QLatin1String(nmDnsManager), QLatin1String(property)),
            [value](const QDBusMessage& reply) {
                *value = DnsDBus::propertyValue(reply).toString();
                return true;
            });
    };
    ask("Mode", mode);
    ask("RcManager", rcManager);
    calls->finish();
}

void handOverToNetworkManager(QObject* context, const QList<QHostAddress>& servers,
    std::function<bool()> isCurrent, std::function<void(NetworkManagerHandOver)> done)
{
    const QJsonObject previous = persistedRecord(nmTag);
    if (previous.isEmpty() || previous.contains(QLatin1String(earlierKey))) {
        readAndSet(context, servers, previous, isCurrent, done);
        return;
    }
    // An older run recorded only the back end: clearing the property is all it knew to do.
    DnsDBus::callAsync(
        context, setGlobalDnsMessage(QVariantMap()), DnsDBus::callTimeoutMs, [=](const QDBusMessage& reply) {
            if (!isCurrent())
                return;
            if (!setBackHandled(reply)) {
                done(NetworkManagerHandOver::Failed);
                return;
            }
            dropPersistentRecord(nmTag);
            if (refusedForItsFiles(reply))
                done(NetworkManagerHandOver::SetInItsFiles);
            else
                readAndSet(context, servers, QJsonObject(), isCurrent, done);
        });
}

void giveBackNetworkManager(const std::shared_ptr<DnsCalls>& calls)
{
    const QJsonObject record = persistedRecord(nmTag);
    if (!record.contains(QLatin1String(earlierKey))) {
        calls->call(setGlobalDnsMessage(QVariantMap()), setBackHandled);
        return;
    }
    calls->call(globalDnsQuery(), [calls, record](const QDBusMessage& reply) {
        QJsonObject current;
        QString error;
        if (!parseGlobalDns(reply, current, error)) {
            logger.error() << "NetworkManager kept our DNS:" << error;
            return false;
        }
        const QJsonObject earlier = record.value(QLatin1String(earlierKey)).toObject();
        const bool unanswered = record.value(QLatin1String(unansweredKey)).toBool();
        if (sameConfig(current, earlier) && !unanswered)
            return true;
        if (!sameConfig(current, earlier)
            && !sameConfig(current, record.value(QLatin1String(oursKey)).toObject())) {
            logger.warning()
                << "NetworkManager's global DNS has changed since the hand-over and is left as it "
                   "is; before the hand-over it was"
                << described(earlier);
            return true;
        }
        calls->call(setGlobalDnsMessage(busValue(earlier).toMap()), setBackHandled);
        return true;
    });
}

/*
 * Checks a JSON activation object field by field and fills an InterfaceConfig, stopping at the
 * first field that fails and logging why. readInterfaceConfig calls the helpers in a fixed order:
 * the required keys, port and addresses first, then DNS, hop type and ranges, then the optional
 * tunnel values. Most optional readers share one rule: an absent key clears the member, a JSON
 * null leaves it as it was, and any other value must pass its check. isNumberOrRange is the shared
 * check for numeric text values.
 */
#include "daemon/interfaceconfigreader.h"

#include "runtime/logger.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonValue>
#include <QMetaEnum>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {
Logger logger(QStringLiteral("Daemon"));

// Upper bound on the length of a number or range text, dashes included.
constexpr int maxNumberTextLength = 21;
// Character cap on each I1 to I5 value.
constexpr int maxIParameterLength = 8192;
// Length the header protection key must decode to, in bytes.
constexpr int headerProtectionKeyBytes = 32;

// An absent key is only a debug line and a wrong type is an error; either way the member is left
// unchanged and the caller gives up.
bool readRequiredString(const QJsonObject& json, const QString& key, QString& member)
{
    const QJsonValue value = json.value(key);
    if (value.isUndefined()) {
        logger.debug() << key << " missing in the jsonConfig input";
        return false;
    }
    if (!value.isString()) {
        logger.error() << key << " is not a String";
        return false;
    }
    member = value.toString();
    return true;
}

bool readServerPort(const QJsonObject& json, InterfaceConfig& config)
{
    const QJsonValue value = json.value(QLatin1String("serverPort"));
    if (value.isUndefined()) {
        logger.debug() << "serverPort"
                       << " missing in the jsonConfig input";
        return false;
    }
    if (!value.isDouble()) {
        logger.error() << "serverPort"
                       << " is not a Double";
        return false;
    }
    // Out of range (NaN included) becomes INT_MIN, which the peer set-up refuses as a port.
    const double truncated = std::trunc(value.toDouble());
    // Example: 51820.9 truncates to 51820, while 1e12 falls outside int and becomes INT_MIN.
    if (truncated >= double(INT_MIN) && truncated <= double(INT_MAX))
        config.serverPort = int(truncated);
    else
        config.serverPort = INT_MIN;
    return true;
}

int readMtu(const QJsonObject& json)
{
    constexpr int defaultMtu = 1420;
    constexpr int minimumMtu = 1280;
    if (!json.contains(QLatin1String("deviceMTU")))
        return defaultMtu;
    // Only a string value counts: a JSON number's toString is empty, so it parses to 0 and gives
    // the default, as does text that is not a base-10 integer.
    const int mtu = json.value(QLatin1String("deviceMTU")).toString().toInt(nullptr, 10);
    if (mtu == 0)
        return defaultMtu;
    // Values below the floor are raised: "1000" gives 1280, "1500" stays 1500, and a negative
    // value also gives 1280.
    return std::max(mtu, minimumMtu);
}

bool readDnsServer(const QJsonObject& json, const QString& key, QString& member)
{
    // Absent means no resolver and is stored as a null string, which toWgConfigText reads as no
    // DNS line; a present value that is not a string, JSON null included, is an error.
    if (!json.contains(key)) {
        member = QString();
        return true;
    }
    const QJsonValue value = json.value(key);
    if (!value.isString()) {
        logger.error() << "dnsServer is not a string";
        return false;
    }
    member = value.toString();
    return true;
}

bool readHopType(const QJsonObject& json, InterfaceConfig& config)
{
    // Absent defaults to a single hop; present, it must name an enum key exactly, such as
    // "MultiHopExit".
    if (!json.contains(QLatin1String("hopType"))) {
        config.hopType = InterfaceConfig::SingleHop;
        return true;
    }
    const QJsonValue value = json.value(QLatin1String("hopType"));
    if (!value.isString()) {
        logger.error() << "hopType is not a string";
        return false;
    }
    const QString text = value.toString();
    const QMetaObject& metaObject = InterfaceConfig::staticMetaObject;
    const QMetaEnum hopTypes = metaObject.enumerator(metaObject.indexOfEnumerator("HopType"));
    bool ok = false;
    // The key is looked up as a C string, which would end at an embedded NUL and take the rest
    // of the text for nothing.
    const int hopType = text.contains(QChar(0)) ? -1 : hopTypes.keyToValue(text.toUtf8().constData(), &ok);
    if (!ok) {
        logger.error() << "hopType" << Logger::peerText(text) << "is not valid";
        return false;
    }
    config.hopType = InterfaceConfig::HopType(hopType);
    return true;
}

bool readRanges(const QJsonObject& json, InterfaceConfig& config)
{
    const QString key = QStringLiteral("allowedIPAddressRanges");
    const QJsonValue value = json.value(key);
    if (value.isUndefined()) {
        logger.error() << key << "missing in the jsonconfig input";
        return false;
    }
    if (!value.isArray()) {
        logger.error() << key << "is not an array";
        return false;
    }
    const QJsonArray ranges = value.toArray();
    // Each element must hold a string address, a numeric range and a boolean isIpv6, but only
    // address and range are stored.
    for (const QJsonValue& element : ranges) {
        if (!element.isObject()) {
            logger.error() << key << "must contain only objects";
            return false;
        }
        const QJsonObject range = element.toObject();
        const QJsonValue address = range.value(QLatin1String("address"));
        if (!address.isString()) {
            logger.error() << key << "objects must have a string address";
            return false;
        }
        const QJsonValue prefixLength = range.value(QLatin1String("range"));
        if (!prefixLength.isDouble()) {
            logger.error() << key << "object must have a numberic range";
            return false;
        }
        if (!range.value(QLatin1String("isIpv6")).isBool()) {
            logger.error() << key << "object must have a boolean isIpv6";
            return false;
        }
        // toInt(0) gives 0 for a range that is not a whole number, such as 24.5; ranges are
        // appended to whatever the list already holds.
        config.allowedIPAddressRanges.append(
            AddressPrefix(QHostAddress(address.toString()), prefixLength.toInt(0)));
    }
    // Longest prefix first, so that routes are added from the most specific one.
    std::sort(config.allowedIPAddressRanges.begin(), config.allowedIPAddressRanges.end(),
        [](const AddressPrefix& a, const AddressPrefix& b) { return a.prefixLength > b.prefixLength; });
    return true;
}

struct TextMember {
    const char* key;
    QString InterfaceConfig::*member;
};

bool readObfuscationValues(const QJsonObject& json, InterfaceConfig& config)
{
    static const TextMember values[] = {
        { "Jc", &InterfaceConfig::Jc },
        { "Jmin", &InterfaceConfig::Jmin },
        { "Jmax", &InterfaceConfig::Jmax },
        { "S1", &InterfaceConfig::S1 },
        { "S2", &InterfaceConfig::S2 },
        { "S3", &InterfaceConfig::S3 },
        { "S4", &InterfaceConfig::S4 },
        { "H1", &InterfaceConfig::H1 },
        { "H2", &InterfaceConfig::H2 },
        { "H3", &InterfaceConfig::H3 },
        { "H4", &InterfaceConfig::H4 },
    };
    for (const TextMember& entry : values) {
        const QString key = QLatin1String(entry.key);
        if (!json.contains(key)) {
            config.*entry.member = QString();
            continue;
        }
        const QJsonValue value = json.value(key);
        if (value.isNull())
            continue;
        // A non-string value reads as empty text and so fails the check below.
        const QString text = value.toString();
        // Only the H values may be ranges: "5-10" passes for H1 but fails for Jc.
        if (!isNumberOrRange(text, key.startsWith(QLatin1Char('H')))) {
            logger.error() << key << "is not a number";
            return false;
        }
        config.*entry.member = text;
    }
    return true;
}

bool readIParameters(const QJsonObject& json, InterfaceConfig& config)
{
    // Keys I1 to I5 only; a missing, non-string or empty one is skipped, and inserting a key
    // already in the map replaces its value.
    for (int i = 1; i <= 5; ++i) {
        const QString key = QStringLiteral("I%1").arg(i);
        const QString text = json.value(key).toString();
        if (text.isEmpty())
            continue;
        const bool tooLong = text.size() > maxIParameterLength;
        // Any character up to 0x1F, or 0x7F, is refused, line feed and tab included, which keeps
        // each value on one written line.
        const bool control = std::any_of(
            text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0x1F || c.unicode() == 0x7F; });
        if (tooLong || control) {
            logger.error() << key << "is too long or holds a control character";
            return false;
        }
        config.iParameters.insert(key, text);
    }
    return true;
}

bool readTimingValues(const QJsonObject& json, InterfaceConfig& config)
{
    static const TextMember values[] = {
        { "ContentPaddingAddition", &InterfaceConfig::ContentPaddingAddition },
        { "RekeyAfterTime", &InterfaceConfig::RekeyAfterTime },
        { "RekeyTimeout", &InterfaceConfig::RekeyTimeout },
        { "RejectAfterTime", &InterfaceConfig::RejectAfterTime },
        { "KeepaliveTimeout", &InterfaceConfig::KeepaliveTimeout },
        { "MaxHandshakeAttempts", &InterfaceConfig::MaxHandshakeAttempts },
        { "PersistentKeepalive", &InterfaceConfig::PersistentKeepalive },
    };
    for (const TextMember& entry : values) {
        const QString key = QLatin1String(entry.key);
        if (!json.contains(key)) {
            config.*entry.member = QString();
            continue;
        }
        const QJsonValue value = json.value(key);
        if (value.isNull())
            continue;
        // Unlike the H1 to H4 and Jc to S4 values, each of these may be a range, and each must be
        // a JSON string.
        if (!value.isString() || !isNumberOrRange(value.toString(), true)) {
            logger.error() << key << "is not a number or a range";
            return false;
        }
        config.*entry.member = value.toString();
    }
    return true;
}

bool readHeaderProtectionKey(const QJsonObject& json, InterfaceConfig& config)
{
    const QString key = QStringLiteral("HeaderProtectionKey");
    if (!json.contains(key)) {
        config.HeaderProtectionKey = QString();
        return true;
    }
    const QJsonValue value = json.value(key);
    if (value.isNull())
        return true;
    if (value.isString()) {
        // Strict decoding: a character outside the standard alphabet fails instead of being
        // skipped, and the result must be exactly 32 bytes; the text is stored, not the decoded
        // bytes.
        const auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
            QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.size() == headerProtectionKeyBytes) {
            config.HeaderProtectionKey = value.toString();
            return true;
        }
    }
    logger.error() << "HeaderProtectionKey is not a key";
    return false;
}

bool readSwitches(const QJsonObject& json, InterfaceConfig& config)
{
    static const TextMember values[] = {
        { "RandomTrailers", &InterfaceConfig::RandomTrailers },
        { "DisableCookies", &InterfaceConfig::DisableCookies },
    };
    for (const TextMember& entry : values) {
        const QString key = QLatin1String(entry.key);
        if (!json.contains(key)) {
            config.*entry.member = QString();
            continue;
        }
        const QJsonValue value = json.value(key);
        if (value.isNull())
            continue;
        if (!value.isBool()) {
            logger.error() << key << "is not a boolean";
            return false;
        }
        // Booleans are stored as on or off text, which toWgConfigText writes because it is not
        // empty.
        config.*entry.member = value.toBool() ? QStringLiteral("on") : QStringLiteral("off");
    }
    return true;
}
} // namespace

bool readInterfaceConfig(const QJsonObject& json, InterfaceConfig& config)
{
    // Each failure returns at once, so fields after the failing one keep their previous values.
    if (!readRequiredString(json, QStringLiteral("privateKey"), config.privateKey))
        return false;
    if (!readRequiredString(json, QStringLiteral("serverPublicKey"), config.serverPublicKey))
        return false;
    if (!readServerPort(json, config))
        return false;

    // Optional: absent or non-string gives a null string.
    config.serverPskKey = json.value(QLatin1String("serverPskKey")).toString();
    config.deviceMTU = readMtu(json);

    config.deviceIpv4Address = json.value(QLatin1String("deviceIpv4Address")).toString();
    config.deviceIpv6Address = json.value(QLatin1String("deviceIpv6Address")).toString();
    // At least one device address is required; toWgConfigText also returns empty without one.
    if (config.deviceIpv4Address.isNull() && config.deviceIpv6Address.isNull()) {
        logger.warning() << "no device addresses found in jsonConfig input";
        return false;
    }

    config.serverIpv4AddrIn = json.value(QLatin1String("serverIpv4AddrIn")).toString();
    config.serverIpv6AddrIn = json.value(QLatin1String("serverIpv6AddrIn")).toString();
    if (config.serverIpv4AddrIn.isNull() && config.serverIpv6AddrIn.isNull()) {
        logger.error() << "no server addresses found in jsonConfig input";
        return false;
    }

    config.serverIpv4Gateway = json.value(QLatin1String("serverIpv4Gateway")).toString();
    config.serverIpv6Gateway = json.value(QLatin1String("serverIpv6Gateway")).toString();

    if (!readDnsServer(json, QStringLiteral("primaryDnsServer"), config.primaryDnsServer))
        return false;
    if (!readDnsServer(json, QStringLiteral("secondaryDnsServer"), config.secondaryDnsServer))
        return false;
    if (!readHopType(json, config))
        return false;
    if (!readRanges(json, config))
        return false;

    // A missing or non-boolean value means false.
    config.allowLan = json.value(QLatin1String("allowLan")).toBool(false);

    // Evaluated left to right and short-circuited, so the first failing reader stops the rest.
    return readObfuscationValues(json, config) && readIParameters(json, config)
        && readTimingValues(json, config) && readHeaderProtectionKey(json, config)
        && readSwitches(json, config);
}

bool isNumberOrRange(const QString& text, bool allowRange)
{
    // Examples: "1420" passes; with allowRange, "10-20" passes while "-5", "5-" and "1-2-3" fail;
    // without it, any dash fails. No sign, space or decimal point is accepted.
    if (text.isEmpty() || text.size() > maxNumberTextLength)
        return false;
    int dashes = 0;
    for (QChar c : text) {
        if (allowRange && c == QLatin1Char('-'))
            ++dashes;
        else if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    if (dashes == 0)
        return true;
    if (dashes > 1)
        return false;
    return !text.startsWith(QLatin1Char('-')) && !text.endsWith(QLatin1Char('-'));
}

// A present key that is not an array, JSON null included, fails; on a bad element, the strings
// before it have already been appended.
bool readStringList(const QJsonObject& json, const QString& key, QStringList& list)
{
    if (!json.contains(key))
        return true;
    const QJsonValue value = json.value(key);
    if (!value.isArray()) {
        logger.error() << key << "is not an array";
        return false;
    }
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array) {
        if (!element.isString()) {
            logger.error() << key << "must contain only strings";
            return false;
        }
        list.append(element.toString());
    }
    return true;
}

/*
 * Tests how the daemon reads an interface configuration from a JSON object, and how it exports one
 * back to JSON and to a text config. The read test builds each input by merging a row's overrides
 * into a fixed base object and then deleting the row's listed keys. It sets any preset string
 * members on the config, calls readInterfaceConfig, and checks the result, the one expected log
 * line and the named members, each rendered as text by member(). Before each checked call,
 * takeRecordedLines is called and its result dropped, so the next take holds only lines from that
 * call. The smaller tests cover the number-or-range check, readStringList, the HopType meta data,
 * and the two exports.
 */
#include "daemon/interfaceconfig.h"
#include "daemon/interfaceconfigreader.h"
#include "recordinglogger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QTest>

namespace {
// Marker for a null QString, so a row can tell a null member from an empty one, as "empty device
// address is given" does.
const QString null = QStringLiteral("<null>");

// Null becomes the marker, while an empty string stays "", so both cases compare exactly.
QString text(const QString& value)
{
    return value.isNull() ? null : value;
}

// The members a row can name, as text.
QString member(const InterfaceConfig& config, const QString& name)
{
    // Each prefix is rendered by toString in stored order, with "/6" added for IPv6, so fd00::/8
    // shows as "fd00::/8/6" and a row can check order and protocol at once.
    if (name == QLatin1String("ranges")) {
        QStringList ranges;
        for (const AddressPrefix& range : config.allowedIPAddressRanges)
            ranges.append(range.toString() + (range.protocol() == QAbstractSocket::IPv6Protocol ? "/6" : ""));
        return ranges.join(QLatin1Char(' '));
    }
    // Each entry shows its key and the length of its value, not the value: an I2 of 8192
    // characters gives "I2=8192", and "<b 0x01>" gives 8.
    if (name == QLatin1String("iParameters")) {
        QStringList entries;
        for (auto it = config.iParameters.cbegin(); it != config.iParameters.cend(); ++it)
            entries.append(it.key() + QLatin1Char('=') + QString::number(it.value().size()));
        return entries.join(QLatin1Char(' '));
    }
    // hopType is shown as its integer value, so MultiHopExit reads as "2".
    if (name == QLatin1String("hopType"))
        return QString::number(config.hopType);
    if (name == QLatin1String("serverPort"))
        return QString::number(config.serverPort);
    if (name == QLatin1String("deviceMTU"))
        return QString::number(config.deviceMTU);
    if (name == QLatin1String("allowLan"))
        return config.allowLan ? QStringLiteral("true") : QStringLiteral("false");
    if (name == QLatin1String("excludedAddresses"))
        return config.excludedAddresses.join(QLatin1Char(' '));
    // The rest are string members, reached by name through pointers into config.
    const QHash<QString, const QString*> texts {
        { "privateKey", &config.privateKey },
        { "serverPskKey", &config.serverPskKey },
        { "deviceIpv4Address", &config.deviceIpv4Address },
        { "deviceIpv6Address", &config.deviceIpv6Address },
        { "primaryDnsServer", &config.primaryDnsServer },
        { "Jc", &config.Jc },
        { "H1", &config.H1 },
        { "ContentPaddingAddition", &config.ContentPaddingAddition },
        { "PersistentKeepalive", &config.PersistentKeepalive },
        { "HeaderProtectionKey", &config.HeaderProtectionKey },
        { "RandomTrailers", &config.RandomTrailers },
        { "DisableCookies", &config.DisableCookies },
    };
    const auto it = texts.constFind(name);
    // An unknown name gives text that matches no expected value, so a misspelt row fails instead
    // of passing.
    return it == texts.cend() ? QStringLiteral("<unknown member %1>").arg(name) : text(**it);
}

// Only these four members can be preset. QVERIFY2 fails the row and names the member when it is
// not one of them.
void setMember(InterfaceConfig& config, const QString& name, const QString& value)
{
    const QHash<QString, QString*> texts {
        { "Jc", &config.Jc },
        { "PersistentKeepalive", &config.PersistentKeepalive },
        { "HeaderProtectionKey", &config.HeaderProtectionKey },
        { "DisableCookies", &config.DisableCookies },
    };
    QVERIFY2(texts.contains(name), qPrintable(name));
    *texts.value(name) = value;
}

// Holds every key the reader requires, so each refusal row removes or spoils just one key. It has
// no deviceMTU, so the base row sees the default of 1420.
QJsonObject baseObject()
{
    return QJsonDocument::fromJson(R"({
        "type": "activate",
        "privateKey": "cHJpdmF0ZQ==",
        "serverPublicKey": "c2VydmVy",
        "serverPort": 51820,
        "deviceIpv4Address": "10.8.0.2/32",
        "serverIpv4AddrIn": "192.0.2.1",
        "allowedIPAddressRanges": [{"address": "0.0.0.0", "range": 0, "isIpv6": false}]
    })")
        .object();
}

using Members = QMap<QString, QString>;
using Lines = QMap<QString, QString>;

// Base64 of 32 bytes, 44 characters, which the reader accepts as a HeaderProtectionKey. The
// 16-byte version is refused.
const QString key32 = QString::fromLatin1(QByteArray(32, 'k').toBase64());
} // namespace

class TestInterfaceConfig : public QObject {
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void numberOrRange_data();
    void numberOrRange();
    void stringList();
    void hopTypeMetaObject();
    void exportJson();
    void exportText_data();
    void exportText();
};

void TestInterfaceConfig::read_data()
{
    QTest::addColumn<QByteArray>("overrides"); // merged into the base object; null removes a key...
    QTest::addColumn<QStringList>("removed"); // ...except for these keys, which are removed
    // Members set before reading, so a row can check whether the read keeps or clears them.
    QTest::addColumn<Members>("preset");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("log"); // "level|text", or empty for no line
    // Only the members named here are compared; all others go unchecked.
    QTest::addColumn<Members>("expected");

    const QStringList none;
    const Members nothing;
    // Refusal rows check only the false result and the log line, not the members.
    auto refused = [&](const char* name, const QByteArray& overrides, const QString& log) {
        QTest::newRow(name) << overrides << none << nothing << false << log << nothing;
    };
    // Starts from the unchanged base object and deletes the given keys.
    auto refusedWithout = [&](const char* name, const QStringList& removed, const QString& log) {
        QTest::newRow(name) << QByteArray("{}") << removed << nothing << false << log << nothing;
    };
    // Accepted rows expect no log line at all.
    auto accepted = [&](const char* name, const QByteArray& overrides, const Members& expected) {
        QTest::newRow(name) << overrides << none << nothing << true << QString() << expected;
    };

    // Jc is preset to "7" and comes back null, so a key missing from the input clears its member.
    // The optional members stay null, and deviceMTU falls back to 1420.
    QTest::newRow("base") << QByteArray("{}") << none << Members { { "Jc", "7" } } << true << QString()
                          << Members { { "privateKey", "cHJpdmF0ZQ==" }, { "serverPort", "51820" },
                                 { "serverPskKey", null }, { "deviceMTU", "1420" },
                                 { "deviceIpv6Address", null }, { "primaryDnsServer", null },
                                 { "hopType", "0" }, { "ranges", "0.0.0.0/0" }, { "allowLan", "false" },
                                 { "Jc", null }, { "iParameters", "" }, { "HeaderProtectionKey", null },
                                 { "RandomTrailers", null } };

    // Messages are compared character for character, including the doubled space.
    refusedWithout("no privateKey", { "privateKey" }, "debug|privateKey  missing in the jsonConfig input");
    refused("privateKey number", R"({"privateKey": 5})", "error|privateKey  is not a String");
    refusedWithout("no serverPublicKey", { "serverPublicKey" },
        "debug|serverPublicKey  missing in the jsonConfig input");
    refused("serverPublicKey null", R"({"serverPublicKey": null})", "error|serverPublicKey  is not a String");
    refusedWithout("no serverPort", { "serverPort" }, "debug|serverPort  missing in the jsonConfig input");
    refused("serverPort string", R"({"serverPort": "443"})", "error|serverPort  is not a Double");
    // "Bogus" is refused and Jc 4 would be too, yet only the hopType line is logged. The reader
    // stops at the first failure, and hopType is checked before Jc.
    refused("first failure stops", R"({"hopType": "Bogus", "Jc": 4})", "error|hopType Bogus is not valid");

    // A fractional port is cut toward zero, so 443.9 becomes 443.
    accepted("serverPort truncated", R"({"serverPort": 443.9})", { { "serverPort", "443" } });
    accepted("serverPort lowest", R"({"serverPort": 1})", { { "serverPort", "1" } });
    accepted("serverPort highest", R"({"serverPort": 65535})", { { "serverPort", "65535" } });
    // The port has no range check: 1 and 65535 pass, and so do values beyond int. 2147483648 and
    // -1e300 both come back as -2147483648.
    accepted("serverPort negative truncated", R"({"serverPort": -2147483648.9})",
        { { "serverPort", "-2147483648" } });
    accepted("serverPort int max", R"({"serverPort": 2147483647.5})", { { "serverPort", "2147483647" } });
    accepted("serverPort above int", R"({"serverPort": 2147483648})", { { "serverPort", "-2147483648" } });
    accepted("serverPort far below int", R"({"serverPort": -1e300})", { { "serverPort", "-2147483648" } });
    // A pskKey of the wrong type is ignored without a log line and left null.
    accepted("serverPskKey number", R"({"serverPskKey": 3})", { { "serverPskKey", null } });

    // The MTU is read only from a string, so the number 1380 leaves the default 1420.
    accepted("mtu string", R"({"deviceMTU": "1380"})", { { "deviceMTU", "1380" } });
    accepted("mtu number", R"({"deviceMTU": 1380})", { { "deviceMTU", "1420" } });
    // Positive or negative values below 1280 are raised to 1280. Zero, words and values beyond int
    // fall back to 1420. There is no upper bound, so 9000 stays.
    accepted("mtu below minimum", R"({"deviceMTU": "1000"})", { { "deviceMTU", "1280" } });
    accepted("mtu negative", R"({"deviceMTU": "-5"})", { { "deviceMTU", "1280" } });
    accepted("mtu zero", R"({"deviceMTU": "0"})", { { "deviceMTU", "1420" } });
    accepted("mtu word", R"({"deviceMTU": "big"})", { { "deviceMTU", "1420" } });
    accepted("mtu beyond int", R"({"deviceMTU": "99999999999"})", { { "deviceMTU", "1420" } });
    accepted("mtu large", R"({"deviceMTU": "9000"})", { { "deviceMTU", "9000" } });

    // Either device address is enough: with the IPv4 one removed, IPv6 alone passes and IPv4 stays
    // null.
    QTest::newRow("ipv6 device only")
        << QByteArray(R"({"deviceIpv6Address": "fd00::2"})") << QStringList { "deviceIpv4Address" } << nothing
        << true << QString() << Members { { "deviceIpv4Address", null }, { "deviceIpv6Address", "fd00::2" } };
    // Empty strings count as given, both for the device address and for the server endpoint.
    QTest::newRow("empty device address is given")
        << QByteArray(R"({"deviceIpv4Address": "", "serverIpv4AddrIn": ""})") << none << nothing << true
        << QString() << Members { { "deviceIpv4Address", "" }, { "deviceIpv6Address", null } };
    // A non-string address counts as no address. It is logged at warning level, yet the read still
    // fails.
    refused("device address number", R"({"deviceIpv4Address": 10})",
        "warning|no device addresses found in jsonConfig input");
    refusedWithout(
        "no endpoint", { "serverIpv4AddrIn" }, "error|no server addresses found in jsonConfig input");
    // A DNS key that is present must be a string. Unlike Jc, a null DNS value is refused rather
    // than kept.
    refused("dns null", R"({"primaryDnsServer": null})", "error|dnsServer is not a string");
    refused("secondary dns number", R"({"secondaryDnsServer": 1})", "error|dnsServer is not a string");

    // Hop type names must match exactly, including case, and the value must be a string, not the
    // enum number.
    accepted("hopType exit", R"({"hopType": "MultiHopExit"})", { { "hopType", "2" } });
    refused("hopType case", R"({"hopType": "multihopexit"})", "error|hopType multihopexit is not valid");
    refused("hopType number", R"({"hopType": 1})", "error|hopType is not a string");
    // Looked up as a C string, the text would end at the NUL and pass as the hop type before it.
    refused("hopType with a NUL", R"({"hopType": "SingleHop\u0000junk"})",
        QStringLiteral("error|hopType SingleHop\0junk is not valid"));
    refused("hopType ending in a NUL", R"({"hopType": "MultiHopExit\u0000"})",
        QStringLiteral("error|hopType MultiHopExit\0 is not valid"));
    // A client's text is bounded in the log, whatever its length.
    refused("hopType long", QByteArray(R"({"hopType": ")") + QByteArray(100000, 'x') + R"("})",
        QStringLiteral("error|hopType %1... (100000 characters) is not valid")
            .arg(QString(64, QLatin1Char('x'))));

    // The ranges key may hold an empty array but may not be missing.
    accepted("no ranges", R"({"allowedIPAddressRanges": []})", { { "ranges", "" } });
    // Ranges are stored by prefix length, longest first (32, 24, 0), whatever the input order.
    accepted("ranges longest first", R"({"allowedIPAddressRanges": [
                 {"address": "0.0.0.0", "range": 0, "isIpv6": false},
                 {"address": "192.0.2.7", "range": 32, "isIpv6": false},
                 {"address": "10.0.0.0", "range": 24, "isIpv6": false}]})",
        { { "ranges", "192.0.2.7/32 10.0.0.0/24 0.0.0.0/0" } });
    // A fractional range such as 24.5 comes out as prefix 0.
    accepted("range fraction",
        R"({"allowedIPAddressRanges": [{"address": "10.0.0.0", "range": 24.5, "isIpv6": false}]})",
        { { "ranges", "10.0.0.0/0" } });
    // The protocol comes from the address itself, so fd00:: is IPv6 although isIpv6 is false.
    accepted("isIpv6 is not looked at",
        R"({"allowedIPAddressRanges": [{"address": "fd00::", "range": 8, "isIpv6": false}]})",
        { { "ranges", "fd00::/8/6" } });
    refusedWithout("ranges missing", { "allowedIPAddressRanges" },
        "error|allowedIPAddressRanges missing in the jsonconfig input");
    refused(
        "ranges object", R"({"allowedIPAddressRanges": {}})", "error|allowedIPAddressRanges is not an array");
    refused("range not object", R"({"allowedIPAddressRanges": [1]})",
        "error|allowedIPAddressRanges must contain only objects");
    refused("range address number",
        R"({"allowedIPAddressRanges": [{"address": 1, "range": 8, "isIpv6": false}]})",
        "error|allowedIPAddressRanges objects must have a string address");
    refused("range text",
        R"({"allowedIPAddressRanges": [{"address": "10.0.0.0", "range": "8", "isIpv6": false}]})",
        "error|allowedIPAddressRanges object must have a numberic range");
    refused("isIpv6 text",
        R"({"allowedIPAddressRanges": [{"address": "10.0.0.0", "range": 8, "isIpv6": "yes"}]})",
        "error|allowedIPAddressRanges object must have a boolean isIpv6");

    // Only a JSON true sets allowLan. The text "true" leaves it false.
    accepted("allowLan", R"({"allowLan": true})", { { "allowLan", "true" } });
    accepted("allowLan text", R"({"allowLan": "true"})", { { "allowLan", "false" } });
    // excludedAddresses in the input is not read; the member stays empty.
    accepted("excluded ignored", R"({"excludedAddresses": ["192.0.2.9"]})", { { "excludedAddresses", "" } });

    // Jc must be a string of digits. A number, a range or an empty string is refused. H1 does
    // accept a range.
    accepted("Jc text", R"({"Jc": "4"})", { { "Jc", "4" } });
    refused("Jc number", R"({"Jc": 4})", "error|Jc is not a number");
    refused("Jc range", R"({"Jc": "1-2"})", "error|Jc is not a number");
    refused("Jc empty", R"({"Jc": ""})", "error|Jc is not a number");
    accepted("H1 range", R"({"H1": "1-2"})", { { "H1", "1-2" } });
    // A null Jc keeps the preset "7", while an absent Jc clears it, as the base row shows.
    QTest::newRow("Jc null keeps") << QByteArray(R"({"Jc": null})") << none << Members { { "Jc", "7" } }
                                   << true << QString() << Members { { "Jc", "7" } };

    // An I-value of up to 8192 characters is accepted, and one more character is refused.
    const QByteArray longest(8192, 'x');
    accepted("I2 longest", "{\"I2\": \"" + longest + "\"}", { { "iParameters", "I2=8192" } });
    refused(
        "I2 too long", "{\"I2\": \"" + longest + "x\"}", "error|I2 is too long or holds a control character");
    refused("I2 tab", R"({"I2": "a\tb"})", "error|I2 is too long or holds a control character");
    refused("I3 delete", R"({"I3": "a\u007fb"})", "error|I3 is too long or holds a control character");
    // I-values that are not strings or are empty are dropped without a log line. Here only I5
    // survives.
    accepted("I2 number", R"({"I2": 5, "I1": "", "I5": "<b 0x01>"})", { { "iParameters", "I5=8" } });

    // Timing keys such as ContentPaddingAddition and RekeyTimeout take a non-empty string holding
    // a number or a range.
    accepted(
        "timing range", R"({"ContentPaddingAddition": "5-10"})", { { "ContentPaddingAddition", "5-10" } });
    refused("timing number", R"({"ContentPaddingAddition": 5})",
        "error|ContentPaddingAddition is not a number or a range");
    refused("timing empty", R"({"RekeyTimeout": ""})", "error|RekeyTimeout is not a number or a range");
    // A null PersistentKeepalive keeps its preset "25". In the same row, HeaderProtectionKey is
    // absent, so its preset is cleared.
    QTest::newRow("keepalive null keeps, absent clears")
        << QByteArray(R"({"PersistentKeepalive": null})") << none
        << Members { { "PersistentKeepalive", "25" }, { "HeaderProtectionKey", key32 } } << true << QString()
        << Members { { "PersistentKeepalive", "25" }, { "HeaderProtectionKey", null } };

    accepted("header key", "{\"HeaderProtectionKey\": \"" + key32.toLatin1() + "\"}",
        { { "HeaderProtectionKey", key32 } });
    // The key must decode to 32 bytes from valid Base64 text. A 16-byte key, a '*' character, a
    // number or an empty string is refused.
    refused("header key short", "{\"HeaderProtectionKey\": \"" + QByteArray(16, 'k').toBase64() + "\"}",
        "error|HeaderProtectionKey is not a key");
    refused("header key bad character", "{\"HeaderProtectionKey\": \"*" + key32.mid(1).toLatin1() + "\"}",
        "error|HeaderProtectionKey is not a key");
    refused("header key number", R"({"HeaderProtectionKey": 32})", "error|HeaderProtectionKey is not a key");
    refused("header key empty", R"({"HeaderProtectionKey": ""})", "error|HeaderProtectionKey is not a key");

    // Switches map true to "on" and false to "off". Null keeps the preset, and text is refused.
    QTest::newRow("switches") << QByteArray(R"({"RandomTrailers": true, "DisableCookies": null})") << none
                              << Members { { "DisableCookies", "off" } } << true << QString()
                              << Members { { "RandomTrailers", "on" }, { "DisableCookies", "off" } };
    accepted("switch off", R"({"DisableCookies": false})", { { "DisableCookies", "off" } });
    refused("switch text", R"({"RandomTrailers": "on"})", "error|RandomTrailers is not a boolean");
}

void TestInterfaceConfig::read()
{
    QFETCH(QByteArray, overrides);
    QFETCH(QStringList, removed);
    QFETCH(Members, preset);
    QFETCH(bool, ok);
    QFETCH(QString, log);
    QFETCH(Members, expected);

    QJsonParseError error;
    // A row whose overrides fail to parse fails here, before anything is read.
    const QJsonObject changes = QJsonDocument::fromJson(overrides, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QJsonObject json = baseObject();
    // insert replaces any base value under the same key.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        json.insert(it.key(), it.value());
    // Keys are removed after merging, so a row could drop a key its overrides just set.
    for (const QString& key : removed)
        json.remove(key);

    InterfaceConfig config;
    // Presets go in before the read, so the read's keep-or-clear behaviour is what gets compared.
    for (auto it = preset.cbegin(); it != preset.cend(); ++it)
        setMember(config, it.key(), it.value());

    takeRecordedLines();
    QCOMPARE(readInterfaceConfig(json, config), ok);
    // Each row expects at most one log line from the read.
    QCOMPARE(takeRecordedLines(), log.isEmpty() ? QStringList() : QStringList { log });
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(member(config, it.key()), it.value());
    // Every line the logger holds must carry the Daemon module.
    for (const RecordedLine& line : std::as_const(recordedLines()))
        QCOMPARE(line.module, QStringLiteral("Daemon"));
}

void TestInterfaceConfig::numberOrRange_data()
{
    QTest::addColumn<QString>("text");
    // The result expected when ranges are allowed, then when they are not.
    QTest::addColumn<bool>("withRange");
    QTest::addColumn<bool>("withoutRange");

    // Only plain ASCII digits pass, optionally as two digit runs joined by one dash when ranges
    // are allowed. Signs, blanks, leading or trailing dashes and non-ASCII digits fail.
    QTest::newRow("range") << "1-2" << true << false;
    QTest::newRow("number") << "12" << true << true;
    QTest::newRow("leading zero") << "007" << true << true;
    QTest::newRow("leading dash") << "-1" << false << false;
    QTest::newRow("trailing dash") << "1-" << false << false;
    QTest::newRow("double dash") << "1--2" << false << false;
    QTest::newRow("two ranges") << "1-2-3" << false << false;
    QTest::newRow("empty") << "" << false << false;
    // The length limit covers the whole text, dash included: 21 characters pass and 22 fail, and
    // 10 + dash + 10 is 21.
    QTest::newRow("21 digits") << QString(21, '9') << true << true;
    QTest::newRow("22 digits") << QString(22, '9') << false << false;
    QTest::newRow("21 with dash") << QString(10, '1') + '-' + QString(10, '2') << true << false;
    QTest::newRow("blank") << "1 2" << false << false;
    QTest::newRow("sign") << "+1" << false << false;
    QTest::newRow("arabic digit") << QString::fromUtf8("\u0661") << false << false;
}

void TestInterfaceConfig::numberOrRange()
{
    QFETCH(QString, text);
    QFETCH(bool, withRange);
    QFETCH(bool, withoutRange);
    // The second argument decides whether "a-b" counts as valid.
    QCOMPARE(isNumberOrRange(text, true), withRange);
    QCOMPARE(isNumberOrRange(text, false), withoutRange);
}

void TestInterfaceConfig::stringList()
{
    // "apps" holds a number between two strings; "one" is a string, not an array.
    const QJsonObject json = QJsonDocument::fromJson(R"({"apps": ["a", 2, "c"], "one": "x"})").object();
    QStringList list { "kept" };
    takeRecordedLines();
    // A missing key is not an error and leaves the list as it was.
    QVERIFY(readStringList(json, "absent", list));
    QCOMPARE(list, QStringList { "kept" });
    // Entries are appended to the existing list. Reading stops at the first non-string and returns
    // false, leaving "a" already added.
    QVERIFY(!readStringList(json, "apps", list));
    QCOMPARE(list, (QStringList { "kept", "a" }));
    QVERIFY(!readStringList(json, "one", list));
    QCOMPARE(takeRecordedLines(),
        (QStringList { "error|apps must contain only strings", "error|one is not an array" }));
}

void TestInterfaceConfig::hopTypeMetaObject()
{
    // HopType is registered with Qt's meta-object system: 1 is MultiHopEntry and 2 is
    // MultiHopExit.
    const QMetaEnum hopTypes = QMetaEnum::fromType<InterfaceConfig::HopType>();
    QCOMPARE(hopTypes.keyToValue("MultiHopEntry"), 1);
    QCOMPARE(QByteArray(hopTypes.valueToKey(2)), QByteArray("MultiHopExit"));
    QCOMPARE(QByteArray(QMetaType::fromType<InterfaceConfig::HopType>().name()), "InterfaceConfig::HopType");
    // InterfaceConfig has a registered meta type, which exportText_data needs to use it as a
    // column.
    QCOMPARE(QByteArray(QMetaType::fromType<InterfaceConfig>().name()), "InterfaceConfig");
}

void TestInterfaceConfig::exportJson()
{
    InterfaceConfig config;
    QVERIFY(readInterfaceConfig(QJsonDocument::fromJson(R"({
        "privateKey": "cHJpdmF0ZQ==", "serverPublicKey": "c2VydmVy", "serverPort": 443,
        "deviceIpv4Address": "10.8.0.2", "serverIpv4AddrIn": "192.0.2.1", "hopType": "MultiHopEntry",
        "primaryDnsServer": "10.8.0.1", "serverIpv4Gateway": "10.8.0.1",
        "allowedIPAddressRanges": [{"address": "10.0.0.0", "range": 8, "isIpv6": false},
                                   {"address": "fd00::", "range": 8, "isIpv6": true}]})")
                                    .object(),
        config));
    // Set directly, because the reader does not take excludedAddresses from JSON.
    config.excludedAddresses = QStringList { "192.0.2.9" };

    QJsonObject json = config.toJson();
    QCOMPARE(json.value("hopType").toString(), "MultiHopEntry");
    // For a MultiHopEntry config, the export leaves out the DNS and gateway keys.
    for (const char* key :
        { "primaryDnsServer", "secondaryDnsServer", "serverIpv4Gateway", "serverIpv6Gateway" })
        QVERIFY2(!json.contains(key), key);
    // An unset MTU is exported as the number 1420, and an unset IPv6 device address as "".
    QCOMPARE(json.value("deviceMTU"), QJsonValue(1420));
    QCOMPARE(json.value("deviceIpv6Address"), QJsonValue(""));
    // Ranges are exported as objects, with isIpv6 set from the address.
    QCOMPARE(json.value("allowedIPAddressRanges").toArray().first().toObject(),
        (QJsonObject { { "address", "10.0.0.0" }, { "range", 8 }, { "isIpv6", false } }));
    QCOMPARE(
        json.value("allowedIPAddressRanges").toArray().last().toObject().value("isIpv6"), QJsonValue(true));
    QCOMPARE(json.value("excludedAddresses"), QJsonValue(QJsonArray { "192.0.2.9" }));

    // What the export writes reads back the same.
    InterfaceConfig back;
    // The exported object satisfies the reader. primaryDnsServer stays null because the entry
    // export left it out.
    QVERIFY(readInterfaceConfig(json, back));
    QCOMPARE(back.hopType, config.hopType);
    QCOMPARE(back.serverPort, 443);
    QCOMPARE(back.allowedIPAddressRanges, config.allowedIPAddressRanges);
    QVERIFY(back.primaryDnsServer.isNull());

    // For MultiHopExit, the export includes DNS and gateways, and the unset IPv6 gateway appears
    // as "".
    config.hopType = InterfaceConfig::MultiHopExit;
    json = config.toJson();
    QCOMPARE(json.value("primaryDnsServer"), QJsonValue("10.8.0.1"));
    QCOMPARE(json.value("serverIpv6Gateway"), QJsonValue(""));
}

void TestInterfaceConfig::exportText_data()
{
    QTest::addColumn<InterfaceConfig>("config");
    QTest::addColumn<Lines>("extra");
    QTest::addColumn<QString>("expected");

    // Its expected text shows the output rules. Jmin is written as JMin. I-values come out sorted
    // by key, although I2 was inserted first. The empty RekeyTimeout gets no line. Extra lines
    // come in key order at the end of [Interface]. The endpoint uses only the IPv4 server address.
    InterfaceConfig full;
    full.privateKey = "PRIV";
    full.deviceIpv4Address = "10.8.0.2/32";
    full.deviceIpv6Address = "fd00::2";
    full.serverIpv4Gateway = "10.8.0.1";
    full.serverIpv6Gateway = "fd00::1";
    full.primaryDnsServer = "10.8.0.1";
    full.serverPublicKey = "PUB";
    full.serverIpv4AddrIn = "192.0.2.1";
    full.serverIpv6AddrIn = "2001:db8::1";
    full.serverPort = 51820;
    full.Jc = "4";
    full.Jmin = "8";
    full.H4 = "5-9";
    full.iParameters = { { "I2", "<b 0x02>" }, { "I1", "<b 0x01>" } };
    full.RandomTrailers = "on";
    full.RekeyTimeout = "";
    full.allowedIPAddressRanges
        = { AddressPrefix(QHostAddress("10.0.0.0"), 8), AddressPrefix(QHostAddress("fd00::"), 8) };
    const QMap<QString, QString> extra { { "Zeta", "z" }, { "Alpha", "a" } };
    QTest::newRow("full") << full << extra
                          << "[Interface]\n"
                             "PrivateKey = PRIV\n"
                             "Address = 10.8.0.2/32, fd00::2\n"
                             "MTU = 1420\n"
                             "DNS = 10.8.0.1, fd00::1\n"
                             "Jc = 4\nJMin = 8\nH4 = 5-9\n"
                             "I1 = <b 0x01>\nI2 = <b 0x02>\n"
                             "RandomTrailers = on\n"
                             "Alpha = a\nZeta = z\n"
                             "\n[Peer]\n"
                             "PublicKey = PUB\n"
                             "Endpoint = 192.0.2.1:51820\n"
                             "AllowedIPs = 10.0.0.0/8, fd00::/8\n";

    // With MTU 0 there is no MTU line. DNS lists the primary and secondary servers, not the IPv4
    // gateway. With no IPv4 server address, the endpoint is ":0", even though an IPv6 one is set.
    InterfaceConfig bare;
    bare.privateKey = "PRIV";
    bare.deviceIpv6Address = "fd00::2";
    bare.deviceMTU = 0;
    bare.primaryDnsServer = "10.8.0.1";
    bare.secondaryDnsServer = "10.8.0.3";
    bare.serverIpv4Gateway = "10.8.0.9";
    bare.serverIpv6AddrIn = "2001:db8::1";
    QTest::newRow("bare") << bare << QMap<QString, QString>()
                          << "[Interface]\nPrivateKey = PRIV\nAddress = fd00::2\nDNS = 10.8.0.1, 10.8.0.3\n"
                             "\n[Peer]\nPublicKey = \nEndpoint = :0\nAllowedIPs = \n";

    // With neither device address set, the whole text is empty.
    InterfaceConfig noAddress = full;
    noAddress.deviceIpv4Address = QString();
    noAddress.deviceIpv6Address = QString();
    QTest::newRow("no device address") << noAddress << extra << QString();

    // A line feed anywhere in a value, an I-value, H1, an extra value or an extra key makes the
    // whole output empty.
    InterfaceConfig feed = full;
    feed.serverPublicKey = "PUB\nEndpoint = 198.51.100.1:1";
    QTest::newRow("line feed in key") << feed << extra << QString();
    feed = full;
    feed.iParameters.insert("I3", "a\nb");
    QTest::newRow("line feed in I-value") << feed << extra << QString();
    feed = full;
    feed.H1 = "1\n";
    QTest::newRow("line feed in H1") << feed << extra << QString();
    QTest::newRow("line feed in extra value")
        << full << QMap<QString, QString> { { "Alpha", "a\nPostUp = x" } } << QString();
    QTest::newRow("line feed in extra key")
        << full << QMap<QString, QString> { { "A\nB", "a" } } << QString();
}

void TestInterfaceConfig::exportText()
{
    QFETCH(InterfaceConfig, config);
    QFETCH(Lines, extra);
    QFETCH(QString, expected);
    // The extra map supplies additional key and value lines for the [Interface] section.
    QCOMPARE(config.toWgConfigText(extra), expected);
}

QTEST_GUILESS_MAIN(TestInterfaceConfig)
#include "tst_interfaceconfig.moc"

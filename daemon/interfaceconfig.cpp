/*
 * Turns a filled InterfaceConfig into two outputs: a JSON object for clients, and the text of a
 * WireGuard-style configuration with an [Interface] and a [Peer] section. Both use carriesDns to
 * decide which hop types hold gateway and DNS data. The text writer walks two tables of member
 * pointers, so each named optional value is checked and written by one loop. toWgConfigText first
 * scans every value it may write for a line feed and returns an empty string if it finds one,
 * before building any text.
 */
#include "daemon/interfaceconfig.h"

#include <QJsonArray>
#include <QMetaEnum>

#include <algorithm>

namespace {
// True for the hop that hands resolvers to the system, which is a single hop or the exit of two;
// an entry hop gets neither gateways nor DNS servers in the JSON.
bool carriesDns(InterfaceConfig::HopType hopType)
{
    return hopType == InterfaceConfig::SingleHop || hopType == InterfaceConfig::MultiHopExit;
}

QString hopTypeText(InterfaceConfig::HopType hopType)
{
    // The name comes from the Q_ENUM registration, so SingleHop is written as "SingleHop", the
    // same text the reader turns back with keyToValue; a value outside the enum gives a null key
    // and so an empty string.
    const QMetaEnum hopTypes = QMetaEnum::fromType<InterfaceConfig::HopType>();
    return QString::fromLatin1(hopTypes.valueToKey(hopType));
}

// Pairs a configuration key with a pointer to the QString member that holds it, so one table
// drives both the line-feed check and the writing.
struct NamedValue {
    const char* name;
    QString InterfaceConfig::*member;
};

// Written when not null.
const NamedValue obfuscationValues[] = {
    { "Jc", &InterfaceConfig::Jc },
    { "JMin", &InterfaceConfig::Jmin },
    { "JMax", &InterfaceConfig::Jmax },
    { "S1", &InterfaceConfig::S1 },
    { "S2", &InterfaceConfig::S2 },
    { "S3", &InterfaceConfig::S3 },
    { "S4", &InterfaceConfig::S4 },
    { "H1", &InterfaceConfig::H1 },
    { "H2", &InterfaceConfig::H2 },
    { "H3", &InterfaceConfig::H3 },
    { "H4", &InterfaceConfig::H4 },
};

// Written when not empty.
const NamedValue protocolValues[] = {
    { "HeaderProtectionKey", &InterfaceConfig::HeaderProtectionKey },
    { "ContentPaddingAddition", &InterfaceConfig::ContentPaddingAddition },
    { "RekeyAfterTime", &InterfaceConfig::RekeyAfterTime },
    { "RekeyTimeout", &InterfaceConfig::RekeyTimeout },
    { "RejectAfterTime", &InterfaceConfig::RejectAfterTime },
    { "KeepaliveTimeout", &InterfaceConfig::KeepaliveTimeout },
    { "MaxHandshakeAttempts", &InterfaceConfig::MaxHandshakeAttempts },
    { "RandomTrailers", &InterfaceConfig::RandomTrailers },
    { "DisableCookies", &InterfaceConfig::DisableCookies },
};

// Only a line feed counts, since it is the character that would end a key = value line early.
bool breaksLine(const QString& text)
{
    return text.contains(QLatin1Char('\n'));
}

// Example: line("MTU", "1420") gives "MTU = 1420" followed by a line feed.
QString line(const QString& name, const QString& value)
{
    return name + QStringLiteral(" = ") + value + QLatin1Char('\n');
}
} // namespace

QJsonObject InterfaceConfig::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("hopType"), hopTypeText(hopType));
    json.insert(QStringLiteral("privateKey"), privateKey);
    json.insert(QStringLiteral("deviceIpv4Address"), deviceIpv4Address);
    json.insert(QStringLiteral("deviceIpv6Address"), deviceIpv6Address);
    json.insert(QStringLiteral("serverPublicKey"), serverPublicKey);
    json.insert(QStringLiteral("serverPskKey"), serverPskKey);
    json.insert(QStringLiteral("serverIpv4AddrIn"), serverIpv4AddrIn);
    json.insert(QStringLiteral("serverIpv6AddrIn"), serverIpv6AddrIn);
    json.insert(QStringLiteral("serverPort"), serverPort);
    json.insert(QStringLiteral("deviceMTU"), deviceMTU);
    // Gateways and DNS servers are left out for an entry hop, so a client sees them only on the
    // hop that carries DNS.
    if (carriesDns(hopType)) {
        json.insert(QStringLiteral("serverIpv4Gateway"), serverIpv4Gateway);
        json.insert(QStringLiteral("serverIpv6Gateway"), serverIpv6Gateway);
        json.insert(QStringLiteral("primaryDnsServer"), primaryDnsServer);
        json.insert(QStringLiteral("secondaryDnsServer"), secondaryDnsServer);
    }

    QJsonArray ranges;
    for (const AddressPrefix& range : allowedIPAddressRanges) {
        // Same keys and shape the reader takes in allowedIPAddressRanges, with isIpv6 derived from
        // the address rather than stored.
        ranges.append(QJsonObject {
            { QStringLiteral("address"), range.address.toString() },
            { QStringLiteral("range"), range.prefixLength },
            { QStringLiteral("isIpv6"), range.protocol() == QAbstractSocket::IPv6Protocol },
        });
    }
    json.insert(QStringLiteral("allowedIPAddressRanges"), ranges);
    json.insert(QStringLiteral("excludedAddresses"), QJsonArray::fromStringList(excludedAddresses));
    json.insert(QStringLiteral("allowedDnsServers"), QJsonArray::fromStringList(allowedDnsServers));
    json.insert(QStringLiteral("vpnDisabledApps"), QJsonArray::fromStringList(vpnDisabledApps));
    return json;
}

QString InterfaceConfig::toWgConfigText(const QMap<QString, QString>& extraLines) const
{
    // Values are written unquoted, so a line feed inside one would add lines of its own.
    QStringList written { privateKey, deviceIpv4Address, deviceIpv6Address, serverIpv4Gateway,
        serverIpv6Gateway, serverPublicKey, serverIpv4AddrIn, serverIpv6AddrIn, primaryDnsServer,
        secondaryDnsServer };
    for (const NamedValue& value : obfuscationValues)
        written.append(this->*value.member);
    for (const NamedValue& value : protocolValues)
        written.append(this->*value.member);
    written += iParameters.keys();
    written += iParameters.values();
    written += extraLines.keys();
    written += extraLines.values();
    // Checked before any text is built, so a caller gets either the whole text or an empty string,
    // never a part of it.
    if (std::any_of(written.cbegin(), written.cend(), breaksLine))
        return QString();

    QStringList addresses;
    if (!deviceIpv4Address.isNull())
        addresses.append(deviceIpv4Address);
    if (!deviceIpv6Address.isNull())
        addresses.append(deviceIpv6Address);
    if (addresses.isEmpty())
        return QString();

    QString text = QStringLiteral("[Interface]\n");
    text += line(QStringLiteral("PrivateKey"), privateKey);
    text += line(QStringLiteral("Address"), addresses.join(QStringLiteral(", ")));
    // A zero MTU leaves the line out; the reader never stores zero, and falls back to 1420
    // instead.
    if (deviceMTU != 0)
        text += line(QStringLiteral("MTU"), QString::number(deviceMTU));
    if (!primaryDnsServer.isNull()) {
        QStringList dns { primaryDnsServer };
        if (!secondaryDnsServer.isNull())
            dns.append(secondaryDnsServer);
        if (serverIpv4Gateway == primaryDnsServer)
            dns.append(serverIpv6Gateway);
        text += line(QStringLiteral("DNS"), dns.join(QStringLiteral(", ")));
    }
    // This table is written when a member is not null, so a set but empty value still gives a
    // line; the protocol table further down skips empty values as well.
    for (const NamedValue& value : obfuscationValues) {
        if (!(this->*value.member).isNull())
            text += line(QLatin1String(value.name), this->*value.member);
    }
    // QMap iterates in key order, so I1 to I5 come out sorted whatever order they were inserted
    // in.
    for (auto it = iParameters.cbegin(); it != iParameters.cend(); ++it)
        text += line(it.key(), it.value());
    for (const NamedValue& value : protocolValues) {
        if (!(this->*value.member).isEmpty())
            text += line(QLatin1String(value.name), this->*value.member);
    }
    // Caller lines come last in the section and are not checked against names already written.
    for (auto it = extraLines.cbegin(); it != extraLines.cend(); ++it)
        text += line(it.key(), it.value());

    text += QStringLiteral("\n[Peer]\n");
    text += line(QStringLiteral("PublicKey"), serverPublicKey);
    text += line(
        QStringLiteral("Endpoint"), serverIpv4AddrIn + QLatin1Char(':') + QString::number(serverPort));
    QStringList ranges;
    for (const AddressPrefix& range : allowedIPAddressRanges)
        ranges.append(range.toString());
    // Ranges are joined in list order.
    text += line(QStringLiteral("AllowedIPs"), ranges.join(QStringLiteral(", ")));
    return text;
}

/*
 * Helpers that check and take apart IPv4 text from configuration: patterns for addresses, ports
 * and domains, checks that parse with QHostAddress, a netmask built from a prefix length, and a
 * host lookup. Every member is static and keeps no state. The checks go by the text alone; only
 * resolveHost may query the resolver.
 */
#include "runtime/networkutilities.h"

#include <QDebug>
#include <QHostAddress>
#include <QHostInfo>
#include <QStringList>

#include <algorithm>

QString NetworkUtilities::emptyAddress()
{
    return QString();
}

QString NetworkUtilities::emptyInterfaceName()
{
    return QString();
}

bool NetworkUtilities::hasIpv6Support()
{
    return false;
}

bool NetworkUtilities::lookupsAllowed()
{
    return true;
}

QRegularExpression NetworkUtilities::ipv4Regex()
{
    // Four parts of 0 to 255, each followed by a dot unless it ends the text; the lookahead
    // refuses a trailing dot.
    return QRegularExpression(QStringLiteral(R"(^((25[0-5]|(2[0-4]|1[0-9]|[1-9]|)[0-9])(\.(?!$)|$)){4}$)"));
}

QRegularExpression NetworkUtilities::ipv4WithPortRegex()
{
    return QRegularExpression(QStringLiteral(
        R"(^(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])\.){3}(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])(\:[0-9]{1,5}){0,1}$)"));
}

QRegExp NetworkUtilities::ipv4WithPrefixRegExp()
{
    return QRegExp(QStringLiteral(
        R"((?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])\.){3}(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])(\/[0-9]{1,2}){0,1})"));
}

QRegExp NetworkUtilities::ipv4NetworkRegExp()
{
    return QRegExp(QStringLiteral(R"(^(?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])\.){3}0$)"));
}

QRegExp NetworkUtilities::portRegExp()
{
    return QRegExp(QStringLiteral(
        R"(^()([1-9]|[1-5]?[0-9]{2,4}|6[1-4][0-9]{3}|65[1-4][0-9]{2}|655[1-2][0-9]|6553[1-5])$)"));
}

QRegExp NetworkUtilities::domainRegExp()
{
    return QRegExp(QStringLiteral(
        R"((((?!\-))(xn\-\-)?[a-z0-9\-_]{0,61}[a-z0-9]{1,1}\.)*(xn\-\-)?([a-z0-9\-]{1,61}|[a-z0-9\-]{1,30})\.[a-z]{2,})"));
}

QString NetworkUtilities::textBetween(const QString& text, const QString& start, const QString& end)
{
    const qsizetype startIndex = text.indexOf(start);
    if (startIndex < 0)
        return QString();
    const qsizetype from = startIndex + start.size();
    const qsizetype endIndex = text.indexOf(end, from);
    if (endIndex < 0 || endIndex <= from)
        return QString();
    return text.mid(from, endIndex - from).trimmed();
}

bool NetworkUtilities::isIPv4Address(const QString& text)
{
    // Only text with exactly three dots reaches QHostAddress, and the parsed address must then be
    // IPv4.
    if (text.isEmpty() || text.count(QLatin1Char('.')) != 3)
        return false;
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol;
}

bool NetworkUtilities::isIPv4WithPrefix(const QString& text)
{
    if (!text.contains(QLatin1Char('/')))
        return isIPv4Address(text);
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() != 2)
        return false;
    bool ok = false;
    const int prefix = parts.at(1).toInt(&ok, 10);
    if (!ok || prefix < 0 || prefix > 32)
        return false;
    return isIPv4Address(parts.at(0));
}

QString NetworkUtilities::addressPart(const QString& text)
{
    if (text.count(QLatin1Char('.')) != 3)
        return QString();
    return text.section(QLatin1Char('/'), 0, 0);
}

QString NetworkUtilities::netmaskFromPrefix(const QString& text)
{
    static const QString fullMask = QStringLiteral("255.255.255.255");
    if (!text.contains(QLatin1Char('/')))
        return fullMask;
    bool ok = false;
    const int prefix = text.split(QLatin1Char('/')).at(1).toInt(&ok, 10);
    // A prefix that does not parse gives the full mask, as does text with no slash; anything after
    // a second slash is ignored.
    if (!ok)
        return fullMask;
    // Shifting a 32-bit value by 32 or more is undefined; keep the count inside the word.
    const int bits = std::clamp(prefix, 0, 32);
    const quint32 mask = bits == 0 ? 0 : quint32(0xffffffffu << (32 - bits));
    return QStringLiteral("%1.%2.%3.%4")
        .arg((mask >> 24) & 0xff)
        .arg((mask >> 16) & 0xff)
        .arg((mask >> 8) & 0xff)
        .arg(mask & 0xff);
}

QString NetworkUtilities::resolveHost(const QString& host)
{
    QHostAddress address;
    // Literal IPv4 and IPv6 addresses come back unchanged, with no lookup.
    if (address.setAddress(host)
        && (address.protocol() == QAbstractSocket::IPv4Protocol
            || address.protocol() == QAbstractSocket::IPv6Protocol))
        return host;
    // Of several addresses only the first is returned; none gives an empty string.
    const QList<QHostAddress> addresses = QHostInfo::fromName(host).addresses();
    if (addresses.isEmpty()) {
        qDebug() << "Unable to resolve address for " << host;
        return QString();
    }
    return addresses.first().toString();
}

#include "daemon/addressprefix.h"

#include <QHash>

AddressPrefix::AddressPrefix(const QString& text)
{
    if (!text.contains(QLatin1Char('/'))) {
        address = QHostAddress(text);
        prefixLength = 999999;
    } else {
        const auto subnet = QHostAddress::parseSubnet(text);
        address = subnet.first;
        prefixLength = subnet.second;
    }
    if (address.protocol() == QAbstractSocket::IPv4Protocol && prefixLength > 31)
        prefixLength = 32;
    else if (address.protocol() == QAbstractSocket::IPv6Protocol && prefixLength > 127)
        prefixLength = 128;
}

AddressPrefix::AddressPrefix(const QHostAddress& address, int prefixLength)
    : address(address), prefixLength(prefixLength)
{
}

AddressPrefix::AddressPrefix(const QHostAddress& address)
    : address(address), prefixLength(address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128)
{
}

QString AddressPrefix::toString() const
{
    return QStringLiteral("%1/%2").arg(address.toString()).arg(prefixLength);
}

bool operator==(const AddressPrefix& a, const AddressPrefix& b)
{
    return a.address == b.address && a.prefixLength == b.prefixLength;
}

size_t qHash(const AddressPrefix& value, size_t seed)
{
    return qHash(value.address, seed) ^ static_cast<size_t>(static_cast<qint64>(value.prefixLength));
}

/*
 * Does the bit arithmetic on IPv4 and IPv6 prefixes. Masks are built from the prefix length
 * clamped to the family's width, and are applied to a 32-bit word for IPv4 and byte by byte for
 * IPv6. An address of neither family gets null masks and subtracts to itself. Range subtraction
 * halves a range in network form down to the excluded one, and subtractRanges applies each
 * exclusion in turn to every range left.
 */
#include "daemon/addressprefix.h"

#include <QHash>

#include <algorithm>
#include <utility>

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
    : address(address)
    , prefixLength(prefixLength)
{
}

AddressPrefix::AddressPrefix(const QHostAddress& address)
    : address(address)
    , prefixLength(address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128)
{
}

QString AddressPrefix::toString() const
{
    // Joined, not chained through arg(): an address text holds '%' before a numeric scope id.
    return address.toString() + QLatin1Char('/') + QString::number(prefixLength);
}

bool operator==(const AddressPrefix& a, const AddressPrefix& b)
{
    return a.address == b.address && a.prefixLength == b.prefixLength;
}

size_t qHash(const AddressPrefix& value, size_t seed)
{
    // Built from both fields, so values equal under operator== hash alike.
    return qHash(value.address, seed) ^ static_cast<size_t>(static_cast<qint64>(value.prefixLength));
}

namespace {
enum class Kind { IPv4, IPv6, Other };

Kind kindOf(const QHostAddress& address)
{
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol:
        return Kind::IPv4;
    case QAbstractSocket::IPv6Protocol:
        return Kind::IPv6;
    default:
        return Kind::Other;
    }
}

// Lengths outside the family's width come only from values built by hand; keeping them inside
// makes every shift and byte index below stay in bounds.
int boundedLength(int prefixLength, int width)
{
    return std::clamp(prefixLength, 0, width);
}

quint32 ipv4Netmask(int prefixLength)
{
    const int p = boundedLength(prefixLength, 32);
    // A length of 0 is handled apart because shifting a 32-bit value by 32 is undefined; 24 gives
    // ~0 << 8, which is 255.255.255.0.
    return p == 0 ? 0u : ~quint32(0) << (32 - p);
}

Q_IPV6ADDR ipv6Netmask(int prefixLength)
{
    const int p = boundedLength(prefixLength, 128);
    Q_IPV6ADDR mask {};
    // Whole bytes come first, then the leftover bits: 20 gives ff ff f0 00…, with 0xff << 4 cut to
    // 0xf0. At 128, p % 8 is 0, so no byte past the last is written.
    for (int i = 0; i < p / 8; ++i)
        mask[i] = 0xff;
    if (p % 8 != 0)
        mask[p / 8] = quint8(0xff << (8 - p % 8));
    return mask;
}

Q_IPV6ADDR complement(Q_IPV6ADDR bytes)
{
    for (int i = 0; i < 16; ++i)
        bytes[i] = quint8(~bytes[i]);
    return bytes;
}

// The range with every bit after its prefix cleared.
AddressPrefix networkForm(const AddressPrefix& range)
{
    // Addresses of neither family come back unchanged. For the two families the length is clamped
    // as well, so a length of 40 on an IPv4 address becomes 32.
    switch (kindOf(range.address)) {
    case Kind::IPv4: {
        const int p = boundedLength(range.prefixLength, 32);
        return AddressPrefix(QHostAddress(range.address.toIPv4Address() & ipv4Netmask(p)), p);
    }
    case Kind::IPv6: {
        const int p = boundedLength(range.prefixLength, 128);
        Q_IPV6ADDR bytes = range.address.toIPv6Address();
        const Q_IPV6ADDR mask = ipv6Netmask(p);
        for (int i = 0; i < 16; ++i)
            bytes[i] &= mask[i];
        return AddressPrefix(QHostAddress(bytes), p);
    }
    case Kind::Other:
        break;
    }
    return range;
}
} // namespace

AddressPrefix AddressPrefix::network() const
{
    return networkForm(*this);
}

QHostAddress AddressPrefix::netmask() const
{
    switch (kindOf(address)) {
    case Kind::IPv4:
        return QHostAddress(ipv4Netmask(prefixLength));
    case Kind::IPv6:
        return QHostAddress(ipv6Netmask(prefixLength));
    case Kind::Other:
        break;
    }
    return QHostAddress();
}

QHostAddress AddressPrefix::hostmask() const
{
    switch (kindOf(address)) {
    case Kind::IPv4:
        return QHostAddress(~ipv4Netmask(prefixLength));
    case Kind::IPv6:
        return QHostAddress(complement(ipv6Netmask(prefixLength)));
    case Kind::Other:
        break;
    }
    return QHostAddress();
}

QHostAddress AddressPrefix::broadcast() const
{
    switch (kindOf(address)) {
    case Kind::IPv4:
        return QHostAddress(address.toIPv4Address() | ~ipv4Netmask(prefixLength));
    case Kind::IPv6: {
        Q_IPV6ADDR bytes = address.toIPv6Address();
        const Q_IPV6ADDR host = complement(ipv6Netmask(prefixLength));
        for (int i = 0; i < 16; ++i)
            bytes[i] |= host[i];
        return QHostAddress(bytes);
    }
    case Kind::Other:
        break;
    }
    return QHostAddress();
}

bool AddressPrefix::contains(const QHostAddress& other) const
{
    const Kind kind = kindOf(address);
    if (kindOf(other) != kind)
        return false;
    // A length of 0 or below matches every address of the family and skips the mask work.
    if (prefixLength <= 0)
        return true;
    switch (kind) {
    case Kind::IPv4:
        return ((address.toIPv4Address() ^ other.toIPv4Address()) & ipv4Netmask(prefixLength)) == 0;
    case Kind::IPv6: {
        const Q_IPV6ADDR a = address.toIPv6Address();
        const Q_IPV6ADDR b = other.toIPv6Address();
        const Q_IPV6ADDR mask = ipv6Netmask(prefixLength);
        for (int i = 0; i < 16; ++i) {
            if ((a[i] ^ b[i]) & mask[i])
                return false;
        }
        return true;
    }
    case Kind::Other:
        break;
    }
    return false;
}

bool AddressPrefix::contains(const AddressPrefix& other) const
{
    // A range lies in this one when it is of the same family, no wider, and its address falls
    // inside.
    return kindOf(address) == kindOf(other.address) && other.prefixLength >= prefixLength
        && contains(other.address);
}

bool AddressPrefix::overlaps(const AddressPrefix& other) const
{
    // Prefixes either nest or are disjoint, so it is enough to ask the wider one whether it holds
    // the narrower one's address.
    if (prefixLength < other.prefixLength)
        return contains(other.address);
    return other.contains(address);
}

QList<AddressPrefix> AddressPrefix::halves() const
{
    if (kindOf(address) == Kind::IPv4) {
        if (prefixLength >= 32)
            return { *this };
        const int bit = std::max(prefixLength, 0);
        const quint32 lower = address.toIPv4Address();
        return { AddressPrefix(QHostAddress(lower), bit + 1),
            AddressPrefix(QHostAddress(lower | (quint32(1) << (31 - bit))), bit + 1) };
    }
    if (prefixLength >= 128)
        return { *this };
    const int bit = std::max(prefixLength, 0);
    const Q_IPV6ADDR lower = address.toIPv6Address();
    Q_IPV6ADDR upper = lower;
    // The bit after the prefix sits in byte bit / 8, at bit % 8 from the top: a /8 sets 0x80 in
    // byte 1.
    upper[bit / 8] |= quint8(0x80 >> (bit % 8));
    return { AddressPrefix(QHostAddress(lower), bit + 1), AddressPrefix(QHostAddress(upper), bit + 1) };
}

QList<AddressPrefix> AddressPrefix::subtractRange(const AddressPrefix& excluded) const
{
    const Kind kind = kindOf(address);
    if (kind == Kind::Other || kindOf(excluded.address) != kind || !overlaps(excluded))
        return { *this };
    if (excluded.contains(*this))
        return {};

    // Halving walks down the excluded range's bits, so both sides must be in network form to
    // meet it; every step lengthens the prefix by one, which bounds the walk by the width.
    const AddressPrefix target = networkForm(excluded);
    AddressPrefix current = networkForm(*this);
    QList<AddressPrefix> remaining;
    while (current.prefixLength < target.prefixLength) {
        const QList<AddressPrefix> h = current.halves();
        if (h.size() != 2)
            break;
        if (h[0].contains(target)) {
            remaining.append(h[1]);
            current = h[0];
        } else {
            remaining.append(h[0]);
            current = h[1];
        }
    }
    return remaining;
}

QList<AddressPrefix> AddressPrefix::subtractRanges(
    const QList<AddressPrefix>& ranges, const QList<AddressPrefix>& excluded)
{
    QList<AddressPrefix> result = ranges;
    // Each exclusion is applied to the list that the earlier ones left.
    for (const AddressPrefix& x : excluded) {
        QList<AddressPrefix> next;
        for (const AddressPrefix& r : std::as_const(result)) {
            if (!r.overlaps(x))
                next.append(r);
            else if (r.contains(x) && r != x)
                next.append(r.subtractRange(x));
            // Otherwise the exclusion covers the whole range.
        }
        result = next;
    }
    return result;
}

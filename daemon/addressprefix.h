/*
 * Declares a value type for an IP address with a prefix length, the masks and containment tests
 * computed from it, and the range subtraction built on them; equality and qHash let it key a QSet
 * or QHash.
 */
#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <cstddef>

class AddressPrefix {
public:
    AddressPrefix() = default;
    explicit AddressPrefix(const QString& text);
    AddressPrefix(const QHostAddress& address, int prefixLength);
    explicit AddressPrefix(const QHostAddress& address);

    QAbstractSocket::NetworkLayerProtocol protocol() const { return address.protocol(); }
    QString toString() const;
    // The range with every bit after its prefix cleared.
    AddressPrefix network() const;

    QHostAddress netmask() const;
    QHostAddress hostmask() const;
    QHostAddress broadcast() const;
    bool contains(const QHostAddress& other) const;
    bool contains(const AddressPrefix& other) const;
    bool overlaps(const AddressPrefix& other) const;
    QList<AddressPrefix> halves() const;
    // The smallest list of prefixes that covers this range except `excluded`.
    QList<AddressPrefix> subtractRange(const AddressPrefix& excluded) const;
    static QList<AddressPrefix> subtractRanges(
        const QList<AddressPrefix>& ranges, const QList<AddressPrefix>& excluded);

    // Kept as given, host bits included; network() gives the cleared form.
    QHostAddress address;
    // Defaults to 0; the constructor that takes an address alone sets 32 for IPv4 and 128
    // otherwise.
    int prefixLength = 0;
};

bool operator==(const AddressPrefix& a, const AddressPrefix& b);
inline bool operator!=(const AddressPrefix& a, const AddressPrefix& b)
{
    return !(a == b);
}
size_t qHash(const AddressPrefix& value, size_t seed = 0);

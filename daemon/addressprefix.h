#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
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

    QHostAddress address;
    int prefixLength = 0;
};

bool operator==(const AddressPrefix& a, const AddressPrefix& b);
inline bool operator!=(const AddressPrefix& a, const AddressPrefix& b) { return !(a == b); }
size_t qHash(const AddressPrefix& value, size_t seed = 0);

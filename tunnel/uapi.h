#pragma once

#include "daemon/addressprefix.h"
#include "tunnel/wireguardutils.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Where amneziawg-go listens for the interface; it creates the socket itself.
QString uapiSocketPath(const QString& ifname);

// True, with the 32 bytes in `bytes`, when `text` is strict standard Base64 of a WireGuard key.
bool decodeKey(const QString& text, QByteArray& bytes);

// The result number of a set reply; 22 (EINVAL) when it carries none or an unreadable one.
int uapiErrno(const QString& reply);

// The peers of a "get=1" reply in reply order. The reply holds the device's private key, so it is
// overwritten with zeros once it has been read.
QList<PeerReading> parsePeerReadings(QString& reply);

// One request and its reply on the socket at `socketPath`: the trimmed reply, or empty on failure.
// The encoded request is overwritten with zeros as soon as the socket has taken it.
QString uapiExchange(const QString& socketPath, const QString& request);

// An allowed range that can go to the device and to `ip` as it stands: a plain address of either
// family, without a scope, with a prefix length inside its family's bounds.
bool isUsableRange(const AddressPrefix& range);


#pragma once

#include "daemon/addressprefix.h"
#include "tunnel/wireguardutils.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

// Where amneziawg-go listens for the interface; it creates the socket itself.
QString uapiSocketPath(const QString& ifname);

// True, with the 32 bytes in `bytes`, when `text` is strict standard Base64 of a WireGuard key.
bool decodeKey(const QString& text, QByteArray& bytes);

// The result number of a set reply; 22 (EINVAL) when it carries none or an unreadable one.
int uapiErrno(const QString& reply);

// The peers of a "get=1" reply in reply order. The reply holds the device's private key, so it is
// overwritten with zeros once it has been read.
QList<PeerReading> parsePeerReadings(QString& reply);

// A UAPI request that carries key material. The keys go into the text as hex only once the whole
// text is known, written in place into its final buffer: a string that grows or a hex temporary
// would leave a copy of the key in freed memory. Text and key bytes are zero-filled at the end.
class KeyedRequest {
public:
    KeyedRequest() = default;
    KeyedRequest(const KeyedRequest&) = delete;
    KeyedRequest& operator=(const KeyedRequest&) = delete;
    ~KeyedRequest();

    // Nothing may be appended once text() has written the keys.
    void append(QStringView text) { request += text; }
    void append(const QString& text) { request += text; }
    // Takes the key over (`key` is left empty) and reserves its 64 hex digits at the current end.
    void appendKey(QByteArray& key);
    // The complete request; the key bytes are zero-filled once they stand in it.
    const QString& text();
    // Zero-fills the text and any key not yet written; the destructor does it too.
    void clear();

private:
    struct KeySlot {
        qsizetype position;
        QByteArray bytes;
    };
    QString request;
    QList<KeySlot> keys;
};

// One request and its reply on the socket at `socketPath`: the trimmed reply, or empty on failure.
// The encoded request is overwritten with zeros as soon as the socket has taken it.
QString uapiExchange(const QString& socketPath, const QString& request);

// An allowed range that can go to the device and to `ip` as it stands: a plain address of either
// family, without a scope, with a prefix length inside its family's bounds.
bool isUsableRange(const AddressPrefix& range);

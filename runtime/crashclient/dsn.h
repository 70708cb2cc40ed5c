#pragma once

#include <QByteArray>

// Where an envelope goes and how it is signed, read from a key-carrying DSN
// (scheme://KEY@HOST[:PORT][/PATH]/PROJECT).
struct Dsn {
    bool valid = false;
    QByteArray text; // as envelopes carry it, without a secret key
    QByteArray envelopeUrl;
    QByteArray authHeader;

    static Dsn parse(const QByteArray& text);
};

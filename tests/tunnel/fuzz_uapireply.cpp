// Replies come from another program; no byte sequence may crash their reading.
#include "tunnel/uapi.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QString reply = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    uapiErrno(reply);
    const QList<PeerReading> readings = parsePeerReadings(reply);
    for (const PeerReading& reading : readings) {
        if (reading.publicKey.isEmpty())
            __builtin_trap();
    }
    for (QChar c : reply) {
        if (!c.isNull())
            __builtin_trap();
    }
    return 0;
}

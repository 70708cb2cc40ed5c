// Replies come from another program; no byte sequence may crash their reading or reach an undefined
// conversion, and what is read must be a plausible counter.
#include "tunnel/uapi.h"

#include <QtGlobal>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Unreadable replies are logged; a line per input would drown the fuzzer's own output.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QString reply = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    uapiErrno(reply);
    const QList<PeerReading> readings = parsePeerReadings(reply);
    for (const PeerReading& reading : readings) {
        if (reading.publicKey.isEmpty())
            __builtin_trap();
        if (reading.lastHandshakeMs < 0 || reading.rxBytes < 0 || reading.txBytes < 0)
            __builtin_trap();
    }
    for (QChar c : reply) {
        if (!c.isNull())
            __builtin_trap();
    }
    return 0;
}

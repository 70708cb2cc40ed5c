#include "runtime/networkutilities.h"
#include "runtime/toolrunner.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QHostAddress address = parseHostAddress(text);
    if (!address.isNull() && !address.scopeId().isEmpty())
        __builtin_trap();
    const QString mask = NetworkUtilities::netmaskFromPrefix(text);
    if (!NetworkUtilities::isIPv4Address(mask))
        __builtin_trap();
    NetworkUtilities::isIPv4WithPrefix(text);
    NetworkUtilities::addressPart(text);
    const qsizetype half = text.size() / 2;
    NetworkUtilities::textBetween(text, text.left(1), text.mid(half, 1));
    return 0;
}

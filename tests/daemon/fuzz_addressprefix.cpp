// Range arithmetic on whatever an address prefix can hold: every operation must stay defined
// (the sanitizers watch shifts and indexes) and subtraction must end and leave no excluded address.

#include "daemon/addressprefix.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
struct Input {
    const uint8_t* data;
    size_t size;

    template <typename T> T take()
    {
        T value {};
        const size_t n = size < sizeof(T) ? size : sizeof(T);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

AddressPrefix takePrefix(Input& input)
{
    const uint8_t kind = input.take<uint8_t>() % 3;
    // Mostly near the family's bounds, sometimes anything an int holds.
    const int8_t nearLength = input.take<int8_t>();
    const int32_t anyLength = input.take<int32_t>();
    const int length = (nearLength & 1) ? anyLength : nearLength;
    if (kind == 0)
        return AddressPrefix(QHostAddress(input.take<quint32>()), length);
    if (kind == 1) {
        Q_IPV6ADDR bytes;
        for (auto& byte : bytes.c)
            byte = input.take<uint8_t>();
        return AddressPrefix(QHostAddress(bytes), length);
    }
    return AddressPrefix(QHostAddress(), length);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input input { data, size };
    const AddressPrefix a = takePrefix(input);
    const AddressPrefix b = takePrefix(input);

    (void)a.netmask();
    (void)a.hostmask();
    (void)a.broadcast();
    (void)a.contains(b);
    (void)a.contains(b.address);
    (void)a.overlaps(b);
    (void)a.halves();

    const QList<AddressPrefix> rest = a.subtractRange(b);
    const QList<AddressPrefix> restOfAll = AddressPrefix::subtractRanges({ a, b }, { b });
    for (const AddressPrefix& piece : rest + restOfAll) {
        if (b.contains(piece) && b.protocol() != QAbstractSocket::UnknownNetworkLayerProtocol)
            __builtin_trap();
    }
    return 0;
}

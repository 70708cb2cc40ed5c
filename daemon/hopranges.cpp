#include "daemon/hopranges.h"

#include "runtime/toolrunner.h"

#include <algorithm>

namespace {
// The exit hop's packets to its server go through the entry hop only while the device hands them to
// the entry peer: an exit range that holds the server at least as narrowly as the entry hop's chained
// range would take them back to the exit peer itself, in a loop.
bool exitLeavesToEntry(const InterfaceConfig& exit, const InterfaceConfig& entry, const AddressPrefix& range)
{
    const QHostAddress exitServer = hopServerAddress(exit);
    if (!range.contains(exitServer))
        return false;
    return std::any_of(entry.allowedIPAddressRanges.cbegin(), entry.allowedIPAddressRanges.cend(),
        [&](const AddressPrefix& chained) {
            return isChainedRange(entry, chained) && chained.contains(exitServer)
                && chained.prefixLength <= range.prefixLength;
        });
}

bool entryLeavesToExit(const InterfaceConfig& entry, const InterfaceConfig& exit, const AddressPrefix& range)
{
    return std::any_of(exit.allowedIPAddressRanges.cbegin(), exit.allowedIPAddressRanges.cend(),
        [&](const AddressPrefix& exitRange) {
            return exitRange.network() == range.network() && !exitLeavesToEntry(exit, entry, exitRange);
        });
}
} // namespace

QHostAddress hopServerAddress(const InterfaceConfig& hop)
{
    const QHostAddress address = parseHostAddress(hop.serverIpv4AddrIn);
    return address.isNull() ? parseHostAddress(hop.serverIpv6AddrIn) : address;
}

bool isChainedRange(const InterfaceConfig& hop, const AddressPrefix& range)
{
    return hop.hopType == InterfaceConfig::MultiHopEntry && !range.contains(hopServerAddress(hop));
}

QList<AddressPrefix> heldRanges(const InterfaceConfig& hop, const InterfaceConfig* partner)
{
    QList<AddressPrefix> held;
    for (const AddressPrefix& range : hop.allowedIPAddressRanges) {
        bool leaves = false;
        if (partner && hop.hopType == InterfaceConfig::MultiHopExit
            && partner->hopType == InterfaceConfig::MultiHopEntry)
            leaves = exitLeavesToEntry(hop, *partner, range);
        else if (partner && hop.hopType == InterfaceConfig::MultiHopEntry
            && partner->hopType == InterfaceConfig::MultiHopExit)
            leaves = entryLeavesToExit(hop, *partner, range);
        if (!leaves)
            held.append(range);
    }
    return held;
}

bool holdsNetwork(const QList<AddressPrefix>& ranges, const AddressPrefix& range)
{
    const AddressPrefix network = range.network();
    return std::any_of(ranges.cbegin(), ranges.cend(),
        [&network](const AddressPrefix& held) { return held.network() == network; });
}

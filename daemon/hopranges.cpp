#include "daemon/hopranges.h"

#include "runtime/toolrunner.h"

#include <algorithm>

namespace {
AddressPrefix hostRange(const QHostAddress& address)
{
    return AddressPrefix(address, address.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32);
}

// The exit server, when the entry hop's ranges hold it and can carry it there: null otherwise.
QHostAddress chainedExitServer(const InterfaceConfig& entry, const InterfaceConfig& exit)
{
    const QHostAddress server = hopServerAddress(exit);
    if (server.isNull() || !isChainedRange(entry, hostRange(server)))
        return QHostAddress();
    const bool held = std::any_of(entry.allowedIPAddressRanges.cbegin(), entry.allowedIPAddressRanges.cend(),
        [&](const AddressPrefix& range) { return range.contains(server); });
    return held ? server : QHostAddress();
}

// The longest prefix among `ranges` that holds `address` and passes `counts`; -1 when none does.
template <typename Counts>
int longestHolding(const QList<AddressPrefix>& ranges, const QHostAddress& address, Counts counts)
{
    int longest = -1;
    for (const AddressPrefix& range : ranges) {
        if (range.contains(address) && counts(range))
            longest = std::max(longest, range.prefixLength);
    }
    return longest;
}

QList<AddressPrefix> exitHeld(const InterfaceConfig& exit, const InterfaceConfig& entry)
{
    const QHostAddress server = chainedExitServer(entry, exit);
    if (server.isNull())
        return exit.allowedIPAddressRanges;
    const AddressPrefix host = hostRange(server);
    QList<AddressPrefix> held;
    for (const AddressPrefix& range : exit.allowedIPAddressRanges) {
        if (range.network() != host)
            held.append(range);
    }
    return held;
}

// Whether one of `ranges` holds a range: by its networks and the few prefix lengths among them, so
// that thousands of ranges on both sides cost thousands of look-ups, not millions of comparisons.
class RangeCover {
public:
    explicit RangeCover(const QList<AddressPrefix>& ranges)
        : networks(networksOf(ranges))
    {
        for (const AddressPrefix& range : ranges)
            lengths[range.protocol() == QAbstractSocket::IPv6Protocol].insert(range.prefixLength);
    }

    bool covers(const AddressPrefix& range) const
    {
        for (int length : lengths[range.protocol() == QAbstractSocket::IPv6Protocol]) {
            if (length <= range.prefixLength
                && networks.contains(AddressPrefix(range.address, length).network()))
                return true;
        }
        return false;
    }

private:
    QSet<AddressPrefix> networks;
    QSet<int> lengths[2];
};

QList<AddressPrefix> entryHeld(const InterfaceConfig& entry, const InterfaceConfig& exit)
{
    const QList<AddressPrefix> exitRanges = exitHeld(exit, entry);
    const RangeCover exitCover(exitRanges);
    QList<AddressPrefix> held;
    for (const AddressPrefix& range : entry.allowedIPAddressRanges) {
        if (!exitCover.covers(range))
            held.append(range);
    }

    // The device hands a packet to the peer with the longest range that holds its destination: the
    // exit hop's own packets must find the entry peer there, not the exit peer itself.
    const QHostAddress server = chainedExitServer(entry, exit);
    if (server.isNull())
        return held;
    const int entryLongest = longestHolding(
        held, server, [&](const AddressPrefix& range) { return isChainedRange(entry, range); });
    const int exitLongest = longestHolding(exitRanges, server, [](const AddressPrefix&) { return true; });
    if (entryLongest <= exitLongest)
        held.prepend(hostRange(server));
    return held;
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
    if (partner && hop.hopType == InterfaceConfig::MultiHopExit
        && partner->hopType == InterfaceConfig::MultiHopEntry)
        return exitHeld(hop, *partner);
    if (partner && hop.hopType == InterfaceConfig::MultiHopEntry
        && partner->hopType == InterfaceConfig::MultiHopExit)
        return entryHeld(hop, *partner);
    return hop.allowedIPAddressRanges;
}

bool chainCarries(
    const InterfaceConfig& entry, const QList<AddressPrefix>& held, const QHostAddress& exitServer)
{
    return !exitServer.isNull() && std::any_of(held.cbegin(), held.cend(), [&](const AddressPrefix& range) {
        return isChainedRange(entry, range) && range.contains(exitServer);
    });
}

QSet<AddressPrefix> networksOf(const QList<AddressPrefix>& ranges)
{
    QSet<AddressPrefix> networks;
    networks.reserve(ranges.size());
    for (const AddressPrefix& range : ranges)
        networks.insert(range.network());
    return networks;
}

#pragma once

#include "daemon/addressprefix.h"
#include "daemon/interfaceconfig.h"

#include <QHostAddress>
#include <QList>

// An entry hop and an exit hop share the one tunnel device. On it a range belongs to one peer only
// (the last one given it takes it), and its route and chain rule to one hop: these decide which.

// The address the hop's peer is reached at.
QHostAddress hopServerAddress(const InterfaceConfig& hop);

// An entry hop's range that also carries the device's own packets (the exit hop's, to the exit
// server). Not one that holds the entry server itself: its packets would be sent into the tunnel
// to that very server.
bool isChainedRange(const InterfaceConfig& hop, const AddressPrefix& range);

// The ranges of `hop` that its peer, routes and chain rules take, beside `partner`, the other hop
// of the chain when one is up (null otherwise). A range both hops list stays with the exit hop, so
// that the user's traffic goes through the chain; but the exit hop leaves to the entry hop any range
// that would take its own packets to the exit server away from the entry hop's chained range.
QList<AddressPrefix> heldRanges(const InterfaceConfig& hop, const InterfaceConfig* partner);

// Whether `ranges` holds a range with the same network (one route, one allowed range on the device).
bool holdsNetwork(const QList<AddressPrefix>& ranges, const AddressPrefix& range);

#pragma once

#include "daemon/addressprefix.h"
#include "daemon/interfaceconfig.h"

#include <QHostAddress>
#include <QList>
#include <QSet>

// An entry hop and an exit hop share the one tunnel device. On it a range belongs to one peer only
// (the last one given it takes it), and its route to one hop: these decide which.

// The address the hop's peer is reached at.
QHostAddress hopServerAddress(const InterfaceConfig& hop);

// An entry hop's range that can carry the device's own packets (the exit hop's, to the exit
// server). Not one that holds the entry server itself: its packets would be sent into the tunnel
// to that very server.
bool isChainedRange(const InterfaceConfig& hop, const AddressPrefix& range);

// The ranges of `hop` that its peer and routes take, beside `partner`, the other hop
// of the chain when one is up (null otherwise). The user's traffic goes through the chain: a range
// of the entry hop that lies inside one of the exit hop (or equals it) is the exit hop's. The exit
// server's own address is the entry hop's whenever the entry hop's ranges hold it: the entry hop
// then holds it as a range of its own, chained, unless a chained range of its own already takes it
// on the device, and the exit hop leaves its range of that one address to the entry hop.
QList<AddressPrefix> heldRanges(const InterfaceConfig& hop, const InterfaceConfig* partner);

// Whether the entry hop, holding `held`, takes the exit hop's packets to `exitServer` through the
// tunnel.
bool chainCarries(
    const InterfaceConfig& entry, const QList<AddressPrefix>& held, const QHostAddress& exitServer);

// The networks of `ranges` (one route, one allowed range on the device each).
QSet<AddressPrefix> networksOf(const QList<AddressPrefix>& ranges);

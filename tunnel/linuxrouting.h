#pragma once

#include "daemon/addressprefix.h"

#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QString>

// Policy routing of the tunnel: unmarked packets go to table 37799, the device's own (marked) packets
// keep the main table, except those for a chained server. What these set up lives in the kernel only.
bool installRoutingRules(const QString& family);
bool setupRouting();
// Removes every rule at the tunnel's priorities, however many there are, and the tunnel table.
void teardownRouting();
// Tunnel routes (a route's `source`, null for the kernel's choice, is the address the range's server
// knows the client by). Routes of one step go to `ip` in batches: a few runs per family, each
// family's commands in their order, every failing command logged on its own line.
struct TunnelRoute {
    AddressPrefix prefix;
    QHostAddress source;
};
// Up to the first route that fails: its index, or -1 when all were added. IPv6 routes refused
// because IPv6 is off are skipped with a warning, their indexes put in `skipped`.
qsizetype addTunnelRoutes(const QString& ifname, const QList<TunnelRoute>& routes, QSet<qsizetype>* skipped);
// Every route is tried; the indexes of those that could not be deleted come back.
QSet<qsizetype> removeTunnelRoutes(const QString& ifname, const QList<AddressPrefix>& prefixes);
// The chain rule of a server the device reaches through its own tunnel: the device's packets for that
// one address look up the tunnel table. Added and deleted by its exact selectors; the kernel refuses
// a second equal rule, so the caller keeps what it added.
bool addChainRule(const QHostAddress& server);
// False, logged, when the rule is still there afterwards.
bool removeChainRule(const QHostAddress& server);

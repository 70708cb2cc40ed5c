#pragma once

#include "daemon/addressprefix.h"

#include <QHostAddress>
#include <QString>

// Policy routing of the tunnel: unmarked packets go to table 37799, the device's own (marked) packets
// keep the main table, except those for a chained range. What these set up lives in the kernel only.
bool installRoutingRules(const QString& family);
bool setupRouting();
// Removes every rule at the tunnel's priorities, however many there are, and the tunnel table.
void teardownRouting();
// `source` (null: the kernel's choice) is the address the range's server knows the client by.
// `skipped`, when given, tells whether the route was left out because IPv6 is off.
bool addTunnelRoute(const QString& ifname, const AddressPrefix& prefix,
    const QHostAddress& source = QHostAddress(), bool* skipped = nullptr);
bool removeTunnelRoute(const QString& ifname, const AddressPrefix& prefix);
// The rule that takes the device's own packets for the range through the tunnel as well, as an
// entry hop carries the exit hop's packets to the exit server. Added and deleted by its exact
// selectors; the kernel refuses a second equal rule, so the caller keeps what it added.
bool addChainRule(const AddressPrefix& prefix);
bool removeChainRule(const AddressPrefix& prefix);

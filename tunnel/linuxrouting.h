#pragma once

#include "daemon/addressprefix.h"

#include <QHostAddress>
#include <QString>

// Policy routing of the tunnel: unmarked packets go to table 37799, the device's own (marked) packets
// keep the main table, except those for a chained range. What these set up lives in the kernel only.
bool installRoutingRules(const QString& family);
bool setupRouting();
void teardownRouting();
// `source` (null: the kernel's choice) is the address the range's server knows the client by.
// `chained`: the device's own packets for the range go through the tunnel as well, as an entry
// hop carries the exit hop's packets to the exit server.
bool addTunnelRoute(const QString& ifname, const AddressPrefix& prefix,
    const QHostAddress& source = QHostAddress(), bool chained = false);
bool removeTunnelRoute(const QString& ifname, const AddressPrefix& prefix, bool chained = false);

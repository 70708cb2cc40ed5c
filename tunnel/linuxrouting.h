#pragma once

#include "daemon/addressprefix.h"

#include <QString>

// Policy routing of the tunnel: unmarked packets go to table 37799, the device's own (marked) packets
// keep the main table. What these set up lives in the kernel only.
bool installRoutingRules(const QString& family);
bool setupRouting();
void teardownRouting();
bool addTunnelRoute(const QString& ifname, const AddressPrefix& prefix);
bool removeTunnelRoute(const QString& ifname, const AddressPrefix& prefix);

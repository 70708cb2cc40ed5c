#pragma once

#include "dns/dnsstatefile.h"

#include <QHostAddress>
#include <QList>

// The NetworkManager back end: its global DNS configuration holds the tunnel's servers while the
// hand-over lasts. The record keeps the value it held before, and the give-back sets that value
// back while the property still holds ours.
enum class NetworkManagerHandOver { Done, Failed, SetInItsFiles };

// NetworkManager is on the bus and writes the system's resolver configuration itself.
bool networkManagerTakesGlobalDns();
NetworkManagerHandOver handOverToNetworkManager(const QList<QHostAddress>& servers);
bool setNetworkManagerDns(const QList<QHostAddress>& servers);
GiveBack restoreNetworkManagerSync(int budgetMs);

#pragma once

#include "dns/dnsdbus.h"
#include "dns/dnsstatefile.h"

#include <QHostAddress>
#include <QList>

#include <functional>
#include <memory>

// The NetworkManager back end: its global DNS configuration holds the tunnel's servers while the
// hand-over lasts. The record keeps the value it held before, and the give-back sets that value
// back while the property still holds ours. Every call of the service goes through the event loop.
enum class NetworkManagerHandOver { Done, Failed, SetInItsFiles };

// Whether NetworkManager is on the bus and writes the system's resolver configuration itself.
void askWhetherNetworkManagerTakesGlobalDns(QObject* context, std::function<void(bool)> answer);
// `done` once NetworkManager has answered, unless `isCurrent` says the hand-over has ended by then.
void handOverToNetworkManager(QObject* context, const QList<QHostAddress>& servers,
    std::function<bool()> isCurrent, std::function<void(NetworkManagerHandOver)> done);
void giveBackNetworkManager(const std::shared_ptr<DnsCalls>& calls);

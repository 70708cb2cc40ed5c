#pragma once

#include "tunnel/chainedserver.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

// What the kill-switch table is built from; LinuxDaemon fills it from the hop configuration.
struct FirewallSettings {
    QString interfaceName;
    QList<QHostAddress> dnsServers;
    QList<QHostAddress> deviceAddresses;
    bool allowLan = false;
    bool ipv6Routed = false;
    int resolverUid = -1;
};

// The uid of "systemd-resolve", or -1.
int lookupResolverUid();
// `family` is a QAbstractSocket::NetworkLayerProtocol value (0 IPv4, 1 IPv6).
QString joinAddresses(const QList<QHostAddress>& addresses, int family);
QByteArray buildRuleset(const FirewallSettings& settings);
bool applyFirewall(const FirewallSettings& settings);
bool firewallTableExists();
// False, logged, when the table is still there afterwards.
bool removeFirewall();

// While the device reaches `servers` through its own tunnel, whatever they send that comes in past
// the tunnel is dropped before it reaches the device: the tunnel child takes a peer's endpoint from
// any packet it can authenticate, and would answer past the chain from then on. Replaces the last
// guard whole.
QByteArray buildChainGuard(const QString& interfaceName, const QList<ChainedServer>& servers);
bool applyChainGuard(const QString& interfaceName, const QList<ChainedServer>& servers);
bool chainGuardExists();
// Nothing is logged when there is none; false, logged, when the table is still there afterwards.
bool removeChainGuard();

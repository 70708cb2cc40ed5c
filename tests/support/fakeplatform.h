#pragma once

// Recording stand-ins for the platform objects a daemon drives, and a daemon built on them.
// Every call of the three fakes and of the daemon hooks lands in one shared journal, so a test can
// check the order across all of them; a journal entry listed in `failing` (or its operation name
// alone) makes that call fail.

#include "daemon/daemon.h"
#include "dns/dnsutils.h"
#include "tunnel/iputils.h"
#include "tunnel/wireguardutils.h"

#include <QList>
#include <QString>
#include <QStringList>

struct PlatformJournal {
    QStringList calls;
    QStringList failing;

    // Appends the call and answers whether it succeeds.
    bool record(const QString& call);
    // The calls since the last take, and a fresh start.
    QStringList take();
};

class FakeWireguardUtils : public WireguardUtils {
public:
    FakeWireguardUtils(PlatformJournal& journal, QObject* parent);

    bool interfaceExists() override;
    QString interfaceName() override { return QStringLiteral("norvane0"); }
    bool addInterface(const InterfaceConfig& config) override;
    bool removeInterface() override;
    bool configurePeer(const InterfaceConfig& config) override;
    bool deletePeer(const InterfaceConfig& config) override;
    QList<PeerReading> readPeerStats() override;
    bool addRoutePrefix(const AddressPrefix& prefix, const InterfaceConfig& hop) override;
    bool deleteRoutePrefix(const AddressPrefix& prefix, const InterfaceConfig& hop) override;
    // Journaled as "setChainedServers" and the addresses with their ports, only when the list
    // changes; "setChainedServers" alone when it empties.
    bool setChainedServers(const QList<ChainedServer>& servers) override;
    bool addExclusionRoute(const AddressPrefix& prefix) override;
    bool deleteExclusionRoute(const AddressPrefix& prefix) override;

    // Marks a configured peer as having completed a handshake at `ms` since the epoch.
    void setHandshake(const QString& publicKey, qint64 ms);

    bool exists = false;
    // The device's peers: configurePeer adds one without a handshake, deletePeer removes it.
    QList<PeerReading> peers;
    // The allowed ranges of each peer (by server key), as the device keeps them: a range given to
    // one peer is taken from any other.
    QMap<QString, QList<AddressPrefix>> allowedRanges;
    // The routes in the tunnel's table, by network, with the hop type that added each last.
    QHash<AddressPrefix, int> routes;
    // The servers the device reaches through its own tunnel.
    QList<ChainedServer> chained;

private:
    PlatformJournal& journal;
};

class FakeIPUtils : public IPUtils {
public:
    FakeIPUtils(PlatformJournal& journal, QObject* parent);

    bool addInterfaceIPs(const InterfaceConfig& config) override;
    bool setMTUAndUp(const InterfaceConfig& config) override;

private:
    PlatformJournal& journal;
};

class FakeDnsUtils : public DnsUtils {
public:
    FakeDnsUtils(PlatformJournal& journal, QObject* parent);

    bool updateResolvers(const QString& ifname, const QList<QHostAddress>& resolvers) override;
    bool restoreResolvers() override;

private:
    PlatformJournal& journal;
};

// A concrete daemon over the fakes. Its hooks are journaled by name ("prepareActivation",
// "hopReady", "hopSwitched", "takeDownStarts"); list a hook in `failing` to make it answer false.
class FakeDaemon : public Daemon {
public:
    explicit FakeDaemon(QObject* parent = nullptr);

    WireguardUtils* wireguardUtils() override { return wireguard; }
    bool hasIPUtils() override { return true; }
    IPUtils* ipUtils() override { return ip; }
    DnsUtils* dnsUtils() override { return dns; }

    const QMap<int, HopRecord>& records() const { return hopRecords; }
    const QHash<AddressPrefix, int>& exclusions() const { return exclusionRefs; }
    QTimer& poll() { return handshakeTimer; }

    PlatformJournal journal;
    FakeWireguardUtils* wireguard;
    FakeIPUtils* ip;
    FakeDnsUtils* dns;

protected:
    void prepareActivation(const InterfaceConfig& config) override;
    bool hopReady(const InterfaceConfig& config) override;
    bool hopSwitched(const InterfaceConfig& config) override;
    bool takeDownStarts(const InterfaceConfig& config) override;
};

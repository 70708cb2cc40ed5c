/*
 * Fakes of the platform layer for tests: the WireGuard, IP and DNS helpers and the daemon record
 * each call as one text line in a shared PlatformJournal and do not touch the system. A call fails
 * when its full text or its first word is in the journal's failing set, and take hands over the
 * recorded list and empties it. FakeWireguardUtils also keeps a model of the interface in memory:
 * existence, peers, allowed ranges by public key, routes and chained servers. Except in
 * setHandshake, that model changes only when the recorded call succeeds. FakeDaemon creates the
 * three helper fakes as its children, sharing its journal.
 */
#include "fakeplatform.h"

#include <algorithm>

bool PlatformJournal::record(const QString& call)
{
    calls.append(call);
    // Matching the first word lets a test fail every call of one kind: "addInterface" in failing
    // fails "addInterface" with any key.
    return !failing.contains(call) && !failing.contains(call.section(QLatin1Char(' '), 0, 0));
}

QStringList PlatformJournal::take()
{
    QStringList taken;
    // The swap leaves calls empty for the next round.
    taken.swap(calls);
    return taken;
}

FakeWireguardUtils::FakeWireguardUtils(PlatformJournal& journal, QObject* parent)
    : WireguardUtils(parent)
    , journal(journal)
{
}

bool FakeWireguardUtils::interfaceExists()
{
    // The journal's answer is ignored, so this call is recorded but cannot be made to fail.
    journal.record(QStringLiteral("interfaceExists"));
    return exists;
}

bool FakeWireguardUtils::addInterface(const InterfaceConfig& config)
{
    const bool ok = journal.record(QStringLiteral("addInterface ") + config.privateKey);
    // Once set, exists stays true; only a successful removeInterface clears it.
    exists = exists || ok;
    return ok;
}

bool FakeWireguardUtils::removeInterface()
{
    const bool ok = journal.record(QStringLiteral("removeInterface"));
    if (ok) {
        exists = false;
        peers.clear();
        allowedRanges.clear();
        routes.clear();
        chained.clear();
    }
    return ok;
}

bool FakeWireguardUtils::configurePeer(const InterfaceConfig& config)
{
    if (!journal.record(QStringLiteral("configurePeer ") + config.serverPublicKey))
        return false;
    for (auto it = allowedRanges.begin(); it != allowedRanges.end(); ++it) {
        // Any range that another peer holds is taken from it when this peer claims the same
        // network, compared by network() alone.
        it->removeIf([&](const AddressPrefix& held) {
            return std::any_of(config.allowedIPAddressRanges.cbegin(), config.allowedIPAddressRanges.cend(),
                [&](const AddressPrefix& taken) { return taken.network() == held.network(); });
        });
    }
    allowedRanges[config.serverPublicKey] = config.allowedIPAddressRanges;
    // Configuring a known peer again keeps its current reading; a new peer starts with zeroed
    // readings.
    for (const PeerReading& peer : std::as_const(peers)) {
        if (peer.publicKey == config.serverPublicKey)
            return true;
    }
    peers.append(PeerReading { config.serverPublicKey, 0, 0, 0 });
    return true;
}

bool FakeWireguardUtils::deletePeer(const InterfaceConfig& config)
{
    if (!journal.record(QStringLiteral("deletePeer ") + config.serverPublicKey))
        return false;
    peers.removeIf([&](const PeerReading& peer) { return peer.publicKey == config.serverPublicKey; });
    allowedRanges.remove(config.serverPublicKey);
    return true;
}

QList<PeerReading> FakeWireguardUtils::readPeerStats()
{
    // The result of record is ignored; the model's peers are returned even when this call is
    // listed as failing.
    journal.record(QStringLiteral("readPeerStats"));
    return peers;
}

bool FakeWireguardUtils::addRoutePrefix(const AddressPrefix& prefix, const InterfaceConfig& hop)
{
    if (!journal.record(QStringLiteral("addRoutePrefix ") + prefix.toString()))
        return false;
    // Routes are keyed by network, so adding the same network again replaces the stored hop type.
    routes.insert(prefix.network(), hop.hopType);
    return true;
}

bool FakeWireguardUtils::deleteRoutePrefix(const AddressPrefix& prefix, const InterfaceConfig&)
{
    if (!journal.record(QStringLiteral("deleteRoutePrefix ") + prefix.toString()))
        return false;
    routes.remove(prefix.network());
    return true;
}

bool FakeWireguardUtils::setChainedServers(const QList<ChainedServer>& servers)
{
    // An unchanged list succeeds without a journal entry, so repeated identical calls never show
    // up in the journal.
    if (servers == chained)
        return true;
    QStringList texts { QStringLiteral("setChainedServers") };
    for (const ChainedServer& server : servers)
        texts.append(QStringLiteral("%1:%2").arg(server.address.toString()).arg(server.port));
    if (!journal.record(texts.join(QLatin1Char(' '))))
        return false;
    chained = servers;
    return true;
}

bool FakeWireguardUtils::addExclusionRoute(const AddressPrefix& prefix)
{
    // Exclusion routes are only recorded; the model keeps no state for them.
    return journal.record(QStringLiteral("addExclusionRoute ") + prefix.toString());
}

bool FakeWireguardUtils::deleteExclusionRoute(const AddressPrefix& prefix)
{
    return journal.record(QStringLiteral("deleteExclusionRoute ") + prefix.toString());
}

// Not journaled; an unknown key changes nothing.
void FakeWireguardUtils::setHandshake(const QString& publicKey, qint64 ms)
{
    for (PeerReading& peer : peers) {
        if (peer.publicKey == publicKey)
            peer.lastHandshakeMs = ms;
    }
}

FakeIPUtils::FakeIPUtils(PlatformJournal& journal, QObject* parent)
    : IPUtils(parent)
    , journal(journal)
{
}

bool FakeIPUtils::addInterfaceIPs(const InterfaceConfig& config)
{
    return journal.record(QStringLiteral("addInterfaceIPs ") + config.deviceIpv4Address);
}

bool FakeIPUtils::setMTUAndUp(const InterfaceConfig& config)
{
    return journal.record(QStringLiteral("setMTUAndUp ") + QString::number(config.deviceMTU));
}

FakeDnsUtils::FakeDnsUtils(PlatformJournal& journal, QObject* parent)
    : DnsUtils(parent)
    , journal(journal)
{
}

bool FakeDnsUtils::updateResolvers(const QString& ifname, const QList<QHostAddress>& resolvers)
{
    QStringList texts;
    for (const QHostAddress& resolver : resolvers)
        texts.append(resolver.toString());
    // Resolvers are joined by commas; an empty list leaves the text ending in a blank after the
    // interface name.
    return journal.record(QStringLiteral("updateResolvers %1 %2").arg(ifname, texts.join(QLatin1Char(','))));
}

bool FakeDnsUtils::restoreResolvers()
{
    return journal.record(QStringLiteral("restoreResolvers"));
}

FakeDaemon::FakeDaemon(QObject* parent)
    : Daemon(parent)
    , wireguard(new FakeWireguardUtils(journal, this))
    , ip(new FakeIPUtils(journal, this))
    , dns(new FakeDnsUtils(journal, this))
{
}

void FakeDaemon::prepareActivation(const InterfaceConfig&)
{
    // Has no result to return, so listing it as failing changes nothing.
    journal.record(QStringLiteral("prepareActivation"));
}

bool FakeDaemon::hopReady(const InterfaceConfig&)
{
    return journal.record(QStringLiteral("hopReady"));
}

bool FakeDaemon::hopSwitched(const InterfaceConfig&)
{
    return journal.record(QStringLiteral("hopSwitched"));
}

bool FakeDaemon::takeDownStarts(const InterfaceConfig&)
{
    return journal.record(QStringLiteral("takeDownStarts"));
}

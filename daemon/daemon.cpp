#include "daemon/daemon.h"

#include "daemon/hopranges.h"
#include "dns/dnsutils.h"
#include "runtime/logger.h"
#include "tunnel/iputils.h"
#include "tunnel/wireguardutils.h"

#include <QHostAddress>
#include <QJsonValue>
#include <QScopeGuard>

#include <algorithm>

namespace {
Logger logger(QStringLiteral("Daemon"));

Daemon* daemonInstance = nullptr;

constexpr int handshakePollMs = 250;

void appendResolver(QList<QHostAddress>& list, const QString& text)
{
    // QHostAddress keeps a scope id here: the DNS back end can use one, unlike the firewall.
    const QHostAddress address(text.section(QLatin1Char('/'), 0, 0).trimmed());
    if (!address.isNull())
        list.append(address);
    else if (!text.isEmpty())
        logger.warning() << "Ignoring DNS server, not an address";
}

void logHopType(LogLine& line, int hopType)
{
    line.appendEnumText(hopType, &InterfaceConfig::staticMetaObject, "HopType");
}

// The configuration as the device gets it: the peer takes only the ranges the hop holds.
InterfaceConfig deviceForm(const InterfaceConfig& config, const QList<AddressPrefix>& held)
{
    InterfaceConfig device = config;
    device.allowedIPAddressRanges = held;
    return device;
}

ChainedServer chainOf(
    const InterfaceConfig& entry, const QList<AddressPrefix>& entryHeld, const InterfaceConfig& exit)
{
    const QHostAddress server = hopServerAddress(exit);
    if (!chainCarries(entry, entryHeld, server))
        return {};
    return { server, exit.serverPort };
}

// Whether the routes of `held` up to `failed`, the first one refused, still route the chain's
// server. Another family's routes may be missing too: the platform may add them after the failing
// one's.
bool chainRouted(const InterfaceConfig& config, const QList<AddressPrefix>& held, qsizetype failed,
    const ChainedServer& chained)
{
    if (chained.address.isNull())
        return true;
    for (qsizetype i = 0; i < failed; ++i) {
        const AddressPrefix& range = held.at(i);
        if (range.protocol() == held.at(failed).protocol() && isChainedRange(config, range)
            && range.contains(chained.address))
            return true;
    }
    return false;
}

void logLeftToPartner(int hopType, const AddressPrefix& range)
{
    if (hopType == InterfaceConfig::MultiHopEntry)
        logger.warning() << "The entry hop's range" << range.toString()
                         << "is the exit hop's as well; the exit hop carries it";
    else
        logger.warning() << "The exit hop's range" << range.toString()
                         << "holds its own server; the entry hop carries it";
}
} // namespace

Daemon::Daemon(QObject* parent)
    : QObject(parent)
{
    openLogFile(true);
    clearLogFile(true);
    logger.debug() << "Daemon created";
    daemonInstance = this;
    handshakeTimer.setSingleShot(true);
    connect(&handshakeTimer, &QTimer::timeout, this, &Daemon::checkHandshake);
    // Counted as it is emitted, however its receivers are connected.
    connect(
        this, &Daemon::disconnected, this, [this] { ++disconnectedTold; }, Qt::DirectConnection);
}

Daemon::~Daemon()
{
    logger.debug() << "Daemon released";
    daemonInstance = nullptr;
}

Daemon* Daemon::instance()
{
    return daemonInstance;
}

bool Daemon::carriesDns(int hopType)
{
    return hopType == InterfaceConfig::SingleHop || hopType == InterfaceConfig::MultiHopExit;
}

bool Daemon::activate(const InterfaceConfig& config)
{
    bool ok = false;
    // Receivers clean up after a failure, also when a step throws.
    const auto failure = qScopeGuard([&] {
        if (!ok)
            emit activationFailure();
    });
    ok = activateSteps(config);
    return ok;
}

bool Daemon::activateSteps(const InterfaceConfig& config)
{
    logger.debug() << "Activating interface";

    if (hopRecords.contains(config.hopType)) {
        if (canSwitchServer(config)) {
            logger.debug() << "Already connected. Server switching supported.";
            if (switchHop(config))
                return true;
            // A tunnel process that died or hangs fails the switch; a failure here would take the
            // kill switch down, while a fresh start under it may still succeed.
            logger.warning() << "Server switch failed, activating afresh";
        } else {
            logger.warning() << "Already connected. Server switching not supported.";
        }
        return activateAfresh(config);
    }

    // A single hop and a chain share the one device and its ranges: side by side, the one would take
    // the other's ranges away.
    if (!hopRecords.isEmpty()
        && (config.hopType == InterfaceConfig::SingleHop
            || hopRecords.contains(InterfaceConfig::SingleHop))) {
        logger.warning() << "A single hop replaces a chain and the other way round, activating afresh";
        return activateAfresh(config);
    }

    prepareActivation(config);

    if (!wireguardUtils()->interfaceExists()) {
        // The hop still recorded is the other hop of the chain, carried by a tunnel process that has
        // ended: dropped here, the clients would take it for up. It comes back with the new hop, as
        // at a fresh start; if it cannot, the failure tells every client.
        if (!hopRecords.isEmpty())
            return activateAfresh(config);
        if (!wireguardUtils()->addInterface(config)) {
            logger.error() << "Interface creation failed.";
            return false;
        }
    }

    if (hasIPUtils()) {
        if (!ipUtils()->addInterfaceIPs(config))
            return false;
        if (!ipUtils()->setMTUAndUp(config))
            return false;
    }

    for (const QString& text : config.excludedAddresses)
        addExclusion(AddressPrefix(text));

    const ChainedServer chainedBefore = chainedExitServer();
    const QList<AddressPrefix> held = decideHeldRanges(config, nullptr);
    // The exit peer sends its first packets as soon as it is configured: the entry hop's chain to
    // its server is in place before, or they would reach it from the user's own address.
    const bool exitHop = config.hopType == InterfaceConfig::MultiHopExit;
    if (exitHop && (!settlePartner(config, held) || !setChain({ chainWith(config, held) })))
        return false;
    if (!wireguardUtils()->configurePeer(deviceForm(config, held))) {
        logger.error() << "Peer creation failed.";
        return false;
    }
    if (!exitHop && !settlePartner(config, held))
        return false;

    if (!installResolvers(config))
        return false;

    const qsizetype failed = wireguardUtils()->addRoutePrefixes(held, config);
    if (failed >= 0) {
        logger.debug() << "Routing configuration failed for" << held.at(failed).toString();
        return false;
    }
    // The entry hop's routes to the exit server are there: its chain can take the exit hop's
    // packets now.
    if (!exitHop && !setChain({ chainWith(config, held) }))
        return false;

    if (!storeHop(hopReady(config), config, held))
        return false;
    return exitHop || rechainExitPeer(chainedBefore);
}

bool Daemon::activateAfresh(const InterfaceConfig& config)
{
    // Every hop goes, and the other hop of the chain comes back as it was: left down, it would break
    // the chain without a word to the clients. The entry hop comes first, so that the exit hop's
    // packets take the chain from the first one.
    QList<InterfaceConfig> hops { config };
    if (const HopRecord* partner = chainPartner(config.hopType)) {
        LogLine line = logger.debug();
        line << "Bringing back the other hop of the chain:";
        logHopType(line, partner->config.hopType);
        hops.append(partner->config);
    }
    std::sort(hops.begin(), hops.end(),
        [](const InterfaceConfig& a, const InterfaceConfig& b) { return a.hopType < b.hopType; });
    if (!deactivate(false))
        return false;
    for (const InterfaceConfig& hop : std::as_const(hops)) {
        if (!activate(hop))
            return false;
    }
    return true;
}

bool Daemon::switchHop(const InterfaceConfig& config)
{
    const ChainedServer chainedBefore = chainedExitServer();
    if (!switchServer(config))
        return false;
    // An entry hop hands no DNS over, so there is nothing of its own to give back: giving the
    // system DNS back here would drop the exit hop's resolvers while the tunnel stays up.
    if (carriesDns(config.hopType)) {
        if (!dnsUtils()->restoreResolvers())
            return false;
        if (!installResolvers(config))
            return false;
    }
    if (!storeHop(hopSwitched(config), config, hopRecords.value(config.hopType).heldRanges))
        return false;
    return config.hopType == InterfaceConfig::MultiHopExit || rechainExitPeer(chainedBefore);
}

bool Daemon::storeHop(bool hookOk, const InterfaceConfig& config, const QList<AddressPrefix>& held)
{
    logger.debug() << "Connection status:" << int(hookOk);
    if (!hookOk)
        return false;
    hopRecords[config.hopType] = HopRecord(config, held);
    handshakeTimer.start(handshakePollMs);
    return true;
}

HopRecord* Daemon::chainPartner(int hopType)
{
    int partnerType = -1;
    if (hopType == InterfaceConfig::MultiHopEntry)
        partnerType = InterfaceConfig::MultiHopExit;
    else if (hopType == InterfaceConfig::MultiHopExit)
        partnerType = InterfaceConfig::MultiHopEntry;
    const auto it = hopRecords.find(partnerType);
    return it == hopRecords.end() ? nullptr : &it.value();
}

QList<AddressPrefix> Daemon::decideHeldRanges(const InterfaceConfig& config, const HopRecord* before)
{
    const HopRecord* partner = chainPartner(config.hopType);
    const QList<AddressPrefix> held = heldRanges(config, partner ? &partner->config : nullptr);
    // By sets: a hop may list many thousands of ranges.
    const QSet<AddressPrefix> heldNow = networksOf(held);
    const QSet<AddressPrefix> listedBefore
        = before ? networksOf(before->config.allowedIPAddressRanges) : QSet<AddressPrefix>();
    const QSet<AddressPrefix> heldBefore = before ? networksOf(before->heldRanges) : QSet<AddressPrefix>();
    for (const AddressPrefix& range : config.allowedIPAddressRanges) {
        const AddressPrefix network = range.network();
        if (heldNow.contains(network))
            continue;
        if (listedBefore.contains(network) && !heldBefore.contains(network))
            continue;
        logLeftToPartner(config.hopType, range);
    }
    if (config.hopType == InterfaceConfig::MultiHopEntry) {
        const QHostAddress ownServer = hopServerAddress(config);
        for (const AddressPrefix& range : held) {
            if (range.contains(ownServer))
                logger.warning() << "The entry hop's range" << range.toString()
                                 << "holds its own server; the tunnel's packets for it take the uplink";
        }
    }
    return held;
}

bool Daemon::settlePartner(const InterfaceConfig& config, const QList<AddressPrefix>& held)
{
    HopRecord* partner = chainPartner(config.hopType);
    if (!partner)
        return true;
    const QList<AddressPrefix> before = partner->heldRanges;
    const QList<AddressPrefix> now = heldRanges(partner->config, &config);
    if (now == before)
        return true;

    // A range both list moves to the other hop when that one's peer is configured (the device gives a
    // range to the peer configured last); one that went to nobody, or came back, needs the partner's
    // peer again.
    const QSet<AddressPrefix> beforeNetworks = networksOf(before);
    const QSet<AddressPrefix> nowNetworks = networksOf(now);
    const QSet<AddressPrefix> heldNetworks = networksOf(held);
    const QSet<AddressPrefix> listed = networksOf(partner->config.allowedIPAddressRanges);
    bool peerChanges = false;
    QList<AddressPrefix> gone;
    for (const AddressPrefix& range : before) {
        const AddressPrefix network = range.network();
        if (nowNetworks.contains(network))
            continue;
        // The exit server's own address, held for the chain only, is no range the client sent.
        if (listed.contains(network))
            logLeftToPartner(partner->config.hopType, range);
        peerChanges = peerChanges || !heldNetworks.contains(network);
        if (!heldNetworks.contains(network))
            gone.append(range);
    }
    QList<AddressPrefix> added;
    for (const AddressPrefix& range : now) {
        if (!beforeNetworks.contains(range.network()))
            added.append(range);
    }
    peerChanges = peerChanges || !added.isEmpty();
    if (peerChanges && !wireguardUtils()->configurePeer(deviceForm(partner->config, now)))
        return false;
    partner->heldRanges = now;

    // Without its route the range would leave past the tunnel, or the chain would not carry the
    // exit server: as the hop's own route, it fails the step.
    const qsizetype failed = wireguardUtils()->addRoutePrefixes(added, partner->config);
    if (failed >= 0) {
        logger.error() << "The other hop of the chain failed to take its range"
                       << added.at(failed).toString();
        return false;
    }
    wireguardUtils()->deleteRoutePrefixes(gone, partner->config);
    return true;
}

ChainedServer Daemon::chainedExitServer() const
{
    const auto entry = hopRecords.constFind(InterfaceConfig::MultiHopEntry);
    const auto exit = hopRecords.constFind(InterfaceConfig::MultiHopExit);
    if (entry == hopRecords.cend() || exit == hopRecords.cend())
        return {};
    return chainOf(entry->config, entry->heldRanges, exit->config);
}

ChainedServer Daemon::chainWith(const InterfaceConfig& config, const QList<AddressPrefix>& held) const
{
    if (config.hopType == InterfaceConfig::MultiHopEntry) {
        const auto exit = hopRecords.constFind(InterfaceConfig::MultiHopExit);
        return exit == hopRecords.cend() ? ChainedServer() : chainOf(config, held, exit->config);
    }
    if (config.hopType == InterfaceConfig::MultiHopExit) {
        const auto entry = hopRecords.constFind(InterfaceConfig::MultiHopEntry);
        return entry == hopRecords.cend() ? ChainedServer()
                                          : chainOf(entry->config, entry->heldRanges, config);
    }
    return {};
}

bool Daemon::setChain(std::initializer_list<ChainedServer> servers)
{
    QList<ChainedServer> chained;
    for (const ChainedServer& server : servers) {
        if (!server.address.isNull() && !chained.contains(server))
            chained.append(server);
    }
    if (wireguardUtils()->setChainedServers(chained))
        return true;
    logger.error() << "The chain to the exit server failed";
    return false;
}

bool Daemon::rechainExitPeer(const ChainedServer& chainedBefore)
{
    const ChainedServer chained = chainedExitServer();
    const auto exit = hopRecords.constFind(InterfaceConfig::MultiHopExit);
    if (chained == chainedBefore || exit == hopRecords.cend())
        return true;
    // The tunnel child keeps sending the way the exit server's packets last came in (past the chain
    // from the user's own address, or through a chain that is gone); its endpoint given again, it
    // takes the way the routing gives it now.
    if (chained.address.isNull())
        logger.debug() << "The chain no longer carries the exit hop, configuring its peer again";
    else
        logger.debug() << "The chain carries the exit hop now, configuring its peer again";
    return wireguardUtils()->configurePeer(deviceForm(exit->config, exit->heldRanges));
}

bool Daemon::deactivate(bool emitSignals)
{
    if (!hopRecords.isEmpty() && !takeDownStarts(hopRecords.first().config))
        return false;

    if (emitSignals)
        emit disconnected();

    if (!dnsUtils()->restoreResolvers())
        logger.warning() << "Failed to restore DNS resolvers.";

    // The exit hop goes before the entry hop that carries its packets: the other way round, they
    // would take the uplink to the exit server for a moment.
    for (auto it = hopRecords.cend(); it != hopRecords.cbegin();) {
        --it;
        {
            LogLine line = logger.debug();
            line << "Deleting routes for";
            logHopType(line, it.key());
        }
        wireguardUtils()->deleteRoutePrefixes(it->heldRanges, it->config);
        wireguardUtils()->deletePeer(it->config);
    }
    // Only now: the exit peer could still have answered past the chain. A failed activation may have
    // made the chain without storing its hop.
    wireguardUtils()->setChainedServers({});

    for (auto it = exclusionRefs.cbegin(); it != exclusionRefs.cend(); ++it)
        wireguardUtils()->deleteExclusionRoute(it.key());

    exclusionRefs.clear();
    hopRecords.clear();

    return wireguardUtils()->removeInterface();
}

void Daemon::prepareActivation(const InterfaceConfig&) { }

bool Daemon::hopReady(const InterfaceConfig&)
{
    return true;
}

bool Daemon::hopSwitched(const InterfaceConfig&)
{
    return true;
}

bool Daemon::takeDownStarts(const InterfaceConfig&)
{
    return true;
}

bool Daemon::canSwitchServer(const InterfaceConfig& config)
{
    const auto it = hopRecords.constFind(config.hopType);
    if (it == hopRecords.cend())
        return false;
    const InterfaceConfig& current = it->config;
    const bool sameDevice = current.privateKey == config.privateKey
        && current.deviceIpv4Address == config.deviceIpv4Address
        && current.deviceIpv6Address == config.deviceIpv6Address
        && current.serverIpv4Gateway == config.serverIpv4Gateway
        && current.serverIpv6Gateway == config.serverIpv6Gateway;
    // A switch talks to the running device; with the tunnel process gone it would fail, and the
    // failure's clean-up would take the kill switch with it. Re-activation keeps it up.
    return sameDevice && wireguardUtils()->interfaceExists();
}

bool Daemon::switchServer(const InterfaceConfig& config)
{
    {
        LogLine line = logger.debug();
        line << "Switching server for";
        logHopType(line, config.hopType);
    }

    const HopRecord old = hopRecords.value(config.hopType);

    for (const QString& text : config.excludedAddresses)
        addExclusion(AddressPrefix(text));

    // Decided again for the new server: a range may be chained now that was not, or the other way.
    const QList<AddressPrefix> held = decideHeldRanges(config, &old);
    const ChainedServer chainedBefore = chainedExitServer();
    // As at activation: the chain to a new exit server is there before the exit peer sends; the old
    // one stays as long as the old exit peer does.
    const bool exitHop = config.hopType == InterfaceConfig::MultiHopExit;
    if (exitHop && (!settlePartner(config, held) || !setChain({ chainWith(config, held), chainedBefore })))
        return false;
    // A chain the entry hop makes, keeps or ends is settled before the new entry peer sends its first
    // handshake: a chain that held the new entry server would take that handshake into the tunnel.
    const ChainedServer chained = exitHop ? ChainedServer() : chainWith(config, held);
    if (!exitHop && chained != chainedBefore && !setChain({ chained }))
        return false;
    if (!wireguardUtils()->configurePeer(deviceForm(config, held))) {
        logger.error() << "Server switch failed to update the wireguard interface";
        return false;
    }
    if (!exitHop && !settlePartner(config, held))
        return false;

    // The new routes are in place before the old ones go. Without its route the chain rule would
    // send the exit hop's packets past the tunnel: that fails the switch, any other does not.
    const qsizetype failed = wireguardUtils()->addRoutePrefixes(held, config);
    if (failed >= 0) {
        logger.error() << "Server switch failed to update the routing table";
        if (!chainRouted(config, held, failed, chained))
            return false;
    }

    for (const QString& text : old.config.excludedAddresses)
        removeExclusion(AddressPrefix(text));

    // Routes are installed by network, so "10.0.0.5/8" and "10.0.0.0/8" are one route: deleting
    // the old one would take away the route that the new configuration, or the other hop of the
    // chain, holds now.
    const HopRecord* partner = chainPartner(config.hopType);
    const QSet<AddressPrefix> heldNetworks = networksOf(held);
    const QSet<AddressPrefix> partnerNetworks
        = partner ? networksOf(partner->heldRanges) : QSet<AddressPrefix>();
    QList<AddressPrefix> gone;
    for (const AddressPrefix& range : old.heldRanges) {
        if (!heldNetworks.contains(range.network()) && !partnerNetworks.contains(range.network()))
            gone.append(range);
    }
    wireguardUtils()->deleteRoutePrefixes(gone, old.config);

    if (old.config.serverPublicKey != config.serverPublicKey && !wireguardUtils()->deletePeer(old.config))
        return false;
    if (exitHop && !setChain({ chainWith(config, held) }))
        return false;

    hopRecords[config.hopType] = HopRecord(config, held);
    return true;
}

bool Daemon::hasIPUtils()
{
    return false;
}

IPUtils* Daemon::ipUtils()
{
    return nullptr;
}

DnsUtils* Daemon::dnsUtils()
{
    return nullptr;
}

bool Daemon::addExclusion(const AddressPrefix& prefix)
{
    const auto it = exclusionRefs.find(prefix);
    if (it != exclusionRefs.end()) {
        ++it.value();
        return true;
    }
    const bool ok = wireguardUtils()->addExclusionRoute(prefix);
    if (ok)
        exclusionRefs.insert(prefix, 1);
    return ok;
}

bool Daemon::removeExclusion(const AddressPrefix& prefix)
{
    const auto it = exclusionRefs.find(prefix);
    if (it != exclusionRefs.end() && it.value() > 1) {
        --it.value();
        return true;
    }
    if (it != exclusionRefs.end())
        exclusionRefs.erase(it);
    return wireguardUtils()->deleteExclusionRoute(prefix);
}

QStringList Daemon::resolverTexts(const InterfaceConfig& config)
{
    QStringList texts { config.primaryDnsServer, config.secondaryDnsServer };
    // With the gateway as primary resolver, its IPv6 side answers as well.
    if (config.serverIpv4Gateway == config.primaryDnsServer)
        texts.append(config.serverIpv6Gateway);
    return texts;
}

bool Daemon::installResolvers(const InterfaceConfig& config)
{
    if (!carriesDns(config.hopType))
        return true;

    QList<QHostAddress> resolvers;
    for (const QString& text : resolverTexts(config))
        appendResolver(resolvers, text);

    if (resolvers.isEmpty()) {
        logger.error() << "No usable DNS server in the config";
        return false;
    }
    return dnsUtils()->updateResolvers(wireguardUtils()->interfaceName(), resolvers);
}

void Daemon::resolversInstalled(bool ok)
{
    if (ok || !hasHops())
        return;
    // The activation succeeded on the promise of the DNS: without it, the tunnel would leave the
    // system resolving nowhere.
    logger.error() << "The DNS hand-over failed, taking the tunnel down";
    deactivate(true);
}

void Daemon::checkHandshake()
{
    logger.debug() << "Checking for handshake...";

    const QList<PeerReading> peers = wireguardUtils()->readPeerStats();

    int pending = 0;
    // A receiver of connected() may change the records, so every step looks its record up again.
    const QList<int> hopTypes = hopRecords.keys();
    for (int hopType : hopTypes) {
        auto it = hopRecords.find(hopType);
        if (it == hopRecords.end() || it->date.isValid())
            continue;
        // A hop is connected once its DNS is in force too.
        if (carriesDns(hopType) && dnsUtils() && dnsUtils()->handOverPending()) {
            ++pending;
            continue;
        }
        const QString serverKey = it->config.serverPublicKey;
        logger.debug() << "awaiting" << serverKey;
        for (const PeerReading& peer : peers) {
            if (peer.publicKey != serverKey || peer.lastHandshakeMs == 0)
                continue;
            it->date = QDateTime::fromMSecsSinceEpoch(peer.lastHandshakeMs);
            emit connected(peer.publicKey);
            it = hopRecords.find(hopType);
            if (it == hopRecords.end() || it->config.serverPublicKey != serverKey)
                break;
        }
        if (it != hopRecords.end() && !it->date.isValid())
            ++pending;
    }

    if (pending > 0)
        handshakeTimer.start(handshakePollMs);
}

QJsonObject Daemon::statusReport()
{
    logger.debug() << "Status request";

    const QJsonObject disconnectedReport { { QStringLiteral("connected"), false } };
    if (!wireguardUtils()->interfaceExists() || hopRecords.isEmpty())
        return disconnectedReport;

    const HopRecord record = hopRecords.first();
    const QList<PeerReading> peers = wireguardUtils()->readPeerStats();
    for (const PeerReading& peer : peers) {
        if (peer.publicKey != record.config.serverPublicKey)
            continue;
        return QJsonObject {
            { QStringLiteral("connected"), true },
            { QStringLiteral("serverIpv4Gateway"), record.config.serverIpv4Gateway },
            { QStringLiteral("deviceIpv4Address"), record.config.deviceIpv4Address },
            { QStringLiteral("date"),
                record.date.isValid() ? record.date.toString(Qt::TextDate) : QStringLiteral("") },
            { QStringLiteral("txBytes"), peer.txBytes },
            { QStringLiteral("rxBytes"), peer.rxBytes },
        };
    }
    return disconnectedReport;
}

QString Daemon::logs()
{
    return QString();
}

void Daemon::cleanLogs() { }

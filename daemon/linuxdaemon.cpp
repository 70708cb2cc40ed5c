#include "daemon/linuxdaemon.h"

#include "dns/dnsutilslinux.h"
#include "runtime/logger.h"
#include "runtime/toolrunner.h"
#include "tunnel/iputilslinux.h"
#include "tunnel/wireguardutilslinux.h"

#include <QMap>
#include <QScopeGuard>

#include <algorithm>

namespace {
Logger logger(QStringLiteral("LinuxDaemon"));

LinuxDaemon* linuxDaemonInstance = nullptr;

constexpr int firewallWatchdogMs = 5000;
// NetworkManager's give-back is a Get and a Set of 3 s each at most.
constexpr int firewallDnsHoldMs = 6000;

void appendAddress(QList<QHostAddress>& list, const QString& text)
{
    const QHostAddress address = parseHostAddress(text);
    if (!address.isNull() && !list.contains(address))
        list.append(address);
}
} // namespace

LinuxDaemon::LinuxDaemon()
    : Daemon(nullptr)
{
    logger.debug() << "Daemon created";

    wireguardUtilsLinux = new WireguardUtilsLinux(this);
    dnsUtilsLinux = new DnsUtilsLinux(this);
    ipUtilsLinux = new IPUtilsLinux(wireguardUtilsLinux, this);

    // A failed tunnel child is only reported: the firewall keeps traffic in until a client acts.
    connect(wireguardUtilsLinux, &WireguardUtilsLinux::backendFailure, this, [this] {
        if (notice.childEnded())
            emit backendFailure(DaemonErrorBackend);
    });
    connect(this, &Daemon::activationFailure, this, &LinuxDaemon::activationFailed);
    connect(dnsUtilsLinux, &DnsUtils::handOverFinished, this, &Daemon::resolversInstalled);
    connect(dnsUtilsLinux, &DnsUtilsLinux::giveBackPassEnded, this, &LinuxDaemon::releaseFirewall);

    firewallWatchdog.setInterval(firewallWatchdogMs);
    firewallHold.setSingleShot(true);
    firewallHold.setInterval(firewallDnsHoldMs);
    connect(&firewallHold, &QTimer::timeout, this, &LinuxDaemon::releaseFirewall);
    connect(&firewallWatchdog, &QTimer::timeout, this, &LinuxDaemon::checkFirewall);

    linuxDaemonInstance = this;
}

LinuxDaemon::~LinuxDaemon()
{
    // Stopped before the DNS came back: it goes back now, blocking, and the table after it.
    if (firewallAwaitsDns) {
        dnsUtilsLinux->giveBackNow();
        releaseFirewall();
    }
    logger.debug() << "Daemon released";
    linuxDaemonInstance = nullptr;
}

LinuxDaemon* LinuxDaemon::linuxInstance()
{
    return linuxDaemonInstance;
}

bool LinuxDaemon::activate(const InterfaceConfig& config)
{
    // A re-activation deactivates inside an activation: the table stays up through that, so no
    // packet leaves between the old hops and the new ones.
    if (activationDepth == 0)
        notice.activationBegins(hasHops());
    ++activationDepth;
    const auto restore = qScopeGuard([&] { --activationDepth; });
    const bool ok = Daemon::activate(config);
    if (ok && activationDepth == 1)
        notice.activationSucceeded();
    return ok;
}

bool LinuxDaemon::deactivate(bool emitSignals)
{
    if (emitSignals)
        return takeDown(TakeDownNotice::Cause::Deactivation);
    const bool hadHops = hasHops();
    const bool ok = Daemon::deactivate(false);
    // Inside an activation the table stays: it guards the hops that come next, or the failure's
    // clean-up removes it.
    if ((hadHops || firewallLeftUp) && activationDepth == 0)
        stopFirewallAfterDns();
    return ok;
}

void LinuxDaemon::activationFailed()
{
    // The outer call of a re-activation fails with the inner one: the clean-up runs once.
    if (activationDepth > 1)
        return;
    logger.warning() << "Activation failed, removing what it set up";
    takeDown(TakeDownNotice::Cause::FailedActivation);
}

bool LinuxDaemon::takeDown(TakeDownNotice::Cause cause)
{
    const bool hadHops = hasHops();
    if (notice.takeDownBegins(cause, hadHops))
        emit disconnected();
    const bool ok = Daemon::deactivate(false);
    if (notice.takeDownEnds())
        emit disconnected();
    // Last, once everything it guarded is down; a table an earlier take-down failed to remove is
    // tried again.
    if (hadHops || firewallLeftUp || cause == TakeDownNotice::Cause::FailedActivation)
        stopFirewallAfterDns();
    return ok;
}

void LinuxDaemon::prepareActivation(const InterfaceConfig& config)
{
    // Before the device exists, so that nothing leaks while it comes up; hopReady decides.
    startFirewall(config);
}

bool LinuxDaemon::hopReady(const InterfaceConfig& config)
{
    return startFirewall(config);
}

bool LinuxDaemon::hopSwitched(const InterfaceConfig& config)
{
    return startFirewall(config);
}

bool LinuxDaemon::startFirewall(const InterfaceConfig& config)
{
    // Kept even when the installation fails: the watchdog retries with what was asked for last.
    firewallSettings = makeFirewallSettings(config);
    const bool ok = applyFirewall(firewallSettings);
    if (ok) {
        firewallWatchdog.start();
        firewallLeftUp = false;
        // The table is this activation's now; its take-down removes it.
        firewallAwaitsDns = false;
        firewallHold.stop();
    }
    return ok;
}

void LinuxDaemon::stopFirewall()
{
    firewallWatchdog.stop();
    firewallLeftUp = !removeFirewall();
}

void LinuxDaemon::stopFirewallAfterDns()
{
    if (!dnsUtilsLinux->giveBackPending()) {
        stopFirewall();
        return;
    }
    // The system may ask the tunnel's resolvers until the DNS service has taken them back: the
    // table keeps those queries off the uplink until then, or for a bounded time.
    firewallWatchdog.stop();
    firewallAwaitsDns = true;
    firewallHold.start();
}

void LinuxDaemon::releaseFirewall()
{
    // Whatever the give-back achieved: the kill switch does not hold the machine's network for as
    // long as a DNS service stays away; the retries go on without it.
    if (!firewallAwaitsDns)
        return;
    firewallAwaitsDns = false;
    firewallHold.stop();
    stopFirewall();
}

FirewallSettings LinuxDaemon::makeFirewallSettings(const InterfaceConfig& config)
{
    // The table guards every hop that is up, with this configuration in place of its own hop
    // type: built from the last hop alone, an entry hop would shut out the exit hop's resolvers.
    QMap<int, InterfaceConfig> hops;
    for (auto it = hopRecords.cbegin(); it != hopRecords.cend(); ++it)
        hops.insert(it.key(), it->config);
    hops.insert(config.hopType, config);

    FirewallSettings settings;
    settings.interfaceName = wireguardUtilsLinux->interfaceName();
    for (const InterfaceConfig& hop : std::as_const(hops)) {
        // The resolvers the system uses are those of this hop when it carries DNS, otherwise
        // those of the hop that does.
        if (carriesDns(hop.hopType) && (hop.hopType == config.hopType || !carriesDns(config.hopType))) {
            for (const QString& text : resolverTexts(hop))
                appendAddress(settings.dnsServers, text);
        }
        appendAddress(settings.deviceAddresses, hop.deviceIpv4Address);
        appendAddress(settings.deviceAddresses, hop.deviceIpv6Address);
        settings.ipv6Routed = settings.ipv6Routed
            || std::any_of(hop.allowedIPAddressRanges.cbegin(), hop.allowedIPAddressRanges.cend(),
                [](const AddressPrefix& range) { return range.protocol() == QAbstractSocket::IPv6Protocol; });
    }
    settings.allowLan = config.allowLan;
    settings.resolverUid = lookupResolverUid();
    return settings;
}

void LinuxDaemon::checkFirewall()
{
    if (!firewallTableExists()) {
        logger.error() << "The firewall table was removed while connected; putting it back";
        applyFirewall(firewallSettings);
    }
    // Its own table: a flush of the ruleset takes it as well, and nothing else would bring it back
    // while the chain stays as it is.
    wireguardUtilsLinux->restoreChainGuardIfGone();
}

void LinuxDaemon::cleanupLeftovers()
{
    // The kill switch goes last: while the system still asks the tunnel's resolvers, and while the
    // tunnel is still there, it keeps those queries off the uplink.
    dnsUtilsLinux->restoreLeftovers();
    removeLeftoverInterface();
    if (dnsUtilsLinux->giveBackPending())
        logger.info() << "The firewall stays until the DNS of the earlier run is given back";
    stopFirewallAfterDns();
}

WireguardUtils* LinuxDaemon::wireguardUtils()
{
    return wireguardUtilsLinux;
}

bool LinuxDaemon::hasIPUtils()
{
    return true;
}

IPUtils* LinuxDaemon::ipUtils()
{
    return ipUtilsLinux;
}

DnsUtils* LinuxDaemon::dnsUtils()
{
    return dnsUtilsLinux;
}

#pragma once

#include "daemon/daemon.h"
#include "daemon/takedownnotice.h"
#include "tunnel/linuxfirewall.h"

#include <QTimer>

class DnsUtilsLinux;
class IPUtilsLinux;
class WireguardUtilsLinux;

// The daemon the service runs: Linux platform objects, and the kill-switch firewall around the
// life of a connection, watched so that a table deleted by someone else comes back.
class LinuxDaemon : public Daemon {
public:
    LinuxDaemon();
    ~LinuxDaemon() override;

    static LinuxDaemon* linuxInstance();

    bool activate(const InterfaceConfig& config) override;
    // With signals: a take-down that tells whom it concerns (see TakeDownNotice), the table last.
    bool deactivate(bool emitSignals) override;

    // Removes what an earlier run of the service may have left: table, interface, rules, DNS.
    void cleanupLeftovers();

    WireguardUtils* wireguardUtils() override;
    bool hasIPUtils() override;
    IPUtils* ipUtils() override;
    DnsUtils* dnsUtils() override;

protected:
    void prepareActivation(const InterfaceConfig& config) override;
    bool hopReady(const InterfaceConfig& config) override;
    bool hopSwitched(const InterfaceConfig& config) override;

private:
    // Its test reads the watchdog and builds settings without a firewall run.
    friend class TestLinuxDaemon;

    bool startFirewall(const InterfaceConfig& config);
    void stopFirewall();
    FirewallSettings makeFirewallSettings(const InterfaceConfig& config);
    void checkFirewall();
    void activationFailed();
    bool takeDown(TakeDownNotice::Cause cause);
    void stopFirewallAfterDns();
    void releaseFirewall();

    QTimer firewallWatchdog;
    QTimer firewallHold;
    FirewallSettings firewallSettings;
    // Nesting of activations: a re-activation runs one inside another, and only the outermost
    // failure cleans up.
    int activationDepth = 0;
    // A take-down failed to remove the table: the next one, or the stop, tries again.
    bool firewallLeftUp = false;
    // A take-down, or the start-up clean-up, keeps the table until the DNS service has the DNS back.
    bool firewallAwaitsDns = false;
    TakeDownNotice notice;
    WireguardUtilsLinux* wireguardUtilsLinux = nullptr;
    DnsUtilsLinux* dnsUtilsLinux = nullptr;
    IPUtilsLinux* ipUtilsLinux = nullptr;
};

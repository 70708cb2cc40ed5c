#pragma once

#include "daemon/daemon.h"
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

    // Removes what an earlier run of the service may have left: table, interface, rules, DNS.
    void cleanupLeftovers();

    WireguardUtils* wireguardUtils() override;
    bool hasIPUtils() override;
    IPUtils* ipUtils() override;
    DnsUtils* dnsUtils() override;

protected:
    void prepareActivation(const InterfaceConfig& config) override;
    bool phaseHook(int phase, const InterfaceConfig& config) override;

private:
    // Its test reads the watchdog and builds settings without a firewall run.
    friend class TestLinuxDaemon;

    bool startFirewall(const InterfaceConfig& config);
    void stopFirewall();
    FirewallSettings makeFirewallSettings(const InterfaceConfig& config);
    void checkFirewall();
    void activationFailed();

    QTimer firewallWatchdog;
    FirewallSettings firewallSettings;
    bool activating = false;
    WireguardUtilsLinux* wireguardUtilsLinux = nullptr;
    DnsUtilsLinux* dnsUtilsLinux = nullptr;
    IPUtilsLinux* ipUtilsLinux = nullptr;
};

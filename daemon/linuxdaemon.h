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
    // Every client hears "disconnected" before anything goes, and the table goes last.
    bool deactivate(bool emitSignals) override;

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
    // Nesting of activations: a re-activation runs one inside another, and only the outermost
    // failure cleans up.
    int activationDepth = 0;
    // Whether clients may take the tunnel for up: hops were up when the outermost activation began,
    // or the tunnel child's end was reported during it.
    bool hopsUpAtStart = false;
    bool backendFailureReported = false;
    // Set while a take-down that has told the clients "disconnected" runs: the end of the child it
    // stops is part of that take-down, not news for them.
    bool announcedTakeDown = false;
    WireguardUtilsLinux* wireguardUtilsLinux = nullptr;
    DnsUtilsLinux* dnsUtilsLinux = nullptr;
    IPUtilsLinux* ipUtilsLinux = nullptr;
};

/*
 * Linux IPUtils over the ip tool; addInterfaceAddress is public so a single address can be added
 * with a chosen default prefix.
 */
#pragma once

#include "tunnel/iputils.h"

#include <QString>

class WireguardUtilsLinux;

// Addresses and MTU of the tunnel interface through `ip`.
class IPUtilsLinux : public IPUtils {
public:
    IPUtilsLinux(WireguardUtilsLinux* wg, QObject* parent);
    ~IPUtilsLinux() override = default;

    bool addInterfaceIPs(const InterfaceConfig& config) override;
    bool setMTUAndUp(const InterfaceConfig& config) override;
    bool addInterfaceAddress(const QString& text, int defaultPrefix);

private:
    // Asked for the interface name in every command.
    WireguardUtilsLinux* wg;
};

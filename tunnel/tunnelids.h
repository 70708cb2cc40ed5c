#pragma once

// The numbers and names by which the kernel knows the service's tunnel. The device marks its own
// packets, policy routing and the firewall recognise them by that mark, and the firewall's tables
// are the service's alone: every module that touches one of them takes it from here.
namespace TunnelIds {
// Set by the device on its own encrypted packets; matched by the firewall.
inline constexpr int firewallMark = 37799;
// The same mark as policy rules match it (`fwmark`).
inline constexpr int routingMark = firewallMark;
inline constexpr int routingTable = 37799;
// The kill switch.
inline constexpr char firewallTable[] = "norvane";
// What keeps a chained server's packets from the uplink off the device. A table of its own: the kill
// switch is replaced whole and goes first at a take-down, while the chain may still be up.
inline constexpr char chainGuardTable[] = "norvane_chain";
} // namespace TunnelIds

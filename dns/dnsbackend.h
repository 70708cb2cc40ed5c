#pragma once

#include <QString>

// The back end that holds the system's DNS, in memory and, by its tag, in the state file.
enum class DnsBackend { None, Resolved, NetworkManager, ResolvConf };

// The record's tag: "resolved", "networkmanager", "resolvconf"; empty for None.
QString backendTag(DnsBackend backend);
// None for a tag of none of the three.
DnsBackend backendFromTag(const QString& tag);

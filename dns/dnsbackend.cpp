/*
 * Maps each DNS back end to the tag recorded for it and back, so that the state file can name the
 * back end in use.
 */
#include "dns/dnsbackend.h"

QString backendTag(DnsBackend backend)
{
    switch (backend) {
    case DnsBackend::Resolved:
        return QStringLiteral("resolved");
    case DnsBackend::NetworkManager:
        return QStringLiteral("networkmanager");
    case DnsBackend::ResolvConf:
        return QStringLiteral("resolvconf");
    case DnsBackend::None:
        break;
    }
    return QString();
}

// Derived from backendTag, so any tag that none of the three produces, an empty one among them,
// yields None.
DnsBackend backendFromTag(const QString& tag)
{
    for (DnsBackend backend : { DnsBackend::Resolved, DnsBackend::NetworkManager, DnsBackend::ResolvConf }) {
        if (tag == backendTag(backend))
            return backend;
    }
    return DnsBackend::None;
}

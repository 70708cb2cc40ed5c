#pragma once

#include "dns/dnsdbustypes.h"

#include <QDBusMessage>
#include <QMap>

// The systemd-resolved back end: the tunnel link gets the servers, the default route and "~.", the
// other links lose theirs while the hand-over lasts (members of DnsUtilsLinux, in dnsresolved.cpp),
// and the give-back returns what the state file names.
QDBusMessage domainsQuery();
bool parseLinkDomains(const QDBusMessage& reply, QMap<int, QList<DnsLinkDomain>>& domains);
QDBusMessage setLinkDefaultRouteMessage(int ifindex);
QDBusMessage setLinkDomainsMessage(int ifindex, const QList<DnsLinkDomain>& domains);
// The recorded links back, blocking, every call within the one budget.
bool restoreResolvedSync(int budgetMs);

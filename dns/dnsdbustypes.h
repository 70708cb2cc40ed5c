#pragma once

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QString>

// systemd-resolved's server entry (iay): address family, then the raw address bytes.
class DnsResolver : public QHostAddress {
public:
    DnsResolver(const QHostAddress& address = QHostAddress())
        : QHostAddress(address)
    {
    }
};
typedef QList<DnsResolver> DnsResolverList;

// A link's domain (sb); routingOnly is what resolvectl shows with a leading "~".
struct DnsLinkDomain {
    DnsLinkDomain() = default;
    DnsLinkDomain(const QString& domain, bool routingOnly)
        : domain(domain)
        , routingOnly(routingOnly)
    {
    }

    bool operator==(const DnsLinkDomain& other) const
    {
        return routingOnly == other.routingOnly && domain == other.domain;
    }

    QString domain;
    bool routingOnly = false;
};
typedef QList<DnsLinkDomain> DnsLinkDomainList;

// One entry of the manager's Domains property (isb); ifindex 0 is resolved's global scope.
struct DnsDomain {
    DnsDomain() = default;
    DnsDomain(int ifindex, const QString& domain, bool routingOnly)
        : ifindex(ifindex)
        , domain(domain)
        , routingOnly(routingOnly)
    {
    }

    int ifindex = 0;
    QString domain;
    bool routingOnly = false;
};
typedef QList<DnsDomain> DnsDomainList;

struct UserData {
    QString name;
    uint userId = 0;
    QDBusObjectPath path;
};
typedef QList<UserData> UserDataList;

Q_DECLARE_METATYPE(DnsResolver)
Q_DECLARE_METATYPE(DnsLinkDomain)
Q_DECLARE_METATYPE(DnsDomain)
Q_DECLARE_METATYPE(UserData)

QDBusArgument& operator<<(QDBusArgument& argument, const DnsResolver& resolver);
const QDBusArgument& operator>>(const QDBusArgument& argument, DnsResolver& resolver);
QDBusArgument& operator<<(QDBusArgument& argument, const DnsLinkDomain& domain);
const QDBusArgument& operator>>(const QDBusArgument& argument, DnsLinkDomain& domain);
QDBusArgument& operator<<(QDBusArgument& argument, const DnsDomain& domain);
const QDBusArgument& operator>>(const QDBusArgument& argument, DnsDomain& domain);
QDBusArgument& operator<<(QDBusArgument& argument, const UserData& user);
const QDBusArgument& operator>>(const QDBusArgument& argument, UserData& user);

// The routing-only root domain "~.": the link gets every query no more specific domain claims.
extern const DnsLinkDomain rootRoutingDomain;

// Runs once during the module's static initialisation.
void registerDnsDBusTypes();

/*
 * Marshals the DNS module's structures to and from D-Bus arguments and registers them with Qt's
 * type system, so that they can travel in QDBus messages and variants. Each type is sent as one
 * structure with its fields in a fixed order; a resolver entry carries an address family code
 * followed by the raw address bytes.
 */
#include "dns/dnsdbustypes.h"

#include <QDBusMetaType>
#include <QtEndian>

namespace {
// The Linux address family numbers that a resolver entry carries: 2 for IPv4, 10 for IPv6.
constexpr int afInet = 2;
constexpr int afInet6 = 10;

template <typename T> void registerType(const char* name)
{
    // The name is registered only when no type holds it yet, so a repeated or earlier registration
    // is left as it is; the D-Bus marshalling is registered on every call.
    if (!QMetaType::fromName(name).isValid())
        qRegisterMetaType<T>(name);
    qDBusRegisterMetaType<T>();
}
} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const DnsResolver& resolver)
{
    argument.beginStructure();
    if (resolver.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR address = resolver.toIPv6Address();
        argument << afInet6 << QByteArray(reinterpret_cast<const char*>(address.c), 16);
    } else {
        QByteArray bytes(4, '\0');
        qToBigEndian<quint32>(resolver.toIPv4Address(), bytes.data());
        argument << afInet << bytes;
    }
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DnsResolver& resolver)
{
    int family = 0;
    QByteArray bytes;
    argument.beginStructure();
    argument >> family >> bytes;
    argument.endStructure();
    // An unknown family or too few bytes leaves the resolver as it was; bytes beyond the first 16
    // or 4 are ignored.
    if (family == afInet6 && bytes.size() >= 16) {
        resolver.setAddress(reinterpret_cast<const quint8*>(bytes.constData()));
    } else if (family == afInet && bytes.size() >= 4) {
        resolver.setAddress(qFromBigEndian<quint32>(bytes.constData()));
    }
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DnsLinkDomain& domain)
{
    argument.beginStructure();
    argument << domain.domain << domain.routingOnly;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DnsLinkDomain& domain)
{
    argument.beginStructure();
    argument >> domain.domain >> domain.routingOnly;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DnsDomain& domain)
{
    argument.beginStructure();
    argument << domain.ifindex << domain.domain << domain.routingOnly;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DnsDomain& domain)
{
    argument.beginStructure();
    argument >> domain.ifindex >> domain.domain >> domain.routingOnly;
    argument.endStructure();
    return argument;
}

// The wire order (uso) differs from the declaration order.
QDBusArgument& operator<<(QDBusArgument& argument, const UserData& user)
{
    argument.beginStructure();
    argument << user.userId << user.name << user.path;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, UserData& user)
{
    argument.beginStructure();
    argument >> user.userId >> user.name >> user.path;
    argument.endStructure();
    return argument;
}

void registerDnsDBusTypes()
{
    registerType<DnsResolver>("DnsResolver");
    registerType<DnsResolverList>("DnsResolverList");
    registerType<DnsLinkDomain>("DnsLinkDomain");
    registerType<DnsLinkDomainList>("DnsLinkDomainList");
    registerType<DnsDomain>("DnsDomain");
    registerType<DnsDomainList>("DnsDomainList");
    registerType<UserData>("UserData");
    registerType<UserDataList>("UserDataList");
}

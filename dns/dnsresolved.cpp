#include "dns/dnsresolved.h"

#include "dns/dnsdbus.h"
#include "dns/dnsstatefile.h"
#include "dns/dnsutilslinux.h"
#include "dns/resolvedmanagerinterface.h"
#include "runtime/logger.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QJsonArray>

#include <functional>
#include <memory>

#include <net/if.h>

using DnsDBus::isReply;
using DnsDBus::systemBus;

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));

constexpr char resolvedService[] = "org.freedesktop.resolve1";
constexpr char resolvedPath[] = "/org/freedesktop/resolve1";
constexpr char resolvedManager[] = "org.freedesktop.resolve1.Manager";
constexpr char resolvedLink[] = "org.freedesktop.resolve1.Link";
constexpr int asyncRestoreTimeoutMs = 25000;

struct RestoreProgress {
    int pending = 0;
    bool failed = false;
};

int interfaceIndex(const QString& name)
{
    return int(if_nametoindex(name.toLocal8Bit().constData()));
}

QString interfaceName(int index)
{
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(unsigned(index), name))
        return QString();
    return QString::fromLocal8Bit(name);
}

QString defaultRouteText(const QString& link)
{
    return QStringLiteral("the DNS default route of ") + link;
}
QString rootDomainText(const QString& link)
{
    return QStringLiteral("the ~. domain of ") + link;
}

bool logGiveBack(const QDBusMessage& reply, const QString& what)
{
    if (isReply(reply)) {
        logger.info() << what << "back";
        return true;
    }
    logger.error() << "Cannot give back" << what << reply.errorMessage();
    return false;
}
} // namespace

bool restoreResolvedSync(int budgetMs)
{
    const QDeadlineTimer deadline(budgetMs);
    auto callWithin = [&deadline](const QDBusMessage& message) {
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0)
            return QDBusMessage::createError(QString(), QString());
        return systemBus().call(message, QDBus::Block, int(remaining));
    };

    bool result = true;
    for (const QString& link : persistedLinks(QStringLiteral("defaultRouteLinks"))) {
        const int index = interfaceIndex(link);
        if (index == 0)
            continue;
        if (!logGiveBack(callWithin(setLinkDefaultRouteMessage(index)), defaultRouteText(link)))
            result = false;
    }

    const QStringList rootLinks = persistedLinks(QStringLiteral("rootDomainLinks"));
    if (rootLinks.isEmpty())
        return result;
    const QDBusMessage reply = callWithin(domainsQuery());
    QMap<int, QList<DnsLinkDomain>> domains;
    if (!parseLinkDomains(reply, domains)) {
        logger.error() << "Cannot read the DNS domains:" << reply.errorMessage();
        return false;
    }
    for (const QString& link : rootLinks) {
        const int index = interfaceIndex(link);
        if (index == 0)
            continue;
        QList<DnsLinkDomain> list = domains.value(index);
        if (list.contains(rootRoutingDomain))
            continue;
        list.append(rootRoutingDomain);
        if (!logGiveBack(callWithin(setLinkDomainsMessage(index, list)), rootDomainText(link)))
            result = false;
    }
    return result;
}

QDBusMessage domainsQuery()
{
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(resolvedService),
        QLatin1String(resolvedPath), QLatin1String(DnsDBus::propertiesInterface), QStringLiteral("Get"));
    message << QLatin1String(resolvedManager) << QStringLiteral("Domains");
    return message;
}

bool parseLinkDomains(const QDBusMessage& reply, QMap<int, QList<DnsLinkDomain>>& domains)
{
    domains.clear();
    if (!isReply(reply) || reply.arguments().isEmpty())
        return false;
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    if (!value.canConvert<QDBusArgument>())
        return false;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(isb)"))
        return false;

    QList<DnsDomain> records;
    argument.beginArray();
    while (!argument.atEnd()) {
        DnsDomain record;
        argument.beginStructure();
        argument >> record.ifindex >> record.domain >> record.routingOnly;
        argument.endStructure();
        records.append(record);
    }
    argument.endArray();

    for (const DnsDomain& record : std::as_const(records)) {
        if (record.ifindex != 0)
            domains[record.ifindex].append(DnsLinkDomain(record.domain, record.routingOnly));
    }
    return true;
}

QDBusMessage setLinkDefaultRouteMessage(int ifindex)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(resolvedService),
        QLatin1String(resolvedPath), QLatin1String(resolvedManager), QStringLiteral("SetLinkDefaultRoute"));
    message << ifindex << true;
    return message;
}

QDBusMessage setLinkDomainsMessage(int ifindex, const QList<DnsLinkDomain>& domains)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(resolvedService),
        QLatin1String(resolvedPath), QLatin1String(resolvedManager), QStringLiteral("SetLinkDomains"));
    message << ifindex << QVariant::fromValue(DnsLinkDomainList(domains));
    return message;
}

bool DnsUtilsLinux::handOverToResolved(const QString& ifname, const QList<QHostAddress>& servers)
{
    logger.info() << "DNS through systemd-resolved";
    ifindex = interfaceIndex(ifname);
    if (ifindex <= 0) {
        logger.error() << "Unable to resolve ifindex for" << ifname;
        return false;
    }
    if (!setLinkDns(ifindex, servers))
        return false;
    setLinkDefaultRoute(ifindex, true);
    setLinkDomains(ifindex, { rootRoutingDomain });
    defaultRouteLinks = persistedLinks(QStringLiteral("defaultRouteLinks"));
    rootDomainLinks = persistedLinks(QStringLiteral("rootDomainLinks"));
    takeOverOtherLinks();
    takeoverTimer.start();
    resolved->asyncCall(QStringLiteral("FlushCaches"));
    return true;
}

void DnsUtilsLinux::revertTunnelLink()
{
    takeoverTimer.stop();
    defaultRouteLinks.clear();
    rootDomainLinks.clear();
    if (ifindex > 0) {
        auto* watcher
            = new QDBusPendingCallWatcher(resolved->asyncCall(QStringLiteral("RevertLink"), ifindex), this);
        connect(watcher, SIGNAL(finished(QDBusPendingCallWatcher*)), this,
            SLOT(dnsCallCompleted(QDBusPendingCallWatcher*)));
        ifindex = 0;
    }
    resolved->asyncCall(QStringLiteral("FlushCaches"));
}

bool DnsUtilsLinux::setLinkDns(int index, const QList<QHostAddress>& servers)
{
    const QString name = interfaceName(index);
    DnsResolverList list;
    for (const QHostAddress& server : servers) {
        list.append(DnsResolver(server));
        if (!name.isEmpty())
            logger.debug() << "Adding DNS resolver" << server.toString() << "via" << name;
    }
    const QDBusMessage reply
        = resolved->call(QDBus::Block, QStringLiteral("SetLinkDNS"), index, QVariant::fromValue(list));
    if (!isReply(reply)) {
        logger.error() << "systemd-resolved refused the DNS servers:" << reply.errorMessage();
        return false;
    }
    return true;
}

bool DnsUtilsLinux::setLinkDefaultRoute(int index, bool enable)
{
    const QDBusMessage reply
        = resolved->call(QDBus::Block, QStringLiteral("SetLinkDefaultRoute"), index, enable);
    if (!isReply(reply))
        logger.warning() << "SetLinkDefaultRoute failed:" << reply.errorMessage();
    return true;
}

void DnsUtilsLinux::setLinkDomains(int index, const QList<DnsLinkDomain>& domains)
{
    const QString name = interfaceName(index);
    if (!name.isEmpty()) {
        for (const DnsLinkDomain& domain : domains) {
            logger.debug() << "Setting DNS domain:" << Logger::maskSensitive(domain.domain) << "via" << name
                           << (domain.routingOnly ? "search" : "");
        }
    }
    const QDBusPendingCall call = resolved->asyncCall(
        QStringLiteral("SetLinkDomains"), index, QVariant::fromValue(DnsLinkDomainList(domains)));
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, SIGNAL(finished(QDBusPendingCallWatcher*)), this,
        SLOT(dnsCallCompleted(QDBusPendingCallWatcher*)));
}

void DnsUtilsLinux::dnsCallCompleted(QDBusPendingCallWatcher* watcher)
{
    if (watcher->isError())
        logger.error() << "Error received from the DBus service";
    watcher->deleteLater();
}

void DnsUtilsLinux::takeOverOtherLinks()
{
    if (backend != ResolvedBackend || ifindex <= 0)
        return;

    QMap<int, QList<DnsLinkDomain>> domains;
    parseLinkDomains(systemBus().call(domainsQuery(), QDBus::Block, DnsDBus::callTimeoutMs), domains);

    QStringList routeNames;
    QList<int> routeIndexes;
    QStringList rootNames;
    QList<int> rootIndexes;
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* entry = list; entry->if_index != 0 || entry->if_name; ++entry) {
            const QString name = QString::fromLocal8Bit(entry->if_name);
            const int index = int(entry->if_index);
            if (index == ifindex || name == QLatin1String("lo"))
                continue;
            if (domains.contains(index) && domains.value(index).contains(rootRoutingDomain)) {
                rootNames.append(name);
                rootIndexes.append(index);
            }
            const QDBusMessage link = resolved->call(QDBus::Block, QStringLiteral("GetLink"), index);
            if (!isReply(link) || link.arguments().isEmpty())
                continue;
            const QString path = link.arguments().constFirst().value<QDBusObjectPath>().path();
            if (path.isEmpty())
                continue;
            if (getDBusProperty(QLatin1String(resolvedService), path, QLatin1String(resolvedLink),
                    QStringLiteral("DefaultRoute"))
                    .toBool()) {
                routeNames.append(name);
                routeIndexes.append(index);
            }
        }
        if_freenameindex(list);
    }
    if (routeNames.isEmpty() && rootNames.isEmpty())
        return;

    for (const QString& name : std::as_const(routeNames)) {
        if (!defaultRouteLinks.contains(name))
            defaultRouteLinks.append(name);
    }
    for (const QString& name : std::as_const(rootNames)) {
        if (!rootDomainLinks.contains(name))
            rootDomainLinks.append(name);
    }
    const QJsonObject links {
        { QStringLiteral("defaultRouteLinks"), QJsonArray::fromStringList(defaultRouteLinks) },
        { QStringLiteral("rootDomainLinks"), QJsonArray::fromStringList(rootDomainLinks) },
    };
    if (!writePersistentState(QStringLiteral("resolved"), links))
        return;

    for (qsizetype i = 0; i < routeNames.size(); ++i) {
        logger.info() << "Taking the DNS default route from" << routeNames.at(i);
        setLinkDefaultRoute(routeIndexes.at(i), false);
    }
    for (qsizetype i = 0; i < rootNames.size(); ++i) {
        logger.info() << "Taking the ~. domain from" << rootNames.at(i);
        QList<DnsLinkDomain> remaining = domains.value(rootIndexes.at(i));
        remaining.removeAll(rootRoutingDomain);
        setLinkDomains(rootIndexes.at(i), remaining);
    }
}

// The pass over the recorded links, asynchronous so that the main loop keeps running.
void DnsUtilsLinux::restoreResolvedAsync(quint64 pass, bool syncFailed)
{
    using Handler = std::function<bool(const QDBusMessage&)>;
    auto progress = std::make_shared<RestoreProgress>();
    auto finish = [this, progress, pass, syncFailed] {
        if (!progress->failed && passIsCurrent(pass))
            dropPersistentRecord(QStringLiteral("resolved"));
        restoreFinished(pass, !progress->failed && !syncFailed);
    };
    const std::function<void(const QDBusMessage&, Handler)> callAsync
        = [this, progress, finish](const QDBusMessage& message, Handler handler) {
              ++progress->pending;
              auto* watcher
                  = new QDBusPendingCallWatcher(systemBus().asyncCall(message, asyncRestoreTimeoutMs), this);
              connect(watcher, &QDBusPendingCallWatcher::finished, this,
                  [progress, finish, handler](QDBusPendingCallWatcher* finished) {
                      finished->deleteLater();
                      if (!handler(finished->reply()))
                          progress->failed = true;
                      if (--progress->pending == 0)
                          finish();
                  });
          };

    for (const QString& link : persistedLinks(QStringLiteral("defaultRouteLinks"))) {
        const int index = interfaceIndex(link);
        if (index == 0)
            continue;
        callAsync(setLinkDefaultRouteMessage(index),
            [link](const QDBusMessage& reply) { return logGiveBack(reply, defaultRouteText(link)); });
    }

    const QStringList rootLinks = persistedLinks(QStringLiteral("rootDomainLinks"));
    if (!rootLinks.isEmpty()) {
        callAsync(domainsQuery(), [this, pass, rootLinks, callAsync](const QDBusMessage& reply) {
            if (pass != generation)
                return true;
            QMap<int, QList<DnsLinkDomain>> domains;
            if (!parseLinkDomains(reply, domains)) {
                logger.error() << "Cannot read the DNS domains:" << reply.errorMessage();
                return false;
            }
            for (const QString& link : rootLinks) {
                const int index = interfaceIndex(link);
                if (index == 0)
                    continue;
                QList<DnsLinkDomain> list = domains.value(index);
                if (list.contains(rootRoutingDomain))
                    continue;
                list.append(rootRoutingDomain);
                callAsync(setLinkDomainsMessage(index, list),
                    [link](const QDBusMessage& answer) { return logGiveBack(answer, rootDomainText(link)); });
            }
            return true;
        });
    }

    if (progress->pending == 0)
        finish();
}

#include "dns/dnsutilslinux.h"

#include "dns/dnsfiles.h"
#include "dns/dnsstatefile.h"
#include "dns/resolvedmanagerinterface.h"
#include "runtime/logger.h"
#include "runtime/toolrunner.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <functional>
#include <memory>

#include <net/if.h>

// Tests build the module with a divisor so that the retry schedule runs in milliseconds; the
// schedule itself, and what is logged about it, stays the service's.
#ifndef NORVANE_DNS_RETRY_DIVISOR
#define NORVANE_DNS_RETRY_DIVISOR 1
#endif

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));
} // namespace

const DnsLinkDomain rootRoutingDomain(QStringLiteral("."), true);

namespace {
const bool dnsTypesRegistered = (registerDnsDBusTypes(), true);

constexpr char resolvConfPath[] = "/etc/resolv.conf";
constexpr qint64 resolvConfProbeSize = 65536;

constexpr char resolvedService[] = "org.freedesktop.resolve1";
constexpr char resolvedPath[] = "/org/freedesktop/resolve1";
constexpr char resolvedManager[] = "org.freedesktop.resolve1.Manager";
constexpr char resolvedLink[] = "org.freedesktop.resolve1.Link";
constexpr char nmService[] = "org.freedesktop.NetworkManager";
constexpr char nmPath[] = "/org/freedesktop/NetworkManager";
constexpr char nmDnsManagerPath[] = "/org/freedesktop/NetworkManager/DnsManager";
constexpr char nmDnsManager[] = "org.freedesktop.NetworkManager.DnsManager";
constexpr char propertiesInterface[] = "org.freedesktop.DBus.Properties";

constexpr int dbusCallTimeoutMs = 3000;
constexpr int takeoverIntervalMs = 5000;
constexpr int asyncRestoreTimeoutMs = 25000;
constexpr int finalRestoreBudgetMs = 8000;
constexpr int firstRetryDelayMs = 5000;
constexpr int maxRetryDelayMs = 60000;
constexpr int maxRestoreRetries = 10;

enum Backend { NoBackend = 0, ResolvedBackend = 1, NetworkManagerBackend = 2, ResolvConfBackend = 3 };

struct RestoreProgress {
    int pending = 0;
    bool failed = false;
};

QString tagOf(int backend)
{
    switch (backend) {
    case ResolvedBackend:
        return QStringLiteral("resolved");
    case NetworkManagerBackend:
        return QStringLiteral("networkmanager");
    case ResolvConfBackend:
        return QStringLiteral("resolvconf");
    default:
        return QString();
    }
}

QDBusConnection systemBus()
{
    return QDBusConnection::systemBus();
}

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

bool isReply(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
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

GiveBack givenBackIf(bool ok)
{
    return ok ? GiveBack::GivenBack : GiveBack::Failed;
}

// Gives one record back and forgets it when done; false while it has to stay.
bool giveBackNow(const QString& backend, int budgetMs)
{
    const GiveBack result = restoreBackendSync(backend, budgetMs);
    if (result == GiveBack::Failed)
        return false;
    if (backend == QLatin1String("resolvconf") && result == GiveBack::GivenBack)
        QFile::remove(QString::fromLatin1(DnsStateFile::backupPath));
    dropPersistentRecord(backend);
    return true;
}

bool restoreNetworkManagerSync(int budgetMs)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(nmService), QLatin1String(nmPath),
        QLatin1String(propertiesInterface), QStringLiteral("Set"));
    message << QLatin1String(nmService) << QStringLiteral("GlobalDnsConfiguration")
            << QVariant::fromValue(QDBusVariant(QVariant::fromValue(QVariantMap())));
    const QDBusMessage reply = systemBus().call(message, QDBus::Block, budgetMs);
    if (isReply(reply))
        return true;
    logger.error() << "NetworkManager kept our DNS:" << reply.errorMessage();
    return false;
}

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

} // namespace

// ---- D-Bus helpers -------------------------------------------------------------------------

bool serviceOnSystemBus(const QString& service)
{
    QDBusConnectionInterface* bus = systemBus().interface();
    if (!bus)
        return false;
    const QDBusReply<bool> reply = bus->isServiceRegistered(service);
    return reply.isValid() && reply.value();
}

QVariant getDBusProperty(
    const QString& service, const QString& path, const QString& interface, const QString& name)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        service, path, QLatin1String(propertiesInterface), QStringLiteral("Get"));
    message << interface << name;
    const QDBusMessage reply = systemBus().call(message, QDBus::Block, dbusCallTimeoutMs);
    if (!isReply(reply) || reply.arguments().isEmpty())
        return QVariant();
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

QDBusMessage domainsQuery()
{
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(resolvedService),
        QLatin1String(resolvedPath), QLatin1String(propertiesInterface), QStringLiteral("Get"));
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

bool setNetworkManagerDns(const QList<QHostAddress>& servers)
{
    QStringList texts;
    for (const QHostAddress& server : servers)
        texts.append(server.toString());
    const QVariantMap config {
        { QStringLiteral("searches"), QStringList() },
        { QStringLiteral("options"), QStringList() },
        { QStringLiteral("domains"),
            QVariantMap { { QStringLiteral("*"), QVariantMap { { QStringLiteral("servers"), texts } } } } },
    };
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(nmService), QLatin1String(nmPath),
        QLatin1String(propertiesInterface), QStringLiteral("Set"));
    message << QLatin1String(nmService) << QStringLiteral("GlobalDnsConfiguration")
            << QVariant::fromValue(QDBusVariant(config));
    const QDBusMessage reply = systemBus().call(message, QDBus::Block, dbusCallTimeoutMs);
    if (!isReply(reply)) {
        logger.error() << "NetworkManager refused the DNS servers:" << reply.errorMessage();
        return false;
    }
    return true;
}

GiveBack restoreBackendSync(const QString& backend, int budgetMs)
{
    if (backend == QLatin1String("networkmanager"))
        return givenBackIf(restoreNetworkManagerSync(budgetMs));
    if (backend == QLatin1String("resolved"))
        return givenBackIf(restoreResolvedSync(budgetMs));
    if (backend == QLatin1String("resolvconf"))
        return restoreResolvConfSync();
    return GiveBack::GivenBack;
}

// ---- DnsUtilsLinux -------------------------------------------------------------------------

DnsUtilsLinux::DnsUtilsLinux(QObject* parent)
    : DnsUtils(parent)
{
    logger.debug() << "DnsUtilsLinux created.";
    forgetOutlivedMark();
    resolved = new ResolvedManagerInterface(this);
    resolved->setTimeout(dbusCallTimeoutMs);

    takeoverTimer.setInterval(takeoverIntervalMs);
    takeoverTimer.setSingleShot(false);
    connect(&takeoverTimer, &QTimer::timeout, this, &DnsUtilsLinux::takeOverOtherLinks);

    restoreTimer.setSingleShot(true);
    connect(&restoreTimer, &QTimer::timeout, this, &DnsUtilsLinux::restorePersistent);
}

DnsUtilsLinux::~DnsUtilsLinux()
{
    DnsUtilsLinux::restoreResolvers();
    restoreTimer.stop();
    ++generation;
    const QDeadlineTimer deadline(finalRestoreBudgetMs);
    for (const QJsonObject& record : persistedRecords())
        giveBackNow(record.value(QLatin1String("backend")).toString(),
            int(std::max<qint64>(deadline.remainingTime(), 1)));
    logger.debug() << "DnsUtilsLinux destroyed.";
}

bool DnsUtilsLinux::updateResolvers(const QString& ifname, const QList<QHostAddress>& resolvers)
{
    // The re-parse keeps client text out of resolv.conf and off the bus.
    QList<QHostAddress> usable;
    for (const QHostAddress& resolver : resolvers) {
        const QHostAddress address = parseHostAddress(resolver.toString());
        if (!address.isNull())
            usable.append(address);
    }
    if (usable.isEmpty()) {
        logger.error() << "No usable DNS server";
        return false;
    }

    restoreTimer.stop();
    ++generation;
    restoreAttempt = 0;

    backend = detectBackend();
    giveBackOtherRecords(backend);

    if (backend == NetworkManagerBackend) {
        logger.info() << "DNS through NetworkManager";
        if (!writePersistentState(QStringLiteral("networkmanager"), QJsonObject()))
            return false;
        return setNetworkManagerDns(usable);
    }
    if (backend == ResolvConfBackend) {
        logger.info() << "DNS through" << resolvConfPath;
        return writeResolvConf(usable);
    }

    logger.info() << "DNS through systemd-resolved";
    ifindex = interfaceIndex(ifname);
    if (ifindex <= 0) {
        logger.error() << "Unable to resolve ifindex for" << ifname;
        return false;
    }
    if (!setLinkDns(ifindex, usable))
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

// Records of other back ends (say NetworkManager was down at the last give-back) go back first. One
// that cannot go back yet stays recorded beside the new one and never keeps the user from connecting.
void DnsUtilsLinux::giveBackOtherRecords(int chosen)
{
    for (const QJsonObject& record : persistedRecords()) {
        const QString recorded = record.value(QLatin1String("backend")).toString();
        if (recorded == tagOf(chosen) || giveBackNow(recorded, dbusCallTimeoutMs))
            continue;
        logger.warning() << "The DNS held through" << recorded << "stays recorded until it can be given back";
    }
}

int DnsUtilsLinux::detectBackend()
{
    const QString path = QString::fromLatin1(resolvConfPath);
    bool resolvedOwnsFile = false;
    const QFileInfo info(path);
    if (info.isSymLink() && info.symLinkTarget().contains(QLatin1String("/run/systemd/resolve/")))
        resolvedOwnsFile = true;
    if (!resolvedOwnsFile) {
        const QByteArray head = readRegularFileHead(path, resolvConfProbeSize);
        resolvedOwnsFile = head.contains("nameserver 127.0.0.53") || head.contains("nameserver 127.0.0.54");
    }

    if (!resolvedOwnsFile) {
        if (!serviceOnSystemBus(QLatin1String(nmService)))
            return ResolvConfBackend;
        const QString mode = getDBusProperty(QLatin1String(nmService), QLatin1String(nmDnsManagerPath),
            QLatin1String(nmDnsManager), QStringLiteral("Mode"))
                                 .toString();
        const QString rcManager = getDBusProperty(QLatin1String(nmService), QLatin1String(nmDnsManagerPath),
            QLatin1String(nmDnsManager), QStringLiteral("RcManager"))
                                      .toString();
        logger.debug() << "NetworkManager DNS mode" << mode << "rc-manager" << rcManager;
        if (!mode.isEmpty() && mode != QLatin1String("none") && mode != QLatin1String("systemd-resolved")
            && rcManager != QLatin1String("unmanaged"))
            return NetworkManagerBackend;
        return ResolvConfBackend;
    }

    if (!serviceOnSystemBus(QLatin1String(resolvedService)))
        logger.warning() << resolvConfPath << "belongs to systemd-resolved, which "
                         << "is not on the bus";
    return ResolvedBackend;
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
    parseLinkDomains(systemBus().call(domainsQuery(), QDBus::Block, dbusCallTimeoutMs), domains);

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

bool DnsUtilsLinux::restoreResolvers()
{
    if (backend == ResolvedBackend) {
        takeoverTimer.stop();
        defaultRouteLinks.clear();
        rootDomainLinks.clear();
        if (ifindex > 0) {
            auto* watcher = new QDBusPendingCallWatcher(
                resolved->asyncCall(QStringLiteral("RevertLink"), ifindex), this);
            connect(watcher, SIGNAL(finished(QDBusPendingCallWatcher*)), this,
                SLOT(dnsCallCompleted(QDBusPendingCallWatcher*)));
            ifindex = 0;
        }
        resolved->asyncCall(QStringLiteral("FlushCaches"));
    }
    backend = NoBackend;
    restoreAttempt = 0;
    restorePersistent();
    return true;
}

void DnsUtilsLinux::restoreLeftovers()
{
    removeUnfinishedSaves();
    const QList<QJsonObject> records = persistedRecords();
    if (records.isEmpty())
        return;
    for (const QJsonObject& record : records)
        logger.warning() << "Restoring DNS left by an earlier run:"
                         << record.value(QLatin1String("backend")).toString();
    restoreAttempt = 0;
    restorePersistent();
}

void DnsUtilsLinux::restorePersistent()
{
    restoreTimer.stop();
    const quint64 pass = ++generation;
    const QList<QJsonObject> records = persistedRecords();
    if (records.isEmpty())
        return;
    bool syncFailed = false;
    bool resolvedRecorded = false;
    for (const QJsonObject& record : records) {
        const QString recorded = record.value(QLatin1String("backend")).toString();
        if (recorded == QLatin1String("resolved"))
            resolvedRecorded = true;
        else if (!giveBackNow(recorded, dbusCallTimeoutMs))
            syncFailed = true;
    }
    if (!resolvedRecorded) {
        restoreFinished(pass, !syncFailed);
        return;
    }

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

// A newer pass, a new hand-over or the destructor voids whatever an older pass still reports.
bool DnsUtilsLinux::passIsCurrent(quint64 passGeneration) const
{
    return passGeneration == generation && backend == NoBackend;
}

void DnsUtilsLinux::restoreFinished(quint64 passGeneration, bool ok)
{
    if (!passIsCurrent(passGeneration))
        return;
    if (ok) {
        if (restoreAttempt > 0)
            logger.info() << "DNS restored at retry" << restoreAttempt;
        restoreAttempt = 0;
        return;
    }
    if (restoreAttempt >= maxRestoreRetries) {
        logger.error() << "Giving up restoring the DNS for now";
        restoreAttempt = 0;
        return;
    }
    const int delayMs = std::min(firstRetryDelayMs << restoreAttempt, maxRetryDelayMs);
    ++restoreAttempt;
    logger.warning() << "Restoring the DNS again in" << delayMs / 1000 << "s";
    restoreTimer.start(delayMs / NORVANE_DNS_RETRY_DIVISOR);
}

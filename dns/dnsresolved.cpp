/*
 * Drives systemd-resolved over D-Bus for the tunnel. The hand-over sets the tunnel link's servers,
 * default route and "~." routing domain. A repeating pass then reads every other link's
 * DefaultRoute property and the manager's Domains list, and strips both from any link that holds
 * them. The links taken are recorded in the state file before the changes are sent, so the static
 * giveBack, running from that record alone, can turn their default routes back on and re-add "~."
 * to them. handOverCount ties each asynchronous answer to the hand-over that sent it, and an
 * answer for an ended one changes nothing.
 */
#include "dns/dnsresolved.h"

#include "dns/dnsbackend.h"
#include "dns/dnsstatefile.h"
#include "dns/resolvedmanagerinterface.h"
#include "runtime/logger.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QJsonArray>

#include <net/if.h>

using DnsDBus::isReply;

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));

constexpr char resolvedService[] = "org.freedesktop.resolve1";
constexpr char resolvedPath[] = "/org/freedesktop/resolve1";
constexpr char resolvedManager[] = "org.freedesktop.resolve1.Manager";
constexpr char resolvedLink[] = "org.freedesktop.resolve1.Link";
// Period of the repeating take-over pass; a turn that finds a pass still waiting for answers does
// nothing.
constexpr int takeoverIntervalMs = 5000;

// if_nametoindex gives 0 for a name it does not know, so callers read 0 as "no such interface".
int interfaceIndex(const QString& name)
{
    return int(if_nametoindex(name.toLocal8Bit().constData()));
}

// Empty when the index names no interface; callers then only skip their debug logging.
QString interfaceName(int index)
{
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(unsigned(index), name))
        return QString();
    return QString::fromLocal8Bit(name);
}

QDBusMessage managerCall(const QString& method)
{
    return QDBusMessage::createMethodCall(
        QLatin1String(resolvedService), QLatin1String(resolvedPath), QLatin1String(resolvedManager), method);
}

QString defaultRouteText(const QString& link)
{
    return QStringLiteral("the DNS default route of ") + link;
}
QString rootDomainText(const QString& link)
{
    return QStringLiteral("the ~. domain of ") + link;
}

// Turns one give-back reply into the handler's bool: true with an info line on a reply, false with
// the error logged.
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

// The manager's Domains property lists the domains of every link at once, so one query serves a
// whole pass.
QDBusMessage domainsQuery()
{
    return DnsDBus::propertyQuery(QLatin1String(resolvedService), QLatin1String(resolvedPath),
        QLatin1String(resolvedManager), QStringLiteral("Domains"));
}

// Fills `domains` from a Domains reply of signature a(isb): ifindex, domain, routing-only flag. It
// returns false, leaving `domains` empty, on an error reply or any other shape. Entries with
// ifindex 0 belong to no link and are dropped. For example, [(3,"corp",false), (0,"x",true),
// (3,".",true)] gives {3: [corp, "." routing]}.
bool parseLinkDomains(const QDBusMessage& reply, QMap<int, QList<DnsLinkDomain>>& domains)
{
    // Cleared first, so a failed parse leaves no links from an earlier read behind.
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

// Built without a ResolvedDns, for the static giveBack; it only ever turns the default route on.
QDBusMessage setLinkDefaultRouteMessage(int ifindex)
{
    QDBusMessage message = managerCall(QStringLiteral("SetLinkDefaultRoute"));
    message << ifindex << true;
    return message;
}

// The list sent is everything the link should end with, as giveBack builds it from the current
// list plus "~.".
QDBusMessage setLinkDomainsMessage(int ifindex, const QList<DnsLinkDomain>& domains)
{
    QDBusMessage message = managerCall(QStringLiteral("SetLinkDomains"));
    message << ifindex << QVariant::fromValue(DnsLinkDomainList(domains));
    return message;
}

ResolvedDns::ResolvedDns(QObject* parent)
    : QObject(parent)
{
    resolved = new ResolvedManagerInterface(this);
    resolved->setTimeout(DnsDBus::callTimeoutMs);
    // Repeats every 5 s, but handOver starts it only once the tunnel link has taken the servers.
    takeoverTimer.setInterval(takeoverIntervalMs);
    takeoverTimer.setSingleShot(false);
    connect(&takeoverTimer, &QTimer::timeout, this, &ResolvedDns::takeOverOtherLinks);
}

void ResolvedDns::call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> handler)
{
    DnsDBus::callAsync(this, message, DnsDBus::callTimeoutMs, std::move(handler));
}

bool ResolvedDns::handOver(
    const QString& ifname, const QList<QHostAddress>& servers, std::function<void(bool)> done)
{
    logger.info() << "DNS through systemd-resolved";
    // Counting up voids any answer still due for an earlier hand-over or pass; clearing
    // takeOverRunning lets this hand-over's first pass start even if an old one never reported.
    const quint64 handOverNow = ++handOverCount;
    takeOverRunning = false;
    ifindex = interfaceIndex(ifname);
    // Fails at once without calling `done`, so the caller learns the failure from the return value
    // alone.
    if (ifindex <= 0) {
        logger.error() << "Unable to resolve ifindex for" << ifname;
        return false;
    }
    setLinkDns(ifindex, servers, [this, handOverNow, done = std::move(done)](bool taken) {
        // A revert or a newer hand-over came first: nothing more is set and `done` is never
        // called.
        if (handOverNow != handOverCount)
            return;
        if (!taken) {
            done(false);
            return;
        }
        setLinkDefaultRoute(ifindex, true);
        setLinkDomains(ifindex, { rootRoutingDomain });
        // Reloaded from the state file, which holds names only while the boot id matches. takeOver
        // merges into these lists, so links taken earlier in the same boot stay recorded for
        // giveBack.
        defaultRouteLinks = persistedLinks(QStringLiteral("defaultRouteLinks"));
        rootDomainLinks = persistedLinks(QStringLiteral("rootDomainLinks"));
        takeoverTimer.start();
        // The hand-over is complete once the other links no longer take the queries.
        startTakeOver([this, done] {
            resolved->asyncCall(QStringLiteral("FlushCaches"));
            done(true);
        });
    });
    return true;
}

void ResolvedDns::revertTunnelLink()
{
    // Voids the pending SetLinkDNS answer and any pass in flight; the lists are cleared because
    // giveBack reads the names from the state file, not from here.
    ++handOverCount;
    takeOverRunning = false;
    takeoverTimer.stop();
    defaultRouteLinks.clear();
    rootDomainLinks.clear();
    if (ifindex > 0) {
        // Sent after any call of the hand-over still unanswered: systemd-resolved answers in order.
        auto* watcher
            = new QDBusPendingCallWatcher(resolved->asyncCall(QStringLiteral("RevertLink"), ifindex), this);
        connect(watcher, SIGNAL(finished(QDBusPendingCallWatcher*)), this,
            SLOT(dnsCallCompleted(QDBusPendingCallWatcher*)));
        // With no tunnel link, startTakeOver returns at once until the next handOver sets one.
        ifindex = 0;
    }
    resolved->asyncCall(QStringLiteral("FlushCaches"));
}

// Each address becomes one DnsResolver entry. `done` gets true only for a reply; an error or
// timeout gives false.
void ResolvedDns::setLinkDns(int index, const QList<QHostAddress>& servers, std::function<void(bool)> done)
{
    const QString name = interfaceName(index);
    DnsResolverList list;
    for (const QHostAddress& server : servers) {
        list.append(DnsResolver(server));
        if (!name.isEmpty())
            logger.debug() << "Adding DNS resolver" << server.toString() << "via" << name;
    }
    QDBusMessage message = managerCall(QStringLiteral("SetLinkDNS"));
    message << index << QVariant::fromValue(list);
    call(message, [done = std::move(done)](const QDBusMessage& reply) {
        if (!isReply(reply))
            logger.error() << "systemd-resolved refused the DNS servers:" << reply.errorMessage();
        done(isReply(reply));
    });
}

void ResolvedDns::setLinkDefaultRoute(int index, bool enable)
{
    QDBusMessage message = managerCall(QStringLiteral("SetLinkDefaultRoute"));
    message << index << enable;
    // A refusal is only logged: neither the hand-over nor the take-over waits on it.
    call(message, [](const QDBusMessage& reply) {
        if (!isReply(reply))
            logger.warning() << "SetLinkDefaultRoute failed:" << reply.errorMessage();
    });
}

void ResolvedDns::setLinkDomains(int index, const QList<DnsLinkDomain>& domains)
{
    const QString name = interfaceName(index);
    if (!name.isEmpty()) {
        for (const DnsLinkDomain& domain : domains) {
            logger.debug() << "Setting DNS domain:" << Logger::maskSensitive(domain.domain) << "via" << name
                           << (domain.routingOnly ? "search" : "");
        }
    }
    // Sent through the generated interface; the watcher's slot only logs an error, so no caller
    // learns the outcome.
    const QDBusPendingCall pending = resolved->asyncCall(
        QStringLiteral("SetLinkDomains"), index, QVariant::fromValue(DnsLinkDomainList(domains)));
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, SIGNAL(finished(QDBusPendingCallWatcher*)), this,
        SLOT(dnsCallCompleted(QDBusPendingCallWatcher*)));
}

void ResolvedDns::dnsCallCompleted(QDBusPendingCallWatcher* watcher)
{
    if (watcher->isError())
        logger.error() << "Error received from the DBus service";
    // deleteLater, because the watcher is the sender of the signal being handled.
    watcher->deleteLater();
}

// Every link is asked at once; a pass still waiting for systemd-resolved's answers lets the timer's
// next turns go by.
void ResolvedDns::takeOverOtherLinks()
{
    startTakeOver(nullptr);
}

// One pass puts the Domains query and, for each other interface, a GetLink followed by a
// DefaultRoute read into one DnsCalls batch. The shared TakeOverPass is held by every handler, so
// it lives until the last answer. The batch's completion runs takeOver on what was gathered, then
// `then`.
void ResolvedDns::startTakeOver(const std::function<void()>& then)
{
    // No tunnel link, or a pass is already out.
    if (ifindex <= 0 || takeOverRunning)
        return;
    takeOverRunning = true;
    const quint64 handOverNow = handOverCount;
    auto pass = std::make_shared<TakeOverPass>();
    auto calls = DnsCalls::async(this, DnsDBus::callTimeoutMs, [this, handOverNow, pass, then](bool) {
        // A stale pass leaves takeOverRunning as the newer hand-over or revert set it, and drops
        // `then`.
        if (handOverNow != handOverCount)
            return;
        takeOverRunning = false;
        takeOver(*pass);
        if (then)
            then();
    });
    calls->call(domainsQuery(), [pass](const QDBusMessage& reply) {
        // A failed read leaves pass->domains empty, so no link counts as holding "~." in this
        // pass.
        parseLinkDomains(reply, pass->domains);
        return true;
    });

    if (struct if_nameindex* list = if_nameindex()) {
        // The if_nameindex array ends with an entry of index 0 and a null name.
        for (struct if_nameindex* entry = list; entry->if_index != 0 || entry->if_name; ++entry) {
            const QString name = QString::fromLocal8Bit(entry->if_name);
            const int index = int(entry->if_index);
            // The tunnel link and loopback are never taken from.
            if (index == ifindex || name == QLatin1String("lo"))
                continue;
            // Links are only appended inside this loop, so `at` keeps naming this link's entry
            // when its answer comes.
            const qsizetype at = pass->links.size();
            pass->links.append(FoundLink { name, index, false });
            QDBusMessage getLink = managerCall(QStringLiteral("GetLink"));
            getLink << index;
            // What cannot be read counts as not held.
            calls->call(getLink, [calls, pass, at](const QDBusMessage& reply) {
                if (!isReply(reply) || reply.arguments().isEmpty())
                    return true;
                const QString path = reply.arguments().constFirst().value<QDBusObjectPath>().path();
                if (path.isEmpty())
                    return true;
                calls->call(DnsDBus::propertyQuery(QLatin1String(resolvedService), path,
                                QLatin1String(resolvedLink), QStringLiteral("DefaultRoute")),
                    [pass, at](const QDBusMessage& answer) {
                        pass->links[at].defaultRoute = DnsDBus::propertyValue(answer).toBool();
                        return true;
                    });
                return true;
            });
        }
        if_freenameindex(list);
    }
    calls->finish();
}

// A link can land in both lists. The names are merged into the kept lists without duplicates and
// written before any change is sent; if the write fails, nothing is taken. For example, eth0 with
// DefaultRoute true and domains [corp, "." routing] loses its default route and is left with
// [corp].
void ResolvedDns::takeOver(const TakeOverPass& pass)
{
    QList<FoundLink> routeLinks;
    QList<FoundLink> rootLinks;
    for (const FoundLink& link : pass.links) {
        if (pass.domains.value(link.index).contains(rootRoutingDomain))
            rootLinks.append(link);
        if (link.defaultRoute)
            routeLinks.append(link);
    }
    // Other links hold nothing: the usual quiet timer turn writes no state.
    if (routeLinks.isEmpty() && rootLinks.isEmpty())
        return;

    for (const FoundLink& link : std::as_const(routeLinks)) {
        if (!defaultRouteLinks.contains(link.name))
            defaultRouteLinks.append(link.name);
    }
    for (const FoundLink& link : std::as_const(rootLinks)) {
        if (!rootDomainLinks.contains(link.name))
            rootDomainLinks.append(link.name);
    }
    const QJsonObject links {
        { QStringLiteral("defaultRouteLinks"), QJsonArray::fromStringList(defaultRouteLinks) },
        { QStringLiteral("rootDomainLinks"), QJsonArray::fromStringList(rootDomainLinks) },
    };
    if (!writePersistentState(backendTag(DnsBackend::Resolved), links))
        return;

    for (const FoundLink& link : std::as_const(routeLinks)) {
        logger.info() << "Taking the DNS default route from" << link.name;
        setLinkDefaultRoute(link.index, false);
    }
    for (const FoundLink& link : std::as_const(rootLinks)) {
        logger.info() << "Taking the ~. domain from" << link.name;
        // SetLinkDomains gets the link's full list minus the routing "." entry, so its other
        // domains stay.
        QList<DnsLinkDomain> remaining = pass.domains.value(link.index);
        remaining.removeAll(rootRoutingDomain);
        setLinkDomains(link.index, remaining);
    }
}

// Static and driven only by the state file. Default routes go back on for each recorded name; "~."
// is re-added only where the current Domains list lacks it, keeping the rest of that list. A name
// that no longer resolves to an interface is skipped.
void ResolvedDns::giveBack(const std::shared_ptr<DnsCalls>& calls, const std::function<bool()>& passIsCurrent)
{
    for (const QString& link : persistedLinks(QStringLiteral("defaultRouteLinks"))) {
        const int index = interfaceIndex(link);
        if (index == 0)
            continue;
        calls->call(setLinkDefaultRouteMessage(index),
            [link](const QDBusMessage& reply) { return logGiveBack(reply, defaultRouteText(link)); });
    }

    const QStringList rootLinks = persistedLinks(QStringLiteral("rootDomainLinks"));
    if (rootLinks.isEmpty())
        return;
    calls->call(domainsQuery(), [calls, rootLinks, passIsCurrent](const QDBusMessage& reply) {
        // A pass that has stopped being current sends nothing more.
        if (!passIsCurrent())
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
            // Already there: nothing is sent, so "~." is never listed twice.
            if (list.contains(rootRoutingDomain))
                continue;
            list.append(rootRoutingDomain);
            calls->call(setLinkDomainsMessage(index, list),
                [link](const QDBusMessage& answer) { return logGiveBack(answer, rootDomainText(link)); });
        }
        return true;
    });
}

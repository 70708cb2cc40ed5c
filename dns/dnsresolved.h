#pragma once

#include "dns/dnsdbus.h"
#include "dns/dnsdbustypes.h"

#include <QDBusMessage>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class ResolvedManagerInterface;
class QDBusPendingCallWatcher;

// The systemd-resolved back end: the tunnel link gets the servers, the default route and "~.", the
// other links lose theirs while the hand-over lasts, and the give-back returns what the state file
// names. Every call goes through the event loop: a hung systemd-resolved stalls nothing else.
class ResolvedDns : public QObject {
    Q_OBJECT

public:
    explicit ResolvedDns(QObject* parent);

    // False when the tunnel link is unknown; otherwise `done` tells, once systemd-resolved has
    // answered, whether it took the servers. Nothing of a hand-over that has ended since is done.
    bool handOver(const QString& ifname, const QList<QHostAddress>& servers, std::function<void(bool)> done);
    // Ends the hand-over: the tunnel link is reverted and the take-over stops. The other links come
    // back through giveBack, from the state file.
    void revertTunnelLink();
    // The recorded links back, through `calls`.
    static void giveBack(const std::shared_ptr<DnsCalls>& calls, const std::function<bool()>& passIsCurrent);

private slots:
    void dnsCallCompleted(QDBusPendingCallWatcher* watcher);

private:
    struct FoundLink {
        QString name;
        int index = 0;
        bool defaultRoute = false;
    };
    struct TakeOverPass {
        QMap<int, QList<DnsLinkDomain>> domains;
        QList<FoundLink> links;
    };

    void setLinkDns(int ifindex, const QList<QHostAddress>& servers, std::function<void(bool)> done);
    void setLinkDefaultRoute(int ifindex, bool enable);
    void setLinkDomains(int ifindex, const QList<DnsLinkDomain>& domains);
    void call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> handler);
    void takeOverOtherLinks();
    // One pass over the other links; `then` once its changes are sent.
    void startTakeOver(const std::function<void()>& then);
    void takeOver(const TakeOverPass& pass);

    int ifindex = 0;
    ResolvedManagerInterface* resolved = nullptr;
    QStringList defaultRouteLinks;
    QStringList rootDomainLinks;
    QTimer takeoverTimer;
    // Counts hand-overs and their ends: a reply for an older one changes nothing.
    quint64 handOverCount = 0;
    bool takeOverRunning = false;
};

QDBusMessage domainsQuery();
bool parseLinkDomains(const QDBusMessage& reply, QMap<int, QList<DnsLinkDomain>>& domains);
QDBusMessage setLinkDefaultRouteMessage(int ifindex);
QDBusMessage setLinkDomainsMessage(int ifindex, const QList<DnsLinkDomain>& domains);

#pragma once

#include "dns/dnsdbustypes.h"
#include "dns/dnsutils.h"

#include <QDBusMessage>
#include <QMap>
#include <QStringList>
#include <QTimer>

class ResolvedManagerInterface;
class QDBusPendingCallWatcher;

// Hands the system's DNS to the tunnel through systemd-resolved, NetworkManager or a rewritten
// /etc/resolv.conf, and gives it back from the state file, also after a crash.
class DnsUtilsLinux : public DnsUtils {
    Q_OBJECT

public:
    explicit DnsUtilsLinux(QObject* parent);
    ~DnsUtilsLinux() override;

    bool updateResolvers(const QString& ifname, const QList<QHostAddress>& resolvers) override;
    bool restoreResolvers() override;

    // Gives back what an earlier run of the service left behind; called once at start-up.
    void restoreLeftovers();

private slots:
    void dnsCallCompleted(QDBusPendingCallWatcher* watcher);

private:
    int detectBackend();
    bool setLinkDns(int ifindex, const QList<QHostAddress>& servers);
    bool setLinkDefaultRoute(int ifindex, bool enable);
    void setLinkDomains(int ifindex, const QList<DnsLinkDomain>& domains);
    void giveBackOtherRecords(int chosen);
    void takeOverOtherLinks();
    void restorePersistent();
    bool passIsCurrent(quint64 passGeneration) const;
    void restoreFinished(quint64 passGeneration, bool ok);

    int backend = 0;
    int ifindex = 0;
    ResolvedManagerInterface* resolved = nullptr;
    QStringList defaultRouteLinks;
    QStringList rootDomainLinks;
    QTimer takeoverTimer;
    QTimer restoreTimer;
    quint64 generation = 0;
    int restoreAttempt = 0;
};

// What a give-back did with one record. LeftToTheUser: the record goes, the backup of
// /etc/resolv.conf is kept aside, because the file now holds something the user wrote.
enum class GiveBack { Failed, GivenBack, LeftToTheUser };

// Module functions shared by the hand-over, the take-over and the give-back.
bool setNetworkManagerDns(const QList<QHostAddress>& servers);
bool writeResolvConf(const QList<QHostAddress>& servers);
bool serviceOnSystemBus(const QString& service);
QVariant getDBusProperty(
    const QString& service, const QString& path, const QString& interface, const QString& name);
QDBusMessage domainsQuery();
bool parseLinkDomains(const QDBusMessage& reply, QMap<int, QList<DnsLinkDomain>>& domains);
QDBusMessage setLinkDefaultRouteMessage(int ifindex);
QDBusMessage setLinkDomainsMessage(int ifindex, const QList<DnsLinkDomain>& domains);
GiveBack restoreBackendSync(const QString& backend, int budgetMs);
GiveBack restoreResolvConfSync();
// A new run knows nothing of the records that an earlier one left.
void forgetOutlivedMark();

#pragma once

#include "dns/dnsdbustypes.h"
#include "dns/dnsresolvconf.h"
#include "dns/dnsstatefile.h"
#include "dns/dnsutils.h"

#include <QStringList>
#include <QTimer>

class ResolvedManagerInterface;
class QDBusPendingCallWatcher;

// Hands the system's DNS to the tunnel through systemd-resolved (dnsresolved.cpp), NetworkManager
// (dnsnetworkmanager.cpp) or a rewritten /etc/resolv.conf (dnsresolvconf.cpp), and gives it back
// from the state file, also after a crash. This class chooses the back end and drives the records.
class DnsUtilsLinux : public DnsUtils {
    Q_OBJECT

public:
    // The values of `backend`.
    enum Backend { NoBackend = 0, ResolvedBackend = 1, NetworkManagerBackend = 2, ResolvConfBackend = 3 };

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
    void giveBackOtherRecords(int chosen);
    void restorePersistent();
    bool passIsCurrent(quint64 passGeneration) const;
    void restoreFinished(quint64 passGeneration, bool ok);

    // systemd-resolved, in dnsresolved.cpp.
    bool handOverToResolved(const QString& ifname, const QList<QHostAddress>& servers);
    bool setLinkDns(int ifindex, const QList<QHostAddress>& servers);
    bool setLinkDefaultRoute(int ifindex, bool enable);
    void setLinkDomains(int ifindex, const QList<DnsLinkDomain>& domains);
    void takeOverOtherLinks();
    void revertTunnelLink();
    void restoreResolvedAsync(quint64 pass, bool syncFailed);

    int backend = 0;
    ResolvConfFile resolvConfFile;
    int ifindex = 0;
    ResolvedManagerInterface* resolved = nullptr;
    QStringList defaultRouteLinks;
    QStringList rootDomainLinks;
    QTimer takeoverTimer;
    QTimer restoreTimer;
    quint64 generation = 0;
    int restoreAttempt = 0;
};

// One record given back, blocking, within the budget.
GiveBack restoreBackendSync(const QString& backend, int budgetMs, ResolvConfFile& resolvConfFile);

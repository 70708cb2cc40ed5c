#pragma once

#include "dns/dnsbackend.h"
#include "dns/dnsdbustypes.h"
#include "dns/dnsresolvconf.h"
#include "dns/dnsstatefile.h"
#include "dns/dnsutils.h"

#include <QTimer>

#include <memory>

class DnsCalls;
class ResolvedDns;

// Hands the system's DNS to the tunnel through systemd-resolved (dnsresolved.cpp), NetworkManager
// (dnsnetworkmanager.cpp) or a rewritten /etc/resolv.conf (dnsresolvconf.cpp), and gives it back
// from the state file, also after a crash. This class chooses the back end and drives the records.
class DnsUtilsLinux : public DnsUtils {
    Q_OBJECT

public:
    explicit DnsUtilsLinux(QObject* parent);
    ~DnsUtilsLinux() override;

    bool updateResolvers(const QString& ifname, const QList<QHostAddress>& resolvers) override;
    bool restoreResolvers() override;
    bool handOverPending() const override { return pendingHandOver != 0; }

    // Gives back what an earlier run of the service left behind; called once at start-up.
    void restoreLeftovers();
    // The first pass of the last give-back (a take-down's or the start-up's) still waits for a
    // back end; giveBackPassEnded() tells when it is over, whatever it achieved.
    bool giveBackPending() const { return passPending; }
    // The last give-back, blocking within the final budget; at the stop, once.
    void giveBackNow();

signals:
    void giveBackPassEnded();

private:
    // Whether /etc/resolv.conf says that systemd-resolved owns the DNS.
    bool resolvedOwnsResolvConf();
    void handOverThrough(DnsBackend chosen, const QString& ifname, const QList<QHostAddress>& servers);
    void handOverToResolvConf(const QList<QHostAddress>& servers);
    void handOverEnded(quint64 handOver, bool ok);
    bool isCurrent(quint64 handOver) const { return handOver == pendingHandOver && handOver == generation; }
    void giveBackOtherRecords(DnsBackend chosen);
    void restorePersistent();
    bool passIsCurrent(quint64 passGeneration) const;
    void restoreFinished(quint64 passGeneration, bool ok);

    DnsBackend backend = DnsBackend::None;
    ResolvedDns* resolved = nullptr;
    ResolvConfFile resolvConfFile;
    QTimer restoreTimer;
    quint64 generation = 0;
    int restoreAttempt = 0;
    bool passPending = false;
    bool finalGiveBackDone = false;
    // The generation of the hand-over still waiting for its back end's answer; 0 when none.
    quint64 pendingHandOver = 0;
    // Inside updateResolvers, a hand-over that ends at once is its result, not a signal.
    bool handingOver = false;
    bool handOverResult = false;
};

// Every record given back, blocking, within the one budget; true when none is left.
bool restoreBackendSync(int budgetMs, ResolvConfFile& resolvConfFile);

#include "dns/dnsutilslinux.h"

#include "dns/dnsdbus.h"
#include "dns/dnsfiles.h"
#include "dns/dnsnetworkmanager.h"
#include "dns/dnsresolvconf.h"
#include "dns/dnsresolved.h"
#include "dns/dnsstatefile.h"
#include "runtime/logger.h"
#include "runtime/toolrunner.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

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

constexpr qint64 resolvConfProbeSize = 65536;
constexpr char resolvedService[] = "org.freedesktop.resolve1";

constexpr int finalRestoreBudgetMs = 8000;
// systemd-resolved may be slow to answer a pass of many links; nothing waits for it meanwhile.
constexpr int resolvedRestoreTimeoutMs = 25000;
constexpr int firstRetryDelayMs = 5000;
constexpr int maxRetryDelayMs = 60000;
constexpr int maxRestoreRetries = 10;

// The bus name of a back end that is reached over the bus.
QString serviceOf(DnsBackend backend)
{
    if (backend == DnsBackend::Resolved)
        return QLatin1String(resolvedService);
    if (backend == DnsBackend::NetworkManager)
        return QStringLiteral("org.freedesktop.NetworkManager");
    return QString();
}

using CallsFor = std::function<std::shared_ptr<DnsCalls>(DnsBackend, DnsCalls::Done)>;

// The record is done with: forgotten, and with it the backup that went back into /etc/resolv.conf.
void forget(DnsBackend backend, GiveBack result)
{
    if (backend == DnsBackend::ResolvConf && result == GiveBack::GivenBack)
        QFile::remove(QString::fromLatin1(DnsStateFile::backupPath));
    dropPersistentRecord(backendTag(backend));
}

// Gives each record back through the calls `callsFor` makes; `done` once every one has been dealt
// with, true when none is left. A record is forgotten only while `isCurrent` holds: a newer hand-over
// may have written its own by then.
void giveBackRecords(const QList<QJsonObject>& records, ResolvConfFile& resolvConfFile,
    const CallsFor& callsFor, const std::function<bool()>& isCurrent, const std::function<void(bool)>& done)
{
    struct Progress {
        qsizetype open = 0;
        bool failed = false;
    };
    auto progress = std::make_shared<Progress>();
    progress->open = records.size() + 1;
    const auto recordDone = [progress, isCurrent, done](DnsBackend backend, GiveBack result) {
        if (result == GiveBack::Failed)
            progress->failed = true;
        else if (backend != DnsBackend::None && isCurrent())
            forget(backend, result);
        if (--progress->open == 0)
            done(!progress->failed);
    };

    for (const QJsonObject& record : records) {
        const QString tag = record.value(QLatin1String("backend")).toString();
        const DnsBackend backend = backendFromTag(tag);
        if (backend == DnsBackend::ResolvConf) {
            recordDone(backend, resolvConfFile.giveBack());
            continue;
        }
        if (backend == DnsBackend::None) {
            // A tag of no back end of ours: nothing to give back, and the record goes.
            if (isCurrent())
                dropPersistentRecord(tag);
            recordDone(backend, GiveBack::GivenBack);
            continue;
        }
        const std::shared_ptr<DnsCalls> calls = callsFor(backend, [recordDone, backend](bool ok) {
            recordDone(backend, ok ? GiveBack::GivenBack : GiveBack::Failed);
        });
        if (backend == DnsBackend::Resolved)
            ResolvedDns::giveBack(calls, isCurrent);
        else
            giveBackNetworkManager(calls);
        calls->finish();
    }
    recordDone(DnsBackend::None, GiveBack::GivenBack);
}
} // namespace

bool restoreBackendSync(int budgetMs, ResolvConfFile& resolvConfFile)
{
    // One budget for every call of every record.
    const QDeadlineTimer deadline(budgetMs);
    bool result = false;
    giveBackRecords(
        persistedRecords(), resolvConfFile,
        [&deadline](DnsBackend, DnsCalls::Done done) {
            return DnsCalls::blocking(int(std::max<qint64>(deadline.remainingTime(), 0)), std::move(done));
        },
        [] { return true; }, [&result](bool ok) { result = ok; });
    return result;
}

DnsUtilsLinux::DnsUtilsLinux(QObject* parent)
    : DnsUtils(parent)
{
    logger.debug() << "DnsUtilsLinux created.";
    resolved = new ResolvedDns(this);

    restoreTimer.setSingleShot(true);
    connect(&restoreTimer, &QTimer::timeout, this, &DnsUtilsLinux::restorePersistent);
}

DnsUtilsLinux::~DnsUtilsLinux()
{
    giveBackNow();
    logger.debug() << "DnsUtilsLinux destroyed.";
}

void DnsUtilsLinux::giveBackNow()
{
    if (finalGiveBackDone)
        return;
    finalGiveBackDone = true;
    DnsUtilsLinux::restoreResolvers();
    restoreTimer.stop();
    ++generation;
    passPending = false;
    restoreBackendSync(finalRestoreBudgetMs, resolvConfFile);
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
    const quint64 handOver = ++generation;
    restoreAttempt = 0;
    passPending = false;
    pendingHandOver = handOver;
    handingOver = true;

    if (resolvedOwnsResolvConf()) {
        handOverThrough(DnsBackend::Resolved, ifname, usable);
    } else {
        // Until NetworkManager has told its DNS mode, the hand-over belongs to no back end.
        backend = DnsBackend::None;
        askWhetherNetworkManagerTakesGlobalDns(this, [this, handOver, ifname, usable](bool takes) {
            if (isCurrent(handOver))
                handOverThrough(takes ? DnsBackend::NetworkManager : DnsBackend::ResolvConf, ifname, usable);
        });
    }
    handingOver = false;
    // Under way, or ended before it waited for anything: then the call itself tells how.
    return pendingHandOver == handOver || handOverResult;
}

void DnsUtilsLinux::handOverThrough(
    DnsBackend chosen, const QString& ifname, const QList<QHostAddress>& servers)
{
    const quint64 handOver = generation;
    backend = chosen;
    giveBackOtherRecords(chosen);
    if (chosen == DnsBackend::ResolvConf) {
        handOverToResolvConf(servers);
        return;
    }
    if (chosen == DnsBackend::Resolved) {
        if (!resolved->handOver(ifname, servers, [this, handOver](bool ok) { handOverEnded(handOver, ok); }))
            handOverEnded(handOver, false);
        return;
    }
    logger.info() << "DNS through NetworkManager";
    handOverToNetworkManager(
        this, servers, [this, handOver] { return isCurrent(handOver); },
        [this, handOver, servers](NetworkManagerHandOver result) {
            if (result != NetworkManagerHandOver::SetInItsFiles) {
                handOverEnded(handOver, result == NetworkManagerHandOver::Done);
                return;
            }
            // NetworkManager refuses any other global DNS then, and nothing was changed.
            logger.warning() << "NetworkManager's global DNS is set in its configuration files and cannot be "
                                "handed to the tunnel; the DNS goes through"
                             << resolvConfPath << "instead";
            backend = DnsBackend::ResolvConf;
            giveBackOtherRecords(backend);
            handOverToResolvConf(servers);
        });
}

void DnsUtilsLinux::handOverToResolvConf(const QList<QHostAddress>& servers)
{
    logger.info() << "DNS through" << resolvConfPath;
    handOverEnded(generation, resolvConfFile.handOver(servers));
}

void DnsUtilsLinux::handOverEnded(quint64 handOver, bool ok)
{
    if (!isCurrent(handOver))
        return;
    pendingHandOver = 0;
    if (handingOver) {
        handOverResult = ok;
        return;
    }
    emit handOverFinished(ok);
}

// Records of other back ends (say NetworkManager was down at the last give-back) go back first. One
// that cannot go back yet stays recorded beside the new one and never keeps the user from connecting.
void DnsUtilsLinux::giveBackOtherRecords(DnsBackend chosen)
{
    QList<QJsonObject> others = persistedRecords();
    others.removeIf([chosen](const QJsonObject& record) {
        return record.value(QLatin1String("backend")).toString() == backendTag(chosen);
    });
    for (const QJsonObject& record : std::as_const(others)) {
        const QString recorded = record.value(QLatin1String("backend")).toString();
        const quint64 handOver = generation;
        const QString service = serviceOf(backendFromTag(recorded));
        if (!service.isEmpty() && !serviceOnSystemBus(service)) {
            logger.warning() << "The DNS held through" << recorded
                             << "stays recorded until it can be given back";
            continue;
        }
        giveBackRecords(
            { record }, resolvConfFile,
            [this](DnsBackend, DnsCalls::Done done) {
                return DnsCalls::async(this, DnsDBus::callTimeoutMs, std::move(done));
            },
            [this, handOver] { return generation == handOver; },
            [recorded](bool ok) {
                if (!ok)
                    logger.warning() << "The DNS held through" << recorded
                                     << "stays recorded until it can be given back";
            });
    }
}

bool DnsUtilsLinux::resolvedOwnsResolvConf()
{
    const QString path = QString::fromLatin1(resolvConfPath);
    bool owns = false;
    const QFileInfo info(path);
    // A link left dangling by a systemd-resolved that is gone leads nowhere: the host resolves
    // without it, and the file is written for the tunnel instead.
    if (info.isSymLink() && info.symLinkTarget().contains(QLatin1String("/run/systemd/resolve/")))
        owns = info.exists() || serviceOnSystemBus(QLatin1String(resolvedService));
    if (!owns) {
        const QByteArray head = readRegularFileHead(path, resolvConfProbeSize);
        owns = head.contains("nameserver 127.0.0.53") || head.contains("nameserver 127.0.0.54");
    }
    if (owns && !serviceOnSystemBus(QLatin1String(resolvedService)))
        logger.warning() << resolvConfPath << "belongs to systemd-resolved, which "
                         << "is not on the bus";
    return owns;
}

bool DnsUtilsLinux::restoreResolvers()
{
    if (backend == DnsBackend::Resolved)
        resolved->revertTunnelLink();
    backend = DnsBackend::None;
    pendingHandOver = 0;
    restoreAttempt = 0;
    // Set first: a pass through resolv.conf alone ends before restorePersistent() returns.
    passPending = true;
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
    passPending = true;
    restorePersistent();
}

void DnsUtilsLinux::restorePersistent()
{
    restoreTimer.stop();
    const quint64 pass = ++generation;
    const QList<QJsonObject> records = persistedRecords();
    if (records.isEmpty()) {
        passPending = false;
        return;
    }
    giveBackRecords(
        records, resolvConfFile,
        [this](DnsBackend recorded, DnsCalls::Done done) {
            return DnsCalls::async(this,
                recorded == DnsBackend::Resolved ? resolvedRestoreTimeoutMs : DnsDBus::callTimeoutMs,
                std::move(done));
        },
        [this, pass] { return passIsCurrent(pass); }, [this, pass](bool ok) { restoreFinished(pass, ok); });
}

// A newer pass, a new hand-over or the destructor voids whatever an older pass still reports.
bool DnsUtilsLinux::passIsCurrent(quint64 passGeneration) const
{
    return passGeneration == generation && backend == DnsBackend::None;
}

void DnsUtilsLinux::restoreFinished(quint64 passGeneration, bool ok)
{
    if (!passIsCurrent(passGeneration))
        return;
    if (passPending) {
        passPending = false;
        emit giveBackPassEnded();
    }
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

#include "dns/dnsutilslinux.h"

#include "dns/dnsdbus.h"
#include "dns/dnsfiles.h"
#include "dns/dnsnetworkmanager.h"
#include "dns/dnsresolvconf.h"
#include "dns/dnsresolved.h"
#include "dns/dnsstatefile.h"
#include "dns/resolvedmanagerinterface.h"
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

constexpr int takeoverIntervalMs = 5000;
constexpr int finalRestoreBudgetMs = 8000;
constexpr int firstRetryDelayMs = 5000;
constexpr int maxRetryDelayMs = 60000;
constexpr int maxRestoreRetries = 10;

QString tagOf(int backend)
{
    switch (backend) {
    case DnsUtilsLinux::ResolvedBackend:
        return QStringLiteral("resolved");
    case DnsUtilsLinux::NetworkManagerBackend:
        return QStringLiteral("networkmanager");
    case DnsUtilsLinux::ResolvConfBackend:
        return QStringLiteral("resolvconf");
    default:
        return QString();
    }
}

// Gives one record back and forgets it when done; false while it has to stay.
bool giveBackNow(const QString& backend, int budgetMs, ResolvConfFile& resolvConfFile)
{
    const GiveBack result = restoreBackendSync(backend, budgetMs, resolvConfFile);
    if (result == GiveBack::Failed)
        return false;
    if (backend == QLatin1String("resolvconf") && result == GiveBack::GivenBack)
        QFile::remove(QString::fromLatin1(DnsStateFile::backupPath));
    dropPersistentRecord(backend);
    return true;
}
} // namespace

GiveBack restoreBackendSync(const QString& backend, int budgetMs, ResolvConfFile& resolvConfFile)
{
    if (backend == QLatin1String("networkmanager"))
        return restoreNetworkManagerSync(budgetMs);
    if (backend == QLatin1String("resolved"))
        return restoreResolvedSync(budgetMs) ? GiveBack::GivenBack : GiveBack::Failed;
    if (backend == QLatin1String("resolvconf"))
        return resolvConfFile.giveBack();
    return GiveBack::GivenBack;
}

DnsUtilsLinux::DnsUtilsLinux(QObject* parent)
    : DnsUtils(parent)
{
    logger.debug() << "DnsUtilsLinux created.";
    resolved = new ResolvedManagerInterface(this);
    resolved->setTimeout(DnsDBus::callTimeoutMs);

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
            int(std::max<qint64>(deadline.remainingTime(), 1)), resolvConfFile);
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
        const NetworkManagerHandOver result = handOverToNetworkManager(usable);
        if (result != NetworkManagerHandOver::SetInItsFiles)
            return result == NetworkManagerHandOver::Done;
        // NetworkManager refuses any other global DNS then, and nothing was changed.
        logger.warning() << "NetworkManager's global DNS is set in its configuration files and cannot be "
                            "handed to the tunnel; the DNS goes through"
                         << resolvConfPath << "instead";
        backend = ResolvConfBackend;
        giveBackOtherRecords(backend);
    }
    if (backend == ResolvConfBackend) {
        logger.info() << "DNS through" << resolvConfPath;
        return resolvConfFile.handOver(usable);
    }
    return handOverToResolved(ifname, usable);
}

// Records of other back ends (say NetworkManager was down at the last give-back) go back first. One
// that cannot go back yet stays recorded beside the new one and never keeps the user from connecting.
void DnsUtilsLinux::giveBackOtherRecords(int chosen)
{
    for (const QJsonObject& record : persistedRecords()) {
        const QString recorded = record.value(QLatin1String("backend")).toString();
        if (recorded == tagOf(chosen) || giveBackNow(recorded, DnsDBus::callTimeoutMs, resolvConfFile))
            continue;
        logger.warning() << "The DNS held through" << recorded << "stays recorded until it can be given back";
    }
}

int DnsUtilsLinux::detectBackend()
{
    const QString path = QString::fromLatin1(resolvConfPath);
    bool resolvedOwnsFile = false;
    const QFileInfo info(path);
    // A link left dangling by a systemd-resolved that is gone leads nowhere: the host resolves
    // without it, and the file is written for the tunnel instead.
    if (info.isSymLink() && info.symLinkTarget().contains(QLatin1String("/run/systemd/resolve/")))
        resolvedOwnsFile = info.exists() || serviceOnSystemBus(QLatin1String(resolvedService));
    if (!resolvedOwnsFile) {
        const QByteArray head = readRegularFileHead(path, resolvConfProbeSize);
        resolvedOwnsFile = head.contains("nameserver 127.0.0.53") || head.contains("nameserver 127.0.0.54");
    }

    if (!resolvedOwnsFile)
        return networkManagerTakesGlobalDns() ? NetworkManagerBackend : ResolvConfBackend;

    if (!serviceOnSystemBus(QLatin1String(resolvedService)))
        logger.warning() << resolvConfPath << "belongs to systemd-resolved, which "
                         << "is not on the bus";
    return ResolvedBackend;
}

bool DnsUtilsLinux::restoreResolvers()
{
    if (backend == ResolvedBackend)
        revertTunnelLink();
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
        else if (!giveBackNow(recorded, DnsDBus::callTimeoutMs, resolvConfFile))
            syncFailed = true;
    }
    if (resolvedRecorded)
        restoreResolvedAsync(pass, syncFailed);
    else
        restoreFinished(pass, !syncFailed);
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

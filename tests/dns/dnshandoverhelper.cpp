// Hands the DNS over like the service does, reports it, and then waits to be killed: what a crash
// between hand-over and give-back leaves behind. A line "give back" on its input gives the DNS back,
// a line "hand over again" hands it over once more, as a second connect does.
// With --kill-at-write N it kills itself as it is about to write /etc/resolv.conf for the Nth time:
// what a crash in the middle of that write leaves, but the truncation. With --kill-at-step N it
// kills itself before its Nth open or write of any file. With --cut-writes-from N BYTES, its writes
// of /etc/resolv.conf from the Nth on end at BYTES: the rewrite and the copy back both fail, while
// the backup and the record are written in full. With --leftovers it does what the service does at
// start-up instead, and ends.
#include "dns/dnsfiles.h"
#include "dns/dnsutilslinux.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

// The report waits for the end of a hand-over that is left under way.
static bool handOver(DnsUtilsLinux& dns, const QString& ifname, const QList<QHostAddress>& servers)
{
    bool ok = false;
    QEventLoop wait;
    QObject::connect(&dns, &DnsUtils::handOverFinished, &wait, [&](bool finished) {
        ok = finished;
        wait.quit();
    });
    if (!dns.updateResolvers(ifname, servers))
        return false;
    if (!dns.handOverPending())
        return true;
    wait.exec();
    return ok;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty())
        return 2;
    if (arguments.constFirst() == QLatin1String("--leftovers")) {
        DnsUtilsLinux dns(nullptr);
        dns.restoreLeftovers();
        return 0;
    }
    if (arguments.constFirst() == QLatin1String("--kill-at-write") && arguments.size() > 1) {
        arguments.removeFirst();
        int writesLeft = arguments.takeFirst().toInt();
        beforeWriteForTests = [writesLeft](const QByteArray& path) mutable {
            if (path == "/etc/resolv.conf" && --writesLeft == 0)
                std::raise(SIGKILL);
        };
    }
    if (arguments.constFirst() == QLatin1String("--kill-at-step") && arguments.size() > 1) {
        arguments.removeFirst();
        auto stepsLeft = std::make_shared<int>(arguments.takeFirst().toInt());
        auto step = [stepsLeft] {
            if (--*stepsLeft == 0)
                std::raise(SIGKILL);
        };
        beforeOpenForTests = [step](const QByteArray&, int) { step(); };
        beforeWriteForTests = [step](const QByteArray&) { step(); };
    }
    if (arguments.constFirst() == QLatin1String("--cut-writes-from") && arguments.size() > 2) {
        arguments.removeFirst();
        int writesBefore = arguments.takeFirst().toInt() - 1;
        const rlim_t bytes = arguments.takeFirst().toULong();
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit unlimited {};
        getrlimit(RLIMIT_FSIZE, &unlimited);
        // The limit holds for the writes of /etc/resolv.conf only: every open lifts it again.
        beforeWriteForTests = [writesBefore, bytes, unlimited](const QByteArray& path) mutable {
            rlimit limit = unlimited;
            if (path == "/etc/resolv.conf" && --writesBefore < 0)
                limit.rlim_cur = bytes;
            setrlimit(RLIMIT_FSIZE, &limit);
        };
        beforeOpenForTests = [unlimited](const QByteArray&, int) { setrlimit(RLIMIT_FSIZE, &unlimited); };
    }
    if (arguments.isEmpty())
        return 2;
    const QString ifname = arguments.takeFirst();
    QList<QHostAddress> servers;
    for (const QString& text : arguments)
        servers.append(QHostAddress(text));
    auto* dns = new DnsUtilsLinux(&app);
    std::printf(handOver(*dns, ifname, servers) ? "handed over\n" : "hand-over failed\n");
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        const ssize_t got = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (got <= 0) {
            input.setEnabled(false);
            return;
        }
        if (QByteArray(line).startsWith("give back")) {
            dns->restoreResolvers();
            std::printf("given back\n");
            std::fflush(stdout);
        }
        if (QByteArray(line).startsWith("hand over again")) {
            std::printf(handOver(*dns, ifname, servers) ? "handed over\n" : "hand-over failed\n");
            std::fflush(stdout);
        }
    });
    return app.exec();
}

// Hands the DNS over like the service does, reports it, and then waits to be killed: what a crash
// between hand-over and give-back leaves behind. With --leftovers it does what the service does at
// start-up instead, and ends.
#include "dns/dnsutilslinux.h"

#include <QCoreApplication>
#include <QHostAddress>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty())
        return 2;
    const QString ifname = arguments.takeFirst();
    if (ifname == QLatin1String("--leftovers")) {
        DnsUtilsLinux dns(nullptr);
        dns.restoreLeftovers();
        return 0;
    }
    QList<QHostAddress> servers;
    for (const QString& text : arguments)
        servers.append(QHostAddress(text));
    auto* dns = new DnsUtilsLinux(&app);
    if (!dns->updateResolvers(ifname, servers))
        return 1;
    std::printf("handed over\n");
    std::fflush(stdout);
    return app.exec();
}

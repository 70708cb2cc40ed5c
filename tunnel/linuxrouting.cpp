#include "tunnel/linuxrouting.h"

#include "runtime/logger.h"
#include "runtime/toolrunner.h"
#include "tunnel/uapi.h"

#include <QFile>
#include <QStringList>

namespace {
Logger logger(QStringLiteral("LinuxRouting"));

// Both rules must sort before the main table's rule at 32766: rules are evaluated in ascending
// priority, and a main table with a default route would otherwise take every packet first.
constexpr int mainRulePriority = 32757;
constexpr int tunnelRulePriority = 32758;
constexpr int rulePriorities[] = { mainRulePriority, tunnelRulePriority };
constexpr int tunnelTable = 37799;
constexpr int tunnelMark = 37799;
constexpr int teardownRunsPerRule = 8;
constexpr auto srcValidMarkPath = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

const QString ipTool = QStringLiteral("ip");
const char* const families[] = { "-4", "-6" };

QString number(int value)
{
    return QString::number(value);
}

bool deleteRule(const QString& family, int priority)
{
    return runTool(ipTool,
        { family, QStringLiteral("rule"), QStringLiteral("del"), QStringLiteral("priority"),
            number(priority) })
        .ok;
}

QString familyOf(const AddressPrefix& prefix)
{
    return prefix.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("-6") : QStringLiteral("-4");
}

QString destinationOf(const AddressPrefix& prefix)
{
    if (prefix.prefixLength == 0)
        return QStringLiteral("default");
    // `ip` refuses an IPv4 destination with host bits ("10.0.0.5/8"), so a route always names the
    // range's network; adding and deleting then agree on the same route for both families.
    return prefix.network().toString();
}

QStringList routeArguments(const char* verb, const QString& ifname, const AddressPrefix& prefix)
{
    return { familyOf(prefix), QStringLiteral("route"), QLatin1String(verb), destinationOf(prefix),
        QStringLiteral("dev"), ifname, QStringLiteral("table"), number(tunnelTable) };
}
} // namespace

bool installRoutingRules(const QString& family)
{
    deleteRule(family, mainRulePriority);
    deleteRule(family, tunnelRulePriority);
    if (!runToolChecked(ipTool,
            { family, QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
                number(mainRulePriority), QStringLiteral("table"), QStringLiteral("main"),
                QStringLiteral("suppress_prefixlength"), QStringLiteral("0") }))
        return false;
    return runToolChecked(ipTool,
        { family, QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
            number(tunnelRulePriority), QStringLiteral("not"), QStringLiteral("fwmark"), number(tunnelMark),
            QStringLiteral("table"), number(tunnelTable) });
}

bool setupRouting()
{
    if (!installRoutingRules(QStringLiteral("-4")))
        return false;
    if (!installRoutingRules(QStringLiteral("-6")))
        logger.warning() << "No IPv6 routing rules; IPv6 looks disabled";

    // The server's replies arrive unmarked on the physical link; without this a strict rp_filter
    // looks them up in the tunnel table and drops them.
    QFile file(QString::fromLatin1(srcValidMarkPath));
    if (!file.open(QIODevice::WriteOnly) || file.write("1\n", 2) != 2)
        logger.warning() << "Cannot set src_valid_mark; strict rp_filter would drop the server's replies";
    file.close();
    return true;
}

void teardownRouting()
{
    for (const char* family : families) {
        const QString familyText = QLatin1String(family);
        for (int priority : rulePriorities) {
            for (int run = 0; run < teardownRunsPerRule; ++run) {
                if (!deleteRule(familyText, priority))
                    break;
            }
        }
        runTool(ipTool,
            { familyText, QStringLiteral("route"), QStringLiteral("flush"), QStringLiteral("table"),
                number(tunnelTable) });
    }
}

bool addTunnelRoute(const QString& ifname, const AddressPrefix& prefix)
{
    if (!isUsableRange(prefix)) {
        logger.error() << "Refusing a route for an unusable range:" << prefix.toString();
        return false;
    }
    return runToolChecked(ipTool, routeArguments("replace", ifname, prefix));
}

bool removeTunnelRoute(const QString& ifname, const AddressPrefix& prefix)
{
    if (!isUsableRange(prefix))
        return false;
    return runTool(ipTool, routeArguments("del", ifname, prefix)).ok;
}

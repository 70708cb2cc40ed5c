#include "tunnel/linuxrouting.h"

#include "runtime/logger.h"
#include "runtime/toolrunner.h"
#include "tunnel/uapi.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringList>

namespace {
Logger logger(QStringLiteral("LinuxRouting"));

// The rules must sort before the main table's rule at 32766: rules are evaluated in ascending
// priority, and a main table with a default route would otherwise take every packet first.
constexpr int mainRulePriority = 32757;
constexpr int tunnelRulePriority = 32758;
// Ahead of the main rule, whose specific routes would otherwise take the exit server's packets.
constexpr int chainRulePriority = 32756;
constexpr int rulePriorities[] = { chainRulePriority, mainRulePriority, tunnelRulePriority };
constexpr int tunnelTable = 37799;
constexpr int tunnelMark = 37799;
constexpr auto srcValidMarkPath = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
constexpr auto ipv6SysctlPath = "/proc/sys/net/ipv6";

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

QStringList chainRuleArguments(const char* verb, const AddressPrefix& prefix)
{
    return { familyOf(prefix), QStringLiteral("rule"), QLatin1String(verb), QStringLiteral("priority"),
        number(chainRulePriority), QStringLiteral("to"), prefix.network().toString(),
        QStringLiteral("fwmark"), number(tunnelMark), QStringLiteral("table"), number(tunnelTable) };
}

// How many rules each priority has now: an earlier run may have left any number of them.
QHash<int, int> rulesByPriority(const QString& family)
{
    QHash<int, int> counts;
    const ToolResult listed = runTool(ipTool, { family, QStringLiteral("rule"), QStringLiteral("show") });
    if (!listed.ok)
        return counts;
    for (const QByteArray& line : listed.output.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        bool ok = false;
        const int priority = trimmed.left(trimmed.indexOf(':')).toInt(&ok);
        if (ok)
            ++counts[priority];
    }
    return counts;
}

bool ipv6IsOff(const QString& ifname)
{
    // A kernel without IPv6 has no such directory; a device that is missing is no reason to skip.
    if (!QFileInfo::exists(QLatin1String(ipv6SysctlPath)))
        return true;
    QFile file(QStringLiteral("%1/conf/%2/disable_ipv6").arg(QLatin1String(ipv6SysctlPath), ifname));
    return file.open(QIODevice::ReadOnly) && file.readAll().trimmed() == "1";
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
        const QHash<int, int> found = rulesByPriority(familyText);
        for (int priority : rulePriorities) {
            // Each run deletes one rule of the priority; the count bounds the runs, so a rule that
            // cannot be deleted does not hold the teardown up.
            for (int left = found.value(priority); left > 0; --left) {
                if (!deleteRule(familyText, priority))
                    break;
            }
        }
        runTool(ipTool,
            { familyText, QStringLiteral("route"), QStringLiteral("flush"), QStringLiteral("table"),
                number(tunnelTable) });
    }
}

bool addTunnelRoute(
    const QString& ifname, const AddressPrefix& prefix, const QHostAddress& source, bool* skipped)
{
    if (skipped)
        *skipped = false;
    if (!isUsableRange(prefix)) {
        logger.error() << "Refusing a route for an unusable range:" << prefix.toString();
        return false;
    }
    QStringList arguments = routeArguments("replace", ifname, prefix);
    if (!source.isNull() && source.protocol() == prefix.protocol())
        arguments << QStringLiteral("src") << source.toString();
    if (!runToolChecked(ipTool, arguments)) {
        // Such a host carries IPv4 only; the firewall still rejects IPv6 outside the tunnel.
        if (prefix.protocol() != QAbstractSocket::IPv6Protocol || !ipv6IsOff(ifname))
            return false;
        logger.warning() << "Skipping the route for" << prefix.toString() << "as IPv6 is off on" << ifname;
        if (skipped)
            *skipped = true;
        return true;
    }
    return true;
}

bool removeTunnelRoute(const QString& ifname, const AddressPrefix& prefix)
{
    if (!isUsableRange(prefix))
        return false;
    return runTool(ipTool, routeArguments("del", ifname, prefix)).ok;
}

bool addChainRule(const AddressPrefix& prefix)
{
    if (!isUsableRange(prefix))
        return false;
    return runToolChecked(ipTool, chainRuleArguments("add", prefix));
}

bool removeChainRule(const AddressPrefix& prefix)
{
    if (!isUsableRange(prefix))
        return false;
    return runTool(ipTool, chainRuleArguments("del", prefix)).ok;
}

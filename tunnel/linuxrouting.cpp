#include "tunnel/linuxrouting.h"

#include "runtime/logger.h"
#include "runtime/toolrunner.h"
#include "tunnel/tunnelids.h"
#include "tunnel/uapi.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {
Logger logger(QStringLiteral("LinuxRouting"));

// The rules must sort before the main table's rule at 32766: rules are evaluated in ascending
// priority, and a main table with a default route would otherwise take every packet first.
constexpr int mainRulePriority = 32757;
constexpr int tunnelRulePriority = 32758;
// Ahead of the main rule, whose specific routes would otherwise take the exit server's packets.
constexpr int chainRulePriority = 32756;
constexpr int rulePriorities[] = { chainRulePriority, mainRulePriority, tunnelRulePriority };
constexpr int tunnelTable = TunnelIds::routingTable;
constexpr int tunnelMark = TunnelIds::routingMark;
constexpr auto srcValidMarkPath = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
constexpr auto ipv6SysctlPath = "/proc/sys/net/ipv6";

// Commands per run of `ip -batch`: each run must end within the tool runner's time-out, also on a
// busy machine.
constexpr qsizetype batchCommands = 2048;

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

QStringList chainRuleArguments(const char* verb, const QHostAddress& server)
{
    const AddressPrefix host(server, server.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32);
    return { familyOf(host), QStringLiteral("rule"), QLatin1String(verb), QStringLiteral("priority"),
        number(chainRulePriority), QStringLiteral("to"), host.toString(), QStringLiteral("fwmark"),
        number(tunnelMark), QStringLiteral("table"), number(tunnelTable) };
}

// A failed listing counts as there: the caller then says that it may be left.
bool chainRuleExists(const QHostAddress& server)
{
    const ToolResult listed = runTool(ipTool, chainRuleArguments("list", server));
    return !listed.ok || !listed.output.trimmed().isEmpty();
}

bool isChainableServer(const QHostAddress& server)
{
    return (server.protocol() == QAbstractSocket::IPv4Protocol
               || server.protocol() == QAbstractSocket::IPv6Protocol)
        && server.scopeId().isEmpty();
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

// One command of a batch that `ip` refused: its index among the commands, with `ip`'s message.
struct BatchFailure {
    qsizetype index = -1;
    QString message;
};

// Runs `commands` (arguments after the family, one list each) through `ip -batch -`. Without
// `force` the first command that fails ends the batch, and the failure is the only one returned;
// with `force` every command is tried and every failure is returned.
QList<BatchFailure> runBatch(const QString& family, const QList<QStringList>& commands, bool force)
{
    static const QRegularExpression failedLine(QStringLiteral("^Command failed -:(\\d+)$"));
    QList<BatchFailure> failures;
    for (qsizetype start = 0; start < commands.size(); start += batchCommands) {
        const qsizetype count = std::min(batchCommands, commands.size() - start);
        QByteArray input;
        for (qsizetype i = start; i < start + count; ++i)
            input += commands.at(i).join(QLatin1Char(' ')).toUtf8() + '\n';
        QStringList arguments { family };
        if (force)
            arguments << QStringLiteral("-force");
        arguments << QStringLiteral("-batch") << QStringLiteral("-");
        const ToolResult result = runTool(ipTool, arguments, input);
        if (result.ok)
            continue;

        // `ip` writes its message for a command, then names the command by its line.
        bool named = false;
        QStringList message;
        for (const QByteArray& raw : result.output.split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            const QRegularExpressionMatch match = failedLine.match(line);
            if (!match.hasMatch()) {
                if (!line.isEmpty())
                    message << line;
                continue;
            }
            const qsizetype number = match.captured(1).toLongLong();
            if (number >= 1 && number <= count) {
                failures.append({ start + number - 1, message.join(QLatin1Char(' ')) });
                named = true;
            }
            message.clear();
        }
        // Nothing named: the run itself failed (no `ip`, a time-out), and with it the whole run.
        if (!named) {
            const QString text = QString::fromUtf8(result.output);
            for (qsizetype i = start; i < (force ? start + count : start + 1); ++i)
                failures.append({ i, text });
        }
        if (!force)
            break;
    }
    return failures;
}

void logBatchFailure(const QString& family, const QStringList& command, const QString& message)
{
    logger.warning() << ipTool << family << command.join(QLatin1Char(' ')) << "failed:" << message;
}

QStringList routeCommand(const char* verb, const QString& ifname, const AddressPrefix& prefix)
{
    return routeArguments(verb, ifname, prefix).mid(1);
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
        // One deletion per rule an earlier run left, all in batches: a crashed run may have left
        // thousands, and one process each would hold the start for minutes.
        const QHash<int, int> found = rulesByPriority(familyText);
        QList<QStringList> commands;
        for (int priority : rulePriorities) {
            for (int left = found.value(priority); left > 0; --left)
                commands.append({ QStringLiteral("rule"), QStringLiteral("del"), QStringLiteral("priority"),
                    number(priority) });
        }
        runBatch(familyText, commands, true);
        runTool(ipTool,
            { familyText, QStringLiteral("route"), QStringLiteral("flush"), QStringLiteral("table"),
                number(tunnelTable) });
    }
}

qsizetype addTunnelRoutes(const QString& ifname, const QList<TunnelRoute>& routes, QSet<qsizetype>* skipped)
{
    for (qsizetype i = 0; i < routes.size(); ++i) {
        if (!isUsableRange(routes.at(i).prefix)) {
            logger.error() << "Refusing a route for an unusable range:" << routes.at(i).prefix.toString();
            return i;
        }
    }
    qsizetype firstFailed = -1;
    for (const char* family : families) {
        const QString familyText = QLatin1String(family);
        QList<qsizetype> indexes;
        QList<QStringList> commands;
        for (qsizetype i = 0; i < routes.size(); ++i) {
            const TunnelRoute& route = routes.at(i);
            if (familyOf(route.prefix) != familyText)
                continue;
            QStringList command = routeCommand("replace", ifname, route.prefix);
            if (!route.source.isNull() && route.source.protocol() == route.prefix.protocol())
                command << QStringLiteral("src") << route.source.toString();
            indexes.append(i);
            commands.append(command);
        }
        const QList<BatchFailure> failures = runBatch(familyText, commands, false);
        if (failures.isEmpty())
            continue;
        const BatchFailure& failure = failures.first();
        // Such a host carries IPv4 only; the firewall still rejects IPv6 outside the tunnel.
        if (familyText == QLatin1String("-6") && ipv6IsOff(ifname)) {
            for (qsizetype n = failure.index; n < indexes.size(); ++n) {
                logger.warning() << "Skipping the route for" << routes.at(indexes.at(n)).prefix.toString()
                                 << "as IPv6 is off on" << ifname;
                if (skipped)
                    skipped->insert(indexes.at(n));
            }
            continue;
        }
        logBatchFailure(familyText, commands.at(failure.index), failure.message);
        firstFailed = indexes.at(failure.index);
        break;
    }
    return firstFailed;
}

QSet<qsizetype> removeTunnelRoutes(const QString& ifname, const QList<AddressPrefix>& prefixes)
{
    QSet<qsizetype> failed;
    for (const char* family : families) {
        const QString familyText = QLatin1String(family);
        QList<qsizetype> indexes;
        QList<QStringList> commands;
        for (qsizetype i = 0; i < prefixes.size(); ++i) {
            if (!isUsableRange(prefixes.at(i))) {
                failed.insert(i);
                continue;
            }
            if (familyOf(prefixes.at(i)) != familyText)
                continue;
            indexes.append(i);
            commands.append(routeCommand("del", ifname, prefixes.at(i)));
        }
        for (const BatchFailure& failure : runBatch(familyText, commands, true))
            failed.insert(indexes.at(failure.index));
    }
    return failed;
}

bool addChainRule(const QHostAddress& server)
{
    if (!isChainableServer(server)) {
        logger.error() << "Refusing a chain rule for an unusable server address";
        return false;
    }
    return runToolChecked(ipTool, chainRuleArguments("add", server));
}

bool removeChainRule(const QHostAddress& server)
{
    if (!isChainableServer(server))
        return false;
    const ToolResult result = runTool(ipTool, chainRuleArguments("del", server));
    // One that somebody else removed is no failure.
    if (result.ok || !chainRuleExists(server))
        return true;
    logger.warning() << "Cannot remove the chain rule for" << server.toString() + QLatin1Char(':')
                     << QString::fromUtf8(result.output).trimmed();
    return false;
}

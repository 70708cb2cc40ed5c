/*
 * Builds nftables rulesets as text and loads them with `nft -f -`. The kill-switch table limits
 * outgoing and forwarded traffic to the tunnel interface, and the chain-guard table drops a
 * chained server's UDP that arrives outside the tunnel. Each apply call checks its input before
 * building, and each builder adds then deletes its table, so a load replaces any earlier copy.
 * Removal treats a table that is already gone as success.
 */
#include "tunnel/linuxfirewall.h"

#include "runtime/logger.h"
#include "runtime/toolrunner.h"
#include "tunnel/tunnelids.h"

#include <QStringList>

#include <pwd.h>

namespace {
Logger logger(QStringLiteral("LinuxFirewall"));

constexpr int firewallMark = TunnelIds::firewallMark;
constexpr int userLookupBufferSize = 4096;
// Linux allows at most 15 characters in an interface name, its buffer holding 16 with the
// terminator.
constexpr int maxInterfaceNameLength = 15;
// Only this user's DNS packets get the silent drop rule, through the uid that lookupResolverUid
// finds.
constexpr auto resolverUser = "systemd-resolve";
constexpr auto localIpv4Networks
    = "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255/32";
constexpr auto localIpv6Networks = "fc00::/7, fe80::/10, ff00::/8";

const QString nftTool = QStringLiteral("nft");

// The name is written into the ruleset between quotes, so only a plain interface name may pass.
bool isPlainInterfaceName(const QString& name)
{
    // Example: "wg0" and "tun_1.a" pass; an empty or 16-character name fails, as does any quote,
    // space or brace.
    if (name.isEmpty() || name.size() > maxInterfaceNameLength)
        return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'
            || u == '.' || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool tableExists(const char* name)
{
    // nft fails to list a table that does not exist, so the tool's success is the answer.
    return runTool(nftTool,
        { QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"), QLatin1String(name) })
        .ok;
}

// No table is no failure: there is none at most starts, and after a removal by someone else.
bool removeTable(const char* name, const char* what)
{
    const ToolResult result = runTool(nftTool,
        { QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), QLatin1String(name) });
    // A failed delete still counts as done when a fresh listing finds no table.
    if (result.ok || !tableExists(name))
        return true;
    logger.warning() << "Cannot remove the" << what << "table:" << QString::fromUtf8(result.output);
    return false;
}
} // namespace

int lookupResolverUid()
{
    struct passwd record;
    struct passwd* entry = nullptr;
    // An entry larger than this buffer makes getpwnam_r fail with ERANGE, which also yields -1.
    char buffer[userLookupBufferSize];
    if (getpwnam_r(resolverUser, &record, buffer, sizeof(buffer), &entry) != 0 || entry == nullptr)
        return -1;
    return static_cast<int>(entry->pw_uid);
}

QString joinAddresses(const QList<QHostAddress>& addresses, int family)
{
    QStringList texts;
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == family)
            texts.append(address.toString());
    }
    return texts.join(QLatin1String(", "));
}

QByteArray buildRuleset(const FirewallSettings& settings)
{
    const QString table = QLatin1String(TunnelIds::firewallTable);
    // Quoted here but not checked; applyFirewall checks the name before it calls this.
    const QString ifname = QStringLiteral("\"%1\"").arg(settings.interfaceName);
    const QString mark = QStringLiteral("0x%1").arg(firewallMark, 0, 16);
    const QString dns4 = joinAddresses(settings.dnsServers, QAbstractSocket::IPv4Protocol);
    const QString dns6 = joinAddresses(settings.dnsServers, QAbstractSocket::IPv6Protocol);
    const QString addr4 = joinAddresses(settings.deviceAddresses, QAbstractSocket::IPv4Protocol);
    const QString addr6 = joinAddresses(settings.deviceAddresses, QAbstractSocket::IPv6Protocol);
    const QString lan4 = QLatin1String(localIpv4Networks);
    const QString lan6 = QLatin1String(localIpv6Networks);

    QStringList lines;
    auto add = [&lines](const QString& line) { lines.append(line); };

    // Adding first makes the delete succeed even when no table exists, and nft -f applies the
    // whole text as one transaction, so the old table is replaced with no moment left unguarded.
    add(QStringLiteral("add table inet %1").arg(table));
    add(QStringLiteral("delete table inet %1").arg(table));
    add(QStringLiteral("table inet %1 {").arg(table));

    add(QStringLiteral("  chain preraw {"));
    add(QStringLiteral("    type filter hook prerouting priority raw; policy accept;"));
    // Drops packets for the tunnel's own addresses that arrive on another interface from a
    // non-local source.
    if (!addr4.isEmpty())
        add(QStringLiteral("    iifname != %1 ip daddr { %2 } fib saddr type != local drop")
                .arg(ifname, addr4));
    if (!addr6.isEmpty())
        add(QStringLiteral("    iifname != %1 ip6 daddr { %2 } fib saddr type != local drop")
                .arg(ifname, addr6));
    add(QStringLiteral("  }"));

    add(QStringLiteral("  chain premangle {"));
    add(QStringLiteral("    type filter hook prerouting priority mangle; policy accept;"));
    // Together with postmangle: a UDP packet that leaves with the firewall mark stores it on its
    // connection, and later packets of that connection, replies included, get the mark back here.
    add(QStringLiteral("    meta l4proto udp meta mark set ct mark"));
    add(QStringLiteral("  }"));

    add(QStringLiteral("  chain postmangle {"));
    add(QStringLiteral("    type filter hook postrouting priority mangle; policy accept;"));
    add(QStringLiteral("    meta l4proto udp meta mark %1 ct mark set meta mark").arg(mark));
    add(QStringLiteral("  }"));

    add(QStringLiteral("  chain output {"));
    add(QStringLiteral("    type filter hook output priority filter; policy accept;"));
    // The first matching accept or reject wins, so loopback and marked packets pass before any DNS
    // or tunnel check.
    add(QStringLiteral("    oifname \"lo\" accept"));
    add(QStringLiteral("    meta mark %1 accept").arg(mark));
    if (!dns4.isEmpty())
        add(QStringLiteral("    oifname %1 ip daddr { %2 } meta l4proto { tcp, udp } th dport 53 accept")
                .arg(ifname, dns4));
    if (!dns6.isEmpty())
        add(QStringLiteral("    oifname %1 ip6 daddr { %2 } meta l4proto { tcp, udp } th dport 53 accept")
                .arg(ifname, dns6));
    // Before the general port-53 reject, which would otherwise catch the resolver's packets; these
    // get no answer at all.
    if (settings.resolverUid >= 0)
        add(QStringLiteral("    meta skuid %1 meta l4proto { tcp, udp } th dport 53 counter drop")
                .arg(settings.resolverUid));
    add(QStringLiteral("    meta l4proto { tcp, udp } th dport 53 counter reject"));
    add(QStringLiteral("    oifname ") + ifname + QStringLiteral(" meta nfproto ipv4 accept"));
    // Without IPv6 routing, IPv6 that leaves through the tunnel falls to the rules below and
    // mostly to the final rejects.
    if (settings.ipv6Routed)
        add(QStringLiteral("    oifname ") + ifname + QStringLiteral(" meta nfproto ipv6 accept"));
    // DHCP (68 to 67), DHCPv6 (546 to 547) and the listed neighbor discovery messages may leave on
    // any interface.
    add(QStringLiteral("    udp sport 68 udp dport 67 accept"));
    add(QStringLiteral("    udp sport 546 udp dport 547 accept"));
    add(QStringLiteral(
        "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept"));
    if (settings.allowLan) {
        add(QStringLiteral("    ip daddr { %1 } accept").arg(lan4));
        add(QStringLiteral("    ip6 daddr { %1 } accept").arg(lan6));
    }
    // TCP gets a reset and everything else an ICMP or ICMPv6 admin-prohibited error, so blocked
    // connections fail at once instead of timing out.
    add(QStringLiteral("    meta l4proto tcp counter reject with tcp reset"));
    add(QStringLiteral("    counter reject with icmpx admin-prohibited"));
    add(QStringLiteral("  }"));

    add(QStringLiteral("  chain forward {"));
    add(QStringLiteral("    type filter hook forward priority filter; policy accept;"));
    // Forwarded traffic to or from the tunnel passes, other forwarded DNS is rejected, and the LAN
    // ranges pass here whatever allowLan says.
    add(QStringLiteral("    oifname ") + ifname + QStringLiteral(" accept"));
    add(QStringLiteral("    iifname ") + ifname + QStringLiteral(" accept"));
    add(QStringLiteral("    meta l4proto { tcp, udp } th dport 53 counter reject"));
    add(QStringLiteral("    ip daddr { %1 } accept").arg(lan4));
    add(QStringLiteral("    ip6 daddr { %1 } accept").arg(lan6));
    add(QStringLiteral("    meta l4proto tcp counter reject with tcp reset"));
    add(QStringLiteral("    counter reject with icmpx admin-prohibited"));
    add(QStringLiteral("  }"));
    add(QStringLiteral("}"));

    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

bool applyFirewall(const FirewallSettings& settings)
{
    if (!isPlainInterfaceName(settings.interfaceName)) {
        logger.error() << "Refusing a firewall for a bad interface name";
        return false;
    }
    // The ruleset reaches nft on standard input through "-f -".
    const ToolResult result
        = runTool(nftTool, { QStringLiteral("-f"), QStringLiteral("-") }, buildRuleset(settings));
    if (!result.ok) {
        logger.error() << "nftables refused the ruleset:" << QString::fromUtf8(result.output);
        return false;
    }
    logger.info() << "Firewall on for" << settings.interfaceName
                  << (settings.allowLan ? "with LAN" : "without LAN");
    return true;
}

bool firewallTableExists()
{
    return tableExists(TunnelIds::firewallTable);
}

bool removeFirewall()
{
    return removeTable(TunnelIds::firewallTable, "firewall");
}

QByteArray buildChainGuard(const QString& interfaceName, const QList<ChainedServer>& servers)
{
    const QString table = QLatin1String(TunnelIds::chainGuardTable);
    QStringList lines { QStringLiteral("add table inet %1").arg(table),
        QStringLiteral("delete table inet %1").arg(table), QStringLiteral("table inet %1 {").arg(table),
        QStringLiteral("  chain guard {"),
        // Ahead of connection tracking: an answer to what the device sent straight once is no
        // exception.
        QStringLiteral("    type filter hook prerouting priority raw; policy accept;") };
    for (const ChainedServer& server : servers) {
        const bool ipv6 = server.address.protocol() == QAbstractSocket::IPv6Protocol;
        lines << QStringLiteral("    iifname != \"%1\" %2 saddr %3 udp sport %4 drop")
                     .arg(interfaceName, ipv6 ? QStringLiteral("ip6") : QStringLiteral("ip"),
                         server.address.toString(), QString::number(server.port));
    }
    lines << QStringLiteral("  }") << QStringLiteral("}");
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

bool applyChainGuard(const QString& interfaceName, const QList<ChainedServer>& servers)
{
    if (!isPlainInterfaceName(interfaceName)) {
        logger.error() << "Refusing a chain guard for a bad interface name";
        return false;
    }
    for (const ChainedServer& server : servers) {
        const auto protocol = server.address.protocol();
        // An address with a scope id would carry it after a percent sign into the rule text, so it
        // is refused, as are ports outside 1 to 65535.
        if ((protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
            || !server.address.scopeId().isEmpty() || server.port < 1 || server.port > 65535) {
            logger.error() << "Refusing a chain guard for an unusable server";
            return false;
        }
    }
    const ToolResult result = runTool(
        nftTool, { QStringLiteral("-f"), QStringLiteral("-") }, buildChainGuard(interfaceName, servers));
    if (!result.ok) {
        logger.error() << "nftables refused the chain guard:" << QString::fromUtf8(result.output);
        return false;
    }
    return true;
}

bool chainGuardExists()
{
    return tableExists(TunnelIds::chainGuardTable);
}

bool removeChainGuard()
{
    return removeTable(TunnelIds::chainGuardTable, "chain guard");
}

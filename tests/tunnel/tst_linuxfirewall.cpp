// The kill-switch table: its exact text for each kind of hop, and nft taking it (runs in the sandbox).
#include "runtime/toolrunner.h"
#include "tunnel/linuxfirewall.h"
#include "tunneltestsupport.h"

#include <QTest>

#include <unistd.h>

namespace {
// Every conditional line present: IPv4 and IPv6 device addresses and DNS, LAN, IPv6 routed, resolver.
const char fullRuleset[] = R"(add table inet norvane
delete table inet norvane
table inet norvane {
  chain preraw {
    type filter hook prerouting priority raw; policy accept;
    iifname != "norvane0" ip daddr { 10.64.1.2 } fib saddr type != local drop
    iifname != "norvane0" ip6 daddr { fd00::2 } fib saddr type != local drop
  }
  chain premangle {
    type filter hook prerouting priority mangle; policy accept;
    meta l4proto udp meta mark set ct mark
  }
  chain postmangle {
    type filter hook postrouting priority mangle; policy accept;
    meta l4proto udp meta mark 0x93a7 ct mark set meta mark
  }
  chain output {
    type filter hook output priority filter; policy accept;
    oifname "lo" accept
    meta mark 0x93a7 accept
    oifname "norvane0" ip daddr { 10.64.0.1, 10.64.0.2 } meta l4proto { tcp, udp } th dport 53 accept
    oifname "norvane0" ip6 daddr { fd00::1 } meta l4proto { tcp, udp } th dport 53 accept
    meta skuid 990 meta l4proto { tcp, udp } th dport 53 counter drop
    meta l4proto { tcp, udp } th dport 53 counter reject
    oifname "norvane0" meta nfproto ipv4 accept
    oifname "norvane0" meta nfproto ipv6 accept
    udp sport 68 udp dport 67 accept
    udp sport 546 udp dport 547 accept
    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept
    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255/32 } accept
    ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept
    meta l4proto tcp counter reject with tcp reset
    counter reject with icmpx admin-prohibited
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    oifname "norvane0" accept
    iifname "norvane0" accept
    meta l4proto { tcp, udp } th dport 53 counter reject
    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255/32 } accept
    ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept
    meta l4proto tcp counter reject with tcp reset
    counter reject with icmpx admin-prohibited
  }
}
)";

// These are the output chain's two LAN lines. The forward chain carries the same text, which is
// why expectedText counts them and drops only the first two seen.
const QString lanOut4
    = QStringLiteral("    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
                     "224.0.0.0/4, 255.255.255.255/32 } accept");
const QString lanOut6 = QStringLiteral("    ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept");

// Each text becomes a QHostAddress in the given order; an unparsable text gives a null address.
QList<QHostAddress> addresses(const QStringList& texts)
{
    QList<QHostAddress> result;
    for (const QString& text : texts)
        result << QHostAddress(text);
    return result;
}

FirewallSettings fullSettings()
{
    FirewallSettings settings;
    settings.interfaceName = QStringLiteral("norvane0");
    settings.dnsServers
        = addresses({ QStringLiteral("10.64.0.1"), QStringLiteral("fd00::1"), QStringLiteral("10.64.0.2") });
    settings.deviceAddresses = addresses({ QStringLiteral("10.64.1.2"), QStringLiteral("fd00::2") });
    settings.allowLan = true;
    settings.ipv6Routed = true;
    settings.resolverUid = 990;
    return settings;
}

// The full text with whole lines dropped (the output chain's LAN lines only: the forward chain keeps
// its own) and single lines rewritten.
QString expectedText(const QStringList& dropped, const QList<QPair<QString, QString>>& rewritten)
{
    // fullRuleset ends in a newline, so the last element is empty and the join below puts the
    // closing newline back.
    QStringList lines = QString::fromLatin1(fullRuleset).split(QLatin1Char('\n'));
    int lanLinesSeen = 0;
    QStringList result;
    for (const QString& line : lines) {
        const bool lan = line == lanOut4 || line == lanOut6;
        if (lan && ++lanLinesSeen > 2) {
            // the forward chain's copies stay
        } else if (dropped.contains(line)) {
            continue;
        }
        QString kept = line;
        // A rewrite replaces a line equal to its first text, with pairs tried in order, so a later
        // pair could rewrite an earlier result; dropped lines never reach this loop.
        for (const auto& [from, to] : rewritten) {
            if (kept == from)
                kept = to;
        }
        result << kept;
    }
    return result.join(QLatin1Char('\n'));
}

// These must match fullRuleset byte for byte, four-space indent included. A mismatch would neither
// drop nor rewrite anything, and the comparison would show the line left in.
const QString preraw4
    = QStringLiteral("    iifname != \"norvane0\" ip daddr { 10.64.1.2 } fib saddr type != local drop");
const QString preraw6
    = QStringLiteral("    iifname != \"norvane0\" ip6 daddr { fd00::2 } fib saddr type != local drop");
const QString dns4 = QStringLiteral("    oifname \"norvane0\" ip daddr { 10.64.0.1, 10.64.0.2 } meta l4proto "
                                    "{ tcp, udp } th dport 53 accept");
const QString dns6 = QStringLiteral(
    "    oifname \"norvane0\" ip6 daddr { fd00::1 } meta l4proto { tcp, udp } th dport 53 accept");
const QString resolver
    = QStringLiteral("    meta skuid 990 meta l4proto { tcp, udp } th dport 53 counter drop");
const QString routed6 = QStringLiteral("    oifname \"norvane0\" meta nfproto ipv6 accept");
} // namespace

// Lets QTest carry FirewallSettings in a data column and QFETCH take it out.
Q_DECLARE_METATYPE(FirewallSettings)

class TestLinuxFirewall : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Root and the sandbox's /run/norvane are both required before nft is touched.
        QVERIFY2(getuid() == 0 && QFile::exists(QStringLiteral("/run/norvane")), "run me through sandbox.sh");
        captureMessages();
    }

    // Cleared for each row so messagesContain sees only the lines logged by the current row.
    void init() { capturedMessages().clear(); }

    void variants_data()
    {
        QTest::addColumn<FirewallSettings>("settings");
        QTest::addColumn<QString>("expected");

        QTest::newRow("everything") << fullSettings() << expectedText({}, {});

        // Dropping the IPv6 device address, the IPv6 DNS server and ipv6Routed removes preraw6,
        // dns6 and routed6, and dns4 shrinks to one address. The expected text still keeps lanOut6
        // and the DHCPv6 and ICMPv6 lines.
        FirewallSettings v4 = fullSettings();
        v4.dnsServers = addresses({ QStringLiteral("10.64.0.1") });
        v4.deviceAddresses = addresses({ QStringLiteral("10.64.1.2") });
        v4.ipv6Routed = false;
        QTest::newRow("IPv4 only") << v4
                                   << expectedText({ preraw6, dns6, routed6 },
                                          { { dns4,
                                              QStringLiteral(
                                                  "    oifname \"norvane0\" ip daddr { 10.64.0.1 } meta "
                                                  "l4proto { tcp, udp } th dport 53 accept") } });

        FirewallSettings noLan = fullSettings();
        noLan.allowLan = false;
        // Only the output chain's LAN lines go; the forward chain keeps its own.
        QTest::newRow("without LAN") << noLan << expectedText({ lanOut4, lanOut6 }, {});

        FirewallSettings noDns = fullSettings();
        noDns.dnsServers.clear();
        // With no servers both tunnel DNS accepts go, while the resolver drop and the general port
        // 53 reject stay, so no DNS accept precedes the reject.
        QTest::newRow("without DNS servers") << noDns << expectedText({ dns4, dns6 }, {});

        FirewallSettings onlyDns6 = fullSettings();
        onlyDns6.dnsServers = addresses({ QStringLiteral("fd00::1"), QStringLiteral("fd00::53") });
        // Both IPv6 servers share one set, in the order given.
        QTest::newRow("only IPv6 DNS")
            << onlyDns6
            << expectedText({ dns4 },
                   { { dns6,
                       QStringLiteral("    oifname \"norvane0\" ip6 daddr { fd00::1, fd00::53 } meta l4proto "
                                      "{ tcp, udp } th dport 53 accept") } });

        FirewallSettings noResolver = fullSettings();
        // -1 means no resolver user and removes its drop line.
        noResolver.resolverUid = -1;
        QTest::newRow("no resolver user") << noResolver << expectedText({ resolver }, {});

        FirewallSettings rootResolver = fullSettings();
        // Unlike -1, 0 is a real uid and is written as "meta skuid 0".
        rootResolver.resolverUid = 0;
        QTest::newRow("resolver uid 0")
            << rootResolver
            << expectedText({},
                   { { resolver,
                       QStringLiteral(
                           "    meta skuid 0 meta l4proto { tcp, udp } th dport 53 counter drop") } });

        // A default FirewallSettings with only a name. The expected text implies its defaults
        // leave LAN off, IPv6 unrouted and no resolver uid, so every conditional line goes.
        FirewallSettings bare;
        bare.interfaceName = QStringLiteral("norvane0");
        QTest::newRow("no addresses at all")
            << bare
            << expectedText({ preraw4, preraw6, dns4, dns6, resolver, routed6, lanOut4, lanOut6 }, {});

        // Given in full, the address must come out as 2001:db8::2; with no IPv4 device address,
        // preraw4 goes.
        FirewallSettings compressed = fullSettings();
        compressed.deviceAddresses = addresses({ QStringLiteral("2001:0db8:0000:0000:0000:0000:0000:0002") });
        QTest::newRow("IPv6 written compressed")
            << compressed
            << expectedText({ preraw4 },
                   { { preraw6,
                       QStringLiteral("    iifname != \"norvane0\" ip6 daddr { 2001:db8::2 } fib saddr type "
                                      "!= local drop") } });
    }

    // The text itself, nft's check of it, and the table really loaded, replaced and removed.
    void variants()
    {
        QFETCH(FirewallSettings, settings);
        QFETCH(QString, expected);
        const QByteArray ruleset = buildRuleset(settings);
        QCOMPARE(QString::fromUtf8(ruleset), expected);
        // Omitted lines must leave no empty line behind.
        QVERIFY(!ruleset.contains("\n\n"));

        // nft -c only checks the text read from standard input without loading it, so a syntax
        // error fails here and shows nft's own message.
        const ToolResult check = runTool(QStringLiteral("nft"),
            { QStringLiteral("-c"), QStringLiteral("-f"), QStringLiteral("-") }, ruleset);
        QVERIFY2(check.ok, check.output.constData());

        // Removed first so that a table left by an earlier row cannot satisfy the existence
        // checks.
        removeFirewall();
        QVERIFY(!firewallTableExists());
        QVERIFY(applyFirewall(settings));
        QVERIFY(firewallTableExists());
        QVERIFY(messagesContain(QStringLiteral("LinuxFirewall"),
            QStringLiteral("Firewall on for norvane0 ") + (settings.allowLan ? "with LAN" : "without LAN")));
        // A second load replaces the table instead of adding a second copy of every rule.
        QVERIFY(applyFirewall(settings));
        // The ruleset starts with "add table" then "delete table", so loading it again clears the
        // old table before the new one is defined. A single lo accept in the output chain proves
        // this.
        const ToolResult listing = runTool(QStringLiteral("nft"),
            { QStringLiteral("list"), QStringLiteral("chain"), QStringLiteral("inet"),
                QStringLiteral("norvane"), QStringLiteral("output") });
        QVERIFY(listing.ok);
        QCOMPARE(listing.output.count("oifname \"lo\" accept"), 1);
        removeFirewall();
        QVERIFY(!firewallTableExists());
        // A second removal with no table loaded is run as well; its result is not checked.
        removeFirewall();
    }

    void interfaceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("ok");
        // Linux interface names hold at most 15 characters, so 15 passes and 16 is refused.
        QTest::newRow("15 characters") << "abcdefghij-._12" << true;
        QTest::newRow("16 characters") << "abcdefghij-._123" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank") << "norvane 0" << false;
        QTest::newRow("non-ASCII letter") << QStringLiteral("n\u00f6rvane0") << false;
        QTest::newRow("quote") << "a\"b" << false;
        // A quote and brace that would end the name's quoted string and add text of their own to
        // the ruleset.
        QTest::newRow("rule injection") << "x\";}flush" << false;
    }

    void interfaceNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, ok);
        removeFirewall();
        FirewallSettings settings = fullSettings();
        settings.interfaceName = name;
        QCOMPARE(applyFirewall(settings), ok);
        // A refused name leaves no table loaded, since removeFirewall ran just before.
        QCOMPARE(firewallTableExists(), ok);
        if (!ok)
            QVERIFY(messagesContain(QStringLiteral("LinuxFirewall"),
                QStringLiteral("Refusing a firewall for a bad interface name")));
        removeFirewall();
    }

    void resolverUid()
    {
        // The sandbox's passwd carries the resolver's user.
        QCOMPARE(lookupResolverUid(), 990);
    }
};

QTEST_GUILESS_MAIN(TestLinuxFirewall)
#include "tst_linuxfirewall.moc"

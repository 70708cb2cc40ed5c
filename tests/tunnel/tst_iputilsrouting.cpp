// Interface addresses, MTU and the policy routing with `ip` for real (runs in the sandbox).
#include "runtime/toolrunner.h"
#include "tunnel/iputilslinux.h"
#include "tunnel/linuxrouting.h"
#include "tunnel/wireguardutilslinux.h"
#include "tunneltestsupport.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <unistd.h>

namespace {
// Returns what ip printed whatever its exit status; callers judge by the text alone.
QString ip(const QStringList& arguments)
{
    const ToolResult result = runTool(QStringLiteral("ip"), arguments);
    return QString::fromUtf8(result.output);
}

// The colon after the number keeps, say, priority 3275 from matching the lines of 32756; each kept
// line has its blanks collapsed.
QStringList rulesAt(const QString& family, int priority)
{
    QStringList found;
    for (const QString& line :
        ip({ family, QStringLiteral("rule"), QStringLiteral("show") }).split(QLatin1Char('\n'))) {
        if (line.startsWith(QString::number(priority) + QLatin1Char(':')))
            found << line.simplified();
    }
    return found;
}

// The device's address listing, searched for "inet " and "inet6 " entries.
QString addresses()
{
    return ip({ QStringLiteral("addr"), QStringLiteral("show"), QStringLiteral("dev"),
        QStringLiteral("norvane0") });
}

// One family's routes in the tunnel's table on one line; an empty table gives an empty string.
QString tableRoutes(const QString& family)
{
    return ip({ family, QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("table"),
                  QStringLiteral("37799") })
        .simplified();
}

// The server address is fixed; the device addresses stay empty unless given, which leaves the
// route's source to the kernel.
InterfaceConfig hop(
    InterfaceConfig::HopType type, const QString& ipv4 = QString(), const QString& ipv6 = QString())
{
    InterfaceConfig config;
    config.hopType = type;
    config.deviceIpv4Address = ipv4;
    config.deviceIpv6Address = ipv6;
    config.serverIpv4AddrIn = QStringLiteral("192.0.2.1");
    return config;
}

// IPv6 needs an MTU of 1280 at least.
void deviceUp()
{
    runTool(QStringLiteral("ip"),
        { QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"), QStringLiteral("norvane0"),
            QStringLiteral("mtu"), QStringLiteral("1420"), QStringLiteral("up") });
}

// The rules of the chain guard, as nft lists them; empty when there is no guard.
QStringList guardRules()
{
    // Keeps only the lines with a drop verdict, so a missing table, which lists nothing, gives an
    // empty list.
    const ToolResult listed = runTool(QStringLiteral("nft"),
        { QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"),
            QStringLiteral("norvane_chain") });
    QStringList rules;
    for (const QString& line : QString::fromUtf8(listed.output).split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String(" drop")))
            rules << line.simplified();
    }
    return rules;
}

ChainedServer server(const QString& address, int port = 51820)
{
    // The port defaults to 51820, the one the guard lines below expect.
    return { QHostAddress(address), port };
}

bool setDeviceIpv6(bool on)
{
    // "0" turns IPv6 on and "1" off; both writes are two bytes, so a shorter write counts as
    // failure.
    QFile file(QStringLiteral("/proc/sys/net/ipv6/conf/norvane0/disable_ipv6"));
    return file.open(QIODevice::WriteOnly) && file.write(on ? "0\n" : "1\n") == 2;
}
} // namespace

// Drives the Linux address, MTU, routing and chain code against a real tun device and real ip and
// nft.
class TestIPUtilsRouting : public QObject {
    Q_OBJECT

    WireguardUtilsLinux* wg = nullptr;
    // Built over wg, the same device object the routing calls go through.
    IPUtilsLinux* ipUtils = nullptr;

private slots:
    void initTestCase()
    {
        // Needs root and the sandbox's /run/norvane; captureMessages then collects the log lines
        // that messagesContain searches.
        QVERIFY2(getuid() == 0 && QFile::exists(QStringLiteral("/run/norvane")), "run me through sandbox.sh");
        captureMessages();
        // The tun device is made once for the whole run; every test works on it.
        QVERIFY(runToolChecked(QStringLiteral("ip"),
            { QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("mode"), QStringLiteral("tun"),
                QStringLiteral("name"), QStringLiteral("norvane0") }));
        wg = new WireguardUtilsLinux(this);
        ipUtils = new IPUtilsLinux(wg, this);
    }

    void init()
    {
        // Each test starts with no captured messages and no addresses on the device.
        capturedMessages().clear();
        runTool(QStringLiteral("ip"),
            { QStringLiteral("addr"), QStringLiteral("flush"), QStringLiteral("dev"),
                QStringLiteral("norvane0") });
    }

    void address_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("defaultPrefix");
        QTest::addColumn<QString>("expected");
        // The default prefix applies only when the text carries none.
        QTest::newRow("IPv4 default prefix") << "10.0.0.2" << 32 << "inet 10.0.0.2/32";
        QTest::newRow("blanks and /24") << "  10.0.0.2/24 " << 32 << "inet 10.0.0.2/24";
        QTest::newRow("IPv6 default prefix") << "fd00::2" << 128 << "inet6 fd00::2/128";
        QTest::newRow("IPv6 /128") << "fd00:0:0::3/128" << 128 << "inet6 fd00::3/128";
        // The default is used as given even for an IPv6 address, so this one gets /32.
        QTest::newRow("IPv6 in the IPv4 field") << "fd00::4" << 32 << "inet6 fd00::4/32";
        // /0 is refused although it is within the width.
        QTest::newRow("IPv4 /0") << "10.0.0.2/0" << 32 << "";
        QTest::newRow("IPv4 /33") << "10.0.0.2/33" << 32 << "";
        QTest::newRow("IPv6 /129") << "fd00::2/129" << 128 << "";
        QTest::newRow("two slashes") << "10.0.0.2/24/8" << 32 << "";
        QTest::newRow("prefix not a number") << "10.0.0.2/x" << 32 << "";
        QTest::newRow("ending in a slash") << "10.0.0.2/" << 32 << "";
        QTest::newRow("scope") << "fe80::1%norvane0" << 128 << "";
        QTest::newRow("empty") << "" << 32 << "";
        // Text that starts like an option of ip is refused before it reaches the tool.
        QTest::newRow("option-like text") << "-6" << 32 << "";
    }

    void address()
    {
        QFETCH(QString, text);
        QFETCH(int, defaultPrefix);
        QFETCH(QString, expected);
        // The call succeeds exactly when a listing is expected.
        QCOMPARE(ipUtils->addInterfaceAddress(text, defaultPrefix), !expected.isEmpty());
        if (expected.isEmpty()) {
            // trimmed() matters for the empty row: the message then ends at the colon.
            QVERIFY(messagesContain(QStringLiteral("IPUtilsLinux"),
                (QStringLiteral("Not an interface address: ") + text).trimmed()));
            // The space keeps "inet6" entries from matching; init flushed the device, so any IPv4
            // address here came from the refused call.
            QVERIFY(!addresses().contains(QLatin1String("inet ")));
        } else {
            // The trailing blank makes the prefix end where the expected one does, so /2 would not
            // pass for /24.
            QVERIFY2(addresses().contains(expected + QLatin1Char(' ')), qPrintable(addresses()));
            // Setting the same address again is no failure.
            QVERIFY(ipUtils->addInterfaceAddress(text, defaultPrefix));
        }
    }

    void interfaceIPs_data()
    {
        QTest::addColumn<QString>("ipv4");
        QTest::addColumn<QString>("ipv6");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("warned");
        // A bad IPv6 address only warns and the call still succeeds; without IPv4 the call fails
        // before IPv6 is tried.
        QTest::newRow("both") << "10.0.0.2"
                              << "fd00::2" << true << false;
        QTest::newRow("no IPv6") << "10.0.0.2"
                                 << "" << true << false;
        QTest::newRow("bad IPv6 only warns") << "10.0.0.2"
                                             << "fd00::2/200" << true << true;
        QTest::newRow("no IPv4, IPv6 not tried") << ""
                                                 << "fd00::2" << false << false;
    }

    void interfaceIPs()
    {
        QFETCH(QString, ipv4);
        QFETCH(QString, ipv6);
        QFETCH(bool, ok);
        QFETCH(bool, warned);
        InterfaceConfig config;
        config.deviceIpv4Address = ipv4;
        config.deviceIpv6Address = ipv6;
        QCOMPARE(ipUtils->addInterfaceIPs(config), ok);
        QCOMPARE(
            messagesContain(QStringLiteral("IPUtilsLinux"), QStringLiteral("The tunnel has no IPv6 address")),
            warned);
        // A failed call leaves IPv6 unset too, as IPv4 comes first.
        if (!ok)
            QVERIFY(!addresses().contains(QLatin1String("fd00::2")));
    }

    void mtu_data()
    {
        QTest::addColumn<int>("mtu");
        QTest::addColumn<bool>("ok");
        // The accepted range is 576 to 65535; each bound is probed together with one step past it.
        QTest::newRow("575") << 575 << false;
        QTest::newRow("576") << 576 << true;
        QTest::newRow("1420") << 1420 << true;
        QTest::newRow("65535") << 65535 << true;
        QTest::newRow("65536") << 65536 << false;
    }

    void mtu()
    {
        QFETCH(int, mtu);
        QFETCH(bool, ok);
        // Starting down at MTU 1000 makes a success show both the new MTU and the device coming
        // up.
        runTool(QStringLiteral("ip"),
            { QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"),
                QStringLiteral("norvane0"), QStringLiteral("down"), QStringLiteral("mtu"),
                QStringLiteral("1000") });
        InterfaceConfig config;
        config.deviceMTU = mtu;
        QCOMPARE(ipUtils->setMTUAndUp(config), ok);
        const QString link = ip({ QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"),
            QStringLiteral("norvane0") });
        // Blanks around the number keep 1420 from matching inside a longer one.
        QCOMPARE(link.contains(QStringLiteral(" mtu %1 ").arg(mtu)), ok);
        QCOMPARE(link.contains(QLatin1String(",UP")), ok);
        if (!ok)
            QVERIFY(messagesContain(
                QStringLiteral("IPUtilsLinux"), QStringLiteral("MTU out of range: %1").arg(mtu)));
    }

    // The rules sit before the main table's rule, once each, however often they are installed.
    void rules()
    {
        // Installed twice to show that a second install adds no rule.
        QVERIFY(setupRouting());
        QVERIFY(setupRouting());
        for (const QString& family : { QStringLiteral("-4"), QStringLiteral("-6") }) {
            // The main table is looked up first but its routes of prefix length 0, the default
            // routes, are passed over.
            QCOMPARE(rulesAt(family, 32757),
                QStringList { QStringLiteral("32757: from all lookup main suppress_prefixlength 0") });
            // Packets without mark 37799, which ip lists in hex as 0x93a7, go to the tunnel's
            // table 37799.
            QCOMPARE(rulesAt(family, 32758),
                QStringList { QStringLiteral("32758: not from all fwmark 0x93a7 lookup 37799") });
        }
        // A chain that was never taken down.
        deviceUp();
        // Chaining servers also turns src_valid_mark on for IPv4.
        QVERIFY(wg->setChainedServers({ server("198.51.100.1"), server("2001:db8::1") }));
        QFile mark(QStringLiteral("/proc/sys/net/ipv4/conf/all/src_valid_mark"));
        QVERIFY(mark.open(QIODevice::ReadOnly));
        QCOMPARE(mark.readAll(), QByteArray("1\n"));

        // The device's removal takes the routing and the chain down and forgets what it added.
        QVERIFY(wg->removeInterface());
        QVERIFY(guardRules().isEmpty());
        for (const QString& family : { QStringLiteral("-4"), QStringLiteral("-6") }) {
            // All three tunnel priorities must be empty in both families.
            QVERIFY(rulesAt(family, 32756).isEmpty());
            QVERIFY(rulesAt(family, 32757).isEmpty());
            QVERIFY(rulesAt(family, 32758).isEmpty());
        }
        // Some other table's rule is left alone.
        QVERIFY(rulesAt(QStringLiteral("-4"), 32766).size() == 1);
    }

    // However many rules an earlier run left at the tunnel's priorities, one teardown removes them
    // all; a rule at another priority stays.
    void teardownBound_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("priority");
        QTest::addColumn<int>("count");
        // Priorities 32756 to 32758 are the tunnel's; counts up to 3000 show that one teardown
        // takes them all.
        QTest::newRow("one chain rule") << "-4" << 32756 << 1;
        QTest::newRow("9 chain rules") << "-4" << 32756 << 9;
        QTest::newRow("100 chain rules") << "-4" << 32756 << 100;
        QTest::newRow("3000 chain rules") << "-4" << 32756 << 3000;
        QTest::newRow("10 IPv6 chain rules") << "-6" << 32756 << 10;
        QTest::newRow("10 main rules") << "-4" << 32757 << 10;
        QTest::newRow("10 tunnel rules") << "-4" << 32758 << 10;
    }

    void teardownBound()
    {
        QFETCH(QString, family);
        QFETCH(int, priority);
        QFETCH(int, count);
        // The destination of the bystander rule at 32755, just outside the tunnel's priorities.
        const QString other
            = family == QLatin1String("-6") ? QStringLiteral("2001:db8::/32") : QStringLiteral("10.0.0.0/8");
        QByteArray batch;
        for (int i = 0; i < count; ++i) {
            const QString to = family == QLatin1String("-6")
                ? QStringLiteral("2001:db8:%1::/48").arg(i, 0, 16)
                : QStringLiteral("172.%1.%2.0/24").arg(16 + i / 256).arg(i % 256);
            batch += QStringLiteral("rule add priority %1 to %2 table %3\n")
                         .arg(priority)
                         .arg(to)
                         .arg(100 + i)
                         .toUtf8();
        }
        // One `ip -batch -` run reads every rule from stdin, one process for the whole batch.
        QVERIFY(
            runTool(QStringLiteral("ip"), { family, QStringLiteral("-batch"), QStringLiteral("-") }, batch)
                .ok);
        QVERIFY(runToolChecked(QStringLiteral("ip"),
            { family, QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
                QStringLiteral("32755"), QStringLiteral("to"), other, QStringLiteral("table"),
                QStringLiteral("100") }));
        // Removes the bystander rule even when a check fails.
        const auto cleanup = qScopeGuard([&] {
            runTool(QStringLiteral("ip"),
                { family, QStringLiteral("rule"), QStringLiteral("del"), QStringLiteral("priority"),
                    QStringLiteral("32755") });
        });
        // All the rules went in before the teardown.
        QCOMPARE(rulesAt(family, priority).size(), count);

        teardownRouting();
        QCOMPARE(rulesAt(family, priority), QStringList());
        // The rule at 32755 is left.
        QCOMPARE(rulesAt(family, 32755).size(), 1);
    }

    void routes_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("prefix");
        QTest::addColumn<QString>("listed");
        QTest::newRow("whole IPv4 space") << "-4"
                                          << "0.0.0.0" << 0 << "default dev norvane0";
        QTest::newRow("whole IPv6 space") << "-6"
                                          << "::" << 0 << "default dev norvane0";
        // A full-length prefix is listed without its length, and /0 as "default".
        QTest::newRow("IPv4 /32") << "-4"
                                  << "10.1.2.3" << 32 << "10.1.2.3 dev norvane0";
        QTest::newRow("IPv4 /10") << "-4"
                                  << "10.64.0.0" << 10 << "10.64.0.0/10 dev norvane0";
        QTest::newRow("IPv6 /48") << "-6"
                                  << "2001:db8:1::" << 48 << "2001:db8:1::/48 dev norvane0";
        QTest::newRow("IPv4 with host bits") << "-4"
                                             << "10.0.0.5" << 8 << "10.0.0.0/8 dev norvane0";
        QTest::newRow("IPv4 odd length with host bits") << "-4"
                                                        << "192.0.2.77" << 27 << "192.0.2.64/27 dev norvane0";
        QTest::newRow("IPv4 /0 with host bits") << "-4"
                                                << "10.1.2.3" << 0 << "default dev norvane0";
        // 36 bits keep 2001:db8 and the leading zero bits of 1, so the range lists as
        // 2001:db8::/36.
        QTest::newRow("IPv6 with host bits") << "-6"
                                             << "2001:db8:1:2::5" << 36 << "2001:db8::/36 dev norvane0";
        // Over the width, a scoped address or a null address is refused.
        QTest::newRow("IPv4 /33 refused") << "-4"
                                          << "10.1.2.3" << 33 << "";
        QTest::newRow("scope refused") << "-6"
                                       << "fe80::1%norvane0" << 64 << "";
        QTest::newRow("null refused") << "-4"
                                      << "" << 8 << "";
    }

    void routes()
    {
        QFETCH(QString, family);
        QFETCH(QString, address);
        QFETCH(int, prefix);
        QFETCH(QString, listed);
        deviceUp();
        // An empty string makes a null QHostAddress.
        const AddressPrefix range(QHostAddress(address), prefix);
        const QStringList show { family, QStringLiteral("route"), QStringLiteral("show"),
            QStringLiteral("table"), QStringLiteral("37799") };
        // A hop without device addresses: the kernel picks the source.
        const InterfaceConfig single = hop(InterfaceConfig::SingleHop);
        // A refused range leaves the table empty, and deleting it fails.
        QCOMPARE(wg->addRoutePrefix(range, single), !listed.isEmpty());
        if (listed.isEmpty()) {
            QVERIFY(ip(show).isEmpty());
            QVERIFY(!wg->deleteRoutePrefix(range, single));
            return;
        }
        QVERIFY2(ip(show).contains(listed), qPrintable(ip(show)));
        // Adding again still succeeds, and a single deletion then empties the table, so the second
        // add left no second route.
        QVERIFY(wg->addRoutePrefix(range, single));
        QVERIFY(wg->deleteRoutePrefix(range, single));
        QVERIFY(ip(show).isEmpty());
        // Deleting a route that is gone fails.
        QVERIFY(!wg->deleteRoutePrefix(range, single));
    }

    // Each hop's routes leave with that hop's own device address, once per range however often it is
    // added; no range of any hop brings a rule with it.
    void hopRoutes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("route");
        // The source is the hop's own device address; IPv4 routes on the device also list "scope
        // link", IPv6 ones do not.
        QTest::newRow("exit hop, IPv4") << int(InterfaceConfig::MultiHopExit) << "0.0.0.0/0"
                                        << "default dev norvane0 scope link src 10.78.0.2";
        QTest::newRow("exit hop, IPv6") << int(InterfaceConfig::MultiHopExit) << "::/0"
                                        << "default dev norvane0 src fd78::2";
        QTest::newRow("single hop") << int(InterfaceConfig::SingleHop) << "10.64.0.0/10"
                                    << "10.64.0.0/10 dev norvane0 scope link src 10.78.0.2";
        QTest::newRow("entry hop, IPv4") << int(InterfaceConfig::MultiHopEntry) << "198.51.100.1/32"
                                         << "198.51.100.1 dev norvane0 scope link src 10.78.0.2";
        QTest::newRow("entry hop, IPv6") << int(InterfaceConfig::MultiHopEntry) << "2001:db8::1/128"
                                         << "2001:db8::1 dev norvane0 src fd78::2";
        // An entry hop's range loses its host bits like any other.
        QTest::newRow("entry hop, host bits") << int(InterfaceConfig::MultiHopEntry) << "198.51.100.77/24"
                                              << "198.51.100.0/24 dev norvane0 scope link src 10.78.0.2";
    }

    void hopRoutes()
    {
        QFETCH(int, type);
        QFETCH(QString, range);
        QFETCH(QString, route);
        deviceUp();
        // The 10.77 and fd77 addresses are also on the device, so the source must come from the
        // hop's config and not from the kernel's choice.
        QVERIFY(ipUtils->addInterfaceAddress(QStringLiteral("10.77.0.2"), 32));
        QVERIFY(ipUtils->addInterfaceAddress(QStringLiteral("10.78.0.2"), 32));
        QVERIFY(ipUtils->addInterfaceAddress(QStringLiteral("fd77::2"), 128));
        QVERIFY(ipUtils->addInterfaceAddress(QStringLiteral("fd78::2"), 128));
        const InterfaceConfig config
            = hop(InterfaceConfig::HopType(type), QStringLiteral("10.78.0.2/32"), QStringLiteral("fd78::2"));
        const AddressPrefix prefix(range);
        const QString family = prefix.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("-6")
                                                                                  : QStringLiteral("-4");

        QVERIFY(wg->addRoutePrefix(prefix, config));
        // Added twice; the single deletion below must still empty the table.
        QVERIFY(wg->addRoutePrefix(prefix, config));
        // startsWith, as the listing can carry further fields after the source.
        QVERIFY2(tableRoutes(family).startsWith(route), qPrintable(tableRoutes(family)));
        // No hop type brings a rule at the chain's priority with its routes.
        QVERIFY(rulesAt(family, 32756).isEmpty());

        QVERIFY(wg->deleteRoutePrefix(prefix, config));
        QVERIFY(tableRoutes(family).isEmpty());
    }

    // The chain is one rule and one guard line per chained server, whatever the ranges: a new server
    // is in place before the old one goes, one that stays is left alone, and each goes by its
    // identity, so somebody else's rule at the same priority stays. A rule the kernel refuses fails.
    void chainedServers()
    {
        deviceUp();
        // Removes the device's chain and then the bystander's rule at 32756.
        const auto cleanup = qScopeGuard([this] {
            wg->removeInterface();
            runTool(QStringLiteral("ip"),
                { QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("del"),
                    QStringLiteral("priority"), QStringLiteral("32756") });
        });
        // Somebody else's rule at the chain's own priority, which every change below must leave in
        // place.
        const QString othersRule = QStringLiteral("32756: from all to 203.0.113.0/24 lookup 100");
        QVERIFY(runToolChecked(QStringLiteral("ip"),
            { QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
                QStringLiteral("32756"), QStringLiteral("to"), QStringLiteral("203.0.113.0/24"),
                QStringLiteral("table"), QStringLiteral("100") }));
        // One rule per chained address, sending marked packets to the tunnel's table.
        const QString rule1 = QStringLiteral("32756: from all to 198.51.100.1 fwmark 0x93a7 lookup 37799");
        const QString rule2 = QStringLiteral("32756: from all to 198.51.100.2 fwmark 0x93a7 lookup 37799");
        const QString rule6 = QStringLiteral("32756: from all to 2001:db8::1 fwmark 0x93a7 lookup 37799");
        // One guard line per address and port, dropping its UDP packets that arrive on another
        // interface.
        const QString guard1
            = QStringLiteral("iifname != \"norvane0\" ip saddr 198.51.100.1 udp sport 51820 drop");
        const QString guard2
            = QStringLiteral("iifname != \"norvane0\" ip saddr 198.51.100.2 udp sport 4500 drop");
        const QString guard6
            = QStringLiteral("iifname != \"norvane0\" ip6 saddr 2001:db8::1 udp sport 51820 drop");

        QVERIFY(wg->setChainedServers({ server("198.51.100.1") }));
        QCOMPARE(rulesAt(QStringLiteral("-4"), 32756), (QStringList { othersRule, rule1 }));
        QCOMPARE(guardRules(), QStringList { guard1 });

        // A new server is added and the kept one is left, so rule1, added earlier, stays listed
        // before rule2.
        QVERIFY(wg->setChainedServers({ server("198.51.100.2", 4500), server("198.51.100.1") }));
        QCOMPARE(rulesAt(QStringLiteral("-4"), 32756), (QStringList { othersRule, rule1, rule2 }));
        QCOMPARE(guardRules(), (QStringList { guard1, guard2 }));

        // Going to an IPv6 server alone removes both IPv4 rules and guards; the bystander's rule
        // stays.
        QVERIFY(wg->setChainedServers({ server("2001:db8::1") }));
        QCOMPARE(rulesAt(QStringLiteral("-4"), 32756), QStringList { othersRule });
        QCOMPARE(rulesAt(QStringLiteral("-6"), 32756), QStringList { rule6 });
        QCOMPARE(guardRules(), QStringList { guard6 });

        // An empty list takes the chain down but for the bystander's rule.
        QVERIFY(wg->setChainedServers({}));
        QCOMPARE(rulesAt(QStringLiteral("-4"), 32756), QStringList { othersRule });
        QVERIFY(rulesAt(QStringLiteral("-6"), 32756).isEmpty());
        QVERIFY(guardRules().isEmpty());

        // An exit switch that keeps the address and changes the port chains both ports for a
        // moment: the address keeps its one rule until the last of them goes.
        const QString guard1Moved
            = QStringLiteral("iifname != \"norvane0\" ip saddr 198.51.100.1 udp sport 4500 drop");
        QVERIFY(wg->setChainedServers({ server("198.51.100.1") }));
        QVERIFY(wg->setChainedServers({ server("198.51.100.1", 4500), server("198.51.100.1") }));
        QCOMPARE(rulesAt(QStringLiteral("-4"), 32756), (QStringList { othersRule, rule1 }));
        QCOMPARE(guardRules(), (QStringList { guard1, guard1Moved }));
        // Dropping port 51820 removes only its guard; the address's rule stays while port 4500
        // uses it.
        QVERIFY(wg->setChainedServers({ server("198.51.100.1", 4500) }));
        QCOMPARE(rulesAt(QStringLiteral("-4"), 32756), (QStringList { othersRule, rule1 }));
        QCOMPARE(guardRules(), QStringList { guard1Moved });
        QVERIFY(wg->setChainedServers({}));
        QCOMPARE(rulesAt(QStringLiteral("-4"), 32756), QStringList { othersRule });
        QVERIFY(guardRules().isEmpty());

        // Somebody else's rule of the same selectors: the kernel takes no second one.
        QVERIFY(runToolChecked(QStringLiteral("ip"),
            { QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("add"), QStringLiteral("priority"),
                QStringLiteral("32756"), QStringLiteral("to"), QStringLiteral("198.51.100.1/32"),
                QStringLiteral("fwmark"), QStringLiteral("37799"), QStringLiteral("table"),
                QStringLiteral("37799") }));
        // The kernel's refusal fails the call, and the tool's own text reaches the log.
        QVERIFY(!wg->setChainedServers({ server("198.51.100.1") }));
        QVERIFY(messagesContain(QStringLiteral("LinuxTools"), QStringLiteral("File exists")));
        // A scoped address and port 0 are refused as well.
        QVERIFY(!wg->setChainedServers({ server("fe80::1%norvane0") }));
        QVERIFY(!wg->setChainedServers({ server("198.51.100.3", 0) }));
    }

    // A chain rule or guard that stays after its removal is logged with what the tool said; the
    // rule keeps its server chained, so the next change removes it. One that somebody else removed
    // first is no failure.
    void failedRemovals_data()
    {
        QTest::addColumn<QString>("tool"); // refuses the removal once; empty: removed from outside
        QTest::addColumn<QString>("refused"); // a pattern of `case` for the arguments
        QTest::addColumn<QString>("log");
        // "rule" refuses the chain rule's deletion at 32756, "guard" the deletion of the guard
        // table.
        QTest::newRow("rule") << "/usr/bin/ip"
                              << "\"-4 rule del priority 32756 \"*"
                              << "Cannot remove the chain rule for 198.51.100.1: refused by the test";
        QTest::newRow("guard") << "/usr/sbin/nft"
                               << "\"delete table inet norvane_chain\""
                               << "Cannot remove the chain guard table: refused by the test";
        QTest::newRow("removed from outside") << ""
                                              << ""
                                              << "";
    }

    void failedRemovals()
    {
        QFETCH(QString, tool);
        QFETCH(QString, refused);
        QFETCH(QString, log);
        deviceUp();
        const auto cleanup = qScopeGuard([this] { wg->removeInterface(); });
        const QString rule = QStringLiteral("32756: from all to 198.51.100.1 fwmark 0x93a7 lookup 37799");
        // One server chained: one rule and, in the guard table, its guard.
        QVERIFY(wg->setChainedServers({ server("198.51.100.1") }));
        QCOMPARE(rulesAt(QStringLiteral("-4"), 32756), QStringList { rule });

        // The temporary directory lives under /run, next to the sandbox's own directory.
        QTemporaryDir dir(QStringLiteral("/run/norvane-test-XXXXXX"));
        const QString flag = dir.filePath(QStringLiteral("refuse"));
        // The tool is copied aside and a shell wrapper bind-mounted over its path: the first call
        // whose arguments match `refused` deletes the flag and fails with the test's message; any
        // later call, and every other one, runs the copy.
        if (!tool.isEmpty()) {
            const QString real = dir.filePath(QStringLiteral("real"));
            const QString wrapper = dir.filePath(QStringLiteral("wrapper"));
            QVERIFY(QFile::copy(tool, real));
            QVERIFY(writeExecutable(wrapper,
                QStringLiteral("#!/bin/sh\ncase \"$*\" in %1)\n"
                               "  if rm %2 2>/dev/null; then echo 'refused by the test' >&2; exit 1; fi;;\n"
                               "esac\nexec %3 \"$@\"\n")
                    .arg(refused, flag, real)
                    .toUtf8()));
            // The flag's presence arms the single refusal.
            QVERIFY(writeExecutable(flag, QByteArray()));
            QCOMPARE(mount(QFile::encodeName(wrapper).constData(), QFile::encodeName(tool).constData(),
                         nullptr, MS_BIND, nullptr),
                0);
        } else {
            // Rule and guard table go from outside, ahead of the change.
            QVERIFY(runToolChecked(QStringLiteral("ip"),
                { QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("del"),
                    QStringLiteral("priority"), QStringLiteral("32756") }));
            QVERIFY(runToolChecked(QStringLiteral("nft"),
                { QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"),
                    QStringLiteral("norvane_chain") }));
        }
        // Declared after the directory, so the mount comes off while the wrapper and the copy
        // still exist; the device cleanup, declared first, runs last, with the real tools back.
        const auto unmount = qScopeGuard([&] {
            if (!tool.isEmpty())
                umount2(QFile::encodeName(tool).constData(), 0);
        });
        // Only what the change itself logs is looked at.
        capturedMessages().clear();

        // The change succeeds whether a removal was refused or already done by somebody else.
        QVERIFY(wg->setChainedServers({}));
        // In the refusing rows a missing flag shows the wrapper refused one call; in the outside
        // row the flag was never made.
        QVERIFY(!QFile::exists(flag));
        if (log.isEmpty()) {
            QVERIFY2(capturedMessages().isEmpty(), qPrintable(capturedMessages().join(QLatin1Char('\n'))));
            return;
        }
        // The log category follows the tool: routing for ip, firewall for nft.
        QVERIFY2(messagesContain(tool.endsWith(QLatin1String("ip")) ? QStringLiteral("LinuxRouting")
                                                                    : QStringLiteral("LinuxFirewall"),
                     log),
            qPrintable(capturedMessages().join(QLatin1Char('\n'))));
        // Only the refused part stays; the guard remains in both rows, as a refused rule keeps its
        // server chained.
        const bool ruleRefused = tool.endsWith(QLatin1String("ip"));
        QCOMPARE(rulesAt(QStringLiteral("-4"), 32756), ruleRefused ? QStringList { rule } : QStringList());
        QCOMPARE(guardRules().isEmpty(), false);
        // The rule's server stays chained: the next change takes rule and guard away.
        if (ruleRefused) {
            // The wrapper refuses once, so this change takes both rule and guard away.
            QVERIFY(wg->setChainedServers({}));
            QVERIFY(rulesAt(QStringLiteral("-4"), 32756).isEmpty());
            QVERIFY(guardRules().isEmpty());
        }
    }

    // The routes of one step go to `ip` in batches of more than one run each; the deletion then takes
    // exactly what was added.
    void batches()
    {
        deviceUp();
        QVERIFY(ipUtils->addInterfaceAddress(QStringLiteral("10.78.0.2"), 32));
        const InterfaceConfig entry = hop(InterfaceConfig::MultiHopEntry, QStringLiteral("10.78.0.2/32"));
        QList<AddressPrefix> ranges;
        for (quint32 n = 0; n < 2100; ++n)
            ranges.append(AddressPrefix(QHostAddress((11u << 24) + (n << 8)), 24));
        // One IPv6 range mixed in, so both families go through the batches.
        ranges.append(AddressPrefix(QStringLiteral("2001:db8::/48")));
        const auto cleanup = qScopeGuard([this] { wg->removeInterface(); });

        // The test expects -1 when every range is routed.
        QCOMPARE(wg->addRoutePrefixes(ranges, entry), qsizetype(-1));
        QCOMPARE(tableRoutes(QStringLiteral("-4")).count(QLatin1String("dev norvane0")), 2100);
        QCOMPARE(tableRoutes(QStringLiteral("-6")).count(QLatin1String("dev norvane0")), 1);
        // An entry hop's routes bring no chain rule, even by the thousand.
        QVERIFY(rulesAt(QStringLiteral("-4"), 32756).isEmpty());

        // The deletion must take every route that went in, in both families.
        wg->deleteRoutePrefixes(ranges, entry);
        QVERIFY(tableRoutes(QStringLiteral("-4")).isEmpty());
        QVERIFY(tableRoutes(QStringLiteral("-6")).isEmpty());
    }

    // Only an IPv6 route that the kernel refuses because IPv6 is off on the device is skipped.
    void routeFailures_data()
    {
        QTest::addColumn<bool>("ipv6On");
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("source"); // the hop's device address of the range's family
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("skipped");
        // Only an IPv6 range on a device with IPv6 off is skipped, with or without a source; a
        // source missing from the device fails in either family.
        QTest::newRow("IPv6 off, IPv6 range") << false << "::/0"
                                              << "fd78::2" << true << true;
        QTest::newRow("IPv6 off, IPv6 range, no source") << false << "2001:db8::/32"
                                                         << "" << true << true;
        QTest::newRow("IPv6 off, IPv4 range") << false << "0.0.0.0/0"
                                              << "10.78.0.2" << true << false;
        QTest::newRow("IPv6 off, IPv4 source not on the device") << false << "0.0.0.0/0"
                                                                 << "10.78.0.9" << false << false;
        QTest::newRow("IPv6 on, IPv6 source not on the device") << true << "::/0"
                                                                << "fd78::9" << false << false;
    }

    void routeFailures()
    {
        QFETCH(bool, ipv6On);
        QFETCH(QString, range);
        QFETCH(QString, source);
        QFETCH(bool, ok);
        QFETCH(bool, skipped);
        deviceUp();
        QVERIFY(setDeviceIpv6(ipv6On));
        // IPv6 goes back on even when a check fails.
        const auto restore = qScopeGuard([] { setDeviceIpv6(true); });
        QVERIFY(ipUtils->addInterfaceAddress(QStringLiteral("10.78.0.2"), 32));
        const AddressPrefix prefix(range);
        const bool ipv6 = prefix.protocol() == QAbstractSocket::IPv6Protocol;
        // The source goes into the hop's address field of the range's family.
        const InterfaceConfig config
            = hop(InterfaceConfig::MultiHopExit, ipv6 ? QString() : source, ipv6 ? source : QString());

        QCOMPARE(wg->addRoutePrefix(prefix, config), ok);
        QCOMPARE(messagesContain(QStringLiteral("LinuxRouting"),
                     QStringLiteral("Skipping the route for %1 as IPv6 is off on norvane0").arg(range)),
            skipped);
        // The table stays empty after a failure or a skip.
        QCOMPARE(tableRoutes(ipv6 ? QStringLiteral("-6") : QStringLiteral("-4")).isEmpty(), !ok || skipped);
        // Deleted whatever happened, ignoring the answer, so the next row starts with an empty
        // table.
        wg->deleteRoutePrefix(prefix, config);
    }

    // What a crashed run leaves is gone after the start-up removal; on a clean system it changes nothing.
    void leftovers()
    {
        // Sets up what a crashed run leaves: the rules, a default route, a chained server and the
        // device's socket file.
        QVERIFY(setupRouting());
        QVERIFY(wg->addRoutePrefix(
            AddressPrefix(QHostAddress(QStringLiteral("0.0.0.0")), 0), hop(InterfaceConfig::MultiHopExit)));
        QVERIFY(wg->setChainedServers({ server("198.51.100.1") }));
        QVERIFY(QDir().mkpath(QStringLiteral("/run/norvane/amneziawg")));
        QFile socketFile(QStringLiteral("/run/norvane/amneziawg/norvane0.sock"));
        QVERIFY(socketFile.open(QIODevice::WriteOnly));
        socketFile.close();

        // The start-up removal.
        removeLeftoverInterface();
        QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"),
            QStringLiteral("Removing norvane0 left from an earlier run")));
        // The device is gone too, so this test comes last: every earlier one works on it.
        QVERIFY(!runTool(QStringLiteral("ip"),
            { QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"),
                QStringLiteral("norvane0") })
                     .ok);
        QVERIFY(!QFile::exists(socketFile.fileName()));
        QVERIFY(rulesAt(QStringLiteral("-4"), 32758).isEmpty());
        QVERIFY(rulesAt(QStringLiteral("-4"), 32756).isEmpty());
        QVERIFY(guardRules().isEmpty());
        QVERIFY(ip({ QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show"),
                       QStringLiteral("table"), QStringLiteral("37799") })
                    .isEmpty());

        // Run again on a clean system, the removal logs nothing.
        capturedMessages().clear();
        removeLeftoverInterface();
        QVERIFY(capturedMessages().isEmpty());
    }
};

// The tests need no GUI, so QTEST_GUILESS_MAIN starts them without one.
QTEST_GUILESS_MAIN(TestIPUtilsRouting)
#include "tst_iputilsrouting.moc"

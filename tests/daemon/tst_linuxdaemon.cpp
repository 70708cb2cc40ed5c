// The daemon the service runs, on its real platform objects in the sandbox: nft, ip and wireguard-go
// behind a stand-in amneziawg-go that notes whether the kill switch was up when it started.
#include "daemon/linuxdaemon.h"
#include "runtime/logger.h"
#include "runtime/toolrunner.h"
#include "tunnel/wireguardutilslinux.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const QString startsFile = QStringLiteral("/run/norvane-test-starts");
// While it exists, the tunnel program is a stand-in that answers the device request and then ends
// with code 3, before the activation is over; it ignores SIGTERM, so that its end is its own.
const QString endAfterStartFile = QStringLiteral("/run/norvane-test-end-after-start");
const char endingTunnel[] = "import os, signal, socket\n"
                            "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                            "path = '/run/norvane/amneziawg/norvane0.sock'\n"
                            "os.makedirs(os.path.dirname(path), exist_ok=True)\n"
                            "if os.path.lexists(path):\n"
                            "    os.unlink(path)\n"
                            "listener = socket.socket(socket.AF_UNIX)\n"
                            "listener.bind(path)\n"
                            "listener.listen(4)\n"
                            "while True:\n"
                            "    peer, _ = listener.accept()\n"
                            "    request = b''\n"
                            "    while not request.endswith(b'\\n\\n'):\n"
                            "        chunk = peer.recv(4096)\n"
                            "        if not chunk:\n"
                            "            break\n"
                            "        request += chunk\n"
                            "    if request.endswith(b'\\n\\n'):\n"
                            "        peer.sendall(b'errno=0\\n\\n')\n"
                            "        peer.close()\n"
                            "        os._exit(3)\n"
                            "    peer.close()\n";

bool tableExists()
{
    return runTool(QStringLiteral("nft"),
        { QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"),
            QStringLiteral("norvane") })
        .ok;
}

// One line per start of the tunnel program: "up" when the firewall table was there at that moment.
QStringList tunnelStarts()
{
    QFile file(startsFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The running wireguard-go of norvane0; zombies left out, as for a process that has gone.
QList<pid_t> tunnelChildren()
{
    QList<pid_t> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!numeric || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> argv = cmdline.readAll().split('\0');
        if (argv.isEmpty() || !argv.first().endsWith("wireguard-go") || !argv.contains("norvane0"))
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (stat.open(QIODevice::ReadOnly) && stat.readAll().split(')').last().trimmed().startsWith('Z'))
            continue;
        pids.append(pid);
    }
    return pids;
}

// Ended and ready to be collected, left in that state: the process object has not been told yet.
// (A killed multi-threaded child can show as a zombie before it can be collected.)
bool endedUncollected(pid_t pid)
{
    siginfo_t info {};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 && info.si_pid == pid;
}

// Kills the tunnel child. With `endSeen` the event loop handles its end; without, the child is
// dead and uncollected, its process object not told.
bool killChild(pid_t pid, QSignalSpy& failures, bool endSeen)
{
    if (kill(pid, SIGKILL) != 0)
        return false;
    if (endSeen)
        return failures.wait(10000);
    QDeadlineTimer deadline(10000);
    while (!endedUncollected(pid) && !deadline.hasExpired())
        usleep(1000);
    return endedUncollected(pid);
}

InterfaceConfig hop(InterfaceConfig::HopType type)
{
    InterfaceConfig config;
    config.hopType = type;
    config.privateKey = QString::fromLatin1(QByteArray(32, 'p').toBase64());
    config.serverPublicKey = QString::fromLatin1(QByteArray(32, char('a' + type)).toBase64());
    config.serverIpv4AddrIn = QStringLiteral("192.0.2.1");
    config.serverPort = 51820;
    config.deviceIpv4Address = QStringLiteral("10.77.0.2/32");
    config.serverIpv4Gateway = QStringLiteral("10.77.0.1");
    config.primaryDnsServer = QStringLiteral("10.77.0.1");
    config.deviceMTU = 1420;
    config.allowedIPAddressRanges = { AddressPrefix(QStringLiteral("10.0.0.0/8")) };
    return config;
}

QByteArray serviceLog()
{
    QFile file(serviceLogPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray readResolvConf()
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The rules of the table's output chain, as nft lists them.
QString outputChain()
{
    return QString::fromUtf8(runTool(QStringLiteral("nft"),
        { QStringLiteral("list"), QStringLiteral("chain"), QStringLiteral("inet"), QStringLiteral("norvane"),
            QStringLiteral("output") })
                                 .output);
}

// The chain guard table as nft lists it; empty when there is none.
QString chainGuard()
{
    const ToolResult listed = runTool(QStringLiteral("nft"),
        { QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"),
            QStringLiteral("norvane_chain") });
    return listed.ok ? QString::fromUtf8(listed.output) : QString();
}

QStringList texts(const QList<QHostAddress>& addresses)
{
    QStringList list;
    for (const QHostAddress& address : addresses)
        list.append(address.toString());
    return list;
}
} // namespace

class TestLinuxDaemon : public QObject {
    Q_OBJECT

    std::unique_ptr<LinuxDaemon> daemon;

    const QTimer& watchdog() const { return daemon->firewallWatchdog; }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("NORVANE_SANDBOX_DIR") || getuid() != 0)
            QFAIL("must run as root inside tests/support/sandbox.sh");
        const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/amneziawg-go");
        const QString endingProgram
            = QCoreApplication::applicationDirPath() + QStringLiteral("/ending-tunnel.py");
        QFile::remove(program);
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n"
                   "if nft list table inet norvane >/dev/null 2>&1; then echo up; else echo down; fi >> "
            + startsFile.toLatin1() + "\n[ -e " + endAfterStartFile.toLatin1()
            + " ] && exec /usr/bin/python3 " + QFile::encodeName(endingProgram)
            + "\nexec " NORVANE_LAUNCHER " \"$@\"\n");
        file.close();
        QFile ending(endingProgram);
        QVERIFY(ending.open(QIODevice::WriteOnly));
        ending.write(endingTunnel);
        ending.close();
        QVERIFY(chmod(QFile::encodeName(program).constData(), 0755) == 0);
    }

    void init()
    {
        QFile::remove(startsFile);
        QFile::remove(endAfterStartFile);
        daemon = std::make_unique<LinuxDaemon>();
    }

    void cleanup()
    {
        daemon->deactivate(false);
        daemon.reset();
        QVERIFY(tunnelChildren().isEmpty());
        QVERIFY(!tableExists());
    }

    // The kill switch is up before the tunnel starts, watched while it runs, and gone for good
    // after a deactivation: a watchdog left running would put it back.
    void firewallAroundTheTunnel()
    {
        QVERIFY(!tableExists());
        QVERIFY(daemon->activate(hop(InterfaceConfig::SingleHop)));
        QCOMPARE(tunnelStarts(), QStringList { "up" });
        QVERIFY(tableExists());
        QVERIFY(watchdog().isActive());

        QVERIFY(daemon->deactivate(true));
        QVERIFY(!tableExists());
        QVERIFY(!watchdog().isActive());
    }

    // The watchdog puts the chain's guard back as well, whoever took it away, for as long as the
    // chain carries the exit server; it goes with the chain.
    void watchdogRestoresTheChainGuard_data()
    {
        QTest::addColumn<QStringList>("removal"); // nft's arguments
        QTest::newRow("guard table deleted") << QStringList { "delete", "table", "inet", "norvane_chain" };
        QTest::newRow("ruleset flushed") << QStringList { "flush", "ruleset" };
    }

    void watchdogRestoresTheChainGuard()
    {
        QFETCH(QStringList, removal);
        InterfaceConfig entry = hop(InterfaceConfig::MultiHopEntry);
        entry.primaryDnsServer = QString();
        entry.allowedIPAddressRanges = { AddressPrefix(QStringLiteral("192.0.2.9/32")) };
        InterfaceConfig exit = hop(InterfaceConfig::MultiHopExit);
        exit.serverIpv4AddrIn = QStringLiteral("192.0.2.9");
        exit.allowedIPAddressRanges = { AddressPrefix(QStringLiteral("0.0.0.0/0")) };
        QVERIFY(daemon->activate(entry));
        QVERIFY(daemon->activate(exit));
        const QString guard = chainGuard();
        QVERIFY2(
            guard.contains(QStringLiteral("ip saddr 192.0.2.9 udp sport 51820 drop")), qPrintable(guard));

        QVERIFY(runToolChecked(QStringLiteral("nft"), removal));
        QVERIFY(chainGuard().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(chainGuard(), guard, 3 * watchdog().interval());
        QVERIFY(tableExists());
        QVERIFY(serviceLog().contains("The chain guard table was removed while chained; putting it back"));

        QVERIFY(daemon->deactivate(true));
        QVERIFY(chainGuard().isEmpty());
    }

    // Every take-down tells first: "disconnected" goes out while the table still stands, nothing
    // follows it, and the table is gone once it is over. A failure is cleaned up once.
    void takeDownTellsFirst_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("deactivate") << "deactivate";
        // The service's stop deactivates when the loop ends and again as it goes.
        QTest::newRow("stop") << "stop";
        // The end of a child killed right before is seen only as the take-down stops it.
        QTest::newRow("deactivate right after the child was killed") << "killed";
        QTest::newRow("switch refused by the child") << "keepalive";
        QTest::newRow("re-activation refused by the kernel") << "mtu";
        QTest::newRow("child ends during the first activation") << "child ends";
    }

    void takeDownTellsFirst()
    {
        QFETCH(QString, how);
        const bool firstActivation = how == QLatin1String("child ends");
        if (!firstActivation)
            QVERIFY(daemon->activate(hop(InterfaceConfig::SingleHop)));
        QStringList events;
        QObject listener;
        connect(daemon.get(), &Daemon::disconnected, &listener,
            [&] { events << (tableExists() ? "disconnected, table up" : "disconnected, table gone"); });
        connect(daemon.get(), &Daemon::backendFailure, &listener, [&] { events << "backendFailure"; });

        InterfaceConfig next = hop(InterfaceConfig::SingleHop);
        const bool deactivation = how == QLatin1String("deactivate") || how == QLatin1String("stop")
            || how == QLatin1String("killed");
        if (how == QLatin1String("killed")) {
            const QList<pid_t> children = tunnelChildren();
            QCOMPARE(children.size(), 1);
            QSignalSpy failures(daemon.get(), &Daemon::backendFailure);
            QVERIFY(killChild(children.first(), failures, false));
        }
        if (deactivation) {
            QVERIFY(daemon->deactivate(true));
            if (how == QLatin1String("stop"))
                QVERIFY(daemon->deactivate(true));
        } else {
            if (how == QLatin1String("keepalive")) {
                next.PersistentKeepalive = QStringLiteral("70000");
            } else if (how == QLatin1String("mtu")) {
                next.deviceIpv4Address = QStringLiteral("10.77.0.3/32");
                next.deviceMTU = 99999;
            } else {
                QFile file(endAfterStartFile);
                QVERIFY(file.open(QIODevice::WriteOnly));
            }
            QVERIFY(!daemon->activate(next));
        }

        QVERIFY2(!events.isEmpty() && events.last() == QLatin1String("disconnected, table up"),
            qPrintable(events.join(QLatin1String("; "))));
        QCOMPARE(events.count(QStringLiteral("disconnected, table up")), 1);
        QCOMPARE(events.count(QStringLiteral("disconnected, table gone")), 0);
        QCOMPARE(events.contains(QStringLiteral("backendFailure")), firstActivation);
        QVERIFY(!tableExists());
        QVERIFY(!watchdog().isActive());
        QVERIFY(tunnelChildren().isEmpty());
        QVERIFY(daemon->hopRecords.isEmpty());
        QCOMPARE(serviceLog().count("Activation failed, removing what it set up"), deactivation ? 0 : 1);
    }

    // The same "activate" after the tunnel process died is a new start under a firewall that stays:
    // a switch would talk to the dead device, fail, and its clean-up would take the table away.
    void reactivationAfterTheChildDied_data()
    {
        QTest::addColumn<bool>("endSeen"); // the event loop has handled the child's end
        QTest::newRow("end seen") << true;
        QTest::newRow("end not seen yet") << false;
    }

    void reactivationAfterTheChildDied()
    {
        QFETCH(bool, endSeen);
        const InterfaceConfig config = hop(InterfaceConfig::SingleHop);
        QVERIFY(daemon->activate(config));
        const QList<pid_t> children = tunnelChildren();
        QCOMPARE(children.size(), 1);
        QSignalSpy failures(daemon.get(), &Daemon::backendFailure);
        QSignalSpy activationFailures(daemon.get(), &Daemon::activationFailure);

        QVERIFY(killChild(children.first(), failures, endSeen));
        QVERIFY(tableExists());

        QVERIFY(daemon->activate(config));
        QCOMPARE(activationFailures.count(), 0);
        QVERIFY(failures.count() >= 1);
        QCOMPARE(tunnelStarts(), (QStringList { "up", "up" }));
        QVERIFY(tableExists());
        QVERIFY(watchdog().isActive());
        QVERIFY(daemon->wireguardUtils()->interfaceExists());
        QCOMPARE(tunnelChildren().size(), 1);
    }

    // A switch installs the table for the new configuration: what the old one let through goes.
    void switchReinstallsTheFirewall()
    {
        InterfaceConfig first = hop(InterfaceConfig::SingleHop);
        first.allowLan = true;
        first.secondaryDnsServer = QStringLiteral("10.77.0.53");
        QVERIFY(daemon->activate(first));
        QVERIFY2(outputChain().contains(QStringLiteral("192.168.0.0/16")), qPrintable(outputChain()));
        QVERIFY(outputChain().contains(QStringLiteral("10.77.0.53")));

        InterfaceConfig second = hop(InterfaceConfig::SingleHop);
        second.serverPublicKey = QString::fromLatin1(QByteArray(32, 'z').toBase64());
        QVERIFY(daemon->activate(second));
        QCOMPARE(tunnelStarts(), QStringList { "up" });
        const QString rules = outputChain();
        QVERIFY2(!rules.contains(QStringLiteral("192.168.0.0/16")), qPrintable(rules));
        QVERIFY2(!rules.contains(QStringLiteral("10.77.0.53")), qPrintable(rules));
        QVERIFY(rules.contains(QStringLiteral("10.77.0.1")));
    }

    // A switch that meets a tunnel process that was killed or hangs fails; the request is then a new
    // start under the firewall, not a failure whose clean-up takes the kill switch away.
    void switchMeetsABrokenChild_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("reported"); // the child ended on its own, not by our stop
        QTest::newRow("killed") << int(SIGKILL) << true;
        QTest::newRow("stopped") << int(SIGSTOP) << false;
    }

    void switchMeetsABrokenChild()
    {
        QFETCH(int, signal);
        QFETCH(bool, reported);
        QVERIFY(daemon->activate(hop(InterfaceConfig::SingleHop)));
        const QList<pid_t> children = tunnelChildren();
        QCOMPARE(children.size(), 1);
        QSignalSpy failures(daemon.get(), &Daemon::backendFailure);
        QSignalSpy activationFailures(daemon.get(), &Daemon::activationFailure);
        InterfaceConfig other = hop(InterfaceConfig::SingleHop);
        other.serverPublicKey = QString::fromLatin1(QByteArray(32, 'z').toBase64());

        // Right away, without the event loop: a switch is what the request takes when the end of
        // the child cannot be seen yet, and always for a child that hangs.
        QCOMPARE(kill(children.first(), signal), 0);
        QVERIFY(daemon->activate(other));
        QCOMPARE(activationFailures.count(), 0);
        QVERIFY(tableExists());
        QVERIFY(watchdog().isActive());
        QCOMPARE(tunnelStarts(), (QStringList { "up", "up" }));
        QVERIFY(daemon->wireguardUtils()->interfaceExists());
        QCOMPARE(daemon->hopRecords.value(InterfaceConfig::SingleHop).config.serverPublicKey,
            other.serverPublicKey);
        QVERIFY(!tunnelChildren().contains(children.first()));
        if (reported)
            QVERIFY(failures.count() >= 1);
        else
            QCOMPARE(failures.count(), 0);
    }

    // A new hop of the chain sent after the tunnel process died: the other hop, recorded still,
    // comes back with it on the new process (the entry hop first), under the firewall, so that
    // the clients' belief holds: both hops up, the exit hop's resolvers the system's. Also right
    // after the death, before the process object has been told. When the new hop fails, every
    // client hears "disconnected" while the table still stands.
    void partnerComesBackWithANewTunnel_data()
    {
        QTest::addColumn<int>("recorded");
        QTest::addColumn<bool>("endSeen"); // the event loop has handled the child's end
        QTest::addColumn<bool>("refused"); // the kernel refuses the new hop's MTU
        const int entry = InterfaceConfig::MultiHopEntry;
        const int exit = InterfaceConfig::MultiHopExit;
        QTest::newRow("entry recorded, exit sent") << entry << true << false;
        QTest::newRow("entry recorded, exit sent, end not seen yet") << entry << false << false;
        QTest::newRow("exit recorded, entry sent") << exit << true << false;
        QTest::newRow("exit recorded, entry sent, end not seen yet") << exit << false << false;
        QTest::newRow("entry recorded, exit sent and refused") << entry << true << true;
    }

    void partnerComesBackWithANewTunnel()
    {
        QFETCH(int, recorded);
        QFETCH(bool, endSeen);
        QFETCH(bool, refused);
        InterfaceConfig exit = hop(InterfaceConfig::MultiHopExit);
        exit.allowedIPAddressRanges = { AddressPrefix(QStringLiteral("0.0.0.0/0")) };
        InterfaceConfig entry = hop(InterfaceConfig::MultiHopEntry);
        entry.primaryDnsServer = QString();
        entry.allowedIPAddressRanges = { AddressPrefix(QStringLiteral("192.0.2.7/32")) };
        const bool entryRecorded = recorded == InterfaceConfig::MultiHopEntry;
        const QByteArray resolvConf = readResolvConf();
        QVERIFY(daemon->activate(entryRecorded ? entry : exit));
        const QList<pid_t> children = tunnelChildren();
        QCOMPARE(children.size(), 1);
        QSignalSpy failures(daemon.get(), &Daemon::backendFailure);
        QVERIFY(killChild(children.first(), failures, endSeen));
        QStringList events;
        QObject listener;
        connect(daemon.get(), &Daemon::disconnected, &listener,
            [&] { events << (tableExists() ? "disconnected, table up" : "disconnected, table gone"); });

        InterfaceConfig sent = entryRecorded ? exit : entry;
        if (refused)
            sent.deviceMTU = 99999;
        QCOMPARE(daemon->activate(sent), !refused);
        if (refused) {
            QCOMPARE(events, QStringList { "disconnected, table up" });
            QVERIFY(daemon->hopRecords.isEmpty());
            QVERIFY(!tableExists());
            QVERIFY(tunnelChildren().isEmpty());
            QCOMPARE(readResolvConf(), resolvConf);
            return;
        }
        QCOMPARE(events, QStringList());
        QCOMPARE(daemon->hopRecords.keys(),
            (QList<int> { InterfaceConfig::MultiHopEntry, InterfaceConfig::MultiHopExit }));
        QCOMPARE(tunnelStarts(), (QStringList { "up", "up" }));
        QCOMPARE(tunnelChildren().size(), 1);
        QVERIFY(tableExists());
        const QString routes = QString::fromUtf8(runTool(QStringLiteral("ip"),
            { QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("table"),
                QStringLiteral("37799") })
                                                     .output);
        QVERIFY2(routes.contains(QStringLiteral("default")), qPrintable(routes));
        QVERIFY(readResolvConf().contains("10.77.0.1"));
        QStringList keys;
        for (const PeerReading& peer : daemon->wireguardUtils()->readPeerStats())
            keys.append(peer.publicKey);
        QStringList expected { entry.serverPublicKey, exit.serverPublicKey };
        keys.sort();
        expected.sort();
        QCOMPARE(keys, expected);
    }

    // What the table is built from, with the hops already up listed by type.
    void settings_data()
    {
        QTest::addColumn<QList<InterfaceConfig>>("up");
        QTest::addColumn<InterfaceConfig>("config");
        QTest::addColumn<QStringList>("dns");
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<bool>("allowLan");
        QTest::addColumn<bool>("ipv6Routed");

        const InterfaceConfig single = hop(InterfaceConfig::SingleHop);
        QTest::newRow("one hop") << QList<InterfaceConfig>() << single << QStringList { "10.77.0.1" }
                                 << QStringList { "10.77.0.2" } << false << false;

        InterfaceConfig full = single;
        full.allowLan = true;
        full.secondaryDnsServer = QStringLiteral("fd00::53");
        full.deviceIpv6Address = QStringLiteral("fd00::2/128");
        full.allowedIPAddressRanges
            = { AddressPrefix(QStringLiteral("10.0.0.0/8")), AddressPrefix(QStringLiteral("::/0")) };
        QTest::newRow("LAN, two DNS servers, IPv6")
            << QList<InterfaceConfig>() << full << QStringList { "10.77.0.1", "fd00::53" }
            << QStringList { "10.77.0.2", "fd00::2" } << true << true;

        // The hand-over adds the gateway's IPv6 side when the gateway is the primary resolver.
        InterfaceConfig gatewayResolver = single;
        gatewayResolver.serverIpv6Gateway = QStringLiteral("fd00::1");
        QTest::newRow("gateway resolver, both sides")
            << QList<InterfaceConfig>() << gatewayResolver << QStringList { "10.77.0.1", "fd00::1" }
            << QStringList { "10.77.0.2" } << false << false;
        InterfaceConfig otherResolver = gatewayResolver;
        otherResolver.primaryDnsServer = QStringLiteral("10.77.0.53");
        QTest::newRow("other resolver, no gateway")
            << QList<InterfaceConfig>() << otherResolver << QStringList { "10.77.0.53" }
            << QStringList { "10.77.0.2" } << false << false;

        InterfaceConfig unusable = single;
        unusable.primaryDnsServer = QStringLiteral("dns.example");
        unusable.secondaryDnsServer = QStringLiteral("fe80::53%lo");
        QTest::newRow("no usable DNS text") << QList<InterfaceConfig>() << unusable << QStringList()
                                            << QStringList { "10.77.0.2" } << false << false;

        InterfaceConfig exit = hop(InterfaceConfig::MultiHopExit);
        exit.allowedIPAddressRanges = { AddressPrefix(QStringLiteral("0.0.0.0/0")) };
        InterfaceConfig entry = hop(InterfaceConfig::MultiHopEntry);
        entry.primaryDnsServer = QString();
        entry.deviceIpv6Address = QStringLiteral("fd00::2");
        entry.allowedIPAddressRanges = { AddressPrefix(QStringLiteral("192.0.2.7/32")),
            AddressPrefix(QStringLiteral("2001:db8::7/128")) };
        // The entry hop comes last, or is switched: the exit hop's resolvers are the system's.
        QTest::newRow("entry after exit")
            << QList<InterfaceConfig> { exit } << entry << QStringList { "10.77.0.1" }
            << QStringList { "10.77.0.2", "fd00::2" } << false << true;
        InterfaceConfig movedEntry = entry;
        movedEntry.deviceIpv4Address = QStringLiteral("10.77.0.9/32");
        QTest::newRow("entry switched")
            << QList<InterfaceConfig> { movedEntry, exit } << entry << QStringList { "10.77.0.1" }
            << QStringList { "10.77.0.2", "fd00::2" } << false << true;
        InterfaceConfig lanExit = exit;
        lanExit.allowLan = true;
        QTest::newRow("exit after entry")
            << QList<InterfaceConfig> { entry } << lanExit << QStringList { "10.77.0.1" }
            << QStringList { "10.77.0.2", "fd00::2" } << true << true;
        // No hop that hands DNS over: the system uses none of the tunnel's resolvers.
        InterfaceConfig entryWithDns = entry;
        entryWithDns.primaryDnsServer = QStringLiteral("10.66.0.1");
        QTest::newRow("entry alone") << QList<InterfaceConfig>() << entryWithDns << QStringList()
                                     << QStringList { "10.77.0.2", "fd00::2" } << false << true;
    }

    void settings()
    {
        QFETCH(QList<InterfaceConfig>, up);
        QFETCH(InterfaceConfig, config);
        QFETCH(QStringList, dns);
        QFETCH(QStringList, devices);
        QFETCH(bool, allowLan);
        QFETCH(bool, ipv6Routed);

        for (const InterfaceConfig& record : up)
            daemon->hopRecords.insert(record.hopType, HopRecord(record));
        const FirewallSettings settings = daemon->makeFirewallSettings(config);
        daemon->hopRecords.clear();
        QCOMPARE(settings.interfaceName, QStringLiteral("norvane0"));
        QCOMPARE(texts(settings.dnsServers), dns);
        QCOMPARE(texts(settings.deviceAddresses), devices);
        QCOMPARE(settings.allowLan, allowLan);
        QCOMPARE(settings.ipv6Routed, ipv6Routed);
        QCOMPARE(settings.resolverUid, lookupResolverUid());
        QVERIFY(settings.resolverUid >= 0); // the sandbox has the user
    }
};

QTEST_GUILESS_MAIN(TestLinuxDaemon)
#include "tst_linuxdaemon.moc"

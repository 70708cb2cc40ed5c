/*
 * Qt Test suite driving the fake daemon from support/fakeplatform.h through activation, server
 * switches, reactivation, chains of an entry and an exit hop, deactivation, exclusion routes,
 * handshake polling, status reports and DNS hand-over. Most tests compare the ordered list of
 * platform calls (journal.calls, read and emptied by journal.take) with expected lists, and make
 * chosen calls fail by naming them in journal.failing. The device's state is read through the
 * fake's peers, allowed ranges, routes and chained servers. LogCapture counts service log lines by
 * their exact text. The suite refuses to run outside the sandbox, and main fixes the time zone so
 * that status dates have a known text.
 */
#include "support/fakeplatform.h"

#include "runtime/logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <ctime>

namespace {
// Keeps the lines of the service's loggers while it lives; they still reach the handler before it.
class LogCapture {
public:
    LogCapture()
    {
        // The store is static and shared, so each new capture starts from an empty list.
        lines.clear();
        // The earlier handler is kept so it is restored when the capture ends and still gets every
        // message meanwhile.
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }

    // How many "Daemon" lines had exactly this text.
    int count(const QString& text) const
    {
        // Matches the whole message as the Daemon logger formats it, module and text each in
        // quotes, so a line only containing the text is not counted.
        return int(lines.count(QStringLiteral("Norvane \"Daemon\" \"%1\"").arg(text)));
    }

private:
    // A message handler must be a plain function, which is why the lines and the earlier handler
    // live in static members.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        lines.append(message);
        if (previous)
            previous(type, context, message);
    }

    static inline QStringList lines;
    static inline QtMessageHandler previous = nullptr;

public:
    void clear() { lines.clear(); }
};

AddressPrefix range(const QString& text)
{
    // Parsing text clears host bits, and a bare address gets the full length of its family.
    return AddressPrefix(text);
}

InterfaceConfig singleHop()
{
    InterfaceConfig config;
    config.hopType = InterfaceConfig::SingleHop;
    config.privateKey = "PRIV-A";
    config.deviceIpv4Address = "10.8.0.2/32";
    config.deviceIpv6Address = "fd00::2";
    config.serverIpv4Gateway = "10.8.0.1";
    config.serverIpv6Gateway = "fd00::1";
    config.primaryDnsServer = "10.8.0.1";
    config.serverPublicKey = "KEY-A";
    config.serverIpv4AddrIn = "192.0.2.1";
    config.serverPort = 51820;
    config.allowedIPAddressRanges = { range("10.1.0.0/16"), range("10.0.0.0/8") };
    // A bare host that the daemon installs as a /32 exclusion route before the peer is configured.
    config.excludedAddresses = { "198.51.100.7" };
    return config;
}

InterfaceConfig entryHop()
{
    // Entry hop built from the single hop, so key and addresses match and the device is reused
    // when the exit hop follows.
    InterfaceConfig config = singleHop();
    config.hopType = InterfaceConfig::MultiHopEntry;
    config.serverPublicKey = "KEY-E";
    config.serverIpv4Gateway = "10.7.0.1";
    // Never handed to the platform: newChain shows no updateResolvers call for the entry hop.
    config.primaryDnsServer = "not a resolver";
    // The entry hop carries only the exit server's address, which exitHop() gives as
    // serverIpv4AddrIn.
    config.allowedIPAddressRanges = { range("192.0.2.2/32") };
    config.excludedAddresses = {};
    return config;
}

InterfaceConfig exitHop()
{
    InterfaceConfig config = singleHop();
    config.hopType = InterfaceConfig::MultiHopExit;
    config.serverPublicKey = "KEY-X";
    // The address the entry hop's range carries.
    config.serverIpv4AddrIn = "192.0.2.2";
    config.allowedIPAddressRanges = { range("0.0.0.0/0") };
    config.excludedAddresses = {};
    return config;
}

// Same key, addresses and gateways as singleHop(): a server switch.
InterfaceConfig otherServer(const InterfaceConfig& from, const QString& serverKey)
{
    InterfaceConfig config = from;
    config.serverPublicKey = serverKey;
    config.serverIpv4AddrIn = "203.0.113.1";
    // Visible in the expected calls as "setMTUAndUp 1380" when a failed switch starts afresh.
    config.deviceMTU = 1380;
    config.allowedIPAddressRanges = { range("192.0.2.0/24"), range("10.0.0.0/8") };
    config.excludedAddresses = { "203.0.113.5" };
    return config;
}

// The expected calls for a new single hop, in order: device, addresses and MTU, exclusion routes,
// peer, resolvers, routes, then the readiness hook. newHop's stopsAfter indexes into this list.
const QStringList newSingleHop {
    "prepareActivation",
    "interfaceExists",
    "addInterface PRIV-A",
    "addInterfaceIPs 10.8.0.2/32",
    "setMTUAndUp 1420",
    "addExclusionRoute 198.51.100.7/32",
    "configurePeer KEY-A",
    "updateResolvers norvane0 10.8.0.1,fd00::1",
    "addRoutePrefix 10.1.0.0/16",
    "addRoutePrefix 10.0.0.0/8",
    "hopReady",
};

// The first 8 calls bring up the entry hop and are reused elsewhere as newChain.mid(0, 8); the
// entry hop hands over no resolvers.
const QStringList newChain {
    "prepareActivation",
    "interfaceExists",
    "addInterface PRIV-A",
    "addInterfaceIPs 10.8.0.2/32",
    "setMTUAndUp 1420",
    "configurePeer KEY-E",
    "addRoutePrefix 192.0.2.2/32",
    "hopReady",
    // The device is there: only the addresses are set again for the second hop.
    "prepareActivation",
    "interfaceExists",
    "addInterfaceIPs 10.8.0.2/32",
    "setMTUAndUp 1420",
    // The chain to the exit server, before its peer sends.
    "setChainedServers 192.0.2.2:51820",
    "configurePeer KEY-X",
    "updateResolvers norvane0 10.8.0.1,fd00::1",
    "addRoutePrefix 0.0.0.0/0",
    "hopReady",
};

// The exit server at 198.51.100.1, its entry hop at the entry server 192.0.2.1.
InterfaceConfig chainHop(InterfaceConfig::HopType type, const QStringList& ranges)
{
    InterfaceConfig config = type == InterfaceConfig::MultiHopEntry ? entryHop() : exitHop();
    if (type == InterfaceConfig::MultiHopExit)
        config.serverIpv4AddrIn = "198.51.100.1";
    // The given ranges replace the hop's defaults completely.
    config.allowedIPAddressRanges.clear();
    for (const QString& text : ranges)
        config.allowedIPAddressRanges.append(range(text));
    return config;
}

// What the device holds: each peer's allowed ranges and, per route, the hop type that added it.
QStringList deviceHoldings(const FakeDaemon& daemon)
{
    QStringList held;
    for (auto it = daemon.wireguard->allowedRanges.cbegin(); it != daemon.wireguard->allowedRanges.cend();
         ++it) {
        for (const AddressPrefix& prefix : it.value())
            held.append(QStringLiteral("peer %1 %2").arg(it.key(), prefix.toString()));
    }
    for (auto it = daemon.wireguard->routes.cbegin(); it != daemon.wireguard->routes.cend(); ++it)
        held.append(QStringLiteral("route %1 %2").arg(it.key().toString()).arg(it.value()));
    // Sorted so that the order in which peers and routes were added does not matter.
    held.sort();
    return held;
}

qint64 handshakeMs()
{
    // A fixed instant given in UTC, so that status() can expect the exact local text once main has
    // set the zone.
    return QDateTime(QDate(2025, 12, 14), QTime(7, 4, 56), Qt::UTC).toMSecsSinceEpoch();
}
} // namespace

class TestDaemon : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void lifetime();
    void newHop_data();
    void newHop();
    void secondHopType();
    void serverSwitch_data();
    void serverSwitch();
    void reactivation_data();
    void reactivation();
    void singleHopAndChainReplaceEachOther_data();
    void singleHopAndChainReplaceEachOther();
    void partnerComesBackWithANewTunnel_data();
    void partnerComesBackWithANewTunnel();
    void sharedRanges_data();
    void sharedRanges();
    void sharedRangeComesBack();
    void chainBeforeExitPeer_data();
    void chainBeforeExitPeer();
    void chainStepFailures_data();
    void chainStepFailures();
    void switchCheck_data();
    void switchCheck();
    void deactivation_data();
    void deactivation();
    void exclusionCounting();
    void pollConnectsWaitingHops();
    void pollKeepsWaiting();
    void pollByTimer();
    void pollSurvivesDeactivatingReceiver();
    void status();
    void resolvers_data();
    void resolvers();
};

void TestDaemon::initTestCase()
{
    // The daemon truncates the service log: never the machine's own.
    if (qEnvironmentVariableIsEmpty("NORVANE_SANDBOX_DIR"))
        QFAIL("must run inside tests/support/sandbox.sh");
}

void TestDaemon::lifetime()
{
    // A stale line written first shows whether creating the daemon truncates the service log.
    QFile log(serviceLogPath());
    QVERIFY(log.open(QIODevice::WriteOnly));
    log.write("left from an earlier run\n");
    log.close();

    auto* daemon = new FakeDaemon;
    // The daemon registers itself as the single instance on construction, and clears it on
    // destruction.
    QCOMPARE(Daemon::instance(), daemon);
    // The poll timer is single-shot; each check re-arms it while hops wait for a handshake.
    QVERIFY(daemon->poll().isSingleShot());
    const QString text = readServiceLog();
    // Only the year is compared, the first four characters of the local date, so that a run around
    // midnight still passes.
    QVERIFY2(text.startsWith(QDateTime::currentDateTime().toString("yyyy-MM-dd").left(4)), qPrintable(text));
    QVERIFY2(
        text.section('\n', 0, 0).endsWith("debug Norvane \"Daemon\" \"Daemon created\""), qPrintable(text));
    QVERIFY(!text.contains("earlier run"));

    // Clients are wired to these by signature and get the reason as an integer.
    const QMetaObject* meta = daemon->metaObject();
    // The parameter name is checked too, since clients connect to this signal by signature.
    QCOMPARE(meta->method(meta->indexOfSignal("connected(QString)")).parameterNames(), { "pubkey" });
    QVERIFY(meta->indexOfSignal("backendFailure()") >= 0);
    QSignalSpy failures(daemon, &Daemon::backendFailure);
    emit daemon->backendFailure();
    QCOMPARE(failures.count(), 1);
    // Emitted with no argument, the signal still delivers one, which converts to DaemonError value
    // 1.
    QCOMPARE(int(failures.first().first().value<DaemonError>()), 1);

    delete daemon;
    QCOMPARE(Daemon::instance(), nullptr);
    QVERIFY(readServiceLog().contains("\"Daemon released\""));
}

void TestDaemon::newHop_data()
{
    QTest::addColumn<QString>("failing");
    // On failure the journal holds newSingleHop up to and including the failing call.
    QTest::addColumn<int>("stopsAfter"); // index into newSingleHop, -1 for none
    QTest::addColumn<QString>("log");

    QTest::newRow("works") << "" << -1 << "Connection status: 1";
    // An empty log text in a row skips the log check.
    QTest::newRow("device") << "addInterface" << 2 << "Interface creation failed.";
    QTest::newRow("addresses") << "addInterfaceIPs" << 3 << "";
    QTest::newRow("mtu") << "setMTUAndUp" << 4 << "";
    // A refused exclusion route does not stop activation, and no exclusion is counted for it.
    QTest::newRow("exclusion ignored") << "addExclusionRoute" << -1 << "";
    QTest::newRow("peer") << "configurePeer" << 6 << "Peer creation failed.";
    QTest::newRow("dns") << "updateResolvers" << 7 << "";
    // Only the second route fails; the first route has already been added.
    QTest::newRow("second route") << "addRoutePrefix 10.0.0.0/8" << 9
                                  << "Routing configuration failed for 10.0.0.0/8";
    // The hook refusing fails the activation after every other call has been made, and the status
    // log reads 0.
    QTest::newRow("hook refuses") << "hopReady" << 10 << "Connection status: 0";
}

void TestDaemon::newHop()
{
    QFETCH(QString, failing);
    QFETCH(int, stopsAfter);
    QFETCH(QString, log);

    FakeDaemon daemon;
    LogCapture logs;
    QSignalSpy failures(&daemon, &Daemon::activationFailure);
    QSignalSpy connected(&daemon, &Daemon::connected);
    daemon.journal.failing = { failing };

    const bool ok = stopsAfter < 0;
    QCOMPARE(daemon.activate(singleHop()), ok);
    // Nothing after the failing call is attempted, and no undo calls are made for what came
    // before.
    QCOMPARE(daemon.journal.calls, ok ? newSingleHop : newSingleHop.mid(0, stopsAfter + 1));
    QCOMPARE(failures.count(), ok ? 0 : 1);
    // connected waits for a handshake, so activation alone never emits it.
    QCOMPARE(connected.count(), 0);
    QCOMPARE(logs.count("Activating interface"), 1);
    if (!log.isEmpty())
        QCOMPARE(logs.count(log), 1);
    // Records are keyed by hop type; a failed activation leaves none.
    QCOMPARE(daemon.records().keys(), ok ? QList<int> { InterfaceConfig::SingleHop } : QList<int>());
    // The handshake poll starts only after a successful activation.
    QCOMPARE(daemon.poll().isActive(), ok);
    if (ok) {
        QCOMPARE(daemon.poll().interval(), 250);
        // A record's date stays invalid until a handshake is seen for its peer.
        QVERIFY(!daemon.records().first().date.isValid());
        QCOMPARE(daemon.records().first().config.serverPublicKey, "KEY-A");
        QCOMPARE(daemon.exclusions().size(), failing.isEmpty() ? 1 : 0);
    }
}

void TestDaemon::secondHopType()
{
    FakeDaemon daemon;
    QVERIFY(daemon.activate(entryHop()));
    QVERIFY(daemon.activate(exitHop()));
    // The second hop reuses the device, so the journal is exactly newChain: no second
    // addInterface.
    QCOMPARE(daemon.journal.calls, newChain);
    QCOMPARE(daemon.records().keys(),
        (QList<int> { InterfaceConfig::MultiHopEntry, InterfaceConfig::MultiHopExit }));
}

void TestDaemon::serverSwitch_data()
{
    QTest::addColumn<bool>("chain"); // entry and exit hop up instead of one hop
    QTest::addColumn<InterfaceConfig>("config");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("calls");
    // After a failed switch: the calls of the new start that ends the re-activation.
    QTest::addColumn<QStringList>("afresh");
    QTest::addColumn<bool>("ok");

    const InterfaceConfig other = otherServer(singleHop(), "KEY-B");
    // A switch first adds the new exclusion and peer, then the new routes, and only then removes
    // what the old server alone needed.
    const QStringList head { "addExclusionRoute 203.0.113.5/32", "configurePeer KEY-B" };
    const QStringList routes { "addRoutePrefix 192.0.2.0/24", "addRoutePrefix 10.0.0.0/8" };
    const QStringList undo { "deleteExclusionRoute 198.51.100.7/32", "deleteRoutePrefix 10.1.0.0/16" };
    const QStringList dns { "restoreResolvers", "updateResolvers norvane0 10.8.0.1,fd00::1" };
    const QStringList start { "prepareActivation", "interfaceExists", "addInterface PRIV-A",
        "addInterfaceIPs 10.8.0.2/32", "setMTUAndUp 1380", "addExclusionRoute 203.0.113.5/32",
        "configurePeer KEY-B", "updateResolvers norvane0 10.8.0.1,fd00::1", "addRoutePrefix 192.0.2.0/24",
        "addRoutePrefix 10.0.0.0/8", "hopReady" };

    QTest::newRow("other key") << false << other << ""
                               << head + routes + undo + QStringList { "deletePeer KEY-A" } + dns
            + QStringList { "hopSwitched" }
                               << QStringList() << true;
    // With the same key the peer is configured again and never deleted.
    QTest::newRow("same key") << false << otherServer(singleHop(), "KEY-A") << ""
                              << QStringList { "addExclusionRoute 203.0.113.5/32", "configurePeer KEY-A" }
            + routes + undo + dns + QStringList { "hopSwitched" }
                              << QStringList() << true;
    // The entry hop carries no DNS: the exit hop's resolvers stay handed over. Its new ranges lie
    // inside the exit hop's whole space, so it keeps the exit server's address alone, whose route
    // stays.
    QTest::newRow("entry of a chain")
        << true << otherServer(entryHop(), "KEY-F") << ""
        << QStringList { "addExclusionRoute 203.0.113.5/32", "configurePeer KEY-F",
               "addRoutePrefix 192.0.2.2/32", "deletePeer KEY-E", "hopSwitched" }
        << QStringList() << true;
    // The new exit range 192.0.2.0/24 takes the entry hop's 192.0.2.2/32 over, before the exit
    // peer is configured.
    QTest::newRow("exit of a chain") << true << otherServer(exitHop(), "KEY-Y") << ""
                                     << QStringList { "addExclusionRoute 203.0.113.5/32",
                                            "configurePeer KEY-E", "deleteRoutePrefix 192.0.2.2/32",
                                            "configurePeer KEY-Y" }
            + routes + QStringList { "deleteRoutePrefix 0.0.0.0/0", "deletePeer KEY-X", "setChainedServers" }
            + dns + QStringList { "hopSwitched" }
                                     << QStringList() << true;
    // "10.1.0.1/16" is installed as the route of "10.1.0.0/16": the old range's route stays.
    InterfaceConfig sameRoute = other;
    sameRoute.allowedIPAddressRanges << AddressPrefix(QHostAddress("10.1.0.1"), 16);
    QTest::newRow("same route in other text") << false << sameRoute << ""
                                              << head + routes
            + QStringList { "addRoutePrefix 10.1.0.1/16", "deleteExclusionRoute 198.51.100.7/32",
                  "deletePeer KEY-A" }
            + dns + QStringList { "hopSwitched" }
                                              << QStringList() << true;
    // After the first new route is refused the remaining route is not added, yet the switch goes
    // on and succeeds.
    QTest::newRow("route refused") << false << other << "addRoutePrefix 192.0.2.0/24"
                                   << head + QStringList { "addRoutePrefix 192.0.2.0/24" } + undo
            + QStringList { "deletePeer KEY-A" } + dns + QStringList { "hopSwitched" }
                                   << QStringList() << true;
    // A switch that fails (a tunnel process that died or hangs fails it this way) is a new start
    // under the kill switch; only when that fails too is the activation a failure.
    QTest::newRow("peer refused") << false << other << "configurePeer KEY-B" << head << start.mid(0, 7)
                                  << false;
    // A failing deletePeer ends the switch, and the afresh start succeeds.
    QTest::newRow("old peer stays") << false << other << "deletePeer"
                                    << head + routes + undo + QStringList { "deletePeer KEY-A" } << start
                                    << true;
    QTest::newRow("dns give-back") << false << other << "restoreResolvers"
                                   << head + routes + undo
            + QStringList { "deletePeer KEY-A", "restoreResolvers" }
                                   << start << true;
    // The afresh start meets the same refused call at its eighth step, so both attempts fail.
    QTest::newRow("dns hand-over") << false << other << "updateResolvers"
                                   << head + routes + undo + QStringList { "deletePeer KEY-A" } + dns
                                   << start.mid(0, 8) << false;
    QTest::newRow("hook refuses") << false << other << "hopSwitched"
                                  << head + routes + undo + QStringList { "deletePeer KEY-A" } + dns
            + QStringList { "hopSwitched" }
                                  << start << true;
}

void TestDaemon::serverSwitch()
{
    QFETCH(bool, chain);
    QFETCH(InterfaceConfig, config);
    QFETCH(QString, failing);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, afresh);
    QFETCH(bool, ok);

    FakeDaemon daemon;
    if (chain) {
        QVERIFY(daemon.activate(entryHop()));
        QVERIFY(daemon.activate(exitHop()));
    } else {
        QVERIFY(daemon.activate(singleHop()));
    }
    // A handshake seen before the switch must not count for the new server.
    const QString oldKey = daemon.records().value(config.hopType).config.serverPublicKey;
    // A handshake recorded for the old key before the switch; the switch must not carry it over to
    // the new peer.
    daemon.wireguard->setHandshake(oldKey, handshakeMs());
    daemon.checkHandshake();
    QVERIFY(daemon.records().value(config.hopType).date.isValid());
    // Stopped so that the timer does not run checks during the switch.
    daemon.poll().stop();

    LogCapture logs;
    QSignalSpy failures(&daemon, &Daemon::activationFailure);
    QSignalSpy disconnected(&daemon, &Daemon::disconnected);
    // Empties the journal so that only the switch's calls are compared.
    daemon.journal.take();
    daemon.journal.failing = { failing };

    QCOMPARE(daemon.activate(config), ok);
    // The switch check asks whether the tunnel still runs.
    const QStringList switchCalls = QStringList { "interfaceExists" } + calls;
    const QStringList journal = daemon.journal.calls;
    QCOMPARE(journal.mid(0, switchCalls.size()), switchCalls);
    QCOMPARE(logs.count("Server switch failed, activating afresh"), afresh.isEmpty() ? 0 : 1);
    if (afresh.isEmpty()) {
        QCOMPARE(journal, switchCalls);
    } else {
        // Every hop taken down silently, the device included, then the configuration started anew.
        const QStringList rest = journal.mid(switchCalls.size());
        // After the take-down the rest holds at least takeDownStarts, removeInterface and the
        // whole afresh list.
        QVERIFY2(rest.size() > afresh.size() + 2, qPrintable(rest.join(", ")));
        QCOMPARE(rest.first(), "takeDownStarts");
        QCOMPARE(rest.at(rest.size() - afresh.size() - 1), "removeInterface");
        QCOMPARE(rest.mid(rest.size() - afresh.size()), afresh);
    }
    // A failed switch followed by a failed afresh start emits activationFailure twice.
    QCOMPARE(failures.count(), ok ? 0 : 2);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(logs.count("Already connected. Server switching supported."), 1);
    QCOMPARE(logs.count(QStringLiteral("Switching server for InterfaceConfig::%1")
                            .arg(QMetaEnum::fromType<InterfaceConfig::HopType>().valueToKey(config.hopType))),
        1);
    // A failed activation leaves no record, not even the other hop of a chain.
    QCOMPARE(daemon.records().size(), ok ? (chain ? 2 : 1) : 0);
    if (failing == "configurePeer KEY-B")
        QCOMPARE(logs.count("Server switch failed to update the wireguard interface"), 1);
    if (failing == "addRoutePrefix 192.0.2.0/24")
        QCOMPARE(logs.count("Server switch failed to update the routing table"), 1);
    QCOMPARE(daemon.poll().isActive(), ok);
    if (ok) {
        const HopRecord record = daemon.records().value(config.hopType);
        QCOMPARE(record.config.serverPublicKey, config.serverPublicKey);
        // The record of a switched hop starts with no handshake date.
        QVERIFY(!record.date.isValid());
        QCOMPARE(logs.count("Connection status: 1"), 1);
    }
}

void TestDaemon::reactivation_data()
{
    // Every case begins from a full chain plus one counted exclusion.
    QTest::addColumn<int>("moved"); // the hop type sent again with another device address
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("up"); // the calls after every hop went
    QTest::addColumn<int>("failures");
    QTest::addColumn<QList<int>>("records");

    const int entry = InterfaceConfig::MultiHopEntry;
    const int exit = InterfaceConfig::MultiHopExit;
    // The entry hop first, so that the exit hop's packets take the chain from the first one.
    const QStringList movedEntry { "prepareActivation", "interfaceExists", "addInterface PRIV-A",
        "addInterfaceIPs 10.8.0.3/32", "setMTUAndUp 1420", "configurePeer KEY-Z",
        "addRoutePrefix 192.0.2.2/32", "hopReady" };
    const QStringList exitBack { "prepareActivation", "interfaceExists", "addInterfaceIPs 10.8.0.2/32",
        "setMTUAndUp 1420", "setChainedServers 192.0.2.2:51820", "configurePeer KEY-X",
        "updateResolvers norvane0 10.8.0.1,fd00::1", "addRoutePrefix 0.0.0.0/0", "hopReady" };
    // The first 8 calls of newChain: the entry hop as it was.
    const QStringList entryBack = newChain.mid(0, 8);
    const QStringList movedExit { "prepareActivation", "interfaceExists", "addInterfaceIPs 10.8.0.3/32",
        "setMTUAndUp 1420", "setChainedServers 192.0.2.2:51820", "configurePeer KEY-Z",
        "updateResolvers norvane0 10.8.0.1,fd00::1", "addRoutePrefix 0.0.0.0/0", "hopReady" };

    QTest::newRow("exit hop, the entry hop comes back")
        << exit << "" << entryBack + movedExit << 0 << QList<int> { entry, exit };
    QTest::newRow("entry hop, the exit hop comes back")
        << entry << "" << movedEntry + exitBack << 0 << QList<int> { entry, exit };
    QTest::newRow("exit hop fails after the entry hop came back")
        << exit << "configurePeer KEY-Z" << entryBack + movedExit.mid(0, 6) << 2 << QList<int> { entry };
    QTest::newRow("entry hop fails, the exit hop is not tried")
        << entry << "configurePeer KEY-Z" << movedEntry.mid(0, 6) << 2 << QList<int>();
    QTest::newRow("exit hop back fails")
        << entry << "configurePeer KEY-X" << movedEntry + exitBack.mid(0, 6) << 2 << QList<int> { entry };
    // If the device cannot be removed nothing comes up again: no calls after the take-down and one
    // failure.
    QTest::newRow("deactivation fails") << exit << "removeInterface" << QStringList() << 1 << QList<int>();
}

void TestDaemon::reactivation()
{
    QFETCH(int, moved);
    QFETCH(QString, failing);
    QFETCH(QStringList, up);
    QFETCH(int, failures);
    QFETCH(QList<int>, records);

    FakeDaemon daemon;
    QVERIFY(daemon.activate(entryHop()));
    QVERIFY(daemon.activate(exitHop()));
    // An exclusion added beforehand, so that the take-down must remove its route too.
    QVERIFY(daemon.addExclusion(range("198.51.100.9")));
    daemon.journal.take();
    LogCapture logs;
    QSignalSpy failureSpy(&daemon, &Daemon::activationFailure);
    QSignalSpy disconnected(&daemon, &Daemon::disconnected);
    daemon.journal.failing = { failing };

    InterfaceConfig next = moved == InterfaceConfig::MultiHopEntry ? entryHop() : exitHop();
    // A changed device address rules out a switch and forces reactivation.
    next.deviceIpv4Address = "10.8.0.3/32";
    next.serverPublicKey = "KEY-Z";
    QCOMPARE(daemon.activate(next), failures == 0);

    // Every hop goes, silently, the exit hop before the entry hop that carries its packets, or they
    // would take the uplink to the exit server meanwhile; then the hop sent and the other hop of the
    // chain as it was come up.
    const QStringList down { "takeDownStarts", "restoreResolvers", "deleteRoutePrefix 0.0.0.0/0",
        "deletePeer KEY-X", "deleteRoutePrefix 192.0.2.2/32", "deletePeer KEY-E", "setChainedServers",
        "deleteExclusionRoute 198.51.100.9/32", "removeInterface" };
    QCOMPARE(daemon.journal.calls, down + up);
    QCOMPARE(failureSpy.count(), failures);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(logs.count("Already connected. Server switching not supported."), 1);
    // One "Activating interface" line for the call itself and one more for each hop that starts.
    QCOMPARE(logs.count("Activating interface"), 1 + int(up.count("prepareActivation")));
    QCOMPARE(daemon.records().keys(), records);
    if (records.contains(moved))
        QCOMPARE(daemon.records().value(moved).config.deviceIpv4Address, "10.8.0.3/32");
}

// A single hop and a chain share the one device: the one sent replaces the others, as a fresh start,
// and nothing of them stays on the device.
void TestDaemon::singleHopAndChainReplaceEachOther_data()
{
    QTest::addColumn<QList<int>>("up");
    QTest::addColumn<int>("sent");

    const int single = InterfaceConfig::SingleHop;
    const int entry = InterfaceConfig::MultiHopEntry;
    const int exit = InterfaceConfig::MultiHopExit;
    QTest::newRow("single hop after the chain") << QList<int> { entry, exit } << single;
    QTest::newRow("single hop after the exit hop") << QList<int> { exit } << single;
    QTest::newRow("entry hop after a single hop") << QList<int> { single } << entry;
    QTest::newRow("exit hop after a single hop") << QList<int> { single } << exit;
}

void TestDaemon::singleHopAndChainReplaceEachOther()
{
    QFETCH(QList<int>, up);
    QFETCH(int, sent);

    auto hop = [](int type) {
        InterfaceConfig config = type == InterfaceConfig::SingleHop ? singleHop()
            : type == InterfaceConfig::MultiHopEntry                ? entryHop()
                                                                    : exitHop();
        // Each hop type gets a key of its own, so peers left over from the replaced hops would
        // show in the checks.
        config.serverPublicKey = "KEY-" + QString::number(type);
        return config;
    };
    FakeDaemon daemon;
    for (int type : up)
        QVERIFY(daemon.activate(hop(type)));
    daemon.journal.take();
    QSignalSpy failures(&daemon, &Daemon::activationFailure);

    InterfaceConfig config = hop(sent);
    config.serverPublicKey = "KEY-NEW";
    QVERIFY(daemon.activate(config));
    QCOMPARE(failures.count(), 0);
    QCOMPARE(daemon.records().keys(), QList<int> { sent });
    const QStringList calls = daemon.journal.calls;
    QCOMPARE(calls.first(), "takeDownStarts");
    QVERIFY2(calls.contains("removeInterface") && calls.contains("addInterface PRIV-A"),
        qPrintable(calls.join(", ")));
    // Only the new peer remains on the device.
    QCOMPARE(daemon.wireguard->peers.size(), 1);
    QCOMPARE(daemon.wireguard->peers.first().publicKey, "KEY-NEW");
    QStringList routes;
    for (const AddressPrefix& route : daemon.wireguard->routes.keys())
        routes.append(route.toString());
    routes.sort();
    QStringList expected;
    for (const AddressPrefix& range : config.allowedIPAddressRanges)
        expected.append(range.network().toString());
    expected.sort();
    QCOMPARE(routes, expected);
    // The new peer holds one allowed range per configured range.
    QCOMPARE(deviceHoldings(daemon).filter("peer ").size(), config.allowedIPAddressRanges.size());
}

// A new hop sent after the tunnel process died: the other hop of the chain, recorded still, comes
// back with it on the new process, the entry hop first, silently under the kill switch; dropped, it
// would leave the clients believing it up. When it cannot come back, the activation fails.
void TestDaemon::partnerComesBackWithANewTunnel_data()
{
    QTest::addColumn<int>("recorded");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("up"); // the calls after the dead tunnel's hops went
    QTest::addColumn<QList<int>>("records");

    const int entry = InterfaceConfig::MultiHopEntry;
    const int exit = InterfaceConfig::MultiHopExit;
    const QStringList exitAfterEntry = newChain.mid(8);
    QTest::newRow("entry recorded, exit sent")
        << entry << "" << newChain.mid(0, 8) + exitAfterEntry << QList<int> { entry, exit };
    QTest::newRow("exit recorded, entry sent")
        << exit << "" << newChain.mid(0, 8) + exitAfterEntry << QList<int> { entry, exit };
    QTest::newRow("exit recorded, entry sent, exit cannot come back")
        << exit << "configurePeer KEY-X"
        << newChain.mid(0, 8) + exitAfterEntry.mid(0, exitAfterEntry.indexOf("configurePeer KEY-X") + 1)
        << QList<int> { entry };
}

void TestDaemon::partnerComesBackWithANewTunnel()
{
    QFETCH(int, recorded);
    QFETCH(QString, failing);
    QFETCH(QStringList, up);
    QFETCH(QList<int>, records);

    const bool entryRecorded = recorded == InterfaceConfig::MultiHopEntry;
    FakeDaemon daemon;
    QVERIFY(daemon.activate(entryRecorded ? entryHop() : exitHop()));
    // The device no longer exists, as after the tunnel process died; the records still list the
    // hop.
    daemon.wireguard->exists = false;
    daemon.journal.take();
    // A name of a call that the fake answers as failed; an empty entry fails nothing in these
    // rows.
    daemon.journal.failing = { failing };
    QSignalSpy failures(&daemon, &Daemon::activationFailure);
    QSignalSpy disconnected(&daemon, &Daemon::disconnected);

    QCOMPARE(daemon.activate(entryRecorded ? exitHop() : entryHop()), failing.isEmpty());
    const QStringList start { "prepareActivation", "interfaceExists" };
    const QStringList down = entryRecorded
        ? QStringList { "takeDownStarts", "restoreResolvers", "deleteRoutePrefix 192.0.2.2/32",
              "deletePeer KEY-E", "removeInterface" }
        : QStringList { "takeDownStarts", "restoreResolvers", "deleteRoutePrefix 0.0.0.0/0",
              "deletePeer KEY-X", "removeInterface" };
    // The dead device is found by interfaceExists after prepareActivation, before anything is
    // taken down.
    QCOMPARE(daemon.journal.calls, start + down + up);
    // The inner failure and the outer one: its receivers clean up and tell the clients.
    QCOMPARE(failures.count(), failing.isEmpty() ? 0 : 2);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(daemon.records().keys(), records);
}

// One range on the device belongs to one peer, one route to one hop: a range of the entry hop that
// both hops list, or that lies inside one of the exit hop's, is the exit hop's, in either order, so
// that the user's traffic goes through the chain; the exit server's own address is the entry hop's
// whenever the entry hop's ranges hold it, as a range of its own where no chained range of the
// entry hop would take it on the device.
void TestDaemon::sharedRanges_data()
{
    QTest::addColumn<QStringList>("entryRanges");
    QTest::addColumn<QStringList>("exitRanges");
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("exitServer");

    // Warnings naming the range that moves from one hop to the other; each must be logged once per
    // order.
    const QString entryLeaves = "The entry hop's range %1 is the exit hop's as well; the exit hop carries it";
    const QString exitLeaves = "The exit hop's range %1 holds its own server; the entry hop carries it";
    QTest::newRow("whole IPv4 space in both")
        << QStringList { "198.51.100.1/32", "0.0.0.0/0" } << QStringList { "0.0.0.0/0" }
        << QStringList { "peer KEY-E 198.51.100.1/32", "peer KEY-X 0.0.0.0/0", "route 0.0.0.0/0 2",
               "route 198.51.100.1/32 1" }
        << entryLeaves.arg("0.0.0.0/0") << "198.51.100.1";
    QTest::newRow("whole IPv6 space in both")
        << QStringList { "198.51.100.1/32", "::/0" } << QStringList { "0.0.0.0/0", "::/0" }
        << QStringList { "peer KEY-E 198.51.100.1/32", "peer KEY-X 0.0.0.0/0", "peer KEY-X ::/0",
               "route 0.0.0.0/0 2", "route 198.51.100.1/32 1", "route ::/0 2" }
        << entryLeaves.arg("::/0") << "198.51.100.1";
    QTest::newRow("exit lists its own server")
        << QStringList { "198.51.100.1/32" } << QStringList { "198.51.100.1/32", "0.0.0.0/0" }
        << QStringList { "peer KEY-E 198.51.100.1/32", "peer KEY-X 0.0.0.0/0", "route 0.0.0.0/0 2",
               "route 198.51.100.1/32 1" }
        << exitLeaves.arg("198.51.100.1/32") << "198.51.100.1";
    // The entry hop's /24 lies inside the exit hop's whole space: only the server's address stays.
    QTest::newRow("exit's own server inside the entry's wider range")
        << QStringList { "198.51.100.0/24" } << QStringList { "198.51.100.1/32", "0.0.0.0/0" }
        << QStringList { "peer KEY-E 198.51.100.1/32", "peer KEY-X 0.0.0.0/0", "route 0.0.0.0/0 2",
               "route 198.51.100.1/32 1" }
        << exitLeaves.arg("198.51.100.1/32") << "198.51.100.1";
    QTest::newRow("nothing shared") << QStringList { "198.51.100.1/32" } << QStringList { "0.0.0.0/0" }
                                    << QStringList { "peer KEY-E 198.51.100.1/32", "peer KEY-X 0.0.0.0/0",
                                           "route 0.0.0.0/0 2", "route 198.51.100.1/32 1" }
                                    << QString() << "198.51.100.1";
    // Everything through both hops: the shared range holds the entry server, so it is no chained
    // one, yet the exit server's own address goes through the entry hop.
    QTest::newRow("everything through both hops")
        << QStringList { "0.0.0.0/0" } << QStringList { "0.0.0.0/0" }
        << QStringList { "peer KEY-E 198.51.100.1/32", "peer KEY-X 0.0.0.0/0", "route 0.0.0.0/0 2",
               "route 198.51.100.1/32 1" }
        << entryLeaves.arg("0.0.0.0/0") << "198.51.100.1";
    QTest::newRow("everything through both hops, IPv6 exit server")
        << QStringList { "::/0" } << QStringList { "::/0" }
        << QStringList { "peer KEY-E 2001:db8::1/128", "peer KEY-X ::/0", "route 2001:db8::1/128 1",
               "route ::/0 2" }
        << entryLeaves.arg("::/0") << "2001:db8::1";
    QTest::newRow("both halves through both hops")
        << QStringList { "128.0.0.0/1", "0.0.0.0/1" } << QStringList { "128.0.0.0/1", "0.0.0.0/1" }
        << QStringList { "peer KEY-E 198.51.100.1/32", "peer KEY-X 0.0.0.0/1", "peer KEY-X 128.0.0.0/1",
               "route 0.0.0.0/1 2", "route 128.0.0.0/1 2", "route 198.51.100.1/32 1" }
        << entryLeaves.arg("0.0.0.0/1") << "198.51.100.1";
    // The range holds both servers and the exit hop does not list it: the entry hop keeps it,
    // unchained, beside the exit server's address.
    QTest::newRow("a range holding both servers")
        << QStringList { "192.0.0.0/4" } << QStringList { "10.0.0.0/8" }
        << QStringList { "peer KEY-E 192.0.0.0/4", "peer KEY-E 198.51.100.1/32", "peer KEY-X 10.0.0.0/8",
               "route 10.0.0.0/8 2", "route 192.0.0.0/4 1", "route 198.51.100.1/32 1" }
        << QString() << "198.51.100.1";
    QTest::newRow("the whole space against the exit's halves")
        << QStringList { "0.0.0.0/0" } << QStringList { "128.0.0.0/1", "0.0.0.0/1" }
        << QStringList { "peer KEY-E 0.0.0.0/0", "peer KEY-E 198.51.100.1/32", "peer KEY-X 0.0.0.0/1",
               "peer KEY-X 128.0.0.0/1", "route 0.0.0.0/0 1", "route 0.0.0.0/1 2", "route 128.0.0.0/1 2",
               "route 198.51.100.1/32 1" }
        << QString() << "198.51.100.1";
    // Narrower entry ranges would take the user's traffic out at the entry server.
    QTest::newRow("entry halves inside the exit's whole space")
        << QStringList { "128.0.0.0/1", "0.0.0.0/1" } << QStringList { "0.0.0.0/0" }
        << QStringList { "peer KEY-E 198.51.100.1/32", "peer KEY-X 0.0.0.0/0", "route 0.0.0.0/0 2",
               "route 198.51.100.1/32 1" }
        << entryLeaves.arg("128.0.0.0/1") << "198.51.100.1";
    // The exit server is IPv4, so neither IPv6 half holds it; both halves go to the exit hop and
    // the entry peer ends with no range.
    QTest::newRow("entry IPv6 halves inside the exit's ::/0")
        << QStringList { "8000::/1", "::/1" } << QStringList { "0.0.0.0/0", "::/0" }
        << QStringList { "peer KEY-X 0.0.0.0/0", "peer KEY-X ::/0", "route 0.0.0.0/0 2", "route ::/0 2" }
        << entryLeaves.arg("::/1") << "198.51.100.1";
    QTest::newRow("entry /24 inside the exit's /16")
        << QStringList { "198.51.100.0/24" } << QStringList { "198.51.0.0/16" }
        << QStringList { "peer KEY-E 198.51.100.1/32", "peer KEY-X 198.51.0.0/16", "route 198.51.0.0/16 2",
               "route 198.51.100.1/32 1" }
        << entryLeaves.arg("198.51.100.0/24") << "198.51.100.1";
    // The exit hop's narrower range would take its own packets to the exit peer itself.
    QTest::newRow("exit /24 holding its server inside the entry's /16")
        << QStringList { "198.51.0.0/16" } << QStringList { "198.51.100.0/24" }
        << QStringList { "peer KEY-E 198.51.0.0/16", "peer KEY-E 198.51.100.1/32",
               "peer KEY-X 198.51.100.0/24", "route 198.51.0.0/16 1", "route 198.51.100.0/24 2",
               "route 198.51.100.1/32 1" }
        << QString() << "198.51.100.1";
}

void TestDaemon::sharedRanges()
{
    QFETCH(QStringList, entryRanges);
    QFETCH(QStringList, exitRanges);
    QFETCH(QStringList, held);
    QFETCH(QString, warning);
    QFETCH(QString, exitServer);
    const InterfaceConfig entry = chainHop(InterfaceConfig::MultiHopEntry, entryRanges);
    InterfaceConfig exit = chainHop(InterfaceConfig::MultiHopExit, exitRanges);
    // A server text with a colon moves the exit server to IPv6 and clears its IPv4 address.
    if (exitServer.contains(':')) {
        exit.serverIpv4AddrIn.clear();
        exit.serverIpv6AddrIn = exitServer;
    }

    // Both orders of activation must end with the same holdings and warnings.
    for (const bool exitFirst : { true, false }) {
        const QByteArray order = exitFirst ? "exit first" : "entry first";
        FakeDaemon daemon;
        LogCapture logs;
        QVERIFY(daemon.activate(exitFirst ? exit : entry));
        QVERIFY(daemon.activate(exitFirst ? entry : exit));
        QVERIFY2(deviceHoldings(daemon) == held, order + ": " + deviceHoldings(daemon).join(", ").toUtf8());
        if (!warning.isEmpty())
            QVERIFY2(logs.count(warning) == 1, order);

        // Sent again, either hop keeps to what it holds, and says so no more.
        QVERIFY(daemon.activate(entry));
        QVERIFY(daemon.activate(exit));
        QVERIFY2(deviceHoldings(daemon) == held, order + ": " + deviceHoldings(daemon).join(", ").toUtf8());
        if (!warning.isEmpty())
            QVERIFY2(logs.count(warning) == 1, order);

        // Each route goes once, by the hop that holds it.
        daemon.journal.take();
        // A silent deactivation; each deleteRoutePrefix call is counted against the routes held.
        QVERIFY(daemon.deactivate(false));
        const QStringList deleted = daemon.journal.calls.filter("deleteRoutePrefix");
        QCOMPARE(deleted.size(), held.filter("route ").size());
    }
}

// A range the entry hop left to the exit hop is the entry hop's again once the exit hop no longer lists it.
void TestDaemon::sharedRangeComesBack()
{
    FakeDaemon daemon;
    QVERIFY(daemon.activate(chainHop(InterfaceConfig::MultiHopExit, { "0.0.0.0/0" })));
    QVERIFY(daemon.activate(chainHop(InterfaceConfig::MultiHopEntry, { "198.51.100.1/32", "0.0.0.0/0" })));
    QVERIFY(daemon.activate(chainHop(InterfaceConfig::MultiHopExit, { "10.0.0.0/8" })));
    QCOMPARE(deviceHoldings(daemon),
        (QStringList { "peer KEY-E 0.0.0.0/0", "peer KEY-E 198.51.100.1/32", "peer KEY-X 10.0.0.0/8",
            "route 0.0.0.0/0 1", "route 10.0.0.0/8 2", "route 198.51.100.1/32 1" }));
}

// The tunnel child sends where the exit server last answered from: the exit peer is configured
// (its endpoint given again) once the entry hop's chain to the exit server is in place on the
// device, whichever hop brought it there, once the chain is gone again, and not while it stays.
// The chain is the exit server's own address, however many ranges the entry hop chains, and it is
// in place before the exit peer sends; an entry switch settles it before the new entry peer sends.
void TestDaemon::chainBeforeExitPeer_data()
{
    QTest::addColumn<QStringList>("steps"); // "entry"/"exit", its ranges, and "@server" for another server
    QTest::addColumn<QString>("chainRoute"); // the entry hop's route that carries the exit server
    QTest::addColumn<bool>("configured"); // whether the last step configures the exit peer
    QTest::addColumn<QString>("chained"); // the server the device reaches through the chain at the end

    QTest::newRow("exit first, then the entry") << QStringList { "exit 0.0.0.0/0", "entry 198.51.100.1/32" }
                                                << "198.51.100.1/32" << true << "198.51.100.1:51820";
    QTest::newRow("exit first, then the entry with everything") << QStringList { "exit 0.0.0.0/0",
        "entry 0.0.0.0/0" } << "198.51.100.1/32" << true << "198.51.100.1:51820";
    QTest::newRow("exit first, then the entry with many chained ranges") << QStringList {
        "exit 10.0.0.0/8", "entry 198.51.100.0/24,172.16.0.0/24,172.16.1.0/24,172.17.0.0/16"
    } << "198.51.100.0/24" << true << "198.51.100.1:51820";
    QTest::newRow("an entry switch that makes the chain")
        << QStringList { "entry 10.9.0.0/16", "exit 0.0.0.0/0", "entry 198.51.100.0/24 @203.0.113.1" }
        << "198.51.100.1/32" << true << "198.51.100.1:51820";
    QTest::newRow("entry first with everything, then the exit") << QStringList { "entry 0.0.0.0/0",
        "exit 0.0.0.0/0" } << "198.51.100.1/32" << true << "198.51.100.1:51820";
    QTest::newRow("the exit switched to another exit server")
        << QStringList { "entry 0.0.0.0/0", "exit 0.0.0.0/0", "exit 0.0.0.0/0 @198.51.100.2" }
        << "198.51.100.2/32" << true << "198.51.100.2:51820";
    QTest::newRow("an entry switch that keeps the chain")
        << QStringList { "entry 198.51.100.1/32", "exit 0.0.0.0/0", "entry 198.51.100.1/32 @203.0.113.1" }
        << "198.51.100.1/32" << false << "198.51.100.1:51820";
    QTest::newRow("an entry switch that takes the chain away")
        << QStringList { "entry 198.51.100.1/32", "exit 0.0.0.0/0", "entry 10.9.0.0/16 @203.0.113.1" } << ""
        << true << "";
    // The old chain would take the new entry peer's first handshake into the tunnel.
    QTest::newRow("an entry switch onto the exit server's own address")
        << QStringList { "entry 198.51.100.0/24", "exit 0.0.0.0/0", "entry 198.51.100.0/24 @198.51.100.1" }
        << "" << true << "";
    QTest::newRow("an entry that does not reach the exit server")
        << QStringList { "exit 0.0.0.0/0", "entry 10.9.0.0/16" } << "" << false << "";
}

void TestDaemon::chainBeforeExitPeer()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, chainRoute);
    QFETCH(bool, configured);
    QFETCH(QString, chained);

    FakeDaemon daemon;
    bool lastIsEntry = false;
    for (const QString& step : steps) {
        // A step reads "entry" or "exit", comma-separated ranges, and an optional "@server".
        QStringList words = step.split(' ');
        lastIsEntry = words.takeFirst() == "entry";
        QString server;
        if (words.last().startsWith('@'))
            server = words.takeLast().mid(1);
        InterfaceConfig hop
            = chainHop(lastIsEntry ? InterfaceConfig::MultiHopEntry : InterfaceConfig::MultiHopExit,
                words.first().split(','));
        if (!server.isEmpty())
            hop.serverIpv4AddrIn = server;
        // Emptied before each step, so that the journal read below holds the last step's calls
        // alone.
        daemon.journal.take();
        QVERIFY2(daemon.activate(hop), qPrintable(step));
    }

    const QStringList calls = daemon.journal.take();
    const QString joined = calls.join(", ");
    const qsizetype exitPeer = calls.lastIndexOf("configurePeer KEY-X");
    QVERIFY2((exitPeer >= 0) == configured, qPrintable(joined));
    if (!chainRoute.isEmpty()) {
        // The route carrying the exit server must belong to the entry hop, and its range to the
        // entry peer.
        QCOMPARE(daemon.wireguard->routes.value(AddressPrefix(chainRoute), -1),
            int(InterfaceConfig::MultiHopEntry));
        QVERIFY(daemon.wireguard->allowedRanges.value("KEY-E").contains(AddressPrefix(chainRoute)));
    }
    QStringList chainedNow;
    for (const ChainedServer& server : std::as_const(daemon.wireguard->chained))
        chainedNow.append(QStringLiteral("%1:%2").arg(server.address.toString()).arg(server.port));
    QCOMPARE(chainedNow, chained.isEmpty() ? QStringList() : QStringList { chained });

    // The first call setting chained servers, whether with a server list or with none.
    const qsizetype chain = calls.indexOf(QRegularExpression("setChainedServers.*"));
    if (configured) {
        // The chain must be set before the exit peer is configured, and the route to the exit
        // server added before it too.
        QVERIFY2(chain >= 0 && chain < exitPeer, qPrintable(joined));
        if (!chainRoute.isEmpty())
            QVERIFY2(calls.lastIndexOf("addRoutePrefix " + chainRoute) < exitPeer, qPrintable(joined));
    }
    // A switch reuses the device, so a last entry step with no prepareActivation was a switch;
    // there the chain must be settled before the new entry peer.
    const bool entrySwitch = lastIsEntry && !calls.contains("prepareActivation");
    if (entrySwitch && chain >= 0)
        QVERIFY2(chain < calls.indexOf("configurePeer KEY-E"), qPrintable(joined));
}

// A step of the chain that fails fails the activation or switch, as the hop's own route does.
void TestDaemon::chainStepFailures_data()
{
    QTest::addColumn<QStringList>("steps"); // as above; the last one meets the failing call
    QTest::addColumn<QString>("failing");
    QTest::addColumn<bool>("fails"); // the last step

    // The entry hop's range lies inside the exit hop's: it keeps the exit server's address alone.
    QTest::newRow("the partner's route") << QStringList { "entry 198.51.100.0/24", "exit 0.0.0.0/0" }
                                         << "addRoutePrefix 198.51.100.1/32" << true;
    QTest::newRow("the chain of a new exit hop")
        << QStringList { "entry 198.51.100.1/32", "exit 0.0.0.0/0" } << "setChainedServers" << true;
    QTest::newRow("the chain of a new entry hop")
        << QStringList { "exit 0.0.0.0/0", "entry 198.51.100.1/32" } << "setChainedServers" << true;
    QTest::newRow("the chain of an entry switch")
        << QStringList { "entry 10.9.0.0/16", "exit 0.0.0.0/0", "entry 198.51.100.0/24 @203.0.113.1" }
        << "setChainedServers" << true;
    QTest::newRow("the chain of an exit switch")
        << QStringList { "entry 0.0.0.0/0", "exit 0.0.0.0/0", "exit 0.0.0.0/0 @198.51.100.2" }
        << "setChainedServers" << true;
    // The switch's routes: the one to the exit server, or one before it that stops the rest.
    QTest::newRow("the exit server's route in an entry switch")
        << QStringList { "entry 10.9.0.0/16", "exit 0.0.0.0/0", "entry 198.51.100.0/24 @203.0.113.1" }
        << "addRoutePrefix 198.51.100.1/32" << true;
    QTest::newRow("a route before the exit server's in an entry switch") << QStringList {
        "entry 10.9.0.0/16", "exit 10.0.0.0/16", "entry 192.0.2.0/24,198.51.100.0/24 @203.0.113.1"
    } << "addRoutePrefix 192.0.2.0/24" << true;
    // The chain has its route: a switch's other route failing is logged only.
    QTest::newRow("a route after the exit server's in an entry switch") << QStringList {
        "entry 10.9.0.0/16", "exit 10.0.0.0/16", "entry 198.51.100.0/24,192.0.2.0/24 @203.0.113.1"
    } << "addRoutePrefix 192.0.2.0/24" << false;
}

// Each step is parsed as in chainBeforeExitPeer; only the last one meets the failing call.
void TestDaemon::chainStepFailures()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, failing);
    QFETCH(bool, fails);

    FakeDaemon daemon;
    QSignalSpy failures(&daemon, &Daemon::activationFailure);
    for (qsizetype i = 0; i < steps.size(); ++i) {
        QStringList words = steps.at(i).split(' ');
        const bool entry = words.takeFirst() == "entry";
        QString server;
        if (words.last().startsWith('@'))
            server = words.takeLast().mid(1);
        InterfaceConfig hop = chainHop(
            entry ? InterfaceConfig::MultiHopEntry : InterfaceConfig::MultiHopExit, words.first().split(','));
        if (!server.isEmpty())
            hop.serverIpv4AddrIn = server;
        const bool last = i == steps.size() - 1;
        if (last)
            daemon.journal.failing = { failing };
        // Earlier steps must succeed; the last one fails exactly when the row says so.
        QVERIFY2(daemon.activate(hop) == !(last && fails), qPrintable(daemon.journal.calls.join(", ")));
    }
    QCOMPARE(failures.count() >= 1, fails);
    // The failing call must actually have been made, matched exactly or as the start of a call.
    QVERIFY(daemon.journal.calls.contains(failing)
        || !daemon.journal.calls.filter(QRegularExpression("^" + failing)).isEmpty());
    // A step that logs its failure only keeps both hops recorded.
    if (!fails)
        QCOMPARE(daemon.records().size(), 2);
}

void TestDaemon::switchCheck_data()
{
    QTest::addColumn<QString>("field"); // of the configuration; empty: none changed
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("tunnelRuns");
    QTest::addColumn<bool>("switches");

    QTest::newRow("other server, same hop") << ""
                                            << "" << true << true;
    QTest::newRow("private key") << "privateKey"
                                 << "PRIV-B" << true << false;
    QTest::newRow("IPv4 device address") << "deviceIpv4Address"
                                         << "10.8.0.3/32" << true << false;
    QTest::newRow("IPv6 device address") << "deviceIpv6Address"
                                         << "fd00::3" << true << false;
    // The same address in capitals still counts as a change: the row expects reactivation rather
    // than a switch.
    QTest::newRow("IPv6 device address, other case") << "deviceIpv6Address"
                                                     << "FD00::2" << true << false;
    QTest::newRow("IPv4 gateway") << "serverIpv4Gateway"
                                  << "10.8.0.9" << true << false;
    QTest::newRow("IPv6 gateway") << "serverIpv6Gateway"
                                  << "fd00::9" << true << false;
    // Switching talks to the device; with its process gone only a new start can work.
    QTest::newRow("tunnel process gone") << ""
                                         << "" << false << false;
}

void TestDaemon::switchCheck()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(bool, tunnelRuns);
    QFETCH(bool, switches);

    FakeDaemon daemon;
    QVERIFY(daemon.activate(singleHop()));
    // Set false, the device appears gone, which rules out a switch whatever the config says.
    daemon.wireguard->exists = tunnelRuns;
    InterfaceConfig next = otherServer(singleHop(), "KEY-B");
    if (field == "privateKey")
        next.privateKey = value;
    else if (field == "deviceIpv4Address")
        next.deviceIpv4Address = value;
    else if (field == "deviceIpv6Address")
        next.deviceIpv6Address = value;
    else if (field == "serverIpv4Gateway")
        next.serverIpv4Gateway = value;
    else if (field == "serverIpv6Gateway")
        next.serverIpv6Gateway = value;
    daemon.journal.take();
    LogCapture logs;

    QVERIFY(daemon.activate(next));
    QCOMPARE(logs.count("Already connected. Server switching supported."), switches ? 1 : 0);
    QCOMPARE(logs.count("Already connected. Server switching not supported."), switches ? 0 : 1);
    // Re-activation takes the device down and creates it anew with the new key.
    QCOMPARE(daemon.journal.calls.contains("removeInterface"), !switches);
    QCOMPARE(daemon.journal.calls.contains("addInterface " + next.privateKey), !switches);
    QCOMPARE(daemon.records().keys(), QList<int> { InterfaceConfig::SingleHop });
    // Either way the new server ends up recorded under the single hop.
    QCOMPARE(daemon.records().first().config.serverPublicKey, "KEY-B");
}

void TestDaemon::deactivation_data()
{
    QTest::addColumn<bool>("hopUp");
    QTest::addColumn<bool>("emitSignals");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("ok");

    // The take-down order: hook, resolvers, each hop's routes and peer, exclusion routes, and the
    // device last.
    const QStringList full { "takeDownStarts", "restoreResolvers", "deleteRoutePrefix 10.1.0.0/16",
        "deleteRoutePrefix 10.0.0.0/8", "deletePeer KEY-A", "deleteExclusionRoute 198.51.100.7/32",
        "removeInterface" };
    QTest::newRow("hop, signals") << true << true << "" << full << true;
    QTest::newRow("hop, silent") << true << false << "" << full << true;
    // With no hop up, resolvers are still restored and the device removed.
    QTest::newRow("nothing up, signals")
        << false << true << "" << QStringList { "restoreResolvers", "removeInterface" } << true;
    QTest::newRow("nothing up, silent")
        << false << false << "" << QStringList { "restoreResolvers", "removeInterface" } << true;
    // The hook refusing stops the take-down at once and leaves records and exclusions as they
    // were.
    QTest::newRow("hook refuses") << true << true << "takeDownStarts" << QStringList { "takeDownStarts" }
                                  << false;
    // Failures of the undo steps do not stop the take-down, and only the resolvers' failure is
    // logged.
    QTest::newRow("undo errors ignored")
        << true << true << "deleteRoutePrefix deletePeer deleteExclusionRoute restoreResolvers" << full
        << true;
    // A device that cannot be removed fails the call, though records and exclusions are still
    // cleared.
    QTest::newRow("device stays") << true << true << "removeInterface" << full << false;
}

void TestDaemon::deactivation()
{
    QFETCH(bool, hopUp);
    QFETCH(bool, emitSignals);
    QFETCH(QString, failing);
    QFETCH(QStringList, calls);
    QFETCH(bool, ok);

    FakeDaemon daemon;
    if (hopUp) {
        QVERIFY(daemon.activate(singleHop()));
        QVERIFY(daemon.addExclusion(range("198.51.100.7")));
    }
    daemon.journal.take();
    LogCapture logs;
    QSignalSpy disconnected(&daemon, &Daemon::disconnected);
    // Space-separated names, so that one row can fail several calls.
    daemon.journal.failing = failing.split(' ');

    QCOMPARE(daemon.deactivate(emitSignals), ok);
    QCOMPARE(daemon.journal.calls, calls);
    const bool refused = failing == "takeDownStarts";
    // disconnected comes only when asked for and when the hook allowed the take-down.
    QCOMPARE(disconnected.count(), emitSignals && !refused ? 1 : 0);
    QCOMPARE(daemon.records().isEmpty(), !refused);
    QCOMPARE(daemon.exclusions().isEmpty(), !refused);
    QCOMPARE(logs.count("Failed to restore DNS resolvers."), failing.contains("restoreResolvers") ? 1 : 0);
    // Routes are deleted per recorded hop, so nothing is logged when no hop was up.
    QCOMPARE(logs.count("Deleting routes for InterfaceConfig::SingleHop"), hopUp && !refused ? 1 : 0);
}

void TestDaemon::exclusionCounting()
{
    FakeDaemon daemon;
    const AddressPrefix host = range("198.51.100.7");
    // Exclusions are counted: the first add installs the route and the second, under the same /32
    // key, only counts.
    QVERIFY(daemon.addExclusion(host));
    QVERIFY(daemon.addExclusion(AddressPrefix("198.51.100.7/32")));
    QCOMPARE(daemon.journal.take(), QStringList { "addExclusionRoute 198.51.100.7/32" });
    QCOMPARE(daemon.exclusions().value(host), 2);

    // The first remove only lowers the count to 1; the second deletes the route.
    QVERIFY(daemon.removeExclusion(host));
    QCOMPARE(daemon.journal.take(), QStringList());
    QVERIFY(daemon.removeExclusion(host));
    QCOMPARE(daemon.journal.take(), QStringList { "deleteExclusionRoute 198.51.100.7/32" });
    QVERIFY(daemon.exclusions().isEmpty());

    // Never counted: still handed to the platform, whose answer decides.
    daemon.journal.failing = { "deleteExclusionRoute" };
    // An exclusion that was never counted still reaches the platform, and its failure is returned.
    QVERIFY(!daemon.removeExclusion(range("192.0.2.9")));
    QCOMPARE(daemon.journal.take(), QStringList { "deleteExclusionRoute 192.0.2.9/32" });

    daemon.journal.failing = { "addExclusionRoute" };
    // A refused route leaves the exclusion uncounted.
    QVERIFY(!daemon.addExclusion(range("192.0.2.10")));
    QVERIFY(daemon.exclusions().isEmpty());
}

void TestDaemon::pollConnectsWaitingHops()
{
    FakeDaemon daemon;
    QVERIFY(daemon.activate(entryHop()));
    QVERIFY(daemon.activate(exitHop()));
    daemon.poll().stop();
    // A peer of no recorded hop is ignored even though it has a handshake.
    daemon.wireguard->peers.prepend(PeerReading { "KEY-OTHER", handshakeMs(), 0, 0 });
    daemon.wireguard->setHandshake("KEY-X", handshakeMs());
    daemon.wireguard->setHandshake("KEY-E", handshakeMs() + 1000);
    QSignalSpy connected(&daemon, &Daemon::connected);
    LogCapture logs;

    daemon.checkHandshake();
    QCOMPARE(connected.count(), 2);
    // connected is emitted in hop order, entry first, whatever the order of the peers on the
    // device.
    QCOMPARE(connected.at(0).at(0).toString(), "KEY-E");
    QCOMPARE(connected.at(1).at(0).toString(), "KEY-X");
    QCOMPARE(daemon.records().value(InterfaceConfig::MultiHopEntry).date,
        QDateTime::fromMSecsSinceEpoch(handshakeMs() + 1000));
    QCOMPARE(daemon.records().value(InterfaceConfig::MultiHopExit).date,
        QDateTime::fromMSecsSinceEpoch(handshakeMs()));
    // Once every hop has its handshake the poll is not re-armed.
    QVERIFY(!daemon.poll().isActive());
    QCOMPARE(logs.count("awaiting KEY-E"), 1);

    // Hops that have connected are not looked at again.
    logs.clear();
    daemon.checkHandshake();
    QCOMPARE(connected.count(), 2);
    // A check still reads the peers and logs that it runs, but connected hops are not reported or
    // awaited again.
    QCOMPARE(logs.count("Checking for handshake..."), 1);
    QCOMPARE(logs.count("awaiting KEY-E"), 0);
    QVERIFY(!daemon.poll().isActive());
}

void TestDaemon::pollKeepsWaiting()
{
    FakeDaemon daemon;
    // With no hop recorded a check reads the peer stats once and does not arm the poll.
    daemon.checkHandshake();
    QCOMPARE(daemon.journal.take(), QStringList { "readPeerStats" });
    QVERIFY(!daemon.poll().isActive());

    QVERIFY(daemon.activate(singleHop()));
    daemon.poll().stop();
    LogCapture logs;
    QSignalSpy connected(&daemon, &Daemon::connected);
    // Each check without a handshake logs the waiting peer and re-arms the poll at 250 ms.
    for (int poll = 1; poll <= 2; ++poll) {
        daemon.checkHandshake();
        QCOMPARE(logs.count("awaiting KEY-A"), poll);
        QVERIFY(daemon.poll().isActive());
        QCOMPARE(daemon.poll().interval(), 250);
        daemon.poll().stop();
    }
    QCOMPARE(connected.count(), 0);

    // A deactivation leaves the poll armed; the next one finds nothing and ends.
    daemon.poll().start(250);
    QVERIFY(daemon.deactivate(false));
    QVERIFY(daemon.poll().isActive());
    daemon.journal.take();
    // QTRY_VERIFY runs the event loop, so the armed timer fires a check that finds no hop and does
    // not re-arm.
    QTRY_VERIFY(!daemon.poll().isActive());
    QCOMPARE(daemon.journal.take(), QStringList { "readPeerStats" });
}

void TestDaemon::pollByTimer()
{
    FakeDaemon daemon;
    QVERIFY(daemon.activate(singleHop()));
    QSignalSpy connected(&daemon, &Daemon::connected);
    // Longer than one poll interval: the timer fires at least once while there is no handshake
    // yet.
    QTest::qWait(300);
    QCOMPARE(connected.count(), 0);
    daemon.wireguard->setHandshake("KEY-A", handshakeMs());
    // The next timed check, seeing the handshake, emits connected; the wait allows up to two
    // seconds.
    QVERIFY(connected.wait(2000));
    QCOMPARE(connected.first().first().toString(), "KEY-A");
    QTRY_VERIFY(!daemon.poll().isActive());
}

void TestDaemon::pollSurvivesDeactivatingReceiver()
{
    FakeDaemon daemon;
    QVERIFY(daemon.activate(entryHop()));
    QVERIFY(daemon.activate(exitHop()));
    daemon.poll().stop();
    daemon.wireguard->setHandshake("KEY-E", handshakeMs());
    daemon.wireguard->setHandshake("KEY-X", handshakeMs());
    QSignalSpy connected(&daemon, &Daemon::connected);
    // Receivers run inside the poll; one that takes the hops down must not pull the records away
    // from under it.
    connect(&daemon, &Daemon::connected, &daemon, [&] { daemon.deactivate(false); });

    daemon.checkHandshake();
    // The receiver's deactivation empties the records, so the exit hop is not reported after the
    // entry hop.
    QCOMPARE(connected.count(), 1);
    QVERIFY(daemon.records().isEmpty());
    QVERIFY(!daemon.poll().isActive());
}

void TestDaemon::status()
{
    FakeDaemon daemon;
    const QJsonObject down { { "connected", false } };
    QCOMPARE(daemon.statusReport(), down);

    QVERIFY(daemon.activate(exitHop()));
    // 5000000000 does not fit in 32 bits, so the report must carry it as a 64-bit integer.
    daemon.wireguard->peers.first().txBytes = 5000000000;
    daemon.wireguard->peers.first().rxBytes = 7;
    // The date is an empty string until a handshake is seen.
    QCOMPARE(daemon.statusReport(),
        (QJsonObject { { "connected", true }, { "serverIpv4Gateway", "10.8.0.1" },
            { "deviceIpv4Address", "10.8.0.2/32" }, { "date", "" }, { "txBytes", qint64(5000000000) },
            { "rxBytes", 7 } }));

    daemon.wireguard->setHandshake("KEY-X", handshakeMs());
    daemon.checkHandshake();
    // The text-date form in the zone main() sets, five and a half hours east of UTC.
    QCOMPARE(daemon.statusReport().value("date"), QJsonValue("Sun Dec 14 12:34:56 2025"));

    // Only the lowest hop is reported.
    QVERIFY(daemon.activate(entryHop()));
    // The entry hop's record now comes first and is the one reported: its gateway, no date yet,
    // and zero bytes.
    QCOMPARE(daemon.statusReport().value("serverIpv4Gateway"), QJsonValue("10.7.0.1"));
    QCOMPARE(daemon.statusReport().value("date"), QJsonValue(""));
    QCOMPARE(daemon.statusReport().value("txBytes"), QJsonValue(0));

    // Without the reported hop's peer on the device the status reads down, though the exit peer
    // remains.
    daemon.wireguard->peers.removeIf([](const PeerReading& peer) { return peer.publicKey == "KEY-E"; });
    QCOMPARE(daemon.statusReport(), down);

    // With the device gone the status reads down, yet the records stay.
    daemon.wireguard->exists = false;
    QCOMPARE(daemon.statusReport(), down);
    QVERIFY(!daemon.records().isEmpty());
}

void TestDaemon::resolvers_data()
{
    QTest::addColumn<int>("hopType");
    QTest::addColumn<QStringList>("dns"); // primary, secondary, IPv4 gateway, IPv6 gateway; "-" for null
    QTest::addColumn<QString>("failing");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("handedOver"); // empty: nothing
    QTest::addColumn<int>("warnings");

    const int single = InterfaceConfig::SingleHop;
    // The rows expect the IPv6 gateway to be appended when the primary server is the IPv4 gateway,
    // as here, and not when it is another address, as in the next row.
    QTest::newRow("gateway is primary") << single << QStringList { "10.8.0.1", "", "10.8.0.1", "fd00::1" }
                                        << "" << true << "10.8.0.1,fd00::1" << 0;
    // "/32" is dropped from the primary, and the null secondary adds nothing.
    QTest::newRow("prefix dropped") << single << QStringList { "10.8.0.1/32", "-", "10.9.0.1", "fd00::1" }
                                    << "" << true << "10.8.0.1" << 0;
    // A primary that is no address is logged once and fails the call, with nothing handed over,
    // even though both gateways are set.
    QTest::newRow("nothing usable") << single << QStringList { "dns.example", "", "10.8.0.1", "fd00::1" }
                                    << "" << false << "" << 1;
    // With no primary, secondary or IPv4 gateway, the IPv6 gateway alone is handed over.
    QTest::newRow("only the IPv6 gateway")
        << single << QStringList { "", "-", "", "fd00::1" } << "" << true << "fd00::1" << 0;
    // A duplicate is kept as given.
    QTest::newRow("twice") << single << QStringList { "10.8.0.1", "10.8.0.1", "10.8.0.9", "fd00::1" } << ""
                           << true << "10.8.0.1,10.8.0.1" << 0;
    // A blank primary counts as no address and is logged, while the padded secondary is trimmed
    // and used.
    QTest::newRow("blanks") << single << QStringList { "  ", " 10.8.0.3 ", "-", "fd00::1" } << "" << true
                            << "10.8.0.3" << 1;
    QTest::newRow("scope id kept") << single << QStringList { "fe80::1%lo", "-", "-", "-" } << "" << true
                                   << "fe80::1%lo" << 0;
    QTest::newRow("exit hop") << int(InterfaceConfig::MultiHopExit)
                              << QStringList { "10.8.0.1", "-", "-", "-" } << "" << true << "10.8.0.1" << 0;
    // The entry hop hands over nothing and logs nothing, whatever its DNS fields hold.
    QTest::newRow("entry hop") << int(InterfaceConfig::MultiHopEntry)
                               << QStringList { "junk", "junk", "-", "-" } << "" << true << "" << 0;
    // The platform refusing the hand-over fails the call after it was made.
    QTest::newRow("refused") << single << QStringList { "10.8.0.1", "-", "-", "-" } << "updateResolvers"
                             << false << "10.8.0.1" << 0;
}

void TestDaemon::resolvers()
{
    QFETCH(int, hopType);
    QFETCH(QStringList, dns);
    QFETCH(QString, failing);
    QFETCH(bool, ok);
    QFETCH(QString, handedOver);
    QFETCH(int, warnings);

    // "-" gives a null QString, so that the rows can tell a null field from an empty one.
    auto text = [](const QString& value) { return value == "-" ? QString() : value; };
    InterfaceConfig config;
    config.hopType = InterfaceConfig::HopType(hopType);
    config.primaryDnsServer = text(dns[0]);
    config.secondaryDnsServer = text(dns[1]);
    config.serverIpv4Gateway = text(dns[2]);
    config.serverIpv6Gateway = text(dns[3]);

    FakeDaemon daemon;
    LogCapture logs;
    daemon.journal.failing = { failing };
    QCOMPARE(daemon.installResolvers(config), ok);
    QCOMPARE(daemon.journal.calls,
        handedOver.isEmpty() ? QStringList() : QStringList { "updateResolvers norvane0 " + handedOver });
    QCOMPARE(logs.count("Ignoring DNS server, not an address"), warnings);
    // That log line appears only when the call fails without anything handed over.
    QCOMPARE(logs.count("No usable DNS server in the config"), !ok && handedOver.isEmpty() ? 1 : 0);
}

int main(int argc, char** argv)
{
    // A zone without daylight saving, so that the local text date is known in advance.
    qputenv("TZ", "IST-5:30");
    // tzset applies the TZ value to the C library before Qt starts.
    tzset();
    QCoreApplication app(argc, argv);
    TestDaemon test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_daemon.moc"

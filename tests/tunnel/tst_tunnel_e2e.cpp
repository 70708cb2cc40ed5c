// A real tunnel: WireguardUtilsLinux starts wireguard-go through the launcher, a second wireguard-go
// in another namespace is the server, and traffic shows where packets go (runs in the sandbox).
#include "runtime/toolrunner.h"
#include "tunnel/iputilslinux.h"
#include "tunnel/linuxfirewall.h"
#include "tunnel/uapi.h"
#include "tunnel/wireguardutilslinux.h"
#include "tunneltestsupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

namespace {
const QString serverNs = QStringLiteral("norvane-srv");
const QString serverEndpoint = QStringLiteral("192.0.2.1");
// Tunnel addresses at either end; the server's also serves as the hop's DNS server.
const QString serverTunnelAddress = QStringLiteral("10.77.0.1");
const QString clientTunnelAddress = QStringLiteral("10.77.0.2");

// Starts the program, feeds it input and closes its stdin so tools that read to the end (wg
// pubkey, nc) finish. Returns true only for a normal exit with code 0 within 15 s. output gets the
// merged stdout and stderr, trimmed, even on failure, and a non-zero exit logs that text as a
// warning.
bool run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
    const QByteArray& input = QByteArray())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(5000))
        return false;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(15000))
        return false;
    const QByteArray text = process.readAll();
    // Trimming drops the newline wg prints after a key.
    if (output)
        *output = text.trimmed();
    if (process.exitCode() != 0)
        qWarning("%s %s: %s", qPrintable(program), qPrintable(arguments.join(' ')), text.constData());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool ipRun(const QStringList& arguments)
{
    return run(QStringLiteral("ip"), arguments);
}

// One answer out of three counts, so that a loaded machine does not decide the outcome; a rejected
// packet is refused at once.
bool pings(const QString& address)
{
    // -W 2 waits at most two seconds for each reply, and 15 s bounds the whole run; ping exits 0
    // when at least one reply came back.
    QProcess ping;
    ping.start(QStringLiteral("ping"),
        { QStringLiteral("-c"), QStringLiteral("3"), QStringLiteral("-i"), QStringLiteral("0.2"),
            QStringLiteral("-W"), QStringLiteral("2"), address });
    return ping.waitForFinished(15000) && ping.exitStatus() == QProcess::NormalExit && ping.exitCode() == 0;
}
} // namespace

class TestTunnelEndToEnd : public QObject {
    Q_OBJECT

    QProcess server;
    // Path of the server's private key, handed to wg set, which reads the key from a file.
    QString serverKeyFile;
    // Both keys are set once in initTestCase and read by clientConfig.
    QString clientPrivateKey;
    QString serverPublicKey;

    // Returns an empty string when wg fails.
    QString generateKey()
    {
        QByteArray key;
        return run(QStringLiteral("wg"), { QStringLiteral("genkey") }, &key) ? QString::fromLatin1(key)
                                                                             : QString();
    }

    QString publicKeyOf(const QString& privateKey)
    {
        QByteArray key;
        // The private key goes to wg pubkey on standard input, ended by a newline.
        return run(QStringLiteral("wg"), { QStringLiteral("pubkey") }, &key, privateKey.toLatin1() + '\n')
            ? QString::fromLatin1(key)
            : QString();
    }

    InterfaceConfig clientConfig()
    {
        InterfaceConfig config;
        config.hopType = InterfaceConfig::SingleHop;
        config.privateKey = clientPrivateKey;
        config.deviceIpv4Address = clientTunnelAddress + QStringLiteral("/32");
        config.serverPublicKey = serverPublicKey;
        config.serverIpv4AddrIn = serverEndpoint;
        config.serverPort = 51820;
        config.deviceMTU = 1420;
        config.PersistentKeepalive = QStringLiteral("25");
        config.allowedIPAddressRanges = { AddressPrefix(QHostAddress(QStringLiteral("0.0.0.0")), 0) };
        return config;
    }

    // DNS is allowed only to the server's tunnel address. The device address comes from the
    // config's /32 text, and the resolver uid is whatever lookupResolverUid finds.
    FirewallSettings firewallFor(const InterfaceConfig& config, const QString& ifname)
    {
        FirewallSettings settings;
        settings.interfaceName = ifname;
        settings.dnsServers = { QHostAddress(serverTunnelAddress) };
        settings.deviceAddresses = { parseHostAddress(config.deviceIpv4Address) };
        settings.resolverUid = lookupResolverUid();
        return settings;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(getuid() == 0 && QFile::exists(QStringLiteral("/run/norvane")), "run me through sandbox.sh");
        captureMessages();
        // The launcher is copied beside the test program under the name amneziawg-go.
        QFile launcher(QStringLiteral(NORVANE_LAUNCHER));
        QVERIFY(launcher.open(QIODevice::ReadOnly));
        QVERIFY(writeExecutable(
            QCoreApplication::applicationDirPath() + QStringLiteral("/amneziawg-go"), launcher.readAll()));

        // Two namespaces joined by a veth pair; the client side is the sandbox's own namespace,
        // with a default route in its main table as on any host.
        QVERIFY(ipRun({ QStringLiteral("netns"), QStringLiteral("add"), serverNs }));
        // vcli stays in this namespace, and vsrv is moved into the server namespace.
        QVERIFY(ipRun({ QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("vcli"),
            QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
            QStringLiteral("vsrv"), QStringLiteral("netns"), serverNs }));
        QVERIFY(ipRun({ QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("192.0.2.2/24"),
            QStringLiteral("dev"), QStringLiteral("vcli") }));
        QVERIFY(ipRun(
            { QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("vcli"), QStringLiteral("up") }));
        // The default route goes via the server's veth address, so before the tunnel is up
        // everything leaves over vcli.
        QVERIFY(ipRun({ QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"),
            QStringLiteral("via"), serverEndpoint }));
        QVERIFY(ipRun({ QStringLiteral("-n"), serverNs, QStringLiteral("addr"), QStringLiteral("add"),
            serverEndpoint + QStringLiteral("/24"), QStringLiteral("dev"), QStringLiteral("vsrv") }));
        QVERIFY(ipRun({ QStringLiteral("-n"), serverNs, QStringLiteral("link"), QStringLiteral("set"),
            QStringLiteral("vsrv"), QStringLiteral("up") }));
        QVERIFY(ipRun({ QStringLiteral("-n"), serverNs, QStringLiteral("link"), QStringLiteral("set"),
            QStringLiteral("lo"), QStringLiteral("up") }));

        // Both key pairs are made fresh on each run. The client's public key goes to the server as
        // its peer, and the server's public key goes into the client config.
        clientPrivateKey = generateKey();
        const QString serverPrivateKey = generateKey();
        serverPublicKey = publicKeyOf(serverPrivateKey);
        const QString clientPublicKey = publicKeyOf(clientPrivateKey);
        QVERIFY(!clientPublicKey.isEmpty() && !serverPublicKey.isEmpty());
        serverKeyFile = QStringLiteral("/run/norvane-srv.key");
        // Written with mode 0600, as fits a private key.
        QVERIFY(writeExecutable(serverKeyFile, serverPrivateKey.toLatin1() + '\n', 0600));

        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
        // Together with -f this keeps wireguard-go in the foreground, so server tracks the daemon
        // itself and terminate in cleanupTestCase reaches it.
        env.insert(QStringLiteral("WG_PROCESS_FOREGROUND"), QStringLiteral("1"));
        env.insert(QStringLiteral("LOG_LEVEL"), QStringLiteral("error"));
        server.setProcessEnvironment(env);
        server.setProcessChannelMode(QProcess::ForwardedChannels);
        server.start(QStringLiteral("ip"),
            { QStringLiteral("netns"), QStringLiteral("exec"), serverNs, QStringLiteral("wireguard-go"),
                QStringLiteral("-f"), QStringLiteral("wgs0") });
        QVERIFY(server.waitForStarted(5000));
        // wg set can only reach the device once its UAPI socket exists, so this waits up to 5 s
        // for it.
        QVERIFY(
            QTest::qWaitFor([] { return QFile::exists(QStringLiteral("/run/wireguard/wgs0.sock")); }, 5000));
        // The server accepts only the client's /32 from its peer, on the port clientConfig dials.
        QVERIFY(run(QStringLiteral("ip"),
            { QStringLiteral("netns"), QStringLiteral("exec"), serverNs, QStringLiteral("wg"),
                QStringLiteral("set"), QStringLiteral("wgs0"), QStringLiteral("private-key"), serverKeyFile,
                QStringLiteral("listen-port"), QStringLiteral("51820"), QStringLiteral("peer"),
                clientPublicKey, QStringLiteral("allowed-ips"),
                clientTunnelAddress + QStringLiteral("/32") }));
        QVERIFY(ipRun({ QStringLiteral("-n"), serverNs, QStringLiteral("addr"), QStringLiteral("add"),
            serverTunnelAddress + QStringLiteral("/24"), QStringLiteral("dev"), QStringLiteral("wgs0") }));
        QVERIFY(ipRun({ QStringLiteral("-n"), serverNs, QStringLiteral("link"), QStringLiteral("set"),
            QStringLiteral("wgs0"), QStringLiteral("up") }));

        // Without our table the server's link address answers directly.
        QVERIFY(pings(serverEndpoint));
    }

    void cleanupTestCase()
    {
        // Deleting the namespace also removes the veth pair, since vsrv goes with the namespace
        // and takes its peer vcli along.
        server.terminate();
        server.waitForFinished(5000);
        ipRun({ QStringLiteral("netns"), QStringLiteral("del"), serverNs });
    }

    // Up as the daemon brings it up; a packet to the server's tunnel address gets through the tunnel
    // while the kill switch stops one sent past it; down again leaves nothing behind.
    void tunnelCarriesTraffic()
    {
        const InterfaceConfig config = clientConfig();
        // Both objects are built fresh for each test.
        WireguardUtilsLinux wg(nullptr);
        IPUtilsLinux ipUtils(&wg, nullptr);
        // Counts backendFailure signals over the whole up-and-down sequence; none are allowed.
        QSignalSpy failures(&wg, &WireguardUtilsLinux::backendFailure);
        // The rules are built for the name wg will give the device, so they name the real
        // interface.
        const FirewallSettings settings = firewallFor(config, wg.interfaceName());

        // Loaded before the device exists: the handshake below has to pass it, marked.
        applyFirewall(settings);
        QVERIFY(wg.addInterface(config));
        QVERIFY(wg.interfaceExists());
        QVERIFY(ipUtils.addInterfaceIPs(config));
        QVERIFY(ipUtils.setMTUAndUp(config));
        QVERIFY(wg.configurePeer(config));
        for (const AddressPrefix& range : config.allowedIPAddressRanges)
            QVERIFY(wg.addRoutePrefix(range, config));
        // Loaded again now that the device and its address exist; the reload replaces the first
        // table.
        QVERIFY(applyFirewall(settings));

        // Finds the server's entry in the peer readings, or returns a default reading when the
        // entry is absent.
        auto serverReading = [&]() {
            for (const PeerReading& reading : wg.readPeerStats()) {
                if (reading.publicKey == config.serverPublicKey)
                    return reading;
            }
            return PeerReading();
        };
        // A handshake must happen within 10 s; a timestamp above 0 marks it.
        QVERIFY(QTest::qWaitFor([&] { return serverReading().lastHandshakeMs > 0; }, 10000));
        const PeerReading before = serverReading();
        // The handshake time is in ms since the epoch and must lie within a minute of now.
        QVERIFY(qAbs(before.lastHandshakeMs - QDateTime::currentMSecsSinceEpoch()) < 60000);

        QVERIFY2(pings(serverTunnelAddress), "no answer through the tunnel");
        const PeerReading after = serverReading();
        // Both counters grew across the ping, so the replies came back through the tunnel.
        QVERIFY(after.txBytes > before.txBytes);
        QVERIFY(after.rxBytes > before.rxBytes);

        // Past the tunnel (the link's own subnet wins over the tunnel's default route): rejected.
        QVERIFY(!pings(serverEndpoint));
        // The tunnel still works after the rejected ping.
        QVERIFY(pings(serverTunnelAddress));

        QVERIFY(wg.deletePeer(config));
        // After deletePeer, the server's entry is gone whether or not the readings are empty.
        QVERIFY(wg.readPeerStats().isEmpty() || serverReading().publicKey.isEmpty());
        // The table is removed before the route and the device.
        removeFirewall();
        QVERIFY(wg.deleteRoutePrefix(config.allowedIPAddressRanges.first(), config));
        QVERIFY(wg.removeInterface());
        QVERIFY(!wg.interfaceExists());
        QCOMPARE(failures.count(), 0);
        // The device can take a moment to disappear, so this polls for up to 5 s until ip no
        // longer finds it.
        QVERIFY(QTest::qWaitFor(
            [] {
                return !runTool(QStringLiteral("ip"),
                    { QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"),
                        QStringLiteral("norvane0") })
                            .ok;
            },
            5000));
        // Removing the route must leave no policy rule at priority 32758.
        QVERIFY(runTool(QStringLiteral("ip"),
            { QStringLiteral("rule"), QStringLiteral("show"), QStringLiteral("priority"),
                QStringLiteral("32758") })
                    .output.isEmpty());
        // With the table removed, the link address answers again.
        QVERIFY(pings(serverEndpoint));
    }

    // DNS leaves only through the tunnel to the hop's resolver; the same query past the tunnel is
    // rejected.
    void dnsOnlyThroughTunnel()
    {
        const InterfaceConfig config = clientConfig();
        WireguardUtilsLinux wg(nullptr);
        IPUtilsLinux ipUtils(&wg, nullptr);
        QVERIFY(wg.addInterface(config));
        QVERIFY(ipUtils.addInterfaceIPs(config));
        QVERIFY(ipUtils.setMTUAndUp(config));
        QVERIFY(wg.configurePeer(config));
        QVERIFY(wg.addRoutePrefix(config.allowedIPAddressRanges.first(), config));
        QVERIFY(applyFirewall(firewallFor(config, wg.interfaceName())));

        QProcess listener;
        listener.start(QStringLiteral("ip"),
            { QStringLiteral("netns"), QStringLiteral("exec"), serverNs, QStringLiteral("/usr/bin/python3"),
                QStringLiteral("-u"), QStringLiteral("-c"),
                QStringLiteral("import socket\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "s.bind(('0.0.0.0', 53))\n"
                               "print('ready', flush=True)\n"
                               "while True:\n"
                               "    data, peer = s.recvfrom(512)\n"
                               "    print(data.decode(), flush=True)\n") });
        QVERIFY(listener.waitForStarted(5000));
        QByteArray heard;
        // Output is gathered across polls into heard, so a line split over reads still matches and
        // earlier text stays there for the check below.
        auto hears = [&](const QByteArray& text) {
            return QTest::qWaitFor(
                [&] {
                    heard += listener.readAllStandardOutput();
                    return heard.contains(text);
                },
                5000);
        };
        QVERIFY(hears("ready"));

        // nc -u -w 1 sends the text as one UDP datagram to port 53 and quits after a second. The
        // result is ignored, since a rejected send may fail.
        auto send = [](const QString& address, const QByteArray& text) {
            run(QStringLiteral("nc"),
                { QStringLiteral("-u"), QStringLiteral("-w"), QStringLiteral("1"), address,
                    QStringLiteral("53") },
                nullptr, text);
        };
        // The rejected one goes first: had it passed, it would have arrived before the other.
        send(serverEndpoint, "past-the-tunnel");
        send(serverTunnelAddress, "through-the-tunnel");
        QVERIFY(hears("through-the-tunnel"));
        QVERIFY(!heard.contains("past-the-tunnel"));

        // The script loops forever, so it has to be killed.
        listener.kill();
        listener.waitForFinished(5000);
        // Teardown here is not checked.
        removeFirewall();
        wg.removeInterface();
    }
};

QTEST_GUILESS_MAIN(TestTunnelEndToEnd)
#include "tst_tunnel_e2e.moc"

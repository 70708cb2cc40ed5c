// The main paths against the real systemd-resolved or NetworkManager, started in the sandbox by
// tests/support/sandbox.sh --resolved or --nm; the test sees which one is on its bus.
#include "dns/dnsutilslinux.h"
#include "dnstestsupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace {
// Record of a hand-over. The tests wait for it to vanish as the sign that a give-back has ended.
const QString statePath = QStringLiteral("/var/lib/norvane/dns-state.json");
const QString resolve1 = QStringLiteral("org.freedesktop.resolve1");
const QString nm = QStringLiteral("org.freedesktop.NetworkManager");
// The tunnel link the tests hand DNS over to, created in initTestCase with makeTun.
const QString tunnel = QStringLiteral("norvane0");
// A second link, one end of a veth pair. On systemd-resolved it holds a default route and the root
// domain before the hand-over, so the hand-over has something to take from it.
const QString other = QStringLiteral("nvveth0");

// Asks resolved's Manager.GetLink for the object path of the link with this interface index. An
// error reply, or a reply without arguments, gives an empty string, and initTestCase polls on that
// until resolved knows the new link.
QString linkPath(int index)
{
    QDBusMessage message
        = QDBusMessage::createMethodCall(resolve1, QStringLiteral("/org/freedesktop/resolve1"),
            QStringLiteral("org.freedesktop.resolve1.Manager"), QStringLiteral("GetLink"));
    message << index;
    const QDBusMessage reply = QDBusConnection::systemBus().call(message, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QString();
    return reply.arguments().constFirst().value<QDBusObjectPath>().path();
}

// Reads one org.freedesktop.resolve1.Link property of the named link, in the text form the
// comparisons below use, such as "b true".
QString linkProperty(const QString& link, const char* name)
{
    return busProperty(resolve1, linkPath(interfaceIndexOf(link)),
        QStringLiteral("org.freedesktop.resolve1.Link"), QString::fromLatin1(name));
}

// Runs busctl against resolved's Manager with the method, signature and values appended as busctl
// takes them on its command line. It is true when runCommand reports success.
bool resolvedCall(const QStringList& arguments)
{
    return runCommand(QStringLiteral("busctl"),
        QStringList {
            "--system", "call", resolve1, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager" }
            + arguments);
}

bool onBus(const QString& service)
{
    return QDBusConnection::systemBus().interface()->isServiceRegistered(service).value();
}

// NetworkManager's GlobalDnsConfiguration in the same text form. With nothing set it reads "a{sv}
// 0".
QString globalDns()
{
    return busProperty(
        nm, QStringLiteral("/org/freedesktop/NetworkManager"), nm, QStringLiteral("GlobalDnsConfiguration"));
}

// What a user sets with nmcli or in intern.conf: a server and a search domain.
bool setGlobalDns(const QStringList& servers, const QStringList& searches)
{
    // Each key is put in only when its list is non-empty. So setGlobalDns({}, {}) sets an empty
    // map, which cleanup uses to clear the user's setting.
    QVariantMap config;
    if (!servers.isEmpty())
        config.insert(QStringLiteral("domains"),
            QVariantMap { { QStringLiteral("*"), QVariantMap { { QStringLiteral("servers"), servers } } } });
    if (!searches.isEmpty())
        config.insert(QStringLiteral("searches"), searches);
    QDBusMessage message
        = QDBusMessage::createMethodCall(nm, QStringLiteral("/org/freedesktop/NetworkManager"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    // Properties.Set takes the interface, the property name and the value wrapped in a variant.
    // The QDBusVariant around the map sends it as a{sv}.
    message << nm << QStringLiteral("GlobalDnsConfiguration") << QVariant::fromValue(QDBusVariant(config));
    // Success means only a normal method reply within five seconds. An error reply or a timeout
    // gives false.
    return QDBusConnection::systemBus().call(message, QDBus::Block, 5000).type()
        == QDBusMessage::ReplyMessage;
}

// Makes NetworkManager read its configuration files again, with flags 0.
// globalDnsInConfigurationFiles uses it after adding or removing a conf.d file.
bool reloadNetworkManager()
{
    return runCommand(QStringLiteral("busctl"),
        { "--system", "call", nm, "/org/freedesktop/NetworkManager", nm, "Reload", "u", "0" });
}

const QString usersGlobalDns = QStringLiteral(
    R"(a{sv} 2 "searches" as 1 "user.example" "domains" a{sv} 1 "*" a{sv} 1 "servers" as 1 "192.0.2.77")");
} // namespace

class TestDnsRealServices : public QObject {
    Q_OBJECT

private:
    // Made anew in init and destroyed in cleanup. The "stop" road resets it early, and the test
    // then expects the destructor alone to give everything back.
    std::unique_ptr<DnsUtilsLinux> dns;
    // Set once in initTestCase from which service owns its name on the bus. It chooses the branch
    // in each helper.
    bool resolved = false;

    QList<QHostAddress> servers() const { return { QHostAddress("10.8.0.1"), QHostAddress("fd00::1") }; }

    // Gives the other link a server, the search domain corp.example, the routing-only root domain
    // "." and a default route. verifyGivenBack expects exactly these back after a give-back.
    void giveOtherLinkTheRootDomain()
    {
        const QString index = QString::number(interfaceIndexOf(other));
        QVERIFY(resolvedCall({ "SetLinkDNS", "ia(iay)", index, "1", "2", "4", "192", "0", "2", "53" }));
        // Two entries: corp.example with routing-only false, then "." with routing-only true.
        QVERIFY(
            resolvedCall({ "SetLinkDomains", "ia(sb)", index, "2", "corp.example", "false", ".", "true" }));
        QVERIFY(resolvedCall({ "SetLinkDefaultRoute", "ib", index, "true" }));
    }

    void handOver()
    {
        // On resolved, the other link is prepared first, so the hand-over meets a competing
        // default route and root domain.
        if (resolved) {
            giveOtherLinkTheRootDomain();
            // The file-scope helper from the test support runs the hand-over. The log line then
            // shows which back end was chosen.
            QVERIFY(::handOver(*dns, tunnel, servers()));
            QVERIFY(DnsLog::has(QStringLiteral("DNS through systemd-resolved")));
        } else {
            QVERIFY(::handOver(*dns, tunnel, servers()));
            QVERIFY(DnsLog::has(QStringLiteral("DNS through NetworkManager")));
        }
    }

    void verifyHandedOver()
    {
        if (resolved) {
            QCOMPARE(linkProperty(tunnel, "DNS"),
                QStringLiteral("a(iay) 2 2 4 10 8 0 1 10 16 253 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1"));
            QCOMPARE(linkProperty(tunnel, "DefaultRoute"), QStringLiteral("b true"));
            // The remaining properties are polled for up to five seconds rather than compared
            // once. Together they show that the tunnel took the root domain and the default route,
            // while the other link kept only its search domain.
            QVERIFY(QTest::qWaitFor(
                [] { return linkProperty(tunnel, "Domains") == "a(sb) 1 \".\" true"; }, 5000));
            QVERIFY(QTest::qWaitFor([] { return linkProperty(other, "DefaultRoute") == "b false"; }, 5000));
            QVERIFY(QTest::qWaitFor(
                [] { return linkProperty(other, "Domains") == "a(sb) 1 \"corp.example\" false"; }, 5000));
        } else {
            // Only the tunnel's servers under "*", and no "searches" key at all.
            QCOMPARE(busProperty(nm, "/org/freedesktop/NetworkManager", nm, "GlobalDnsConfiguration"),
                QStringLiteral(
                    R"(a{sv} 1 "domains" a{sv} 1 "*" a{sv} 1 "servers" as 2 "10.8.0.1" "fd00::1")"));
            // NetworkManager keeps no empty lists; with rc-manager=file it writes the servers into the
            // sandbox's resolv.conf.
            QVERIFY(QTest::qWaitFor(
                [] { return readFile(QStringLiteral("/etc/resolv.conf")).contains("nameserver 10.8.0.1"); },
                5000));
        }
    }

    // tunnelReverted is false after a crash, where the tunnel's DNS is not checked. The record's
    // removal is awaited first for up to ten seconds, because it marks the end of the give-back.
    void verifyGivenBack(bool tunnelReverted)
    {
        QVERIFY(QTest::qWaitFor([] { return !QFile::exists(statePath); }, 10000));
        if (resolved) {
            if (tunnelReverted)
                QVERIFY(QTest::qWaitFor([] { return linkProperty(tunnel, "DNS") == "a(iay) 0"; }, 5000));
            // The other link has exactly what giveOtherLinkTheRootDomain gave it, in the same
            // order.
            QCOMPARE(linkProperty(other, "DefaultRoute"), QStringLiteral("b true"));
            QCOMPARE(
                linkProperty(other, "Domains"), QStringLiteral(R"(a(sb) 2 "corp.example" false "." true)"));
        } else {
            // An empty map, because each test on NetworkManager starts from no global DNS and
            // cleanup clears what a test set.
            QCOMPARE(busProperty(nm, "/org/freedesktop/NetworkManager", nm, "GlobalDnsConfiguration"),
                QStringLiteral("a{sv} 0"));
            QVERIFY(QTest::qWaitFor(
                [] { return !readFile(QStringLiteral("/etc/resolv.conf")).contains("nameserver 10.8.0.1"); },
                5000));
        }
    }

private slots:
    void initTestCase()
    {
        DnsLog::install();
        QVERIFY2(
            !qEnvironmentVariableIsEmpty("NORVANE_SANDBOX_DIR"), "runs only inside tests/support/sandbox.sh");
        resolved = onBus(resolve1);
        // This is true only when exactly one of the two services is on the bus. Neither or both
        // fail.
        QVERIFY2(resolved != onBus(nm), "needs the sandbox with exactly one of --resolved and --nm");
        QVERIFY(makeTun(tunnel));
        QVERIFY(makeVethPair(other, QStringLiteral("nvveth1")));
        if (resolved) {
            // Both links must be known to resolved before any test, or linkProperty would ask an
            // empty object path.
            QVERIFY(QTest::qWaitFor([] { return !linkPath(interfaceIndexOf(tunnel)).isEmpty(); }, 5000));
            QVERIFY(QTest::qWaitFor([] { return !linkPath(interfaceIndexOf(other)).isEmpty(); }, 5000));
            // /etc/resolv.conf becomes a symbolic link to resolved's stub-resolv.conf.
            QFile::remove(QStringLiteral("/etc/resolv.conf"));
            QVERIFY(QFile::link(
                QStringLiteral("/run/systemd/resolve/stub-resolv.conf"), QStringLiteral("/etc/resolv.conf")));
        }
    }

    void init()
    {
        // Each test starts without a record, so a leftover from the test before cannot be taken up
        // by restoreLeftovers. The log is cleared so that DnsLog::has sees only this test's lines.
        QFile::remove(statePath);
        dns = std::make_unique<DnsUtilsLinux>(nullptr);
        DnsLog::clear();
    }

    void cleanup()
    {
        // The object is destroyed first, so its own give-back ends before cleanup clears the
        // global DNS. The next test can then expect "a{sv} 0" again.
        dns.reset();
        if (!resolved)
            QVERIFY(setGlobalDns({}, {}));
    }

    void handOverAndGiveBack()
    {
        handOver();
        verifyHandedOver();
        QVERIFY(dns->restoreResolvers());
        verifyGivenBack(true);
    }

    void givenBackAtTheNextStartAfterACrash()
    {
        if (resolved)
            giveOtherLinkTheRootDomain();
        // The hand-over runs in a separate process, which is killed afterwards. Only the record it
        // left tells the fresh dns object what to give back.
        HandOverProcess crashed;
        QVERIFY(crashed.start(tunnel, { "10.8.0.1", "fd00::1" }));
        // The helper's last calls are asynchronous: a kill right after its answer could stop them on
        // their way, and a crash that cut the hand-over short is another case.
        verifyHandedOver();
        crashed.kill();
        // A second check after the kill shows the kill itself undid nothing. Everything that comes
        // back is the work of restoreLeftovers.
        verifyHandedOver();
        dns->restoreLeftovers();
        verifyGivenBack(false);
    }

    // The user's own global DNS comes back on every road, also from the record of a run that was
    // killed before it told NetworkManager anything.
    void usersGlobalDnsComesBack_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("deactivated") << "deactivate";
        QTest::newRow("service stopped") << "stop";
        QTest::newRow("killed, next start") << "kill";
        QTest::newRow("killed before NetworkManager was told, next start") << "record only";
    }

    void usersGlobalDnsComesBack()
    {
        if (resolved)
            QSKIP("NetworkManager only");
        QFETCH(QString, road);
        QVERIFY(setGlobalDns({ "192.0.2.77" }, { "user.example" }));
        QCOMPARE(globalDns(), usersGlobalDns);
        // On the kill road this process never hands over. Its dns object only reads the killed
        // process's record.
        if (road == QLatin1String("kill")) {
            HandOverProcess crashed;
            QVERIFY(crashed.start(tunnel, { "10.8.0.1", "fd00::1" }));
            crashed.kill();
            verifyHandedOver();
            dns->restoreLeftovers();
        } else {
            handOver();
            verifyHandedOver();
            if (road == QLatin1String("deactivate")) {
                QVERIFY(dns->restoreResolvers());
            } else if (road == QLatin1String("stop")) {
                // Destroying the object plays the part of the service being stopped.
                dns.reset();
            } else {
                // The record is complete before NetworkManager is told: as a kill right then leaves it.
                const QByteArray record = readFile(statePath);
                // A proper give-back comes first, and the user's DNS must be back after it.
                // Writing the saved record again then leaves the host as a kill right after the
                // record was written would leave it.
                QVERIFY(dns->restoreResolvers());
                QVERIFY(QTest::qWaitFor([] { return !QFile::exists(statePath); }, 10000));
                QCOMPARE(globalDns(), usersGlobalDns);
                writeFile(statePath, record);
                dns->restoreLeftovers();
            }
        }
        // Every road ends the same way: no record, and the user's global DNS exactly as it was
        // set.
        QVERIFY(QTest::qWaitFor([] { return !QFile::exists(statePath); }, 10000));
        QCOMPARE(globalDns(), usersGlobalDns);
        // The user's own setting must not be taken for a later change by an administrator.
        QVERIFY2(!DnsLog::has(QStringLiteral("has changed since the hand-over")),
            qPrintable(DnsLog::lines().join('\n')));
    }

    // What the administrator sets while the tunnel is up stays; the warning tells what was there.
    void administratorsLaterGlobalDnsStays()
    {
        if (resolved)
            QSKIP("NetworkManager only");
        QVERIFY(setGlobalDns({ "192.0.2.77" }, { "user.example" }));
        handOver();
        // A change made while the tunnel is up. The hand-over must not undo it.
        QVERIFY(setGlobalDns({ "192.0.2.88" }, {}));
        const QString theirs = globalDns();
        // The give-back leaves the administrator's value in place and only logs what was there
        // before.
        QVERIFY(dns->restoreResolvers());
        QVERIFY(QTest::qWaitFor([] { return !QFile::exists(statePath); }, 10000));
        QCOMPARE(globalDns(), theirs);
        // The warning shows the earlier setting as compact JSON with the search list given as
        // XXXXXXXX. The next check proves the search domain's real name reaches no log line.
        QVERIFY2(DnsLog::has(QStringLiteral(
                     R"(NetworkManager's global DNS has changed since the hand-over and is left as it is; )"
                     R"(before the hand-over it was {\"domains\":{\"*\":{\"servers\":[\"192.0.2.77\"]}},)"
                     R"(\"searches\":[\"XXXXXXXX\"]})")),
            qPrintable(DnsLog::lines().join('\n')));
        QVERIFY(!DnsLog::has(QStringLiteral("user.example")));
    }

    // A global DNS in NetworkManager's configuration files cannot be replaced over D-Bus: the host
    // connects through resolv.conf, and nothing of NetworkManager is recorded. A record of an older
    // run that only named NetworkManager meets the same refusal: it is done with, at the start and
    // at the next connect.
    void globalDnsInConfigurationFiles_data()
    {
        QTest::addColumn<bool>("olderRecord");
        QTest::newRow("fresh host") << false;
        QTest::newRow("record of an older run") << true;
    }

    void globalDnsInConfigurationFiles()
    {
        if (resolved)
            QSKIP("NetworkManager only");
        QFETCH(bool, olderRecord);
        // A drop-in file in the sandbox's NetworkManager conf.d that sets a global DNS server over
        // D-Bus's head.
        const QString conf
            = qEnvironmentVariable("NORVANE_SANDBOX_DIR") + QStringLiteral("/nm/conf.d/90-global-dns.conf");
        writeFile(conf, "[global-dns-domain-*]\nservers=192.0.2.99\n");
        // Runs on every way out of the test. It removes the file, reloads, and waits until the
        // global DNS is empty again, so later tests start clean.
        const auto removeConf = qScopeGuard([&] {
            QFile::remove(conf);
            reloadNetworkManager();
            QVERIFY(QTest::qWaitFor([] { return globalDns() == QLatin1String("a{sv} 0"); }, 10000));
        });
        // Both the property and resolv.conf must show the file's server before the test goes on.
        // Otherwise the hand-over could still meet the host without it.
        QVERIFY(reloadNetworkManager());
        QVERIFY(QTest::qWaitFor([] { return globalDns().contains(QLatin1String("192.0.2.99")); }, 10000));
        QVERIFY(QTest::qWaitFor(
            [] { return readFile(QStringLiteral("/etc/resolv.conf")).contains("nameserver 192.0.2.99"); },
            10000));
        // Snapshot for the byte-for-byte comparison after the give-back.
        const QByteArray before = readFile(QStringLiteral("/etc/resolv.conf"));

        // A record that names only NetworkManager.
        const QByteArray older = R"({"backend":"networkmanager","bootId":""})";
        if (olderRecord) {
            // At the start, restoreLeftovers must drop this record without claiming NetworkManager
            // kept the DNS. It is then written again, so the connect meets it too.
            writeFile(statePath, older);
            dns->restoreLeftovers();
            QVERIFY2(QTest::qWaitFor([] { return !QFile::exists(statePath); }, 10000),
                qPrintable(DnsLog::lines().join('\n')));
            QVERIFY(!DnsLog::has(QStringLiteral("NetworkManager kept our DNS")));
            writeFile(statePath, older);
        }
        // The hand-over still succeeds by writing resolv.conf itself. The refusal is logged
        // exactly once, even when the older record was met as well.
        QVERIFY2(::handOver(*dns, tunnel, servers()), qPrintable(DnsLog::lines().join('\n')));
        QCOMPARE(DnsLog::count(QStringLiteral("is set in its configuration files")), 1);
        QVERIFY(DnsLog::has(QStringLiteral("DNS through /etc/resolv.conf")));
        QVERIFY(readFile(QStringLiteral("/etc/resolv.conf")).contains("nameserver 10.8.0.1"));
        // The record names resolvconf and holds no waiting NetworkManager record.
        const QJsonObject state = readState();
        QCOMPARE(state.value("backend").toString(), QStringLiteral("resolvconf"));
        QVERIFY(!state.contains("waitingRecords"));

        // Give-back restores resolv.conf byte for byte and removes the record, with no retry
        // scheduled.
        QVERIFY(dns->restoreResolvers());
        QCOMPARE(readFile(QStringLiteral("/etc/resolv.conf")), before);
        QVERIFY(!QFile::exists(statePath));
        QVERIFY(DnsLog::retryDelays().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDnsRealServices)
#include "tst_dnsrealservices.moc"

// The NetworkManager back end against a python-dbusmock stand-in of its global DNS configuration:
// refusals, a hung service, crashes and a record of another back end.
#include "dns/dnsnetworkmanager.h"
#include "dns/dnsutilslinux.h"
#include "dnstestsupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {
const QString resolvConf = QStringLiteral("/etc/resolv.conf");
const QString statePath = QStringLiteral("/var/lib/norvane/dns-state.json");
const QString backupPath = QStringLiteral("/var/lib/norvane/resolv.conf.backup");
const QString nm = QStringLiteral("org.freedesktop.NetworkManager");
const QString nmPath = QStringLiteral("/org/freedesktop/NetworkManager");
// What busctl prints for the property once it has been cleared: an empty dictionary.
const QString cleared = QStringLiteral("a{sv} 0");
// What busctl prints after our two servers are handed over: the catch-all domain "*" with the
// servers, and no options or searches.
const QString handedOver = QStringLiteral(
    R"(a{sv} 3 "domains" a{sv} 1 "*" a{sv} 1 "servers" as 2 "10.8.0.1" "fd00::1" "options" as 0 "searches" as 0)");

// Our servers in the property, as a run that was killed leaves them.
bool setNetworkManagerDns(const QList<QHostAddress>& servers)
{
    QStringList texts;
    for (const QHostAddress& server : servers)
        texts.append(server.toString());
    // The same shape the hand-over puts in: empty searches and options, and the servers under the
    // domain "*".
    const QVariantMap config {
        { QStringLiteral("searches"), QStringList() },
        { QStringLiteral("options"), QStringList() },
        { QStringLiteral("domains"),
            QVariantMap { { QStringLiteral("*"), QVariantMap { { QStringLiteral("servers"), texts } } } } },
    };
    QDBusMessage message = QDBusMessage::createMethodCall(
        nm, nmPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    // The value is wrapped in a QDBusVariant, so it goes as the variant that Properties.Set
    // expects.
    message << nm << QStringLiteral("GlobalDnsConfiguration") << QVariant::fromValue(QDBusVariant(config));
    return QDBusConnection::systemBus().call(message, QDBus::Block, 5000).type()
        == QDBusMessage::ReplyMessage;
}
} // namespace

class TestDnsNetworkManager : public QObject {
    Q_OBJECT

private:
    // One mock, restarted for every test in init.
    MockService mock { nm, QStringLiteral("networkmanagermock.py") };
    // Held by pointer so that a test, init or cleanup can destroy the DNS object at a chosen
    // moment and so trigger the give-back its destruction runs.
    std::unique_ptr<DnsUtilsLinux> dns;
    // The sandbox's pristine resolv.conf; every test starts from it and most end by comparing with
    // it.
    QByteArray original;

    QList<QHostAddress> servers() const { return { QHostAddress("10.8.0.1"), QHostAddress("fd00::1") }; }
    QString globalDns() const
    {
        return busProperty(nm, nmPath, nm, QStringLiteral("GlobalDnsConfiguration"));
    }
    // True once neither the state record nor the backup is left: the give-back has completed.
    bool noRecord() const { return !QFile::exists(statePath) && !QFile::exists(backupPath); }

private slots:
    void initTestCase()
    {
        // Installed before any DnsUtilsLinux is made, so its first lines are kept.
        DnsLog::install();
        QVERIFY2(
            !qEnvironmentVariableIsEmpty("NORVANE_SANDBOX_DIR"), "runs only inside tests/support/sandbox.sh");
        original
            = readFile(qEnvironmentVariable("NORVANE_SANDBOX_DIR") + QStringLiteral("/resolv.conf.orig"));
    }

    void init()
    {
        // The old object goes before the files are reset, so its give-back cannot rewrite them
        // afterwards.
        dns.reset();
        QFile::remove(statePath);
        QFile::remove(backupPath);
        writeFile(resolvConf, original);
        // The mock is on the bus before the new DNS object is made.
        QVERIFY(mock.start());
        dns = std::make_unique<DnsUtilsLinux>(nullptr);
        // Cleared last, so the log holds only the lines of this test.
        DnsLog::clear();
    }

    void cleanup()
    {
        // A paused mock is resumed before the DNS object is destroyed, so the give-back run by its
        // destruction is answered.
        mock.resume();
        dns.reset();
        mock.stop();
    }

    void handOverAndGiveBack()
    {
        QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
        QVERIFY(DnsLog::has(QStringLiteral("DNS through NetworkManager")));
        QCOMPARE(globalDns(), handedOver);
        QCOMPARE(readState().value("backend").toString(), QStringLiteral("networkmanager"));
        // The NetworkManager back end leaves resolv.conf untouched.
        QCOMPARE(readFile(resolvConf), original);

        QVERIFY(dns->restoreResolvers());
        // The give-back finishes through the event loop; the records disappear only once it has.
        QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
        QCOMPARE(globalDns(), cleared);
    }

    void backendChoice_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("rcManager");
        QTest::addColumn<bool>("networkManager");
        // Only the default and dnsmasq modes with a managed rc-manager choose NetworkManager;
        // every other row falls back to resolv.conf.
        QTest::newRow("default, file") << "default"
                                       << "file" << true;
        QTest::newRow("default, symlink") << "default"
                                          << "symlink" << true;
        QTest::newRow("dnsmasq, file") << "dnsmasq"
                                       << "file" << true;
        QTest::newRow("through systemd-resolved") << "systemd-resolved"
                                                  << "file" << false;
        QTest::newRow("mode none") << "none"
                                   << "file" << false;
        QTest::newRow("mode empty") << ""
                                    << "file" << false;
        QTest::newRow("rc-manager unmanaged") << "default"
                                              << "unmanaged" << false;
        // A null mode, unlike the empty one above, stops the mock: NetworkManager is not on the
        // bus at all.
        QTest::newRow("not on the bus") << QString() << QString() << false;
    }

    void backendChoice()
    {
        QFETCH(QString, mode);
        QFETCH(QString, rcManager);
        QFETCH(bool, networkManager);
        if (mode.isNull())
            mock.stop();
        else
            QVERIFY(mock.start(QJsonObject { { "mode", mode }, { "rcManager", rcManager } }));
        // The hand-over succeeds through either back end; the two log lines tell which one was
        // used.
        QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
        QCOMPARE(DnsLog::has(QStringLiteral("DNS through NetworkManager")), networkManager);
        QCOMPARE(DnsLog::has(QStringLiteral("DNS through /etc/resolv.conf")), !networkManager);
        QVERIFY(dns->restoreResolvers());
        QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
        QCOMPARE(readFile(resolvConf), original);
    }

    void givenBackAfterTheServiceEnds_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("killed, given back at the next start") << true;
        QTest::newRow("destroyed while handed over") << false;
    }

    void givenBackAfterTheServiceEnds()
    {
        QFETCH(bool, killed);
        if (killed) {
            // Killed after its report, the helper leaves the property and the record as a crash
            // would.
            HandOverProcess crashed;
            QVERIFY(crashed.start(QStringLiteral("norvane0"), { "10.8.0.1", "fd00::1" }));
            crashed.kill();
            QCOMPARE(globalDns(), handedOver);
            // The give-back a restarted service runs, from the record the killed helper left.
            dns->restoreLeftovers();
            QVERIFY(DnsLog::has(QStringLiteral("Restoring DNS left by an earlier run: networkmanager")));
        } else {
            QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
            // Destroyed while the servers are in, the object gives them back itself.
            dns.reset();
        }
        QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
        QCOMPARE(globalDns(), cleared);
    }

    void refusedThenRetriedUntilGivingUp()
    {
        // From here on the mock refuses every Set.
        QVERIFY(mock.control(QStringLiteral("Refuse")));
        QVERIFY(!handOver(*dns, QStringLiteral("norvane0"), servers()));
        QVERIFY(DnsLog::has(QStringLiteral("NetworkManager refused the DNS servers: no such property")));
        // A refusal changed nothing, and a record of it would only make every give-back retry.
        QVERIFY(noRecord());
        QVERIFY(dns->restoreResolvers());
        QVERIFY(DnsLog::retryDelays().isEmpty());

        // Refused once the servers are in: the give-back retries until it gives up.
        QVERIFY(mock.control(QStringLiteral("Accept")));
        QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
        QVERIFY(mock.control(QStringLiteral("Refuse")));
        QVERIFY(dns->restoreResolvers());
        QVERIFY2(
            QTest::qWaitFor(
                [] { return DnsLog::has(QStringLiteral("Giving up restoring the DNS for now")); }, 20000),
            qPrintable(DnsLog::lines().join('\n')));
        // Doubling from 5 s up to 60 s, then 60 s until ten retries have been made.
        QCOMPARE(DnsLog::retryDelays(), (QList<int> { 5, 10, 20, 40, 60, 60, 60, 60, 60, 60 }));
        // Eleven refusals: the first attempt and the ten retries.
        QCOMPARE(DnsLog::count(QStringLiteral("NetworkManager kept our DNS:")), 11);
        // After giving up, the record stays for a later start.
        QCOMPARE(readState().value("backend").toString(), QStringLiteral("networkmanager"));
    }

    void destroyedWhileRefusedKeepsTheRecord()
    {
        QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
        QVERIFY(mock.control(QStringLiteral("Refuse")));
        dns.reset();
        // The give-back's own pass goes through the event loop, which runs no more: the final
        // attempt is the one that answers, and the record waits for the next start.
        QCOMPARE(DnsLog::count(QStringLiteral("NetworkManager kept our DNS:")), 1);
        QCOMPARE(readState().value("backend").toString(), QStringLiteral("networkmanager"));
    }

    // A hung NetworkManager stalls nothing: the give-back waits for it through the event loop, and
    // is retried once the Get has timed out.
    void hungServiceTimesOutAndIsRetried()
    {
        QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
        mock.pause();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(dns->restoreResolvers());
        // Under a second although the mock cannot answer: the call does not wait for the reply.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(QTest::qWaitFor(
            [] {
                // The D-Bus error of the call that timed out on the frozen mock.
                return DnsLog::has(QStringLiteral("NetworkManager kept our DNS: Did not receive a reply"));
            },
            10000));
        mock.resume();
        QVERIFY(
            QTest::qWaitFor([] { return DnsLog::has(QStringLiteral("DNS restored at retry 1")); }, 10000));
        QCOMPARE(DnsLog::retryDelays(), QList<int> { 5 });
        QCOMPARE(globalDns(), cleared);
        QVERIFY(noRecord());
    }

    void recordOfAnotherBackendComesFirst_data()
    {
        QTest::addColumn<bool>("resolvConfRecorded");
        QTest::newRow("resolv.conf record given back before NetworkManager takes over") << true;
        QTest::newRow("NetworkManager record kept while NetworkManager is gone") << false;
    }

    void recordOfAnotherBackendComesFirst()
    {
        QFETCH(bool, resolvConfRecorded);
        if (resolvConfRecorded) {
            mock.stop();
            // With no NetworkManager on the bus, the first hand-over writes resolv.conf.
            QVERIFY(handOver(*dns, QStringLiteral("norvane0"), { QHostAddress("10.9.0.1") }));
            QVERIFY(readFile(resolvConf) != original);
            QVERIFY(mock.start());
            QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
            // The resolv.conf record was given back before the NetworkManager hand-over, so its
            // backup is gone and only the NetworkManager record is left.
            QCOMPARE(readFile(resolvConf), original);
            QVERIFY(!QFile::exists(backupPath));
            QCOMPARE(readState().value("backend").toString(), QStringLiteral("networkmanager"));
            QCOMPARE(globalDns(), handedOver);
        } else {
            // Gone with our servers in its configuration: connecting through resolv.conf still
            // works, and the record waits for NetworkManager beside the new one.
            QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
            mock.stop();
            QVERIFY(handOver(*dns, QStringLiteral("norvane0"), { QHostAddress("10.9.0.1") }));
            QVERIFY(DnsLog::has(QStringLiteral("DNS through /etc/resolv.conf")));
            QVERIFY(DnsLog::has(QStringLiteral("The DNS held through networkmanager stays recorded")));
            // The new hand-over's record is the resolv.conf one; the NetworkManager record waits
            // in waitingRecords.
            QCOMPARE(readState().value("backend").toString(), QStringLiteral("resolvconf"));
            QCOMPARE(readState().value("waitingRecords").toArray().size(), 1);
            // NetworkManager keeps a global configuration across its restarts.
            QVERIFY(mock.start());
            // The restarted mock starts empty, so the servers are put back as a real
            // NetworkManager would have kept them.
            QVERIFY(setNetworkManagerDns(servers()));
        }
        // One give-back clears both records: the property is cleared and resolv.conf is restored.
        QVERIFY(dns->restoreResolvers());
        QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
        QCOMPARE(globalDns(), cleared);
        QCOMPARE(readFile(resolvConf), original);
    }

    // What the property held before the first of two hand-overs comes back; a record that an older
    // run left names nothing earlier, and the give-back clears the property as that run would have,
    // at the start and at the next connect alike.
    void earlierGlobalDnsAcrossRecords_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("second hand-over before the give-back") << "second hand-over";
        QTest::newRow("record of an older run, next start") << "older run, start";
        QTest::newRow("record of an older run, next connect") << "older run, connect";
    }

    void earlierGlobalDnsAcrossRecords()
    {
        QFETCH(QString, road);
        // The user's own global DNS as busctl prints it: a single search domain.
        const QString users = QStringLiteral(R"(a{sv} 1 "searches" as 1 "user.example")");
        if (road.startsWith(QLatin1String("older run"))) {
            QVERIFY(setNetworkManagerDns(servers()));
            // A hand-written record that names the NetworkManager back end and holds no earlier
            // property value.
            writeFile(statePath, R"({"backend":"networkmanager","bootId":""})");
            if (road.endsWith(QLatin1String("start"))) {
                dns->restoreLeftovers();
            } else {
                // A new connect while that record is left, then its give-back.
                QVERIFY(handOver(*dns, QStringLiteral("norvane0"), { QHostAddress("10.9.0.1") }));
                QVERIFY(dns->restoreResolvers());
            }
            QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
            // Cleared rather than restored, since the record names no earlier value.
            QCOMPARE(globalDns(), cleared);
        } else {
            QVERIFY(runCommand(QStringLiteral("busctl"),
                { "--system", "set-property", nm, nmPath, nm, "GlobalDnsConfiguration", "a{sv}", "1",
                    "searches", "as", "1", "user.example" }));
            QCOMPARE(globalDns(), users);
            QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
            // The second hand-over must keep the value saved by the first, not save our own
            // servers as the earlier value.
            QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
            QCOMPARE(globalDns(), handedOver);
            QVERIFY(dns->restoreResolvers());
            QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
            // The value from before the first hand-over comes back.
            QCOMPARE(globalDns(), users);
        }
    }

    // NetworkManager applies our Set only after the give-back has read the property, which still
    // holds the user's value: answered after its time-out (a failed activation's clean-up), or
    // within it while the user deactivates. The user's global DNS comes back either way.
    void lateSetStillGivenBack_data()
    {
        QTest::addColumn<uint>("delayMs");
        QTest::addColumn<bool>("timedOut");
        // The delay against the 3000 ms each hand-over call has: 4000 ms times the Set out, 2500
        // ms answers it within time.
        QTest::newRow("answered after the time-out") << 4000u << true;
        QTest::newRow("deactivated while the Set waits") << 2500u << false;
    }

    void lateSetStillGivenBack()
    {
        QFETCH(uint, delayMs);
        QFETCH(bool, timedOut);
        QVERIFY(runCommand(QStringLiteral("busctl"),
            { "--system", "set-property", nm, nmPath, nm, "GlobalDnsConfiguration", "a{sv}", "1", "searches",
                "as", "1", "user.example" }));
        const QString users = globalDns();
        // The mock holds its reply to the next Set for the given milliseconds.
        QVERIFY(mock.control(QStringLiteral("AnswerNextSetLate"), { delayMs }));
        if (timedOut) {
            QVERIFY(!handOver(*dns, QStringLiteral("norvane0"), servers()));
            QVERIFY(DnsLog::has(
                QStringLiteral("NetworkManager refused the DNS servers: Did not receive a reply")));
        } else {
            // updateResolvers returns before the Set is answered; the hand-over stays pending.
            QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), servers()));
            // The record is written in the same turn as the Set is sent.
            QVERIFY(QTest::qWaitFor([] { return readState().contains("earlierGlobalDns"); }, 5000));
            QVERIFY(dns->handOverPending());
            // The test expects the mock's Settled to fail while the delayed Set is still
            // outstanding.
            QVERIFY(!mock.control(QStringLiteral("Settled")));
        }
        // Both roads leave a NetworkManager record, even the hand-over that timed out.
        QCOMPARE(readState().value("backend").toString(), QStringLiteral("networkmanager"));
        QVERIFY(dns->restoreResolvers());
        QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
        // Waits until the late Set has landed, and only then checks that the user's value is back.
        QVERIFY(QTest::qWaitFor([this] { return mock.control(QStringLiteral("Settled")); }, 10000));
        QCOMPARE(globalDns(), users);
    }

    // The record is made before NetworkManager is told; when it cannot be made, nothing is sent.
    void stateWriteFailsNothingChanges()
    {
        // A directory at the record's path makes the record impossible to write.
        QVERIFY(QDir().mkdir(statePath));
        QVERIFY(!handOver(*dns, QStringLiteral("norvane0"), servers()));
        // Removed here, since init's QFile::remove cannot delete a directory.
        QVERIFY(QDir().rmdir(statePath));
        // The property was never changed.
        QCOMPARE(globalDns(), cleared);
    }

    // A retry still waiting when the tunnel is handed the DNS again must not clear it under the tunnel.
    void pendingRetryCancelledByANewHandOver()
    {
        QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
        QVERIFY(mock.control(QStringLiteral("Refuse")));
        QVERIFY(dns->restoreResolvers());
        QVERIFY(QTest::qWaitFor([] { return !DnsLog::retryDelays().isEmpty(); }, 10000));
        // The refused give-back has scheduled its first retry, 5 s out.
        QCOMPARE(DnsLog::retryDelays(), QList<int> { 5 });
        QVERIFY(mock.control(QStringLiteral("Accept")));
        QVERIFY(handOver(*dns, QStringLiteral("norvane0"), servers()));
        // Timers fire in the order they fall due: once this one has, the retry would have run.
        QTimer witness;
        witness.setSingleShot(true);
        // A precise timer is not moved by the slack of coarse timers, so it falls due in its own
        // order.
        witness.setTimerType(Qt::PreciseTimer);
        QSignalSpy fired(&witness, &QTimer::timeout);
        witness.start(200);
        QVERIFY(fired.wait(10000));
        QCOMPARE(globalDns(), handedOver);
        // Still the one refusal of the first give-back: the retry did not run after the new
        // hand-over.
        QCOMPARE(DnsLog::count(QStringLiteral("NetworkManager kept our DNS:")), 1);
    }
};

// A QCoreApplication without a GUI: the event loop carries the D-Bus replies and the retry timers.
QTEST_GUILESS_MAIN(TestDnsNetworkManager)
#include "tst_dnsnetworkmanager.moc"

// The systemd-resolved back end against a python-dbusmock stand-in that records every call: the
// cases a real systemd-resolved cannot be made to show (refusals, a hung service, crashes).
#include "dns/dnsstatefile.h"
#include "dns/dnsutilslinux.h"
#include "dnstestsupport.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {
// The test writes and replaces this file to steer which back end the DNS object picks; init puts a
// stub-resolver line in it before every case.
const QString resolvConf = QStringLiteral("/etc/resolv.conf");
// Its existence means links are still recorded as taken: noRecord checks for it, and several cases
// wait for it to vanish as the sign that a give-back has finished.
const QString statePath = QStringLiteral("/var/lib/norvane/dns-state.json");
const QString tunnel = QStringLiteral("norvane0");
// The two ends of one veth pair made in initTestCase: the first plays the uplink whose default
// route and "~." are taken, and the second is a link that must be left alone unless a case gives
// it state.
const QString other = QStringLiteral("nvveth0");
const QString peer = QStringLiteral("nvveth1");

// One entry of a link's domain list as the mock carries it; the expected call strings show it as
// "(name routingOnly)", so "(. true)" is the "~." routing domain the log lines name.
struct MockDomain {
    QString domain;
    bool routingOnly = false;
};
} // namespace

// Lets a list of these be wrapped in a QVariant in setLink; initTestCase registers it with D-Bus
// as well.
Q_DECLARE_METATYPE(MockDomain)

QDBusArgument& operator<<(QDBusArgument& argument, const MockDomain& domain)
{
    // Marshalled as a D-Bus structure of a string, then a bool; operator>> below reads the fields
    // back in the same order.
    argument.beginStructure();
    argument << domain.domain << domain.routingOnly;
    argument.endStructure();
    return argument;
}

// Needed alongside operator<< for qDBusRegisterMetaType; the field order must match the writer's.
const QDBusArgument& operator>>(const QDBusArgument& argument, MockDomain& domain)
{
    argument.beginStructure();
    argument >> domain.domain >> domain.routingOnly;
    argument.endStructure();
    return argument;
}

// Each case starts from init with a fresh mock, a fresh DnsUtilsLinux and a stub resolv.conf;
// cleanup resumes the mock before destroying the DNS object.
class TestDnsResolved : public QObject {
    Q_OBJECT

private:
    // The mock owns the resolve1 name on the system bus: control sends it test commands (SetLink,
    // Refuse, ForgetRecorded), pause and resume make it hang or answer again, and recorded returns
    // the calls it received, one string each.
    MockService mock { QStringLiteral("org.freedesktop.resolve1"), QStringLiteral("resolvedmock.py") };
    // Held by pointer so init can build it after the mock is up and cases can destroy it at a
    // chosen moment, which runs the final give-back.
    std::unique_ptr<DnsUtilsLinux> dns;
    // Interface indexes read once in initTestCase; they are the link numbers in the mock's
    // recorded calls, put into expected strings by t().
    int tunnelIndex = 0;
    int otherIndex = 0;
    int peerIndex = 0;

    // One IPv4 and one IPv6 server; the expected SetLinkDNS call shows them as address family 2
    // and 10, each with its address bytes.
    QList<QHostAddress> servers() const { return { QHostAddress("10.8.0.1"), QHostAddress("fd00::1") }; }

    // Sets the mock's own view of a link: whether it holds the default route, and its domain list;
    // returns whether the mock accepted the command.
    bool setLink(int index, bool defaultRoute, const QList<MockDomain>& domains)
    {
        return mock.control(QStringLiteral("SetLink"), { index, defaultRoute, QVariant::fromValue(domains) });
    }

    // The other link holds both the default route and "~." next to a search domain; "lo" holds both
    // too and must never be taken; the peer has "." only as a search domain.
    void giveOtherLinksTheirState()
    {
        QVERIFY(setLink(otherIndex, true, { { "corp.example", false }, { ".", true } }));
        // Index 1 is mapped to "lo" in init's link table.
        QVERIFY(setLink(1, true, { { ".", true } }));
        QVERIFY(setLink(peerIndex, false, { { ".", false } }));
    }

    // Polls until at least count calls are recorded or 10 s pass, and returns the last record
    // either way; callers that drop the result use it only as a wait.
    QStringList waitForRecorded(int count)
    {
        QStringList calls;
        (void)QTest::qWaitFor(
            [&] {
                calls = mock.recorded();
                return calls.size() >= count;
            },
            10000);
        return calls;
    }

    // Every capital "T" becomes the tunnel index and every "V" the other link's index; with tunnel
    // 5 and other 7, "SetLinkDomains V [...]" becomes "SetLinkDomains 7 [...]". The method names
    // used here contain neither capital letter.
    QString t(const char* text) const
    {
        return QString::fromLatin1(text)
            .replace(QLatin1String("T"), QString::number(tunnelIndex))
            .replace(QLatin1String("V"), QString::number(otherIndex));
    }

    bool noRecord() const { return !QFile::exists(statePath); }

private slots:
    void initTestCase()
    {
        // Must come before any setLink call marshals a domain list.
        qDBusRegisterMetaType<MockDomain>();
        qDBusRegisterMetaType<QList<MockDomain>>();
        DnsLog::install();
        QVERIFY2(
            !qEnvironmentVariableIsEmpty("NORVANE_SANDBOX_DIR"), "runs only inside tests/support/sandbox.sh");
        // The devices are made once and kept for every case; their indexes stay valid throughout.
        QVERIFY(makeTun(tunnel));
        QVERIFY(makeVethPair(other, peer));
        tunnelIndex = interfaceIndexOf(tunnel);
        otherIndex = interfaceIndexOf(other);
        peerIndex = interfaceIndexOf(peer);
    }

    void init()
    {
        dns.reset();
        // No case may start with a record of links left by an earlier case.
        QFile::remove(statePath);
        // The stub address makes the resolved back end the one chosen, as backendChoice shows.
        writeFile(resolvConf, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
        // The mock learns the link names by index, including "lo" at index 1.
        const QJsonObject links { { QString::number(tunnelIndex), tunnel },
            { QString::number(otherIndex), other }, { QString::number(peerIndex), peer },
            { QStringLiteral("1"), QStringLiteral("lo") } };
        // serviceAbsent needs resolve1 off the bus, so the mock is not started for it.
        if (QByteArray(QTest::currentTestFunction()) != "serviceAbsent")
            QVERIFY(mock.start(QJsonObject { { "links", links } }));
        // Built after the mock is up; hungServiceTimesOut builds its own while the mock is paused.
        dns = std::make_unique<DnsUtilsLinux>(nullptr);
        // Drops lines logged during construction so DnsLog checks see only the case's own lines.
        DnsLog::clear();
    }

    void cleanup()
    {
        // Resume first: a still-paused mock would make the final give-back in dns.reset() wait out
        // its timeouts.
        mock.resume();
        dns.reset();
        mock.stop();
    }

    // The hand-over gives the tunnel its servers, default route and "~." first, then takes both
    // from the other link only, keeping its search domain, and flushes. The give-back reverts the
    // tunnel, flushes, and hands the other link its route and full domain list back.
    void handOverAndGiveBack()
    {
        giveOtherLinksTheirState();
        QVERIFY(handOver(*dns, tunnel, servers()));
        const QStringList expected {
            t("SetLinkDNS T [(2 [10 8 0 1]) (10 [253 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1])]"),
            t("SetLinkDefaultRoute T true"),
            t("SetLinkDomains T [(. true)]"),
            t("SetLinkDefaultRoute V false"),
            t("SetLinkDomains V [(corp.example false)]"),
            t("FlushCaches"),
        };
        // Exact comparison: an extra call or a different order fails the case.
        QCOMPARE(waitForRecorded(expected.size()), expected);
        QVERIFY(DnsLog::has(QStringLiteral("Taking the DNS default route from nvveth0")));
        QVERIFY(DnsLog::has(QStringLiteral("Taking the ~. domain from nvveth0")));
        QVERIFY(!DnsLog::has(QStringLiteral("from lo")));
        QVERIFY(!DnsLog::has(QStringLiteral("from nvveth1")));
        const QJsonObject state = readState();
        QCOMPARE(state.value("backend").toString(), QStringLiteral("resolved"));
        QCOMPARE(state.value("defaultRouteLinks").toArray(), QJsonArray { other });
        QCOMPARE(state.value("rootDomainLinks").toArray(), QJsonArray { other });

        // Clears the record so the give-back's calls are compared on their own.
        QVERIFY(mock.control(QStringLiteral("ForgetRecorded")));
        QVERIFY(dns->restoreResolvers());
        // The record's removal marks the end of the asynchronous give-back.
        QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
        const QStringList givenBack {
            t("RevertLink T"),
            t("FlushCaches"),
            t("SetLinkDefaultRoute V true"),
            t("SetLinkDomains V [(corp.example false) (. true)]"),
        };
        QCOMPARE(waitForRecorded(givenBack.size()), givenBack);
        QVERIFY(DnsLog::has(QStringLiteral("the DNS default route of nvveth0 back")));
        QVERIFY(DnsLog::has(QStringLiteral("the ~. domain of nvveth0 back")));
        // The give-back must succeed at its first attempt.
        QVERIFY(!DnsLog::has(QStringLiteral("DNS restored at retry")));
    }

    void takeOverRepeatsWhileHandedOver()
    {
        giveOtherLinksTheirState();
        QVERIFY(handOver(*dns, tunnel, servers()));
        // Other software gives the link its default route back; the next pass takes it again.
        QVERIFY(setLink(otherIndex, true, { { "corp.example", false } }));
        // Waits for a later pass to take the route again.
        QVERIFY(QTest::qWaitFor(
            [] { return DnsLog::count(QStringLiteral("Taking the DNS default route from nvveth0")) == 2; },
            15000));
        QCOMPARE(readState().value("defaultRouteLinks").toArray(), QJsonArray { other });
        QCOMPARE(DnsLog::count(QStringLiteral("Taking the ~. domain from nvveth0")), 1);
    }

    // Rows: how the hand-over ends, and whether the other link's route and domains must come back.
    void givenBackAfterTheServiceEnds_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("linksGivenBack");
        QTest::newRow("killed, given back at the next start") << "killed" << true;
        QTest::newRow("destroyed while handed over") << "destroyed" << true;
        QTest::newRow("record of an earlier boot") << "earlier boot" << false;
    }

    void givenBackAfterTheServiceEnds()
    {
        QFETCH(QString, how);
        QFETCH(bool, linksGivenBack);
        giveOtherLinksTheirState();
        if (how == QLatin1String("killed")) {
            // A separate process does the hand-over, so its record is left behind when it is
            // killed, and this process's restoreLeftovers must give the links back.
            HandOverProcess crashed;
            QVERIFY(crashed.start(tunnel, { "10.8.0.1" }));
            // The hand-over's last calls may still be on the bus when it returns; one that reached
            // resolved after the give-back had read the link would take "~." from it again.
            waitForRecorded(6);
            crashed.kill();
            QVERIFY(mock.control(QStringLiteral("ForgetRecorded")));
            dns->restoreLeftovers();
            QVERIFY(DnsLog::has(QStringLiteral("Restoring DNS left by an earlier run: resolved")));
        } else if (how == QLatin1String("destroyed")) {
            QVERIFY(handOver(*dns, tunnel, servers()));
            waitForRecorded(6);
            QVERIFY(mock.control(QStringLiteral("ForgetRecorded")));
            // No event loop runs after this: the links come back through the final blocking calls.
            dns.reset();
        } else {
            // The boot id differs from the current one, so the links are not given back, yet the
            // record must still be removed; recordedLinksGivenBack uses currentBootId() for a
            // record that is acted on.
            writeFile(statePath,
                R"({"backend":"resolved","bootId":"an earlier boot",)"
                R"("defaultRouteLinks":["nvveth0"],"rootDomainLinks":["nvveth0"]})");
            QVERIFY(mock.control(QStringLiteral("ForgetRecorded")));
            dns->restoreLeftovers();
        }
        QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
        const QStringList calls = mock.recorded();
        // Only presence is checked; other calls may also be recorded.
        QCOMPARE(calls.contains(t("SetLinkDefaultRoute V true")), linksGivenBack);
        QCOMPARE(calls.contains(t("SetLinkDomains V [(corp.example false) (. true)]")), linksGivenBack);
    }

    void serviceAbsent()
    {
        // With no service on the bus the hand-over fails, yet restoreResolvers still succeeds and
        // leaves no record.
        QVERIFY(!handOver(*dns, tunnel, servers()));
        QVERIFY(DnsLog::has(
            QStringLiteral("/etc/resolv.conf belongs to systemd-resolved, which  is not on the bus")));
        QVERIFY(DnsLog::has(QStringLiteral("systemd-resolved refused the DNS servers:")));
        QVERIFY(dns->restoreResolvers());
        QVERIFY(noRecord());
    }

    void hungServiceTimesOut()
    {
        // The old object is destroyed before the pause so its give-back does not meet the hung
        // service.
        dns.reset();
        mock.pause();
        QElapsedTimer clock;
        clock.start();
        // Created while the service hangs: nothing may wait for it without our bound.
        dns = std::make_unique<DnsUtilsLinux>(nullptr);
        QVERIFY(!handOver(*dns, tunnel, servers()));
        const qint64 elapsed = clock.elapsed();
        mock.resume();
        QVERIFY(DnsLog::has(QStringLiteral("systemd-resolved refused the DNS servers:")));
        // Our own 3000 ms bound (the bus library's coarse timer may fire a little early), not the
        // bus's 25 s default.
        QVERIFY(DnsLog::has(QStringLiteral("Did not receive a reply")));
        // 2500 leaves room for the early timer below 3000; anything from 25000 up would mean the
        // bus default was used.
        QVERIFY2(elapsed >= 2500 && elapsed < 25000, qPrintable(QString::number(elapsed)));
    }

    void finalGiveBackKeepsToItsBudget()
    {
        giveOtherLinksTheirState();
        // The peer gets the default route with no domains, so two links are recorded and two
        // give-backs must fail.
        QVERIFY(setLink(peerIndex, true, {}));
        QVERIFY(handOver(*dns, tunnel, servers()));
        QCOMPARE(readState().value("defaultRouteLinks").toArray().size(), 2);
        mock.pause();
        QElapsedTimer clock;
        clock.start();
        // Destruction runs the final blocking give-back against the paused mock.
        dns.reset();
        const qint64 elapsed = clock.elapsed();
        mock.resume();
        // The first call waits out (nearly) the whole 8000 ms. How many of the later calls still go
        // out depends on how early the bus library's coarse timer returns, which is not ours to bound;
        // what is ours: the budget, and every recorded link and the domain query ending as a failure.
        QVERIFY2(elapsed >= 7000 && elapsed < 11000, qPrintable(QString::number(elapsed)));
        QCOMPARE(DnsLog::count(QStringLiteral("Cannot give back the DNS default route of nvveth")), 2);
        QCOMPARE(DnsLog::count(QStringLiteral("Cannot read the DNS domains:")), 1);
        const int unanswered = DnsLog::count(QStringLiteral("Did not receive a reply"));
        QVERIFY2(unanswered >= 1 && unanswered <= 3, qPrintable(QString::number(unanswered)));
        // A give-back that failed keeps the record for a later run.
        QCOMPARE(readState().value("backend").toString(), QStringLiteral("resolved"));
    }

    void errorReplies_data()
    {
        QTest::addColumn<QString>("refused");
        QTest::addColumn<bool>("handedOver");
        QTest::addColumn<QString>("logged");
        // Refused servers fail the whole hand-over; a refused route or domain change still reports
        // it as handed over.
        QTest::newRow("servers refused")
            << "SetLinkDNS" << false
            << "systemd-resolved refused the DNS servers: SetLinkDNS refused by the test";
        QTest::newRow("default route refused")
            << "SetLinkDefaultRoute" << true
            << "SetLinkDefaultRoute failed: SetLinkDefaultRoute refused by the test";
        QTest::newRow("domains refused")
            << "SetLinkDomains" << true << "Error received from the DBus service";
    }

    void errorReplies()
    {
        QFETCH(QString, refused);
        QFETCH(bool, handedOver);
        QFETCH(QString, logged);
        // The mock answers every call of the named method with an error.
        QVERIFY(mock.control(QStringLiteral("Refuse"), { refused }));
        QCOMPARE(handOver(*dns, tunnel, servers()), handedOver);
        // The domains error may be logged after handOver has returned, hence the wait.
        QVERIFY2(QTest::qWaitFor([&] { return DnsLog::has(logged); }, 10000),
            qPrintable(DnsLog::lines().join('\n')));
    }

    void retriesThenGivesUp()
    {
        giveOtherLinksTheirState();
        QVERIFY(handOver(*dns, tunnel, servers()));
        QVERIFY(mock.control(QStringLiteral("Refuse"), { QStringLiteral("SetLinkDefaultRoute") }));
        // The give-back is started and reports success even though the route call will be refused.
        QVERIFY(dns->restoreResolvers());
        QVERIFY2(
            QTest::qWaitFor(
                [] { return DnsLog::has(QStringLiteral("Giving up restoring the DNS for now")); }, 20000),
            qPrintable(DnsLog::lines().join('\n')));
        // The delays double from 5 to a cap of 60, then repeat: ten retries.
        QCOMPARE(DnsLog::retryDelays(), (QList<int> { 5, 10, 20, 40, 60, 60, 60, 60, 60, 60 }));
        // Eleven failures: the first attempt plus the ten retries.
        QCOMPARE(DnsLog::count(QStringLiteral("Cannot give back the DNS default route of nvveth0")), 11);
        // The link not given back stays in the record.
        QCOMPARE(readState().value("defaultRouteLinks").toArray(), QJsonArray { other });
    }

    void backendChoice_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("linkTarget");
        QTest::addColumn<bool>("resolved");
        // Rows: resolv.conf content, a symlink target (empty means a plain file), and whether
        // resolved must be chosen. A null content leaves the link dangling, so only its target
        // path can select resolved.
        QTest::newRow("link into resolved's run folder, dangling")
            << QByteArray() << "/run/systemd/resolve/stub-resolv.conf" << true;
        QTest::newRow("stub address in a comment")
            << QByteArray("# nameserver 127.0.0.53\nnameserver 192.0.2.1\n") << QString() << true;
        QTest::newRow("second stub address") << QByteArray("nameserver 127.0.0.54\n") << QString() << true;
        QTest::newRow("link elsewhere without a stub address")
            << QByteArray("nameserver 192.0.2.1\n") << "/etc/resolv-elsewhere.conf" << false;
    }

    void backendChoice()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, linkTarget);
        QFETCH(bool, resolved);
        // Removes the stub file init wrote, so the row's own file or link takes its place.
        QFile::remove(resolvConf);
        if (linkTarget.isEmpty()) {
            writeFile(resolvConf, content);
        } else {
            // isNull, not isEmpty: only the null row skips writing the target.
            if (!content.isNull())
                writeFile(linkTarget, content);
            QVERIFY(QFile::link(linkTarget, resolvConf));
        }
        QVERIFY(handOver(*dns, tunnel, servers()));
        QCOMPARE(DnsLog::has(QStringLiteral("DNS through systemd-resolved")), resolved);
        QCOMPARE(DnsLog::has(QStringLiteral("DNS through /etc/resolv.conf")), !resolved);
        QVERIFY(dns->restoreResolvers());
        // For the file back end, the give-back must leave the linked file with the content it had.
        if (!resolved)
            QCOMPARE(readFile(linkTarget), content);
    }

    // A server switch gives the DNS back and hands it over again at once: the old pass's "Domains"
    // reply, arriving after that, must not hand "~." back to the uplink under the tunnel.
    void oldReplyAfterASwitchChangesNothing()
    {
        giveOtherLinksTheirState();
        QVERIFY(handOver(*dns, tunnel, servers()));
        // Waits until the first pass's calls have arrived before forgetting them.
        waitForRecorded(6);
        QVERIFY(mock.control(QStringLiteral("ForgetRecorded")));
        QVERIFY(dns->restoreResolvers());
        // The second hand-over starts at once, while the first pass's replies may still be
        // pending.
        QVERIFY(handOver(*dns, tunnel, servers()));
        // Replies are handled in the order they arrive: once the answer to a later call has been,
        // so has the old pass's.
        QDBusMessage probe = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.resolve1"),
            QStringLiteral("/org/freedesktop/resolve1"), QStringLiteral("org.freedesktop.DBus.Mock"),
            QStringLiteral("Recorded"));
        // The probe is sent after every call of both passes, so its answer arrives after all their
        // replies.
        QDBusPendingCallWatcher watcher(QDBusConnection::systemBus().asyncCall(probe, 5000));
        QSignalSpy answered(&watcher, &QDBusPendingCallWatcher::finished);
        QVERIFY(answered.wait(10000));
        const QStringList calls = mock.recorded();
        QVERIFY2(!calls.contains(t("SetLinkDomains V [(corp.example false) (. true)]")),
            qPrintable(calls.join('\n')));
        // The record still holds the uplink's "~." for the new hand-over.
        QCOMPARE(readState().value("rootDomainLinks").toArray(), QJsonArray { other });
    }

    // What a pass must pass over: links that are gone, and links that hold "~." already; a record
    // longer than a page is read whole. Both in the asynchronous pass and in the final one.
    void recordedLinksGivenBack_data()
    {
        QTest::addColumn<bool>("final");
        QTest::addColumn<int>("padding");
        QTest::newRow("pass, a vanished link and one with ~. already") << false << 0;
        QTest::newRow("final, a vanished link and one with ~. already") << true << 0;
        QTest::newRow("pass, a record over 4096 bytes") << false << 400;
        QTest::newRow("final, a record over 4096 bytes") << true << 400;
    }

    void recordedLinksGivenBack()
    {
        QFETCH(bool, final);
        QFETCH(int, padding);
        // The link holds "~." already but no default route, so only the route needs giving back.
        QVERIFY(setLink(otherIndex, false, { { "corp.example", false }, { ".", true } }));
        // "nvgone0" and the padding names belong to no link, so the pass must skip them without a
        // failure.
        QJsonArray links { QStringLiteral("nvgone0") };
        for (int i = 0; i < padding; ++i)
            links.append(QStringLiteral("nvgone%1").arg(i + 1));
        links.append(other);
        const QJsonObject record { { "backend", "resolved" }, { "bootId", currentBootId() },
            { "defaultRouteLinks", links }, { "rootDomainLinks", links } };
        writeFile(statePath, QJsonDocument(record).toJson(QJsonDocument::Compact));
        // 400 padding names push the record past 4096 bytes; without padding the check is skipped.
        QVERIFY(padding == 0 || readFile(statePath).size() > 4096);
        // Destroying the object runs the final give-back; restoreLeftovers runs the asynchronous
        // pass.
        if (final)
            dns.reset();
        else
            dns->restoreLeftovers();
        QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
        // The final give-back sends its calls once more after the pass it starts itself.
        QStringList calls = mock.recorded();
        calls.removeDuplicates();
        // After duplicates are dropped, the route call for the other link is the only one: no
        // domain call and no call for the missing links.
        QCOMPARE(calls, QStringList { t("SetLinkDefaultRoute V true") });
        QVERIFY2(!DnsLog::has(QStringLiteral("Cannot give back")), qPrintable(DnsLog::lines().join('\n')));
        QVERIFY(DnsLog::retryDelays().isEmpty());
    }

    // The take-over records a link before it changes it; when the record cannot be made, no link
    // other than the tunnel's is touched.
    void stateWriteFailsNoLinkTaken()
    {
        giveOtherLinksTheirState();
        // A directory at the record's path makes writing the record fail.
        QVERIFY(QDir().mkdir(statePath));
        QVERIFY(handOver(*dns, tunnel, servers()));
        // The tunnel's three calls and the flush.
        const QStringList calls = waitForRecorded(4);
        // Removed before the checks, so a failing check does not leave the directory for the next
        // case.
        QVERIFY(QDir().rmdir(statePath));
        QVERIFY2(!calls.contains(t("SetLinkDefaultRoute V false")), qPrintable(calls.join('\n')));
        QVERIFY2(!calls.filter(t("SetLinkDomains V")).size(), qPrintable(calls.join('\n')));
        QCOMPARE(calls.last(), t("FlushCaches"));
    }

    // systemd-resolved gone with links taken: connecting through resolv.conf still works, and the
    // links come back once it is on the bus again.
    void recordKeptWhileTheServiceIsGone()
    {
        giveOtherLinksTheirState();
        QVERIFY(handOver(*dns, tunnel, servers()));
        waitForRecorded(6);
        // The service goes away with the other link still taken and recorded.
        mock.stop();
        const QByteArray plain = "nameserver 192.0.2.53\n";
        writeFile(resolvConf, plain);
        // The hand-over falls back to resolv.conf and must keep the record, not drop it.
        QVERIFY(handOver(*dns, tunnel, { QHostAddress("10.9.0.1") }));
        QVERIFY(DnsLog::has(QStringLiteral("DNS through /etc/resolv.conf")));
        QVERIFY(DnsLog::has(QStringLiteral("The DNS held through resolved stays recorded")));
        QCOMPARE(persistedLinks(QStringLiteral("defaultRouteLinks")), QStringList { other });

        const QJsonObject links { { QString::number(otherIndex), other } };
        // The restarted mock knows the link without domains, so the domain list given back holds
        // "~." alone.
        QVERIFY(mock.start(QJsonObject { { "links", links } }));
        QVERIFY(dns->restoreResolvers());
        QVERIFY(QTest::qWaitFor([this] { return noRecord(); }, 10000));
        QCOMPARE(readFile(resolvConf), plain);
        QVERIFY(mock.recorded().contains(t("SetLinkDefaultRoute V true")));
        QVERIFY(mock.recorded().contains(t("SetLinkDomains V [(. true)]")));
    }
};

// No GUI is needed; the event loop serves the qWaitFor and signal-spy waits.
QTEST_GUILESS_MAIN(TestDnsResolved)
#include "tst_dnsresolved.moc"

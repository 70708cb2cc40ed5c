// The main paths against the real systemd-resolved or NetworkManager, started in the sandbox by
// tests/support/sandbox.sh --resolved or --nm; the test sees which one is on its bus.
#include "dns/dnsutilslinux.h"
#include "dnstestsupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QTest>

#include <memory>

namespace {
const QString statePath = QStringLiteral("/var/lib/norvane/dns-state.json");
const QString resolve1 = QStringLiteral("org.freedesktop.resolve1");
const QString nm = QStringLiteral("org.freedesktop.NetworkManager");
const QString tunnel = QStringLiteral("norvane0");
const QString other = QStringLiteral("nvveth0");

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

QString linkProperty(const QString& link, const char* name)
{
    return busProperty(resolve1, linkPath(interfaceIndexOf(link)),
        QStringLiteral("org.freedesktop.resolve1.Link"), QString::fromLatin1(name));
}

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
} // namespace

class TestDnsRealServices : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DnsUtilsLinux> dns;
    bool resolved = false;

    QList<QHostAddress> servers() const { return { QHostAddress("10.8.0.1"), QHostAddress("fd00::1") }; }

    void giveOtherLinkTheRootDomain()
    {
        const QString index = QString::number(interfaceIndexOf(other));
        QVERIFY(resolvedCall({ "SetLinkDNS", "ia(iay)", index, "1", "2", "4", "192", "0", "2", "53" }));
        QVERIFY(
            resolvedCall({ "SetLinkDomains", "ia(sb)", index, "2", "corp.example", "false", ".", "true" }));
        QVERIFY(resolvedCall({ "SetLinkDefaultRoute", "ib", index, "true" }));
    }

    void handOver()
    {
        if (resolved) {
            giveOtherLinkTheRootDomain();
            QVERIFY(dns->updateResolvers(tunnel, servers()));
            QVERIFY(DnsLog::has(QStringLiteral("DNS through systemd-resolved")));
        } else {
            QVERIFY(dns->updateResolvers(tunnel, servers()));
            QVERIFY(DnsLog::has(QStringLiteral("DNS through NetworkManager")));
        }
    }

    void verifyHandedOver()
    {
        if (resolved) {
            QCOMPARE(linkProperty(tunnel, "DNS"),
                QStringLiteral("a(iay) 2 2 4 10 8 0 1 10 16 253 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1"));
            QCOMPARE(linkProperty(tunnel, "DefaultRoute"), QStringLiteral("b true"));
            QVERIFY(QTest::qWaitFor(
                [] { return linkProperty(tunnel, "Domains") == "a(sb) 1 \".\" true"; }, 5000));
            QCOMPARE(linkProperty(other, "DefaultRoute"), QStringLiteral("b false"));
            QVERIFY(QTest::qWaitFor(
                [] { return linkProperty(other, "Domains") == "a(sb) 1 \"corp.example\" false"; }, 5000));
        } else {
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

    void verifyGivenBack(bool tunnelReverted)
    {
        QVERIFY(QTest::qWaitFor([] { return !QFile::exists(statePath); }, 10000));
        if (resolved) {
            if (tunnelReverted)
                QVERIFY(QTest::qWaitFor([] { return linkProperty(tunnel, "DNS") == "a(iay) 0"; }, 5000));
            QCOMPARE(linkProperty(other, "DefaultRoute"), QStringLiteral("b true"));
            QCOMPARE(
                linkProperty(other, "Domains"), QStringLiteral(R"(a(sb) 2 "corp.example" false "." true)"));
        } else {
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
        QVERIFY2(resolved != onBus(nm), "needs the sandbox with exactly one of --resolved and --nm");
        QVERIFY(makeTun(tunnel));
        QVERIFY(makeVethPair(other, QStringLiteral("nvveth1")));
        if (resolved) {
            QVERIFY(QTest::qWaitFor([] { return !linkPath(interfaceIndexOf(tunnel)).isEmpty(); }, 5000));
            QVERIFY(QTest::qWaitFor([] { return !linkPath(interfaceIndexOf(other)).isEmpty(); }, 5000));
            QFile::remove(QStringLiteral("/etc/resolv.conf"));
            QVERIFY(QFile::link(
                QStringLiteral("/run/systemd/resolve/stub-resolv.conf"), QStringLiteral("/etc/resolv.conf")));
        }
    }

    void init()
    {
        QFile::remove(statePath);
        dns = std::make_unique<DnsUtilsLinux>(nullptr);
        DnsLog::clear();
    }

    void cleanup() { dns.reset(); }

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
        HandOverProcess crashed;
        QVERIFY(crashed.start(tunnel, { "10.8.0.1", "fd00::1" }));
        // The helper's last calls are asynchronous: a kill right after its answer could stop them on
        // their way, and a crash that cut the hand-over short is another case.
        verifyHandedOver();
        crashed.kill();
        verifyHandedOver();
        dns->restoreLeftovers();
        verifyGivenBack(false);
    }
};

QTEST_GUILESS_MAIN(TestDnsRealServices)
#include "tst_dnsrealservices.moc"

// The resolv.conf back end in the sandbox (no NetworkManager on its bus): the user's file must come
// back byte for byte, whatever happened between hand-over and give-back.
#include "dns/dnsutilslinux.h"
#include "dnstestsupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

namespace {
const QString resolvConf = QStringLiteral("/etc/resolv.conf");
const QString statePath = QStringLiteral("/var/lib/norvane/dns-state.json");
const QString backupPath = QStringLiteral("/var/lib/norvane/resolv.conf.backup");
const QByteArray header
    = "# Written by Norvane while it is connected. The original comes back at disconnect.\n";

QList<QHostAddress> addresses(const QStringList& texts)
{
    QList<QHostAddress> list;
    for (const QString& text : texts)
        list.append(QHostAddress(text));
    return list;
}

// Long enough that a size limit can sit between it and the state file.
QByteArray longOriginal()
{
    QByteArray text = "nameserver 192.0.2.53\nsearch sandbox.test\noptions edns0\n# ";
    text += QByteArray(200 - text.size() - 1, 'u') + '\n';
    return text;
}

const QStringList eightServers { "10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5", "10.8.0.6",
    "10.8.0.7", "10.8.0.8" };

enum class Fault {
    RewriteFails,
    CrashLeftEmpty,
    CrashLeftCutHeader,
    RestoreWriteFails,
    OursWithoutRecord,
    HeaderWithoutBackup,
    OtherBackendRecorded
};
} // namespace

Q_DECLARE_METATYPE(Fault)

class TestDnsResolvConf : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DnsUtilsLinux> dns;
    QByteArray original;

    void prepare(const QByteArray& text)
    {
        original = text;
        QFile::remove(QStringLiteral("/etc/resolv-target.conf"));
        writeFile(resolvConf, text);
    }

    bool noRecord() const { return !QFile::exists(statePath) && !QFile::exists(backupPath); }

private slots:
    void initTestCase()
    {
        DnsLog::install();
        QVERIFY2(
            !qEnvironmentVariableIsEmpty("NORVANE_SANDBOX_DIR"), "runs only inside tests/support/sandbox.sh");
    }

    void init()
    {
        dns.reset();
        QFile::remove(statePath);
        QFile::remove(backupPath);
        prepare(readFile(qEnvironmentVariable("NORVANE_SANDBOX_DIR") + QStringLiteral("/resolv.conf.orig")));
        dns = std::make_unique<DnsUtilsLinux>(nullptr);
        DnsLog::clear();
    }

    void cleanup() { dns.reset(); }

    void handOverAndGiveBack_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("symlink");
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray sandboxText = "nameserver 192.0.2.53\nsearch sandbox.test\n# private resolv.conf\n";
        QTest::newRow("ipv4 and ipv6") << sandboxText << false << QStringList { "10.8.0.1", "fd00::1" }
                                       << header + "nameserver 10.8.0.1\nnameserver fd00::1\n";
        QTest::newRow("order and duplicates kept")
            << sandboxText << false << QStringList { "10.8.0.2", "10.8.0.1", "10.8.0.2" }
            << header + "nameserver 10.8.0.2\nnameserver 10.8.0.1\nnameserver 10.8.0.2\n";
        QTest::newRow("scoped address dropped")
            << sandboxText << false << QStringList { "fe80::1%1", "10.8.0.3" }
            << header + "nameserver 10.8.0.3\n";
        QTest::newRow("ipv6 compressed lower case")
            << sandboxText << false << QStringList { "FD00:0:0:0:0:0:0:AB" }
            << header + "nameserver fd00::ab\n";
        QTest::newRow("original without final newline")
            << QByteArray("nameserver 192.0.2.7") << false << QStringList { "10.8.0.1" }
            << header + "nameserver 10.8.0.1\n";
        QTest::newRow("empty original")
            << QByteArray() << false << QStringList { "10.8.0.1" } << header + "nameserver 10.8.0.1\n";
        QTest::newRow("symbolic link followed")
            << sandboxText << true << QStringList { "10.8.0.1" } << header + "nameserver 10.8.0.1\n";
    }

    void handOverAndGiveBack()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, symlink);
        QFETCH(QStringList, servers);
        QFETCH(QByteArray, expected);

        const QString target = QStringLiteral("/etc/resolv-target.conf");
        prepare(text);
        if (symlink) {
            writeFile(target, text);
            QFile::remove(resolvConf);
            QVERIFY(QFile::link(target, resolvConf));
        }

        QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses(servers)));
        QVERIFY(DnsLog::has(QStringLiteral("DNS through /etc/resolv.conf")));
        QCOMPARE(readFile(resolvConf), expected);
        QCOMPARE(readFile(backupPath), text);
        const QJsonObject state = readState();
        QCOMPARE(state.value("backend").toString(), QStringLiteral("resolvconf"));
        QCOMPARE(state.value("bootId").toString(),
            QString::fromLatin1(readFile(QStringLiteral("/proc/sys/kernel/random/boot_id")).trimmed()));

        QVERIFY(dns->restoreResolvers());
        QCOMPARE(readFile(resolvConf), text);
        QVERIFY(noRecord());
        if (symlink) {
            QVERIFY(QFileInfo(resolvConf).isSymLink());
            QCOMPARE(readFile(target), text);
        }
        QVERIFY(!DnsLog::has(QStringLiteral("DNS restored at retry")));
    }

    void secondHandOverKeepsTheFirstBackup()
    {
        QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
        QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.9.0.1" })));
        QCOMPARE(readFile(resolvConf), header + "nameserver 10.9.0.1\n");
        QCOMPARE(readFile(backupPath), original);
        QVERIFY(dns->restoreResolvers());
        QCOMPARE(readFile(resolvConf), original);
        QVERIFY(noRecord());
    }

    void noUsableServerChangesNothing()
    {
        QVERIFY(!dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "fe80::1%1" })));
        QVERIFY(DnsLog::has(QStringLiteral("No usable DNS server")));
        QCOMPARE(readFile(resolvConf), original);
        QVERIFY(noRecord());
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
            HandOverProcess crashed;
            QVERIFY(crashed.start(QStringLiteral("norvane0"), { "10.8.0.1" }));
            crashed.kill();
            QCOMPARE(readFile(resolvConf), header + "nameserver 10.8.0.1\n");
            dns->restoreLeftovers();
            QVERIFY(DnsLog::has(QStringLiteral("Restoring DNS left by an earlier run: resolvconf")));
        } else {
            QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
            dns.reset();
            QVERIFY(DnsLog::has(QStringLiteral("DnsUtilsLinux destroyed.")));
        }
        QCOMPARE(readFile(resolvConf), original);
        QVERIFY(noRecord());
    }

    void nothingLeftNothingDone()
    {
        dns->restoreLeftovers();
        QVERIFY(DnsLog::lines().isEmpty());
        QCOMPARE(readFile(resolvConf), original);
    }

    void faultsStillGiveTheFileBack_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("comesBack");
        QTest::addColumn<QString>("logged");

        QTest::newRow("rewrite fails after truncation")
            << Fault::RewriteFails << true << "Cannot write /etc/resolv.conf";
        QTest::newRow("crash left an empty file") << Fault::CrashLeftEmpty << true << "";
        QTest::newRow("crash left a cut header") << Fault::CrashLeftCutHeader << true << "";
        QTest::newRow("restore write fails once")
            << Fault::RestoreWriteFails << true << "DNS restored at retry 1";
        QTest::newRow("our file without a record")
            << Fault::OursWithoutRecord << true << "already holds our servers";
        QTest::newRow("header without backup")
            << Fault::HeaderWithoutBackup << false << "the backup is missing";
        QTest::newRow("record of another back end")
            << Fault::OtherBackendRecorded << true << "is not given back";
    }

    void faultsStillGiveTheFileBack()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, comesBack);
        QFETCH(QString, logged);

        prepare(longOriginal());
        const QString ifname = QStringLiteral("norvane0");
        auto crashAfterHandOver = [&] {
            HandOverProcess crashed;
            QVERIFY(crashed.start(ifname, { "10.8.0.1" }));
            crashed.kill();
        };

        switch (fault) {
        case Fault::RewriteFails: {
            {
                FileSizeLimit limit(original.size() + 20);
                QVERIFY(!dns->updateResolvers(ifname, addresses(eightServers)));
            }
            QCOMPARE(readFile(resolvConf), original);
            QVERIFY(dns->restoreResolvers());
            break;
        }
        case Fault::CrashLeftEmpty:
            crashAfterHandOver();
            writeFile(resolvConf, QByteArray());
            dns->restoreLeftovers();
            break;
        case Fault::CrashLeftCutHeader:
            crashAfterHandOver();
            writeFile(resolvConf, header.left(30));
            dns->restoreLeftovers();
            break;
        case Fault::RestoreWriteFails: {
            QVERIFY(dns->updateResolvers(ifname, addresses({ "10.8.0.1" })));
            {
                FileSizeLimit limit(original.size() - 50);
                QVERIFY(dns->restoreResolvers());
                QVERIFY(DnsLog::has(QStringLiteral("Cannot restore /etc/resolv.conf")));
                QCOMPARE(DnsLog::retryDelays(), QList<int> { 5 });
                QCOMPARE(readFile(resolvConf), original.left(original.size() - 50));
            }
            QVERIFY(
                QTest::qWaitFor([] { return DnsLog::has(QStringLiteral("DNS restored at retry")); }, 10000));
            break;
        }
        case Fault::OursWithoutRecord:
            crashAfterHandOver();
            QFile::remove(statePath);
            QVERIFY(dns->updateResolvers(ifname, addresses({ "10.9.0.1" })));
            QCOMPARE(readFile(backupPath), original);
            QVERIFY(dns->restoreResolvers());
            break;
        case Fault::HeaderWithoutBackup:
            crashAfterHandOver();
            QFile::remove(backupPath);
            dns->restoreLeftovers();
            QCOMPARE(readFile(resolvConf), header + "nameserver 10.8.0.1\n");
            break;
        case Fault::OtherBackendRecorded:
            // NetworkManager held the DNS and is gone from the bus now: its record must not be lost.
            writeFile(statePath, R"({"backend":"networkmanager","bootId":""})");
            QVERIFY(!dns->updateResolvers(ifname, addresses({ "10.8.0.1" })));
            QCOMPARE(readFile(resolvConf), original);
            QCOMPARE(readState().value("backend").toString(), QStringLiteral("networkmanager"));
            QFile::remove(statePath);
            break;
        }

        if (!logged.isEmpty())
            QVERIFY2(DnsLog::has(logged), qPrintable(DnsLog::lines().join('\n')));
        if (comesBack)
            QCOMPARE(readFile(resolvConf), original);
        QVERIFY(noRecord());
    }

    void retriesThenGivesUp()
    {
        QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
        {
            FileSizeLimit limit(10);
            QVERIFY(dns->restoreResolvers());
            QVERIFY2(
                QTest::qWaitFor(
                    [] { return DnsLog::has(QStringLiteral("Giving up restoring the DNS for now")); }, 20000),
                qPrintable(DnsLog::lines().join('\n')));
            QCOMPARE(DnsLog::retryDelays(), (QList<int> { 5, 10, 20, 40, 60, 60, 60, 60, 60, 60 }));
            QCOMPARE(DnsLog::count(QStringLiteral("Cannot restore /etc/resolv.conf")), 11);
        }
        QVERIFY(QFile::exists(statePath));
        QCOMPARE(readFile(backupPath), original);

        // Given up is not forgotten: the next give-back still has everything it needs.
        QVERIFY(dns->restoreResolvers());
        QCOMPARE(readFile(resolvConf), original);
        QVERIFY(noRecord());
    }
};

QTEST_GUILESS_MAIN(TestDnsResolvConf)
#include "tst_dnsresolvconf.moc"

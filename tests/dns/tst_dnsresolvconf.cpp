// The resolv.conf back end in the sandbox (no NetworkManager on its bus): the user's file must come
// back byte for byte, whatever happened between hand-over and give-back.
#include "dns/dnsfiles.h"
#include "dns/dnsutilslinux.h"
#include "dnstestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Fixed paths the assertions inspect directly. The state record, the backup and the kept copy all
// live in stateDir, which some tests remount or lock, while the staged path sits beside
// resolv.conf in /etc.
const QString resolvConf = QStringLiteral("/etc/resolv.conf");
const QString statePath = QStringLiteral("/var/lib/norvane/dns-state.json");
const QString backupPath = QStringLiteral("/var/lib/norvane/resolv.conf.backup");
const QString keptPath = QStringLiteral("/var/lib/norvane/resolv.conf.kept");
const QString stateDir = QStringLiteral("/var/lib/norvane");
const QString stagedPath = QStringLiteral("/etc/resolv.conf.norvane");
// Every file written for a connection begins with these 83 bytes, so each expectation is built as
// header plus one nameserver line per usable server. Cutting it with left() models a write that
// stopped part way.
const QByteArray header
    = "# Written by Norvane while it is connected. The original comes back at disconnect.\n";

// Texts go in unchanged. A scoped text such as fe80::1%1 keeps its scope, which is the case the
// back end must drop from the file.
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
    // The first three lines and "# " come to 22 + 20 + 14 + 2 = 58 bytes. Then 200 - 58 - 1 = 141
    // 'u' and a newline are added, so the result is always exactly 200 bytes. left(37) of it stops
    // 15 bytes into the search line.
    QByteArray text = "nameserver 192.0.2.53\nsearch sandbox.test\noptions edns0\n# ";
    text += QByteArray(200 - text.size() - 1, 'u') + '\n';
    return text;
}

// Also a link that leads nowhere.
bool isThere(const QString& path)
{
    // lstat does not follow the last link, so a link whose target is missing still counts as
    // there. This is what the checks on resolv.conf, the state path and the staged path rely on.
    struct stat info { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// The link's text as given, a relative one included.
bool makeLink(const QString& target, const QString& path)
{
    // ::symlink stores the target text as written, so a relative target such as ../run/... stays
    // relative, and checkHost can compare the link text byte for byte.
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0;
}

unsigned modeOf(const QString& path)
{
    // stat follows links, so the mode is that of the file the path leads to. Only the permission
    // and special bits are kept. A missing path yields 0, which fails any comparison with 0644 or
    // 0600.
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0;
}

// With the header, eight lines of 20 bytes each give 83 + 160 = 243 bytes. That is over both size
// limits used with it: 220 in the rewrite fault and 200 in the failed hand-over.
const QStringList eightServers { "10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5", "10.8.0.6",
    "10.8.0.7", "10.8.0.8" };

// Each value selects one way of disturbing a hand-over or give-back in faultsStillGiveTheFileBack.
// The data rows pair it with whether the user's file must come back and which log line must
// appear.
enum class Fault {
    RewriteFails,
    CrashLeftEmpty,
    CrashLeftCutHeader,
    SecondConnectCrashLeftEmpty,
    CrashInCopyBack,
    RestoreWriteFails,
    RestoreWriteFailsWithoutMark,
    OursWithoutRecord,
    HeaderWithoutBackup,
    OtherBackendRecorded
};
// When the administrator's edit is met: at a normal give-back, at the next start after a kill, at
// the next start after a hand-over that failed, or by a new hand-over over a leftover record.
enum class When { Deactivated, NextStart, FailedHandOver, HandOverOverLeftover };
// What a host has at /etc/resolv.conf before the connect.
enum class Host { File, Link, None, GoneFolder, RelativeGoneFolder };
// Target of the Host::Link case; prepare and setUpHost remove it first, so no earlier row's target
// leaks into the next.
const QString linkedTarget = QStringLiteral("/etc/resolv-target.conf");
// setUpHost never creates these folders, so the link dangles, and checkHost then asserts that
// /run/systemd was not made either. The relative form resolves against /etc to the same absolute
// path.
const QString goneStub = QStringLiteral("/run/systemd/resolve/stub-resolv.conf");
const QString relativeGoneStub = QStringLiteral("../run/systemd/resolve/stub-resolv.conf");
} // namespace

// The three enums travel through QTest::addColumn and QFETCH, which need them declared as
// metatypes.
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(When)
Q_DECLARE_METATYPE(Host)

class TestDnsResolvConf : public QObject {
    Q_OBJECT

private:
    // Remade for every test in init. Resetting it runs the destructor, which the "destroyed while
    // handed over" row expects to give the file back.
    std::unique_ptr<DnsUtilsLinux> dns;
    // The bytes every give-back must reproduce. cleanup also writes them back when a row leaves
    // resolv.conf missing.
    QByteArray original;

    // Removing the link target first keeps a file from an earlier link row from standing in for
    // the new original.
    void prepare(const QByteArray& text)
    {
        original = text;
        QFile::remove(QStringLiteral("/etc/resolv-target.conf"));
        writeFile(resolvConf, text);
    }

    // Both the record and the backup gone means a give-back finished completely; either one left
    // means the next start would still act on it.
    bool noRecord() const { return !QFile::exists(statePath) && !QFile::exists(backupPath); }

    // The earlier file that a give-back left to the user is kept aside, and the warning names it.
    void checkKept(bool kept, const QByteArray& earlier)
    {
        // A finished give-back never leaves the backup. It either went back into resolv.conf or
        // moved to the kept path.
        QVERIFY(!QFile::exists(backupPath));
        QCOMPARE(QFile::exists(keptPath), kept);
        if (!kept)
            return;
        QCOMPARE(readFile(keptPath), earlier);
        QVERIFY2(DnsLog::has(QStringLiteral("has changed since the hand-over and is left as it is; the "
                                            "earlier file stays in /var/lib/norvane/resolv.conf.kept")),
            qPrintable(DnsLog::lines().join('\n')));
    }

    // Clears every file that a loop round or an earlier row could leave, the staged path included.
    // This way each round of killedAtEveryStep and each row of givenBackAfterAReboot starts from
    // the same host.
    void setUpHost(Host host, const QByteArray& users)
    {
        for (const QString& path : { statePath, backupPath, keptPath, resolvConf, linkedTarget, stagedPath })
            QFile::remove(path);
        switch (host) {
        case Host::File:
            writeFile(resolvConf, users);
            break;
        case Host::Link:
            writeFile(linkedTarget, users);
            makeLink(linkedTarget, resolvConf);
            break;
        case Host::None:
            break;
        case Host::GoneFolder:
            makeLink(goneStub, resolvConf);
            break;
        case Host::RelativeGoneFolder:
            makeLink(relativeGoneStub, resolvConf);
            break;
        }
    }

    // The host as setUpHost left it.
    void checkHost(Host host, const QByteArray& users)
    {
        // Checks the host exactly as setUpHost built it. The link text, not only its target's
        // contents, must match, so a relative link turned absolute fails.
        switch (host) {
        case Host::File:
            QVERIFY(!QFileInfo(resolvConf).isSymLink());
            QCOMPARE(readFile(resolvConf), users);
            break;
        case Host::Link:
            QCOMPARE(QString::fromUtf8(linkText(resolvConf)), linkedTarget);
            QCOMPARE(readFile(linkedTarget), users);
            break;
        case Host::None:
            QVERIFY(!isThere(resolvConf));
            break;
        case Host::GoneFolder:
        case Host::RelativeGoneFolder:
            QCOMPARE(QString::fromUtf8(linkText(resolvConf)),
                host == Host::GoneFolder ? goneStub : relativeGoneStub);
            // The service must not create the missing folder to write through the link.
            QVERIFY(!isThere(QStringLiteral("/run/systemd")));
            break;
        }
    }

private slots:
    // The log capture is installed once, before any DnsUtilsLinux exists. The run stops outside
    // the sandbox because these tests write /etc/resolv.conf and remount and mount files.
    void initTestCase()
    {
        DnsLog::install();
        QVERIFY2(
            !qEnvironmentVariableIsEmpty("NORVANE_SANDBOX_DIR"), "runs only inside tests/support/sandbox.sh");
    }

    void init()
    {
        // The old object goes before its files, so no destructor gives anything back over the
        // fresh setup below.
        dns.reset();
        QFile::remove(statePath);
        QFile::remove(backupPath);
        QFile::remove(keptPath);
        // Every test starts from the sandbox's own copy of resolv.conf, which also becomes
        // original through prepare.
        prepare(readFile(qEnvironmentVariable("NORVANE_SANDBOX_DIR") + QStringLiteral("/resolv.conf.orig")));
        dns = std::make_unique<DnsUtilsLinux>(nullptr);
        // Cleared after construction so that only lines logged by the test itself count in
        // DnsLog::has and lines().
        DnsLog::clear();
    }

    void cleanup()
    {
        // A failed row may leave a FIFO, a link or a directory planted.
        for (const QString& path : { statePath, backupPath, resolvConf }) {
            // QFile::remove takes links, FIFOs and files, and QDir::rmdir takes directories. Each
            // fails without harm on the other kind, so both are tried.
            const QFileInfo info(path);
            // Only links and non-regular entries are cleared here; regular leftovers at these
            // paths are removed by the next init.
            if (info.isSymLink() || (info.exists() && !info.isFile())) {
                QFile::remove(path);
                QDir().rmdir(path);
            }
        }
        // Only a missing resolv.conf is rewritten; one that exists is left for the next init to
        // replace.
        if (!QFile::exists(resolvConf))
            writeFile(resolvConf, original);
        ::unlink(QFile::encodeName(stagedPath).constData());
        dns.reset();
    }

    void handOverAndGiveBack_data()
    {
        // Each row gives the original text, whether resolv.conf is a link to it, the servers
        // handed over, and the exact bytes expected while connected.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("symlink");
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray sandboxText = "nameserver 192.0.2.53\nsearch sandbox.test\n# private resolv.conf\n";
        // Both families are written, each on its own nameserver line, in the order given.
        QTest::newRow("ipv4 and ipv6") << sandboxText << false << QStringList { "10.8.0.1", "fd00::1" }
                                       << header + "nameserver 10.8.0.1\nnameserver fd00::1\n";
        // Duplicates are neither removed nor reordered: three servers give three lines.
        QTest::newRow("order and duplicates kept")
            << sandboxText << false << QStringList { "10.8.0.2", "10.8.0.1", "10.8.0.2" }
            << header + "nameserver 10.8.0.2\nnameserver 10.8.0.1\nnameserver 10.8.0.2\n";
        // The link-local address with a scope is left out, while the plain one after it is still
        // written.
        QTest::newRow("scoped address dropped")
            << sandboxText << false << QStringList { "fe80::1%1", "10.8.0.3" }
            << header + "nameserver 10.8.0.3\n";
        // Written in canonical form: FD00:0:0:0:0:0:0:AB becomes fd00::ab.
        QTest::newRow("ipv6 compressed lower case")
            << sandboxText << false << QStringList { "FD00:0:0:0:0:0:0:AB" }
            << header + "nameserver fd00::ab\n";
        // The backup holds the text without a newline, and the give-back must return those exact
        // bytes.
        QTest::newRow("original without final newline")
            << QByteArray("nameserver 192.0.2.7") << false << QStringList { "10.8.0.1" }
            << header + "nameserver 10.8.0.1\n";
        // An empty original still gets a backup, and the give-back returns it empty.
        QTest::newRow("empty original")
            << QByteArray() << false << QStringList { "10.8.0.1" } << header + "nameserver 10.8.0.1\n";
        QTest::newRow("symbolic link followed")
            << sandboxText << true << QStringList { "10.8.0.1" } << header + "nameserver 10.8.0.1\n";
    }

    // One full round trip: the file is rewritten, the backup holds the original, the record names
    // the back end and the current boot, and after the give-back both the backup and the record
    // are gone.
    void handOverAndGiveBack()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, symlink);
        QFETCH(QStringList, servers);
        QFETCH(QByteArray, expected);

        const QString target = QStringLiteral("/etc/resolv-target.conf");
        prepare(text);
        // In the link row the hand-over writes through the link. After the give-back the link is
        // still a link and its target holds the original again.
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
        // The record's boot id must match the kernel's current one. The file ends in a newline,
        // hence trimmed().
        QCOMPARE(state.value("bootId").toString(),
            QString::fromLatin1(readFile(QStringLiteral("/proc/sys/kernel/random/boot_id")).trimmed()));

        QVERIFY(dns->restoreResolvers());
        QCOMPARE(readFile(resolvConf), text);
        QVERIFY(noRecord());
        if (symlink) {
            QVERIFY(QFileInfo(resolvConf).isSymLink());
            QCOMPARE(readFile(target), text);
        }
        // A give-back that succeeds at once logs no retry.
        QVERIFY(!DnsLog::has(QStringLiteral("DNS restored at retry")));
    }

    void secondHandOverKeepsTheFirstBackup()
    {
        // The second hand-over finds the first one's text in the file and must not back that up.
        // The backup stays the user's original, and one give-back restores it.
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
        // The only server is scoped, so no line could be written. The call fails before any
        // backup, record or rewrite.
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
        // A killed helper leaves only the files behind, so the give-back comes from the record
        // through restoreLeftovers. In the other row the destructor of a handing-over object gives
        // it back.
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
        // With no record, restoreLeftovers must log nothing and touch nothing.
        dns->restoreLeftovers();
        QVERIFY(DnsLog::lines().isEmpty());
        QCOMPARE(readFile(resolvConf), original);
    }

    void faultsStillGiveTheFileBack_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("comesBack");
        QTest::addColumn<QString>("logged");

        // Each row names the fault, whether the user's original must be in resolv.conf at the end,
        // and a log line that must appear; empty means none is required.
        QTest::newRow("rewrite fails after truncation")
            << Fault::RewriteFails << true << "Cannot write /etc/resolv.conf";
        QTest::newRow("crash left an empty file") << Fault::CrashLeftEmpty << true << "";
        QTest::newRow("crash left a cut header") << Fault::CrashLeftCutHeader << true << "";
        QTest::newRow("crash in a second connect left an empty file")
            << Fault::SecondConnectCrashLeftEmpty << true << "";
        QTest::newRow("crash in the copy back left it cut short") << Fault::CrashInCopyBack << true << "";
        QTest::newRow("restore write fails once")
            << Fault::RestoreWriteFails << true << "DNS restored at retry 1";
        QTest::newRow("restore write fails once, no room for the mark")
            << Fault::RestoreWriteFailsWithoutMark << true << "DNS restored at retry 1";
        QTest::newRow("our file without a record")
            << Fault::OursWithoutRecord << true << "already holds our servers";
        // The only row where the file stays as it is: with the backup gone there is nothing to
        // copy back, so our text remains.
        QTest::newRow("header without backup")
            << Fault::HeaderWithoutBackup << false << "the backup is missing";
        QTest::newRow("record of another back end")
            << Fault::OtherBackendRecorded << true << "The DNS held through networkmanager stays recorded";
    }

    void faultsStillGiveTheFileBack()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, comesBack);
        QFETCH(QString, logged);

        // The 200-byte original lets a size limit fit between it and the files written later.
        prepare(longOriginal());
        const QString ifname = QStringLiteral("norvane0");
        // A separate process hands over and is killed, leaving the rewritten file, the backup and
        // the record on disk with no object that knows of them.
        auto crashAfterHandOver = [&] {
            HandOverProcess crashed;
            QVERIFY(crashed.start(ifname, { "10.8.0.1" }));
            crashed.kill();
        };

        switch (fault) {
        // The limit is 220 bytes: the 200-byte backup fits, but the 243-byte rewrite does not. The
        // failed hand-over must already have put the original back, and a give-back still clears
        // the record.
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
        case Fault::CrashLeftCutHeader: {
            // Killed as the rewrite opens the file; the file is then what its truncation and a first
            // write leave.
            HandOverProcess crashed;
            QCOMPARE(crashed.handOver(ifname, { "10.8.0.1" }, 1), QByteArray());
            // Sets the file to what a truncation and a first write leave: nothing, or the first 30
            // bytes of the header. restoreLeftovers must still copy the backup back.
            rewriteInPlace(resolvConf, fault == Fault::CrashLeftEmpty ? QByteArray() : header.left(30));
            dns->restoreLeftovers();
            break;
        }
        case Fault::SecondConnectCrashLeftEmpty: {
            // The first connect's rewrite went through; the second connect is killed in its own.
            HandOverProcess crashed;
            QCOMPARE(crashed.handOver(ifname, { "10.8.0.1" }, 2), QByteArray("handed over"));
            QCOMPARE(crashed.handOverAgain(), QByteArray());
            // The backup from the first connect must stay the user's original; the second
            // connect's empty file is ours to overwrite.
            rewriteInPlace(resolvConf, QByteArray());
            dns->restoreLeftovers();
            break;
        }
        case Fault::CrashInCopyBack: {
            // Killed as the copy back opens the file, which then holds the start of the backup.
            HandOverProcess crashed;
            QCOMPARE(crashed.handOver(ifname, { "10.8.0.1" }, 2), QByteArray("handed over"));
            QCOMPARE(crashed.giveBack(), QByteArray());
            // 37 bytes of the 200-byte original: its first line and 15 bytes of the search line.
            // This is what a cut copy back leaves.
            rewriteInPlace(resolvConf, original.left(37));
            dns->restoreLeftovers();
            break;
        }
        case Fault::RestoreWriteFails:
        case Fault::RestoreWriteFailsWithoutMark: {
            QVERIFY(dns->updateResolvers(ifname, addresses({ "10.8.0.1" })));
            // Below the size of the record with its mark, only this process knows of the copy.
            const bool roomForMark = fault == Fault::RestoreWriteFails;
            // With RestoreWriteFails the cut is 200 - 10 = 190 bytes, which leaves room for the
            // record with its mark. With the other fault it is 60 bytes, too small for that
            // record, so only this object knows a copy back is under way.
            const qint64 cut = roomForMark ? original.size() - 10 : 60;
            {
                FileSizeLimit limit(cut);
                // The give-back reports success although the write was cut. It logs the failure,
                // schedules one retry with delay 5, and the file holds just the first cut bytes.
                QVERIFY(dns->restoreResolvers());
                QVERIFY(DnsLog::has(QStringLiteral("Cannot restore /etc/resolv.conf")));
                QCOMPARE(DnsLog::retryDelays(), QList<int> { 5 });
                QCOMPARE(readFile(resolvConf), original.left(cut));
            }
            // After the limit is lifted, the record holds the mark only when the 190-byte limit
            // let it be written.
            QCOMPARE(readState().value("overwriteResolvConf").toBool(), roomForMark);
            // The retry must then finish the copy back in either case, mark or not.
            QVERIFY(
                QTest::qWaitFor([] { return DnsLog::has(QStringLiteral("DNS restored at retry")); }, 10000));
            break;
        }
        case Fault::OursWithoutRecord:
            // The kill leaves our text, the backup and the record. Removing the record leaves a
            // file that holds our servers and nothing saying so; the new hand-over must recognise
            // that and keep the old backup instead of backing up our own text.
            crashAfterHandOver();
            QFile::remove(statePath);
            QVERIFY(dns->updateResolvers(ifname, addresses({ "10.9.0.1" })));
            QCOMPARE(readFile(backupPath), original);
            QVERIFY(dns->restoreResolvers());
            break;
        case Fault::HeaderWithoutBackup:
            // The backup is removed, so restoreLeftovers can only leave our text in place and log
            // why. The record still goes, so noRecord holds at the end.
            crashAfterHandOver();
            QFile::remove(backupPath);
            dns->restoreLeftovers();
            QCOMPARE(readFile(resolvConf), header + "nameserver 10.8.0.1\n");
            break;
        case Fault::OtherBackendRecorded: {
            // NetworkManager held the DNS and is gone from the bus now: its record must not be lost,
            // and it must not keep the user from connecting, also after a restart.
            const QByteArray record = R"({"backend":"networkmanager","bootId":""})";
            writeFile(statePath, record);
            // Two rounds show that the other back end's record survives a hand-over, a destruction
            // and a restart each time. It is swapped for our own record while connected and put
            // back at the give-back.
            for (int run = 0; run < 2; ++run) {
                QVERIFY(dns->updateResolvers(ifname, addresses({ "10.8.0.1" })));
                QCOMPARE(readFile(resolvConf), header + "nameserver 10.8.0.1\n");
                QCOMPARE(readState().value("backend").toString(), QStringLiteral("resolvconf"));
                dns.reset();
                QCOMPARE(readFile(resolvConf), original);
                QCOMPARE(readFile(statePath), record);
                dns = std::make_unique<DnsUtilsLinux>(nullptr);
                // The new object tries to give back the other back end's DNS, which cannot happen
                // here, so it keeps retrying.
                dns->restoreLeftovers();
            }
            // After the retries run out, the record is still byte for byte the other back end's.
            // The test removes it itself so the shared noRecord check below holds.
            QVERIFY(QTest::qWaitFor(
                [] { return DnsLog::has(QStringLiteral("Giving up restoring the DNS for now")); }, 20000));
            QCOMPARE(readFile(statePath), record);
            QFile::remove(statePath);
            break;
        }
        }

        // An empty log text means the row requires no particular line.
        if (!logged.isEmpty())
            QVERIFY2(DnsLog::has(logged), qPrintable(DnsLog::lines().join('\n')));
        if (comesBack)
            QCOMPARE(readFile(resolvConf), original);
        QVERIFY(noRecord());
    }

    void retriesThenGivesUp()
    {
        // A 10-byte limit makes every copy back fail, so the retries run until they stop.
        QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
        {
            FileSizeLimit limit(10);
            QVERIFY(dns->restoreResolvers());
            QVERIFY2(
                QTest::qWaitFor(
                    [] { return DnsLog::has(QStringLiteral("Giving up restoring the DNS for now")); }, 20000),
                qPrintable(DnsLog::lines().join('\n')));
            // The delay doubles from 5 up to a cap of 60 and then stays there: ten retries in all,
            // which together with the first attempt gives the eleven failures counted below.
            QCOMPARE(DnsLog::retryDelays(), (QList<int> { 5, 10, 20, 40, 60, 60, 60, 60, 60, 60 }));
            QCOMPARE(DnsLog::count(QStringLiteral("Cannot restore /etc/resolv.conf")), 11);
        }
        // Giving up leaves both the record and the backup, so nothing the user needs is lost.
        QVERIFY(QFile::exists(statePath));
        QCOMPARE(readFile(backupPath), original);

        // Given up is not forgotten: the next give-back still has everything it needs.
        QVERIFY(dns->restoreResolvers());
        QCOMPARE(readFile(resolvConf), original);
        QVERIFY(noRecord());
    }

    // A record that says a write of ours was under way lets the backup go back only over what that
    // write can have left; anything else is the user's newer file. Without the mark, what an
    // interrupted write leaves is the user's as well, and the backup stays for them.
    void staleBackupNeverReplacesANewerFile_data()
    {
        // In every row backupKept is the opposite of givenBack: a backup that does not go into
        // resolv.conf moves to the kept path.
        QTest::addColumn<bool>("marked");
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<bool>("givenBack");
        QTest::addColumn<bool>("backupKept");

        const QByteArray theirs = "nameserver 198.51.100.1\n# written by the administrator\n";
        QTest::newRow("marked, the administrator's new file") << true << theirs << false << true;
        // With the mark, a prefix of the backup is what our own copy back can leave, so the full
        // backup goes over it.
        QTest::newRow("marked, the copy back cut short") << true << longOriginal().left(37) << true << false;
        QTest::newRow("marked, our header cut short") << true << header.left(20) << true << false;
        QTest::newRow("marked, emptied") << true << QByteArray("") << true << false;
        QTest::newRow("marked, the copy back done") << true << longOriginal() << true << false;
        // Without the mark, only our full text proves the file is ours; every other content, cut
        // copies and empty files included, is the user's.
        QTest::newRow("unmarked, the administrator's new file") << false << theirs << false << true;
        QTest::newRow("unmarked, the copy back cut short")
            << false << longOriginal().left(37) << false << true;
        QTest::newRow("unmarked, our header cut short") << false << header.left(20) << false << true;
        QTest::newRow("unmarked, emptied") << false << QByteArray("") << false << true;
        // Our header followed by our servers: the file is ours even without the mark, so the
        // backup goes back.
        QTest::newRow("unmarked, our text") << false << header + "nameserver 10.8.0.1\n" << true << false;
    }

    void staleBackupNeverReplacesANewerFile()
    {
        QFETCH(bool, marked);
        QFETCH(QByteArray, current);
        QFETCH(bool, givenBack);
        QFETCH(bool, backupKept);
        // The leftover is built by hand with an empty boot id and no helper process. Only the
        // record's mark and the current contents decide the outcome.
        writeFile(backupPath, longOriginal());
        writeFile(statePath,
            marked ? R"({"backend":"resolvconf","bootId":"","overwriteResolvConf":true})"
                   : R"({"backend":"resolvconf","bootId":""})");
        writeFile(resolvConf, current);
        dns->restoreLeftovers();
        // The record is removed in every row; the backup either went into resolv.conf or sits at
        // the kept path, and no retry is scheduled.
        QCOMPARE(readFile(resolvConf), givenBack ? longOriginal() : current);
        QVERIFY(!QFile::exists(statePath));
        checkKept(backupKept, longOriginal());
        QVERIFY(DnsLog::retryDelays().isEmpty());
    }

    // The administrator's edit while the tunnel is up stays, also a shortened copy of the original,
    // which is what a copy back of ours cut short looks like too.
    void administratorsEditStays_data()
    {
        // Every row ends with the administrator's text in resolv.conf and the two-line original at
        // the kept path.
        QTest::addColumn<When>("when");
        QTest::addColumn<QByteArray>("theirs");
        QTest::addColumn<bool>("backupKept");

        // shortened is the first line of the two-line original below, so it looks exactly like a
        // copy back that stopped after one line.
        const QByteArray shortened = "nameserver 192.168.1.1\n";
        const QByteArray newer = "nameserver 10.0.0.1\n";
        QTest::newRow("shortened, deactivated") << When::Deactivated << shortened << true;
        QTest::newRow("shortened, next start") << When::NextStart << shortened << true;
        QTest::newRow("shortened after a failed hand-over, next start")
            << When::FailedHandOver << shortened << true;
        QTest::newRow("shortened, hand-over over the leftover record")
            << When::HandOverOverLeftover << shortened << true;
        QTest::newRow("newer, deactivated") << When::Deactivated << newer << true;
        QTest::newRow("newer, next start") << When::NextStart << newer << true;
        QTest::newRow("newer, hand-over over the leftover record")
            << When::HandOverOverLeftover << newer << true;
    }

    void administratorsEditStays()
    {
        QFETCH(When, when);
        QFETCH(QByteArray, theirs);
        QFETCH(bool, backupKept);
        // The original has two lines, and the shortened edit is a prefix of it.
        prepare("nameserver 192.168.1.1\nnameserver 8.8.8.8\n");
        const QString ifname = QStringLiteral("norvane0");
        HandOverProcess crashed;
        switch (when) {
        case When::Deactivated:
            // This object wrote the file itself and knows the write finished, so even a prefix of
            // the backup counts as the administrator's.
            QVERIFY(dns->updateResolvers(ifname, addresses({ "10.8.0.1" })));
            writeFile(resolvConf, theirs);
            QVERIFY(dns->restoreResolvers());
            break;
        case When::NextStart:
            QVERIFY(crashed.start(ifname, { "10.8.0.1" }));
            crashed.kill();
            writeFile(resolvConf, theirs);
            dns->restoreLeftovers();
            break;
        case When::FailedHandOver: {
            // Room for the backup and the record, not for the rewrite: the helper puts the file
            // back at once, and is killed before the daemon would give the DNS back.
            FileSizeLimit limit(200);
            // The 200-byte limit leaves room for the short backup and the record but not for the
            // 243-byte rewrite. The helper replies that the hand-over failed.
            QCOMPARE(crashed.handOver(ifname, eightServers), QByteArray("hand-over failed"));
        }
            crashed.kill();
            // The helper already put the original back, yet its record still names the back end,
            // because it was killed before any give-back.
            QCOMPARE(readFile(resolvConf), original);
            QCOMPARE(readState().value("backend").toString(), QStringLiteral("resolvconf"));
            writeFile(resolvConf, theirs);
            dns->restoreLeftovers();
            break;
        case When::HandOverOverLeftover:
            QVERIFY(crashed.start(ifname, { "10.8.0.1" }));
            crashed.kill();
            writeFile(resolvConf, theirs);
            // The new hand-over meets a record without a finished give-back. It backs up the
            // administrator's file, which becomes the user's file for this connection, and the
            // earlier original moves to the kept path.
            QVERIFY(dns->updateResolvers(ifname, addresses({ "10.9.0.1" })));
            QCOMPARE(readFile(backupPath), theirs);
            QVERIFY(dns->restoreResolvers());
            break;
        }
        QCOMPARE(readFile(resolvConf), theirs);
        QVERIFY(!QFile::exists(statePath));
        checkKept(backupKept, original);
        QVERIFY(DnsLog::retryDelays().isEmpty());
    }

    // What a kill between the deletions at the end of a give-back leaves: nothing is left to give
    // back, and no warning, least of all one that names a backup that is gone.
    void finishedGiveBackNeedsNoWarning_data()
    {
        // The record is always there; only whether it carries the mark and whether the backup is
        // still beside it change.
        QTest::addColumn<bool>("marked");
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QByteArray>("current");

        // The copy back had finished and the backup was deleted, so only the record remains.
        // Whatever the file holds by now is left alone.
        QTest::newRow("killed before the record went") << true << false << longOriginal();
        QTest::newRow("killed before the record went, then the administrator's file")
            << true << false << QByteArray("nameserver 198.51.100.1\n");
        QTest::newRow("killed before the record went, then shortened")
            << true << false << longOriginal().left(37);
        // The mark-less row shows the same: with the copy back done, the backup must not be kept
        // or warned about.
        QTest::newRow("killed before the backup went") << true << true << longOriginal();
        QTest::newRow("killed before the backup went, nothing copied") << false << true << longOriginal();
    }

    void finishedGiveBackNeedsNoWarning()
    {
        QFETCH(bool, marked);
        QFETCH(bool, backup);
        QFETCH(QByteArray, current);
        // No file is ever written here. Both leftovers go, and the single log line is the one
        // announcing the leftover, with no warning.
        writeFile(statePath,
            marked ? R"({"backend":"resolvconf","bootId":"","overwriteResolvConf":true})"
                   : R"({"backend":"resolvconf","bootId":""})");
        if (backup)
            writeFile(backupPath, longOriginal());
        writeFile(resolvConf, current);
        dns->restoreLeftovers();
        QCOMPARE(readFile(resolvConf), current);
        QVERIFY(noRecord());
        const QStringList lines = DnsLog::lines();
        QVERIFY2(lines.size() == 1 && lines.constFirst().contains(QLatin1String("Restoring DNS left")),
            qPrintable(lines.join('\n')));
    }

    // A full state directory keeps the mark in the record after the hand-over's rewrite: this
    // process knows that write finished, so the administrator's emptied or shortened file stays.
    void markThatCouldNotGoIsNoWriteUnderWay_data()
    {
        QTest::addColumn<QByteArray>("theirs");
        QTest::newRow("emptied") << QByteArray();
        QTest::newRow("shortened") << QByteArray("nameserver 192.168.1.1\n");
    }

    // After the hand-over, the 8k state directory has no room for a record without the mark, so
    // the mark stays. This object still knows its rewrite finished and must let the
    // administrator's file stay.
    void markThatCouldNotGoIsNoWriteUnderWay()
    {
        QFETCH(QByteArray, theirs);
        prepare("nameserver 192.168.1.1\nnameserver 8.8.8.8\n");
        // Two pages: the backup and one record, but not the record's next version beside it.
        QVERIFY(runCommand(QStringLiteral("mount"), { "-o", "remount,size=8k", stateDir }));
        // The guard restores the size even when a QVERIFY below returns early, so later tests keep
        // a usable state directory.
        const auto roomAgain = qScopeGuard([] {
            runCommand(QStringLiteral("mount"), { "-o", "remount,size=256k", stateDir });
        });
        QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
        QCOMPARE(readState().value("overwriteResolvConf").toBool(), true);
        writeFile(resolvConf, theirs);
        QVERIFY(dns->restoreResolvers());
        QCOMPARE(readFile(resolvConf), theirs);
        QVERIFY(!QFile::exists(statePath));
        checkKept(true, original);
        QVERIFY(DnsLog::retryDelays().isEmpty());
    }

    // The earlier file that a give-back left to the user is never overwritten by a hand-over; only
    // a later kept file takes its place, and the warning says so.
    void keptFileOutlivesTheNextHandOver()
    {
        prepare("nameserver 192.168.1.1\nnameserver 8.8.8.8\n");
        const QString ifname = QStringLiteral("norvane0");
        const QByteArray shortened = "nameserver 192.168.1.1\n";
        // First round: the shortened edit stays, and the two-line original goes to the kept path.
        QVERIFY(dns->updateResolvers(ifname, addresses({ "10.8.0.1" })));
        writeFile(resolvConf, shortened);
        QVERIFY(dns->restoreResolvers());
        checkKept(true, original);

        // Second round: the hand-over backs up the shortened file but leaves the kept file alone.
        // The give-back restores shortened because the file still holds our text, so no new kept
        // file is made.
        QVERIFY(dns->updateResolvers(ifname, addresses({ "10.9.0.1" })));
        QCOMPARE(readFile(backupPath), shortened);
        QCOMPARE(readFile(keptPath), original);
        QVERIFY(dns->restoreResolvers());
        QCOMPARE(readFile(resolvConf), shortened);
        QCOMPARE(readFile(keptPath), original);
        QVERIFY(!DnsLog::has(QStringLiteral("in place of the one kept before")));

        // Third round: the administrator's partial text stays, and the shortened backup replaces
        // the earlier kept file, with a warning naming that replacement.
        QVERIFY(dns->updateResolvers(ifname, addresses({ "10.9.0.1" })));
        writeFile(resolvConf, "nameserver 192.168");
        QVERIFY(dns->restoreResolvers());
        QCOMPARE(readFile(resolvConf), QByteArray("nameserver 192.168"));
        QCOMPARE(readFile(keptPath), shortened);
        QVERIFY2(DnsLog::has(QStringLiteral("stays in /var/lib/norvane/resolv.conf.kept in place of the one "
                                            "kept before")),
            qPrintable(DnsLog::lines().join('\n')));
        QVERIFY(noRecord());
    }

    // A rewrite cut short and a copy back cut short as well: the file holds the start of the
    // backup, and only the mark, which must stay, tells it from the administrator's shortened file.
    void copyBackCutAfterAFailedRewrite_data()
    {
        QTest::addColumn<bool>("connectAgain");
        QTest::newRow("next connect keeps the backup") << true;
        QTest::newRow("next start gives it back") << false;
    }

    void copyBackCutAfterAFailedRewrite()
    {
        // Both rows must return the full original, because the mark alone tells this 20-byte
        // prefix from an administrator's shortened file.
        QFETCH(bool, connectAgain);
        prepare("nameserver 192.168.1.1\nnameserver 8.8.8.8\n");
        const QString ifname = QStringLiteral("norvane0");
        HandOverProcess failed;
        QCOMPARE(failed.handOverWithWritesCut(ifname, { "10.8.0.1" }, 1, 20), QByteArray("hand-over failed"));
        failed.kill();
        // The helper reports failure, leaving the first 20 bytes of the original and a record that
        // still holds the mark.
        QCOMPARE(readFile(resolvConf), original.left(20));
        QCOMPARE(readState().value("overwriteResolvConf").toBool(), true);
        if (connectAgain) {
            // A new hand-over must keep the existing backup, not back up the 20-byte prefix.
            QVERIFY(dns->updateResolvers(ifname, addresses({ "10.9.0.1" })));
            QCOMPARE(readFile(backupPath), original);
            QVERIFY(dns->restoreResolvers());
        } else {
            dns->restoreLeftovers();
        }
        QCOMPARE(readFile(resolvConf), original);
        QVERIFY(noRecord());
    }

    // Killed in the rewrite, then the file is removed: the backup is the only copy of the user's
    // file and must stay.
    void removedAfterAKillInTheWrite()
    {
        // The helper is killed during the rewrite and leaves an empty reply. The record and backup
        // stay behind.
        HandOverProcess crashed;
        QCOMPARE(crashed.handOver(QStringLiteral("norvane0"), { "10.8.0.1" }, 1), QByteArray());
        QVERIFY(QFile::remove(resolvConf));
        // With no file to judge, none is created. The record goes, and the backup becomes the kept
        // file with its warning.
        dns->restoreLeftovers();
        QVERIFY(!QFile::exists(resolvConf));
        QVERIFY(!QFile::exists(statePath));
        checkKept(true, original);
    }

    // A kill inside an atomic save leaves its temporary file; the next start removes those and
    // nothing else.
    void unfinishedSavesGoAtStart()
    {
        // The two removed names are a known file name with six letters or digits after a dot. The
        // names that must stay differ by five characters, a hyphen, an extra suffix, another base
        // or the kept file's base.
        const QStringList unfinished { "dns-state.json.Ab12Cd", "resolv.conf.backup.zz9X0a" };
        const QStringList others { "dns-state.json.Ab12C", "dns-state.json.Ab12Cd.x", "dns-state.json.Ab-2Cd",
            "other.json.Ab12Cd", "resolv.conf.kept.Ab12Cd" };
        const QDir dir(stateDir);
        for (const QString& name : unfinished + others)
            writeFile(dir.filePath(name), "{\"backend\":\"resolvconf\"}");
        const QString target = dir.filePath(QStringLiteral("target"));
        writeFile(target, "kept\n");
        // A link with a name that fits the pattern must survive, and its target's text must be
        // untouched. Only regular files are removed, not links.
        const QString link = dir.filePath(QStringLiteral("dns-state.json.Lk34Ef"));
        QVERIFY(QFile::link(target, link));
        dns->restoreLeftovers();
        for (const QString& name : unfinished)
            QVERIFY2(!QFile::exists(dir.filePath(name)), qPrintable(name));
        for (const QString& name : others)
            QVERIFY2(QFile::exists(dir.filePath(name)), qPrintable(name));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(readFile(target), QByteArray("kept\n"));
        // Removing temporary files is silent; nothing else is logged because no record exists.
        QVERIFY(DnsLog::lines().isEmpty());
        for (const QString& name : others + QStringList { "target", "dns-state.json.Lk34Ef" })
            QFile::remove(dir.filePath(name));
        QCOMPARE(readFile(resolvConf), original);
    }

    // The reported case: the hand-over fails on a read-only file, the administrator writes a new
    // one, and the next start must keep it.
    void failedHandOverOnAReadOnlyFile()
    {
        // resolv.conf is bind-mounted onto itself and then made read-only, so every write into it
        // fails.
        QVERIFY(runCommand(QStringLiteral("mount"), { "--bind", resolvConf, resolvConf }));
        const bool readOnly = runCommand(QStringLiteral("mount"), { "-o", "remount,ro,bind", resolvConf });
        const bool handedOver = dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" }));
        // The daemon gives the DNS back after a failed activation.
        QVERIFY(dns->restoreResolvers());
        // The mount goes before the results are checked, so a failing QVERIFY cannot leave it in
        // place for later tests.
        QVERIFY(runCommand(QStringLiteral("umount"), { resolvConf }));
        QVERIFY(readOnly);
        QVERIFY(!handedOver);
        QCOMPARE(readFile(resolvConf), original);

        const QByteArray theirs = "nameserver 198.51.100.1\n";
        writeFile(resolvConf, theirs);
        // Neither the destructor nor the next start may put the earlier file over the
        // administrator's new one.
        dns.reset();
        QCOMPARE(readFile(resolvConf), theirs);
        dns = std::make_unique<DnsUtilsLinux>(nullptr);
        dns->restoreLeftovers();
        QCOMPARE(readFile(resolvConf), theirs);
        QVERIFY(!QFile::exists(statePath));
    }

    // Only the clean-up of the record may wait for the state directory; the file comes back at once.
    void givenBackWhateverTheStateDirectoryAllows_data()
    {
        // Passed as int and cast back, because LockedStateDir::Kind is not declared as a metatype
        // in this file.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("crashed");
        QTest::newRow("read-only, deactivated") << int(LockedStateDir::ReadOnly) << false;
        QTest::newRow("read-only, next start") << int(LockedStateDir::ReadOnly) << true;
        QTest::newRow("full, deactivated") << int(LockedStateDir::Full) << false;
        QTest::newRow("full, next start") << int(LockedStateDir::Full) << true;
    }

    void givenBackWhateverTheStateDirectoryAllows()
    {
        QFETCH(int, kind);
        QFETCH(bool, crashed);
        prepare(longOriginal());
        if (crashed) {
            HandOverProcess process;
            QVERIFY(process.start(QStringLiteral("norvane0"), { "10.8.0.1" }));
            process.kill();
        } else {
            QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
        }
        QCOMPARE(readFile(resolvConf), header + "nameserver 10.8.0.1\n");
        {
            // While the state directory is read-only or full, the give-back must still return the
            // file at once, with no retry scheduled. Only the removal of the record is left
            // undone.
            LockedStateDir locked { LockedStateDir::Kind(kind) };
            QVERIFY(locked.isLocked());
            if (crashed)
                dns->restoreLeftovers();
            else
                QVERIFY(dns->restoreResolvers());
            QCOMPARE(readFile(resolvConf), original);
            QVERIFY(DnsLog::retryDelays().isEmpty());
        }
        // The record left behind is cleaned up by a later pass, and the file stays the user's.
        dns.reset();
        // A fresh object after the lock is gone clears the leftover record and leaves the restored
        // file as it is.
        dns = std::make_unique<DnsUtilsLinux>(nullptr);
        dns->restoreLeftovers();
        QCOMPARE(readFile(resolvConf), original);
        QVERIFY(noRecord());
    }

    // No file of the service is followed through a link, and nothing that is not a regular file is
    // read or written; a FIFO must not hang the start.
    void onlyRegularFilesOfOurOwn_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged");
        // Each row puts one kind of non-regular entry at one path and names the refusal that must
        // be logged.
        QTest::newRow("FIFO at the state path")
            << statePath << "fifo"
            << "Cannot read /var/lib/norvane/dns-state.json: it is not a regular file";
        QTest::newRow("FIFO at the backup path")
            << backupPath << "fifo"
            << "Cannot read /var/lib/norvane/resolv.conf.backup: it is not a regular file";
        QTest::newRow("link at the backup path")
            << backupPath << "link"
            << "Cannot read /var/lib/norvane/resolv.conf.backup: it is a symbolic link";
        QTest::newRow("directory at the backup path")
            << backupPath << "directory"
            << "Cannot read /var/lib/norvane/resolv.conf.backup: it is not a regular file";
        QTest::newRow("FIFO at /etc/resolv.conf") << resolvConf << "fifo"
                                                  << "Cannot read /etc/resolv.conf: it is not a regular file";
    }

    void onlyRegularFilesOfOurOwn()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        const QByteArray ours = header + "nameserver 10.8.0.1\n";
        const QString elsewhere = QStringLiteral("/etc/resolv-elsewhere.conf");
        const QByteArray planted = "nameserver 203.0.113.66\n";
        // A complete leftover is built first: the record, the user's backup, and our text in
        // resolv.conf. Then the one path under test is swapped.
        writeFile(statePath, R"({"backend":"resolvconf","bootId":""})");
        writeFile(backupPath, original);
        writeFile(resolvConf, ours);
        writeFile(elsewhere, planted);
        QFile::remove(path);
        if (kind == QLatin1String("fifo"))
            QVERIFY(runCommand(QStringLiteral("mkfifo"), { path }));
        else if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(elsewhere, path));
        else
            QVERIFY(QDir().mkdir(path));

        QString log;
        // The leftovers are given back in a child process, which returns its log. A FIFO opened
        // here would otherwise block this process.
        QVERIFY2(restoreLeftoversInAChild(&log), qPrintable(log));
        QVERIFY2(log.contains(logged), qPrintable(log));
        // With the record or backup unusable, our text stays in resolv.conf. The planted file
        // behind a link is never written either.
        if (path != resolvConf)
            QCOMPARE(readFile(resolvConf), ours);
        QCOMPARE(readFile(elsewhere), planted);

        // Neither is anything written through a link by a hand-over (a FIFO is the child's case).
        if (kind != QLatin1String("fifo")) {
            writeFile(resolvConf, original);
            QVERIFY(!dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
            QCOMPARE(readFile(resolvConf), original);
            QCOMPARE(readFile(elsewhere), planted);
        }
        QFile::remove(path);
        QDir().rmdir(path);
        QFile::remove(elsewhere);
    }

    // The record is made before the file changes; when it cannot be made, nothing changes.
    void stateWriteFailsNothingChanges()
    {
        // A directory at the state path makes the record impossible to write. The hand-over must
        // fail before touching resolv.conf, though the backup written before the record remains.
        QVERIFY(QDir().mkdir(statePath));
        QVERIFY(!dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
        QVERIFY(QDir().rmdir(statePath));
        QCOMPARE(readFile(resolvConf), original);
        QCOMPARE(readFile(backupPath), original);
    }

    void unknownBackendIsForgotten()
    {
        // A back end this code does not know is announced, its record dropped, and nothing retried
        // or changed.
        writeFile(statePath, R"({"backend":"somethingelse","bootId":""})");
        dns->restoreLeftovers();
        QVERIFY(DnsLog::has(QStringLiteral("Restoring DNS left by an earlier run: somethingelse")));
        QVERIFY(!QFile::exists(statePath));
        QVERIFY(DnsLog::retryDelays().isEmpty());
        QCOMPARE(readFile(resolvConf), original);
    }

    // resolv.conf a link to the user's file, and the link flipped or replaced while connected (what
    // resolvconf or a switch to a stub does): the backup goes back into the file that the hand-over
    // wrote while that still holds our text, and is kept for the user otherwise.
    void linkedFileGoesBackWhereverTheLinkLeads_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("crashed");
        QTest::addColumn<bool>("comesBack");
        // The link's old target holds our text, so the backup goes back into it. This holds both
        // when the link now points elsewhere and when a plain file has replaced it.
        QTest::newRow("link pointed elsewhere") << "repoint" << false << true;
        QTest::newRow("link pointed elsewhere, next start") << "repoint" << true << true;
        QTest::newRow("link replaced by a file") << "replace" << false << true;
        QTest::newRow("link replaced by a file, next start") << "replace" << true << true;
        // When the old target no longer holds our text, or is a new file with our header, the
        // backup is kept for the user instead.
        QTest::newRow("the file edited, then the link pointed elsewhere") << "edit" << false << false;
        // What `sed -i` does: a new file at the old target's path that keeps our header.
        QTest::newRow("the file replaced by an edited copy, then the link pointed elsewhere")
            << "renew" << false << false;
    }

    void linkedFileGoesBackWhereverTheLinkLeads()
    {
        QFETCH(QString, change);
        QFETCH(bool, crashed);
        QFETCH(bool, comesBack);
        const QString first = QStringLiteral("/etc/resolv-first.conf");
        const QString second = QStringLiteral("/etc/resolv-second.conf");
        const auto removeTargets = qScopeGuard([&] {
            QFile::remove(first);
            QFile::remove(second);
        });
        const QByteArray users = "nameserver 192.0.2.53\nsearch user.example\n";
        const QByteArray theirs = "nameserver 198.51.100.1\n";
        const QByteArray edited = "nameserver 192.0.2.99\n";
        prepare(users);
        writeFile(first, users);
        QFile::remove(resolvConf);
        // resolv.conf is a link to first, so the hand-over writes the header and servers into
        // first.
        QVERIFY(QFile::link(first, resolvConf));

        HandOverProcess process;
        if (crashed) {
            QVERIFY(process.start(QStringLiteral("norvane0"), { "10.8.0.1" }));
            process.kill();
        } else {
            QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
        }
        QCOMPARE(readFile(first), header + "nameserver 10.8.0.1\n");

        // Made while the first file is there, so that it cannot get that file's inode number.
        if (change != QLatin1String("replace"))
            writeFile(second, theirs);
        if (change == QLatin1String("edit"))
            rewriteInPlace(first, edited);
        // replaceByRename puts a new file at first's path. It starts with our header but is not
        // the file that was written.
        if (change == QLatin1String("renew"))
            replaceByRename(first, header + edited);
        // In the replace row resolv.conf itself is overwritten and stops being a link. The other
        // rows point the link to second.
        if (change == QLatin1String("replace")) {
            writeFile(resolvConf, theirs);
        } else {
            QFile::remove(resolvConf);
            QVERIFY(QFile::link(second, resolvConf));
        }

        if (crashed)
            dns->restoreLeftovers();
        else
            QVERIFY(dns->restoreResolvers());
        // resolv.conf always ends up with the administrator's text, through the new link or as the
        // new file.
        QCOMPARE(readFile(resolvConf), theirs);
        QCOMPARE(QFileInfo(resolvConf).isSymLink(), change != QLatin1String("replace"));
        // first holds the user's text when it came back, the renamed copy with our header in the
        // renew row, and the edited text in the edit row.
        QCOMPARE(readFile(first),
            comesBack                              ? users
                : change == QLatin1String("renew") ? header + edited
                                                   : edited);
        QVERIFY(!QFile::exists(statePath));
        checkKept(!comesBack, users);
    }

    // The administrator's file put in place of ours, or ours deleted, while connected: theirs (or
    // none) stays, and the earlier file is kept where the warning says.
    void replacedOrRemovedKeepsTheEarlierFile_data()
    {
        // In every row the earlier original ends at the kept path, because neither a replaced nor
        // a deleted file can take it back.
        QTest::addColumn<bool>("removed");
        QTest::addColumn<bool>("crashed");
        QTest::newRow("replaced, deactivated") << false << false;
        QTest::newRow("replaced, next start") << false << true;
        QTest::newRow("removed, deactivated") << true << false;
        QTest::newRow("removed, next start") << true << true;
    }

    void replacedOrRemovedKeepsTheEarlierFile()
    {
        QFETCH(bool, removed);
        QFETCH(bool, crashed);
        const QByteArray theirs = "nameserver 198.51.100.1\n# the administrator's\n";
        HandOverProcess process;
        if (crashed) {
            QVERIFY(process.start(QStringLiteral("norvane0"), { "10.8.0.1" }));
            process.kill();
        } else {
            QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
        }
        // The administrator deletes the file, or writes their own over ours, before the give-back.
        if (removed)
            QVERIFY(QFile::remove(resolvConf));
        else
            writeFile(resolvConf, theirs);
        if (crashed)
            dns->restoreLeftovers();
        else
            QVERIFY(dns->restoreResolvers());
        // A deleted file is not recreated; a replaced one keeps the administrator's text.
        QCOMPARE(QFile::exists(resolvConf), !removed);
        if (!removed)
            QCOMPARE(readFile(resolvConf), theirs);
        QVERIFY(!QFile::exists(statePath));
        checkKept(true, original);
    }

    // A host without resolv.conf, or with a link that leads nowhere (a stopped resolver's stub among
    // them): the tunnel's file is made for the connection and goes at the give-back, the link stays.
    // Where the link's folder is gone too (a disabled resolver's folder under /run, after a reboot),
    // the tunnel's file takes the link's place, and the link comes back as it was, relative or not.
    void noFileBeforeNoneAfter_data()
    {
        // Each row gives the link text, where empty means no file at all, whether the link's
        // folder exists, and whether the give-back comes after a kill.
        QTest::addColumn<QString>("linkTarget");
        QTest::addColumn<bool>("folderThere");
        QTest::addColumn<bool>("crashed");
        QTest::newRow("no file") << QString() << true << false;
        QTest::newRow("no file, next start") << QString() << true << true;
        QTest::newRow("dangling link") << "/etc/resolv-missing.conf" << true << false;
        QTest::newRow("dangling link, next start") << "/etc/resolv-missing.conf" << true << true;
        // The stub path of a systemd-resolved that is not on the bus, in a folder of the sandbox.
        QTest::newRow("dangling link to a stopped resolver's stub")
            << "/var/lib/norvane/stub/run/systemd/resolve/stub-resolv.conf" << true << false;
        // Absolute and relative links into missing folders, each in both the normal and the
        // next-start form.
        for (const char* target : { "/run/systemd/resolve/stub-resolv.conf",
                 "../run/systemd/resolve/stub-resolv.conf", "/run/resolvconf/resolv.conf" }) {
            QTest::addRow("link into a folder that is gone: %s", target) << target << false << false;
            QTest::addRow("link into a folder that is gone: %s, next start", target)
                << target << false << true;
        }
    }

    void noFileBeforeNoneAfter()
    {
        QFETCH(QString, linkTarget);
        QFETCH(bool, folderThere);
        QFETCH(bool, crashed);
        QFile::remove(resolvConf);
        // Relative link texts are resolved against /etc, so
        // ../run/systemd/resolve/stub-resolv.conf gives /run/systemd/resolve/stub-resolv.conf.
        const QString absoluteTarget
            = QDir::cleanPath(QDir(QStringLiteral("/etc")).absoluteFilePath(linkTarget));
        const QString folder = QFileInfo(absoluteTarget).path();
        if (!linkTarget.isEmpty()) {
            if (folderThere)
                QVERIFY(QDir().mkpath(folder));
            QVERIFY2(folderThere || !QFileInfo::exists(folder), qPrintable(folder));
            QVERIFY(makeLink(linkTarget, resolvConf));
        }
        // The hand-over writes through the link when its folder exists. Otherwise, and when there
        // is no file, the tunnel's file takes the place of resolv.conf itself.
        const QString written = linkTarget.isEmpty() || !folderThere ? resolvConf : absoluteTarget;
        const auto removeStub
            = qScopeGuard([] { QDir(QStringLiteral("/var/lib/norvane/stub")).removeRecursively(); });

        {
            // Made by the service: readable for every user's resolver whatever the umask.
            const mode_t umaskBefore = ::umask(077);
            // A umask of 077 is in force during the hand-over, and the file must still come out
            // 0644, so its mode cannot come from the umask.
            const auto umaskBack = qScopeGuard([&] { ::umask(umaskBefore); });
            HandOverProcess process;
            if (crashed) {
                QVERIFY(process.start(QStringLiteral("norvane0"), { "10.8.0.1" }));
                process.kill();
            } else {
                QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
                QVERIFY(DnsLog::has(QStringLiteral("DNS through /etc/resolv.conf")));
            }
        }
        QCOMPARE(readFile(written), header + "nameserver 10.8.0.1\n");
        QCOMPARE(modeOf(written), 0644u);
        // There was nothing to back up, so no backup exists.
        QVERIFY(!QFile::exists(backupPath));

        if (crashed)
            dns->restoreLeftovers();
        else
            QVERIFY(dns->restoreResolvers());
        // The tunnel's file goes at the give-back. A link comes back with its exact text, its
        // missing folder is not created, and no staged file remains.
        QVERIFY(!QFile::exists(written));
        QCOMPARE(QFileInfo(resolvConf).isSymLink(), !linkTarget.isEmpty());
        // For the no-file rows linkTarget is empty, so linkText must yield nothing there.
        QCOMPARE(QString::fromUtf8(linkText(resolvConf)), linkTarget);
        QVERIFY(folderThere || !QFileInfo::exists(folder));
        QVERIFY(!isThere(stagedPath));
        QVERIFY(noRecord());
        QVERIFY(!QFile::exists(keptPath));
        QFile::remove(resolvConf);
    }

    // Device numbers of btrfs, overlay and the like are handed out anew at each boot: after a
    // reboot the file at the recorded path that still begins with our header is ours all the same.
    // Within the boot that recorded it, another device is another file.
    void givenBackAfterAReboot_data()
    {
        // Each row gives the host layout, whether the record looks written in an earlier boot, and
        // whether the administrator replaced the file after it.
        QTest::addColumn<Host>("host");
        QTest::addColumn<bool>("rebooted");
        QTest::addColumn<bool>("theirs");
        QTest::newRow("a file") << Host::File << true << false;
        QTest::newRow("a link to a file") << Host::Link << true << false;
        QTest::newRow("no file") << Host::None << true << false;
        QTest::newRow("a link into a folder that is gone") << Host::GoneFolder << true << false;
        QTest::newRow("the administrator's file after the reboot") << Host::File << true << true;
        QTest::newRow("the same boot: another file") << Host::File << false << false;
    }

    void givenBackAfterAReboot()
    {
        QFETCH(Host, host);
        QFETCH(bool, rebooted);
        QFETCH(bool, theirs);
        const QByteArray users = "nameserver 192.0.2.53\nsearch user.example\n";
        const QByteArray administrators = "nameserver 198.51.100.1\n";
        setUpHost(host, users);
        const auto removeTarget = qScopeGuard([] { QFile::remove(linkedTarget); });
        HandOverProcess crashed;
        QVERIFY(crashed.start(QStringLiteral("norvane0"), { "10.8.0.1" }));
        crashed.kill();

        QJsonObject record = readState();
        QVERIFY2(record.contains("device"), qPrintable(readFile(statePath)));
        // The device number is raised by one, so the recorded device never matches the file's.
        record.insert("device", QString::number(record.value("device").toString().toULongLong() + 1));
        // A boot id other than the current one marks the record as made before a reboot. Then a
        // device mismatch is forgiven and the header decides.
        if (rebooted)
            record.insert("bootId", QStringLiteral("00000000-0000-4000-8000-000000000000"));
        writeFile(statePath, QJsonDocument(record).toJson(QJsonDocument::Compact));
        if (theirs)
            writeFile(resolvConf, administrators);

        dns->restoreLeftovers();
        QVERIFY(!QFile::exists(statePath));
        QVERIFY(DnsLog::retryDelays().isEmpty());
        if (theirs) {
            QCOMPARE(readFile(resolvConf), administrators);
            // Without our header the file is the administrator's, so it stays and the user's text
            // goes to the kept path.
            checkKept(true, users);
        } else if (!rebooted) {
            // Same boot and another device: the file is treated as another file although it starts
            // with our header. It is left, and the user's text is kept.
            QVERIFY(readFile(resolvConf).startsWith(header));
            checkKept(true, users);
        } else {
            // After a reboot our file is recognised and the host is put back exactly as setUpHost
            // left it, with nothing kept.
            checkHost(host, users);
            QVERIFY(!QFile::exists(keptPath));
        }
        QFile::remove(resolvConf);
    }

    // Another tool flips the link, or an editor puts a new file in place, before any open or write
    // of a hand-over or a give-back: what the service checked is what it writes, so another file's
    // text is never overwritten, a new file of the administrator's stays, and the earlier file is
    // never lost.
    void swappedAtEveryStep_data()
    {
        // Each row gives whether the swap hits the give-back or the hand-over, and whether it
        // flips the link to another file or renames a new file over resolv.conf.
        QTest::addColumn<bool>("inGiveBack");
        QTest::addColumn<bool>("flip");
        QTest::newRow("the link flipped in the hand-over") << false << true;
        QTest::newRow("the file replaced in the hand-over") << false << false;
        QTest::newRow("the link flipped in the give-back") << true << true;
        QTest::newRow("the file replaced in the give-back") << true << false;
    }

    void swappedAtEveryStep()
    {
        QFETCH(bool, inGiveBack);
        QFETCH(bool, flip);
        const QString first = QStringLiteral("/etc/resolv-first.conf");
        const QString second = QStringLiteral("/etc/resolv-second.conf");
        const auto removeTargets = qScopeGuard([&] {
            // The hooks capture this function's locals by reference, so they are cleared even when
            // a QVERIFY returns early.
            beforeOpenForTests = nullptr;
            beforeWriteForTests = nullptr;
            QFile::remove(first);
            QFile::remove(second);
        });
        const QByteArray users = "nameserver 192.0.2.53\nsearch user.example\n";
        const QByteArray others = "nameserver 198.51.100.1\n# another file\n";
        const QString ifname = QStringLiteral("norvane0");
        // at is the number of the hook call that swaps. Each round moves it one step later until a
        // round runs without reaching it.
        int at = 1;
        for (;; ++at) {
            const QString step = QStringLiteral("swapped at step %1: ").arg(at);
            dns.reset();
            for (const QString& path : { statePath, backupPath, keptPath, resolvConf })
                QFile::remove(path);
            if (flip) {
                writeFile(first, users);
                writeFile(second, others);
                QVERIFY(makeLink(first, resolvConf));
            } else {
                writeFile(resolvConf, users);
            }
            dns = std::make_unique<DnsUtilsLinux>(nullptr);
            if (inGiveBack)
                QVERIFY(dns->updateResolvers(ifname, addresses({ "10.8.0.1" })));

            int steps = 0;
            bool swapped = false;
            QByteArray beforeSwap;
            // Opens and writes share one counter, so every step of either kind gets its own round.
            auto swap = [&] {
                if (++steps != at)
                    return;
                swapped = true;
                beforeSwap = readFile(resolvConf);
                if (flip) {
                    QFile::remove(resolvConf);
                    makeLink(second, resolvConf);
                } else {
                    replaceByRename(resolvConf, others);
                }
            };
            beforeOpenForTests = [&](const QByteArray&, int) { swap(); };
            beforeWriteForTests = [&](const QByteArray&) { swap(); };
            if (inGiveBack)
                dns->restoreResolvers();
            else
                dns->updateResolvers(ifname, addresses({ "10.8.0.1" }));
            beforeOpenForTests = nullptr;
            beforeWriteForTests = nullptr;
            // No swap happened, so every step has been covered.
            if (!swapped)
                break;
            // Rows that swap in the hand-over still need a give-back to reach the end state
            // checked below.
            if (!inGiveBack)
                QVERIFY(dns->restoreResolvers());

            if (flip) {
                // After a flip, neither file's text may change: first keeps the user's text,
                // second the other file's, and the link keeps pointing to second.
                QVERIFY2(readFile(first) == users, qPrintable(step + readFile(first)));
                QVERIFY2(readFile(second) == others, qPrintable(step + readFile(second)));
                QVERIFY2(QFile::symLinkTarget(resolvConf) == second, qPrintable(step));
                QVERIFY2(!QFile::exists(keptPath), qPrintable(step));
            } else {
                QVERIFY2(readFile(resolvConf) == others, qPrintable(step + readFile(resolvConf)));
                // Replaced while it held our text: the earlier file is kept for the user.
                const bool mustKeep = beforeSwap.startsWith(header);
                QVERIFY2(mustKeep ? readFile(keptPath) == users
                                  : !QFile::exists(keptPath) || readFile(keptPath) == users,
                    qPrintable(step + beforeSwap));
            }
            QVERIFY2(noRecord(), qPrintable(step + readFile(statePath)));
        }
        // The loop breaks at the first round without a swap, so at > 4 means at least four hook
        // calls happened.
        QVERIFY2(at > 4, "the seam never ran");
        QFile::remove(keptPath);
        QFile::remove(resolvConf);
        writeFile(resolvConf, original);
    }

    // Killed before any open or write of its hand-over or give-back, the next start leaves the host
    // as it was, whatever it had at /etc/resolv.conf.
    void killedAtEveryStep_data()
    {
        QTest::addColumn<Host>("host");
        QTest::newRow("a file") << Host::File;
        QTest::newRow("a link to a file") << Host::Link;
        QTest::newRow("no file") << Host::None;
        QTest::newRow("a link into a folder that is gone") << Host::GoneFolder;
        QTest::newRow("a relative link into a folder that is gone") << Host::RelativeGoneFolder;
    }

    void killedAtEveryStep()
    {
        QFETCH(Host, host);
        const QByteArray users = "nameserver 192.0.2.53\nsearch user.example\n";
        const auto removeTarget = qScopeGuard([] { QFile::remove(linkedTarget); });
        int step = 1;
        for (;; ++step) {
            setUpHost(host, users);
            HandOverProcess process;
            // The helper is killed at the given step of its hand-over, or of the give-back after
            // it. It must never report a failed hand-over.
            const QByteArray handedOver
                = process.handOverKilledAtStep(QStringLiteral("norvane0"), { "10.8.0.1" }, step);
            QVERIFY2(handedOver != "hand-over failed", qPrintable(QStringLiteral("step %1").arg(step)));
            // A round where both the hand-over and the give-back report done means the step lies
            // past both, and it is the last round.
            const bool finished = handedOver == "handed over" && process.giveBack() == "given back";
            process.kill();
            dns = std::make_unique<DnsUtilsLinux>(nullptr);
            // Cleared after construction, so only this round's give-back logs count.
            DnsLog::clear();
            // A finished round has nothing left to give back; every other round relies on the next
            // start.
            if (!finished)
                dns->restoreLeftovers();
            const QString at = QStringLiteral("killed at step %1").arg(step);
            QVERIFY2(DnsLog::retryDelays().isEmpty(), qPrintable(at + DnsLog::lines().join('\n')));
            // Whatever the step, the next start leaves no record, no kept or staged file, and no
            // retry.
            QVERIFY2(!isThere(statePath), qPrintable(at + readFile(statePath)));
            // A kill between the backup and the first record leaves the backup, which is the user's.
            QVERIFY2(!isThere(backupPath) || readFile(backupPath) == users, qPrintable(at));
            QVERIFY2(!isThere(keptPath) && !isThere(stagedPath), qPrintable(at));
            checkHost(host, users);
            // A failing check inside checkHost returns only from checkHost, so the failure is
            // caught here and the step is named.
            if (QTest::currentTestFailed())
                qWarning() << at;
            if (finished)
                break;
        }
        // At least four rounds ran before the one that finished.
        QVERIFY(step > 4);
    }

    // The backup and the kept file are as private as resolv.conf itself.
    void copiesKeepTheFilesMode()
    {
        // resolv.conf is made 0600, so the backup and later the kept file must carry the same
        // private mode rather than a default.
        QVERIFY(QFile::setPermissions(resolvConf, QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(dns->updateResolvers(QStringLiteral("norvane0"), addresses({ "10.8.0.1" })));
        QCOMPARE(modeOf(backupPath), 0600u);
        writeFile(resolvConf, "nameserver 198.51.100.1\n");
        QVERIFY(dns->restoreResolvers());
        checkKept(true, original);
        QCOMPARE(modeOf(keptPath), 0600u);
    }
};

// Runs with a non-GUI application object, whose events qWaitFor processes while it waits for
// retries.
QTEST_GUILESS_MAIN(TestDnsResolvConf)
#include "tst_dnsresolvconf.moc"

// WireguardUtilsLinux against a recording stand-in for amneziawg-go (runs in the sandbox).
#include "freedmemorywatch.h"
#include "runtime/toolrunner.h"
#include "tunnel/uapi.h"
#include "tunnel/wireguardutilslinux.h"
#include "tunneltestsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Settings for the fake program, written into its script head by fakeSource. replies answers set
// requests in turn (peerReplies puts the device's answer first and the peer's second), getReply
// answers get=1, and the four flags switch on the child behaviours that the cases of those names
// exercise. By default every answer is errno=0 with its empty line.
struct Fake {
    QStringList replies { QStringLiteral("errno=0\n\n") };
    QString getReply = QStringLiteral("errno=0\n\n");
    bool ignoreTerm = false;
    bool exitAtOnce = false;
    bool chatty = false;
    bool neverListens = false;
};

// Encodes text as a one-element JSON array and strips the brackets, leaving a quoted, escaped
// string literal that Python also reads: a"b becomes ["a\"b"], then "a\"b".
QString pyText(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

// A child of a child is not ours to wait for; it is done once it is gone or a zombie, which holds no
// socket any more (the namespace's init reaps late).
bool processEnded(int pid)
{
    // An unreadable stat file means the process is gone, which counts as ended.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // lastIndexOf because the command name in parentheses may itself contain ')'; the state letter
    // follows one space after the last one.
    const qsizetype end = text.lastIndexOf(')');
    // Z is a zombie and X a dead process; text without any ')' also counts as ended.
    return end < 0 || text.mid(end + 2, 1) == "Z" || text.mid(end + 2, 1) == "X";
}

// 32 bytes unlike each other, so that no other buffer holds them by chance.
QByteArray distinctKey(int seed)
{
    // Bytes are seed + 37·i modulo 256; 37 is odd, so all 32 differ. For seed 0x81 the first three
    // are 0x81, 0xa6 and 0xcb.
    QByteArray key(32, Qt::Uninitialized);
    for (int i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(seed + 37 * i);
    return key;
}

InterfaceConfig baseConfig()
{
    InterfaceConfig config;
    config.hopType = InterfaceConfig::SingleHop;
    config.privateKey = keyOf('\x11');
    config.serverPublicKey = keyOf('\x22');
    config.serverIpv4AddrIn = QStringLiteral("192.0.2.1");
    config.serverPort = 443;
    config.deviceIpv4Address = QStringLiteral("10.0.0.2/32");
    config.allowedIPAddressRanges = { AddressPrefix(QHostAddress(QStringLiteral("0.0.0.0")), 0) };
    return config;
}
} // namespace

class TestWireguardUtilsLinux : public QObject {
    Q_OBJECT

    QString program;
    // JSON-lines file the fake appends to, as the cases read it: a first object with argv, env and
    // pid at start, then objects for each request and for each signal it receives.
    QString record;
    // The temporary directory is created from this template under /run and removed with the test
    // object; record.jsonl and programChecks' link target live in it.
    QTemporaryDir scratch { QStringLiteral("/run/norvane-test-XXXXXX") };

    QByteArray fakeSource(const Fake& fake)
    {
        // An unreadable script body yields an empty array, so installFake would write a program
        // without the fake's code.
        QFile body(QStringLiteral(NORVANE_TUNNEL_TEST_DIR "/fakeamneziawg.py"));
        if (!body.open(QIODevice::ReadOnly))
            return QByteArray();
        QStringList replies;
        for (const QString& reply : fake.replies)
            replies << pyText(reply);
        // Each setting becomes one Python assignment ahead of the script body, texts through
        // pyText and flags as True or False; the shebang comes first so the file runs with
        // python3.
        QString head
            = QStringLiteral("#!/usr/bin/python3\nRECORD = %1\nREPLIES = [%2]\nGET_REPLY = %3\n"
                             "IGNORE_TERM = %4\nEXIT_AT_ONCE = %5\nCHATTY = %6\nNEVER_LISTENS = %7\n")
                  .arg(pyText(record), replies.join(QLatin1Char(',')), pyText(fake.getReply),
                      fake.ignoreTerm ? "True" : "False", fake.exitAtOnce ? "True" : "False",
                      fake.chatty ? "True" : "False", fake.neverListens ? "True" : "False");
        return head.toUtf8() + body.readAll();
    }

    // program is the path that the cases expect addInterface to run; deviceRequestAndInvocation
    // checks argv[0] against its canonical form.
    bool installFake(const Fake& fake = Fake()) { return writeExecutable(program, fakeSource(fake)); }

    // Read afresh on every call so cases can poll while the child writes; blank lines, such as the
    // one after the last newline, are skipped, and a missing file gives no records.
    QList<QJsonObject> records()
    {
        QList<QJsonObject> result;
        QFile file(record);
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                result << QJsonDocument::fromJson(line).object();
        }
        return result;
    }

    QStringList requests()
    {
        QStringList result;
        // Only entries with a request key are kept, so start and signal records drop out and index
        // 0 is the first request sent.
        for (const QJsonObject& entry : records()) {
            if (entry.contains(QLatin1String("request")))
                result << entry.value(QLatin1String("request")).toString();
        }
        return result;
    }

    // Any record means the child ran, since its start record comes first.
    bool started() { return !records().isEmpty(); }

private slots:
    void initTestCase()
    {
        // The cases need root and the run directory the sandbox provides; without them nothing
        // below can start a child.
        QVERIFY2(getuid() == 0 && QFile::exists(QStringLiteral("/run/norvane")), "run me through sandbox.sh");
        captureMessages();
        program = QCoreApplication::applicationDirPath() + QStringLiteral("/amneziawg-go");
        QVERIFY(scratch.isValid());
        record = scratch.filePath(QStringLiteral("record.jsonl"));
    }

    // Both files are removed so each case installs its own fake and starts with an empty record.
    void init()
    {
        QFile::remove(record);
        QFile::remove(program);
        capturedMessages().clear();
    }

    void cleanupTestCase()
    {
        QFile::remove(record);
        QFile::remove(program);
    }

    // The whole device request, and what the child was given to run with.
    void deviceRequestAndInvocation()
    {
        QVERIFY(installFake());
        InterfaceConfig config = baseConfig();
        config.Jc = QStringLiteral("4");
        config.Jmin = QStringLiteral("10");
        config.Jmax = QStringLiteral("50");
        config.S1 = QStringLiteral("15");
        config.S2 = QStringLiteral("16");
        config.S3 = QStringLiteral("17");
        config.S4 = QStringLiteral("18");
        config.H1 = QStringLiteral("5-10");
        config.H2 = QStringLiteral("20");
        config.H3 = QStringLiteral("30-40");
        config.H4 = QStringLiteral("4000000000");
        // Inserted as I2 then I1; the request carries i1 before i2, with the names lower-cased.
        config.iParameters = { { QStringLiteral("I2"), QStringLiteral("<r 10>") },
            { QStringLiteral("I1"), QStringLiteral("<b 0xf0><c>") } };
        config.HeaderProtectionKey = keyOf('\x33');
        config.ContentPaddingAddition = QStringLiteral("3");
        config.RekeyAfterTime = QStringLiteral("120-180");
        config.RekeyTimeout = QStringLiteral("5");
        config.RejectAfterTime = QStringLiteral("180");
        config.KeepaliveTimeout = QStringLiteral("10");
        config.MaxHandshakeAttempts = QStringLiteral("20");
        config.RandomTrailers = QStringLiteral("on");
        config.DisableCookies = QStringLiteral("off");

        WireguardUtilsLinux wg(nullptr);
        QVERIFY(!wg.interfaceExists());
        QVERIFY(wg.addInterface(config));
        QVERIFY(wg.interfaceExists());
        QCOMPARE(wg.interfaceName(), QStringLiteral("norvane0"));

        const QString expected = QStringLiteral("set=1\nprivate_key=") + hexOf('\x11')
            + QStringLiteral("\nfwmark=37799\nreplace_peers=true\n"
                             "jc=4\njmin=10\njmax=50\ns1=15\ns2=16\ns3=17\ns4=18\nh1=5-10\nh2=20\nh3=30-40\n"
                             "h4=4000000000\ni1=<b 0xf0><c>\ni2=<r 10>\nheader_protection_key=")
            + hexOf('\x33')
            + QStringLiteral("\ncontent_padding_addition=3\nrekey_after_time=120-180\nrekey_timeout=5\n"
                             "reject_after_time=180\nkeepalive_timeout=10\nmax_handshake_attempts=20\n"
                             "random_trailers=true\ndisable_cookies=false\n\n");
        QCOMPARE(requests(), QStringList { expected });

        const QJsonObject start = records().first();
        // argv[0] is the canonical program path, followed by -f and the interface name; the
        // environment holds exactly these three variables, none inherited from the test.
        QCOMPARE(start.value(QLatin1String("argv")).toArray(),
            (QJsonArray {
                QFileInfo(program).canonicalFilePath(), QStringLiteral("-f"), QStringLiteral("norvane0") }));
        QCOMPARE(start.value(QLatin1String("env")).toObject(),
            (QJsonObject { { QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin") },
                { QStringLiteral("WG_PROCESS_FOREGROUND"), QStringLiteral("1") },
                { QStringLiteral("LOG_LEVEL"), QStringLiteral("error") } }));

        // A second start must not touch the running tunnel.
        QVERIFY(!wg.addInterface(config));
        QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"),
            QStringLiteral("Unable to start: tunnel process already running")));
        // Still a single request: the refused start sent nothing to the child that was already
        // running.
        QCOMPARE(requests().size(), 1);

        QVERIFY(wg.removeInterface());
        QVERIFY(!wg.interfaceExists());
        // Removal deletes the socket file as well as ending the child.
        QVERIFY(!QFile::exists(uapiSocketPath(QStringLiteral("norvane0"))));
    }

    // Values that must be refused before any program runs (and the longest that is not); empty ones
    // are simply not sent.
    void refusedBeforeStart_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        const QString notNumber = QStringLiteral("is not a number");
        QTest::newRow("private key of 31 bytes")
            << "privateKey" << QString::fromLatin1(QByteArray(31, 'k').toBase64())
            << "The private key is not a WireGuard key";
        QTest::newRow("private key not base64")
            << "privateKey" << (keyOf('\x11').chopped(2) + "!=") << "The private key is not a WireGuard key";
        QTest::newRow("Jc as a range") << "Jc"
                                       << "5-10" << notNumber;
        QTest::newRow("S4 with a blank") << "S4"
                                         << "1 2" << notNumber;
        QTest::newRow("H1 of 22 digits") << "H1"
                                         << "1234567890123456789012" << notNumber;
        QTest::newRow("H2 with two dashes") << "H2"
                                            << "1-2-3" << notNumber;
        QTest::newRow("H3 ending in a dash") << "H3"
                                             << "12-" << notNumber;
        QTest::newRow("I6") << "I6"
                            << "<r 1>"
                            << "refused";
        QTest::newRow("lower-case i1") << "i1"
                                       << "<r 1>"
                                       << "refused";
        // 8192 characters is the longest I-parameter that is sent; one more is refused. Tab,
        // newline and DEL are refused too, so no value can carry a line that would start another
        // key, as the fwmark=0 and private_key=00 rows try.
        QTest::newRow("I1 of 8192 is sent") << "I1" << QString(8192, QLatin1Char('a')) << "";
        QTest::newRow("I1 of 8193") << "I1" << QString(8193, QLatin1Char('a')) << "refused";
        QTest::newRow("I1 with a tab") << "I1"
                                       << "<r 1>\t"
                                       << "refused";
        QTest::newRow("I1 with a newline") << "I1"
                                           << "<r 1>\nfwmark=0"
                                           << "refused";
        QTest::newRow("I1 with DEL") << "I1" << QStringLiteral("<r 1>\x7f") << "refused";
        QTest::newRow("timing not a range") << "RekeyTimeout"
                                            << "-5"
                                            << "is not a range";
        QTest::newRow("timing with a line") << "MaxHandshakeAttempts"
                                            << "5\nprivate_key=00"
                                            << "is not a range";
        QTest::newRow("header key") << "HeaderProtectionKey"
                                    << "abc"
                                    << "The header protection key is not a key";
        QTest::newRow("switch yes") << "RandomTrailers"
                                    << "yes"
                                    << "is not on or off";
        QTest::newRow("switch On") << "DisableCookies"
                                   << "On"
                                   << "is not on or off";
        QTest::newRow("switch 1") << "RandomTrailers"
                                  << "1"
                                  << "is not on or off";
    }

    void refusedBeforeStart()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, message);
        QVERIFY(installFake());
        InterfaceConfig config = baseConfig();
        if (field.startsWith(QLatin1Char('I')) || field.startsWith(QLatin1Char('i')))
            config.iParameters.insert(field, value);
        else if (field == QLatin1String("privateKey"))
            config.privateKey = value;
        else if (field == QLatin1String("Jc"))
            config.Jc = value;
        else if (field == QLatin1String("S4"))
            config.S4 = value;
        else if (field == QLatin1String("H1"))
            config.H1 = value;
        else if (field == QLatin1String("H2"))
            config.H2 = value;
        else if (field == QLatin1String("H3"))
            config.H3 = value;
        else if (field == QLatin1String("RekeyTimeout"))
            config.RekeyTimeout = value;
        else if (field == QLatin1String("MaxHandshakeAttempts"))
            config.MaxHandshakeAttempts = value;
        else if (field == QLatin1String("HeaderProtectionKey"))
            config.HeaderProtectionKey = value;
        else if (field == QLatin1String("RandomTrailers"))
            config.RandomTrailers = value;
        else if (field == QLatin1String("DisableCookies"))
            config.DisableCookies = value;
        else
            QFAIL("unknown field");

        WireguardUtilsLinux wg(nullptr);
        // An empty message marks an accepted value, which must reach the device request under its
        // lower-cased name with the value unchanged, between newlines.
        if (message.isEmpty()) {
            QVERIFY(wg.addInterface(config));
            QVERIFY(requests().value(0).contains(
                QLatin1Char('\n') + field.toLower() + QLatin1Char('=') + value + QLatin1Char('\n')));
            wg.removeInterface();
            return;
        }
        QVERIFY(!wg.addInterface(config));
        QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"), message));
        // No record at all: the refusal came before any program was run.
        QVERIFY(!started());
        QVERIFY(!wg.interfaceExists());
    }

    // Only a regular file that root alone may change is run, judged on the path that is executed.
    void programChecks_data()
    {
        // mode & 022 picks the group and others write bits, and 0775 and 0757 carry one each;
        // owner 61001 stands for any non-root user. A link row is judged by its target's mode and
        // owner, since the program that runs is the target.
        QTest::addColumn<QString>("layout");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("owner");
        QTest::addColumn<bool>("runs");
        QTest::newRow("root 0755") << "file" << 0755 << 0 << true;
        QTest::newRow("root 0700") << "file" << 0700 << 0 << true;
        QTest::newRow("group-writable") << "file" << 0775 << 0 << false;
        QTest::newRow("others-writable") << "file" << 0757 << 0 << false;
        QTest::newRow("other owner") << "file" << 0755 << 61001 << false;
        QTest::newRow("not executable") << "file" << 0644 << 0 << false;
        QTest::newRow("missing") << "none" << 0755 << 0 << false;
        QTest::newRow("a directory") << "dir" << 0755 << 0 << false;
        QTest::newRow("link to root's file") << "link" << 0755 << 0 << true;
        QTest::newRow("link to another's file") << "link" << 0755 << 61001 << false;
    }

    void programChecks()
    {
        QFETCH(QString, layout);
        QFETCH(int, mode);
        QFETCH(int, owner);
        QFETCH(bool, runs);
        const QString target = scratch.filePath(QStringLiteral("target"));
        QFile::remove(target);
        // Clears a directory left at program by the directory row, as well as the link target from
        // a link row.
        QDir(program).removeRecursively();
        if (layout == QLatin1String("file")) {
            QVERIFY(writeExecutable(program, fakeSource(Fake()), mode));
            QCOMPARE(chown(QFile::encodeName(program).constData(), owner, owner), 0);
        } else if (layout == QLatin1String("link")) {
            QVERIFY(writeExecutable(target, fakeSource(Fake()), mode));
            QCOMPARE(chown(QFile::encodeName(target).constData(), owner, owner), 0);
            // program becomes a symbolic link to target, so the checks must follow it to the file
            // that actually runs.
            QVERIFY(QFile::link(target, program));
        } else if (layout == QLatin1String("dir")) {
            QVERIFY(QDir().mkpath(program));
        }

        WireguardUtilsLinux wg(nullptr);
        QCOMPARE(wg.addInterface(baseConfig()), runs);
        QCOMPARE(started(), runs);
        if (runs) {
            // argv[0] is the canonical path, so for a link it names the target rather than the
            // link.
            const QString argv0 = records().first().value(QLatin1String("argv")).toArray().first().toString();
            QCOMPARE(argv0, QFileInfo(program).canonicalFilePath());
        } else if (owner != 0 || (mode & 022) != 0) {
            QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"),
                QStringLiteral("amneziawg-go is not root's alone, refusing to run it")));
        } else {
            QVERIFY(messagesContain(
                QStringLiteral("WireguardUtilsLinux"), QStringLiteral("amneziawg-go is missing:")));
        }
        wg.removeInterface();
        QFile::remove(target);
        QDir(program).removeRecursively();
        QFile::remove(program);
    }

    // How the device's answer to its configuration decides the start.
    void deviceReplies_data()
    {
        // The first errno line decides, and its number is shown through the system's error texts.
        // A negative value is taken by its magnitude, so -22 and 22 both read Invalid argument,
        // and a missing or unreadable errno counts as 22 as well.
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        QTest::newRow("errno 0") << "errno=0\n\n" << true << "";
        QTest::newRow("errno 0 in pieces of lines") << "foo=1\nerrno=0\nbar=2\n\n" << true << "";
        QTest::newRow("errno 2") << "errno=2\n\n"
                                 << false << "Interface configuration failed: No such file or directory";
        QTest::newRow("wireguard-go's negative errno")
            << "errno=-22\n\n"
            << false << "Interface configuration failed: Invalid argument";
        QTest::newRow("no errno line") << "listen_port=1\n\n"
                                       << false << "Interface configuration failed: Invalid argument";
        QTest::newRow("errno not a number") << "errno=zero\n\n"
                                            << false << "Interface configuration failed: Invalid argument";
        QTest::newRow("errno 0x0") << "errno=0x0\n\n"
                                   << false << "Interface configuration failed: Invalid argument";
        QTest::newRow("errno beyond int") << "errno=99999999999\n\n"
                                          << false << "Interface configuration failed: Invalid argument";
        QTest::newRow("only the first errno counts")
            << "errno=5\nerrno=0\n\n"
            << false << "Interface configuration failed: Input/output error";
        // A close with no reply fails like a reply without an errno line.
        QTest::newRow("hang-up without reply")
            << "CLOSE" << false << "Interface configuration failed: Invalid argument";
    }

    void deviceReplies()
    {
        QFETCH(QString, reply);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        Fake fake;
        fake.replies = { reply };
        QVERIFY(installFake(fake));
        WireguardUtilsLinux wg(nullptr);
        QSignalSpy failures(&wg, &WireguardUtilsLinux::backendFailure);
        QCOMPARE(wg.addInterface(baseConfig()), ok);
        QCOMPARE(wg.interfaceExists(), ok);
        if (!ok)
            QVERIFY2(messagesContain(QStringLiteral("WireguardUtilsLinux"), message),
                qPrintable(capturedMessages().join('\n')));
        wg.removeInterface();
        // A refused start is reported only through the log and the return value, never as
        // backendFailure, and removeInterface after it emits none either.
        QCOMPARE(failures.count(), 0);
    }

    // The peer request as it goes out, for the endpoint and key variants.
    void peerRequest_data()
    {
        QTest::addColumn<QString>("ipv4");
        QTest::addColumn<QString>("ipv6");
        QTest::addColumn<QString>("psk");
        QTest::addColumn<QString>("keepalive");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("expected");
        // Every expected request starts with the server key in hex and ends with the four allowed
        // ranges in order and the closing empty line.
        const QString key = QStringLiteral("set=1\npublic_key=") + hexOf('\x22') + QLatin1Char('\n');
        const QString ranges
            = QStringLiteral("allowed_ip=0.0.0.0/0\nallowed_ip=10.64.0.0/10\nallowed_ip=::/0\n"
                             "allowed_ip=2001:db8::/32\n\n");
        // An empty keepalive is sent as 60.
        QTest::newRow("IPv4 endpoint, default keepalive")
            << "192.0.2.1"
            << "2001:db8::1"
            << ""
            << "" << 443
            << key + "endpoint=192.0.2.1:443\nreplace_allowed_ips=true\npersistent_keepalive_interval=60\n"
                + ranges;
        // IPv6 endpoints are written in brackets ahead of the port.
        QTest::newRow("IPv6 endpoint when IPv4 is empty") << ""
                                                          << "2001:db8::1"
                                                          << ""
                                                          << "25" << 443
                                                          << key
                + "endpoint=[2001:db8::1]:443\nreplace_allowed_ips=true\npersistent_keepalive_interval=25\n"
                + ranges;
        // An IPv4 text that does not parse falls back to IPv6; the IPv6 text with a /128 suffix is
        // still accepted and written in compressed form, and a keepalive range passes through as
        // text.
        QTest::newRow("IPv6 endpoint when IPv4 does not parse") << "not-an-address"
                                                                << "2001:db8:0:0::1/128"
                                                                << ""
                                                                << "10-20" << 443
                                                                << key
                + "endpoint=[2001:db8::1]:443\nreplace_allowed_ips=true\npersistent_keepalive_interval=10-"
                  "20\n"
                + ranges;
        // IPv6 text in the IPv4 field is used as it is, bracketed, even with no IPv6 given.
        QTest::newRow("IPv6 text in the IPv4 field") << "2001:db8::7"
                                                     << ""
                                                     << ""
                                                     << "" << 443
                                                     << key
                + "endpoint=[2001:db8::7]:443\nreplace_allowed_ips=true\npersistent_keepalive_interval=60\n"
                + ranges;
        // The preshared key goes in hex ahead of the endpoint.
        QTest::newRow("preshared key") << "192.0.2.1"
                                       << "" << keyOf('\x44') << "" << 443
                                       << key + "preshared_key=" + hexOf('\x44')
                + "\nendpoint=192.0.2.1:443\nreplace_allowed_ips=true\n"
                  "persistent_keepalive_interval=60\n"
                + ranges;
        // Ports 1 and 65535 are the bounds that pass; peerRefused shows 0 and 65536 refused.
        QTest::newRow("lowest port") << "192.0.2.1"
                                     << ""
                                     << ""
                                     << "" << 1
                                     << key
                + "endpoint=192.0.2.1:1\nreplace_allowed_ips=true\n"
                  "persistent_keepalive_interval=60\n"
                + ranges;
        QTest::newRow("highest port") << ""
                                      << "2001:db8::1"
                                      << ""
                                      << "" << 65535
                                      << key
                + "endpoint=[2001:db8::1]:65535\nreplace_allowed_ips=true\n"
                  "persistent_keepalive_interval=60\n"
                + ranges;
    }

    void peerRequest()
    {
        QFETCH(QString, ipv4);
        QFETCH(QString, ipv6);
        QFETCH(QString, psk);
        QFETCH(QString, keepalive);
        QFETCH(int, port);
        QFETCH(QString, expected);
        QVERIFY(installFake());
        WireguardUtilsLinux wg(nullptr);
        // The device is started first, so the peer request is the second entry of requests() and
        // the removal the third.
        QVERIFY(wg.addInterface(baseConfig()));
        InterfaceConfig config = baseConfig();
        config.serverIpv4AddrIn = ipv4;
        config.serverIpv6AddrIn = ipv6;
        config.serverPskKey = psk;
        config.PersistentKeepalive = keepalive;
        config.serverPort = port;
        config.allowedIPAddressRanges = { AddressPrefix(QHostAddress(QStringLiteral("0.0.0.0")), 0),
            AddressPrefix(QHostAddress(QStringLiteral("10.64.0.0")), 10),
            AddressPrefix(QHostAddress(QStringLiteral("::")), 0),
            AddressPrefix(QHostAddress(QStringLiteral("2001:db8::")), 32) };
        QVERIFY(wg.configurePeer(config));
        QCOMPARE(requests().value(1), expected);

        QVERIFY(wg.deletePeer(config));
        QCOMPARE(requests().value(2),
            QStringLiteral("set=1\npublic_key=") + hexOf('\x22') + QStringLiteral("\nremove=true\n\n"));
        wg.removeInterface();
        // Without a child there is nothing to remove from.
        QVERIFY(wg.deletePeer(config));
        // Still three requests: the delete after removal sent nothing.
        QCOMPARE(requests().size(), 3);
    }

    // The keys reach the device, and no copy of them is left in memory that has been given back.
    void keysLeaveNoCopies()
    {
        // Keys from distinctKey, so a hit in freed memory can only come from these keys.
        const QByteArray privateKey = distinctKey(0x81);
        const QByteArray headerKey = distinctKey(0x13);
        const QByteArray presharedKey = distinctKey(0x5c);
        InterfaceConfig config = baseConfig();
        config.privateKey = QString::fromLatin1(privateKey.toBase64());
        config.HeaderProtectionKey = QString::fromLatin1(headerKey.toBase64());
        config.serverPskKey = QString::fromLatin1(presharedKey.toBase64());
        Fake fake;
        // Large enough to arrive in several reads.
        fake.getReply = QStringLiteral("private_key=@PRIVATE_KEY@\npublic_key=") + hexOf('\x22')
            + QStringLiteral("\ntx_bytes=1\n") + QStringLiteral("allowed_ip=10.0.0.0/8\n").repeated(1000)
            + QStringLiteral("errno=0\n\n");
        QVERIFY(installFake(fake));
        WireguardUtilsLinux wg(nullptr);

        // The watch itself sees a copy that is freed unwiped. The test holds no hex text of the keys
        // above while they are watched: a block it gave back could come to the code under test.
        const QByteArray otherKey = distinctKey(0x2a);
        // toHex makes a hex copy that is freed without wiping, so exactly one hex hit shows the
        // watch can see one before the real checks rely on it.
        FreedMemoryWatch::watchKey(otherKey);
        (void)otherKey.toHex();
        FreedMemoryWatch::stop();
        QCOMPARE(FreedMemoryWatch::hexHits(), 1);

        // Each step watches only the keys that step handles: the private and header keys for the
        // device request, the private and preshared keys for the peer, and the private key for a
        // reading whose reply carries it.
        FreedMemoryWatch::watchKey(privateKey);
        FreedMemoryWatch::watchKey(headerKey);
        const bool up = wg.addInterface(config);
        FreedMemoryWatch::stop();
        QVERIFY(up);
        // Hits are counted for raw bytes, hex text and UTF-16 text of each watched key; all three
        // must stay zero.
        QCOMPARE(FreedMemoryWatch::rawHits(), 0);
        QCOMPARE(FreedMemoryWatch::hexHits(), 0);
        QCOMPARE(FreedMemoryWatch::utf16Hits(), 0);

        FreedMemoryWatch::watchKey(privateKey);
        FreedMemoryWatch::watchKey(presharedKey);
        const bool configured = wg.configurePeer(config);
        FreedMemoryWatch::stop();
        QVERIFY(configured);
        QCOMPARE(FreedMemoryWatch::rawHits(), 0);
        QCOMPARE(FreedMemoryWatch::hexHits(), 0);
        QCOMPARE(FreedMemoryWatch::utf16Hits(), 0);

        // The device's answer to a reading carries the private key too.
        FreedMemoryWatch::watchKey(privateKey);
        const QList<PeerReading> readings = wg.readPeerStats();
        FreedMemoryWatch::stop();
        QCOMPARE(readings.size(), 1);
        QCOMPARE(readings[0].txBytes, 1);
        QCOMPARE(FreedMemoryWatch::rawHits(), 0);
        QCOMPARE(FreedMemoryWatch::hexHits(), 0);
        QCOMPARE(FreedMemoryWatch::utf16Hits(), 0);

        // The requests are checked only after every watch has stopped, because the hex text
        // compared here is made by the test itself.
        const QStringList sent = requests();
        QCOMPARE(sent.size(), 3);
        QVERIFY(sent[0].contains(QStringLiteral("\nprivate_key=") + QString::fromLatin1(privateKey.toHex())));
        QVERIFY(sent[0].contains(
            QStringLiteral("\nheader_protection_key=") + QString::fromLatin1(headerKey.toHex())));
        QVERIFY(
            sent[1].contains(QStringLiteral("\npreshared_key=") + QString::fromLatin1(presharedKey.toHex())));
        wg.removeInterface();
    }

    // The error paths hold the keys as well: a refused device or peer configuration, and a reply
    // that never ends (the answer to a reading carries the private key).
    void keysLeaveNoCopiesOnFailure_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("device refused: bad Jc") << "Jc";
        QTest::newRow("peer refused: port 0") << "port";
        QTest::newRow("reading timed out") << "timeout";
    }

    void keysLeaveNoCopiesOnFailure()
    {
        QFETCH(QString, path);
        const QByteArray privateKey = distinctKey(0x91);
        const QByteArray presharedKey = distinctKey(0x6c);
        InterfaceConfig config = baseConfig();
        config.privateKey = QString::fromLatin1(privateKey.toBase64());
        config.serverPskKey = QString::fromLatin1(presharedKey.toBase64());
        Fake fake;
        // The reading's reply begins with the private key and is never completed, so readPeerStats
        // ends on its timeout with the key already received.
        fake.getReply = QStringLiteral("HOLD:private_key=@PRIVATE_KEY@\npublic_key=") + hexOf('\x22')
            + QStringLiteral("\n");
        QVERIFY(installFake(fake));
        WireguardUtilsLinux wg(nullptr);

        // done starts true, so a branch that never assigned it would fail the check below.
        bool done = true;
        if (path == QLatin1String("Jc")) {
            // A range in Jc is refused before the child starts, with the private key already in
            // hand.
            config.Jc = QStringLiteral("5-10");
            FreedMemoryWatch::watchKey(privateKey);
            done = wg.addInterface(config);
            FreedMemoryWatch::stop();
            QVERIFY(!started());
        } else if (path == QLatin1String("port")) {
            QVERIFY(wg.addInterface(baseConfig()));
            // Port 0 is refused while the peer request holding the preshared key is built.
            config.serverPort = 0;
            FreedMemoryWatch::watchKey(presharedKey);
            done = wg.configurePeer(config);
            FreedMemoryWatch::stop();
        } else {
            QVERIFY(wg.addInterface(config));
            FreedMemoryWatch::watchKey(privateKey);
            done = !wg.readPeerStats().isEmpty();
            FreedMemoryWatch::stop();
            QVERIFY(messagesContain(
                QStringLiteral("WireguardUtilsLinux"), QStringLiteral("UAPI command timed out")));
        }
        QVERIFY(!done);
        QCOMPARE(FreedMemoryWatch::rawHits(), 0);
        QCOMPARE(FreedMemoryWatch::hexHits(), 0);
        QCOMPARE(FreedMemoryWatch::utf16Hits(), 0);
        wg.removeInterface();
    }

    // A peer configuration that must not reach the device.
    void peerRefused_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::newRow("server key") << "serverPublicKey"
                                    << "AAAA"
                                    << "The server key is not a WireGuard key";
        QTest::newRow("psk of 33 bytes")
            << "serverPskKey" << QString::fromLatin1(QByteArray(33, 'p').toBase64())
            << "The preshared key is not a WireGuard key";
        QTest::newRow("port 0") << "serverPort"
                                << "0"
                                << "Server port out of range";
        QTest::newRow("port 65536") << "serverPort"
                                    << "65536"
                                    << "Server port out of range";
        QTest::newRow("keepalive leading dash") << "PersistentKeepalive"
                                                << "-10"
                                                << "The keepalive is not a number or a range";
        QTest::newRow("keepalive two dashes") << "PersistentKeepalive"
                                              << "1-2-3"
                                              << "The keepalive is not a number or a range";
        QTest::newRow("keepalive 22 digits") << "PersistentKeepalive"
                                             << "1234567890123456789012"
                                             << "The keepalive is not a number or a range";
        // peerRefused clears the IPv6 address, so an empty or scoped IPv4 leaves no endpoint at
        // all.
        QTest::newRow("no endpoint") << "serverIpv4AddrIn"
                                     << ""
                                     << "Failed to create peer with no endpoints";
        QTest::newRow("endpoint with a scope") << "serverIpv4AddrIn"
                                               << "fe80::1%eth0"
                                               << "Failed to create peer with no endpoints";
        // These ranges go straight into the config, so configurePeer itself has to refuse them
        // rather than relying on the configuration reader.
        QTest::newRow("range with a null address") << "range"
                                                   << "null/8"
                                                   << "Refusing an unusable allowed range:";
        QTest::newRow("range with a scope id") << "range"
                                               << "fe80::1%eth0/64"
                                               << "Refusing an unusable allowed range:";
        QTest::newRow("IPv4 range /33") << "range"
                                        << "10.0.0.0/33"
                                        << "Refusing an unusable allowed range:";
        QTest::newRow("IPv6 range /129") << "range"
                                         << "2001:db8::/129"
                                         << "Refusing an unusable allowed range:";
        QTest::newRow("negative prefix") << "range"
                                         << "10.0.0.0/-1"
                                         << "Refusing an unusable allowed range:";
    }

    void peerRefused()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, message);
        QVERIFY(installFake());
        WireguardUtilsLinux wg(nullptr);
        QVERIFY(wg.addInterface(baseConfig()));
        InterfaceConfig config = baseConfig();
        config.serverIpv6AddrIn.clear();
        if (field == QLatin1String("serverPublicKey"))
            config.serverPublicKey = value;
        else if (field == QLatin1String("serverPskKey"))
            config.serverPskKey = value;
        else if (field == QLatin1String("serverPort"))
            config.serverPort = value.toInt();
        else if (field == QLatin1String("PersistentKeepalive"))
            config.PersistentKeepalive = value;
        else if (field == QLatin1String("serverIpv4AddrIn"))
            config.serverIpv4AddrIn = value;
        else {
            // Built as a client's text could produce it, bypassing the configuration reader.
            const QString address = value.section(QLatin1Char('/'), 0, 0);
            // null stands for a default-constructed QHostAddress; other texts parse as given, and
            // the part after the slash becomes the prefix, -1 included.
            QHostAddress parsed;
            if (address != QLatin1String("null"))
                parsed = QHostAddress(address);
            config.allowedIPAddressRanges.append(
                AddressPrefix(parsed, value.section(QLatin1Char('/'), 1).toInt()));
        }
        QVERIFY(!wg.configurePeer(config));
        QVERIFY2(messagesContain(QStringLiteral("WireguardUtilsLinux"), message),
            qPrintable(capturedMessages().join('\n')));
        // Only the device request went out; the refused peer never reached the child.
        QCOMPARE(requests().size(), 1);
        wg.removeInterface();
    }

    // Answers to a peer request or a peer removal that are not a success.
    void peerReplies_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("deletion errno 2") << "errno=2\n\n"
                                          << "Peer deletion failed: No such file or directory";
        QTest::newRow("deletion without errno") << "CLOSE"
                                                << "Peer deletion failed: Invalid argument";
        QTest::newRow("errno 1") << "errno=1\n\n"
                                 << "Peer configuration failed: Operation not permitted";
        QTest::newRow("no errno") << "protocol_version=1\n\n"
                                  << "Peer configuration failed: Invalid argument";
        QTest::newRow("errno empty") << "errno=\n\n"
                                     << "Peer configuration failed: Invalid argument";
        QTest::newRow("line errno without =") << "errno\n\n"
                                              << "Peer configuration failed: Invalid argument";
        QTest::newRow("never answers") << "SILENT"
                                       << "UAPI command timed out";
    }

    void peerReplies()
    {
        QFETCH(QString, reply);
        QFETCH(QString, message);
        Fake fake;
        // The first reply answers the device request, the second the peer request or removal.
        fake.replies = { QStringLiteral("errno=0\n\n"), reply };
        QVERIFY(installFake(fake));
        WireguardUtilsLinux wg(nullptr);
        QVERIFY(wg.addInterface(baseConfig()));
        // Rows whose message names a deletion exercise deletePeer, the rest configurePeer.
        if (message.contains(QLatin1String("deletion")))
            QVERIFY(!wg.deletePeer(baseConfig()));
        else
            QVERIFY(!wg.configurePeer(baseConfig()));
        QVERIFY2(messagesContain(QStringLiteral("WireguardUtilsLinux"), message),
            qPrintable(capturedMessages().join('\n')));
        QCOMPARE(requests().size(), 2);
        wg.removeInterface();
    }

    void peerStats()
    {
        Fake fake;
        // The device line rx_bytes=99 before the first public_key counts for no peer. The first
        // peer's handshake is 1700000000 s times 1000 plus 987 ms from 987654321 ns, which is
        // 1700000000987.
        fake.getReply = QStringLiteral("private_key=") + hexOf('\x11')
            + QStringLiteral("\nlisten_port=5000\nrx_bytes=99\npublic_key=") + hexOf('\x22')
            + QStringLiteral("\nendpoint=192.0.2.1:443\nlast_handshake_time_sec=1700000000\n"
                             "last_handshake_time_nsec=987654321\ntx_bytes=1234\nrx_bytes=5678\n"
                             "allowed_ip=0.0.0.0/0\npublic_key=")
            + hexOf('\x55')
            + QStringLiteral("\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                             "tx_bytes=0\nrx_bytes=0\nerrno=0\n\n");
        QVERIFY(installFake(fake));
        WireguardUtilsLinux wg(nullptr);
        // Without a child a reading returns nothing and starts nothing.
        QVERIFY(wg.readPeerStats().isEmpty());
        QVERIFY(!started());
        QVERIFY(wg.addInterface(baseConfig()));
        const QList<PeerReading> readings = wg.readPeerStats();
        // The reading goes out as get=1 with its empty line, right after the device request.
        QCOMPARE(requests().value(1), QStringLiteral("get=1\n\n"));
        QCOMPARE(readings.size(), 2);
        QCOMPARE(readings[0].publicKey, keyOf('\x22'));
        QCOMPARE(readings[0].lastHandshakeMs, Q_INT64_C(1700000000987));
        QCOMPARE(readings[0].txBytes, Q_INT64_C(1234));
        QCOMPARE(readings[0].rxBytes, Q_INT64_C(5678));
        QCOMPARE(readings[1].publicKey, keyOf('\x55'));
        // Zero seconds and zero nanoseconds give a handshake of 0.
        QCOMPARE(readings[1].lastHandshakeMs, Q_INT64_C(0));
        wg.removeInterface();
    }

    // Up, then the child ends by itself: one report, and nothing is taken down.
    void childExitsOnItsOwn()
    {
        QVERIFY(installFake());
        WireguardUtilsLinux wg(nullptr);
        QSignalSpy failures(&wg, &WireguardUtilsLinux::backendFailure);
        QVERIFY(wg.addInterface(baseConfig()));
        // quit=1 makes the fake exit on its own right after answering, with exit code 3 as the log
        // shows.
        QCOMPARE(wg.uapiCommand(QStringLiteral("set=1\nquit=1\n")), QStringLiteral("errno=0"));
        // interfaceExists turns false only once the exit is seen through the event loop, which
        // qWaitFor runs.
        QVERIFY(QTest::qWaitFor([&] { return !wg.interfaceExists(); }, 5000));
        QCoreApplication::processEvents();
        QCOMPARE(failures.count(), 1);
        QVERIFY(messagesContain(
            QStringLiteral("WireguardUtilsLinux"), QStringLiteral("amneziawg-go exited on its own, code 3")));
        // The socket file and the routing rule for the fwmark sent at start both stay after the
        // exit; only removeInterface clears the rule.
        QVERIFY(QFile::exists(uapiSocketPath(QStringLiteral("norvane0"))));
        QVERIFY(runTool(QStringLiteral("ip"),
            { QStringLiteral("rule"), QStringLiteral("show"), QStringLiteral("priority"),
                QStringLiteral("32758") })
                    .output.contains("37799"));
        QVERIFY(wg.readPeerStats().isEmpty());
        QVERIFY(wg.removeInterface());
        QVERIFY(runTool(QStringLiteral("ip"),
            { QStringLiteral("rule"), QStringLiteral("show"), QStringLiteral("priority"),
                QStringLiteral("32758") })
                    .output.isEmpty());
        // Removal after the unexpected exit adds no second report.
        QCOMPARE(failures.count(), 1);
    }

    // A child that ended on its own just before a removal ends within it: reported all the same.
    // Only the end that the removal asks for is silent.
    void childEndsBeforeRemoval()
    {
        QVERIFY(installFake());
        WireguardUtilsLinux wg(nullptr);
        QSignalSpy failures(&wg, &WireguardUtilsLinux::backendFailure);
        QVERIFY(wg.addInterface(baseConfig()));
        // The pid comes from the fake's start record.
        const int pid = records().first().value(QLatin1String("pid")).toInt();
        QVERIFY(pid > 0);
        QCOMPARE(wg.uapiCommand(QStringLiteral("set=1\nquit=1\n")), QStringLiteral("errno=0"));
        // Ended, and without the event loop: the process object has not been told yet.
        QDeadlineTimer deadline(5000);
        siginfo_t info {};
        // WNOWAIT checks for the exit without reaping, so the child remains for the process object
        // to reap; the loop polls every millisecond for up to five seconds.
        while (!(waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            && !deadline.hasExpired())
            usleep(1000);
        QCOMPARE(info.si_pid, pid);

        // The removal finds the child already ended and reports it once, as it would have without
        // the removal.
        QVERIFY(wg.removeInterface());
        QCOMPARE(failures.count(), 1);
        QVERIFY(messagesContain(
            QStringLiteral("WireguardUtilsLinux"), QStringLiteral("amneziawg-go exited on its own, code 3")));
        QCoreApplication::processEvents();
        // Running the pending events afterwards must not report the same exit a second time.
        QCOMPARE(failures.count(), 1);
    }

    // A child killed by a signal is reported as an error and as a crash exit.
    void childKilled()
    {
        QVERIFY(installFake());
        WireguardUtilsLinux wg(nullptr);
        QSignalSpy failures(&wg, &WireguardUtilsLinux::backendFailure);
        QVERIFY(wg.addInterface(baseConfig()));
        const int pid = records().first().value(QLatin1String("pid")).toInt();
        QVERIFY(pid > 0);
        QCOMPARE(kill(pid, SIGKILL), 0);
        // Two reports: one for the process error and one for the exit; the 9 in the exit message
        // is SIGKILL's number.
        QVERIFY(QTest::qWaitFor([&] { return failures.count() == 2; }, 5000));
        QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"),
            QStringLiteral("Tunnel process encountered an error: QProcess::Crashed")));
        QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"),
            QStringLiteral("amneziawg-go exited on its own, code 9 (crash)")));
        wg.removeInterface();
    }

    void childIgnoresTerm()
    {
        Fake fake;
        fake.ignoreTerm = true;
        QVERIFY(installFake(fake));
        WireguardUtilsLinux wg(nullptr);
        QSignalSpy failures(&wg, &WireguardUtilsLinux::backendFailure);
        QVERIFY(wg.addInterface(baseConfig()));
        // Removal still completes against a child that ignores SIGTERM, and the socket file is
        // gone afterwards.
        QVERIFY(wg.removeInterface());
        QVERIFY(!wg.interfaceExists());
        QCOMPARE(failures.count(), 0);
        QVERIFY(!QFile::exists(uapiSocketPath(QStringLiteral("norvane0"))));
    }

    void childExitsAtOnce()
    {
        Fake fake;
        fake.exitAtOnce = true;
        QVERIFY(installFake(fake));
        WireguardUtilsLinux wg(nullptr);
        QSignalSpy failures(&wg, &WireguardUtilsLinux::backendFailure);
        // A child that exits before opening its socket fails the start; its own output is logged,
        // and no request is ever sent.
        QVERIFY(!wg.addInterface(baseConfig()));
        QVERIFY(
            messagesContain(QStringLiteral("WireguardUtilsLinux"), QStringLiteral("amneziawg-go exited:")));
        // Read either by the output handler or with the exit message.
        QVERIFY(messagesContain(QStringLiteral("WireguardGo"), QStringLiteral("cannot create the device"))
            || messagesContain(
                QStringLiteral("WireguardUtilsLinux"), QStringLiteral("cannot create the device")));
        QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"),
            QStringLiteral("amneziawg-go opened no UAPI socket for norvane0")));
        QCoreApplication::processEvents();
        // A failed start emits no backendFailure, even once pending events have run.
        QCOMPARE(failures.count(), 0);
        QVERIFY(requests().isEmpty());
    }

    void childNeverListens()
    {
        Fake fake;
        fake.neverListens = true;
        QVERIFY(installFake(fake));
        WireguardUtilsLinux wg(nullptr);
        QSignalSpy failures(&wg, &WireguardUtilsLinux::backendFailure);
        QVERIFY(!wg.addInterface(baseConfig()));
        QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"),
            QStringLiteral("amneziawg-go opened no UAPI socket for norvane0")));
        QVERIFY(!wg.interfaceExists());
        // Two records: the start and the TERM the child received when the start gave up on it.
        QVERIFY(QTest::qWaitFor([&] { return records().size() == 2; }, 5000));
        QCOMPARE(records().last().value(QLatin1String("signal")).toString(), QStringLiteral("TERM"));
        QCoreApplication::processEvents();
        QCOMPARE(failures.count(), 0);
    }

    // A service that dies without taking the tunnel down still ends its child.
    void childEndsWithService()
    {
        QVERIFY(installFake());
        QProcess service;
        service.setProcessChannelMode(QProcess::ForwardedChannels);
        // Runs this same binary with the flag that main handles: it brings the tunnel up and exits
        // at once.
        service.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--die-with-tunnel-up") });
        QVERIFY(service.waitForFinished(20000));
        QCOMPARE(service.exitCode(), 0);
        // At least three records: the start, the device request and the TERM signal record.
        QVERIFY(QTest::qWaitFor([&] { return records().size() >= 3; }, 5000));
        QCOMPARE(records().last().value(QLatin1String("signal")).toString(), QStringLiteral("TERM"));
        // Until it has exited, its socket still takes the next case's connections.
        const int pid = records().first().value(QLatin1String("pid")).toInt();
        QVERIFY(pid > 0);
        QVERIFY(QTest::qWaitFor([pid] { return processEnded(pid); }, 5000));
    }

    // The child's lines go to their own logger, with lines that differ only in time folded; repeats
    // still counted when the tunnel goes are summed up then.
    void childOutputLogged()
    {
        Fake fake;
        fake.chatty = true;
        QVERIFY(installFake(fake));
        WireguardUtilsLinux wg(nullptr);
        QVERIFY(wg.addInterface(baseConfig()));
        QVERIFY(QTest::qWaitFor(
            [] { return messagesContain(QStringLiteral("WireguardGo"), QStringLiteral("requested Up")); },
            5000));
        // Picks out the captured lines of the child's logger, matched by its name in quotes.
        auto childLines = [] {
            QStringList lines;
            for (const QString& message : capturedMessages()) {
                if (message.contains(QLatin1String("\"WireguardGo\"")))
                    lines << message;
            }
            return lines;
        };
        QStringList lines = childLines();
        // Three lines: the first as logged, a count for a repeat that differs only in its time,
        // written when a line with different text arrives, and that different line.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].contains(QLatin1String("2026/12/15 08:23:48 Routine: event worker - started")));
        QVERIFY(lines[1].contains(QLatin1String("The last line 1 times more")));
        QVERIFY(lines[2].contains(QLatin1String("08:23:50 Interface state was Down, requested Up")));
        wg.removeInterface();
        lines = childLines();
        // Removal writes the count still pending as a fourth line.
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines[3].contains(QLatin1String("The last line 1 times more")));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The flag turns this process into the crashing service that childEndsWithService starts.
    if (app.arguments().value(1) == QLatin1String("--die-with-tunnel-up")) {
        // Brings the tunnel up and vanishes without any clean-up, as a crashed service would.
        WireguardUtilsLinux* wg = new WireguardUtilsLinux(nullptr);
        // The object is never deleted and _exit runs no destructors or exit handlers, so nothing
        // takes the tunnel down; exit status 0 means the start succeeded.
        _exit(wg->addInterface(baseConfig()) ? 0 : 1);
    }
    TestWireguardUtilsLinux test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_wireguardutilslinux.moc"

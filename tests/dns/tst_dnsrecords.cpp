// The D-Bus structures as they travel (through an echo object on the sandbox's bus, so that both
// directions go through a real message), the reading of the Domains property, and the state file.
#include "dns/dnsfiles.h"
#include "dns/dnsresolved.h"
#include "dns/dnsstatefile.h"
#include "dns/dnsutilslinux.h"
#include "dnstestsupport.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// An (iay) entry with any family and any byte count. It puts malformed resolvers on the wire that
// a DnsResolver would not write.
struct RawResolver {
    int family = 0;
    QByteArray bytes;
};
typedef QList<RawResolver> RawResolverList;
} // namespace

// Needed so the type can sit in a QVariant and in a QTest data column.
Q_DECLARE_METATYPE(RawResolver)

QDBusArgument& operator<<(QDBusArgument& argument, const RawResolver& raw)
{
    // Family, then bytes, as the signature (iay). The reading operator below takes them in the
    // same order.
    argument.beginStructure();
    argument << raw.family << raw.bytes;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, RawResolver& raw)
{
    argument.beginStructure();
    argument >> raw.family >> raw.bytes;
    argument.endStructure();
    return argument;
}

// Exported by ExportScriptableSlots. Echo returns its argument unchanged, so the reply carries the
// value after it has been marshalled on the way there and again on the way back.
class EchoObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "test.norvane.Echo")

public slots:
    Q_SCRIPTABLE QDBusVariant Echo(const QDBusVariant& value) { return value; }
};

namespace {
const QString statePath = QStringLiteral("/var/lib/norvane/dns-state.json");
// Name of a second connection to the system bus. The echo object lives on it, so each call goes
// from one connection to the other through the bus daemon.
const QString echoConnection = QStringLiteral("echo");

// Plain text of whatever an argument holds: "(2 [192 0 2 1])".
QString dump(const QDBusArgument& argument)
{
    switch (argument.currentType()) {
    case QDBusArgument::StructureType: {
        QStringList parts;
        argument.beginStructure();
        while (!argument.atEnd())
            parts.append(dump(argument));
        argument.endStructure();
        return QStringLiteral("(") + parts.join(QLatin1Char(' ')) + QStringLiteral(")");
    }
    case QDBusArgument::ArrayType: {
        QStringList parts;
        argument.beginArray();
        while (!argument.atEnd())
            parts.append(dump(argument));
        argument.endArray();
        return QStringLiteral("[") + parts.join(QLatin1Char(' ')) + QStringLiteral("]");
    }
    default: {
        // asVariant reads one basic value and moves the argument past it.
        const QVariant value = argument.asVariant();
        if (value.metaType() == QMetaType::fromType<bool>())
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        // Byte arrays arrive as one QByteArray, not as an array of elements, so they are listed
        // here byte by byte.
        if (value.metaType() == QMetaType::fromType<QByteArray>()) {
            QStringList bytes;
            for (const char byte : value.toByteArray())
                bytes.append(QString::number(quint8(byte)));
            return QStringLiteral("[") + bytes.join(QLatin1Char(' ')) + QStringLiteral("]");
        }
        if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
            return value.value<QDBusObjectPath>().path();
        return value.toString();
    }
    }
}
} // namespace

class TestDnsRecords : public QObject {
    Q_OBJECT

private:
    EchoObject echo;

    // Sent from the main system bus connection to the echo connection's unique name. asyncCall
    // plus qWaitFor keeps events flowing, so the echo object, which lives in this same thread, can
    // answer.
    QDBusMessage echoed(const QVariant& value)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QDBusConnection(echoConnection).baseService(),
            QStringLiteral("/echo"), QStringLiteral("test.norvane.Echo"), QStringLiteral("Echo"));
        message << QVariant::fromValue(QDBusVariant(value));
        QDBusPendingCall call = QDBusConnection::systemBus().asyncCall(message, 5000);
        (void)QTest::qWaitFor([&] { return call.isFinished(); }, 10000);
        return call.reply();
    }

    // The reply's first argument is a QDBusVariant. Its content comes back as a QDBusArgument to
    // be read by the operators under test. An error reply ends the whole run through qFatal.
    QDBusArgument echoedArgument(const QVariant& value)
    {
        const QDBusMessage reply = echoed(value);
        if (reply.type() != QDBusMessage::ReplyMessage)
            qFatal("echo failed: %s", qPrintable(reply.errorMessage()));
        return reply.arguments().constFirst().value<QDBusVariant>().variant().value<QDBusArgument>();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(
            !qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"), "runs only in the sandbox with --bus");
        // The raw types are registered before any marshalling. Without this they could not travel
        // in a QVariant over D-Bus.
        qDBusRegisterMetaType<RawResolver>();
        qDBusRegisterMetaType<RawResolverList>();
        QDBusConnection connection
            = QDBusConnection::connectToBus(QDBusConnection::SystemBus, echoConnection);
        QVERIFY(connection.registerObject(
            QStringLiteral("/echo"), &echo, QDBusConnection::ExportScriptableSlots));
        DnsLog::install();
    }

    void writtenOnTheWire_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("wire");

        // Each row gives the signature the value must have on the wire and its dumped content.
        QTest::newRow("ipv4 resolver")
            << QVariant::fromValue(DnsResolver(QHostAddress("192.0.2.1"))) << "(iay)"
            << "(2 [192 0 2 1])";
        QTest::newRow("ipv6 resolver")
            << QVariant::fromValue(DnsResolver(QHostAddress("2001:db8::1"))) << "(iay)"
            << "(10 [32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 1])";
        // An IPv4-mapped address stays family 10 with 16 bytes and is not turned into IPv4.
        QTest::newRow("ipv4-mapped ipv6 resolver")
            << QVariant::fromValue(DnsResolver(QHostAddress("::ffff:192.0.2.1"))) << "(iay)"
            << "(10 [0 0 0 0 0 0 0 0 0 0 255 255 192 0 2 1])";
        // A null resolver is written as family 2 with four zero bytes.
        QTest::newRow("null resolver") << QVariant::fromValue(DnsResolver()) << "(iay)"
                                       << "(2 [0 0 0 0])";
        QTest::newRow("resolver list")
            << QVariant::fromValue(DnsResolverList { QHostAddress("10.8.0.1"), QHostAddress("fd00::1") })
            << "a(iay)"
            << "[(2 [10 8 0 1]) (10 [253 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1])]";
        QTest::newRow("domain list") << QVariant::fromValue(DnsLinkDomainList { { "example.com", false },
            rootRoutingDomain }) << "a(sb)"
                                     << "[(example.com false) (. true)]";
        // Built from name, id and path, but written with the id first, as (uso).
        QTest::newRow("user data, id first")
            << QVariant::fromValue(UserData { "user", 1000, QDBusObjectPath("/x") }) << "(uso)"
            << "(1000 user /x)";
    }

    void writtenOnTheWire()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, signature);
        QFETCH(QString, wire);
        const QDBusArgument argument = echoedArgument(value);
        // The signature is read before dump, because dump consumes the argument.
        QCOMPARE(argument.currentSignature(), signature);
        QCOMPARE(dump(argument), wire);
    }

    void resolversRead_data()
    {
        QTest::addColumn<RawResolverList>("raw");
        QTest::addColumn<QList<QHostAddress>>("expected");
        const QByteArray v6 = QByteArray::fromHex("20010db8000000000000000000000001");
        QTest::newRow("both families") << RawResolverList { { 2, QByteArray::fromHex("c0000201") },
            { 10, v6 } } << QList<QHostAddress> { QHostAddress("192.0.2.1"), QHostAddress("2001:db8::1") };
        // The fifth byte, beyond the four an IPv4 address needs, is dropped.
        QTest::newRow("extra bytes ignored") << RawResolverList { { 2, QByteArray::fromHex("c000020109") } }
                                             << QList<QHostAddress> { QHostAddress("192.0.2.1") };
        // Fifteen bytes for IPv6, three for IPv4 and the unknown family 7 each give a null address
        // at their own position, so later entries keep their index. Four bytes of 1 give 1.1.1.1.
        QTest::newRow("too short or unknown family stays null in place") << RawResolverList {
            { 10, v6.left(15) }, { 2, QByteArray::fromHex("c00002") }, { 7, v6 }, { 2, QByteArray(4, '\1') }
        } << QList<QHostAddress> { QHostAddress(), QHostAddress(), QHostAddress(), QHostAddress("1.1.1.1") };
        QTest::newRow("empty list") << RawResolverList {} << QList<QHostAddress> {};
    }

    void resolversRead()
    {
        QFETCH(RawResolverList, raw);
        QFETCH(QList<QHostAddress>, expected);
        // What the target held before is replaced.
        DnsResolverList list { QHostAddress("203.0.113.9"), QHostAddress("203.0.113.10") };
        // Reading replaces the two addresses already there instead of appending to them.
        echoedArgument(QVariant::fromValue(raw)) >> list;
        QCOMPARE(QList<QHostAddress>(list.cbegin(), list.cend()), expected);
    }

    void linkDomainEquality()
    {
        // The name is compared case-sensitively, and the routing-only flag counts.
        // rootRoutingDomain equals "." only with true.
        QVERIFY(!(DnsLinkDomain("Example.com", true) == DnsLinkDomain("example.com", true)));
        QVERIFY(!(DnsLinkDomain(".", true) == DnsLinkDomain(".", false)));
        QVERIFY(DnsLinkDomain(".", true) == rootRoutingDomain);
        QVERIFY(!(DnsLinkDomain(".", false) == rootRoutingDomain));
    }

    void domainsReplyRead()
    {
        // Entries carry an interface index. The one with index 0 must not appear in the result,
        // and the others are grouped by index in the order they came.
        const DnsDomainList entries { { 0, ".", true }, { 3, "corp.example", false }, { 5, ".", true },
            { 3, ".", true } };
        // What the map held before is dropped, as the absence of index 9 from the expected result
        // shows.
        QMap<int, QList<DnsLinkDomain>> domains { { 9, { rootRoutingDomain } } };
        QVERIFY(parseLinkDomains(echoed(QVariant::fromValue(entries)), domains));
        const QMap<int, QList<DnsLinkDomain>> expected {
            { 3, { DnsLinkDomain("corp.example", false), rootRoutingDomain } },
            { 5, { rootRoutingDomain } },
        };
        QCOMPARE(domains, expected);

        // A reply with the wrong signature gives false and empties the map. An error reply also
        // gives false.
        QVERIFY(!parseLinkDomains(echoed(QVariant::fromValue(QStringList { "a" })), domains));
        QVERIFY(domains.isEmpty());
        QVERIFY(!parseLinkDomains(
            QDBusMessage::createError(QStringLiteral("x.Error"), QStringLiteral("no")), domains));
    }

    void stateRead_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QStringList>("defaultRouteLinks");
        QTest::addColumn<QStringList>("rootDomainLinks");
        QTest::addColumn<QString>("logged");

        // Links count only in a resolved record of the current boot, so the rows build their
        // records with this id.
        const QByteArray boot = currentBootId().toLatin1();
        QTest::newRow("no file") << QByteArray() << "" << QStringList() << QStringList() << "";
        QTest::newRow("longer than 4096 bytes, read whole")
            << "{\"backend\":\"resolvconf\",\"pad\":\"" + QByteArray(5000, 'p') + "\"}"
            << "resolvconf" << QStringList() << QStringList() << "";
        // Content over 1 MiB is refused with a log line. Content over 4096 bytes is still read
        // whole, as the row above shows.
        QTest::newRow("beyond 1 MiB")
            << "{\"backend\":\"resolvconf\",\"pad\":\"" + QByteArray(1024 * 1024, 'p') + "\"}"
            << "" << QStringList() << QStringList() << "it is longer than 1048576 bytes";
        QTest::newRow("an array") << QByteArray("[1]") << "" << QStringList() << QStringList()
                                  << "it holds no record";
        QTest::newRow("null") << QByteArray("null") << "" << QStringList() << QStringList()
                              << "Cannot read /var/lib/norvane/dns-state.json:";
        QTest::newRow("cut short") << QByteArray("{\"backend\":\"resol") << "" << QStringList()
                                   << QStringList() << "Cannot read /var/lib/norvane/dns-state.json:";
        QTest::newRow("links of a waiting resolved record")
            << "{\"backend\":\"networkmanager\",\"bootId\":\"\",\"waitingRecords\":[{\"backend\":"
               "\"resolved\","
               "\"bootId\":\""
                + boot + "\",\"defaultRouteLinks\":[\"eth0\"],\"rootDomainLinks\":[\"wlan0\"]}]}"
            << "networkmanager" << QStringList { "eth0" } << QStringList { "wlan0" } << "";
        // A backend that is not a string reads as empty without any log line.
        QTest::newRow("backend as a number")
            << QByteArray("{\"backend\":3}") << "" << QStringList() << QStringList() << "";
        // Non-string and empty link names are dropped, and the valid ones keep their order.
        QTest::newRow("resolved, this boot")
            << "{\"backend\":\"resolved\",\"bootId\":\"" + boot
                + "\",\"defaultRouteLinks\":[\"eth0\",7,\"\",\"wlan0\"],\"rootDomainLinks\":[\"eth0\"]}"
            << "resolved" << QStringList { "eth0", "wlan0" } << QStringList { "eth0" } << "";
        QTest::newRow("resolved, another boot")
            << QByteArray("{\"backend\":\"resolved\",\"bootId\":\"x\",\"defaultRouteLinks\":[\"eth0\"],"
                          "\"rootDomainLinks\":[\"eth0\"]}")
            << "resolved" << QStringList() << QStringList() << "";
        QTest::newRow("links beside another back end")
            << "{\"backend\":\"networkmanager\",\"bootId\":\"" + boot + "\",\"defaultRouteLinks\":[\"eth0\"]}"
            << "networkmanager" << QStringList() << QStringList() << "";
    }

    void stateRead()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, backend);
        QFETCH(QStringList, defaultRouteLinks);
        QFETCH(QStringList, rootDomainLinks);
        QFETCH(QString, logged);
        QFile::remove(statePath);
        // The "no file" row uses a null QByteArray, so no file is written for it.
        if (!content.isNull())
            writeFile(statePath, content);
        // The log is cleared after the file is written, so only the reads' own messages are
        // counted.
        DnsLog::clear();
        QCOMPARE(persistedBackend(), backend);
        QCOMPARE(persistedLinks(QStringLiteral("defaultRouteLinks")), defaultRouteLinks);
        QCOMPARE(persistedLinks(QStringLiteral("rootDomainLinks")), rootDomainLinks);
        // Never a silent empty record.
        if (logged.isEmpty())
            QVERIFY2(DnsLog::lines().isEmpty(), qPrintable(DnsLog::lines().join('\n')));
        else
            QVERIFY2(DnsLog::has(logged), qPrintable(DnsLog::lines().join('\n')));
    }

    // A record of one back end is never lost when another writes its own, and each goes on its own.
    void recordsOfSeveralBackends()
    {
        QFile::remove(statePath);
        // Writing a second back end's record moves the first into waitingRecords.
        QVERIFY(writePersistentState(QStringLiteral("networkmanager"), QJsonObject()));
        QVERIFY(writePersistentState(
            QStringLiteral("resolvconf"), QJsonObject { { "overwriteResolvConf", true } }));
        // Writing the same back end again replaces its record, which is why overwriteResolvConf is
        // gone from the expected file.
        QVERIFY(writePersistentState(QStringLiteral("resolvconf"), QJsonObject()));
        const QString boot = currentBootId();
        QCOMPARE(readFile(statePath),
            R"({"backend":"resolvconf","bootId":")" + boot.toLatin1()
                + R"(","waitingRecords":[{"backend":"networkmanager","bootId":")" + boot.toLatin1()
                + R"("}]})");
        QCOMPARE(persistedRecord(QStringLiteral("networkmanager")).value("backend").toString(),
            QStringLiteral("networkmanager"));

        // Dropping the top record promotes the waiting one, with its own bootId, to the top.
        QVERIFY(dropPersistentRecord(QStringLiteral("resolvconf")));
        QCOMPARE(
            readFile(statePath), R"({"backend":"networkmanager","bootId":")" + boot.toLatin1() + R"("})");
        // Dropping a back end that has no record succeeds and changes nothing.
        QVERIFY(dropPersistentRecord(QStringLiteral("resolved")));
        QCOMPARE(persistedBackend(), QStringLiteral("networkmanager"));
        QVERIFY(dropPersistentRecord(QStringLiteral("networkmanager")));
        QVERIFY(!QFile::exists(statePath));
    }

    // The state file is the service's own: never followed through a link, and nothing but a regular
    // file is taken for it.
    void stateFileOnlyRegular_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged");
        QTest::newRow("symbolic link") << "link"
                                       << "it is a symbolic link";
        QTest::newRow("FIFO") << "fifo"
                              << "it is not a regular file";
    }

    void stateFileOnlyRegular()
    {
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        const QString elsewhere = QStringLiteral("/var/lib/norvane/elsewhere.json");
        // A record placed at another path. A read through the link must not pick it up, and a
        // write must not change it.
        const QByteArray planted = R"({"backend":"resolvconf","bootId":""})";
        writeFile(elsewhere, planted);
        QFile::remove(statePath);
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(elsewhere, statePath));
        else
            QVERIFY(runCommand(QStringLiteral("mkfifo"), { statePath }));
        DnsLog::clear();
        QCOMPARE(persistedBackend(), QString());
        QVERIFY(DnsLog::has(QStringLiteral("Cannot read /var/lib/norvane/dns-state.json: ") + logged));
        // Writing refuses as well, with the same cause in the message as the read.
        QVERIFY(!writePersistentState(QStringLiteral("networkmanager"), QJsonObject()));
        QVERIFY(DnsLog::has(QStringLiteral("Cannot write /var/lib/norvane/dns-state.json: ") + logged));
        QCOMPARE(readFile(elsewhere), planted);
        QFileInfo info(statePath);
        // The link itself is left in place, not replaced by a regular file.
        QCOMPARE(info.isSymLink(), kind == QLatin1String("link"));
        QFile::remove(statePath);
        QFile::remove(elsewhere);
    }

    // Another process swaps the file for a FIFO between the check of the path and its open: the open
    // must not wait for the FIFO's other end, and what was opened is checked again.
    void swappedForAFifoAfterTheCheck_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("write");
        QTest::addColumn<bool>("peer");
        QTest::addColumn<QString>("cause");

        const QString resolvConf = QStringLiteral("/etc/resolv.conf");
        const QString notRegular = QStringLiteral("it is not a regular file");
        // The state file is read with links refused, and resolv.conf with links followed. Either
        // way a FIFO is refused once it has been opened.
        QTest::newRow("state file read, nobody at the other end")
            << statePath << false << false << notRegular;
        QTest::newRow("resolv.conf read, a planted text at the other end")
            << resolvConf << false << true << notRegular;
        // With no reader, a non-blocking open for writing on a FIFO fails with ENXIO, so that
        // error is the cause.
        QTest::newRow("resolv.conf rewrite, nobody at the other end")
            << resolvConf << true << false << QString::fromLocal8Bit(std::strerror(ENXIO));
        QTest::newRow("resolv.conf rewrite, a reader at the other end")
            << resolvConf << true << true << notRegular;
    }

    void swappedForAFifoAfterTheCheck()
    {
        QFETCH(QString, path);
        QFETCH(bool, write);
        QFETCH(bool, peer);
        QFETCH(QString, cause);
        const QByteArray original = readFile(path);
        const QByteArray name = QFile::encodeName(path);
        writeFile(path, "nameserver 192.0.2.1\n");
        const Links links = path == statePath ? Links::Refuse : Links::Follow;
        int other = -1;
        // Called just before an open of the named path. The first time only, which the check of
        // other ensures, it swaps the regular file for a FIFO.
        beforeOpenForTests = [&](const QByteArray& opened, int) {
            if (opened != name || other >= 0)
                return;
            ::unlink(name.constData());
            ::mkfifo(name.constData(), 0644);
            // Read and write end at once, so that neither direction waits for a partner.
            if (peer) {
                // On Linux, O_RDWR opens a FIFO without waiting. The test then holds both ends and
                // can leave text in it for the reader.
                other = ::open(name.constData(), O_RDWR | O_NONBLOCK);
                (void)!::write(other, "nameserver 203.0.113.66\n", 24);
            }
        };
        DnsLog::clear();
        std::atomic<bool> done { false };
        FileRead read = FileRead::Read;
        QByteArray content;
        bool written = true;
        QString writeCause;
        // Runs in its own thread, so an open that waits cannot stop the main thread from noticing
        // after five seconds.
        std::thread worker([&] {
            if (write)
                written = rewriteRegularFile(path, "nameserver 10.8.0.1\n", writeCause);
            else
                read = readRegularFile(path, links, 4096, content);
            done = true;
        });
        const bool returned = QTest::qWaitFor([&] { return done.load(); }, 5000);
        if (!returned) {
            // Lets the waiting open go on, so that the test ends.
            const int release = ::open(name.constData(), (write ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
            worker.join();
            ::close(release);
        } else {
            worker.join();
        }
        // The hook is cleared and the original content restored before any check. A failed check
        // then still leaves the file as it was, and an empty original means the file did not
        // exist.
        beforeOpenForTests = nullptr;
        if (other >= 0)
            ::close(other);
        writeFile(path, original);
        if (original.isEmpty())
            QFile::remove(path);

        QVERIFY2(returned, "the open waited for the other end of the FIFO");
        if (write) {
            QVERIFY(!written);
            QCOMPARE(writeCause, cause);
        } else {
            QCOMPARE(read, FileRead::Failed);
            QCOMPARE(content, QByteArray());
            QVERIFY2(DnsLog::has(QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + cause),
                qPrintable(DnsLog::lines().join('\n')));
        }
    }

    void stateWrittenCompactAndRemoved()
    {
        QFile::remove(statePath);
        // The backend argument overrides the backend key in the object, and bootId is added. Keys
        // come out sorted and compact.
        QVERIFY(writePersistentState(QStringLiteral("resolved"),
            QJsonObject { { "zeta", 1 }, { "backend", "networkmanager" }, { "alpha", "a" } }));
        QCOMPARE(readFile(statePath),
            R"({"alpha":"a","backend":"resolved","bootId":")" + currentBootId().toLatin1()
                + R"(","zeta":1})");
        writeFile(QStringLiteral("/var/lib/norvane/resolv.conf.backup"), "x");
        DnsLog::clear();
        removePersistentFiles();
        QVERIFY(!QFile::exists(statePath));
        QVERIFY(!QFile::exists(QStringLiteral("/var/lib/norvane/resolv.conf.backup")));
        // A second call, with both files already gone, logs nothing.
        removePersistentFiles();
        QVERIFY(DnsLog::lines().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDnsRecords)
#include "tst_dnsrecords.moc"

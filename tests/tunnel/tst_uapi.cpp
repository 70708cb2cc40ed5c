// The UAPI text protocol: key forms, result codes, the statistics reply and the exchange framing.
#include "daemon/interfaceconfigreader.h"
#include "tunnel/uapi.h"
#include "tunnel/wireguardutils.h"
#include "tunneltestsupport.h"

#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// One connection's worth of a scripted UAPI peer on a thread of its own, because the exchange blocks.
class ScriptedPeer {
public:
    // One timed write of the scripted reply: the peer sleeps delayMs milliseconds, then writes
    // data as it stands, so a reply can be made to arrive in pieces spread over time.
    struct Step {
        int delayMs;
        QByteArray data;
    };

    // Binding, listening and starting the worker all happen before the constructor returns, so the
    // exchange the test starts next finds a listener at once; the worker itself only accepts and
    // serves.
    ScriptedPeer(const QString& path, QList<Step> steps, bool hangUp)
        : steps(std::move(steps))
        , hangUp(hangUp)
    {
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // qstrncpy stops at sizeof(sun_path) and always writes a terminating zero, so a longer
        // path is cut short rather than running past the address.
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener, 1);
        // The worker captures this, so the object must outlive the thread; the destructor joins it
        // before the listener is closed.
        worker = std::thread([this] { serve(); });
    }

    ~ScriptedPeer()
    {
        finish();
        ::close(listener);
    }

    // The request as it arrived; complete once the exchange has closed its end.
    QByteArray finish()
    {
        // Joining only while joinable lets the test call finish() and the destructor call it again
        // without a second join.
        if (worker.joinable())
            worker.join();
        // Read only after the join, when the worker can no longer append to it.
        return request;
    }

private:
    void serve()
    {
        // Exactly one connection is served; the listen backlog of one is all it needs.
        const int connection = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        // Input is read until an empty line appears anywhere in what has arrived; bytes after it
        // in the same read are kept, and a close or error from the client ends the loop early.
        while (!request.contains("\n\n")) {
            const ssize_t n = ::read(connection, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            request.append(buffer, n);
        }
        // Steps start only once the whole request has arrived, so any delay is measured from the
        // client's send.
        for (const Step& step : steps) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
            ::write(connection, step.data.constData(), step.data.size());
        }
        // With hangUp the connection is closed right after the last step, which the client sees as
        // end of file; otherwise the peer drains input until the client closes, so only the
        // client's own timeout can end the exchange.
        if (!hangUp) {
            // Stay silent until the client gives up and closes its end.
            while (::read(connection, buffer, sizeof(buffer)) > 0) { }
        }
        ::close(connection);
    }

    QList<Step> steps;
    bool hangUp;
    int listener = -1;
    QByteArray request;
    std::thread worker;
};
} // namespace

class TestUapi : public QObject {
    Q_OBJECT

private slots:
    // Messages are captured for the whole run; init empties the capture so each row's checks see
    // only its own log lines.
    void initTestCase() { captureMessages(); }
    void init() { capturedMessages().clear(); }

    void socketPath()
    {
        QCOMPARE(uapiSocketPath(QStringLiteral("norvane0")),
            QStringLiteral("/run/norvane/amneziawg/norvane0.sock"));
    }

    // Only standard base64 of exactly 32 bytes is accepted. Bytes 0xfb encode to '+' and '/' in
    // the standard alphabet, so their URL form holds '-' and '_' and is refused, as are 31 or 33
    // bytes, an inserted line break and hex text.
    void keys_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::newRow("32 bytes") << keyOf('\x7f') << true;
        QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'a').toBase64()) << false;
        QTest::newRow("33 bytes") << QString::fromLatin1(QByteArray(33, 'a').toBase64()) << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("url alphabet")
            << QString::fromLatin1(QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding)) << false;
        QTest::newRow("a line break inside") << keyOf('\x01').insert(10, QLatin1Char('\n')) << false;
        QTest::newRow("hex instead") << hexOf('\x01') << false;
    }

    void keys()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        // Prefilled so that a refused text can be seen to leave the output exactly as it was.
        QByteArray bytes("untouched");
        QCOMPARE(decodeKey(text, bytes), ok);
        if (ok)
            QCOMPARE(bytes, QByteArray::fromBase64(text.toLatin1()));
        else
            QCOMPARE(bytes, QByteArray("untouched"));
    }

    // Only the first line whose key is exactly errno counts, and its value must be a decimal int
    // with an optional minus sign. Any other outcome, no such line included, gives 22: 2147483648
    // is one past INT_MAX, and hex, spaces, an empty value or upper-case keys all fail.
    void resultCodes_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<int>("result");
        QTest::newRow("zero") << "errno=0" << 0;
        QTest::newRow("two") << "errno=2" << 2;
        QTest::newRow("negative") << "errno=-22" << -22;
        QTest::newRow("after other lines") << "listen_port=1\n\nerrno=0" << 0;
        QTest::newRow("none") << "listen_port=1" << 22;
        QTest::newRow("empty reply") << "" << 22;
        QTest::newRow("first errno counts") << "errno=5\nerrno=0" << 5;
        // A bare errno line without '=' is skipped rather than counted as the first, so the
        // errno=0 after it decides.
        QTest::newRow("errno without =") << "errno\nerrno=0" << 0;
        QTest::newRow("key is case-sensitive") << "ERRNO=0" << 22;
        QTest::newRow("line starting with =") << "=errno=0" << 22;
        QTest::newRow("not a number") << "errno=ok" << 22;
        QTest::newRow("empty value") << "errno=" << 22;
        QTest::newRow("number and junk") << "errno=0 0" << 22;
        QTest::newRow("beyond int") << "errno=2147483648" << 22;
        QTest::newRow("hexadecimal") << "errno=0x0" << 22;
    }

    void resultCodes()
    {
        QFETCH(QString, reply);
        QFETCH(int, result);
        QCOMPARE(uapiErrno(reply), result);
    }

    void statistics_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QList<qint64>>("handshakes");
        QTest::addColumn<QList<qint64>>("rx");
        QTest::addColumn<QList<qint64>>("tx");
        const QString a = hexOf('\x0a');
        const QString b = hexOf('\x0b');
        // Lines before the first public_key belong to the device, so rx_bytes=7 reaches no
        // reading. The handshake is in milliseconds: 2 s and 1999999 ns give 2000 + 1 = 2001, the
        // nanoseconds cut to whole milliseconds. The second peer has no handshake or rx lines, so
        // both stay 0.
        QTest::newRow("two peers in order")
            << "private_key=" + hexOf('\x01') + "\nrx_bytes=7\npublic_key=" + a
                + "\nlast_handshake_time_sec=2\nlast_handshake_time_nsec=1999999\nrx_bytes=10\ntx_bytes=20\n"
                  "public_key="
                + b + "\ntx_bytes=3\nerrno=0"
            << QStringList { keyOf('\x0a'), keyOf('\x0b') } << QList<qint64> { 2001, 0 }
            << QList<qint64> { 10, 0 } << QList<qint64> { 20, 3 };
        // A peer with an empty key is dropped together with its tx_bytes=5; the following peer
        // keeps its own count of 6.
        QTest::newRow("empty key dropped")
            << "public_key=\ntx_bytes=5\npublic_key=" + a + "\ntx_bytes=6" << QStringList { keyOf('\x0a') }
            << QList<qint64> { 0 } << QList<qint64> { 0 } << QList<qint64> { 6 };
        // Every field lands exactly on INT64_MAX: 9223372036854775 s times 1000 plus 807999999 ns
        // cut to 807 ms gives 9223372036854775807, and the leading zero on tx_bytes is still
        // accepted.
        QTest::newRow("largest values")
            << "public_key=" + a
                + "\nrx_bytes=9223372036854775807\ntx_bytes=09223372036854775807\n"
                  "last_handshake_time_sec=9223372036854775\nlast_handshake_time_nsec=807999999"
            << QStringList { keyOf('\x0a') } << QList<qint64> { Q_INT64_C(9223372036854775807) }
            << QList<qint64> { Q_INT64_C(9223372036854775807) }
            << QList<qint64> { Q_INT64_C(9223372036854775807) };
        QTest::newRow("nothing") << "errno=0" << QStringList {} << QList<qint64> {} << QList<qint64> {}
                                 << QList<qint64> {};
    }

    void statistics()
    {
        QFETCH(QString, reply);
        QFETCH(QStringList, keys);
        QFETCH(QList<qint64>, handshakes);
        QFETCH(QList<qint64>, rx);
        QFETCH(QList<qint64>, tx);
        // The length is taken before parsing because the parser is handed the reply itself, and
        // the last check expects every character of it overwritten with zero.
        const qsizetype length = reply.size();
        const QList<PeerReading> readings = parsePeerReadings(reply);
        QCOMPARE(readings.size(), keys.size());
        for (qsizetype i = 0; i < readings.size(); ++i) {
            QCOMPARE(readings[i].publicKey, keys[i]);
            QCOMPARE(readings[i].lastHandshakeMs, handshakes[i]);
            QCOMPARE(readings[i].rxBytes, rx[i]);
            QCOMPARE(readings[i].txBytes, tx[i]);
        }
        // The reply held the device's private key: nothing of it may stay readable.
        QCOMPARE(reply, QString(length, QChar(0)));
        // A readable reply logs nothing at all.
        QVERIFY(capturedMessages().isEmpty());
    }

    // A number the device cannot have meant makes the whole reply unreadable, whichever peer it is in.
    void unreadableStatistics_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("exponent beyond 64 bits") << "rx_bytes=1e+300";
        QTest::newRow("infinity") << "tx_bytes=inf";
        QTest::newRow("fraction") << "tx_bytes=1.9e3";
        QTest::newRow("negative") << "rx_bytes=-1";
        QTest::newRow("plus sign") << "rx_bytes=+1";
        QTest::newRow("word") << "tx_bytes=many";
        QTest::newRow("empty") << "rx_bytes=";
        QTest::newRow("one beyond 64 bits") << "tx_bytes=9223372036854775808";
        // 9223372036854776 s times 1000 is past INT64_MAX, so the seconds alone can overflow the
        // millisecond total.
        QTest::newRow("seconds beyond milliseconds") << "last_handshake_time_sec=9223372036854776";
        QTest::newRow("negative seconds") << "last_handshake_time_sec=-1";
        QTest::newRow("huge nanoseconds") << "last_handshake_time_nsec=99999999999999999999";
        // 9223372036854775000 ms plus 808 from the nanoseconds is one past INT64_MAX, where the
        // 807 in statistics_data still fits.
        QTest::newRow("sum beyond 64 bits")
            << "last_handshake_time_sec=9223372036854775\nlast_handshake_time_nsec=808000000";
        // Refusal is expected although the last seconds value alone would fit, so a repeated line
        // is not simply replaced by the later one.
        QTest::newRow("repeated seconds beyond 64 bits")
            << "last_handshake_time_sec=9223372036854775\nlast_handshake_time_sec=1";
    }

    void unreadableStatistics()
    {
        QFETCH(QString, line);
        // The bad line sits in the second peer, after a first peer that is readable on its own,
        // and still no reading at all may come back.
        QString reply = QStringLiteral("public_key=") + hexOf('\x0a')
            + QStringLiteral("\ntx_bytes=1\npublic_key=") + hexOf('\x0b') + QLatin1Char('\n') + line
            + QStringLiteral("\nerrno=0");
        const qsizetype length = reply.size();
        QVERIFY(parsePeerReadings(reply).isEmpty());
        QCOMPARE(reply, QString(length, QChar(0)));
        QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"),
            QStringLiteral("Unreadable statistics from amneziawg-go:")));
    }

    // The limit of 21 characters counts the whole text: 10 digits, a dash and 10 digits make 21
    // and pass, 11 after the dash make 22 and fail. A range passes only when range is true and its
    // single dash stands between two digit runs; only ASCII digits count, so U+0665 is refused.
    void numbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("range");
        QTest::addColumn<bool>("ok");
        QTest::newRow("digits") << "25" << false << true;
        QTest::newRow("21 digits") << QString(21, QLatin1Char('9')) << false << true;
        QTest::newRow("22 digits") << QString(22, QLatin1Char('9')) << true << false;
        QTest::newRow("empty") << "" << true << false;
        QTest::newRow("range refused") << "10-20" << false << false;
        QTest::newRow("range") << "10-20" << true << true;
        QTest::newRow("range of 21 in all")
            << QString(10, QLatin1Char('1')) + "-" + QString(10, QLatin1Char('2')) << true << true;
        QTest::newRow("range of 22 in all")
            << QString(10, QLatin1Char('1')) + "-" + QString(11, QLatin1Char('2')) << true << false;
        QTest::newRow("leading dash") << "-5" << true << false;
        QTest::newRow("trailing dash") << "5-" << true << false;
        QTest::newRow("two dashes") << "1-2-3" << true << false;
        QTest::newRow("sign") << "+5" << true << false;
        QTest::newRow("blank") << "5 " << true << false;
        QTest::newRow("Arabic-Indic digit") << QString(QChar(0x0665)) << true << false;
        QTest::newRow("newline") << "5\n6" << true << false;
    }

    void numbers()
    {
        QFETCH(QString, text);
        QFETCH(bool, range);
        QFETCH(bool, ok);
        QCOMPARE(isNumberOrRange(text, range), ok);
    }

    // The prefix must lie between 0 and the family's width, 32 for IPv4 and 128 for IPv6; an
    // address with a scope id and a null address are refused whatever the prefix.
    void ranges_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("prefix");
        QTest::addColumn<bool>("ok");
        QTest::newRow("IPv4 /0") << "0.0.0.0" << 0 << true;
        QTest::newRow("IPv4 /32") << "10.1.2.3" << 32 << true;
        QTest::newRow("IPv4 /33") << "10.1.2.3" << 33 << false;
        QTest::newRow("IPv4 /-1") << "10.1.2.3" << -1 << false;
        QTest::newRow("IPv6 /128") << "2001:db8::1" << 128 << true;
        QTest::newRow("IPv6 /129") << "2001:db8::1" << 129 << false;
        QTest::newRow("IPv6 with scope") << "fe80::1%eth0" << 64 << false;
        QTest::newRow("null") << "" << 8 << false;
    }

    void ranges()
    {
        QFETCH(QString, address);
        QFETCH(int, prefix);
        QFETCH(bool, ok);
        QCOMPARE(isUsableRange(AddressPrefix(QHostAddress(address), prefix)), ok);
    }

    // Request framing and how much of the reply is read, with a peer on the other end of a socket.
    void exchange_data()
    {
        using Steps = QList<ScriptedPeer::Step>;
        // Columns: the request as given, the peer's timed writes, whether it hangs up after them,
        // the bytes it must receive, the reply uapiExchange returns and a log message to look for,
        // where empty means none is checked.
        QTest::addColumn<QString>("request");
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<bool>("hangUp");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("message");
        // The request is made to end in exactly one empty line: get=1 gains two newlines,
        // set=1\na=1\n gains one, and a request already ending in \n\n goes out unchanged. The
        // reply comes back without its closing empty line.
        QTest::newRow("get gets an empty line")
            << "get=1" << Steps { { 0, "errno=0\n\n" } } << true << QByteArray("get=1\n\n") << "errno=0"
            << "";
        QTest::newRow("one more newline")
            << "set=1\na=1\n"
            << Steps { { 0, "errno=0\n\n" } } << true << QByteArray("set=1\na=1\n\n") << "errno=0"
            << "";
        QTest::newRow("already complete")
            << "set=1\n\n"
            << Steps { { 0, "errno=0\n\n" } } << true << QByteArray("set=1\n\n") << "errno=0"
            << "";
        // The three pieces arrive 100 ms apart and are joined in order; hangUp is false, so only
        // the empty line in the last piece ends the read.
        QTest::newRow("reply in pieces")
            << "get=1"
            << Steps { { 0, "public_key=ab\n" }, { 100, "tx_bytes=1\n" }, { 100, "\nerrno=0\n\n" } } << false
            << QByteArray("get=1\n\n") << "public_key=ab\ntx_bytes=1\n\nerrno=0"
            << "";
        // A close before any empty line still returns what arrived, here errno=0.
        QTest::newRow("hang-up before the empty line")
            << "set=1\n"
            << Steps { { 0, "errno=0\n" } } << true << QByteArray("set=1\n\n") << "errno=0"
            << "";
        // With no answer, or an answer that never closes with an empty line while the peer stays
        // connected, the exchange gives up, returns an empty string and logs a timeout.
        QTest::newRow("never answers") << "set=1\n"
                                       << Steps {} << false << QByteArray("set=1\n\n") << ""
                                       << "UAPI command timed out";
        QTest::newRow("no empty line ever")
            << "set=1\n"
            << Steps { { 0, "errno=0\n" } } << false << QByteArray("set=1\n\n") << ""
            << "UAPI command timed out";
    }

    void exchange()
    {
        using Steps = QList<ScriptedPeer::Step>;
        QFETCH(QString, request);
        QFETCH(Steps, steps);
        QFETCH(bool, hangUp);
        QFETCH(QByteArray, sent);
        QFETCH(QString, reply);
        QFETCH(QString, message);
        // A fresh temporary directory holds the socket, so bind never meets a leftover file.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("peer.sock"));
        ScriptedPeer peer(path, steps, hangUp);
        const QString got = uapiExchange(path, request);
        // finish() joins the worker first, so the request is complete only once the exchange has
        // closed its end.
        QCOMPARE(peer.finish(), sent);
        QCOMPARE(got, reply);
        if (!message.isEmpty())
            QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"), message));
    }

    // A path with no socket behind it gives an empty reply and a logged connection failure.
    void noSocket()
    {
        QTemporaryDir dir;
        QCOMPARE(
            uapiExchange(dir.filePath(QStringLiteral("absent.sock")), QStringLiteral("get=1")), QString());
        QVERIFY(messagesContain(QStringLiteral("WireguardUtilsLinux"),
            QStringLiteral("QLocalSocket::waitForConnected() failed:")));
    }
};

QTEST_GUILESS_MAIN(TestUapi)
#include "tst_uapi.moc"

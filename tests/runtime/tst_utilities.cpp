/*
 * Tests the NetworkUtilities text helpers, the Utils helpers and printException. Capture is a
 * scope guard: constructing it empties captured and routes Qt messages into it, and destroying it
 * restores the previous handler, so messages are collected only inside its scope. The address rows
 * compare four helpers on one input at once. The prefix becomes a netmask clamped into the IPv4
 * range, is validated separately, and sits apart from the address text. The other tests check edge
 * cases such as non-positive lengths, paths that already exist or cannot be created, null or
 * non-standard exceptions, and non-object JSON.
 */
#include "runtime/networkutilities.h"
#include "runtime/printexception.h"
#include "runtime/utils.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

namespace {
QStringList captured;
void captureHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured << message;
}

struct Capture {
    // The comma joins two statements; each new Capture starts from an empty list.
    Capture() { captured.clear(), previous = qInstallMessageHandler(captureHandler); }
    ~Capture() { qInstallMessageHandler(previous); }
    QtMessageHandler previous;
};
} // namespace

class TestUtilities : public QObject {
    Q_OBJECT

private slots:
    void addressTexts_data();
    void addressTexts();
    void textBetween_data();
    void textBetween();
    void randomString();
    void makePath();
    void nestedExceptionsArePrinted();
    void decodingAndJson();
};

void TestUtilities::addressTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("netmask");
    QTest::addColumn<bool>("withPrefix");
    QTest::addColumn<QString>("address");

    QTest::newRow("/24") << "192.168.1.0/24"
                         << "255.255.255.0" << true << "192.168.1.0";
    QTest::newRow("/0") << "0.0.0.0/0"
                        << "0.0.0.0" << true << "0.0.0.0";
    QTest::newRow("/32") << "10.0.0.1/32"
                         << "255.255.255.255" << true << "10.0.0.1";
    QTest::newRow("/1") << "128.0.0.0/1"
                        << "128.0.0.0" << true << "128.0.0.0";
    QTest::newRow("/31") << "10.0.0.0/31"
                         << "255.255.255.254" << true << "10.0.0.0";
    QTest::newRow("no prefix") << "10.0.0.1"
                               << "255.255.255.255" << true << "10.0.0.1";
    QTest::newRow("prefix not a number") << "10.0.0.0/x"
                                         << "255.255.255.255" << false << "10.0.0.0";
    // Out-of-range prefixes are clamped into 0 to 32: /33 and /4000 give all ones, /-1 gives all
    // zeros, yet none counts as a valid prefix.
    QTest::newRow("/33 clamped") << "10.0.0.0/33"
                                 << "255.255.255.255" << false << "10.0.0.0";
    QTest::newRow("huge prefix clamped") << "10.0.0.0/4000"
                                         << "255.255.255.255" << false << "10.0.0.0";
    // A missing or non-numeric prefix gives an all-ones mask and still does not count as a prefix.
    QTest::newRow("negative prefix clamped") << "10.0.0.0/-1"
                                             << "0.0.0.0" << false << "10.0.0.0";
    // The mask is still taken from the part after the first '/', while the text as a whole is
    // rejected.
    QTest::newRow("two slashes") << "10.0.0.0/8/1"
                                 << "255.0.0.0" << false << "10.0.0.0";
    // IPv6 text and an IPv4 address with only three parts give an empty address part.
    QTest::newRow("v6") << "fd00::1/64"
                        << "255.255.255.255" << false << "";
    QTest::newRow("v6 loopback") << "::1"
                                 << "255.255.255.255" << false << "";
    QTest::newRow("three parts") << "10.0.1/8"
                                 << "255.0.0.0" << false << "";
}

void TestUtilities::addressTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, netmask);
    QFETCH(bool, withPrefix);
    QFETCH(QString, address);
    QCOMPARE(NetworkUtilities::netmaskFromPrefix(text), netmask);
    QCOMPARE(NetworkUtilities::isIPv4WithPrefix(text), withPrefix);
    QCOMPARE(NetworkUtilities::addressPart(text), address);
    // The address column doubles as the expected answer for whether the text before the first '/'
    // is IPv4.
    QCOMPARE(NetworkUtilities::isIPv4Address(text.section(QLatin1Char('/'), 0, 0)), !address.isEmpty());
    // Only rows without a '/' reach this; resolveHost returns an address unchanged.
    if (NetworkUtilities::isIPv4Address(text))
        QCOMPARE(NetworkUtilities::resolveHost(text), text); // no lookup for an address
}

void TestUtilities::textBetween_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("between");

    QTest::newRow("trimmed") << "a[ x ]b"
                             << "x";
    // The end is the first "]" after the first "["; the text between them is trimmed.
    QTest::newRow("first end after the start") << "]a[x]y]"
                                               << "x";
    // No "]" after the "[" or no "[" at all gives an empty result.
    QTest::newRow("end only before start") << "]x["
                                           << "";
    QTest::newRow("nothing between") << "[]"
                                     << "";
    QTest::newRow("start missing") << "x]"
                                   << "";
}

void TestUtilities::textBetween()
{
    QFETCH(QString, text);
    QFETCH(QString, between);
    QCOMPARE(NetworkUtilities::textBetween(text, QStringLiteral("["), QStringLiteral("]")), between);
}

void TestUtilities::randomString()
{
    // Zero and negative lengths give an empty string.
    QCOMPARE(Utils::randomString(0), QString());
    QCOMPARE(Utils::randomString(-3), QString());
    const QString text = Utils::randomString(4096);
    QCOMPARE(text.size(), 4096);
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9]+$"));
    QVERIFY(alphabet.match(text).hasMatch());
    // 62 symbols over 4096 draws: every one appears (a bias towards a subset would show here).
    QSet<QChar> seen(text.cbegin(), text.cend());
    // 62 is 26 upper-case letters, 26 lower-case letters and 10 digits.
    QCOMPARE(seen.size(), 62);
}

void TestUtilities::makePath()
{
    QTemporaryDir dir;
    const QString deep = dir.filePath(QStringLiteral("a/b/c"));
    {
        Capture capture;
        QVERIFY(Utils::makePath(deep));
        // A second call on a path that already exists must also succeed and log nothing.
        QVERIFY(Utils::makePath(deep));
        QCOMPARE(captured, QStringList());
    }
    QVERIFY(QDir(deep).exists());

    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A path under an ordinary file cannot be created; the quotes in the name show that the
    // message repeats the path as given.
    const QString impossible = dir.filePath(QStringLiteral("file/sub \"dir\""));
    // This second Capture empties captured again before the failing call.
    Capture capture;
    QVERIFY(!Utils::makePath(impossible));
    QCOMPARE(captured, QStringList { QStringLiteral("Cannot initialize path: '%1'").arg(impossible) });
}

void TestUtilities::nestedExceptionsArePrinted()
{
    Capture capture;
    std::exception_ptr error;
    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            std::throw_with_nested(std::logic_error("outer"));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The outer message comes first, then the nested one it wraps.
    printException(error);
    printException(std::exception_ptr());
    // A null pointer and an exception not derived from std::exception both log nothing, so only
    // two lines are expected.
    printException(std::make_exception_ptr(42));
    QCOMPARE(captured, (QStringList { "outer", "inner" }));
}

void TestUtilities::decodingAndJson()
{
    // URL-safe base64 maps '-' and '_' back to '+' and '/', and input without '=' padding still
    // decodes.
    QCOMPARE(Utils::decodeBase64Url(QStringLiteral("-_8")), QString::fromUtf8(QByteArray::fromBase64("+/8")));
    QCOMPARE(Utils::decodeBase64Url(QStringLiteral("aGk")), QStringLiteral("hi"));
    QCOMPARE(Utils::jsonObjectFromText(QStringLiteral("  {\"a\":1}\n")).value("a").toInt(), 1);
    // Valid JSON whose top level is not an object gives an empty object.
    QVERIFY(Utils::jsonObjectFromText(QStringLiteral("[1]")).isEmpty());
    QCOMPARE(Utils::jsonParseErrorText(QStringLiteral("{}")), QString());
    QVERIFY(!Utils::jsonParseErrorText(QStringLiteral("{")).isEmpty());
    // A tool that cannot be found still yields a path under /usr/bin.
    QCOMPARE(Utils::systemToolPath(QStringLiteral("no-such-tool-anywhere")),
        QStringLiteral("/usr/bin/no-such-tool-anywhere"));
}

QTEST_GUILESS_MAIN(TestUtilities)
#include "tst_utilities.moc"

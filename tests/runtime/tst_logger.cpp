#include "runtime/logger.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <functional>

using Build = std::function<void(LogLine&)>;
Q_DECLARE_METATYPE(Build)

namespace {
QStringList captured;

void captureHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured << message;
}

Logger daemonLogger(QStringLiteral("Daemon"));
} // namespace

class TestLogger : public QObject {
    Q_OBJECT

public:
    enum class Scoped { First, Second };
    Q_ENUM(Scoped)
    enum Plain { Alpha = 1, Beta = 2 };
    Q_ENUM(Plain)

private slots:
    void lineFormat_data();
    void lineFormat();
    void handlerFiltersAndFormats_data();
    void handlerFiltersAndFormats();
    void logIsTruncatedAtOpen();
};

void TestLogger::lineFormat_data()
{
    QTest::addColumn<Build>("build");
    QTest::addColumn<QString>("expected");

    const auto mo = &staticMetaObject;
    QTest::newRow("pieces joined, no trailing blank")
        << Build([](LogLine& l) { l << "Signal" << 15; }) << R"(Norvane "Daemon" "Signal 15")";
    QTest::newRow("nothing appended") << Build([](LogLine&) {}) << R"(Norvane "Daemon" "")";
    QTest::newRow("signed and unsigned integers")
        << Build([](LogLine& l) { l << -42 << quint64(18446744073709551615ULL) << qint16(-1); })
        << R"(Norvane "Daemon" "-42 18446744073709551615 -1")";
    QTest::newRow("quote, backslash and control characters escaped on one line")
        << Build([](LogLine& l) { l << QStringLiteral("a\"b\\c\nd\re\tf\bg\fh\x01i"); })
        << R"(Norvane "Daemon" "a\"b\\c\nd\re\tf\bg\fh\u0001i")";
    QTest::newRow("white space trimmed inside the quotes")
        << Build([](LogLine& l) { l << "  padded  " << QString(); }) << R"(Norvane "Daemon" "padded")";
    QTest::newRow("string list") << Build([](LogLine& l) {
        l << QStringList { QStringLiteral("a"), QStringLiteral("b") } << "x";
    }) << R"(Norvane "Daemon" "[a,b] x")";
    QTest::newRow("unscoped enum key, next value without blank") << Build([](LogLine& l) {
        l.appendEnumText(QProcess::FailedToStart, &QProcess::staticMetaObject, "ProcessError") << "next";
    }) << R"(Norvane "Daemon" "QProcess::FailedToStartnext")";
    QTest::newRow("unscoped enum without key")
        << Build([](LogLine& l) { l.appendEnumText(7, &QProcess::staticMetaObject, "ProcessError") << "x"; })
        << R"(Norvane "Daemon" "QProcess::ProcessError(7)x")";
    QTest::newRow("scoped enum key") << Build([mo](LogLine& l) {
        l.appendEnumText(int(Scoped::Second), mo, "Scoped");
    }) << R"(Norvane "Daemon" "TestLogger::Scoped::Second")";
    QTest::newRow("scoped enum without key") << Build([mo](LogLine& l) { l.appendEnumText(9, mo, "Scoped"); })
                                             << R"x(Norvane "Daemon" "TestLogger::Scoped(9)")x";
    QTest::newRow("plain enum of a test class") << Build([mo](LogLine& l) {
        l << "hop"
          << "type";
        l.appendEnumText(Beta, mo, "Plain");
    }) << R"(Norvane "Daemon" "hop type TestLogger::Beta")";
    QTest::newRow("masked values") << Build([](LogLine& l) {
        l << Logger::maskSensitive(QString()) << Logger::maskSensitive(QString(500, QLatin1Char('s')));
    }) << R"(Norvane "Daemon" "XXXXXXXX XXXXXXXX")";
}

void TestLogger::lineFormat()
{
    QFETCH(Build, build);
    QFETCH(QString, expected);
    captured.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureHandler);
    {
        LogLine line = daemonLogger.error();
        build(line);
    }
    qInstallMessageHandler(previous);
    QCOMPARE(captured, QStringList { expected });
}

void TestLogger::handlerFiltersAndFormats_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("written");

    QTest::newRow("plain debug") << int(QtDebugMsg) << QStringLiteral("Daemon created") << true;
    QTest::newRow("plain warning") << int(QtWarningMsg) << QStringLiteral("a warning") << true;
    QTest::newRow("only white space") << int(QtWarningMsg) << QStringLiteral(" \t\n ") << false;
    QTest::newRow("empty") << int(QtDebugMsg) << QString() << false;
    QTest::newRow("OpenType anywhere")
        << int(QtCriticalMsg) << QStringLiteral("x OpenType support missing for y") << false;
    QTest::newRow("Unknown property") << int(QtWarningMsg) << QStringLiteral("Unknown property foo") << false;
    QTest::newRow("Could not create pixmap")
        << int(QtDebugMsg) << QStringLiteral("Could not create pixmap x") << false;
    QTest::newRow("Populating font") << int(QtInfoMsg) << QStringLiteral("Populating font family aliases")
                                     << false;
    QTest::newRow("stale focus object")
        << int(QtWarningMsg) << QStringLiteral("stale focus object 0x1") << false;
    QTest::newRow("noise prefix not at the start")
        << int(QtDebugMsg) << QStringLiteral(" Unknown property x") << true;
    QTest::newRow("noise prefix in other case")
        << int(QtDebugMsg) << QStringLiteral("unknown property x") << true;
}

void TestLogger::handlerFiltersAndFormats()
{
    QFETCH(int, type);
    QFETCH(QString, message);
    QFETCH(bool, written);

    QVERIFY2(openLogFile(true), "the service log must open inside the sandbox");
    clearLogFile(true);
    const QMessageLogContext context;
    logMessageHandler(QtMsgType(type), context, message);
    const QString log = readServiceLog();
    closeLogFile();

    if (!written) {
        QCOMPARE(log, QString());
        return;
    }
    static const char* const typeNames[] = { "debug", "warning", "critical", "fatal", "info" };
    const QRegularExpression line(
        QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d %1 %2\n$)")
            .arg(QLatin1String(typeNames[type]), QRegularExpression::escape(message)));
    QVERIFY2(line.match(log).hasMatch(), qPrintable(log));
}

void TestLogger::logIsTruncatedAtOpen()
{
    QCOMPARE(serviceLogPath(), QStringLiteral("/var/log/norvane/Norvane-service.log"));
    {
        QFile old(serviceLogPath());
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("line of an earlier run\n");
    }
    QVERIFY(openLogFile(true));
    clearLogFile(true);
    daemonLogger.debug() << "Daemon created";
    const QString log = readServiceLog();
    closeLogFile();
    QVERIFY2(log.endsWith(QStringLiteral(" debug Norvane \"Daemon\" \"Daemon created\"\n")), qPrintable(log));
    QCOMPARE(log.count(QLatin1Char('\n')), 1);
}

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"

#include "runtime/signalhandler.h"

#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
QStringList captured;
void captureHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured << message;
}
} // namespace

class TestSignalHandler : public QObject {
    Q_OBJECT

private slots:
    void init() { captured.clear(), previous = qInstallMessageHandler(captureHandler); }
    void cleanup() { qInstallMessageHandler(previous); }
    void eachSignalRequestsQuit_data();
    void eachSignalRequestsQuit();
    void fullPipeNeitherBlocksNorTouchesErrno();
    void signalsAreSwallowedAfterDestruction();

private:
    QtMessageHandler previous = nullptr;
};

void TestSignalHandler::eachSignalRequestsQuit_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGQUIT") << SIGQUIT;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TestSignalHandler::eachSignalRequestsQuit()
{
    QFETCH(int, signalNumber);
    SignalHandler handler;
    QSignalSpy spy(&handler, &SignalHandler::quitRequested);
    raise(signalNumber);
    raise(signalNumber);
    QVERIFY(QTest::qWaitFor([&] { return spy.count() == 2; }));
    const QString line = QStringLiteral(R"(Norvane "SignalHandler" "Signal %1")").arg(signalNumber);
    QCOMPARE(captured, (QStringList { line, line }));
}

void TestSignalHandler::fullPipeNeitherBlocksNorTouchesErrno()
{
    SignalHandler handler;
    QSignalSpy spy(&handler, &SignalHandler::quitRequested);

    // The warning goes straight to stderr; keep it for the check below.
    QTemporaryFile stderrCopy;
    QVERIFY(stderrCopy.open());
    const int savedStderr = dup(STDERR_FILENO);
    dup2(stderrCopy.handle(), STDERR_FILENO);

    // More records than any pipe holds, while the loop cannot drain it: a blocking
    // write end would hang right here.
    constexpr int records = 70000;
    for (int i = 0; i < records; ++i) {
        errno = EXDEV;
        raise(SIGTERM);
        if (errno != EXDEV) {
            dup2(savedStderr, STDERR_FILENO);
            QFAIL("the handler changed errno");
        }
    }
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);

    QFile copy(stderrCopy.fileName());
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QVERIFY(copy.readAll().startsWith("Unable to write in the pipe\n"));

    // What fitted is delivered record by record; the handler goes on working afterwards.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const int before = spy.count();
            QTest::qWait(50);
            return spy.count() > 0 && spy.count() == before;
        },
        20000));
    const int delivered = spy.count();
    QVERIFY(delivered < records);
    raise(SIGHUP);
    QVERIFY(QTest::qWaitFor([&] { return spy.count() == delivered + 1; }));
    QCOMPARE(captured.last(), QStringLiteral(R"(Norvane "SignalHandler" "Signal 1")"));
}

void TestSignalHandler::signalsAreSwallowedAfterDestruction()
{
    {
        SignalHandler handler;
    }
    // The default action would end this process.
    raise(SIGTERM);
    raise(SIGINT);
    QTest::qWait(10);
    QCOMPARE(captured, QStringList());
}

QTEST_GUILESS_MAIN(TestSignalHandler)
#include "tst_signalhandler.moc"

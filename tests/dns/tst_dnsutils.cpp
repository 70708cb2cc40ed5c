// The DNS interface's base operations stop the process loudly when a platform class forgets an
// override; each case runs in a child process of this test.
#include "dns/dnsutils.h"

#include <QHostAddress>
#include <QProcess>
#include <QTest>

#include <memory>

#include <sys/resource.h>

namespace {
const char childVariable[] = "NORVANE_DNSUTILS_CHILD";

class UpdateOnly : public DnsUtils {
public:
    using DnsUtils::DnsUtils;
    bool updateResolvers(const QString&, const QList<QHostAddress>&) override { return true; }
};

// What the daemon does with its DNS object: hand over, then give back.
int runChild(const QByteArray& which)
{
    std::unique_ptr<DnsUtils> dns;
    if (which == "none")
        dns = std::make_unique<DnsUtils>(nullptr);
    else
        dns = std::make_unique<UpdateOnly>(nullptr);
    dns->updateResolvers(QStringLiteral("norvane0"), { QHostAddress("10.8.0.1") });
    dns->restoreResolvers();
    return 0;
}
} // namespace

class TestDnsUtils : public QObject {
    Q_OBJECT

private slots:
    void forgottenOverrideStopsTheProcess_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("message");
        QTest::newRow("neither overridden") << "none"
                                            << "Have you forgotten to implement DnsUtils::updateResolvers?";
        QTest::newRow("only the hand-over overridden")
            << "update"
            << "Have you forgotten to implement DnsUtils::restoreResolvers?";
    }

    void forgottenOverrideStopsTheProcess()
    {
        QFETCH(QString, which);
        QFETCH(QString, message);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childVariable), which);
        child.setProcessEnvironment(environment);
        // No core file for an abort that is expected.
        child.setChildProcessModifier([] {
            const rlimit none {};
            setrlimit(RLIMIT_CORE, &none);
        });
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForFinished(30000));
        const QString output = QString::fromUtf8(child.readAllStandardError());
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY2(output.contains(message), qPrintable(output));
        QCOMPARE(output.count(QStringLiteral("Have you forgotten")), 1);
    }
};

int main(int argc, char** argv)
{
    const QByteArray which = qgetenv(childVariable);
    if (!which.isEmpty()) {
        QCoreApplication app(argc, argv);
        return runChild(which);
    }
    QCoreApplication app(argc, argv);
    TestDnsUtils test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dnsutils.moc"

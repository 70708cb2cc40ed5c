// Who hears what of a take-down, as every client sees it: the words the daemon broadcasts.
#include "daemon/takedownnotice.h"

#include <QTest>

using Cause = TakeDownNotice::Cause;

Q_DECLARE_METATYPE(TakeDownNotice::Cause)

class TestTakeDownNotice : public QObject {
    Q_OBJECT

    // A take-down as the daemon runs it, with the tunnel child's end where `childEnds` says; returns
    // what every client heard.
    static QStringList takeDown(TakeDownNotice& notice, Cause cause, bool hopsUp, const QString& childEnds)
    {
        QStringList heard;
        auto childEnd = [&] {
            if (notice.childEnded())
                heard << "backendFailure";
        };
        if (cause == Cause::FailedActivation)
            notice.activationBegins(hopsUp);
        if (childEnds == "before")
            childEnd();
        if (notice.takeDownBegins(cause, hopsUp))
            heard << "disconnected";
        if (childEnds == "during")
            childEnd();
        if (notice.takeDownEnds())
            heard << "disconnected";
        return heard;
    }

private slots:
    void rule_data()
    {
        QTest::addColumn<QString>("history"); // what the clients heard before
        QTest::addColumn<Cause>("cause");
        QTest::addColumn<bool>("hopsUp"); // for a failure: when the activation began
        QTest::addColumn<QString>("childEnds"); // "before" the take-down, "during" it, or not at all
        QTest::addColumn<QStringList>("heard");

        const Cause deactivation = Cause::Deactivation;
        const Cause failure = Cause::FailedActivation;
        const QStringList down { "disconnected" };
        const QStringList failedThenDown { "backendFailure", "disconnected" };

        QTest::newRow("deactivate") << "" << deactivation << true << "" << down;
        // The child killed right before a "deactivate": its end, seen as the take-down stops it, is
        // part of the take-down.
        QTest::newRow("deactivate, the child's end seen as it is stopped")
            << "" << deactivation << true << "during" << down;
        QTest::newRow("deactivate after the child's end")
            << "" << deactivation << true << "before" << failedThenDown;
        QTest::newRow("deactivate, nothing up, nothing heard") << "" << deactivation << false << "" << down;
        // The second take-down of the service's stop, or a "deactivate" after another.
        QTest::newRow("deactivate, nothing up, told already")
            << "told" << deactivation << false << "" << QStringList();
        QTest::newRow("deactivate, told, then up again") << "told, up" << deactivation << true << "" << down;
        QTest::newRow("deactivate, told, then a failed activation")
            << "told, failed" << deactivation << false << "" << QStringList();

        QTest::newRow("failure while up") << "" << failure << true << "" << down;
        QTest::newRow("failure while up, the child's end seen as it is stopped")
            << "" << failure << true << "during" << down;
        // Nobody took the tunnel for up: the requester alone is answered, by its connection.
        QTest::newRow("failure, nothing up") << "" << failure << false << "" << QStringList();
        QTest::newRow("failure, nothing up, told before")
            << "told" << failure << false << "" << QStringList();
        QTest::newRow("failure, nothing up, the child ended during it")
            << "" << failure << false << "before" << failedThenDown;
        QTest::newRow("failure, nothing up, the child's end seen as it is stopped")
            << "" << failure << false << "during" << failedThenDown;
    }

    void rule()
    {
        QFETCH(QString, history);
        QFETCH(Cause, cause);
        QFETCH(bool, hopsUp);
        QFETCH(QString, childEnds);
        QFETCH(QStringList, heard);

        TakeDownNotice notice;
        if (history.startsWith("told")) {
            notice.activationBegins(false);
            notice.activationSucceeded();
            QCOMPARE(takeDown(notice, Cause::Deactivation, true, ""), QStringList { "disconnected" });
        }
        if (history.endsWith("up")) {
            notice.activationBegins(false);
            notice.activationSucceeded();
        }
        if (history.endsWith("failed"))
            QCOMPARE(takeDown(notice, Cause::FailedActivation, false, ""), QStringList());
        QCOMPARE(takeDown(notice, cause, hopsUp, childEnds), heard);
    }
};

QTEST_APPLESS_MAIN(TestTakeDownNotice)
#include "tst_takedownnotice.moc"

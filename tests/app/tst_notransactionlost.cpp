// The program as a process at an entry lane of simulators, played through by
// sim/passage.py while the program is killed without warning and started again
// on the same database, the broker goes away and comes back, and the card back
// office drops the transactions for a while: at the end the back office has
// received every passage's transaction and none is left pending.

#include "ProgramLane.h"

#include <QJsonObject>
#include <QMap>
#include <QtTest>

namespace {

// Rows left pending are tried again within 60 s and the queue looks every 120 s.
const int kDeliveryMsec = 200000;

} // namespace

class TestNoTransactionLost : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void survivesKillsAndOutages();

private:
    // One truck through the entry lane, counted when sim/passage.py says done.
    bool drive() {
        const bool done = mLane.drive();
        if (done)
            ++mDone;
        return done;
    }

    ProgramLane mLane;
    int mDone = 0;
};

void TestNoTransactionLost::initTestCase() {
    QVERIFY(mLane.start());
}

void TestNoTransactionLost::cleanupTestCase() {
    if (mLane.program() && QTest::currentTestFailed())
        qWarning().noquote() << "Program log:\n" + mLane.program()->log();
}

void TestNoTransactionLost::survivesKillsAndOutages() {
    QVERIFY(mLane.startProgram());

    // Killed the moment the truck is through: the transaction may be on its way.
    QVERIFY(drive());
    mLane.program()->killHard();
    QVERIFY(mLane.startProgram());

    // The back office drops every transaction; the next one stays pending and
    // the program is killed with it pending.
    QVERIFY(mLane.cardBo().setMode("drop", "transaction"));
    QVERIFY(drive());
    QVERIFY(QTest::qWaitFor([this]() { return mLane.cardBo().requests("/transaction").size() >= 2; },
                            Timeouts::Round));
    mLane.program()->killHard();

    // The broker goes away and comes back while the program is down.
    QVERIFY(mLane.broker().restart());
    QVERIFY(mLane.announceAddress());
    QVERIFY(mLane.startProgram());
    QVERIFY(drive());

    // The back office is back: everything pending reaches it.
    QVERIFY(mLane.cardBo().setMode("normal", "transaction"));
    QCOMPARE(mDone, 3);

    const auto delivered = [this]() {
        const QMap<QString, QString> stored = mLane.rows();
        if (stored.size() < mDone)
            return false;
        for (const QString& status : stored) {
            if (status != QLatin1String("OK"))
                return false;
        }
        return true;
    };
    const bool allSent = QTest::qWaitFor(delivered, kDeliveryMsec);
    const QMap<QString, QString> stored = mLane.rows();
    QMap<QString, int> received;
    for (const QJsonObject& request : mLane.cardBo().requests("/transaction"))
        ++received[request.value("body").toObject().value("transactionUid").toString()];
    int duplicates = 0;
    for (auto it = received.cbegin(); it != received.cend(); ++it)
        duplicates += it.value() - 1;
    qInfo().noquote() << QStringLiteral("%1 passages, %2 rows, %3 requests to the back office, %4 of them "
                                        "repeats (dropped attempts included)")
                             .arg(mDone)
                             .arg(stored.size())
                             .arg(mLane.cardBo().requests("/transaction").size())
                             .arg(duplicates);
    QVERIFY2(allSent, qPrintable(QStringList(stored.values()).join(',')));
    QCOMPARE(stored.size(), mDone);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        QVERIFY2(received.contains(it.key()), qPrintable(it.key()));
}

QTEST_GUILESS_MAIN(TestNoTransactionLost)
#include "tst_notransactionlost.moc"

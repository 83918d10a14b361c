// The program as a process at an entry lane of simulators, played through by
// sim/passage.py while the program is killed without warning and started again
// on the same database, the broker goes away and comes back, and the card back
// office drops the transactions for a while: at the end the back office has
// received every passage's transaction and none is left pending. Also a card
// handed out just before the program goes down, a transaction held in memory
// while the database is locked when a service manager stops it, and a card the
// program keeps at its start, killed before the dispenser has answered.

#include "ProgramLane.h"
#include "backend/DatabaseFixture.h"

#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Rows left pending are tried again within 60 s and the queue looks every 120 s.
const int kDeliveryMsec = 200000;

} // namespace

class TestNoTransactionLost : public QObject {
    Q_OBJECT

private slots:
    // The log of a run that failed: the next start would print it only as the
    // run before, and a failing function starts none.
    void cleanup() {
        if (QTest::currentTestFailed() && mLane.program())
            qWarning().noquote() << "Program log:\n" + mLane.program()->log();
    }
    void initTestCase();
    void cleanupTestCase();
    void survivesKillsAndOutages();
    void stoppedWithTheDatabaseLocked();
    void cardInTheMouthKeepsItsRecord_data();
    void cardInTheMouthKeepsItsRecord();
    void cardKeptAtStartKeepsItsRecord();

private:
    // The passage the cameras were last triggered for, once one newer than `before` is.
    QString newPassage(const QStringList& before) {
        QString uuid;
        [[maybe_unused]] const bool seen = QTest::qWaitFor(
            [&]() {
                const QStringList ids = mLane.triggerIds();
                if (ids.size() > before.size())
                    uuid = ids.last();
                return !uuid.isEmpty();
            },
            Timeouts::Round);
        return uuid;
    }
    // The types of the passage's transactions at the back office, once one came.
    QStringList delivered(const QString& uuid) {
        [[maybe_unused]] const bool came =
            QTest::qWaitFor([&]() { return !mLane.transactions(uuid).isEmpty(); }, kDeliveryMsec);
        QTest::qWait(500);
        QStringList types;
        for (const QJsonObject& body : mLane.transactions(uuid))
            types << body.value("type").toString();
        return types;
    }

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

// The card is in the mouth, its driver about to take it, when the program goes
// down: the passage's record was stored before the eject, and the next start
// sends it once, as the report of a passage that never opened the boom when
// the program died at once. An orderly stop lets the driver take the card and
// drive through first, and the passage is booked as the card issued.
void TestNoTransactionLost::cardInTheMouthKeepsItsRecord_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("kill -9") << int(SIGKILL);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void TestNoTransactionLost::cardInTheMouthKeepsItsRecord() {
    QFETCH(int, signal);
    QVERIFY(mLane.cardBo().setMode("normal", "transaction"));
    QVERIFY(mLane.startProgram());
    QString uuid;
    {
        const std::unique_ptr<SimulatorProcess> driver = mLane.startDriver();
        QVERIFY(driver);
        QVERIFY(QTest::qWaitFor([&]() { return !ProgramLane::step(*driver, "offered").isEmpty(); },
                                ProgramLanes::PassageMsec));
        // The card offered is the latest passage's.
        uuid = mLane.triggerIds().value(mLane.triggerIds().size() - 1);
        if (signal == SIGKILL) {
            mLane.program()->killHard();
        } else {
            QVERIFY(mLane.program()->stopBySignal(signal));
            QVERIFY(mLane.program()->log().contains("[StopSignals] WARN: Signal 15 received : stopping"));
        }
    }
    // The truck has gone while the program was down, from the barrier's loops
    // too: a boom left standing open is closed only onto a free lane.
    writeFile(mLane.path("gpio/gpio1/level"), "0\n");
    QVERIFY(mLane.barrier().control(R"({"cmd": "loop", "loop": "A", "vehicle": false})"));
    QVERIFY(mLane.barrier().control(R"({"cmd": "loop", "loop": "B", "vehicle": false})"));
    QVERIFY(!uuid.isEmpty());
    QVERIFY(mLane.startProgram());
    const QStringList types = delivered(uuid);
    QCOMPARE(types.size(), 1);
    QCOMPARE(types.first(), signal == SIGKILL ? QStringLiteral("ERROR_REPORT") : QStringLiteral("ISSUANCE"));
    QCOMPARE(mLane.rows().value(uuid), QStringLiteral("OK"));
}

// Another process takes the database while a truck passes: the passage's
// transaction cannot be stored and is held in memory. A SIGTERM ends the run
// the orderly way; the transaction waits in the file beside the database and
// the next start, with the lock gone, stores and sends it once.
void TestNoTransactionLost::stoppedWithTheDatabaseLocked() {
    QVERIFY(mLane.cardBo().setMode("normal", "transaction"));
    QVERIFY(mLane.startProgram());
    const QStringList before = mLane.triggerIds();
    {
        // Taken once the passage runs: a terminal that finds its database locked
        // before a truck comes is out of order and starts no passage.
        const std::unique_ptr<SimulatorProcess> driver = mLane.startDriver();
        QVERIFY(driver);
        QVERIFY(QTest::qWaitFor([&]() { return !ProgramLane::step(*driver, "button").isEmpty(); },
                                ProgramLanes::PassageMsec));
        DatabaseLock lock(mLane.path("terminal.db"));
        QVERIFY(lock.held());
        QVERIFY(ProgramLane::waitEnded(*driver));
        QVERIFY(mLane.program()->waitLog("WARN: Transaction kept in memory until it can be stored"));
        QVERIFY(mLane.program()->stopBySignal(SIGTERM));
        QVERIFY(mLane.program()->log().contains("for the next start"));
        QVERIFY(QFile::exists(mLane.path("terminal.db.held")));
    }
    const QString uuid = newPassage(before);
    QVERIFY(!uuid.isEmpty());
    QVERIFY(mLane.startProgram());
    QCOMPARE(delivered(uuid), QStringList{"ISSUANCE"});
    QTRY_COMPARE_WITH_TIMEOUT(mLane.rows().value(uuid), QStringLiteral("OK"), Timeouts::Round);
    QVERIFY(!QFile::exists(mLane.path("terminal.db.held")));
}

// The lane becomes an exit while the entry's prepared card waits at the
// reader: the program's start keeps that card in the box. Killed once the keep
// has gone to the dispenser, which has not answered, the program leaves the
// card's report stored; the next start, which keeps the card again, sends it.
void TestNoTransactionLost::cardKeptAtStartKeepsItsRecord() {
    QVERIFY(mLane.cardBo().setMode("normal", "transaction"));
    QVERIFY(mLane.startProgram());
    QVERIFY(mLane.program()->stopBySignal(SIGTERM));
    const QString uid = mLane.cardControl({{"cmd", "dump"}}).value("rfid").toObject().value("uid").toString();
    QVERIFY(!uid.isEmpty());
    QVERIFY(mLane.setModel(ProgramLanes::ExitModel));
    QVERIFY(!mLane.cardControl({{"cmd", "silent"}, {"service", "dispenser"}, {"on", true}}).isEmpty());

    const int disposes = mLane.cardRequests("dispenser/dispose");
    QVERIFY(mLane.launchProgram());
    QVERIFY2(QTest::qWaitFor([&]() { return mLane.cardRequests("dispenser/dispose") > disposes; },
                             ProgramLanes::PassageMsec),
             "the card left at the reader was never kept");
    mLane.program()->killHard();
    const QString log = mLane.program()->log();
    const QRegularExpression reserved(
        QStringLiteral("Reserving CardBO transaction : (\\S+) \\(type=ERROR_REPORT, "
                       "cardUid=%1")
            .arg(uid));
    const QString uuid = reserved.match(log).captured(1);
    QVERIFY2(!uuid.isEmpty(), "no report of the card was stored before the keep");
    QCOMPARE(mLane.rows().value(uuid), QStringLiteral("RESERVED"));

    QVERIFY(!mLane.cardControl({{"cmd", "silent"}, {"service", "dispenser"}, {"on", false}}).isEmpty());
    QVERIFY(mLane.startProgram());
    QCOMPARE(delivered(uuid), QStringList{"ERROR_REPORT"});
    const QJsonObject sent = mLane.transactions(uuid).first();
    QCOMPARE(sent.value("cardUid").toString(), uid);
    QCOMPARE(sent.value("errorDetails").toString(), QStringLiteral("Card left in machine at start"));
    QTRY_COMPARE_WITH_TIMEOUT(mLane.rows().value(uuid), QStringLiteral("OK"), Timeouts::Round);
}

QTEST_GUILESS_MAIN(TestNoTransactionLost)
#include "tst_notransactionlost.moc"

// A lane that must not be left open or hand a card to the wrong truck, on a
// real terminal hub against every simulator: a boom whose controller closes
// only behind a vehicle that never comes, and a truck that drives off while its
// card waits in the mouth. The barrier simulator closes the boom only when a
// vehicle leaves its loop A, as a real controller's loop logic does.

#include "Lane.h"
#include "cards/ZEDUd1Ediv.h"
#include "terminal/ExtraCards.h"

#include <QTest>

#include <memory>

using namespace Lanes;

namespace {

const QString Uid = QStringLiteral("04C1D2E3F4A5B6");
// Short bounds, so that the test sees them pass; the program's defaults are longer.
const int ExitTimeoutSec = 2;
const int LeftGraceSec = 2;

QJsonObject entryCard() {
    const QJsonObject data{
        {"info", QJsonObject{{"version", 0}, {"customsId", CustomsId.toInt()}, {"status", "active"}}},
        {"usageCounter", 1},
        {"usageLog", QJsonArray{}}};
    return {{"uid", Uid}, {"template", "ORVAv1"}, {"data", data}};
}

} // namespace

class TestLaneSafety : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void boomNeverCloses_data();
    void boomNeverCloses();
    void truckLeavesItsCard_data();
    void truckLeavesItsCard();
    void errorInTheTurnAPassageBegins();
    void extraCardsKeptWithoutAVehicle();
    void extraCardGoesOnlyToItsVehicle_data();
    void extraCardGoesOnlyToItsVehicle();

private:
    bool start(const QString& model) {
        return mLane->start(model, [](Config& config) {
            config.set("terminal/exitTimeoutSec", ExitTimeoutSec);
            config.set("terminal/leftGraceSec", LeftGraceSec);
        }) && mLane->ready(*mLog);
    }
    void setLoop(bool occupied) {
        const int before = mLog->count(occupied ? "[Loop] Magnetic Loop state changed : occupied"
                                                : "[Loop] Magnetic Loop state changed : not-occupied");
        mLane->gpio().setLevel(1, occupied ? 1 : 0);
        QTRY_VERIFY_WITH_TIMEOUT(mLog->count(occupied ? "[Loop] Magnetic Loop state changed : occupied"
                                                      : "[Loop] Magnetic Loop state changed : not-occupied") >
                                     before,
                                 Timeouts::Round);
    }
    void press() {
        const int before = mLog->count("[Button] User Button state changed : pressed");
        mLane->gpio().setLevel(0, 1);
        QTRY_VERIFY_WITH_TIMEOUT(mLog->count("[Button] User Button state changed : pressed") > before,
                                 Timeouts::Round);
        mLane->gpio().setLevel(0, 0);
    }
    // Every transaction the back office received for the passage, once it has one.
    QList<QJsonObject> transactions(const QString& uuid) {
        if (!QTest::qWaitFor([&]() { return !mPeers.transactions(uuid).isEmpty(); }, PassageMsec))
            qWarning("No transaction for the passage");
        return mPeers.transactions(uuid);
    }
    int closeCommands() { return mPeers.barrier.commands(2); }

    LanePeers mPeers;
    std::unique_ptr<LogCapture> mLog;
    std::unique_ptr<Lane> mLane;
};

void TestLaneSafety::initTestCase() {
    QVERIFY(mPeers.start());
}

void TestLaneSafety::init() {
    QVERIFY(mPeers.reset());
    mLog = std::make_unique<LogCapture>();
    mLane = std::make_unique<Lane>(mPeers);
}

void TestLaneSafety::cleanup() {
    mLane.reset();
    mLog.reset();
}

void TestLaneSafety::boomNeverCloses_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("vehicleStays");

    // The truck drives off the loop once the boom is up, or a vehicle stays on it.
    QTest::newRow("entry, truck drove through") << EntryModel << false;
    QTest::newRow("exit, truck drove through") << ExitModel << false;
    QTest::newRow("exit, a vehicle standing on the loop") << ExitModel << true;
}

// The controller closes only behind a vehicle: without a bound the lane stays
// open to anyone and the terminal never takes the next truck.
void TestLaneSafety::boomNeverCloses() {
    QFETCH(QString, model);
    QFETCH(bool, vehicleStays);

    QVERIFY(start(model));
    const int closesBefore = closeCommands();
    setLoop(true);
    if (model == EntryModel)
        press();
    else
        QVERIFY(!mLane->cardControl({{"cmd", "insert"}, {"card", entryCard()}}).isEmpty());
    if (model == EntryModel) {
        QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().dispenser()->cardInMouth(), PassageMsec);
        QVERIFY(!mLane->cardControl({{"cmd", "take"}}).isEmpty());
    }
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().barrier()->isOpen(), PassageMsec);
    QCOMPARE(mLane->session()->state(), Session::Exit);
    QCOMPARE(mLane->passages().size(), 1);
    const QString uuid = mLane->passages().first();

    if (vehicleStays) {
        // Never a close command onto a vehicle: the bound passes and the boom stays up.
        QTRY_VERIFY_WITH_TIMEOUT(
            mLog->containing(
                    "WARN: Barrier not closed in time : waiting for the lane to clear (vehicle on the loop)")
                    .size() == 1,
            Timeouts::Round);
        QTest::qWait(1500);
        QCOMPARE(mLane->session()->state(), Session::Exit);
        QCOMPARE(closeCommands(), closesBefore);
        QVERIFY(mLane->terminal().barrier()->isOpen());
    }
    setLoop(false);
    QTRY_COMPARE_WITH_TIMEOUT(closeCommands(), closesBefore + 1, Timeouts::Round);
    QTRY_VERIFY_WITH_TIMEOUT(!mLane->terminal().barrier()->isOpen(), Timeouts::Round);
    QVERIFY(mLane->backToIdle(uuid));

    const QList<QJsonObject> sent = transactions(uuid);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value("type").toString(),
             model == EntryModel ? QStringLiteral("ISSUANCE") : QStringLiteral("SCAN"));
    QCOMPARE(mLane->results(), QList<bool>{true});
    QVERIFY(mLane->ready(*mLog));
}

void TestLaneSafety::truckLeavesItsCard_data() {
    QTest::addColumn<bool>("comesBack");

    QTest::newRow("drives off") << false;
    QTest::newRow("moves at the mouth and takes it") << true;
}

// An entry card whose truck drove off is taken back, not handed to the next truck.
void TestLaneSafety::truckLeavesItsCard() {
    QFETCH(bool, comesBack);

    // The failed passage is looked at during the pause before Idle.
    mLane->setDelays(Engine::Delays());
    QVERIFY(start(EntryModel));
    const int opensBefore = mPeers.barrier.commands(1);
    setLoop(true);
    press();
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().dispenser()->cardInMouth(), PassageMsec);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::WaitCollect, Timeouts::Round);
    const QString uuid = mLane->passages().first();
    const QString offered = mLane->dump().value("mouth").toObject().value("uid").toString();
    QVERIFY(!offered.isEmpty());

    setLoop(false);
    if (comesBack) {
        // Loop chatter of a truck moving at the mouth ends nothing.
        setLoop(true);
        QTest::qWait(LeftGraceSec * 1000 + 1000);
        QCOMPARE(mLane->session()->state(), Session::WaitCollect);
        QVERIFY(!mLane->cardControl({{"cmd", "take"}}).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().barrier()->isOpen(), PassageMsec);
        mPeers.barrier.control(R"({"cmd":"loop","loop":"A","vehicle":true})");
        mPeers.barrier.control(R"({"cmd":"loop","loop":"A","vehicle":false})");
        setLoop(false);
        QVERIFY(mLane->backToIdle(uuid));
        const QList<QJsonObject> sent = transactions(uuid);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value("type").toString(), QStringLiteral("ISSUANCE"));
        QCOMPARE(sent.first().value("cardUid").toString(), offered);
        return;
    }

    // The card goes back inside and into the bin; the passage is reported as
    // failed, and the report says where the card went.
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::Error, PassageMsec);
    QCOMPARE(mLane->session()->error(), QStringLiteral("Vehicle left"));
    QTRY_VERIFY_WITH_TIMEOUT(!mLane->terminal().dispenser()->cardInMouth(), Timeouts::Round);
    const QList<QJsonObject> sent = transactions(uuid);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value("type").toString(), QStringLiteral("ERROR_REPORT"));
    QCOMPARE(sent.first().value("errorDetails").toString(),
             QStringLiteral("Vehicle left : card %1 kept in the box").arg(offered));
    QCOMPARE(sent.first().value("cardUid").toString(), offered);
    const QJsonObject cards = mLane->dump();
    QVERIFY(cards.value("mouth").isNull());
    QCOMPARE(cards.value("bin").toArray().last().toObject().value("uid").toString(), offered);
    QCOMPARE(mPeers.barrier.commands(1), opensBefore);
    QVERIFY(mLane->backToIdle(uuid));

    // The next truck gets a card of its own.
    QVERIFY(mLane->ready(*mLog));
    QVERIFY(mLane->session()->cardId() != offered);
    setLoop(true);
    press();
    QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().dispenser()->cardInMouth(), PassageMsec);
    QVERIFY(mLane->dump().value("mouth").toObject().value("uid").toString() != offered);
}

// The terminal falls into Error in the very turn a driver's card starts a
// passage: the passage runs to its end, with its card offered back and its
// report, and only then does the engine stop.
void TestLaneSafety::errorInTheTurnAPassageBegins() {
    // The report reaches the back office within the pause before Idle, which
    // is when the terminal stops the engine.
    mLane->setDelays(Engine::Delays());
    QVERIFY(start(ExitModel));
    Terminal& terminal = mLane->terminal();
    auto card = QSharedPointer<ZEDUd1Ediv>::create();
    card->setUid(Uid);
    bool inserted = false;
    QObject::connect(&terminal, &Terminal::stateChanged, &terminal, [&]() {
        if (terminal.state() == Terminal::Error && !inserted) {
            inserted = true;
            emit terminal.cardIssuer()->cardInserted(card);
        }
    });
    QVERIFY(!mLane->cardControl({{"cmd", "jam"}, {"on", true}}).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(inserted, Timeouts::Round);
    QCOMPARE(terminal.reason(), QStringLiteral("Dispenser jammed"));
    QTRY_COMPARE_WITH_TIMEOUT(mLane->passages().size(), 1, Timeouts::Round);
    const QString uuid = mLane->passages().first();

    const QList<QJsonObject> sent = transactions(uuid);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value("type").toString(), QStringLiteral("ERROR_REPORT"));
    QCOMPARE(sent.first().value("cardUid").toString(), Uid);
    QCOMPARE(mLog->count("[Terminal] WARN: Terminal in error state : stopping engine"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::Stopped, PassageMsec);
    QCOMPARE(mLog->count("[Terminal] WARN: Terminal in error state : stopping engine"), 1);

    QVERIFY(!mLane->cardControl({{"cmd", "jam"}, {"on", false}}).isEmpty());
    QVERIFY(mLane->ready(*mLog));
}

// Cards that keep coming while the passage holds one are each handed back.
// Cards inserted while the passage holds one go back after it ends, but only to
// a vehicle on the loop: with the truck gone, each goes into the box rather
// than to whoever comes next, and the slot takes cards again.
void TestLaneSafety::extraCardsKeptWithoutAVehicle() {
    QVERIFY(start(ExitModel));
    Terminal& terminal = mLane->terminal();
    QVERIFY(!mLane->cardControl({{"cmd", "insert"}, {"card", entryCard()}}).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!mLane->session()->card().isNull(), Timeouts::Round);
    // One card a passage: the dispenser takes no other while this one is in.
    QTRY_VERIFY_WITH_TIMEOUT(!mLane->dump().value("accepting").toBool(), Timeouts::Round);
    const QString uuid = mLane->passages().first();
    for (const char* uid : {"EXTRA01", "EXTRA02"}) {
        auto extra = QSharedPointer<ZEDUd1Ediv>::create();
        extra->setUid(QString::fromLatin1(uid));
        emit terminal.cardIssuer()->cardInserted(extra);
    }
    QCOMPARE(mLane->session()->cardId(), Uid);
    QVERIFY(mLane->backToIdle(uuid));
    for (const char* uid : {"EXTRA01", "EXTRA02"})
        QTRY_COMPARE_WITH_TIMEOUT(
            mLog->count(
                QStringLiteral("[CollectEngine] ERROR: No vehicle for card %1 (no vehicle on the loop) : "
                               "keeping it in the box")
                    .arg(QLatin1String(uid))),
            1, PassageMsec);
    QCOMPARE(mLog->containing(QStringLiteral("WARN: Returning card EXTRA")).size(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(mLane->dump().value("accepting").toBool(), PassageMsec);
}

void TestLaneSafety::extraCardGoesOnlyToItsVehicle_data() {
    QTest::addColumn<bool>("nextTruck");
    // The truck drives off after its failed passage and the next one pulls on
    // before Idle: the card is not that truck's.
    QTest::newRow("next truck on the loop") << true;
    // The truck is still there at Idle and gets its card offered, then drives
    // off without it: the card is drawn back rather than left for the next truck.
    QTest::newRow("offered, its truck leaves") << false;
}

// A driver inserts a second card while the passage holds the first; the bus
// refuses the passage, whose card goes back to the truck. The second card goes
// back at Idle only to the truck it came from, and only while that truck is
// there; kept in the box, it is reported.
void TestLaneSafety::extraCardGoesOnlyToItsVehicle() {
    QFETCH(bool, nextTruck);
    const QString extraUid = QStringLiteral("04EEEEEEEEEE01");
    // The back office's requests outlive the rows.
    const int reportsBefore = mPeers.errorReports(extraUid).size();

    // The pause before Idle leaves the next truck time to pull on.
    mLane->setDelays(Engine::Delays());
    QVERIFY(mPeers.esb.setMode("error", "permission"));
    QVERIFY(start(ExitModel));
    Terminal& terminal = mLane->terminal();
    setLoop(true);
    QVERIFY(!mLane->cardControl({{"cmd", "insert"}, {"card", entryCard()}}).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!mLane->session()->card().isNull(), Timeouts::Round);
    const QString uuid = mLane->passages().first();
    auto extra = QSharedPointer<ZEDUd1Ediv>::create();
    extra->setUid(extraUid);
    emit terminal.cardIssuer()->cardInserted(extra);
    QCOMPARE(mLane->session()->cardId(), Uid);

    // The refused passage's card is handed back; the second card waits at the
    // reader, where the dispenser drew it in.
    QTRY_COMPARE_WITH_TIMEOUT(mLane->dump().value("mouth").toObject().value("uid").toString(), Uid,
                              PassageMsec);
    QJsonObject extraCard = entryCard();
    extraCard.insert("uid", extraUid);
    QVERIFY(!mLane->cardControl({{"cmd", "leave"}, {"where", "rfid"}, {"card", extraCard}}).isEmpty());
    QVERIFY(!mLane->cardControl({{"cmd", "take"}}).isEmpty());
    if (nextTruck) {
        setLoop(false);
        setLoop(true);
    }
    // The passage ends; the truck on the loop begins the next one at Idle.
    QTRY_VERIFY_WITH_TIMEOUT(mLane->session()->uuid() != uuid, PassageMsec);
    if (nextTruck) {
        QTRY_COMPARE_WITH_TIMEOUT(
            mLog->count(QStringLiteral("[CollectEngine] ERROR: No vehicle for card %1 (its vehicle left the "
                                       "loop) : keeping it in the box")
                            .arg(extraUid)),
            1, PassageMsec);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(mLane->dump().value("mouth").toObject().value("uid").toString(), extraUid,
                                  PassageMsec);
        QCOMPARE(mLog->count("[CollectEngine] WARN: Returning card " + extraUid), 1);
        setLoop(false);
        QTRY_COMPARE_WITH_TIMEOUT(
            mLog->count("[CollectEngine] ERROR: No vehicle for the card offered : keeping it in the box"), 1,
            LeftGraceSec * 1000 + Timeouts::Round);
    }
    QTRY_COMPARE_WITH_TIMEOUT(mLane->dump().value("bin").toArray().last().toObject().value("uid").toString(),
                              extraUid, Timeouts::Round);
    QCOMPARE(mLog->count("[CollectEngine] WARN: Returning card " + extraUid), nextTruck ? 0 : 1);
    QVERIFY(mLane->dump().value("mouth").isNull());
    // The back office learns where the driver's card went, and why.
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.errorReports(extraUid).size(), reportsBefore + 1, PassageMsec);
    QCOMPARE(mPeers.errorReports(extraUid).last().value("errorDetails").toString(), ExtraCards::NoVehicle);
    // The slot takes cards again once the second card is out.
    QTRY_VERIFY_WITH_TIMEOUT(mLane->dump().value("accepting").toBool(), PassageMsec);
}

QTEST_GUILESS_MAIN(TestLaneSafety)
#include "tst_lanesafety.moc"

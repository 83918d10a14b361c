// Whole exit passages on a real terminal hub against every simulator of the
// lane, driven by sim/passage.py or step by step: a card kept in the box, a
// card written and handed back, a refusal by the service bus or by the
// neighbour's occupied zone with the card offered back (and kept in the box
// when nobody takes it), a truck leaving the loop before its passage is
// through, and a card that a crash left in the machine, kept before the
// terminal takes the next one.

#include "Lane.h"

#include <QTest>

#include <algorithm>
#include <memory>

using namespace Lanes;

namespace {

const QString Plate = QStringLiteral("KLM4321");
const QString Container = QStringLiteral("TGHU1234567");
const QString Uid = QStringLiteral("04A1B2C3D4E5F6");

// A card as the entry terminal wrote it.
QJsonObject entryCard(const QString& uid = Uid) {
    const QJsonObject usage{{"type", "entry"},
                            {"usageCounter", 0},
                            {"deviceId", "SN-ENTRY"},
                            {"locationId", LocationId},
                            {"timestamp", "2024-05-02T08:15:00"}};
    const QJsonObject data{
        {"info", QJsonObject{{"version", 0}, {"customsId", CustomsId.toInt()}, {"status", "active"}}},
        {"usageCounter", 1},
        {"usageLog", QJsonArray{usage}}};
    return {{"uid", uid}, {"template", "ORVAv1"}, {"data", data}};
}

QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestExitPassages : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cardKept();
    void cardReturned();
    void refused_data();
    void refused();
    void refusedCardLeftInTheMouth_data();
    void refusedCardLeftInTheMouth();
    void vehicleLeaves_data();
    void vehicleLeaves();
    void leftCardKept_data();
    void leftCardKept();
    void linkLostAsThePassageEnds_data();
    void linkLostAsThePassageEnds();
    void cardInsertedWhileLinkLost_data();
    void cardInsertedWhileLinkLost();

private:
    bool ready() { return mLane->ready(*mLog); }
    QList<QJsonObject> driveExit(const QStringList& extra = {}) {
        return mLane->drive(QStringList{"--road", "exit", "--plate", Plate, "--container", Container,
                                        "--card", compact(entryCard())} +
                            extra);
    }
    // The only transaction the back office received for the one passage so far.
    QJsonObject transaction() {
        if (mLane->passages().size() != 1 ||
            !QTest::qWaitFor([this]() { return !mPeers.transactions(mLane->passages().first()).isEmpty(); },
                             PassageMsec))
            return QJsonObject();
        return mPeers.transactions(mLane->passages().first()).first();
    }

    LanePeers mPeers;
    std::unique_ptr<LogCapture> mLog;
    std::unique_ptr<Lane> mLane;
};

void TestExitPassages::initTestCase() {
    QVERIFY(mPeers.start());
}

void TestExitPassages::init() {
    QVERIFY(mPeers.reset());
    mLog = std::make_unique<LogCapture>();
    mLane = std::make_unique<Lane>(mPeers);
}

void TestExitPassages::cleanup() {
    mLane.reset();
    mLog.reset();
    // A test that failed with the link lost leaves the broker to the next one.
    mPeers.broker.thaw();
}

void TestExitPassages::cardKept() {
    QVERIFY(mLane->start(ExitModel));
    QVERIFY(ready());

    const QList<QJsonObject> steps = driveExit();
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    // Kept without being written: into the bin, counted in the box.
    QVERIFY(Lane::step(steps, "take").isEmpty());
    QVERIFY(mLane->cardRequests("card/write").isEmpty());
    QCOMPARE(mLane->cardRequests("dispose").size(), 1);
    const QJsonArray bin = mLane->dump().value("bin").toArray();
    QCOMPARE(bin.size(), 1);
    QCOMPARE(bin.first().toObject().value("uid").toString(), Uid);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->terminal().storageBox()->count(), 1, Timeouts::Round);
    // The log names the card kept, not an empty result of the dispenser.
    QCOMPARE(mLog->count("[CollectEngine] Card collected successfully : " + Uid), 1);

    const QList<QJsonObject> back = LanePeers::bodies(mPeers.esb, "/truckAlprBack");
    QCOMPARE(back.size(), 1);
    QCOMPARE(back.first().value("backPlateNumber").toString(), Plate);
    QCOMPARE(back.first().value("containerISOCode").toString(), Container);
    QCOMPARE(back.first().value("cardId").toString(), Uid);
    const QList<QJsonObject> asked = LanePeers::bodies(mPeers.esb, "/cardReader/request");
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().value("cardId").toString(), Uid);
    QCOMPARE(asked.first().value("cardReaderId").toString(), DeviceId);

    const QJsonObject scan = transaction();
    QCOMPARE(mLane->results(), QList<bool>{true});
    QCOMPARE(scan.value("type").toString(), QStringLiteral("SCAN"));
    QCOMPARE(scan.value("cardUid").toString(), Uid);
    QCOMPARE(scan.value("vezarDbRecordId").toString(), mLane->passages().first());
    QVERIFY(mLane->backToIdle(mLane->passages().first()));
}

void TestExitPassages::cardReturned() {
    QVERIFY(mPeers.esb.setAnswer("permission",
                                 QJsonObject{{"code", "OPEN"}, {"descr", ""}, {"cardReturn", true}}));
    QVERIFY(mLane->start(ExitModel));
    QVERIFY(ready());

    const QList<QJsonObject> steps = driveExit();
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));

    // Written back with one more use, presented and taken before the boom opened.
    QCOMPARE(mLane->cardRequests("card/write").size(), 1);
    const QJsonObject taken = Lane::step(steps, "take");
    QCOMPARE(taken.value("uid").toString(), Uid);
    const QJsonObject content = taken.value("data").toObject();
    QCOMPARE(content.value("usageCounter").toInt(), 2);
    const QJsonArray usage = content.value("usageLog").toArray();
    QCOMPARE(usage.size(), 2);
    const QJsonObject added = usage.last().toObject();
    QCOMPARE(added.value("type").toString(), QStringLiteral("entry"));
    QCOMPARE(added.value("usageCounter").toInt(), 1);
    QCOMPARE(added.value("deviceId").toString(), DeviceId);
    QCOMPARE(added.value("locationId").toString(), LocationId);
    QVERIFY(mLane->cardRequests("dispose").isEmpty());
    QCOMPARE(mLane->terminal().storageBox()->count(), 0);

    const QJsonObject scan = transaction();
    QCOMPARE(mLane->results(), QList<bool>{true});
    QCOMPARE(scan.value("type").toString(), QStringLiteral("SCAN"));
    QCOMPARE(scan.value("cardUid").toString(), Uid);
}

void TestExitPassages::refused_data() {
    QTest::addColumn<bool>("zoneOccupied");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("permissionRequests");
    // What the driver expects: a driver who expects the boom learns of the
    // refusal from the card handed back unwritten, without waiting for it.
    QTest::addColumn<QString>("expect");

    QTest::newRow("permission refused") << false << "No booking" << 1 << "refused";
    QTest::newRow("next zone occupied") << true << "Next zone is occupied" << 0 << "refused";
    QTest::newRow("refused, the driver expecting the boom") << false << "No booking" << 1 << "open";
}

void TestExitPassages::refused() {
    QFETCH(bool, zoneOccupied);
    QFETCH(QString, error);
    QFETCH(int, permissionRequests);
    QFETCH(QString, expect);

    QVERIFY(mPeers.esb.setAnswer(
        "permission", QJsonObject{{"code", "NO_BOOKING"}, {"descr", "No booking"}, {"cardReturn", true}}));
    // The refused truck backs off the loop during the pause before Idle; a
    // shorter pause would find it still there and start a passage for it anew.
    mLane->setDelays(Engine::Delays());
    QVERIFY(mLane->start(ExitModel));
    QVERIFY(ready());
    if (zoneOccupied) {
        QVERIFY(mPeers.neighbourReports(true));
        QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().zone()->isOccupied(), Timeouts::Round);
    }

    // The card comes back out of the machine and the boom stays down.
    const QList<QJsonObject> steps = driveExit({"--expect", expect});
    QVERIFY(!steps.isEmpty());
    if (expect == QLatin1String("refused")) {
        QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    } else {
        QCOMPARE(steps.last().value("step").toString(), QStringLiteral("failed"));
        QCOMPARE(steps.last().value("error").toString(),
                 QStringLiteral("the card was handed back (refused)"));
    }
    QCOMPARE(Lane::step(steps, "take").value("uid").toString(), Uid);
    QVERIFY(mLane->cardRequests("card/write").isEmpty());
    QCOMPARE(LanePeers::bodies(mPeers.esb, "/cardReader/request").size(), permissionRequests);

    const QJsonObject report = transaction();
    QCOMPARE(report.value("type").toString(), QStringLiteral("ERROR_REPORT"));
    QCOMPARE(report.value("errorDetails").toString(), error);
    QCOMPARE(report.value("cardUid").toString(), Uid);
    QCOMPARE(mLane->results(), QList<bool>{false});
    QVERIFY(!mLane->terminal().barrier()->isOpen());
    QVERIFY(mLane->backToIdle(mLane->passages().first()));
}

void TestExitPassages::refusedCardLeftInTheMouth_data() {
    QTest::addColumn<QJsonObject>("card");
    QTest::addColumn<QString>("error");
    // The dispenser's drop of the card drawn back fails once.
    QTest::addColumn<bool>("dropFails");

    QTest::newRow("refused by the bus") << entryCard() << "No booking" << false;
    // The reader reads its uid, though it is no card of ours: the report names it.
    QTest::newRow("blank card") << QJsonObject{{"uid", "04B1A4C0FFEE01"}} << "Invalid card" << false;
    QTest::newRow("refused by the bus, drop fails once") << entryCard() << "No booking" << true;
}

// A failed passage's card offered back and not taken within the offer time is
// drawn into the box: its report says so, naming the card. One whose drop
// fails keeps the terminal out of order, its report held, until it is in the
// box; then the next truck's card is taken in.
void TestExitPassages::refusedCardLeftInTheMouth() {
    QFETCH(QJsonObject, card);
    QFETCH(QString, error);
    QFETCH(bool, dropFails);
    const QString uid = card.value("uid").toString();

    QVERIFY(mPeers.esb.setAnswer(
        "permission", QJsonObject{{"code", "NO_BOOKING"}, {"descr", "No booking"}, {"cardReturn", true}}));
    QVERIFY(mLane->start(ExitModel, [](Config& config) { config.set("terminal/collectTimeoutSec", 2); }));
    QVERIFY(ready());

    mLane->gpio().setLevel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::WaitUser, Timeouts::Round);
    QVERIFY(!mLane->cardControl({{"cmd", "insert"}, {"card", card}}).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(mLane->dump().value("mouth").toObject().value("uid").toString() == uid,
                             Timeouts::Round);
    if (dropFails) {
        QVERIFY(!mLane
                     ->cardControl({{"cmd", "fail"},
                                    {"service", "dispenser"},
                                    {"command", "dispose"},
                                    {"description", "Card jammed"},
                                    {"times", 1}})
                     .isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().state() == Terminal::Error &&
                                     mLane->terminal().reason().startsWith("Card not taken back"),
                                 Timeouts::Round);
        QCOMPARE(mLane->dump().value("rfid").toObject().value("uid").toString(), uid);
        QVERIFY(!mLane->passages().isEmpty());
        QVERIFY(mPeers.transactions(mLane->passages().first()).isEmpty());
    }
    // Nobody takes it: drawn back into the box at the end of the offer.
    QTRY_VERIFY_WITH_TIMEOUT(mLane->dump().value("bin").toArray().size() == 1, Timeouts::Round);
    QCOMPARE(mLane->dump().value("bin").toArray().first().toObject().value("uid").toString(), uid);
    mLane->gpio().setLevel(1, 0);

    QVERIFY(!mLane->passages().isEmpty());
    const QString passage = mLane->passages().first();
    QTRY_VERIFY_WITH_TIMEOUT(!mPeers.transactions(passage).isEmpty(), PassageMsec);
    const QJsonObject report = mPeers.transactions(passage).first();
    QCOMPARE(report.value("type").toString(), QStringLiteral("ERROR_REPORT"));
    QCOMPARE(report.value("errorDetails").toString(),
             QStringLiteral("%1 : card %2 kept in the box").arg(error, uid));
    QCOMPARE(report.value("cardUid").toString(), uid);
    QCOMPARE(mPeers.transactions(passage).size(), 1);
    QCOMPARE(mLane->results().value(0), false);
    if (!dropFails)
        return;
    // Ready once the card is in the box, and the next truck's card goes in.
    QVERIFY(ready());
    mLane->gpio().setLevel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::WaitUser, Timeouts::Round);
    QVERIFY(!mLane->cardControl({{"cmd", "insert"}, {"card", card}}).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->cardId(), uid, Timeouts::Round);
    QVERIFY(mLane->session()->uuid() != passage);
}

void TestExitPassages::vehicleLeaves_data() {
    QTest::addColumn<bool>("withCard");

    QTest::newRow("before a card") << false;
    QTest::newRow("with its card inside") << true;
}

void TestExitPassages::vehicleLeaves() {
    QFETCH(bool, withCard);

    // A camera that never answers holds the passage in DataCollect.
    QVERIFY(mPeers.cameras.setMode("alpr1", "silent"));
    QVERIFY(
        mLane->start(ExitModel, [](Config& config) { config.set("cameras/responseTimeoutMsec", 30000); }));
    QVERIFY(ready());

    mLane->gpio().setLevel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::DataCollect, Timeouts::Round);
    if (withCard) {
        QVERIFY(!mLane->cardControl({{"cmd", "insert"}, {"card", entryCard()}}).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!mLane->session()->card().isNull(), Timeouts::Round);
    }
    mLane->gpio().setLevel(1, 0);
    QTRY_VERIFY_WITH_TIMEOUT(mLog->count("[Loop] Magnetic Loop state changed : not-occupied") == 2,
                             Timeouts::Round);
    QCOMPARE(mLane->passages().size(), 1);

    if (!withCard) {
        // Nothing began that needs reporting: the next truck is awaited.
        QVERIFY(mLane->backToIdle(mLane->passages().first()));
        QTRY_COMPARE_WITH_TIMEOUT(mLog->count("[CollectEngine] Enabled card auto-accept"), 2,
                                  Timeouts::Round);
        QVERIFY(mLane->terminal().database()->transPending().isEmpty());
        QVERIFY(mPeers.transactions(mLane->passages().first()).isEmpty());
        QVERIFY(mLane->results().isEmpty());
        return;
    }
    QCOMPARE(mLane->session()->state(), Session::Error);
    QCOMPARE(mLane->session()->error(), QStringLiteral("Vehicle left"));
    // Nobody is left to hand the card back to: it is kept in the box, never
    // offered to whoever comes next, and the report says so.
    const QJsonObject report = transaction();
    QVERIFY(!mLane->terminal().dispenser()->cardInMouth());
    QCOMPARE(report.value("type").toString(), QStringLiteral("ERROR_REPORT"));
    QCOMPARE(report.value("errorDetails").toString(),
             QStringLiteral("Vehicle left : card %1 kept in the box").arg(Uid));
    QCOMPARE(report.value("cardUid").toString(), Uid);
    QCOMPARE(mLane->results(), QList<bool>{false});
}

void TestExitPassages::leftCardKept_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("refusal");
    // A card of its own for each row: the back office keeps what it received.
    QTest::addColumn<QString>("left");

    QTest::newRow("in the reader") << "rfid" << QString() << "04FEEDC0FFEE01";
    QTest::newRow("in the mouth") << "mouth" << QString() << "04FEEDC0FFEE02";
    QTest::newRow("in the reader, first disposal refused") << "rfid"
                                                           << "Bin flap stuck"
                                                           << "04FEEDC0FFEE03";
}

void TestExitPassages::leftCardKept() {
    QFETCH(QString, where);
    QFETCH(QString, refusal);
    QFETCH(QString, left);

    // The program went down with a card in the machine; it comes back to find it there.
    QVERIFY(mLane->prepare(ExitModel));
    QVERIFY(!mLane->cardControl({{"cmd", "leave"}, {"where", where}, {"card", entryCard(left)}}).isEmpty());
    if (!refusal.isEmpty())
        QVERIFY(!mLane
                     ->cardControl({{"cmd", "fail"},
                                    {"service", "dispenser"},
                                    {"command", "dispose"},
                                    {"code", 9},
                                    {"description", refusal}})
                     .isEmpty());
    QVERIFY(mLane->launch());
    QList<Lane::Seen> seen;
    QObject watcher;
    mLane->watchStates(watcher, seen);
    QVERIFY(ready());

    // Never Ready with the card in the machine: it went into the box first.
    const int readyAt = Lane::firstReady(seen);
    QVERIFY(readyAt >= 0);
    QVERIFY(!seen.at(readyAt).cardInReader && !seen.at(readyAt).cardInMouth);
    QCOMPARE(seen.at(readyAt).boxCount, 1);
    const QString place = where == "rfid" ? QStringLiteral("in reader") : QStringLiteral("in mouth");
    QCOMPARE(mLog->count("[LeftCardClearer] WARN: Card left in machine at start : " + place), 1);
    if (!refusal.isEmpty()) {
        // Out of order with the dispenser's own words until another attempt keeps the card.
        const auto refused = std::find_if(seen.cbegin(), seen.cbegin() + readyAt, [&](const Lane::Seen& one) {
            return one.state == Terminal::Error && one.reason == refusal;
        });
        QVERIFY(refused != seen.cbegin() + readyAt);
        QCOMPARE(mLog->count("[LeftCardClearer] ERROR: Failed to clear card left in machine : " + refusal +
                             ". Retrying in 5000 msec"),
                 1);
    }
    const QJsonArray bin = mLane->dump().value("bin").toArray();
    QCOMPARE(bin.size(), 1);
    QCOMPARE(bin.first().toObject().value("uid").toString(), left);

    // Reported once, under a transaction id of its own.
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.errorReports(left).size(), 1, PassageMsec);
    const QJsonObject report = mPeers.errorReports(left).first();
    QCOMPARE(report.value("errorDetails").toString(), QStringLiteral("Card left in machine at start"));
    QCOMPARE(report.value("deviceSerial").toString(), DeviceId);
    QCOMPARE(report.value("transactionUid").toString().size(), 36);
    QCOMPARE(report.value("vezarDbRecordId").toString(), report.value("transactionUid").toString());
    QVERIFY(mLane->passages().isEmpty());

    // The next driver's card goes in, and the passage goes through.
    const QList<QJsonObject> steps = driveExit();
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QCOMPARE(transaction().value("type").toString(), QStringLiteral("SCAN"));
    QCOMPARE(mLane->results(), QList<bool>{true});
    QTRY_COMPARE_WITH_TIMEOUT(mLane->terminal().storageBox()->count(), 2, Timeouts::Round);
    QCOMPARE(mPeers.errorReports(left).size(), 1);
}

void TestExitPassages::linkLostAsThePassageEnds_data() {
    QTest::addColumn<QString>("meanwhile");

    QTest::newRow("link back") << "";
    // The engine held stopped for a card test asks at its resume, not at the link's return.
    QTest::newRow("paused for a card test meanwhile") << "pause";
    // A stop decided holds it stopped for good: nothing is asked again.
    QTest::newRow("stop decided meanwhile") << "stop";
}

// The link to the card services is lost as a passage ends: the card
// acceptance the Idle state asks for fails, and the terminal is out of order
// with that reason, never Ready, until acceptance is asked again over the link
// come back and answered; the next truck's card then goes in.
void TestExitPassages::linkLostAsThePassageEnds() {
    QFETCH(QString, meanwhile);
    Engine::Delays delays = Lane::shortDelays();
    delays.exitTimeoutMsec = 2000;
    mLane->setDelays(delays);
    QVERIFY(mLane->start(ExitModel));
    QVERIFY(ready());
    const QString enabled = QStringLiteral("[CollectEngine] Enabled card auto-accept");
    const QString failed = QStringLiteral("[CollectEngine] Failed to enable card auto-accept");
    QStringList atReady;
    QObject watcher;
    mLane->watchReady(watcher, *mLog, {enabled, failed}, atReady);

    mLane->gpio().setLevel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::WaitUser, PassageMsec);
    QVERIFY(!mLane->cardControl({{"cmd", "insert"}, {"card", entryCard()}}).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(mLane->session()->boomReadUp(), PassageMsec);
    QVERIFY(mLane->endPassageWithLinkLost());
    QCOMPARE(mLane->results(), QList<bool>{true});
    QTRY_COMPARE_WITH_TIMEOUT(mLane->terminal().reason(),
                              QStringLiteral("Failed to enable card auto-accept : Not connected"),
                              Timeouts::Round);
    QCOMPARE(mLane->terminal().state(), Terminal::Error);
    // Running on, to ask again.
    QCOMPARE(mLane->session()->state(), Session::Idle);
    QVERIFY(mLane->nextZoneFreed());

    if (meanwhile == QLatin1String("pause"))
        mLane->terminal().pause();
    else if (meanwhile == QLatin1String("stop"))
        mLane->terminal().decideStop();
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(),
                              meanwhile.isEmpty() ? Session::Idle : Session::Stopped, Timeouts::Round);
    mPeers.broker.thaw();
    if (!meanwhile.isEmpty()) {
        // A stopped engine asks nothing as the link comes back.
        QTRY_VERIFY_WITH_TIMEOUT(mLane->terminal().mqttClient().isConnected(), PassageMsec);
        QVERIFY(mLog->containing("[IdleRequests] Link back").isEmpty());
        QCOMPARE(mLog->count(enabled), 1);
        QCOMPARE(mLane->session()->state(), Session::Stopped);
    }
    if (meanwhile == QLatin1String("stop")) {
        QCOMPARE(mLane->terminal().reason(), Terminal::Stopping);
        QTRY_VERIFY_WITH_TIMEOUT(!mLane->terminal().stopSettled().isPending(), Timeouts::Round);
        QVERIFY2(!atReady.contains(failed), qPrintable(atReady.join(", ")));
        return;
    }
    if (meanwhile == QLatin1String("pause")) {
        // Still out of order: nothing has answered.
        QCOMPARE(mLane->terminal().state(), Terminal::Error);
        mLane->terminal().resume();
    }
    QVERIFY(ready());
    QCOMPARE(mLog->count(enabled), 2);
    QVERIFY2(!atReady.contains(failed), qPrintable(atReady.join(", ")));

    const QList<QJsonObject> steps = driveExit();
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QTRY_COMPARE_WITH_TIMEOUT(mLane->results(), (QList<bool>{true, true}), PassageMsec);
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(mLane->passages().last()).size(), 1, PassageMsec);
    QCOMPARE(mPeers.transactions(mLane->passages().last()).first().value("type").toString(),
             QStringLiteral("SCAN"));
}

void TestExitPassages::cardInsertedWhileLinkLost_data() {
    QTest::addColumn<bool>("truck");

    QTest::newRow("passage waiting for the card") << true;
    QTest::newRow("no truck on the loop") << false;
}

// A card the dispenser draws in while the terminal's link is down: its "card
// inserted" is lost with the link, and the card sits at the reader. Once the
// link is back it is taken up as its insertion would have been, and the
// terminal is Ready again only with the path clear.
void TestExitPassages::cardInsertedWhileLinkLost() {
    QFETCH(bool, truck);
    // The truck leaves without the barrier told: the exit bound closes the boom.
    Engine::Delays delays = Lane::shortDelays();
    delays.exitTimeoutMsec = 2000;
    mLane->setDelays(delays);
    QVERIFY(mLane->start(ExitModel));
    QVERIFY(ready());
    if (truck) {
        mLane->gpio().setLevel(1, 1);
        QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::WaitUser, PassageMsec);
    }
    const QString uuid = mLane->session()->uuid();

    QVERIFY(mLane->holdLinkLost());
    QVERIFY(!mLane->cardControl({{"cmd", "insert"}, {"card", entryCard()}}).isEmpty());
    QVERIFY(!mLane->dump().value("rfid").isNull());
    // Nothing of it was heard.
    QVERIFY(!mLane->terminal().mqttClient().isConnected());
    QVERIFY(mLane->session()->cardId().isEmpty());
    mLane->bringLinkBack();

    const QString unheard =
        QStringLiteral("[CollectEngine] WARN: Card found at the reader with no insertion heard");
    QTRY_COMPARE_WITH_TIMEOUT(mLog->containing(unheard).size(), 1, PassageMsec);
    if (truck) {
        // The passage takes the card and goes through.
        QTRY_VERIFY_WITH_TIMEOUT(mLane->session()->boomReadUp(), PassageMsec);
        QCOMPARE(mLane->session()->cardId(), Uid);
        mLane->gpio().setLevel(1, 0);
        QVERIFY(mLane->backToIdle(uuid));
        QCOMPARE(transaction().value("type").toString(), QStringLiteral("SCAN"));
        QCOMPARE(mLane->results(), QList<bool>{true});
    } else {
        // No truck to serve: the card goes into the box, and the passage it
        // began reports it.
        QTRY_COMPARE_WITH_TIMEOUT(mLane->dump().value("bin").toArray().size(), 1, PassageMsec);
        QCOMPARE(mLane->dump().value("bin").toArray().first().toObject().value("uid").toString(), Uid);
        QVERIFY(!mLane->passages().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!mPeers.transactions(mLane->passages().first()).isEmpty(), PassageMsec);
        QCOMPARE(mPeers.transactions(mLane->passages().first()).first().value("cardUid").toString(), Uid);
    }
    QVERIFY(ready());
    const QJsonObject path = mLane->dump();
    QVERIFY(path.value("rfid").isNull());
    QVERIFY(path.value("mouth").isNull());
    QCOMPARE(mLog->containing(unheard).size(), 1);
}

QTEST_GUILESS_MAIN(TestExitPassages)
#include "tst_exitpassages.moc"

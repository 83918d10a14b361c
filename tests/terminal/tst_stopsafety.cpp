// A stop decided at the lane (a signal, a held restart, the menu's exit): a
// passage that holds no card and no press ends with the decision, without a
// record and without an open, and the driver then gets no card and takes none
// in; a passage that holds one runs to its end. A card the dispenser draws in
// as the stop is decided, before it has switched acceptance off, goes back to
// its truck or into the box with its record before the stop is settled, and so
// does one drawn in as the engine stops for a pause or an error; a card offered
// as the stop comes is drawn back within the stop's own time. A card whose
// keep failed and that then left the path by another hand is booked at once as
// not kept, and a card test waits for a card drawn in at its pause to go out
// first. A real terminal among the in-process peers of the passage rig.

#include "PassageRig.h"
#include "cards/ZEDUd1Ediv.h"
#include "common/LogCapture.h"
#include "devices/Barrier.h"
#include "terminal/ExtraCards.h"
#include "ui/CardTestRunner.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace PassagePeers;

namespace {

const QString EntryModel = QStringLiteral("ELR19093");
const QString ExitModel = QStringLiteral("ELG0909");
const int LoopPin = 1;
// The cameras take this long to answer in the rows that decide in DataCollect.
const int SlowCameraMsec = 1500;
const int CollectTimeoutSec = 30;

Engine::Delays delays() {
    Engine::Delays delays;
    delays.successResetMsec = 20;
    delays.failureResetMsec = 20;
    delays.retryMsec = 20;
    delays.returnDelayMsec = 10;
    delays.exitTimeoutMsec = 2000;
    delays.vehicleLeftGraceMsec = 400;
    return delays;
}

// The card commands that give a driver a card or take one in for a passage.
bool givesOrTakes(const QString& command) {
    return command == QLatin1String("eject") || command == QLatin1String("card/create") ||
           command == QLatin1String("card/write") || command == QLatin1String("dispose") ||
           command == QLatin1String("collect");
}

} // namespace

class TestStopSafety : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void stopEndsAPassageThatHoldsNothing_data();
    void stopEndsAPassageThatHoldsNothing();
    void cardDrawnInAsTheStopIsDecided_data();
    void cardDrawnInAsTheStopIsDecided();
    void extraCardHeldWhenTheStopEndsTheEngine();
    void failedPassageTakesNoCardAfterTheStop();
    void cardDrawnInAsTheEngineStops_data();
    void cardDrawnInAsTheEngineStops();
    void stopWhileStoppedClearsTheCardOffered_data();
    void stopWhileStoppedClearsTheCardOffered();
    void retriedKeepBooksTheCardOnce_data();
    void retriedKeepBooksTheCardOnce();
    void keepFailsAndTheCardLeaves_data();
    void keepFailsAndTheCardLeaves();
    void cardTestWaitsForTheCardDrawnIn_data();
    void cardTestWaitsForTheCardDrawnIn();

private:
    // The entry's row of keepFailsAndTheCardLeaves: the card whose keep failed
    // is one a crash left in the mouth, which the terminal clears as it starts.
    void keepFailsAtTheEntry(const QString& cause);
    bool start(const QString& model);
    void loop(bool occupied) {
        mRig->gpio().setLevel(LoopPin, occupied ? 1 : 0);
        QVERIFY(waitFor(
            [&]() {
                const manager::Loop* read = mRig->terminal().loop();
                return read->isKnown() && read->isOccupied() == occupied;
            },
            Timeouts::Settle));
    }
    // Once the boom is read up: a boom takes longer to rise and fall than a poll.
    void drivesThrough() {
        QVERIFY(waitFor([&]() { return mRig->terminal().barrier()->boomUp(); }, Timeouts::Settle));
        loop(false);
        mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
    }
    bool settled() {
        const Deferred<> stop = mRig->terminal().stopSettled();
        return waitFor([stop]() { return !stop.isPending(); }, Timeouts::Round);
    }
    // The rows stored under a uuid in terminal.db.
    int rows(const QString& uuid) {
        int count = 0;
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("stop-rows"));
            db.setDatabaseName(mRig->dirPath() + QStringLiteral("/terminal.db"));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (db.open()) {
                QSqlQuery query(db);
                query.prepare(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE uuid = ?"));
                query.addBindValue(uuid);
                if (query.exec() && query.next())
                    count = query.value(0).toInt();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("stop-rows"));
        return count;
    }
    // The reports stored in terminal.db that name the card: type, details and send status.
    struct Report {
        QString uuid;
        QString type;
        QString details;
        QString status;
    };
    QList<Report> reportsOf(const QString& cardUid) {
        QList<Report> found;
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("stop-reports"));
            db.setDatabaseName(mRig->dirPath() + QStringLiteral("/terminal.db"));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (db.open()) {
                QSqlQuery query(db);
                // A card no uid names may be stored with none at all.
                query.prepare(QStringLiteral("SELECT uuid, type, errorDetails, sendStatus FROM Transactions "
                                             "WHERE ") +
                              (cardUid.isEmpty() ? QStringLiteral("cardUid IS NULL OR cardUid = ''")
                                                 : QStringLiteral("cardUid = ?")));
                if (!cardUid.isEmpty())
                    query.addBindValue(cardUid);
                if (query.exec()) {
                    while (query.next())
                        found.append({query.value(0).toString(), query.value(1).toString(),
                                      query.value(2).toString(), query.value(3).toString()});
                }
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("stop-reports"));
        return found;
    }
    // The engine stops (paused, or the barrier away), and the dispenser draws a
    // driver's card in before it carries out the disable (a blank one, that no
    // reader can make sense of, unless readable): the card's uid.
    QString cardAtTheStop(bool error, bool readable = true) {
        mInsertAtDisable = true;
        mInsertReadable = readable;
        if (error) {
            mRig->barrier().goAway();
            if (!waitFor([&]() { return mRig->terminal().state() == Terminal::Error; }, Timeouts::Round))
                return QString();
        } else {
            mRig->terminal().pause();
        }
        if (!waitFor([&]() { return !mInsertAtDisable; }, Timeouts::Round))
            return QString();
        return mInsertedAtDisable;
    }
    Session* session() { return mRig->session(); }
    QStringList received(const QString& uuid) {
        waitFor([&]() { return !mRig->backOffice().received(uuid).isEmpty(); }, Timeouts::Settle);
        return mRig->backOffice().received(uuid);
    }

    std::unique_ptr<PassageRig> mRig;
    std::unique_ptr<LogCapture> mLog;
    int mOpens = 0;
    // Card commands since the stop was decided.
    QStringList mAfterStop;
    bool mStopped = false;
    // The next disable of card acceptance meets a driver's card first.
    bool mInsertAtDisable = false;
    bool mInsertReadable = true;
    // The uid the card inserted then carries; empty for a fresh one.
    QString mInsertUid;
    QString mInsertedAtDisable;
    // The driver pulls the card out of the mouth as the dispenser draws it back.
    bool mPullAtRetract = false;
    // Dispenser moves of a kept card fail this often before one is carried out.
    int mKeepFailures = 0;
    // Only drops from the reader into the box fail, not the draw back from the mouth.
    bool mOnlyDropsFail = false;
    // How many reports named the card in the mouth or at the reader as each keep began to move it.
    QList<int> mReportsAtMove;
};

void TestStopSafety::cleanup() {
    mRig.reset();
    mLog.reset();
    mOpens = 0;
    mAfterStop.clear();
    mStopped = false;
    mInsertAtDisable = false;
    mInsertReadable = true;
    mInsertUid.clear();
    mInsertedAtDisable.clear();
    mPullAtRetract = false;
    mKeepFailures = 0;
    mOnlyDropsFail = false;
    mReportsAtMove.clear();
}

bool TestStopSafety::start(const QString& model) {
    mLog = std::make_unique<LogCapture>();
    mRig = std::make_unique<PassageRig>(model);
    if (!mRig->start(delays()))
        return false;
    mRig->barrier().refuse = [this](quint16 command) {
        if (command == BarrierPeer::Open) {
            ++mOpens;
            mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::OpenBit);
        } else {
            mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
        }
        return false;
    };
    mRig->cards().setFailHook([this](const QString& command) {
        if (mStopped)
            mAfterStop << command;
        if (command == QLatin1String("accept/disable") && mInsertAtDisable) {
            mInsertAtDisable = false;
            if (mRig->cards().insert(mInsertReadable, mInsertUid))
                mInsertedAtDisable = mRig->cards().readerUid();
        }
        if (command == QLatin1String("accept") && mPullAtRetract && !mInsertedAtDisable.isEmpty() &&
            mRig->cards().mouthUid() == mInsertedAtDisable) {
            mPullAtRetract = false;
            mRig->cards().take();
        }
        // A card drawn back from the mouth or dropped into the box from the reader.
        const bool moves = command == QLatin1String("accept") || command == QLatin1String("dispose");
        if (moves && !mInsertedAtDisable.isEmpty() &&
            (mRig->cards().readerUid() == mInsertedAtDisable ||
             mRig->cards().mouthUid() == mInsertedAtDisable)) {
            mReportsAtMove << reportsOf(mInsertedAtDisable).size();
            if (mKeepFailures > 0 && (!mOnlyDropsFail || command == QLatin1String("dispose"))) {
                --mKeepFailures;
                return QStringLiteral("Motor fault");
            }
        }
        return QString();
    });
    mRig->config().set(QStringLiteral("terminal/collectTimeoutSec"), CollectTimeoutSec);
    mRig->config().set(QStringLiteral("esb/responseTimeoutMsec"), Timeouts::Prompt);
    Terminal& terminal = mRig->terminal();
    return waitFor(
        [&]() {
            const bool prepared =
                model == EntryModel ? !session()->cardId().isEmpty() : mRig->cards().accepting();
            return terminal.state() == Terminal::Ready && session()->state() == Session::Idle && prepared &&
                   terminal.loop()->lastChange().isValid();
        },
        Timeouts::Settle);
}

void TestStopSafety::stopEndsAPassageThatHoldsNothing_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<Session::State>("decidedIn");
    // The driver pressed the button or inserted the card before the decision.
    QTest::addColumn<bool>("driverFirst");

    QTest::newRow("entry, DataCollect") << EntryModel << Session::DataCollect << false;
    QTest::newRow("entry, WaitUser") << EntryModel << Session::WaitUser << false;
    QTest::newRow("exit, DataCollect") << ExitModel << Session::DataCollect << false;
    QTest::newRow("exit, WaitUser") << ExitModel << Session::WaitUser << false;
    // Pressed or inserted while the cameras work: the passage holds it and runs on.
    QTest::newRow("entry, pressed first") << EntryModel << Session::DataCollect << true;
    QTest::newRow("exit, card inserted first") << ExitModel << Session::DataCollect << true;
}

// The truck stands on the loop and its driver has not acted yet: the stop ends
// the passage at once, and the driver's press or card after it begins nothing.
void TestStopSafety::stopEndsAPassageThatHoldsNothing() {
    QFETCH(QString, model);
    QFETCH(Session::State, decidedIn);
    QFETCH(bool, driverFirst);
    const bool exit = model == ExitModel;

    QVERIFY(start(model));
    const bool camerasAtWork = decidedIn == Session::DataCollect;
    if (camerasAtWork) {
        mRig->camera().plan = []() {
            return CameraPeer::Trigger{200, SlowCameraMsec};
        };
        mRig->config().set(QStringLiteral("cameras/responseTimeoutMsec"), SlowCameraMsec * 2);
    }
    const int triggers = mRig->camera().triggers();
    loop(true);
    // In DataCollect with its action under way: the cameras triggered.
    QVERIFY(waitFor([&]() { return session()->state() == decidedIn && mRig->camera().triggers() > triggers; },
                    Timeouts::Settle));
    const QString uuid = session()->uuid();
    if (driverFirst) {
        if (exit) {
            QVERIFY(mRig->cards().insert(true));
            QVERIFY(waitFor([&]() { return !session()->card().isNull(); }, Timeouts::Settle));
        } else {
            emit mRig->terminal().button()->pressed();
        }
        QCOMPARE(session()->state(), decidedIn);
    }

    mStopped = true;
    mRig->terminal().decideStop();
    if (driverFirst) {
        // The passage runs to its end: the card goes where it goes, the boom opens for the truck.
        if (!exit) {
            QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Round));
            QVERIFY(!mRig->cards().take().isEmpty());
        }
        QVERIFY(waitFor([&]() { return mOpens == 1; }, Timeouts::Round));
        drivesThrough();
        QCOMPARE(received(uuid), QStringList{exit ? QStringLiteral("SCAN") : QStringLiteral("ISSUANCE")});
        QVERIFY(waitFor([&]() { return session()->state() == Session::Stopped; }, Timeouts::Settle));
        QCOMPARE(mLog->count("[Terminal] WARN: Stop decided : no passage begins from now on (the passage in "
                             "progress runs to its end)"),
                 1);
        return;
    }

    // Ended with the decision, before any card moved or any record was made.
    QCOMPARE(session()->state(), Session::Stopped);
    QCOMPARE(mLog->count("[Terminal] WARN: Terminal stopping : ending the passage in progress, which holds "
                         "no card and no press"),
             1);
    QVERIFY(settled());
    QCOMPARE(mRig->terminal().state(), Terminal::Busy);
    QCOMPARE(mRig->terminal().reason(), Terminal::Stopping);
    // The driver acts after the stop: the button begins nothing, the slot takes no card.
    if (exit) {
        QVERIFY(waitFor([&]() { return !mRig->cards().accepting(); }, Timeouts::Settle));
        QVERIFY(!mRig->cards().insert(true));
    } else {
        emit mRig->terminal().button()->pressed();
    }
    // The cameras' late answer comes and is dropped.
    if (camerasAtWork)
        QVERIFY(waitFor(
            [&]() {
                return !mLog->containing("WARN: Dropping camera readings of passage " + uuid).isEmpty();
            },
            Timeouts::Settle));
    QCOMPARE(session()->state(), Session::Stopped);
    QCOMPARE(session()->uuid(), uuid);
    QCOMPARE(mOpens, 0);
    QVERIFY2(std::none_of(mAfterStop.cbegin(), mAfterStop.cend(), givesOrTakes),
             qPrintable(mAfterStop.join(QLatin1Char(','))));
    QVERIFY(!mRig->cards().mouthHasCard());
    QCOMPARE(rows(uuid), 0);
    QVERIFY(mRig->backOffice().received(uuid).isEmpty());
}

void TestStopSafety::cardDrawnInAsTheStopIsDecided_data() {
    QTest::addColumn<bool>("truckOnLoop");
    QTest::addColumn<bool>("stepsAway");
    // A driver walked up to the slot: no truck of its own on the loop.
    QTest::newRow("at Idle, no truck") << false << false;
    // The truck's passage held nothing yet and ends with the decision.
    QTest::newRow("its truck on the loop") << true << false;
    // The truck moves off the loop and back within the grace while its card is offered.
    QTest::newRow("its truck steps off and back") << true << true;
}

// The card goes in the very turn the stop is decided, while the dispenser's
// acceptance is still on: the stop is settled only once the card is back with
// its truck, or in the box with a record naming it.
void TestStopSafety::cardDrawnInAsTheStopIsDecided() {
    QFETCH(bool, truckOnLoop);
    QFETCH(bool, stepsAway);

    QVERIFY(start(ExitModel));
    mRig->camera().plan = []() {
        return CameraPeer::Trigger{200, SlowCameraMsec};
    };
    mRig->config().set(QStringLiteral("cameras/responseTimeoutMsec"), SlowCameraMsec * 2);
    if (truckOnLoop) {
        loop(true);
        QVERIFY(waitFor([&]() { return session()->state() == Session::DataCollect; }, Timeouts::Settle));
    }
    const int boxBefore = mRig->terminal().storageBox()->count();
    const int sentBefore = mRig->backOffice().transactions();

    mRig->terminal().decideStop();
    QVERIFY(mRig->cards().insert(true));
    QVERIFY(!mRig->cards().readerUid().isEmpty());
    const QString uid = mRig->cards().readerUid();

    if (truckOnLoop) {
        QVERIFY(waitFor([&]() { return mRig->cards().mouthUid() == uid; }, Timeouts::Round));
        if (stepsAway) {
            loop(false);
            loop(true);
            QVERIFY(waitFor(
                [&]() { return mLog->count("[CollectEngine] Vehicle back : the card stays offered") == 1; },
                Timeouts::Settle));
        }
        QCOMPARE(mRig->cards().take(), uid);
    }
    QVERIFY(settled());
    QVERIFY(mRig->cards().pathFree());
    QCOMPARE(session()->state(), Session::Stopped);
    QCOMPARE(mOpens, 0);
    if (truckOnLoop) {
        QCOMPARE(mRig->terminal().storageBox()->count(), boxBefore);
        QCOMPARE(mRig->backOffice().transactions(), sentBefore);
        return;
    }
    QVERIFY(
        waitFor([&]() { return mRig->terminal().storageBox()->count() == boxBefore + 1; }, Timeouts::Settle));
    QVERIFY(waitFor([&]() { return mRig->backOffice().transactions() == sentBefore + 1; }, Timeouts::Settle));
    const QStringList booked =
        mLog->containing(QStringLiteral("[CollectEngine] Sending CardBO transaction : "));
    QCOMPARE(booked.size(), 1);
    QVERIFY2(booked.first().contains(QStringLiteral("(type=ERROR_REPORT, cardUid=%1").arg(uid)),
             qPrintable(booked.first()));
}

// A card inserted while the passage held one waits to go back after it; the
// stop ends the engine at that passage's end, and the card still goes out
// before the stop is settled: into the box, its truck gone. (The card is
// only the issuer's report of one here: the dispenser has none to keep.)
void TestStopSafety::extraCardHeldWhenTheStopEndsTheEngine() {
    QVERIFY(start(ExitModel));
    loop(true);
    QVERIFY(mRig->cards().insert(true));
    QVERIFY(waitFor([&]() { return !session()->card().isNull(); }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    auto extra = QSharedPointer<ZEDUd1Ediv>::create();
    extra->setUid(QStringLiteral("04EEEEEEEEEE07"));
    emit mRig->terminal().cardIssuer()->cardInserted(extra);

    mRig->terminal().decideStop();
    QVERIFY(waitFor([&]() { return mOpens == 1; }, Timeouts::Round));
    drivesThrough();
    QCOMPARE(received(uuid), QStringList{QStringLiteral("SCAN")});
    QVERIFY(waitFor([&]() { return session()->state() == Session::Stopped; }, Timeouts::Settle));
    QVERIFY(settled());
    QCOMPARE(
        mLog->count("[CollectEngine] ERROR: No vehicle for card 04EEEEEEEEEE07 (no vehicle on the loop) : "
                    "keeping it in the box"),
        1);
}

// A passage that failed on an unreadable card holds its report, and runs on
// after the stop to hand that card back to its truck; a readable card that
// comes meanwhile is not taken into it, and goes out with the stop's sweep.
void TestStopSafety::failedPassageTakesNoCardAfterTheStop() {
    QVERIFY(start(ExitModel));
    loop(true);
    QVERIFY(mRig->cards().insert(false));
    QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Round));
    QCOMPARE(session()->state(), Session::Error);
    const QString uuid = session()->uuid();

    mRig->terminal().decideStop();
    QCOMPARE(session()->state(), Session::Error);
    auto readable = QSharedPointer<ZEDUd1Ediv>::create();
    readable->setUid(QStringLiteral("04EEEEEEEEEE08"));
    emit mRig->terminal().cardIssuer()->cardInserted(readable);
    QVERIFY(session()->card().isNull());
    QCOMPARE(
        mLog->count("[CollectEngine] WARN: Card 04EEEEEEEEEE08 not taken (terminal stopping) : returning it "
                    "after the passage"),
        1);

    QVERIFY(!mRig->cards().take().isEmpty());
    QCOMPARE(received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
    QCOMPARE(mRig->backOffice().details(uuid), QStringList{QStringLiteral("Invalid card")});
    QVERIFY(waitFor([&]() { return session()->state() == Session::Stopped; }, Timeouts::Settle));
    QVERIFY(settled());
    QCOMPARE(mLog->count("[CollectEngine] WARN: Returning card 04EEEEEEEEEE08"), 1);
}

void TestStopSafety::cardDrawnInAsTheEngineStops_data() {
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("truckOnLoop");
    // The card is not taken from the mouth within its offer time.
    QTest::addColumn<bool>("notTaken");
    QTest::addColumn<int>("keepFailures");

    // A card test from the technician's pages pauses the terminal.
    QTest::newRow("pause, no truck") << false << false << false << 0;
    QTest::newRow("pause, its truck takes it back") << false << true << false << 0;
    QTest::newRow("pause, its truck leaves it in the mouth") << false << true << true << 0;
    // The dispenser fails the keep once: the card stays in the path, and the terminal out of order.
    QTest::newRow("pause, the keep fails once") << false << false << false << 1;
    // The barrier's controller goes off the network: an error stops the engine.
    QTest::newRow("error, no truck") << true << false << false << 0;
}

// The engine stops for a reason other than a decided stop, and the dispenser
// draws a driver's card in before it has switched acceptance off: the card
// goes back to its truck or into the box, its report stored before it moves,
// and the terminal is Ready again only once the path is clear. The slot then
// takes the next card.
void TestStopSafety::cardDrawnInAsTheEngineStops() {
    QFETCH(bool, error);
    QFETCH(bool, truckOnLoop);
    QFETCH(bool, notTaken);
    QFETCH(int, keepFailures);

    QVERIFY(start(ExitModel));
    if (notTaken)
        mRig->config().set(QStringLiteral("terminal/collectTimeoutSec"), 2);
    mRig->camera().plan = []() {
        return CameraPeer::Trigger{200, SlowCameraMsec};
    };
    mRig->config().set(QStringLiteral("cameras/responseTimeoutMsec"), SlowCameraMsec * 2);
    mKeepFailures = keepFailures;
    // The truck pulls on and its passage begins; the stop ends it before its driver acts.
    if (truckOnLoop) {
        loop(true);
        QVERIFY(waitFor([&]() { return session()->state() == Session::DataCollect; }, Timeouts::Settle));
    }
    const QString uid = cardAtTheStop(error);
    QVERIFY(!uid.isEmpty());
    QCOMPARE(session()->state(), Session::Stopped);

    if (truckOnLoop && !notTaken) {
        QVERIFY(waitFor([&]() { return mRig->cards().mouthUid() == uid; }, Timeouts::Round));
        QCOMPARE(mRig->cards().take(), uid);
    }
    if (keepFailures > 0) {
        // Out of order while the card is in the path and cannot be handed out.
        QVERIFY(waitFor([&]() { return mRig->terminal().reason().startsWith("Card not taken back : "); },
                        Timeouts::Round));
        QCOMPARE(mRig->terminal().state(), Terminal::Error);
        mRig->terminal().resume();
        QCOMPARE(session()->state(), Session::Stopped);
    }
    QVERIFY(waitFor([&]() { return mRig->cards().pathFree(); }, ExtraCards::RetryMsec + Timeouts::Round));
    if (error)
        QVERIFY(mRig->barrier().comeBack());
    else
        mRig->terminal().resume();
    QVERIFY(waitFor(
        [&]() {
            return mRig->terminal().state() == Terminal::Ready && session()->state() != Session::Stopped &&
                   mRig->cards().accepting();
        },
        Timeouts::Settle));

    const QList<Report> reports = reportsOf(uid);
    if (truckOnLoop && !notTaken) {
        QVERIFY(reports.isEmpty());
    } else {
        // One report, on disk before the first move, sent once the card was in the box.
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.first().type, QStringLiteral("ERROR_REPORT"));
        QCOMPARE(reports.first().details, notTaken ? ExtraCards::NotCollected : ExtraCards::NoVehicle);
        QVERIFY(!mReportsAtMove.isEmpty());
        QCOMPARE(mReportsAtMove.first(), 1);
        QVERIFY(waitFor([&]() { return reportsOf(uid).value(0).status == QLatin1String("OK"); },
                        Timeouts::Settle));
    }
    // The slot takes the next driver's card, which begins a passage.
    if (truckOnLoop)
        loop(false);
    loop(true);
    QVERIFY(mRig->cards().insert(true));
    QVERIFY(waitFor([&]() { return !session()->card().isNull(); }, Timeouts::Settle));
}

void TestStopSafety::stopWhileStoppedClearsTheCardOffered_data() {
    QTest::addColumn<int>("collectTimeoutSec");
    QTest::addColumn<bool>("taken");
    QTest::newRow("its driver takes it") << CollectTimeoutSec << true;
    // Offered for longer than the stop's own offer: drawn back within the
    // program's wait for the cards at its stop (GUIManager::StopCardsMsec).
    QTest::newRow("offered past the stop's bound") << 60 << false;
}

// Paused, with a card drawn in at the pause and offered back to its truck: the
// stop decided then clears that card before it is settled, and an offer that
// would outlast the stop's own is cut to it, the card kept with its report.
void TestStopSafety::stopWhileStoppedClearsTheCardOffered() {
    QFETCH(int, collectTimeoutSec);
    QFETCH(bool, taken);
    const int programStopBoundMsec = 20000;

    QVERIFY(start(ExitModel));
    mRig->config().set(QStringLiteral("terminal/collectTimeoutSec"), collectTimeoutSec);
    mRig->camera().plan = []() {
        return CameraPeer::Trigger{200, SlowCameraMsec};
    };
    mRig->config().set(QStringLiteral("cameras/responseTimeoutMsec"), SlowCameraMsec * 2);
    loop(true);
    QVERIFY(waitFor([&]() { return session()->state() == Session::DataCollect; }, Timeouts::Settle));
    const QString uid = cardAtTheStop(false);
    QVERIFY(!uid.isEmpty());
    QVERIFY(waitFor([&]() { return mRig->cards().mouthUid() == uid; }, Timeouts::Round));

    mRig->terminal().decideStop();
    const Deferred<> stop = mRig->terminal().stopSettled();
    QVERIFY(stop.isPending());
    if (taken)
        QCOMPARE(mRig->cards().take(), uid);
    QVERIFY(waitFor([stop]() { return !stop.isPending(); }, taken ? Timeouts::Round : programStopBoundMsec));
    QVERIFY(mRig->cards().pathFree());
    if (taken) {
        QVERIFY(reportsOf(uid).isEmpty());
        return;
    }
    const QList<Report> reports = reportsOf(uid);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().details, ExtraCards::Stopping);
    QCOMPARE(mReportsAtMove.value(0), 1);
}

void TestStopSafety::retriedKeepBooksTheCardOnce_data() {
    QTest::addColumn<bool>("readable");
    // A uid the reader cannot read: the card's report names none.
    QTest::addColumn<QString>("uid");

    QTest::newRow("card of ours") << true << QString();
    QTest::newRow("blank card") << false << QString();
    QTest::newRow("uid unreadable") << false << QStringLiteral("NOT-A-UID");
}

// A card drawn in at a pause, with no truck of its own, whose drop into the
// box fails three times before it works: every try stands under one report,
// which says meanwhile why the card was being kept and that the keep failed,
// and at last that the card is in the box, also when no uid names the card.
void TestStopSafety::retriedKeepBooksTheCardOnce() {
    QFETCH(bool, readable);
    QFETCH(QString, uid);

    QVERIFY(start(ExitModel));
    mOnlyDropsFail = true;
    mKeepFailures = 3;
    mInsertUid = uid;
    const int boxBefore = mRig->terminal().storageBox()->count();
    const QString inserted = cardAtTheStop(false, readable);
    QVERIFY(!inserted.isEmpty());
    const QString named = uid.isEmpty() ? inserted : QString();
    // Stored after a failed try: why, and how the keep failed.
    QVERIFY(waitFor([&]() { return mKeepFailures < 3; }, Timeouts::Round));
    QVERIFY(waitFor(
        [&]() { return reportsOf(named).value(0).details.contains(" : Card keep failed : Motor fault"); },
        Timeouts::Settle));
    QVERIFY2(
        reportsOf(named).first().details.startsWith(QLatin1String("Card going into the box : no vehicle")),
        qPrintable(reportsOf(named).first().details));

    QVERIFY(waitFor([&]() { return mRig->terminal().storageBox()->count() == boxBefore + 1; },
                    Timeouts::Round + 4 * ExtraCards::RetryMsec));
    QVERIFY(
        waitFor([&]() { return reportsOf(named).value(0).status == QLatin1String("OK"); }, Timeouts::Settle));
    const QList<Report> reports = reportsOf(named);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().details, ExtraCards::NoVehicle);
    QCOMPARE(mKeepFailures, 0);
}

void TestStopSafety::keepFailsAndTheCardLeaves_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("truckOnLoop");
    QTest::addColumn<bool>("readable");
    // How the card leaves the path: pulled by its driver, or cleared by a technician.
    QTest::addColumn<bool>("pulled");
    // What the failed keep's report names as its cause.
    QTest::addColumn<QString>("cause");

    // Left in the mouth past its offer: the driver pulls it as the dispenser draws it back.
    QTest::newRow("pulled as it is drawn back") << ExitModel << true << true << true << "No card in mouth";
    QTest::newRow("cleared from the mouth after a fault")
        << ExitModel << true << true << false << "Motor fault";
    QTest::newRow("cleared from the reader after a fault")
        << ExitModel << false << true << false << "Motor fault";
    // The reader read its uid, though it is no card of ours: the reports name it.
    QTest::newRow("blank card cleared from the reader after a fault")
        << ExitModel << false << false << false << "Motor fault";
    // A card a crash left in the entry's mouth is drawn in and fails to drop
    // into the box, again when tried again: it is no card to issue.
    QTest::newRow("entry, left card cleared from the reader after faults")
        << EntryModel << true << true << false << "Motor fault";
}

// A keep fails and the card then leaves the path by another hand: its report is
// complete and sent at once, says the keep failed and why, and never that the
// card is in the box. The next card kept has a report of its own.
void TestStopSafety::keepFailsAndTheCardLeaves() {
    QFETCH(QString, model);
    QFETCH(bool, truckOnLoop);
    QFETCH(bool, readable);
    QFETCH(bool, pulled);
    QFETCH(QString, cause);

    if (model == EntryModel) {
        keepFailsAtTheEntry(cause);
        return;
    }
    QVERIFY(start(ExitModel));
    mRig->config().set(QStringLiteral("terminal/collectTimeoutSec"), 2);
    mRig->camera().plan = []() {
        return CameraPeer::Trigger{200, SlowCameraMsec};
    };
    mRig->config().set(QStringLiteral("cameras/responseTimeoutMsec"), SlowCameraMsec * 2);
    if (truckOnLoop) {
        loop(true);
        QVERIFY(waitFor([&]() { return session()->state() == Session::DataCollect; }, Timeouts::Settle));
    }
    const int boxBefore = mRig->terminal().storageBox()->count();
    mPullAtRetract = pulled;
    mKeepFailures = pulled ? 0 : 1;
    const QString uid = cardAtTheStop(false, readable);
    QVERIFY(!uid.isEmpty());
    if (!pulled) {
        QVERIFY(waitFor([&]() { return mRig->terminal().reason().startsWith("Card not taken back : "); },
                        Timeouts::Round));
        mRig->cards().clear();
    }

    // Sent without waiting for a later keep or a restart.
    QVERIFY(
        waitFor([&]() { return reportsOf(uid).value(0).status == QLatin1String("OK"); }, Timeouts::Settle));
    const QList<Report> reports = reportsOf(uid);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().type, QStringLiteral("ERROR_REPORT"));
    QVERIFY2(reports.first().details.contains(cause), qPrintable(reports.first().details));
    QVERIFY2(!reports.first().details.contains(QStringLiteral("kept in the box")),
             qPrintable(reports.first().details));
    QCOMPARE(mRig->terminal().storageBox()->count(), boxBefore);

    mRig->terminal().resume();
    QVERIFY(waitFor(
        [&]() {
            return mRig->terminal().state() == Terminal::Ready && session()->state() != Session::Stopped &&
                   mRig->cards().accepting();
        },
        Timeouts::Round));
    // The next card drawn in at a pause (the same one again, when its driver
    // pulled it) is kept with a report of its own; the first report stands.
    const auto sent = [&](const QString& card, const QString& details) {
        const QList<Report> found = reportsOf(card);
        return std::count_if(found.cbegin(), found.cend(), [&](const Report& report) {
            return report.details == details && report.status == QLatin1String("OK");
        });
    };
    if (truckOnLoop)
        loop(false);
    const QString next = cardAtTheStop(false, readable);
    QVERIFY(!next.isEmpty());
    QCOMPARE(next == uid, pulled);
    QVERIFY(waitFor([&]() { return sent(next, ExtraCards::NoVehicle) == 1; }, Timeouts::Round));
    QCOMPARE(sent(uid, reports.first().details), 1);
    QCOMPARE(reportsOf(uid).size() + (pulled ? 0 : reportsOf(next).size()), 2);
}

void TestStopSafety::keepFailsAtTheEntry(const QString& cause) {
    QVERIFY(start(EntryModel));
    loop(true);
    emit mRig->terminal().button()->pressed();
    QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
    const QString passage = session()->uuid();
    const QString uid = mRig->cards().mouthUid();
    mRig->crash();
    mRig->gpio().setLevel(LoopPin, 0);

    // Drawn in at the start, then dropping it into the box fails, and fails again when tried again.
    mInsertedAtDisable = uid;
    mOnlyDropsFail = true;
    mKeepFailures = 2;
    mRig->relaunch(delays());
    const int boxBefore = mRig->terminal().storageBox()->count();
    QVERIFY(waitFor([&]() { return mKeepFailures == 0; }, Timeouts::Round + LeftCardClearer::RetryMsec));
    QCOMPARE(mRig->cards().readerUid(), uid);
    // No card to prepare for the next truck: the terminal stays out of order until it is out.
    QVERIFY(waitFor([&]() { return mRig->terminal().reason() == cause; }, Timeouts::Settle));
    QVERIFY(mRig->terminal().state() != Terminal::Ready);
    mRig->cards().clear();

    // Sent without waiting for a later keep or a restart.
    const auto keeperReports = [&]() {
        QList<Report> found = reportsOf(uid);
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const Report& report) { return report.uuid == passage; }),
                    found.end());
        return found;
    };
    QVERIFY(
        waitFor([&]() { return keeperReports().value(0).status == QLatin1String("OK"); }, Timeouts::Settle));
    const QList<Report> reports = keeperReports();
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().type, QStringLiteral("ERROR_REPORT"));
    QVERIFY2(reports.first().details.contains(cause), qPrintable(reports.first().details));
    QVERIFY2(!reports.first().details.contains(QStringLiteral("kept in the box")),
             qPrintable(reports.first().details));
    QCOMPARE(mRig->terminal().storageBox()->count(), boxBefore);
    // The next truck gets a card of its own.
    QVERIFY(waitFor(
        [&]() { return mRig->terminal().state() == Terminal::Ready && !session()->cardId().isEmpty(); },
        Timeouts::Settle));
    QVERIFY(session()->cardId() != uid);
}

void TestStopSafety::cardTestWaitsForTheCardDrawnIn_data() {
    QTest::addColumn<QString>("mode");
    // The driver takes the card offered back; otherwise it goes into the box.
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("keepFailures");

    QTest::newRow("dispense, its truck takes the card back") << "dispense" << true << 0;
    QTest::newRow("acceptDispose, the card left in the mouth") << "acceptDispose" << false << 0;
    QTest::newRow("dispense, the card left in the mouth") << "dispense" << false << 0;
    // The card cannot be kept: the test is refused with the reason, the card left alone.
    QTest::newRow("dispense, the card cannot be kept") << "dispense" << false << 1;
}

// A card test pauses the exit engine, and the dispenser draws a driver's card
// in before it carries out the disable: the test's cycles begin only once that
// card has gone back to its truck or into the box with its record, and a card
// that cannot be kept fails the test with the reason, the card left alone.
void TestStopSafety::cardTestWaitsForTheCardDrawnIn() {
    QFETCH(QString, mode);
    QFETCH(bool, taken);
    QFETCH(int, keepFailures);

    QVERIFY(start(ExitModel));
    mRig->config().set(QStringLiteral("terminal/collectTimeoutSec"), 2);
    mRig->camera().plan = []() {
        return CameraPeer::Trigger{200, SlowCameraMsec};
    };
    mRig->config().set(QStringLiteral("cameras/responseTimeoutMsec"), SlowCameraMsec * 2);
    const bool truckOnLoop = keepFailures == 0;
    if (truckOnLoop) {
        loop(true);
        QVERIFY(waitFor([&]() { return session()->state() == Session::DataCollect; }, Timeouts::Settle));
    }
    mKeepFailures = keepFailures;
    // As a test request over MQTT does: the terminal paused first, then the test asked for.
    const QString uid = cardAtTheStop(false);
    QVERIFY(!uid.isEmpty());
    CardTestRunner runner(mRig->terminal());
    const Deferred<Test> run = runner.performTest(mode, 1, QStringLiteral("t1"));

    if (keepFailures > 0) {
        QVERIFY(waitFor([&]() { return !run.isPending(); }, Timeouts::Round));
        QCOMPARE(runner.test().error(), QStringLiteral("Card not taken back : Motor fault"));
        QCOMPARE(runner.test().currCardIndex(), 0);
        // Still where the failed keep left it, its report stored.
        QCOMPARE(mRig->cards().readerUid(), uid);
        QCOMPARE(reportsOf(uid).size(), 1);
        return;
    }
    // Offered back to its truck, and the test holds back meanwhile.
    QVERIFY(waitFor([&]() { return mRig->cards().mouthUid() == uid; }, Timeouts::Round));
    QVERIFY(waitFor([&]() { return runner.state() != CardTestRunner::State::Scheduled; }, Timeouts::Round));
    QCOMPARE(runner.state(), CardTestRunner::State::WaitingForPath);
    QCOMPARE(mLog->count("[Diagnostics] Card test waiting for the card path to clear : Clearing card left in "
                         "machine"),
             1);
    if (taken) {
        QCOMPARE(mRig->cards().take(), uid);
    } else {
        // The offer's time, the draw-back into the box and the back office's
        // answer, on a machine that may be busy with the sanitizers.
        QVERIFY(waitFor([&]() { return reportsOf(uid).value(0).status == QLatin1String("OK"); },
                        2 * Timeouts::Round));
        QCOMPARE(reportsOf(uid).first().details, ExtraCards::NotCollected);
    }
    if (mode == QLatin1String("acceptDispose")) {
        QVERIFY(waitFor([&]() { return mRig->cards().accepting(); }, Timeouts::Round));
        QVERIFY(mRig->cards().insert(true));
    }
    QVERIFY(waitFor([&]() { return !run.isPending(); }, Timeouts::Round));
    QVERIFY2(runner.test().result(), qPrintable(runner.test().error()));
    QCOMPARE(runner.test().currCardIndex(), 1);
    QVERIFY(runner.test().cardId() != uid);
    QCOMPARE(reportsOf(uid).size(), taken ? 0 : 1);
    // Resumed after the test, the lane takes the next card.
    QVERIFY(waitFor(
        [&]() {
            return mRig->terminal().state() == Terminal::Ready && session()->state() != Session::Stopped &&
                   mRig->cards().accepting();
        },
        Timeouts::Round));
}

QTEST_GUILESS_MAIN(TestStopSafety)
#include "tst_stopsafety.moc"

// The boom and the card go only to a vehicle known on the loop, and the boom is
// closed only onto a lane every reading vouches for, also when it was left
// standing open: a real terminal among the in-process peers of the passage rig,
// the loop fed through the I/O board's input, the controller carrying out
// commands whose answers go astray.

#include "PassageRig.h"
#include "common/LogCapture.h"
#include "devices/Barrier.h"
#include "terminal/Zone.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <memory>

using namespace PassagePeers;

namespace {

const QString EntryModel = QStringLiteral("ELR19093");
const QString ExitModel = QStringLiteral("ELG0909");
const int LoopPin = 1;
// Longer than the board's poll: a truck that arrives within the grace is seen within it.
const int GraceMsec = 400;
const int ExitBoundMsec = 800;
// Long enough that only the engine's own bounds can end a presentation here.
const int CollectTimeoutSec = 30;
const int LoopAWord = 5;
const int LoopBWord = 6;

Engine::Delays delays() {
    Engine::Delays delays;
    delays.successResetMsec = 20;
    delays.failureResetMsec = 20;
    delays.retryMsec = 20;
    delays.returnDelayMsec = 10;
    delays.exitTimeoutMsec = ExitBoundMsec;
    delays.vehicleLeftGraceMsec = GraceMsec;
    return delays;
}

} // namespace

class TestBoomSafety : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void exitTruckLeavesItsReturnedCard();
    void exitOpensOnlyForAVehicle_data();
    void exitOpensOnlyForAVehicle();
    void entryCardOfferedOnlyToAVehicle_data();
    void entryCardOfferedOnlyToAVehicle();
    void closeWaitsForTrustedLoops_data();
    void closeWaitsForTrustedLoops();
    void refusedCloseRetried();
    void boundEndsAPassageThatNeverOpened_data();
    void boundEndsAPassageThatNeverOpened();
    void cardHolderOnRecordAfterAFailure();
    void cardNotCollectedOnRecord_data();
    void cardNotCollectedOnRecord();
    void killedWhileTheCardIsDrawnBack_data();
    void killedWhileTheCardIsDrawnBack();
    void noOfferNoOpenWhileLoopUnread_data();
    void noOfferNoOpenWhileLoopUnread();
    void handBackOnlyToAVehicle_data();
    void handBackOnlyToAVehicle();
    void openCarriedOutAnswerLost_data();
    void openCarriedOutAnswerLost();
    void boomReadDownAfterTheLinkDropped_data();
    void boomReadDownAfterTheLinkDropped();
    void controllerGoneBeforeKeep_data();
    void controllerGoneBeforeKeep();
    void controllerGoneBeforeOpen_data();
    void controllerGoneBeforeOpen();
    void movingBoomIsNotDown_data();
    void movingBoomIsNotDown();
    void boundSurvivesVehicleWait();
    void standingOpenClosedByTheRule();
    void standingOpenComingDownAskedOnce_data();
    void standingOpenComingDownAskedOnce();

private:
    // A started terminal of the model, Idle with its first action done, the
    // board's first poll made; every barrier command recorded, each open taken
    // and reported open by the status word, each close as `closes` says.
    bool start(const QString& model);
    // The truck on or off the loop, through the board's input, once the terminal has read it.
    void loop(bool occupied) {
        mRig->gpio().setLevel(LoopPin, occupied ? 1 : 0);
        QVERIFY(waitFor(
            [&]() {
                const manager::Loop* read = mRig->terminal().loop();
                return read->isKnown() && read->isOccupied() == occupied;
            },
            Timeouts::Settle));
    }
    // The board's reads of the loop fail, or work again.
    void loopUnread(bool unread) {
        mRig->gpio().fail(LoopPin, unread ? QStringList{QStringLiteral("get-level")} : QStringList());
        if (unread)
            QVERIFY(waitFor([&]() { return !mRig->terminal().loop()->isKnown(); }, Timeouts::Settle));
    }
    // The truck drives off the loop through the open boom, which the controller
    // then reports down. It drives once the terminal has read the boom up, as
    // a boom takes longer to rise and fall than a poll; with the link down it
    // cannot, and the truck goes all the same.
    void drivesThrough(bool readUpFirst = true) {
        if (readUpFirst)
            QVERIFY(waitFor([&]() { return mRig->terminal().barrier()->isOpen(); }, Timeouts::Settle));
        loop(false);
        mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
    }
    // Whether the card ever went to the mouth since the watch began.
    void watchMouth() {
        mShown = false;
        connect(mRig->terminal().dispenser(), &manager::Dispenser::cardInMouthChanged, this,
                [this]() { mShown = mShown || mRig->terminal().dispenser()->cardInMouth(); });
    }
    Session* session() { return mRig->session(); }
    // A started terminal of the model whose driver's card, offered in the
    // mouth, is left there past the collection time (the exit writes it for
    // return): the truck stands on the loop and the card is offered.
    bool cardOfferedAndLeft(const QString& model) {
        if (!start(model))
            return false;
        mRig->config().set(QStringLiteral("terminal/collectTimeoutSec"), 2);
        if (model == ExitModel)
            mRig->config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("true"));
        return true;
    }
    void truckTakesItsTurn(bool exit) {
        loop(true);
        if (exit)
            QVERIFY(mRig->cards().insert(true));
        else
            emit mRig->terminal().button()->pressed();
        QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
    }
    // The next truck is served with a card of its own, not `uid`: offered at
    // the entry, taken in and written for return at the exit.
    void nextTruckGetsItsOwnCard(bool exit, const QString& uid) {
        mRig->cards().setFailHook({});
        loop(true);
        if (exit) {
            QVERIFY(waitFor([&]() { return mRig->cards().accepting(); }, Timeouts::Settle));
            QVERIFY(mRig->cards().insert(true));
        } else {
            emit mRig->terminal().button()->pressed();
        }
        QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
        if (!exit)
            QVERIFY(mRig->cards().mouthUid() != uid);
    }
    // The details of the passage's row as stored in terminal.db now.
    QString storedDetails(const QString& uuid) {
        QString stored;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspect"));
            db.setDatabaseName(mRig->dirPath() + QStringLiteral("/terminal.db"));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (db.open()) {
                QSqlQuery query(db);
                query.prepare(QStringLiteral("SELECT errorDetails FROM Transactions WHERE uuid = ?"));
                query.addBindValue(uuid);
                if (query.exec() && query.next())
                    stored = query.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("inspect"));
        return stored;
    }
    int commands(quint16 command) const { return mCommands.count(command); }
    bool idleAfter(const QString& uuid) {
        return waitFor([&]() { return session()->state() == Session::Idle && session()->uuid() != uuid; },
                       Timeouts::Settle);
    }
    // The types the back office received for the passage, once its transaction came.
    QStringList received(const QString& uuid) {
        waitFor([&]() { return !mRig->backOffice().received(uuid).isEmpty(); }, Timeouts::Settle);
        return mRig->backOffice().received(uuid);
    }

    std::unique_ptr<PassageRig> mRig;
    std::unique_ptr<LogCapture> mLog;
    QList<quint16> mCommands;
    // The error of every failure, taken as the session enters Error: a loaded
    // machine may reset it to Idle before a poll would see it.
    QStringList mFailures;
    // Every state the session entered, and the last passage and card seen in them.
    QList<Session::State> mEntered;
    QString mLastUuid;
    QString mLastCard;
    // Close commands the controller refuses before it takes one.
    int mRefuseCloses = 0;
    bool mRefuseOpens = false;
    // The controller takes every open and leaves the boom where it is.
    bool mBoomStays = false;
    // Whether a close the controller takes also brings the boom down.
    bool mCloseLowers = true;
    // Opens the controller carries out but answers with an error, or not at all.
    bool mOpenFails = false;
    int mOpensUnanswered = 0;
    bool mShown = false;
    // Whether the driver was ever told to go: the session in Exit or PostExit
    // with the boom read up since the passage's open, which is what the screens
    // show "Thank you" for.
    bool mToldToGo = false;
};

void TestBoomSafety::cleanup() {
    mRig.reset();
    mLog.reset();
    mCommands.clear();
    mFailures.clear();
    mEntered.clear();
    mLastCard.clear();
    mLastUuid.clear();
    mRefuseCloses = 0;
    mRefuseOpens = false;
    mBoomStays = false;
    mCloseLowers = true;
    mOpenFails = false;
    mOpensUnanswered = 0;
    mToldToGo = false;
}

bool TestBoomSafety::start(const QString& model) {
    mLog = std::make_unique<LogCapture>();
    mRig = std::make_unique<PassageRig>(model);
    if (!mRig->start(delays()))
        return false;
    BarrierPeer& barrier = mRig->barrier();
    barrier.onCommand = [this](quint16 command) {
        mCommands << command;
    };
    barrier.refuse = [this](quint16 command) {
        if (command == BarrierPeer::Close && mRefuseCloses > 0) {
            --mRefuseCloses;
            return true;
        }
        if (command == BarrierPeer::Open && mRefuseOpens)
            return true;
        if (command == BarrierPeer::Open && mBoomStays)
            return false;
        if (command == BarrierPeer::Open)
            mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::OpenBit);
        else if (mCloseLowers)
            mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
        return command == BarrierPeer::Open && mOpenFails;
    };
    barrier.silence = [this](quint16 command) {
        if (command != BarrierPeer::Open || mOpensUnanswered == 0)
            return false;
        --mOpensUnanswered;
        return true;
    };
    mRig->config().set(QStringLiteral("terminal/collectTimeoutSec"), CollectTimeoutSec);
    QObject::connect(session(), &Session::stateChanged, session(),
                     [this](Session::State, Session::State now) {
                         mEntered << now;
                         if (session()->inProgress())
                             mLastUuid = session()->uuid();
                         if (!session()->cardId().isEmpty())
                             mLastCard = session()->cardId();
                         if (now == Session::Error)
                             mFailures << session()->error();
                     });
    const auto noteToldToGo = [this]() {
        const Session::State state = session()->state();
        mToldToGo =
            mToldToGo || ((state == Session::Exit || state == Session::PostExit) && session()->boomReadUp());
    };
    QObject::connect(session(), &Session::stateChanged, session(), noteToldToGo);
    QObject::connect(session(), &Session::boomReadUpChanged, session(), noteToldToGo);
    // The bus's answers are not what these tests are about: a slow machine (the
    // sanitizers) must not turn a late answer into a failed passage.
    mRig->config().set(QStringLiteral("esb/responseTimeoutMsec"), Timeouts::Prompt);
    Terminal& terminal = mRig->terminal();
    return waitFor(
        [&]() {
            const bool prepared =
                model == EntryModel ? !session()->cardId().isEmpty() : mRig->cards().accepting();
            return terminal.state() == Terminal::Ready && session()->state() == Session::Idle && prepared &&
                   terminal.loop()->lastChange().isValid() && terminal.barrier()->loopDoubt().isEmpty();
        },
        Timeouts::Settle);
}

// At the exit a card handed back waits in the mouth; the truck that left it
// must not leave it there for the next driver.
void TestBoomSafety::exitTruckLeavesItsReturnedCard() {
    QVERIFY(start(ExitModel));
    mRig->config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("true"));
    loop(true);
    QVERIFY(mRig->cards().insert(true));
    QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    const int boxBefore = mRig->terminal().storageBox()->count();

    loop(false);
    QVERIFY(waitFor([&]() { return !mFailures.isEmpty(); }, Timeouts::Settle));
    QCOMPARE(mFailures, QStringList{QStringLiteral("Vehicle left")});
    QVERIFY(waitFor([&]() { return !mRig->cards().mouthHasCard(); }, Timeouts::Settle));
    QCOMPARE(received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
    QVERIFY(idleAfter(uuid));
    QVERIFY(
        waitFor([&]() { return mRig->terminal().storageBox()->count() == boxBefore + 1; }, Timeouts::Settle));
    // The next truck finds the mouth empty; the boom never moved.
    loop(true);
    QVERIFY(!mRig->cards().mouthHasCard());
    QCOMPARE(commands(BarrierPeer::Open), 0);
}

void TestBoomSafety::exitOpensOnlyForAVehicle_data() {
    QTest::addColumn<bool>("truckAtStart");
    // Milliseconds after the card was inserted that the truck leaves; -1: it stays.
    QTest::addColumn<int>("leavesAfterMsec");
    // Milliseconds after the passage reached Exit that a truck arrives; -1: none.
    QTest::addColumn<int>("arrivesAfterMsec");
    QTest::addColumn<bool>("opens");
    // The passage's failure when the boom does not open: a truck that was on
    // the loop left, one that never was is not seen.
    QTest::addColumn<QString>("failure");

    QTest::newRow("card with no truck")
        << false << -1 << -1 << false << "Vehicle not seen (no vehicle on the loop)";
    QTest::newRow("truck leaves while the bus is asked") << true << 0 << -1 << false << "Vehicle left";
    QTest::newRow("truck comes within the grace") << false << -1 << GraceMsec / 3 << true << QString();
}

// A card inserted at the exit by someone without a truck, or a truck that left
// before the open: the boom must not open for nobody, nor for the next truck.
void TestBoomSafety::exitOpensOnlyForAVehicle() {
    QFETCH(bool, truckAtStart);
    QFETCH(int, leavesAfterMsec);
    QFETCH(int, arrivesAfterMsec);
    QFETCH(bool, opens);
    QFETCH(QString, failure);

    QVERIFY(start(ExitModel));
    mRig->config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("false"));
    // The bus takes its time: the truck can leave while it is asked.
    mRig->esb().permission = [](const QJsonObject&) {
        return HttpResponder::Reply{
            200, {{"code", "OPEN"}, {"descr", "Granted"}, {"cardReturn", false}}, GraceMsec, true};
    };
    if (truckAtStart)
        loop(true);
    QVERIFY(mRig->cards().insert(true));
    QVERIFY(waitFor([&]() { return session()->state() != Session::Idle; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    if (leavesAfterMsec >= 0) {
        QVERIFY(waitFor([&]() { return session()->state() == Session::Permission; }, Timeouts::Settle));
        loop(false);
    }
    if (arrivesAfterMsec >= 0) {
        QVERIFY(waitFor([&]() { return session()->state() == Session::Exit; }, Timeouts::Settle));
        QTest::qWait(arrivesAfterMsec);
        loop(true);
    }
    if (opens) {
        QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) == 1; }, Timeouts::Settle));
        drivesThrough();
    } else {
        QVERIFY(waitFor([&]() { return !mFailures.isEmpty(); }, Timeouts::Settle));
        QCOMPARE(mFailures, QStringList{failure});
        QCOMPARE(commands(BarrierPeer::Open), 0);
    }
    QCOMPARE(received(uuid), QStringList{opens ? QStringLiteral("SCAN") : QStringLiteral("ERROR_REPORT")});
    QVERIFY(idleAfter(uuid));
}

void TestBoomSafety::entryCardOfferedOnlyToAVehicle_data() {
    QTest::addColumn<int>("arrivesAfterMsec");
    QTest::addColumn<bool>("offered");

    QTest::newRow("truck comes within the grace") << GraceMsec / 3 << true;
    QTest::newRow("truck comes after the grace") << GraceMsec * 3 << false;
}

// The button pressed with no truck on the loop: the card is written, but it
// goes to the mouth only for a vehicle on the loop, and one that comes too late
// starts a passage of its own.
void TestBoomSafety::entryCardOfferedOnlyToAVehicle() {
    QFETCH(int, arrivesAfterMsec);
    QFETCH(bool, offered);

    QVERIFY(start(EntryModel));
    bool shown = false;
    const QMetaObject::Connection watch =
        connect(mRig->terminal().dispenser(), &manager::Dispenser::cardInMouthChanged, this,
                [&]() { shown = shown || mRig->terminal().dispenser()->cardInMouth(); });
    emit mRig->terminal().button()->pressed();
    QVERIFY(waitFor([&]() { return session()->state() == Session::WaitCollect; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    QTest::qWait(arrivesAfterMsec);
    const bool shownBeforeTruck = shown || mRig->cards().mouthHasCard();
    loop(true);

    if (offered) {
        QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
        QVERIFY(!mRig->cards().take().isEmpty());
        QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) == 1; }, Timeouts::Settle));
        drivesThrough();
        QCOMPARE(received(uuid), QStringList{QStringLiteral("ISSUANCE")});
    } else {
        QCOMPARE(
            mLog->count(QStringLiteral("[IssueEngine] ERROR: Vehicle not seen (no vehicle on the loop)")), 1);
        QCOMPARE(received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
        // The truck that came late begins a passage of its own.
        QVERIFY(
            waitFor([&]() { return session()->state() == Session::WaitUser && session()->uuid() != uuid; },
                    Timeouts::Settle));
        QCOMPARE(commands(BarrierPeer::Open), 0);
    }
    QVERIFY2(!shownBeforeTruck, "the card went to the mouth with no vehicle on the loop");
    disconnect(watch);
}

void TestBoomSafety::closeWaitsForTrustedLoops_data() {
    QTest::addColumn<QString>("doubt");
    QTest::addColumn<QString>("reason");

    QTest::newRow("vehicle on loop A") << "loopA"
                                       << "vehicle on loop A";
    QTest::newRow("loop A inactive") << "inactive"
                                     << "Loop A inactive";
    QTest::newRow("loop B short-circuit") << "short"
                                          << "Loop B short-circuit";
    QTest::newRow("loop B error") << "error"
                                  << "Loop B error";
    QTest::newRow("barrier link down") << "link"
                                       << "loop words not read";
    QTest::newRow("board cannot read the loop") << "board"
                                                << "loop reading unknown";
}

// The boom never reports closed; its bound comes while a reading cannot vouch
// for a free lane: no close until it can, and the operator is told why.
void TestBoomSafety::closeWaitsForTrustedLoops() {
    QFETCH(QString, doubt);
    QFETCH(QString, reason);

    QVERIFY(start(EntryModel));
    Terminal& terminal = mRig->terminal();
    BarrierPeer& barrier = mRig->barrier();
    const auto hold = [&](bool on) {
        if (doubt == QLatin1String("loopA"))
            barrier.setData(QModbusDataUnit::HoldingRegisters, LoopAWord, on ? 0x0001 : 0);
        else if (doubt == QLatin1String("inactive"))
            barrier.setData(QModbusDataUnit::HoldingRegisters, LoopAWord, on ? 0x2000 : 0);
        else if (doubt == QLatin1String("short"))
            barrier.setData(QModbusDataUnit::HoldingRegisters, LoopBWord, on ? 0x1000 : 0);
        else if (doubt == QLatin1String("error"))
            barrier.setData(QModbusDataUnit::HoldingRegisters, LoopBWord, on ? 0x8000 : 0);
        else if (doubt == QLatin1String("board"))
            mRig->gpio().fail(LoopPin, on ? QStringList{QStringLiteral("get-level")} : QStringList());
        else if (on)
            barrier.disconnectDevice();
        else
            QVERIFY(barrier.connectDevice());
    };
    loop(true);
    emit terminal.button()->pressed();
    // Seen by the terminal before the bound comes: the barrier's words come with
    // its slow poll. A link down from the start would keep the boom shut, and an
    // unread loop would keep the card inside.
    const bool linkDown = doubt == QLatin1String("link");
    const bool unread = doubt == QLatin1String("board");
    if (!linkDown && !unread) {
        hold(true);
        QVERIFY(waitFor(
            [&]() {
                const manager::Barrier* link = terminal.barrier();
                return !link->loopDoubt().isEmpty() || link->loopA() || !terminal.loop()->isKnown();
            },
            Timeouts::Settle));
    }
    QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
    QVERIFY(!mRig->cards().take().isEmpty());
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) == 1; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    if (unread) {
        // The truck drives off while the board cannot read the loop.
        hold(true);
        QVERIFY(waitFor([&]() { return !terminal.loop()->isKnown(); }, Timeouts::Settle));
        mRig->gpio().setLevel(LoopPin, 0);
    } else {
        loop(false);
    }
    if (linkDown)
        hold(true);
    const QString held = QStringLiteral("Barrier held open : ") + reason;
    QVERIFY2(waitFor([&]() { return terminal.reason() == held; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QCOMPARE(Terminal::stateToStr(terminal.state()), QStringLiteral("Busy"));
    QCOMPARE(Session::stateToStr(session()->state()), QStringLiteral("Exit"));
    QCOMPARE(commands(BarrierPeer::Close), 0);
    QCOMPARE(mLog->containing(QStringLiteral("waiting for the lane to clear (") + reason + ")").size(), 1);

    hold(false);
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Close) == 1; }, Timeouts::Round));
    QCOMPARE(received(uuid), QStringList{QStringLiteral("ISSUANCE")});
    QVERIFY(idleAfter(uuid));
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
}

// A close the controller refuses is asked again; until the boom is down the
// terminal does not offer itself as Ready.
void TestBoomSafety::refusedCloseRetried() {
    QVERIFY(start(EntryModel));
    Terminal& terminal = mRig->terminal();
    mRefuseCloses = 2;
    mCloseLowers = false;
    loop(true);
    emit terminal.button()->pressed();
    QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
    QVERIFY(!mRig->cards().take().isEmpty());
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) == 1; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    loop(false);

    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Close) == 3; }, Timeouts::Settle));
    QCOMPARE(mLog->containing(QStringLiteral("ERROR: Failed to send Barrier close command")).size(), 2);
    QCOMPARE(received(uuid), QStringList{QStringLiteral("ISSUANCE")});
    // The controller took the close, but the boom still stands open: the
    // terminal goes on closing it, and no passage starts under it.
    QTest::qWait(200);
    QCOMPARE(Terminal::stateToStr(terminal.state()), QStringLiteral("Busy"));
    QCOMPARE(terminal.reason(), QStringLiteral("Barrier open"));
    QCOMPARE(session()->state(), Session::Stopped);
    QVERIFY(commands(BarrierPeer::Close) > 3);
    QVERIFY(mLog->count(QStringLiteral("[BoomCloser] WARN: Barrier open with no passage : closing it")) > 0);
    mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QVERIFY(waitFor([&]() { return session()->state() == Session::Idle; }, Timeouts::Settle));
}

void TestBoomSafety::boundEndsAPassageThatNeverOpened_data() {
    QTest::addColumn<QString>("model");
    // The controller refuses every open; otherwise it takes them and leaves the boom down.
    QTest::addColumn<bool>("refused");
    // The boom rises after all once the passage has ended.
    QTest::addColumn<bool>("risesLater");
    QTest::addColumn<QString>("cardFate");

    QTest::newRow("entry, opens refused") << EntryModel << true << false << "handed over";
    QTest::newRow("entry, open taken, boom stays down") << EntryModel << false << false << "handed over";
    QTest::newRow("exit, open taken, boom stays down") << ExitModel << false << false << "kept";
    QTest::newRow("exit, boom rises after the passage") << ExitModel << false << true << "kept";
}

// The controller refuses every open, or takes it and never moves the boom,
// while the truck waits at it with its card; its status word says the boom is
// down throughout. The driver is never told to go. At the bound the boom is not
// closed onto the truck nor the lane held for it: the passage fails, its report
// naming the card, and lets no truck into the next zone. A boom that rises
// after all stands open with no passage and is closed by the lane's rule.
void TestBoomSafety::boundEndsAPassageThatNeverOpened() {
    QFETCH(QString, model);
    QFETCH(bool, refused);
    QFETCH(bool, risesLater);
    QFETCH(QString, cardFate);

    QVERIFY(start(model));
    Terminal& terminal = mRig->terminal();
    mRefuseOpens = refused;
    mBoomStays = !refused;
    QSignalSpy finished(&terminal, &Terminal::sessionFinished);
    loop(true);
    QString card;
    if (model == EntryModel) {
        emit terminal.button()->pressed();
        QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
        card = mRig->cards().take();
    } else {
        mRig->config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("false"));
        QVERIFY(mRig->cards().insert(true));
        QVERIFY(waitFor([&]() { return mEntered.contains(Session::Exit); }, Timeouts::Settle));
        card = mLastCard;
    }
    QVERIFY(!card.isEmpty());
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) > 0; }, Timeouts::Settle));
    const QString uuid = session()->uuid();

    QCOMPARE(received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
    QCOMPARE(mRig->backOffice().details(uuid),
             QStringList{QStringLiteral("Barrier did not open : card %1 %2").arg(card, cardFate)});
    QCOMPARE(mFailures, QStringList{QStringLiteral("Barrier did not open")});
    QVERIFY(!mToldToGo);
    QVERIFY(!mEntered.contains(Session::PostExit));
    QCOMPARE(mLog->containing(QStringLiteral("boom reported down, not closing onto the lane (vehicle on the "
                                             "loop)"))
                 .size(),
             1);
    QCOMPARE(mLog->containing(QStringLiteral("waiting for the lane to clear")).size(), 0);
    QCOMPARE(commands(BarrierPeer::Close), 0);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), false);
    // No open is asked for the finished passage any more; the truck still on
    // the loop may begin the next one.
    const int opens = commands(BarrierPeer::Open);
    QVERIFY(waitFor([&]() { return session()->uuid() != uuid; }, Timeouts::Settle));
    QCOMPARE(commands(BarrierPeer::Open), opens);

    // The truck backs off; the boom may rise once it is gone.
    loop(false);
    if (risesLater) {
        QVERIFY(waitFor([&]() { return session()->state() == Session::Idle; }, Timeouts::Settle));
        mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::OpenBit);
        QVERIFY(waitFor([&]() { return commands(BarrierPeer::Close) == 1; }, Timeouts::Settle));
        QVERIFY(mLog->count(QStringLiteral("[BoomCloser] WARN: Barrier open with no passage : closing it")) >
                0);
    }
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QCOMPARE(commands(BarrierPeer::Open), opens);
}

// The driver took the card, then the truck left before the boom opened: the
// record says that the driver holds the card, from the moment the passage
// fails (a stop or a crash then books that reservation) to the final report.
void TestBoomSafety::cardHolderOnRecordAfterAFailure() {
    QVERIFY(start(EntryModel));
    Terminal& terminal = mRig->terminal();
    mRefuseOpens = true;
    QString reserved;
    const QMetaObject::Connection watch =
        connect(session(), &Session::stateChanged, this, [&](Session::State, Session::State now) {
            if (now != Session::Error)
                return;
            for (const Backend::Transaction::Ptr& row : terminal.database()->transReserved()) {
                if (row->uuid() == session()->uuid())
                    reserved = row->errorDetails();
            }
        });
    mRig->gpio().setLevel(LoopPin, 1);
    QVERIFY(waitFor([&]() { return terminal.loop()->isOccupied(); }, Timeouts::Settle));
    emit terminal.button()->pressed();
    QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
    const QString uid = mRig->cards().take();
    QVERIFY(!uid.isEmpty());
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) > 0; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    mRig->gpio().setLevel(LoopPin, 0);

    QCOMPARE(received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
    disconnect(watch);
    const QString expected = QStringLiteral("Vehicle left : card %1 handed over").arg(uid);
    QCOMPARE(mFailures, QStringList{QStringLiteral("Vehicle left")});
    QCOMPARE(reserved, expected);
    QCOMPARE(storedDetails(uuid), expected);
}

void TestBoomSafety::cardNotCollectedOnRecord_data() {
    QTest::addColumn<QString>("model");
    // What becomes of the draw-back: done, failed once (a motor fault) with the
    // card left in the mouth, or failed as the driver pulls the card out.
    QTest::addColumn<QString>("drawBack");

    for (const QString& model : {EntryModel, ExitModel}) {
        const char* road = model == EntryModel ? "entry, issued card" : "exit, card written for return";
        QTest::addRow("%s drawn back", road) << model << "done";
        QTest::addRow("%s stuck in the mouth", road) << model << "stuck";
        QTest::addRow("%s pulled as it is drawn back", road) << model << "pulled";
        // It cannot be drawn back at all, until an operator takes it out.
        QTest::addRow("%s stuck until cleared by hand", road) << model << "cleared";
    }
}

// A card offered in WaitCollect that its driver leaves in the mouth past the
// collection time is drawn back into the box: the record says the card is
// going there before it moves, and the report says it is there once it is. A
// card the dispenser fails to draw back keeps the terminal out of order while
// it is tried again, and is on record once, where it ended; one the driver
// pulls as it is drawn back is on record as the driver's. Whatever happened,
// the terminal that says Ready serves the next truck with a card of its own.
void TestBoomSafety::cardNotCollectedOnRecord() {
    QFETCH(QString, model);
    QFETCH(QString, drawBack);
    const bool exit = model == ExitModel;

    QVERIFY(cardOfferedAndLeft(model));
    Terminal& terminal = mRig->terminal();
    // The passage's card and its row as stored each time the dispenser is told to draw it back.
    struct Watch {
        QString uid;
        QString uuid;
        QStringList atDrawBack;
        int faults = 0;
        bool pull = false;
    };
    const auto watch = std::make_shared<Watch>();
    const bool cleared = drawBack == QLatin1String("cleared");
    watch->faults = drawBack == QLatin1String("stuck") ? 1 : cleared ? 1000 : 0;
    watch->pull = drawBack == QLatin1String("pulled");
    mRig->cards().setFailHook([this, watch](const QString& command) {
        if (command != QLatin1String("accept") || watch->uid.isEmpty() ||
            mRig->cards().mouthUid() != watch->uid)
            return QString();
        watch->atDrawBack << storedDetails(watch->uuid);
        if (watch->pull)
            mRig->cards().take();
        if (watch->faults == 0)
            return QString();
        --watch->faults;
        return QStringLiteral("Motor fault");
    });
    const int boxBefore = terminal.storageBox()->count();
    truckTakesItsTurn(exit);
    if (QTest::currentTestFailed())
        return;
    watch->uuid = session()->uuid();
    watch->uid = mRig->cards().mouthUid();
    const QString uid = watch->uid;

    if (drawBack == QLatin1String("stuck") || cleared) {
        // Out of order with the reason while the card hangs in the mouth, the
        // passage's report held until the card's fate is known.
        QVERIFY(waitFor(
            [&]() {
                return terminal.state() == Terminal::Error &&
                       terminal.reason().startsWith(QLatin1String("Card not taken back"));
            },
            Timeouts::Settle));
        QCOMPARE(mRig->cards().mouthUid(), uid);
        QVERIFY(mRig->backOffice().received(watch->uuid).isEmpty());
        QVERIFY2(storedDetails(watch->uuid).contains(QLatin1String(" : Card keep failed : ")),
                 qPrintable(storedDetails(watch->uuid)));
        QCOMPARE(session()->state(), Session::Stopped);
        if (cleared) {
            // Tried again, still failing: the same report, the terminal still out of order.
            QVERIFY(waitFor([&]() { return watch->atDrawBack.size() >= 2; }, Timeouts::Round));
            QCOMPARE(terminal.state(), Terminal::Error);
            mRig->cards().clear();
        }
    }
    // Tried again by the terminal once the fault is gone.
    QVERIFY(waitFor([&]() { return !mRig->backOffice().received(watch->uuid).isEmpty(); }, Timeouts::Round));
    QCOMPARE(mFailures, QStringList{QStringLiteral("Card not collected")});
    QVERIFY(!watch->atDrawBack.isEmpty());
    QCOMPARE(watch->atDrawBack.first(),
             QStringLiteral("Card not collected : card %1 going into the box").arg(uid));
    const QString final =
        watch->pull ? QStringLiteral("Card taken as it was drawn back : card %1 handed over").arg(uid)
        : cleared   ? mRig->backOffice().details(watch->uuid).value(0)
                    : QStringLiteral("Card not collected : card %1 kept in the box").arg(uid);
    if (cleared) {
        QVERIFY2(
            final.startsWith(QStringLiteral("Card not collected : card %1 going into the box : Card keep "
                                            "failed : ")
                                 .arg(uid)) &&
                final.endsWith(QLatin1String(" : card no longer in the machine")),
            qPrintable(final));
    }
    QVERIFY(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Round));
    QCOMPARE(mRig->backOffice().received(watch->uuid), QStringList{QStringLiteral("ERROR_REPORT")});
    QCOMPARE(mRig->backOffice().details(watch->uuid), QStringList{final});
    QCOMPARE(storedDetails(watch->uuid), final);
    QVERIFY(mRig->cards().pathFree() || !exit);
    QCOMPARE(terminal.storageBox()->count(), boxBefore + (watch->pull || cleared ? 0 : 1));
    QCOMPARE(commands(BarrierPeer::Open), 0);
    if (!watch->pull && !cleared)
        QCOMPARE(watch->atDrawBack.size(), drawBack == QLatin1String("stuck") ? 2 : 1);

    // The next truck is served, with a card of its own.
    loop(false);
    QVERIFY(waitFor([&]() { return session()->state() == Session::Idle && session()->uuid() != watch->uuid; },
                    Timeouts::Settle));
    nextTruckGetsItsOwnCard(exit, uid);
    QVERIFY(!mRig->cards().take().isEmpty());
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) == 1; }, Timeouts::Settle));
    drivesThrough();
}

void TestBoomSafety::killedWhileTheCardIsDrawnBack_data() {
    QTest::addColumn<QString>("model");
    // Where the card is when the program starts again.
    QTest::addColumn<QString>("found");

    for (const QString& model : {EntryModel, ExitModel}) {
        const char* road = model == EntryModel ? "entry" : "exit";
        QTest::addRow("%s, taken while the program is down", road) << model << "gone";
        QTest::addRow("%s, still in the mouth", road) << model << "mouth";
        // Drawn in by the next start, which goes down again before the card is in the box.
        QTest::addRow("%s, drawn in by a start killed in turn", road) << model << "reader";
    }
}

// The program goes down as it tells the dispenser to draw back a card not
// collected, before the card has moved. The passage's row says the card was
// going into the box, and the next start completes that one row from where it
// finds the card: kept in the box under it, or no longer in the machine. A
// card the start drew in and had not kept when it went down in turn is not
// the card prepared for the next truck.
void TestBoomSafety::killedWhileTheCardIsDrawnBack() {
    QFETCH(QString, model);
    QFETCH(QString, found);
    const bool exit = model == ExitModel;

    QVERIFY(cardOfferedAndLeft(model));
    struct Watch {
        QString uid;
        QString uuid;
        QString atDrawBack;
        bool killed = false;
        int startsToKill = 0;
    };
    const auto watch = std::make_shared<Watch>();
    // The first draw-back of the card ends the program before the dispenser
    // carries it out; with "reader", the next start's drop of it does too.
    watch->startsToKill = found == QLatin1String("reader") ? 1 : 0;
    mRig->cards().setFailHook([this, watch](const QString& command) {
        if (watch->uid.isEmpty())
            return QString();
        if (command == QLatin1String("accept") && !watch->killed && mRig->cards().mouthUid() == watch->uid) {
            watch->atDrawBack = storedDetails(watch->uuid);
            watch->killed = true;
            mRig->crash();
            return QStringLiteral("Program gone");
        }
        if (command == QLatin1String("dispose") && watch->startsToKill > 0 && mRig->isUp() &&
            mRig->cards().readerUid() == watch->uid) {
            --watch->startsToKill;
            mRig->crash();
            return QStringLiteral("Program gone");
        }
        return QString();
    });
    truckTakesItsTurn(exit);
    if (QTest::currentTestFailed())
        return;
    watch->uuid = session()->uuid();
    watch->uid = mRig->cards().mouthUid();
    const QString uid = watch->uid;
    QVERIFY(waitFor([&]() { return watch->killed; }, Timeouts::Settle));
    QCOMPARE(watch->atDrawBack, QStringLiteral("Card not collected : card %1 going into the box").arg(uid));
    QCOMPARE(mRig->cards().mouthUid(), uid);
    if (found == QLatin1String("gone"))
        QCOMPARE(mRig->cards().take(), uid);
    // The truck has gone by the time the program is back.
    mRig->gpio().setLevel(LoopPin, 0);

    mRig->relaunch(delays());
    if (found == QLatin1String("reader")) {
        QVERIFY(waitFor([&]() { return !mRig->isUp(); }, Timeouts::Round));
        QCOMPARE(mRig->cards().readerUid(), uid);
        mRig->relaunch(delays());
    }
    QVERIFY(waitFor([&]() { return !mRig->backOffice().received(watch->uuid).isEmpty(); }, Timeouts::Round));
    const QString final = found == QLatin1String("gone")
                              ? QStringLiteral("Card not collected : card %1 going into the box : card no "
                                               "longer in the machine")
                                    .arg(uid)
                              : QStringLiteral("Card not collected : card %1 kept in the box").arg(uid);
    QCOMPARE(mRig->backOffice().details(watch->uuid), QStringList{final});
    QVERIFY(waitFor([&]() { return mRig->terminal().state() == Terminal::Ready; }, Timeouts::Round));
    // One report for the card, never a second one by the start.
    QCOMPARE(mRig->backOffice().detailsOfCard(uid), QStringList{final});
    QVERIFY(mRig->cards().pathFree() || (!exit && mRig->cards().readerUid() != uid));

    nextTruckGetsItsOwnCard(exit, uid);
}

void TestBoomSafety::noOfferNoOpenWhileLoopUnread_data() {
    QTest::addColumn<QString>("model");
    // Whether the board reads the loop again while the truck still stands there.
    QTest::addColumn<bool>("readAgain");

    QTest::newRow("entry offer, truck gone unseen") << EntryModel << false;
    QTest::newRow("entry offer, truck read again") << EntryModel << true;
    QTest::newRow("exit open, truck gone unseen") << ExitModel << false;
    QTest::newRow("exit open, truck read again") << ExitModel << true;
}

// The board stops reading the loop under a standing truck, which then drives
// off unseen, or stays and is read again: the card goes to the mouth and the
// boom opens only for a vehicle known on the loop.
void TestBoomSafety::noOfferNoOpenWhileLoopUnread() {
    QFETCH(QString, model);
    QFETCH(bool, readAgain);
    const bool entry = model == EntryModel;

    QVERIFY(start(model));
    mRig->config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("false"));
    // Lost for less than the settle when the passage asks: the terminal stays in service.
    mRig->terminal().setLoopSettleMsec(Timeouts::Round * 6);
    // Read again well within the wait for a vehicle, also on a busy machine:
    // the truck that stayed is served.
    if (readAgain) {
        Engine::Delays waitLonger = delays();
        waitLonger.vehicleLeftGraceMsec = Timeouts::Prompt;
        mRig->terminal().engine()->setDelays(waitLonger);
    }
    watchMouth();
    loop(true);
    loopUnread(true);
    if (!readAgain)
        mRig->gpio().setLevel(LoopPin, 0);
    if (entry)
        emit mRig->terminal().button()->pressed();
    else
        QVERIFY(mRig->cards().insert(true));
    const Session::State waits = entry ? Session::WaitCollect : Session::Exit;
    QVERIFY(waitFor([&]() { return session()->state() == waits; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    QTest::qWait(GraceMsec / 4);
    QVERIFY2(!mShown && !mRig->cards().mouthHasCard(), "a card went to the mouth with the loop unread");
    QCOMPARE(commands(BarrierPeer::Open), 0);

    if (readAgain) {
        loopUnread(false);
        if (entry) {
            QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
            QVERIFY(!mRig->cards().take().isEmpty());
        }
        QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) == 1; }, Timeouts::Settle));
        drivesThrough();
        QCOMPARE(received(uuid), QStringList{entry ? QStringLiteral("ISSUANCE") : QStringLiteral("SCAN")});
    } else {
        QVERIFY(waitFor([&]() { return !mFailures.isEmpty(); }, Timeouts::Settle));
        // The passage never knew its truck on the loop.
        QCOMPARE(mFailures, QStringList{QStringLiteral("Vehicle not seen (loop reading unknown)")});
        QCOMPARE(received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
        QVERIFY(!mShown);
        QCOMPARE(commands(BarrierPeer::Open), 0);
        loopUnread(false);
    }
    QVERIFY(idleAfter(uuid));
}

void TestBoomSafety::handBackOnlyToAVehicle_data() {
    // When the truck leaves: -1 never; 0 while the bus is asked; 1 once its card is offered back.
    QTest::addColumn<int>("leaves");
    QTest::addColumn<bool>("handedBack");

    QTest::newRow("truck stays") << -1 << true;
    QTest::newRow("truck leaves while the bus is asked") << 0 << false;
    QTest::newRow("truck leaves from its offered card") << 1 << false;
}

// The bus refuses the exit: the card goes back only to a vehicle on the loop,
// and otherwise into the box, named in the report, never left in the mouth for
// the next driver.
void TestBoomSafety::handBackOnlyToAVehicle() {
    QFETCH(int, leaves);
    QFETCH(bool, handedBack);

    QVERIFY(start(ExitModel));
    mRig->esb().permission = [](const QJsonObject&) {
        return HttpResponder::Reply{
            200, {{"code", "DENY"}, {"descr", "Not allowed"}, {"cardReturn", false}}, GraceMsec, true};
    };
    watchMouth();
    loop(true);
    QVERIFY(mRig->cards().insert(true));
    QVERIFY(waitFor([&]() { return session()->state() == Session::Permission; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    const QString card = session()->cardId();
    const int boxBefore = mRig->terminal().storageBox()->count();
    if (leaves == 0)
        loop(false);
    if (leaves == 1) {
        QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
        loop(false);
    }
    if (handedBack) {
        QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
        QCOMPARE(mRig->cards().take(), card);
        loop(false);
        QCOMPARE(received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
        QCOMPARE(mRig->backOffice().details(uuid), QStringList{QStringLiteral("Not allowed")});
    } else {
        QCOMPARE(received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
        QCOMPARE(mRig->backOffice().details(uuid),
                 QStringList{QStringLiteral("Not allowed : card %1 kept in the box").arg(card)});
        QVERIFY(!mRig->cards().mouthHasCard());
        QVERIFY(waitFor([&]() { return mRig->terminal().storageBox()->count() == boxBefore + 1; },
                        Timeouts::Settle));
        QCOMPARE(mShown, leaves == 1);
    }
    QVERIFY(idleAfter(uuid));
    QCOMPARE(commands(BarrierPeer::Open), 0);
}

void TestBoomSafety::openCarriedOutAnswerLost_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("unanswered");
    QTest::addColumn<bool>("drivesThrough");
    // The controller lowers the boom behind the truck before the link is back:
    // the terminal never reads it up.
    QTest::addColumn<bool>("lowered");

    QTest::newRow("error answers, truck waits for the bound") << EntryModel << false << false << false;
    QTest::newRow("error answers, truck drives through") << EntryModel << false << true << false;
    QTest::newRow("no answer, truck drives through") << EntryModel << true << true << false;
    QTest::newRow("no answer, boom lowered behind the truck") << EntryModel << true << true << true;
    QTest::newRow("exit: no answer, boom lowered behind the truck") << ExitModel << true << true << true;
}

// The controller raises the boom for every open but answers with an error, or
// raises it and the link drops before the answer (the controller's words come
// again only after a reconnection): the boom is closed by the lane's rule,
// whether the truck waits for the bound or drives through at once, and the
// passage is booked as through: the controller reported the boom open, or the
// link was down for part of the time since the open.
void TestBoomSafety::openCarriedOutAnswerLost() {
    QFETCH(QString, model);
    QFETCH(bool, unanswered);
    QFETCH(bool, drivesThrough);
    QFETCH(bool, lowered);

    QVERIFY(start(model));
    Terminal& terminal = mRig->terminal();
    mOpenFails = !unanswered;
    mOpensUnanswered = unanswered ? 1 : 0;
    if (unanswered)
        terminal.barrier()->setReconnectDelay(3 * GraceMsec);
    loop(true);
    if (model == EntryModel) {
        emit terminal.button()->pressed();
        QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
        QVERIFY(!mRig->cards().take().isEmpty());
    } else {
        mRig->config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("false"));
        QVERIFY(mRig->cards().insert(true));
    }
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) > 0; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    // The controller's status shows the boom up; with the link down, only later.
    if (!unanswered)
        QVERIFY(waitFor([&]() { return terminal.barrier()->isOpen(); }, Timeouts::Settle));
    if (!drivesThrough) {
        QVERIFY(waitFor(
            [&]() { return terminal.reason() == QLatin1String("Barrier held open : vehicle on the loop"); },
            Timeouts::Settle));
        QCOMPARE(commands(BarrierPeer::Close), 0);
    }
    if (lowered) {
        this->drivesThrough(false);
        QVERIFY(!terminal.barrier()->statusRead());
    } else {
        loop(false);
    }

    const QString passed = model == EntryModel ? QStringLiteral("ISSUANCE") : QStringLiteral("SCAN");
    QCOMPARE(received(uuid), QStringList{passed});
    QVERIFY(commands(BarrierPeer::Close) >= 1);
    QCOMPARE(mLog->containing(QStringLiteral("boom never opened")).size(), 0);
    QCOMPARE(mFailures, QStringList());
    // Told to go once the boom was read up, whatever the open's answer; never
    // for a boom the terminal did not see rise.
    QCOMPARE(mToldToGo, !lowered);
    QVERIFY(idleAfter(uuid));
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
}

void TestBoomSafety::boomReadDownAfterTheLinkDropped_data() {
    QTest::addColumn<QString>("model");
    // What the loop under the waiting truck reads meanwhile: occupied at every
    // step, free for a moment, or unreadable for a moment or until the end.
    QTest::addColumn<QString>("loopMeanwhile");
    QTest::addColumn<QString>("booked");

    QTest::newRow("entry, truck on the loop throughout") << EntryModel << "occupied"
                                                         << "Barrier did not open : card %1 handed over";
    QTest::newRow("exit, truck on the loop throughout") << ExitModel << "occupied"
                                                        << "Barrier did not open : card %1 kept";
    QTest::newRow("entry, truck off the loop and back") << EntryModel << "free a moment"
                                                        << "ISSUANCE";
    QTest::newRow("exit, truck off the loop and back") << ExitModel << "free a moment"
                                                       << "SCAN";
    QTest::newRow("entry, loop unread a moment") << EntryModel << "unread a moment"
                                                 << "ISSUANCE";
    QTest::newRow("exit, loop unread") << ExitModel << "unread"
                                       << "SCAN";
}

// The controller takes the open and the link drops before its answer; back
// past the bound, it reads the boom down, the truck still waiting at it.
// Nothing is to be closed, and the lane is not held for a truck that waits for
// the boom to rise: the passage ends at once. A truck read on the loop at every
// step since the open cannot have gone through, whatever the controller did
// unseen: the passage failed as one whose boom never rose over a link that
// stayed up, its report naming the card, the next zone left free. Once the
// loop was free or unread for a moment, the truck may have gone through and
// another come: the passage is booked as through.
void TestBoomSafety::boomReadDownAfterTheLinkDropped() {
    QFETCH(QString, model);
    QFETCH(QString, loopMeanwhile);
    QFETCH(QString, booked);

    QVERIFY(start(model));
    Terminal& terminal = mRig->terminal();
    mOpensUnanswered = 1;
    mBoomStays = true;
    terminal.barrier()->setReconnectDelay(3 * ExitBoundMsec);
    QSignalSpy finished(&terminal, &Terminal::sessionFinished);
    loop(true);
    QString card;
    if (model == EntryModel) {
        emit terminal.button()->pressed();
        QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
        card = mRig->cards().take();
    } else {
        mRig->config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("false"));
        QVERIFY(mRig->cards().insert(true));
        QVERIFY(waitFor([&]() { return mEntered.contains(Session::Exit); }, Timeouts::Settle));
        card = mLastCard;
    }
    QVERIFY(!card.isEmpty());
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) > 0; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    if (loopMeanwhile == QLatin1String("free a moment")) {
        loop(false);
        loop(true);
    }
    if (loopMeanwhile.startsWith(QLatin1String("unread")))
        loopUnread(true);
    if (loopMeanwhile == QLatin1String("unread a moment"))
        loopUnread(false);
    const QString why = loopMeanwhile == QLatin1String("unread") ? QStringLiteral("loop reading unknown")
                                                                 : QStringLiteral("vehicle on the loop");
    if (loopMeanwhile != QLatin1String("unread"))
        loop(true);
    QVERIFY(waitFor([&]() { return terminal.reason() == QStringLiteral("Barrier held open : ") + why; },
                    Timeouts::Settle));

    const bool through = !booked.contains(QLatin1Char(' '));
    QCOMPARE(received(uuid), QStringList{through ? booked : QStringLiteral("ERROR_REPORT")});
    if (!through) {
        QCOMPARE(mRig->backOffice().details(uuid), QStringList{booked.arg(card)});
        QCOMPARE(mFailures, QStringList{QStringLiteral("Barrier did not open")});
    } else {
        QCOMPARE(mFailures, QStringList());
    }
    QCOMPARE(mLog->containing(QStringLiteral("boom reported down, not closing onto the lane (%1)").arg(why))
                 .size(),
             1);
    QCOMPARE(commands(BarrierPeer::Close), 0);
    QVERIFY(terminal.laneHold().isEmpty());
    QVERIFY(!mToldToGo);
    QVERIFY(waitFor([&]() { return !finished.isEmpty(); }, Timeouts::Settle));
    QCOMPARE(finished.first().first().toBool(), through);
    // The truck backs off; the next one finds the terminal in service.
    if (loopMeanwhile == QLatin1String("unread"))
        loopUnread(false);
    loop(false);
    QVERIFY(idleAfter(uuid));
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QCOMPARE(commands(BarrierPeer::Close), 0);
}

void TestBoomSafety::controllerGoneBeforeKeep_data() {
    QTest::addColumn<QString>("model");
    QTest::newRow("exit: link gone while the bus is asked") << ExitModel;
    QTest::newRow("entry: link gone before the button") << EntryModel;
}

// The controller goes off the network after the passage began and before its
// card is committed (kept in the box, or written for the driver): no open
// could be sent, so the passage fails as a refusal does. The exit hands the
// card back to the truck on the loop, the entry keeps its card inside; the
// report names the barrier, and no "Thank you" is shown.
void TestBoomSafety::controllerGoneBeforeKeep() {
    QFETCH(QString, model);

    QVERIFY(start(model));
    Terminal& terminal = mRig->terminal();
    const auto goAway = [&]() {
        mRig->barrier().goAway();
        QVERIFY(waitFor([&]() { return !terminal.barrier()->statusRead(); }, Timeouts::Settle));
    };
    mRig->config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("false"));
    // The controller is gone by the time the bus grants the exit.
    mRig->esb().permission = [&](const QJsonObject&) {
        goAway();
        return HttpResponder::Reply{
            200, {{"code", "OPEN"}, {"descr", "Granted"}, {"cardReturn", false}}, 0, true};
    };
    watchMouth();
    const int boxBefore = terminal.storageBox()->count();
    loop(true);
    QString card;
    if (model == ExitModel) {
        QVERIFY(mRig->cards().insert(true));
        QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
        card = mRig->cards().take();
        QVERIFY(!card.isEmpty());
    } else {
        QVERIFY(waitFor([&]() { return session()->state() == Session::WaitUser; }, Timeouts::Settle));
        goAway();
        emit terminal.button()->pressed();
    }
    const QString uuid = session()->uuid();

    QCOMPARE(received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
    QCOMPARE(mRig->backOffice().details(uuid), QStringList{QStringLiteral("Barrier inactive")});
    QCOMPARE(mFailures, QStringList{QStringLiteral("Barrier inactive")});
    QVERIFY(!mEntered.contains(Session::Exit));
    QVERIFY(!mEntered.contains(Session::PostExit));
    if (model == ExitModel) {
        QCOMPARE(card, mLastCard);
        QCOMPARE(terminal.storageBox()->count(), boxBefore);
    } else {
        QVERIFY(!mShown);
    }
    QCOMPARE(commands(BarrierPeer::Open), 0);
    QVERIFY2(waitFor(
                 [&]() {
                     return !session()->inProgress() &&
                            terminal.reason() == QLatin1String("Barrier inactive");
                 },
                 Timeouts::Settle),
             qPrintable(terminal.reason()));
    QVERIFY(mRig->barrier().comeBack());
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
}

void TestBoomSafety::controllerGoneBeforeOpen_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("truckLeaves");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("cardFate");

    QTest::newRow("entry, truck waits at the boom") << EntryModel << false << "Barrier inactive"
                                                    << "handed over";
    QTest::newRow("entry, truck leaves first") << EntryModel << true << "Vehicle left"
                                               << "handed over";
    QTest::newRow("exit, truck waits at the boom") << ExitModel << false << "Barrier inactive"
                                                   << "kept";
}

// The controller goes off the network once the card is the driver's or kept in
// the box, before the open: every open is refused before it leaves the
// terminal, so none counts as sent. After a few refusals the passage ends as
// failed, not at the exit bound nor as a passage that went through, with the
// card's fate on record; a truck that left first fails "Vehicle left". The lane
// is not held for a boom that never rose, and the terminal is out of order
// until the controller is back.
void TestBoomSafety::controllerGoneBeforeOpen() {
    QFETCH(QString, model);
    QFETCH(bool, truckLeaves);
    QFETCH(QString, failure);
    QFETCH(QString, cardFate);

    QVERIFY(start(model));
    Terminal& terminal = mRig->terminal();
    const auto goAway = [&]() {
        mRig->barrier().goAway();
        QVERIFY(waitFor([&]() { return !terminal.barrier()->statusRead(); }, Timeouts::Settle));
    };
    mRig->config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("false"));
    loop(true);
    QString card;
    if (model == EntryModel) {
        emit terminal.button()->pressed();
        QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
        goAway();
        // Off the loop while its card is offered: the grace runs, and the card is taken within it.
        if (truckLeaves)
            loop(false);
        card = mRig->cards().take();
    } else {
        // The controller goes as the dispenser puts the card into the box.
        mRig->cards().setFailHook([&](const QString& command) {
            if (command == QLatin1String("dispose"))
                goAway();
            return QString();
        });
        QVERIFY(mRig->cards().insert(true));
        QVERIFY(waitFor([&]() { return mEntered.contains(Session::Exit); }, Timeouts::Settle));
        card = mLastCard;
    }
    QVERIFY(!card.isEmpty());
    const QString uuid = mLastUuid;

    QCOMPARE(received(uuid), QStringList{QStringLiteral("ERROR_REPORT")});
    QCOMPARE(mFailures, QStringList{failure});
    QCOMPARE(mRig->backOffice().details(uuid),
             QStringList{QStringLiteral("%1 : card %2 %3").arg(failure, card, cardFate)});
    QVERIFY(!mEntered.contains(Session::PostExit));
    // Never told to go while the opens were refused; the passage ends on its failure.
    QVERIFY(!mToldToGo);
    QCOMPARE(mEntered.mid(mEntered.lastIndexOf(Session::Exit) + 1).value(0), Session::Error);
    QCOMPARE(mLog->containing(QStringLiteral("boom never opened")).size(), 0);
    QCOMPARE(commands(BarrierPeer::Open), 0);
    QCOMPARE(mLog->containing(QStringLiteral("waiting for the lane to clear")).size(), 0);
    // Out of order while the controller stays away, Ready again once it is back.
    QVERIFY2(waitFor(
                 [&]() {
                     return !session()->inProgress() && terminal.state() == Terminal::Error &&
                            terminal.reason() == QLatin1String("Barrier inactive");
                 },
                 Timeouts::Settle),
             qPrintable(terminal.reason()));
    loop(false);
    QVERIFY(mRig->barrier().comeBack());
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QCOMPARE(commands(BarrierPeer::Open), 0);
}

void TestBoomSafety::movingBoomIsNotDown_data() {
    QTest::addColumn<unsigned>("word");

    QTest::newRow("opening") << (BarrierPeer::ReadyBit | BarrierPeer::OpeningBit | (40u << 24));
    QTest::newRow("closing") << (BarrierPeer::ReadyBit | BarrierPeer::ClosingBit | (40u << 24));
    QTest::newRow("no position") << BarrierPeer::ReadyBit;
}

// A status word without the closed bit says the boom is not down, whether it
// moves or stands where the controller does not say: no passage begins under
// it, and a passage whose open the controller refused is not ended as one
// whose boom never rose while the word says it moves.
void TestBoomSafety::movingBoomIsNotDown() {
    QFETCH(unsigned, word);

    QVERIFY(start(EntryModel));
    Terminal& terminal = mRig->terminal();
    mRefuseOpens = true;
    // At Idle, with a vehicle on loop A that keeps the lane from being closed:
    // the terminal holds the passages, and a truck that comes begins none.
    mRig->barrier().setData(QModbusDataUnit::HoldingRegisters, LoopAWord, 0x0001);
    mRig->barrier().setStatusWord(word);
    QVERIFY2(waitFor([&]() { return terminal.reason() == Terminal::BarrierOpen; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QSignalSpy began(session(), &Session::stateChanged);
    loop(true);
    emit terminal.button()->pressed();
    QTest::qWait(100);
    // Loop A came with the word that showed the boom up: nothing is closed onto it.
    QCOMPARE(commands(BarrierPeer::Close), 0);
    for (const QList<QVariant>& change : qAsConst(began))
        QVERIFY(change.at(1).value<Session::State>() != Session::DataCollect);
    loop(false);
    mRig->barrier().setData(QModbusDataUnit::HoldingRegisters, LoopAWord, 0);
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Close) >= 1; }, Timeouts::Settle));
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QVERIFY(waitFor([&]() { return session()->state() == Session::Idle; }, Timeouts::Settle));

    // In a passage: every open is refused, yet the word says the boom moves.
    loop(true);
    emit terminal.button()->pressed();
    QVERIFY(waitFor([&]() { return mRig->cards().mouthHasCard(); }, Timeouts::Settle));
    QVERIFY(!mRig->cards().take().isEmpty());
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) > 0; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    mRig->barrier().setStatusWord(word);
    QVERIFY(waitFor(
        [&]() { return terminal.reason() == QLatin1String("Barrier held open : vehicle on the loop"); },
        Timeouts::Settle));
    QCOMPARE(mLog->containing(QStringLiteral("Barrier never reported open")).size(), 0);
    loop(false);
    QCOMPARE(received(uuid), QStringList{QStringLiteral("ISSUANCE")});
    QVERIFY(commands(BarrierPeer::Close) >= 2);
    QCOMPARE(mLog->containing(QStringLiteral("Barrier never reported open")).size(), 0);
    QVERIFY(idleAfter(uuid));
}

// With a grace at or above the bound, the bound comes while the passage waits
// for its vehicle: the open that follows is bounded all the same.
void TestBoomSafety::boundSurvivesVehicleWait() {
    QVERIFY(start(ExitModel));
    Engine::Delays longGrace = delays();
    longGrace.vehicleLeftGraceMsec = 3 * ExitBoundMsec;
    mRig->terminal().engine()->setDelays(longGrace);
    mRig->config().set(QStringLiteral("terminal/cardReturnMode"), QStringLiteral("false"));
    QVERIFY(mRig->cards().insert(true));
    QVERIFY(waitFor([&]() { return session()->state() == Session::Exit; }, Timeouts::Settle));
    const QString uuid = session()->uuid();
    QTest::qWait(ExitBoundMsec * 3 / 2);
    loop(true);
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Open) == 1; }, Timeouts::Settle));
    // Through; the controller never reports the boom down.
    loop(false);
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Close) == 1; }, Timeouts::Settle));
    QCOMPARE(received(uuid), QStringList{QStringLiteral("SCAN")});
    QVERIFY(idleAfter(uuid));
}

// The program starts with the boom standing open (stopped or crashed in the
// middle of a passage): it is closed by the lane's rule, and no passage starts
// until it is down, whoever comes.
void TestBoomSafety::standingOpenClosedByTheRule() {
    mLog = std::make_unique<LogCapture>();
    mRig = std::make_unique<PassageRig>(EntryModel);
    QVERIFY(mRig->start(delays(), [this](Terminal&) {
        mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::OpenBit);
        mRig->barrier().setData(QModbusDataUnit::HoldingRegisters, LoopAWord, 0x0001);
        mRig->gpio().setLevel(LoopPin, 1);
        mRig->barrier().onCommand = [this](quint16 command) {
            mCommands << command;
        };
        mRig->barrier().refuse = [this](quint16 command) {
            if (command == BarrierPeer::Close)
                mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
            return false;
        };
    }));
    Terminal& terminal = mRig->terminal();
    QSignalSpy began(session(), &Session::stateChanged);
    QVERIFY(waitFor([&]() { return terminal.reason() == Terminal::BarrierOpen; }, Timeouts::Settle));
    QCOMPARE(Terminal::stateToStr(terminal.state()), QStringLiteral("Busy"));
    QVERIFY(waitFor(
        [&]() {
            return mLog->count(
                       QStringLiteral("[BoomCloser] WARN: Barrier open with no passage : waiting for the "
                                      "lane to clear (vehicle on the loop)")) == 1;
        },
        Timeouts::Settle));

    // The truck drives off the terminal's loop onto loop A: still no close.
    loop(false);
    QVERIFY(waitFor(
        [&]() {
            return mLog->count(
                       QStringLiteral("[BoomCloser] WARN: Barrier open with no passage : waiting for the "
                                      "lane to clear (vehicle on loop A)")) == 1;
        },
        Timeouts::Settle));
    QCOMPARE(commands(BarrierPeer::Close), 0);
    // A truck at the terminal meanwhile begins nothing.
    loop(true);
    QTest::qWait(100);
    QCOMPARE(session()->state(), Session::Stopped);
    loop(false);

    mRig->barrier().setData(QModbusDataUnit::HoldingRegisters, LoopAWord, 0);
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Close) == 1; }, Timeouts::Settle));
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
    QVERIFY(waitFor([&]() { return session()->state() == Session::Idle; }, Timeouts::Settle));
    for (const QList<QVariant>& change : qAsConst(began))
        QVERIFY(change.at(1).value<Session::State>() != Session::DataCollect);
}

void TestBoomSafety::standingOpenComingDownAskedOnce_data() {
    // Whether each status word read shows the boom a degree lower than the last.
    QTest::addColumn<bool>("moving");
    // The word the controller reports part of the way down; 0 for none.
    QTest::addColumn<unsigned>("halfway");
    // Whether the terminal asks for the close again.
    QTest::addColumn<bool>("askedAgain");

    QTest::newRow("coming down") << true << 0u << false;
    QTest::newRow("closing at the same angle") << false << 0u << true;
    QTest::newRow("stopped halfway") << true << (BarrierPeer::ReadyBit | (30u << 24)) << true;
}

// A boom standing open with no passage is closed; the controller takes the
// close and reports the boom coming down over many polls. The close is not
// asked again, nor logged again, while the boom is read moving down; a boom
// that stops short of down, or whose words say closing but show it no lower,
// is asked again.
void TestBoomSafety::standingOpenComingDownAskedOnce() {
    QFETCH(bool, moving);
    QFETCH(unsigned, halfway);
    QFETCH(bool, askedAgain);

    const unsigned comingDown = BarrierPeer::ReadyBit | BarrierPeer::ClosingBit | (90u << 24);
    mLog = std::make_unique<LogCapture>();
    mRig = std::make_unique<PassageRig>(EntryModel);
    QVERIFY(mRig->start(delays(), [this, comingDown, moving](Terminal& terminal) {
        mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::OpenBit);
        // A vehicle on loop A holds the close until the test looks: the boom
        // comes down a degree a read and stops a degree short of down, which a
        // start slow to settle after an early close would reach first.
        mRig->barrier().setData(QModbusDataUnit::HoldingRegisters, LoopAWord, 0x0001);
        // The boom a degree lower at each read of the controller's words.
        connect(terminal.barrier(), &manager::Barrier::statusWordRead, this, [this, moving]() {
            const unsigned word = mRig->barrier().statusWord();
            if (moving && (word & BarrierPeer::ClosingBit) && (word >> 24) > 1)
                mRig->barrier().setStatusWord(word - (1u << 24));
        });
        mRig->barrier().onCommand = [this](quint16 command) {
            mCommands << command;
        };
        // A close sets a boom that is not down in motion from the top.
        mRig->barrier().refuse = [this, comingDown](quint16 command) {
            if (command == BarrierPeer::Close && !(mRig->barrier().statusWord() & BarrierPeer::ClosedBit))
                mRig->barrier().setStatusWord(comingDown);
            return false;
        };
    }));
    Terminal& terminal = mRig->terminal();
    const QString closing = QStringLiteral("[BoomCloser] WARN: Barrier open with no passage : closing it");
    QSignalSpy reads(terminal.barrier(), &manager::Barrier::statusWordRead);
    const auto pollsPass = [&](int polls) {
        reads.clear();
        QVERIFY(waitFor([&]() { return reads.count() >= polls; }, Timeouts::Settle));
    };
    const QString laneHeld =
        QStringLiteral("[BoomCloser] WARN: Barrier open with no passage : waiting for the "
                       "lane to clear (vehicle on loop A)");
    QVERIFY(waitFor([&]() { return mLog->count(laneHeld) > 0; }, Timeouts::Settle));
    QCOMPARE(commands(BarrierPeer::Close), 0);
    // The lane clears: the close goes out from here, the test's polls counted from it.
    mRig->barrier().setData(QModbusDataUnit::HoldingRegisters, LoopAWord, 0);
    // A boom that does not move is asked again a few polls after the first
    // close, which may be before the test looks.
    QVERIFY(waitFor([&]() { return commands(BarrierPeer::Close) >= 1; }, Timeouts::Settle));
    // Many retries of the closer pass while the boom is read coming down.
    pollsPass(10);
    if (halfway != 0)
        mRig->barrier().setStatusWord(halfway);
    pollsPass(10);
    QCOMPARE(commands(BarrierPeer::Close) > 1, askedAgain);
    QCOMPARE(mLog->count(closing) > 1, askedAgain);
    QCOMPARE(Terminal::stateToStr(terminal.state()), QStringLiteral("Busy"));

    mRig->barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
    QVERIFY2(waitFor([&]() { return terminal.state() == Terminal::Ready; }, Timeouts::Settle),
             qPrintable(terminal.reason()));
}

QTEST_GUILESS_MAIN(TestBoomSafety)
#include "tst_boomsafety.moc"

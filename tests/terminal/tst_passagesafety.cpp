// Thousands of random but legal passages thrown at each engine of a real
// terminal, its peers in the test's own process: trucks that come, chatter on
// the loop, step off it and come back or leave for good in any state, the next
// truck behind them; buttons pressed and cards inserted with or without a truck
// on the loop; cards taken; barrier status words, and a boom that never reports
// closed; camera readings early, late or missing; the bus granting, refusing,
// failing or answering late; card commands failing; the next zone held by the
// last truck or by the neighbour's own passage; the program crashing, or
// stopped the orderly way, at any step, started again on the same database
// while the lane goes on; a stop decided at any step (as a signal or a held
// restart decides it), also just as a truck pulls on before its driver acts,
// while the next trucks keep coming, the program ending once the passage in
// progress has and the cards still in the machine are out; another process
// locking the database at any step
// and across a start. Around the boom and the card: a truck that leaves for
// good in any state (WaitCollect at the exit included), a stranger's truck that
// comes after a driver pressed the button or inserted a card without one, a
// close command the controller refuses, an open or close the controller
// carries out but answers with an error or not at all (the link dropping
// before the answer, the controller then off the network for a while and
// lowering the boom behind the truck meanwhile), a controller that takes every
// open and leaves the boom down, a controller gone before an
// open is sent, and loop readings (the
// terminal's input, the barrier's loops A and B) that go unknown or faulty while
// a truck stands, or while it drives on or off. The truck moves through the
// board's own input, read at the board's poll.
// After every sequence the rules a gate must never break are checked:
// - the barrier is opened only in Exit of the current passage, one whose
//   Permission found the next zone free, and at the exit only after the bus
//   granted it or while the bus is stopped; it is never closed onto a truck;
// - the passage's transaction is stored before the barrier first opens for it;
// - at the entry, a card presented in a passage is taken only in that passage
//   and only by that passage's driver;
// - every passage that reached Permission ends with exactly one transaction
//   (Issuance, Scan or ErrorReport, as it ended), and no other passage has one;
//   every passage that opened the barrier has exactly one row in terminal.db,
//   also across a crash, and the back office receives it as it ended;
// - a card offered in WaitCollect is taken only by the driver of the vehicle
//   that stood on the loop when it was offered;
// - the boom is commanded open, and a card offered, only with a vehicle known
//   on the loop (never while the loop reading is unknown), and commanded
//   closed only while every loop reading the terminal has is known, current,
//   healthy and free, and none the lane holds has been faulty for a poll;
// - the terminal is never Ready with the boom open and no passage running; a
//   boom the controller reports open with no passage running is closed by the
//   same rule, and no passage begins under it;
// - every card issued, kept or handed back, and every failure, has exactly one
//   stored record after a crash or a stop (the passage's report while the
//   barrier was never commanded open), sent once the database and the back
//   office allow; while the database is locked it is in the file beside it;
// - the session returns to Idle, also when everybody walks away, and a
//   passage ends within its bounds while the barrier controller is away;
// - a passage whose open the controller carried out while the link dropped
//   before the answer is booked as through (ISSUANCE or SCAN), unless its
//   truck stood on the loop from the open to the end (it went nowhere); one
//   whose boom the controller kept down ends all the same, the truck waiting at it;
// - a passage begins in DataCollect (or fails at once on an unreadable card),
//   its card is never replaced, and a running passage is never reset;
// - no passage begins once a stop is decided, and no card is taken in or
//   issued after it but by a passage that held a card or a press when it was
//   decided; a passage that held neither ends with the decision.
//
// Each sequence is drawn from its own seed; a failure names it. Replay one with
// GATE_PASSAGE_SEED=<seed> and the row (tst_passagesafety randomPassages:exit);
// GATE_PASSAGE_SEQUENCES=<n> sets how many sequences each engine gets. The
// timing of the peers is real, so a replay draws the same events, not
// necessarily the same interleaving; a fault that needs what the earlier
// sequences left behind shows again with GATE_PASSAGE_SEQUENCES=<seed>.

#include "PassageRig.h"
#include "backend/DatabaseFixture.h"
#include "cards/ZEDUd1Ediv.h"
#include "terminal/RemoteTerminal.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTest>

#include <limits>
#include <random>

using namespace PassagePeers;

namespace {

// The engine's bounds on a passage that nobody finishes, kept short: what they
// are for is checked elsewhere, here only that they end every passage.
const int ExitBoundMsec = 40;
const int GraceMsec = 20;

// The engines' waits, shortened: what they are for is checked elsewhere.
Engine::Delays shortDelays() {
    Engine::Delays delays;
    delays.successResetMsec = 3;
    delays.failureResetMsec = 5;
    delays.retryMsec = 5;
    delays.returnDelayMsec = 3;
    delays.exitTimeoutMsec = ExitBoundMsec;
    delays.vehicleLeftGraceMsec = GraceMsec;
    return delays;
}

// Fewer under the address sanitizer, which runs the same code several times slower.
#if defined(__SANITIZE_ADDRESS__)
const int DefaultSequences = 250;
#else
const int DefaultSequences = 1000;
#endif
// Long enough for a truck that walks away from its card (1 s) twice over and
// the slow barrier poll, short enough to name a stuck seed quickly; the address
// sanitizer on a crowded machine needs more.
#if defined(__SANITIZE_ADDRESS__)
const int SettleMsec = 60000;
#else
const int SettleMsec = 20000;
#endif
// Longer than the barrier link's status poll.
const int SlowCloseMsec = 10 * PassageRig::BarrierPollMsec;
// A truck that left for good is followed by the next one only well after the
// grace: sooner, it would be the same truck coming back.
const int NextTruckMsec = 300;
// The program is down this long after a crash.
const int DowntimeMsec = 5;
// A transaction reaches the back office within this, or it is lost.
const int DeliveryMsec = 5000;
// The loop detector's input on the I/O board.
const int LoopPin = 1;
// The push button's input beside it.
const int ButtonPin = 0;
// An occupied zone frees itself after this many milliseconds (one "minute").
const int ZoneMinuteMsec = 15;
// The barrier controller's loop words.
const int LoopAWord = 5;
const int LoopBWord = 6;
// A loop reading unknown or faulty for this long has reached the terminal:
// longer than the barrier link's status poll and the board's.
const int DoubtSeenMsec = 1500;
// Longer than the terminal takes to judge a change of the session or the boom,
// also on a loaded machine that leaves it waiting for a core: what this bounds
// is a state that, as a fault, would stay for good.
const int SettledMsec = 1000;
// Longer than the board takes to bring a change of its input to a loaded terminal.
const int LoopReadMsec = 3000;

// Keeps the last lines logged, for the report of a failing seed, and the
// transactions handed to the back office, by passage. Every line is also shown
// to the observer, at the moment it is logged.
class QuietLog {
public:
    struct Sent {
        int count = 0;
        QString type;
    };

    QuietLog() {
        lines().clear();
        sent().clear();
        reserved().clear();
        previous() = qInstallMessageHandler(&QuietLog::handler);
    }
    ~QuietLog() {
        qInstallMessageHandler(previous());
        observer() = nullptr;
    }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

    static QHash<QString, Sent>& sent() {
        static QHash<QString, Sent> byUuid;
        return byUuid;
    }
    // The type each passage's record last had on disk, as the engine reserved it.
    static QHash<QString, QString>& reserved() {
        static QHash<QString, QString> byUuid;
        return byUuid;
    }
    static QStringList tail() { return lines(); }
    static std::function<void(const QString&)>& observer() {
        static std::function<void(const QString&)> watching;
        return watching;
    }

private:
    static QStringList& lines() {
        static QStringList kept;
        return kept;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message) {
        // A passage's own card left in the machine's path takes the passage's
        // report to the terminal's clearer, which stores and sends it from then on.
        static const QStringList Senders{QStringLiteral("[Engine] "), QStringLiteral("[LeftCardClearer] ")};
        static const QString SentPrefix = QStringLiteral("Sending CardBO transaction : ");
        static const QString ReservedPrefix = QStringLiteral("Reserving CardBO transaction : ");
        const QString sender = message.section(QLatin1Char(' '), 0, 0) + QLatin1Char(' ');
        const QString said = Senders.contains(sender) ? message.mid(sender.size()) : QString();
        if (said.startsWith(ReservedPrefix)) {
            const QString rest = said.mid(ReservedPrefix.size());
            const int typeAt = rest.indexOf(QLatin1String(" (type="));
            reserved()[rest.left(typeAt)] = rest.mid(typeAt + 7).section(QLatin1Char(','), 0, 0);
        }
        if (said.startsWith(SentPrefix)) {
            const QString rest = said.mid(SentPrefix.size());
            const int typeAt = rest.indexOf(QLatin1String(" (type="));
            Sent& entry = sent()[rest.left(typeAt)];
            ++entry.count;
            entry.type = rest.mid(typeAt + 7).section(QLatin1Char(','), 0, 0);
        }
        QStringList& kept = lines();
        kept.append(message);
        if (kept.size() > 400)
            kept.removeFirst();
        if (observer())
            observer()(message);
    }
};

// What happened to one passage, as the test saw it.
struct Passage {
    QList<Session::State> states;
    QStringList cardIds;
    QSharedPointer<ZEDUd1Ediv> card;
    bool granted = false;
    bool esbStopped = false;
    bool openAccepted = false;
    QElapsedTimer opened;
    bool closed = false;
    // The driver at the terminal when the passage began: the truck on the loop,
    // or the one who pressed or inserted without it; 0 for nobody.
    int driver = 0;
    // Permission found the next zone enabled and occupied.
    bool zoneBlocked = false;
    // An open command of this passage reached the barrier controller.
    bool openWritten = false;
    // Open commands the engine sent in Exit of this passage, and those that
    // reached the controller: one may arrive after the exit bound ended the passage.
    int opensSent = 0;
    int opensArrived = 0;
    // The program crashed, or was stopped, while this passage ran.
    bool crashed = false;
    // A truck stood on the loop when the passage began (else a driver without one).
    bool truckAtStart = false;
    // The dispenser was told to hand the passage's card over or to keep it.
    bool handedOver = false;
    // The controller carried out an open of this passage and the link dropped
    // before its answer.
    bool openCut = false;
    // The loop went free between the first open that reached the controller
    // and the passage's end: a truck that stood on it throughout went nowhere,
    // whatever the boom did.
    bool loopFreedSinceOpen = false;
};

// How the peers behave in one sequence.
struct Plan {
    bool esbStopped = false;
    // Per bus permission request: 0 granted, 1 refused, 2 failed, 3 late in time, 4 too late.
    int permission = 0;
    bool cardReturn = false;
    // Per camera trigger: 0 early, 1 late in time, 2 too late, 3 trigger failed, 4 nothing posted.
    int camera = 0;
    int cardFailurePercent = 0;
    int barrierRefusePercent = 0;
    bool walkAway = false;
    bool slowClose = false;
    // The boom never reports closed: only the engine's exit bound ends the passage.
    bool neverCloses = false;
    // The controller takes every open and leaves the boom down: the truck
    // waits at it until the exit bound ends the passage.
    bool boomStays = false;
    // The neighbour starts and ends passages of its own.
    bool neighbour = false;
    // A truck that leaves for good is followed by another one.
    bool nextTruck = false;
    // The program crashes at this tick (-1: never).
    int crashTick = -1;
    // Once the ticks are done, everybody walks away and nothing happens any more.
    bool abandon = false;
    int ticks = 0;
    // The boom and the card: a truck may leave for good in any state; a
    // stranger's truck may come after a driver acted without one; the
    // controller refuses this share of the close commands; loop readings go
    // unknown or faulty under a standing truck.
    bool leaveAnywhere = false;
    bool stranger = false;
    int closeRefusePercent = 0;
    bool loopDoubts = false;
    // The board's read of the loop fails just before a truck drives on or off.
    bool unreadMoves = false;
    // The controller carries out this share of the open and close commands
    // but answers with an error, and this share of the opens without answering
    // (the link drops).
    int answerErrorPercent = 0;
    int answerLostPercent = 0;
    // After an open whose answer was lost, the controller stays off the network
    // for a few ticks in this share of the cases.
    int awayAfterCutPercent = 0;
    // The controller goes off the network at this tick (-1: never), for so many
    // ticks; it comes back earlier only once no passage waits for it to end.
    int goneTick = -1;
    int awayTicks = 0;
    // The program is stopped the orderly way at this tick and started again (-1: never).
    int stopTick = -1;
    // A stop is decided at this tick (-1: never): the passage in progress runs
    // to its end, then the program stops and starts again.
    int decideStopTick = -1;
    // The stop comes as a truck has pulled onto the loop, before its driver acts.
    bool stopOnArrival = false;
    // Another process locks the database at this tick (-1: never) for so many
    // ticks; a crash or a stop meanwhile starts the program on the locked file.
    int lockTick = -1;
    int lockTicks = 0;
    // A crash or a stop under the lock: the lock goes before the program starts
    // again, so that it starts on a free file.
    bool freeAtRestart = false;
    // A crash or a stop on a free file: another process locks it before the
    // program starts again (and frees it a moment later).
    bool lockAtRestart = false;
    // The program crashes again a moment after it started again.
    bool secondCrash = false;
};

class Sequence;

} // namespace

class TestPassageSafety : public QObject {
    Q_OBJECT

private slots:
    void randomPassages_data();
    void randomPassages();
};

namespace {

QString names(const QList<Session::State>& states) {
    QStringList list;
    for (Session::State state : states)
        list << Session::stateToStr(state);
    return list.join(QLatin1Char(' '));
}

// Watches the terminal and its peers while the sequences run, across restarts
// of the program, and notes every rule broken at the moment it is broken.
class Referee {
public:
    struct Row {
        QString type;
        QString status;
    };

    Referee(PassageRig& rig, bool exit)
        : mRig(rig)
        , mExit(exit) {}

    ~Referee() {
        mDb = QSqlDatabase();
        QSqlDatabase::removeDatabase(DbConnection);
    }
    Referee(const Referee&) = delete;
    Referee& operator=(const Referee&) = delete;

    QHash<QString, Passage> passages;
    QStringList violations;
    Sequence* sequence = nullptr;
    // Whether the Idle action has run since the session last entered Idle.
    bool idleReset = true;
    // The running program has decided to stop.
    bool stopDecided = false;
    // The stop is decided now: the passage in progress may go on only if it
    // holds a card or a press, as the test saw it.
    void decidingStop();
    void stopDecidedNow();

    void wire(Terminal& terminal);
    void hookPeers();
    void onLog(const QString& message);

    // The program is about to go down under the running passage.
    void crashing() {
        mDown = {session()->uuid(), session()->state()};
        passages[mDown.uuid].crashed = true;
        stopDecided = false;
        mStopHeld.clear();
    }

    // The dispenser received a card command of the running passage (or of the
    // one the program went down under).
    void cardCommand(const QString& command);
    // Whether the passage's record is on disk: its row, or, while another
    // process holds the database, the file the terminal keeps beside it.
    bool stored(const QString& uuid);
    // The test holds the database locked: its rows cannot be read now.
    bool databaseLocked = false;

    // A driver takes a card from the entry's mouth.
    void taken(const QString& uid, int driver);
    // Every card the dispenser could not take back (an injected failure): it
    // stays in the mouth for whoever comes.
    void excuse(const QString& uid) { mExcused.insert(uid); }
    // The dispenser is told to eject the card at its reader: what the engine
    // decided the eject for binds the card to the vehicle then on the loop.
    void ejecting(const QString& uid);
    // A driver takes a card from the mouth, at either road.
    void collectedBy(const QString& uid, int driver);
    // Whether the card was offered in WaitCollect, to the vehicle then on the loop.
    bool boundToVehicle(const QString& uid) const { return mOfferedTo.value(uid, -1) >= 0; }
    // A loop reading the lane holds is unknown or faulty from now on, or no more.
    void doubting(bool on) {
        mDoubt = on;
        mDoubtSince.start();
    }

    // The rows stored under a passage's uuid in terminal.db, read beside the terminal.
    QList<Row> rows(const QString& uuid) {
        if (!mDb.isValid()) {
            mDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), DbConnection);
            mDb.setDatabaseName(mRig.dirPath() + QStringLiteral("/terminal.db"));
            mDb.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (!mDb.open())
                violations << QStringLiteral("terminal.db cannot be read: %1").arg(mDb.lastError().text());
        }
        QList<Row> found;
        QSqlQuery query(mDb);
        query.prepare(QStringLiteral("SELECT type, sendStatus FROM Transactions WHERE uuid = ?"));
        query.addBindValue(uuid);
        if (query.exec()) {
            while (query.next())
                found << Row{query.value(0).toString(), query.value(1).toString()};
        }
        return found;
    }

private:
    struct Down {
        QString uuid;
        Session::State state = Session::Stopped;
    };
    struct Presented {
        QString uuid;
        int driver = 0;
    };

    static const QString DbConnection;

    Session* session() { return mRig.session(); }
    void record(Session::State state);
    void checkBoom(const QString& message);
    static bool isCloseDecision(const QString& message);
    // The card goes out and the boom opens only for a vehicle the terminal knows on its loop.
    void checkVehicleKnown(const QString& what);
    void watchBoom(Terminal& terminal);

    PassageRig& mRig;
    bool mExit;
    QSqlDatabase mDb;
    // The passage the program went down under: while it is down, what the
    // peers receive is its last word.
    Down mDown;
    // Entry: every card presented, by uid.
    QHash<QString, Presented> mPresented;
    QSet<QString> mExcused;
    int mCloseDecisions = 0;
    int mCloseCommands = 0;
    // Cards offered in WaitCollect, by uid: the driver of the vehicle on the
    // loop at the offer, 0 for none; -1 for an offer the next eject is not bound by.
    QHash<QString, int> mOfferedTo;
    int mPendingOffer = -1;
    bool mDoubt = false;
    QElapsedTimer mDoubtSince;
    // The passage in progress when the stop was decided, if it held a card or
    // a press: the only one that may still take or issue a card.
    QString mStopHeld;
    QString mStopEmpty;
};

const QString Referee::DbConnection = QStringLiteral("passage-referee");

// Throws one sequence of events at the rig, settles it and checks the rules.
class Sequence {
public:
    Sequence(PassageRig& rig, Referee& referee, bool exit, quint32 seed, int& trucks)
        : mRig(rig)
        , mReferee(referee)
        , mExit(exit)
        , mRandom(seed)
        , mTrucks(trucks) {}

    void run() {
        drawPlan();
        drawDurabilityPlan();
        applyPlan();
        // A card that a failed eject left in the exit's path blocks the slot
        // until someone clears it; the next driver finds the slot free.
        if (mExit)
            mRig.cards().clear();
        for (int tick = 0; tick < mPlan.ticks && !mGone && !mDead; ++tick) {
            pause(int(draw(0, 2)));
            lockStep(tick);
            mTick = tick;
            controllerStep();
            if (tick == mPlan.crashTick)
                crash();
            else if (tick == mPlan.stopTick)
                stopProgram();
            else if (tick == mPlan.decideStopTick)
                decideStop();
            else if (stopEnds())
                stopProgram();
            else
                act();
        }
        unlockDatabase();
        if (mDead)
            return;
        if (mPlan.abandon)
            abandon();
        else
            settle();
    }

    // Passages of this sequence: those whose states the observer saw since it began.
    QSet<QString> touched() const { return mTouched; }
    void touch(const QString& uuid) { mTouched.insert(uuid); }
    const Plan& plan() const { return mPlan; }
    bool crashed() const { return mCrashed; }
    bool truckOnLoop() const { return mTruck != 0; }
    // The truck on the loop, and read there by the terminal.
    bool truckSurelyOn() const { return mTruck != 0 && mRead; }
    // Who may stand on the loop as the terminal reads it: the truck there, or
    // the one that left it before the board told the terminal.
    int vehicleMaybeOn() const { return mTruck ? mTruck : (mRead ? mLeftTruck : 0); }
    // The terminal read the loop's level, as the board delivered it.
    void loopRead(bool occupied) {
        mRead = occupied;
    } // Who stands at the terminal: the driver of the truck on the loop, or one without it.
    int driver() const { return mTruck ? mTruck : mWalker; }

    HttpResponder::Reply permission() {
        switch (mPlan.permission) {
        case 1:
            return {200, {{"code", "DENY"}, {"descr", "Not allowed"}, {"cardReturn", true}}, 0, true};
        case 2:
            return {500, {{"error", "Internal"}}, 0, true};
        case 3:
            return {
                200, {{"code", "OPEN"}, {"descr", "Granted"}, {"cardReturn", mPlan.cardReturn}}, 15, true};
        case 4:
            return {
                200, {{"code", "OPEN"}, {"descr", "Granted"}, {"cardReturn", mPlan.cardReturn}}, 0, false};
        default:
            return {200, {{"code", "OPEN"}, {"descr", "Granted"}, {"cardReturn", mPlan.cardReturn}}, 0, true};
        }
    }

    bool grants() const { return mPlan.permission == 0 || mPlan.permission == 3; }

    CameraPeer::Trigger trigger() {
        switch (mPlan.camera) {
        case 1:
            return {200, int(draw(5, 20))};
        case 2:
            return {200, PassageRig::CameraWaitMsec + 30};
        case 3:
            return {500, -1};
        case 4:
            return {200, -1};
        default:
            // Posted once the terminal waits for it: see the rig's set-up.
            return {200, -1};
        }
    }

    bool postsEarly() const { return mPlan.camera == 0; }

    QString cardFailure(const QString& command) {
        if (command == QLatin1String("eject"))
            mReferee.ejecting(mRig.cards().readerUid());
        // The closing switch-off of the reader only warns; failing it proves little.
        if (command == QLatin1String("disable") || !chance(mPlan.cardFailurePercent))
            return QString();
        // A card the dispenser cannot draw back stays in the mouth for whoever comes.
        if (command == QLatin1String("accept") && mRig.cards().mouthHasCard())
            mReferee.excuse(mRig.cards().mouthUid());
        return QStringLiteral("Injected failure of ") + command;
    }

    bool refuseBarrier() { return chance(mPlan.barrierRefusePercent); }
    bool refuseClose() { return chance(mPlan.closeRefusePercent); }
    bool answerError() { return chance(mPlan.answerErrorPercent); }
    bool answerLost() { return chance(mPlan.answerLostPercent); }
    // The link dropped before an open's answer: the controller may stay away
    // a few ticks, while the truck drives through and the boom comes down.
    void openCut() {
        if (!chance(mPlan.awayAfterCutPercent))
            return;
        QTimer::singleShot(0, &mTimers, [this]() { goAway(int(draw(1, 4))); });
    }
    // An operator has the controller mended once the boom stands open for good.
    void mendBoom() {
        if (mPlan.neverCloses && terminal().reason() == Terminal::BarrierOpen)
            mPlan.neverCloses = false;
    }

private:
    Session* session() { return mRig.session(); }
    Terminal& terminal() { return mRig.terminal(); }

    quint32 draw(quint32 low, quint32 high) {
        return std::uniform_int_distribution<quint32>(low, high)(mRandom);
    }
    bool chance(int percent) { return int(draw(0, 99)) < percent; }
    static void pause(int msec) {
        waitFor([]() { return false; }, msec);
    }

    void drawPlan() {
        mPlan.esbStopped = chance(15);
        mPlan.permission = chance(50) ? 0 : int(draw(1, 4));
        mPlan.cardReturn = chance(40);
        mPlan.camera = chance(50) ? 0 : int(draw(1, 4));
        mPlan.cardFailurePercent = chance(60) ? 0 : int(draw(2, 12));
        mPlan.barrierRefusePercent = chance(70) ? 0 : int(draw(10, 50));
        mPlan.walkAway = draw(0, 999) < 8;
        mPlan.slowClose = draw(0, 999) < 6;
        mPlan.ticks = int(draw(2, 20));
        mPlan.neverCloses = chance(5);
        mPlan.boomStays = chance(5);
        mPlan.neighbour = chance(12);
        mPlan.nextTruck = chance(5);
        mPlan.crashTick = draw(0, 999) < 25 ? int(draw(0, quint32(mPlan.ticks - 1))) : -1;
        mPlan.abandon = chance(1);
        drawBoomPlan();
    }

    void drawBoomPlan() {
        mPlan.leaveAnywhere = chance(15);
        mPlan.stranger = chance(15);
        mPlan.closeRefusePercent = chance(80) ? 0 : int(draw(20, 60));
        mPlan.loopDoubts = chance(6);
        mPlan.unreadMoves = chance(6);
        mPlan.answerErrorPercent = chance(85) ? 0 : int(draw(20, 60));
        mPlan.answerLostPercent = chance(90) ? 0 : int(draw(20, 50));
        mPlan.awayAfterCutPercent = mPlan.answerLostPercent > 0 && chance(50) ? int(draw(30, 100)) : 0;
        if (chance(5)) {
            mPlan.goneTick = int(draw(0, quint32(mPlan.ticks - 1)));
            mPlan.awayTicks = int(draw(1, 6));
        }
    }

    void applyPlan() {
        const QString url = mPlan.esbStopped ? QString() : mRig.esb().url();
        if (mRig.config().get(QStringLiteral("esb/url")).toString() != url)
            mRig.config().set(QStringLiteral("esb/url"), url);
        if (mExit) {
            static const QStringList modes{QStringLiteral("auto"), QStringLiteral("true"),
                                           QStringLiteral("false"), QStringLiteral("esb"),
                                           QStringLiteral("yes")};
            const QString mode = modes.at(int(draw(0, quint32(modes.size() - 1))));
            mRig.config().set(QStringLiteral("terminal/cardReturnMode"), mode);
        }
    }

    Passage& current() { return mReferee.passages[session()->uuid()]; }

    void act() {
        switch (draw(0, 10)) {
        case 0:
        case 1:
            if (!mTruck)
                arrive();
            else if (chance(30))
                chatter();
            break;
        case 2:
            depart();
            break;
        case 3:
        case 4:
            driverAction();
            break;
        case 5:
            takeCard();
            break;
        case 6:
            closeBarrier();
            break;
        case 7: {
            static const unsigned words[] = {
                BarrierPeer::ReadyBit | BarrierPeer::OpenBit, BarrierPeer::ReadyBit | BarrierPeer::OpeningBit,
                BarrierPeer::ReadyBit | BarrierPeer::ClosingBit, BarrierPeer::ReadyBit};
            if (!mSlowClosing && !mPlan.neverCloses)
                mRig.barrier().setStatusWord(words[draw(0, 3)]);
            break;
        }
        case 8:
            if (mPlan.neighbour)
                mRig.neighbour().report(!mRig.neighbour().occupied());
            break;
        case 9:
            boomEvent();
            break;
        default:
            break;
        }
    }

    // The edges around the boom and the card, as the plan allows them.
    void boomEvent() {
        switch (draw(0, 2)) {
        case 0:
            // Gone for good in whatever state, the next truck behind it if planned.
            if (mPlan.leaveAnywhere && mTruck) {
                leave();
                if (mPlan.nextTruck) {
                    pause(NextTruckMsec);
                    mGone = false;
                    arrive();
                }
            }
            break;
        case 1:
            // Someone acted without a truck; a truck that is not theirs rolls up.
            if (mPlan.stranger && !mTruck && mWalker) {
                mTruck = ++mTrucks;
                loop(true);
            }
            break;
        default:
            if (mPlan.loopDoubts)
                toggleDoubt();
            else if (mPlan.unreadMoves)
                unreadMove();
            break;
        }
    }

    // The board stops reading the loop, and then the truck drives off it or a
    // truck drives on; the reading comes back at a later tick, or at the end.
    void unreadMove() {
        if (mDoubt >= 0) {
            clearDoubt();
            return;
        }
        mDoubt = 4;
        applyDoubt(mDoubt, true);
        mReferee.doubting(true);
        if (mTruck)
            stepAway(true);
        else
            arrive();
    }

    // A loop reading goes unknown or faulty under a standing truck, or recovers.
    void toggleDoubt() {
        if (mDoubt >= 0) {
            clearDoubt();
            return;
        }
        if (!mTruck)
            return;
        mDoubt = int(draw(0, 4));
        applyDoubt(mDoubt, true);
        mReferee.doubting(true);
    }

    void clearDoubt() {
        if (mDoubt < 0)
            return;
        applyDoubt(mDoubt, false);
        mDoubt = -1;
        mReferee.doubting(false);
    }

    // 0: a vehicle on loop A; 1: loop A inactive; 2: loop B short-circuit;
    // 3: loop B error; 4: the board cannot read the terminal's loop.
    void applyDoubt(int kind, bool on) {
        BarrierPeer& barrier = mRig.barrier();
        static const quint16 words[] = {0x0001, 0x2000, 0x1000, 0x8000};
        if (kind < 4)
            barrier.setData(QModbusDataUnit::HoldingRegisters, kind < 2 ? LoopAWord : LoopBWord,
                            on ? words[kind] : 0);
        else
            mRig.gpio().fail(LoopPin, on ? QStringList{QStringLiteral("get-level")} : QStringList());
        if (!on && (kind == 2 || kind == 3)) {
            // The controller reports itself again: a changed status word is read anew.
            quint16 low = 0;
            barrier.data(QModbusDataUnit::HoldingRegisters, 2, &low);
            barrier.setData(QModbusDataUnit::HoldingRegisters, 2, quint16(low ^ 0x8));
        }
    }

    // The detector under the loop: the I/O board's input, which the board reads
    // at its poll. The lane goes on once the terminal has the new level, as
    // trucks move slower than the board reads, however busy the terminal is; a
    // move the board cannot read reaches it only once the read works again.
    void loop(bool occupied) {
        mRig.gpio().setLevel(LoopPin, occupied ? 1 : 0);
        if (mDoubt == 4)
            return;
        const manager::Loop* read = terminal().loop();
        waitFor([read, occupied]() { return read->isKnown() && read->isOccupied() == occupied; },
                LoopReadMsec);
    }

    // The button pushed and let go, each held until the board has read it: a
    // finger stays on the button longer than the board's poll.
    void pressButton() {
        for (const int level : {1, 0}) {
            mRig.gpio().setLevel(ButtonPin, level);
            const manager::MIOBoard* board = terminal().board();
            waitFor([board, level]() { return board->gpioLevel(ButtonPin) == level; }, LoopReadMsec);
        }
    }

    // A truck rolls onto the loop: the one that stepped off it, the one whose
    // driver stands at the terminal already, or a new one.
    void arrive() {
        mTruck = mAway ? mAway : (mWalker ? mWalker : ++mTrucks);
        mAway = 0;
        mWalker = 0;
        loop(true);
    }

    // The detector chatters under a truck that stays.
    void chatter() {
        loop(false);
        loop(true);
    }

    // The truck leaves the loop: most often where the lane's edge cases are.
    void depart() {
        if (!mTruck)
            return;
        const Session::State state = session()->state();
        const bool edge =
            state == Session::WaitCollect || state == Session::Exit || state == Session::PostExit;
        if (!chance(edge ? 30 : 6))
            return;
        // Before the card is out a truck that leaves comes back, or the driver
        // could not take the card the engine is about to offer; unless the
        // next truck is already behind it.
        if ((!edge && !mPlan.nextTruck) || chance(50)) {
            stepAway(edge);
            return;
        }
        leave();
        if (!mPlan.nextTruck)
            return;
        pause(NextTruckMsec);
        mGone = false;
        arrive();
    }

    // Off the loop and back, soon or only once the engine stopped waiting for it.
    void stepAway(bool mayStayAway) {
        mAway = mTruck;
        mLeftTruck = mTruck;
        mTruck = 0;
        loop(false);
        if (mayStayAway && chance(25))
            return;
        pause(chance(50) ? 0 : GraceMsec * 3);
        arrive();
    }

    // Gone for good, its driver with it.
    void leave() {
        if (mTruck) {
            mLeftTruck = mTruck;
            mTruck = 0;
            loop(false);
        }
        mAway = 0;
        mWalker = 0;
        mGone = true;
    }

    // The driver's own move: the button at the entry, a card into the exit's slot
    // (now and then a card no reader understands, or a second driver's). Without
    // a truck on the loop it is the driver of the truck that stepped off it, or
    // someone whose truck waits elsewhere; a stranger walks up only to a
    // terminal that offers nobody's card.
    void driverAction() {
        if (!driver() && mAway)
            mWalker = mAway;
        if (!driver() && mRig.cards().mouthHasCard())
            return;
        if (!driver())
            mWalker = ++mTrucks;
        if (!mExit) {
            pressButton();
            return;
        }
        if (mInserted && !chance(5))
            return;
        if (mRig.cards().insert(!chance(8)))
            mInserted = true;
    }

    void takeCard() {
        // Taken once the terminal itself has seen the card in the mouth: a driver
        // is never faster than the sensor. A card offered in WaitCollect is taken
        // only by someone at the terminal: whoever comes later finds the mouth as
        // the engine left it. A card the exit hands back after a failed passage
        // its own driver walks back for.
        const bool shown = mRig.cards().mouthHasCard() && terminal().dispenser()->cardInMouth();
        const bool walksBack = mExit && !mReferee.boundToVehicle(mRig.cards().mouthUid());
        if (shown && mShownBefore && !mPlan.walkAway && (driver() || walksBack)) {
            const QString uid = mRig.cards().take();
            if (!mExit)
                mReferee.taken(uid, driver());
            mReferee.collectedBy(uid, driver());
        }
        mShownBefore = shown;
    }

    void closeBarrier() {
        if (session()->state() != Session::Exit || mSlowClosing)
            return;
        // The truck drives through a boom the terminal has read up: a boom takes
        // longer to rise and fall than a poll. One whose link dropped with the
        // open cannot be read, and is lowered behind the truck all the same.
        if (current().openAccepted && !session()->boomReadUp() && !current().openCut)
            return;
        if (!current().openAccepted) {
            // The controller reported the boom up all the same, and not down since
            // (a word of a boom on the move leaves it where it was): the truck
            // drives through.
            const unsigned word = mRig.barrier().statusWord();
            const bool up = (word & BarrierPeer::OpenBit) ||
                            (!(word & BarrierPeer::ClosedBit) && terminal().barrier()->notDown());
            if (mTruck && up)
                leave();
            return;
        }
        if (mPlan.neverCloses) {
            // The truck drives through; the boom stays up for good.
            if (mTruck)
                leave();
            return;
        }
        if (mPlan.slowClose) {
            // Through the controller's status word, seen at its next poll. The
            // boom stays open for a poll first: the link reads changes of the word.
            if (current().opened.elapsed() < SlowCloseMsec)
                return;
            mSlowClosing = true;
            mRig.barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
            return;
        }
        // Down, as the controller's status word says at the link's next poll.
        mRig.barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
        if (mTruck)
            leave();
    }

    // The program dies at this step and starts again on the same files; the
    // truck on the loop stays there, as does the card wherever it was.
    void crash() {
        mCrashed = true;
        mReferee.crashing();
        mRig.crash();
        pause(DowntimeMsec);
        if (mPlan.freeAtRestart && mLock) {
            mLock.reset();
            mReferee.databaseLocked = false;
        } else if (mPlan.lockAtRestart && !mLock) {
            lockDatabase();
        }
        mShownBefore = false;
        mSlowClosing = false;
        // The program that starts reads the detector's input as it is, and
        // finds the controller on the network with healthy loops, as it must to
        // start passages: with a loop unread or faulty it would rightly stay
        // out of order, and the run would judge the harness, not the program.
        mRig.gpio().setLevel(LoopPin, mTruck ? 1 : 0);
        clearDoubt();
        comeBack();
        freeWhileStarting();
        const bool started =
            mRig.restart(shortDelays(), [this](Terminal& terminal) { mReferee.wire(terminal); });
        if (!started) {
            mReferee.violations << QStringLiteral("the terminal did not start again after a crash");
            mDead = true;
            return;
        }
        if (mPlan.secondCrash) {
            mPlan.secondCrash = false;
            pause(int(draw(0, 100)));
            crash();
            return;
        }
        // The board's first poll reports a free input once; a truck that
        // arrived before it would be reported gone.
        if (!mTruck)
            waitFor([this]() { return terminal().loop()->lastChange().isValid(); }, Timeouts::Prompt);
    }

    // --- Crash, stop and a locked database -------------------------------------

    void drawDurabilityPlan() {
        mPlan.stopTick = draw(0, 999) < 20 ? int(draw(0, quint32(mPlan.ticks - 1))) : -1;
        mPlan.decideStopTick = draw(0, 999) < 60 ? int(draw(0, quint32(mPlan.ticks - 1))) : -1;
        mPlan.stopOnArrival = chance(40);
        if (draw(0, 999) < 30) {
            mPlan.lockTick = int(draw(0, quint32(mPlan.ticks - 1)));
            mPlan.lockTicks = int(draw(1, 6));
        }
        // The program goes down: most often under a lock taken a moment before,
        // so that what the database did not take must come back from the file.
        const int down = mPlan.crashTick >= 0 ? mPlan.crashTick : mPlan.stopTick;
        if (down >= 0) {
            if (chance(40)) {
                mPlan.lockTick = qMax(0, down - int(draw(0, 2)));
                mPlan.lockTicks = int(draw(1, 6));
            }
            mPlan.freeAtRestart = chance(50);
            mPlan.lockAtRestart = chance(30);
            mPlan.secondCrash = chance(25);
        }
    }

    // A signal or a held restart: from here on no passage may begin, while the
    // trucks keep coming.
    void decideStop() {
        if (mPlan.stopOnArrival && session()->state() == Session::Idle && !mTruck && !mWalker) {
            // A truck pulls on; its driver has not acted when the stop comes.
            arrive();
            waitFor([this]() { return session()->inProgress(); }, SettledMsec);
        }
        mReferee.decidingStop();
        mReferee.stopDecided = true;
        mStoppedTicks = 0;
        terminal().decideStop();
        mReferee.stopDecidedNow();
    }

    // A decided stop ends the program a little after the passage in progress
    // has ended and the cards the stop found in the machine are out, the lane
    // going on meanwhile.
    bool stopEnds() {
        return mReferee.stopDecided && !session()->inProgress() && !terminal().stopSettled().isPending() &&
               ++mStoppedTicks > 2;
    }

    // The orderly stop: the terminal ends its engine and queue, then the
    // program ends and starts again, as a service manager restarts it.
    void stopProgram() {
        mReferee.crashing();
        terminal().stop();
        crash();
    }

    void lockStep(int tick) {
        if (tick == mPlan.lockTick)
            lockDatabase();
        else if (tick == mPlan.lockTick + mPlan.lockTicks)
            unlockDatabase();
    }

    void lockDatabase() {
        mLock = std::make_unique<DatabaseLock>(mRig.dirPath() + QStringLiteral("/terminal.db"));
        mReferee.databaseLocked = mLock->held();
    }

    // Released, and the terminal's next write probe made at once rather than in five seconds.
    void unlockDatabase() {
        if (!mLock)
            return;
        mLock.reset();
        mReferee.databaseLocked = false;
        if (mRig.isUp())
            terminal().database()->probe();
    }

    // The program starts on a locked file; the lock goes a moment later, while
    // the terminal waits to become ready.
    void freeWhileStarting() {
        if (!mLock)
            return;
        QTimer::singleShot(int(draw(20, 200)), &mTimers, [this]() {
            mLock.reset();
            mReferee.databaseLocked = false;
            if (mRig.isUp())
                terminal().database()->probe();
        });
    }

    bool passagesOpen() const {
        for (const QString& uuid : mTouched) {
            const Passage& passage = mReferee.passages.value(uuid);
            if (passage.states.contains(Session::DataCollect) && !passage.closed &&
                !passage.states.contains(Session::Idle) && !passage.crashed)
                return true;
        }
        return false;
    }

    bool zoneFree() {
        if (mRig.neighbour().occupied())
            mRig.neighbour().report(false);
        return !terminal().zone()->remoteTerminal()->isOccupied();
    }

    bool done() {
        return !mTruck && session()->state() == Session::Idle && !passagesOpen() && mReferee.idleReset &&
               zoneFree();
    }

    void stuck() {
        mReferee.violations << QStringLiteral(
                                   "the session did not return to Idle: it stays in %1 (terminal %2: %3)%4")
                                   .arg(Session::stateToStr(session()->state()),
                                        Terminal::stateToStr(terminal().state()), terminal().reason(),
                                        mRig.barrier().isAway()
                                            ? QStringLiteral(", the barrier controller away")
                                            : QString());
    }

    // The truck finishes as trucks do: the driver acts, takes the card, drives
    // through or leaves; then the session must come back to Idle.
    void settle() {
        clearDoubt();
        if (mAway) {
            if (chance(75))
                arrive();
            else
                leave();
        }
        QDeadlineTimer deadline(SettleMsec);
        while (!deadline.hasExpired()) {
            if (stopEnds()) {
                stopProgram();
                continue;
            }
            const Session::State state = session()->state();
            if (terminal().state() == Terminal::Error && state == Session::Stopped)
                mRig.cards().serviceDoor();
            mendBoom();
            comeBackWhenFree();
            if (state == Session::WaitUser) {
                if (!mExit || (!mInserted && mRig.cards().accepting() && mRig.cards().pathFree()))
                    driverAction();
                else
                    leave();
            }
            takeCard();
            closeBarrier();
            if (mSlowClosing && state != Session::Exit)
                mSlowClosing = false;
            // A truck does not wait at a terminal out of service, nor at a boom held open.
            if (mTruck && (state == Session::Idle || state == Session::PostExit || state == Session::Error ||
                           state == Session::Stopped))
                leave();
            if (!mTruck && state == Session::Idle)
                mWalker = 0;
            if (done())
                return;
            pause(1);
        }
        stuck();
    }

    // Everybody walks away mid-passage, the boom stays where it is: the
    // engine's own bounds must bring the session back to Idle.
    void abandon() {
        clearDoubt();
        leave();
        QDeadlineTimer deadline(SettleMsec);
        while (!deadline.hasExpired()) {
            if (stopEnds()) {
                stopProgram();
                continue;
            }
            const Session::State state = session()->state();
            // Only an operator clears a dispenser the terminal gave up on, or mends the boom.
            if (terminal().state() == Terminal::Error && state == Session::Stopped)
                mRig.cards().serviceDoor();
            mendBoom();
            comeBackWhenFree();
            if (mSlowClosing && state != Session::Exit)
                mSlowClosing = false;
            if (done())
                return;
            pause(1);
        }
        stuck();
    }

    // --- The barrier controller off the network ---------------------------------

    void controllerStep() {
        if (mTick == mPlan.goneTick)
            goAway(mPlan.awayTicks);
        else if (mTick >= mBackTick)
            comeBackWhenFree();
    }

    // Once the terminal has seen the link go, a passage that had not reached
    // Exit yet can send the controller no open: under a boom read down, it
    // must end while the controller is away.
    void goAway(int ticks) {
        if (mRig.barrier().isAway())
            return;
        mRig.barrier().goAway();
        mBackTick = mTick + ticks;
        mHoldUuid.clear();
        if (!mRig.isUp())
            return;
        const manager::Barrier* link = terminal().barrier();
        waitFor([link]() { return !link->statusRead(); }, LoopReadMsec);
        // A boom last read other than down may stand up: it waits for the
        // controller to be closed, whoever raised it.
        if (session()->inProgress() && !current().states.contains(Session::Exit) && !link->notDown())
            mHoldUuid = session()->uuid();
    }

    // Back once no such passage runs any more.
    void comeBackWhenFree() {
        if (!mRig.barrier().isAway() ||
            (mRig.isUp() && session()->inProgress() && session()->uuid() == mHoldUuid))
            return;
        comeBack();
    }

    void comeBack() {
        if (!mRig.barrier().isAway())
            return;
        if (!mRig.barrier().comeBack())
            mReferee.violations << QStringLiteral("the barrier controller could not listen again");
        mBackTick = std::numeric_limits<int>::max();
    }

    PassageRig& mRig;
    Referee& mReferee;
    bool mExit;
    std::mt19937 mRandom;
    // Every driver so far, numbered across the sequences.
    int& mTrucks;
    QSet<QString> mTouched;
    Plan mPlan;
    int mTruck = 0;
    int mAway = 0;
    int mWalker = 0;
    bool mGone = false;
    bool mInserted = false;
    bool mShownBefore = false;
    bool mSlowClosing = false;
    bool mCrashed = false;
    bool mDead = false;
    // Turns of the lane since the passage in progress at a decided stop ended.
    int mStoppedTicks = 0;
    // The level the terminal last read on the loop, and the last truck that left it.
    bool mRead = false;
    int mLeftTruck = 0;
    // The loop reading made unknown or faulty (see applyDoubt), -1 for none.
    int mDoubt = -1;
    // The tick under way, and the one at which the controller comes back.
    int mTick = 0;
    int mBackTick = std::numeric_limits<int>::max();
    // The passage that must end while the controller is away.
    QString mHoldUuid;
    std::unique_ptr<DatabaseLock> mLock;
    // The sequence's own timers end with it.
    QObject mTimers;
};

void Referee::wire(Terminal& terminal) {
    Session* const session = terminal.session();
    QObject::connect(session, &Session::stateChanged, session,
                     [this](Session::State, Session::State curr) { record(curr); });
    QObject::connect(session, &Session::uuidChanged, session, [this, session]() {
        idleReset = true;
        // A new passage begins only from Idle: a reset of a running one drops its card and its report.
        if (session->state() != Session::Idle)
            violations << QStringLiteral("the session was reset in %1, dropping the passage that ran")
                              .arg(Session::stateToStr(session->state()));
    });
    QObject::connect(session, &Session::cardIdChanged, session, [this, session]() {
        const QString cardId = session->cardId();
        Passage& passage = passages[session->uuid()];
        if (cardId.isEmpty())
            return;
        // At the exit the card id is the driver's card taken in.
        if (mExit && stopDecided && session->uuid() != mStopHeld)
            violations << QStringLiteral("card %1 taken in by passage %2 after a stop was decided (%3)")
                              .arg(cardId, session->uuid(), names(passage.states));
        if (!passage.cardIds.isEmpty() && passage.cardIds.last() != cardId)
            violations << QStringLiteral("passage %1: card id %2 replaced by %3")
                              .arg(session->uuid(), passage.cardIds.last(), cardId);
        passage.cardIds << cardId;
    });
    // An early reading follows the trigger as soon as the terminal waits for it.
    QObject::connect(terminal.cameras()->find(mRig.cameraName()), &DOZCamera::lastTriggerChanged, session,
                     [this, session]() {
                         if (sequence && sequence->postsEarly())
                             QTimer::singleShot(0, session, [this]() { mRig.camera().postReading(); });
                     });
    if (sequence)
        sequence->loopRead(terminal.loop()->isOccupied());
    manager::Loop* loop = terminal.loop();
    QObject::connect(loop, &manager::Loop::isOccupiedChanged, session, [this, loop]() {
        if (sequence)
            sequence->loopRead(loop->isOccupied());
    });
    // What the terminal read of the loop, not what the detector did: a truck
    // that moved off and back between two of the board's reads (a busy
    // machine, a board that could not read meanwhile) stood there as far as
    // anyone at the terminal can tell.
    const auto followStand = [this, loop, session]() {
        Passage& passage = passages[session->uuid()];
        if ((!loop->isKnown() || !loop->isOccupied()) && passage.openWritten && !passage.closed)
            passage.loopFreedSinceOpen = true;
    };
    QObject::connect(loop, &manager::Loop::isOccupiedChanged, session, followStand);
    QObject::connect(loop, &manager::Loop::isKnownChanged, session, followStand);
    // The zone ahead holds each truck that passed for a few milliseconds.
    terminal.zone()->setMinuteMillis(ZoneMinuteMsec);
    watchBoom(terminal);
}

void Referee::record(Session::State state) {
    const QString uuid = session()->uuid();
    Passage& passage = passages[uuid];
    // A passage begins with its truck, its driver or its card (an unreadable one
    // fails it at once): a step of an earlier one must not move it on.
    if (passage.states.isEmpty() && state != Session::Idle && state != Session::DataCollect &&
        state != Session::Error && state != Session::Stopped)
        violations << QStringLiteral("passage %1 began in %2, not in DataCollect")
                          .arg(uuid, Session::stateToStr(state));
    passage.states << state;
    if (state == Session::PostExit || state == Session::Error)
        passage.closed = true;
    if (state == Session::DataCollect) {
        const manager::Barrier* barrier = mRig.terminal().barrier();
        if (barrier->notDown() && !barrier->isPriority())
            violations << QStringLiteral("passage %1 began under a boom standing open").arg(uuid);
        if (stopDecided)
            violations << QStringLiteral("passage %1 began after a stop was decided").arg(uuid);
        passage.driver = sequence ? sequence->driver() : 0;
        passage.truckAtStart = sequence && sequence->truckOnLoop();
    }
    if (state == Session::Permission)
        passage.esbStopped = mRig.terminal().esb()->state() == Backend::ESB::Stopped;
    if (state == Session::WaitCollect && !mExit)
        mPresented.insert(session()->cardId(), {uuid, passage.driver});
    if (state == Session::Idle)
        idleReset = false;
    if (const QSharedPointer<ZEDUd1Ediv> card = session()->card()) {
        if (passage.card && passage.card != card)
            violations << QStringLiteral("passage %1: its card %2 was replaced by %3")
                              .arg(uuid, passage.card->uid(), card->uid());
        passage.card = card;
    }
    if (sequence)
        sequence->touch(uuid);
}

void Referee::taken(const QString& uid, int driver) {
    if (mExcused.contains(uid))
        return;
    const auto presented = mPresented.constFind(uid);
    if (presented == mPresented.constEnd()) {
        violations << QStringLiteral("card %1 taken from the mouth, but no passage presented it").arg(uid);
        return;
    }
    const QString now = session()->uuid();
    // The card a passage left in the mouth as the program went down is there
    // for whoever comes until the next start draws it in.
    if (now.isEmpty() && (presented->uuid == mDown.uuid || passages.value(presented->uuid).crashed))
        return;
    // A passage begun without a truck offers its card to the first that comes.
    const bool firstTruck = !passages.value(now).truckAtStart && mOfferedTo.value(uid, -1) == driver;
    if (presented->uuid != now)
        violations << QStringLiteral("card %1 presented in passage %2 was taken in passage %3 (%4)")
                          .arg(uid, presented->uuid, now, names(passages.value(now).states));
    else if (presented->driver != driver && !firstTruck)
        violations << QStringLiteral("card %1 of passage %2 (driver %3) was taken by driver %4 (%5)")
                          .arg(uid, now)
                          .arg(presented->driver)
                          .arg(driver)
                          .arg(names(passages.value(now).states));
}

void Referee::ejecting(const QString& uid) {
    if (mPendingOffer >= 0)
        mOfferedTo.insert(uid, mPendingOffer);
    else
        mOfferedTo.remove(uid);
    mPendingOffer = -1;
}

void Referee::collectedBy(const QString& uid, int driver) {
    const int offeredTo = mOfferedTo.value(uid, -1);
    if (offeredTo < 0 || mExcused.contains(uid))
        return;
    if (offeredTo == 0)
        violations << QStringLiteral("card %1 was offered with no vehicle on the loop and taken by driver %2")
                          .arg(uid)
                          .arg(driver);
    else if (offeredTo != driver)
        violations << QStringLiteral("card %1 offered to the vehicle of driver %2 was taken by driver %3")
                          .arg(uid)
                          .arg(offeredTo)
                          .arg(driver);
}

// The boom opens only for a vehicle on the loop; it closes only onto a lane
// every reading vouches for, and the readings the lane holds bad for a poll
// have reached the terminal by then.
void Referee::checkBoom(const QString& message) {
    if (message.contains(QLatin1String("Engine] Ejecting card for collection"))) {
        mPendingOffer = sequence && sequence->truckOnLoop() ? sequence->driver()
                        : sequence                          ? sequence->vehicleMaybeOn()
                                                            : 0;
        checkVehicleKnown(QStringLiteral("a card was offered"));
        return;
    }
    if (message.contains(QLatin1String("Engine] WARN: Returning card"))) {
        mPendingOffer = -1;
        return;
    }
    if (message.contains(QLatin1String("Engine] Handing the card back to the vehicle on the loop"))) {
        checkVehicleKnown(QStringLiteral("a failed passage's card was handed back"));
        return;
    }
    if (message.endsWith(QLatin1String("Engine] Opening barrier"))) {
        if (sequence && !sequence->vehicleMaybeOn())
            violations << QStringLiteral(
                              "the barrier was commanded open with no vehicle on the loop (passage %1)")
                              .arg(session()->uuid());
        checkVehicleKnown(QStringLiteral("the barrier was commanded open"));
        return;
    }
    if (!isCloseDecision(message))
        return;
    Terminal& terminal = mRig.terminal();
    const manager::Barrier* barrier = terminal.barrier();
    QString doubt;
    if (!terminal.loop()->isKnown())
        doubt = QStringLiteral("the loop reading was unknown");
    else if (!barrier->loopDoubt().isEmpty())
        doubt = barrier->loopDoubt();
    else if (barrier->loopA() || barrier->loopB())
        doubt = QStringLiteral("a vehicle stood on loop A or B");
    else if (mDoubt && mDoubtSince.elapsed() > DoubtSeenMsec)
        doubt = QStringLiteral("a loop reading had been unknown or faulty for %1 msec")
                    .arg(mDoubtSince.elapsed());
    if (!doubt.isEmpty())
        violations << QStringLiteral("the barrier was commanded closed while %1 (passage %2)")
                          .arg(doubt, session()->uuid());
}

// Judged once the terminal has judged the change: its own evaluation of a
// change of the session is queued, and a change of the boom may come while a
// passage still runs and meet the session back in Idle before that evaluation.
// Ready with the boom open is a fault only when it stays so.
void Referee::watchBoom(Terminal& terminal) {
    const auto readyWithBoomOpen = [&terminal]() {
        return terminal.state() == Terminal::Ready && terminal.barrier()->notDown() &&
               !terminal.session()->inProgress();
    };
    // Counts the times the state ended, as each change happens: only one that
    // held without a break since it was seen is a fault.
    auto ended = std::make_shared<quint64>(0);
    const auto note = [readyWithBoomOpen, ended]() {
        if (!readyWithBoomOpen())
            ++*ended;
    };
    QObject::connect(&terminal, &Terminal::stateChanged, &terminal, note);
    QObject::connect(terminal.barrier(), &manager::Barrier::isOpenChanged, &terminal, note);
    QObject::connect(terminal.barrier(), &manager::Barrier::boomUpChanged, &terminal, note);
    QObject::connect(terminal.session(), &Session::stateChanged, &terminal, note);
    const auto check = [this, &terminal, readyWithBoomOpen, ended]() {
        if (!readyWithBoomOpen())
            return;
        const quint64 seen = *ended;
        QTimer::singleShot(SettledMsec, &terminal, [this, &terminal, readyWithBoomOpen, ended, seen]() {
            if (readyWithBoomOpen() && *ended == seen)
                violations << QStringLiteral("the terminal was Ready with the boom open and the session %1")
                                  .arg(Session::stateToStr(terminal.session()->state()));
        });
    };
    QObject::connect(&terminal, &Terminal::stateChanged, &terminal, check, Qt::QueuedConnection);
    QObject::connect(terminal.barrier(), &manager::Barrier::isOpenChanged, &terminal, check,
                     Qt::QueuedConnection);
    QObject::connect(terminal.barrier(), &manager::Barrier::boomUpChanged, &terminal, check,
                     Qt::QueuedConnection);
    QObject::connect(terminal.session(), &Session::stateChanged, &terminal, check, Qt::QueuedConnection);
}

bool Referee::isCloseDecision(const QString& message) {
    return (message.contains(QLatin1String("Barrier not closed")) ||
            message.contains(QLatin1String("Barrier open with no passage"))) &&
           message.endsWith(QLatin1String("closing it"));
}

void Referee::checkVehicleKnown(const QString& what) {
    const manager::Loop* loop = mRig.terminal().loop();
    if (!loop->isKnown())
        violations << QStringLiteral("%1 while the loop reading was unknown (passage %2)")
                          .arg(what, session()->uuid());
    else if (!loop->isOccupied())
        violations << QStringLiteral("%1 while the loop read free (passage %2)").arg(what, session()->uuid());
}

void Referee::onLog(const QString& message) {
    if (!mRig.isUp())
        return;
    checkBoom(message);
    // The engine logs the change just before it acts on it: Permission looks
    // at the zone now.
    if (message.contains(QLatin1String("Engine] State changed : ")) &&
        message.endsWith(QLatin1String("-> (4)Permission"))) {
        const Zone* zone = mRig.terminal().zone();
        passages[session()->uuid()].zoneBlocked = zone->isEnabled() && zone->isOccupied();
        return;
    }
    if (message.endsWith(QLatin1String("Engine] Opening barrier"))) {
        Passage& passage = passages[session()->uuid()];
        if (session()->state() == Session::Exit)
            ++passage.opensSent;
        else
            violations << QStringLiteral("barrier opened in %1 of passage %2 (%3)")
                              .arg(Session::stateToStr(session()->state()), session()->uuid(),
                                   names(passage.states));
        return;
    }
    if (isCloseDecision(message)) {
        ++mCloseDecisions;
        const Passage& passage = passages.value(session()->uuid());
        const bool standingOpen = message.contains(QLatin1String("Barrier open with no passage"));
        if (standingOpen && session()->inProgress())
            violations << QStringLiteral("a boom standing open was closed in %1 of passage %2 (%3)")
                              .arg(Session::stateToStr(session()->state()), session()->uuid(),
                                   names(passage.states));
        if (!standingOpen && session()->state() != Session::Exit)
            violations << QStringLiteral("the exit bound closed the barrier in %1 of passage %2 (%3)")
                              .arg(Session::stateToStr(session()->state()), session()->uuid(),
                                   names(passage.states));
        if (sequence && sequence->truckSurelyOn())
            violations << QStringLiteral("the barrier was closed onto the truck on the loop (passage %1)")
                              .arg(session()->uuid());
    }
}

void Referee::hookPeers() {
    mRig.barrier().onCommand = [this](quint16 command) {
        const bool up = mRig.isUp();
        const QString uuid = up ? session()->uuid() : mDown.uuid;
        const Session::State state = up ? session()->state() : mDown.state;
        Passage& passage = passages[uuid];
        if (command == BarrierPeer::Close) {
            // Written after the engine decided it, with the loop free then.
            if (++mCloseCommands > mCloseDecisions)
                violations << QStringLiteral("a close command was written in %1 of passage %2 that no exit "
                                             "bound decided")
                                  .arg(Session::stateToStr(state), uuid);
            return;
        }
        if (command != BarrierPeer::Open) {
            violations << QStringLiteral("barrier command %1 written").arg(command);
            return;
        }
        ++passage.opensArrived;
        if (state != Session::Exit && passage.opensArrived > passage.opensSent)
            violations << QStringLiteral("barrier opened in %1 of passage %2 (%3)")
                              .arg(Session::stateToStr(state), uuid, names(passage.states));
        if (!passage.states.contains(Session::CardProcess))
            violations << QStringLiteral("barrier opened for passage %1 that never passed Permission (%2)")
                              .arg(uuid, names(passage.states));
        if (passage.zoneBlocked)
            violations << QStringLiteral("barrier opened for passage %1 whose Permission found the next zone "
                                         "occupied (%2)")
                              .arg(uuid, names(passage.states));
        if (mExit && !passage.granted && !passage.esbStopped)
            violations
                << QStringLiteral("barrier opened for passage %1 without the bus's permission").arg(uuid);
        if (!passage.openWritten) {
            passage.openWritten = true;
            // A crash from here on must not lose the passage: its record is on disk first.
            if (!stored(uuid))
                violations << QStringLiteral(
                                  "barrier opened for passage %1 before its transaction was stored (%2)")
                                  .arg(uuid, names(passage.states));
        }
    };
    // A command carried out may still be answered with an error.
    mRig.barrier().refuse = [this](quint16 command) {
        if (command == BarrierPeer::Close) {
            if (sequence && sequence->refuseClose())
                return true;
            // A boom that never reports closed stays up whatever it is told.
            if (!sequence || !sequence->plan().neverCloses)
                mRig.barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
            return sequence && sequence->answerError();
        }
        const bool refused = sequence && sequence->refuseBarrier();
        // Taken, but the boom stays where it is.
        if (!refused && sequence && sequence->plan().boomStays)
            return sequence->answerError();
        if (!refused && mRig.isUp()) {
            Passage& passage = passages[session()->uuid()];
            passage.openAccepted = true;
            passage.opened.start();
            mRig.barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::OpenBit);
        }
        return refused || (sequence && sequence->answerError());
    };
    // An open carried out whose answer never comes: the link drops first.
    mRig.barrier().silence = [this](quint16 command) {
        if (command != BarrierPeer::Open || !sequence || !sequence->answerLost())
            return false;
        if (mRig.isUp())
            passages[session()->uuid()].openCut = true;
        sequence->openCut();
        return true;
    };
    mRig.esb().permission = [this](const QJsonObject&) {
        HttpResponder::Reply reply{200, {{"code", "OPEN"}}, 0, true};
        if (sequence && mRig.isUp()) {
            reply = sequence->permission();
            passages[session()->uuid()].granted = sequence->grants();
        }
        return reply;
    };
    mRig.camera().plan = [this]() {
        return sequence ? sequence->trigger() : CameraPeer::Trigger{};
    };
    mRig.cards().setFailHook([this](const QString& command) {
        cardCommand(command);
        return sequence ? sequence->cardFailure(command) : QString();
    });
}

void Referee::decidingStop() {
    mStopHeld.clear();
    mStopEmpty.clear();
    if (!session()->inProgress())
        return;
    const Passage& passage = passages.value(session()->uuid());
    bool held = session()->buttonPressed() || session()->card();
    for (Session::State state : passage.states)
        held =
            held || (state != Session::Idle && state != Session::DataCollect && state != Session::WaitUser);
    (held ? mStopHeld : mStopEmpty) = session()->uuid();
}

void Referee::stopDecidedNow() {
    if (!mStopEmpty.isEmpty() && session()->uuid() == mStopEmpty && session()->state() != Session::Stopped)
        violations << QStringLiteral("passage %1 held no card and no press, and ran on after the stop was "
                                     "decided (%2)")
                          .arg(mStopEmpty, names(passages.value(mStopEmpty).states));
}

void Referee::cardCommand(const QString& command) {
    const bool up = mRig.isUp();
    const QString uuid = up ? session()->uuid() : mDown.uuid;
    const Session::State state = up ? session()->state() : mDown.state;
    // A card written or handed to a driver after the stop, but by the passage that held one.
    const bool issues = command == QLatin1String("card/create") || command == QLatin1String("card/write") ||
                        (command == QLatin1String("eject") && state != Session::Stopped);
    if (up && stopDecided && !mExit && issues && uuid != mStopHeld)
        violations << QStringLiteral("card %1 to passage %2 in %3 after a stop was decided")
                          .arg(command, uuid, Session::stateToStr(state));
    // The eject that offers the card, and at the exit the move into the box.
    const bool handOver =
        (command == QLatin1String("eject") && (state == Session::WaitCollect || state == Session::Error)) ||
        (mExit && command == QLatin1String("dispose") && state == Session::CardProcess);
    if (!handOver || !passages.contains(uuid))
        return;
    Passage& passage = passages[uuid];
    if (!passage.handedOver && !stored(uuid))
        violations << QStringLiteral("card of passage %1 handed over in %2 before its record was stored (%3)")
                          .arg(uuid, Session::stateToStr(state), names(passage.states));
    passage.handedOver = true;
}

bool Referee::stored(const QString& uuid) {
    if (!databaseLocked && !rows(uuid).isEmpty())
        return true;
    if (databaseLocked) {
        // Read through the lock's own connection, the one that can while it holds the file.
        QSqlQuery query(QSqlDatabase::database(QStringLiteral("lock"), false));
        query.prepare(QStringLiteral("SELECT COUNT(*) FROM Transactions WHERE uuid = ?"));
        query.addBindValue(uuid);
        if (query.exec() && query.next() && query.value(0).toInt() > 0)
            return true;
    }
    QFile kept(mRig.dirPath() + QStringLiteral("/terminal.db.held"));
    if (!kept.open(QIODevice::ReadOnly))
        return false;
    for (const QJsonValue& entry : QJsonDocument::fromJson(kept.readAll()).array()) {
        if (entry.toObject().value(QStringLiteral("uuid")).toString() == uuid)
            return true;
    }
    return false;
}

} // namespace

void TestPassageSafety::randomPassages_data() {
    QTest::addColumn<QString>("model");
    QTest::newRow("entry") << QStringLiteral("ELR19093");
    QTest::newRow("exit") << QStringLiteral("ELG0909");
}

void TestPassageSafety::randomPassages() {
    QFETCH(QString, model);
    const bool exit = model == QLatin1String("ELG0909");

    QList<quint32> seeds;
    bool single = false;
    const quint32 only = qEnvironmentVariable("GATE_PASSAGE_SEED").toUInt(&single);
    if (single) {
        seeds << only;
    } else {
        bool given = false;
        const int count = qEnvironmentVariable("GATE_PASSAGE_SEQUENCES").toInt(&given);
        for (int i = 1; i <= (given && count > 0 ? count : DefaultSequences); ++i)
            seeds << quint32(i);
    }

    auto log = std::make_unique<QuietLog>();
    PassageRig rig(model);
    Referee referee(rig, exit);
    QuietLog::observer() = [&referee](const QString& message) {
        referee.onLog(message);
    };
    rig.config().set(QStringLiteral("zone/occupancyTimeoutMin"), 1);
    QVERIFY(rig.start(shortDelays(), [&referee](Terminal& terminal) { referee.wire(terminal); }));
    QVERIFY(waitFor([&rig]() { return rig.session()->state() == Session::Idle; }, Timeouts::Settle));
    // The zone ahead follows the neighbour, which starts free.
    rig.config().set(QStringLiteral("zone/terminal"), rig.neighbour().url(rig.brokerPort()));
    QVERIFY(rig.terminal().zone()->isEnabled());
    referee.hookPeers();

    // A passage's transaction at the back office: sent from the queue, booked as
    // sent, received as it ended; twice only when a crash came between.
    struct Delivery {
        QString uuid;
        QString expected;
        QString states;
        quint32 seed = 0;
        bool crashed = false;
        // The boom opened for it before a stop or a crash (and the passage did not fail).
        bool openedBeforeDown = false;
    };
    QList<Delivery> awaited;
    const auto checkDelivery = [&](const Delivery& delivery, bool crashedSince) {
        const auto sent = [&]() {
            const QList<Referee::Row> rows = referee.rows(delivery.uuid);
            return !rig.backOffice().received(delivery.uuid).isEmpty() && rows.size() == 1 &&
                   rows.first().status == QLatin1String("OK");
        };
        waitFor(sent, DeliveryMsec);
        const QList<Referee::Row> rows = referee.rows(delivery.uuid);
        const QStringList received = rig.backOffice().received(delivery.uuid);
        const QString which = QStringLiteral("passage %1 of seed %2 (%3)")
                                  .arg(delivery.uuid)
                                  .arg(delivery.seed)
                                  .arg(delivery.states);
        if (rows.size() == 1 && rows.first().status != QLatin1String("OK"))
            referee.violations
                << QStringLiteral("%1 stays %2 in terminal.db").arg(which, rows.first().status);
        if (received.isEmpty())
            referee.violations << QStringLiteral("%1 never reached the back office").arg(which);
        else if (delivery.openedBeforeDown && !received.contains(QStringLiteral("ISSUANCE")) &&
                 !received.contains(QStringLiteral("SCAN")))
            referee.violations << QStringLiteral("%1 opened the boom before a stop or a crash, and the back "
                                                 "office got only %2")
                                      .arg(which, received.join(QLatin1Char(',')));
        else if (received.count(delivery.expected) != received.size())
            referee.violations << QStringLiteral("the back office received %1 as %2, expected %3")
                                      .arg(which, received.join(QLatin1Char(',')), delivery.expected);
        else if (received.size() > 1 && !delivery.crashed && !crashedSince)
            referee.violations
                << QStringLiteral("the back office received %1 %2 times").arg(which).arg(received.size());
    };

    int trucks = 0;
    int closedPassages = 0;
    for (quint32 seed : qAsConst(seeds)) {
        QList<Delivery> delivering;
        Sequence current(rig, referee, exit, seed, trucks);
        referee.sequence = &current;
        current.run();
        referee.sequence = nullptr;
        QHash<QString, Passage>& passages = referee.passages;
        QStringList& violations = referee.violations;

        for (const QString& uuid : current.touched()) {
            const Passage& passage = passages.value(uuid);
            const QuietLog::Sent sent = QuietLog::sent().value(uuid);
            const bool success = passage.states.contains(Session::PostExit);
            const bool failure = passage.states.contains(Session::Error);
            const QString passed = exit ? QStringLiteral("SCAN") : QStringLiteral("ISSUANCE");
            // Cut short after its card was handed over but before the boom was
            // commanded open: reported as a failure. Once the program had put
            // the open on record it was about to send, the record stands: it
            // cannot tell whether the command reached the controller.
            const bool openDecided = QuietLog::reserved().value(uuid) == passed;
            const bool cut = passage.crashed && !success && !passage.openWritten && !openDecided;
            const QString expected = failure || cut ? QStringLiteral("ERROR_REPORT") : passed;
            if (success && failure)
                violations << QStringLiteral("passage %1 ended twice (%2)").arg(uuid, names(passage.states));
            // One whose truck stood on the loop from the open to the end went
            // nowhere: booked as a barrier that did not open, rightly.
            if (passage.openCut && passage.loopFreedSinceOpen && expected != passed)
                violations << QStringLiteral("passage %1 had its open carried out as the link dropped before "
                                             "the answer, and is booked as %2 (%3)")
                                  .arg(uuid, expected, names(passage.states));
            if (sent.count > 1 || (sent.count == 1 && sent.type != expected))
                violations << QStringLiteral(
                                  "passage %1 (%2) sent %3 transactions of type %4, expected at most one %5")
                                  .arg(uuid, names(passage.states))
                                  .arg(sent.count)
                                  .arg(sent.type, expected);
            // A passage the program went down under ends with it: only what it
            // stored before counts, and the next start must send that.
            bool delivered = passage.openWritten || passage.handedOver || failure;
            if (!passage.crashed) {
                if (passage.states.contains(Session::Permission) && !passage.closed)
                    violations << QStringLiteral("passage %1 reached Permission but never ended (%2)")
                                      .arg(uuid, names(passage.states));
                if (!passage.closed && sent.count != 0)
                    violations << QStringLiteral("passage %1 sent %2 transactions without ending")
                                      .arg(uuid)
                                      .arg(sent.count);
                if (passage.closed && sent.count != 1)
                    violations << QStringLiteral("passage %1 (%2) ended without sending its transaction")
                                      .arg(uuid, names(passage.states));
                delivered = delivered || passage.closed;
            }
            if (passage.closed)
                ++closedPassages;
            if (!delivered)
                continue;

            // On disk once as it ended; its delivery is checked after the next
            // sequence, which gives the queue time without waiting for it.
            // One held in memory while the database was locked is stored once
            // the database writes again and the send under way has ended.
            QList<Referee::Row> rows = referee.rows(uuid);
            if (rows.isEmpty() &&
                QTest::qWaitFor([&]() { return !referee.rows(uuid).isEmpty(); }, Timeouts::Settle))
                rows = referee.rows(uuid);
            if (rows.size() != 1)
                violations << QStringLiteral("passage %1 (%2) has %3 rows in terminal.db")
                                  .arg(uuid, names(passage.states))
                                  .arg(rows.size());
            else if (rows.first().type != expected)
                violations << QStringLiteral("passage %1 (%2) is stored as %3, expected %4")
                                  .arg(uuid, names(passage.states), rows.first().type, expected);
            delivering << Delivery{
                uuid, expected,          names(passage.states),
                seed, current.crashed(), passage.crashed && passage.openAccepted && !failure};
        }
        for (const Delivery& delivery : qAsConst(awaited))
            checkDelivery(delivery, current.crashed());
        awaited = delivering;
        // The settled passages are done with; the sent counts stay, to catch a late duplicate.
        for (const QString& uuid : current.touched()) {
            if (uuid != rig.session()->uuid())
                passages.remove(uuid);
        }

        if (!violations.isEmpty()) {
            log.reset();
            for (const QString& line : QuietLog::tail())
                qInfo().noquote() << line;
            QFAIL(
                qPrintable(QStringLiteral("seed %1 (%2): %3\nReplay: GATE_PASSAGE_SEED=%1 tst_passagesafety "
                                          "randomPassages:%2")
                               .arg(seed)
                               .arg(QLatin1String(QTest::currentDataTag()))
                               .arg(violations.join(QStringLiteral("; ")))));
        }
    }
    for (const Delivery& delivery : qAsConst(awaited))
        checkDelivery(delivery, false);
    if (!referee.violations.isEmpty()) {
        log.reset();
        QFAIL(qPrintable(referee.violations.join(QStringLiteral("; "))));
    }
    log.reset();
    qInfo("%d sequences, %d passages ended", int(seeds.size()), closedPassages);
    // Some passages must have run to their end, or the rules above proved
    // nothing; a replayed seed may well have none.
    if (seeds.size() > 1)
        QVERIFY(closedPassages > seeds.size() / 4);
}

QTEST_GUILESS_MAIN(TestPassageSafety)
#include "tst_passagesafety.moc"

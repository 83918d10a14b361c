// Thousands of random but legal passages thrown at each engine of a real
// terminal, its peers in the test's own process: trucks that come, chatter on
// the loop and leave, buttons, cards inserted and taken, barrier status words,
// camera readings early, late or missing, the bus granting, refusing, failing
// or answering late, card commands failing, the zone held by the last truck.
// After every sequence the rules a gate must never break are checked:
// - the barrier is opened only in Exit of the current passage, and at the exit
//   only after the bus granted it or while the bus is stopped;
// - every passage that reached Permission ends with exactly one transaction
//   (Issuance, Scan or ErrorReport, as it ended), and no other passage has one;
// - the session returns to Idle;
// - a passage's card is never replaced, and a running passage is never reset.
//
// Each sequence is drawn from its own seed; a failure names it. Replay one with
// GATE_PASSAGE_SEED=<seed> and the row (tst_passagesafety randomPassages:exit);
// GATE_PASSAGE_SEQUENCES=<n> sets how many sequences each engine gets. The
// timing of the peers is real, so a replay draws the same events, not
// necessarily the same interleaving.

#include "PassagePeers.h"
#include "cards/ZEDUd1Ediv.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTest>

#include <random>

using namespace PassagePeers;

namespace {

// The engines' waits, shortened: what they are for is checked elsewhere.
Engine::Delays shortDelays() {
    Engine::Delays delays;
    delays.successResetMsec = 3;
    delays.failureResetMsec = 5;
    delays.retryMsec = 5;
    delays.returnDelayMsec = 3;
    return delays;
}

// Fewer under the address sanitizer, which runs the same code several times slower.
#if defined(__SANITIZE_ADDRESS__)
const int DefaultSequences = 250;
#else
const int DefaultSequences = 1000;
#endif
// Long enough for a truck that walks away from its card (1 s) twice over and
// the slow barrier poll, short enough to name a stuck seed quickly.
const int SettleMsec = 20000;
// Longer than the barrier link's status poll.
const int SlowCloseMsec = 1200;

// Keeps the last lines logged, for the report of a failing seed, and the
// transactions handed to the back office, by passage.
class QuietLog {
public:
    struct Sent {
        int count = 0;
        QString type;
    };

    QuietLog() {
        lines().clear();
        sent().clear();
        previous() = qInstallMessageHandler(&QuietLog::handler);
    }
    ~QuietLog() { qInstallMessageHandler(previous()); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

    static QHash<QString, Sent>& sent() {
        static QHash<QString, Sent> byUuid;
        return byUuid;
    }
    static QStringList tail() { return lines(); }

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
        static const QString SentPrefix = QStringLiteral("[Engine] Sending CardBO transaction : ");
        if (message.startsWith(SentPrefix)) {
            const QString rest = message.mid(SentPrefix.size());
            const int typeAt = rest.indexOf(QLatin1String(" (type="));
            Sent& entry = sent()[rest.left(typeAt)];
            ++entry.count;
            entry.type = rest.mid(typeAt + 7).section(QLatin1Char(','), 0, 0);
        }
        QStringList& kept = lines();
        kept.append(message);
        if (kept.size() > 400)
            kept.removeFirst();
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
    int ticks = 0;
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

// Throws one sequence of events at the rig, settles it and checks the rules.
class Sequence {
public:
    // idleReset: whether the Idle action has run since the session last entered Idle.
    Sequence(PassageRig& rig, bool exit, quint32 seed, QHash<QString, Passage>& passages,
             QStringList& violations, const bool& idleReset)
        : mRig(rig)
        , mExit(exit)
        , mRandom(seed)
        , mPassages(passages)
        , mViolations(violations)
        , mIdleReset(idleReset) {}

    void run() {
        drawPlan();
        applyPlan();
        mFirstUuid = session()->uuid();
        // A card that a failed eject left in the exit's path blocks the slot
        // until someone clears it; the next driver finds the slot free.
        if (mExit)
            mRig.cards().clear();
        for (int tick = 0; tick < mPlan.ticks && !mGone; ++tick) {
            pause(int(draw(0, 2)));
            act();
        }
        settle();
    }

    // Passages of this sequence: those whose states the observer saw since it began.
    QSet<QString> touched() const { return mTouched; }
    void touch(const QString& uuid) { mTouched.insert(uuid); }
    const Plan& plan() const { return mPlan; }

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
        // The closing switch-off of the reader only warns; failing it proves little.
        if (command == QLatin1String("disable") || !chance(mPlan.cardFailurePercent))
            return QString();
        return QStringLiteral("Injected failure of ") + command;
    }

    bool refuseBarrier() { return chance(mPlan.barrierRefusePercent); }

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

    Passage& current() { return mPassages[session()->uuid()]; }

    void act() {
        switch (draw(0, 9)) {
        case 0:
        case 1:
            if (!mOnLoop) {
                mOnLoop = true;
                emit terminal().loop()->vehiclePresent();
            } else if (chance(30)) {
                // The detector chatters under a truck that stays.
                emit terminal().loop()->vehicleLeft();
                emit terminal().loop()->vehiclePresent();
            }
            break;
        case 2:
            if (mOnLoop && chance(15)) {
                leave();
            }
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
            if (!mSlowClosing)
                mRig.barrier().setStatusWord(words[draw(0, 3)]);
            break;
        }
        default:
            break;
        }
    }

    void leave() {
        mOnLoop = false;
        mGone = true;
        emit terminal().loop()->vehicleLeft();
    }

    // The driver's own move: the button at the entry, a card into the exit's slot
    // (now and then a card no reader understands, or a second driver's).
    void driverAction() {
        if (!mExit) {
            emit terminal().button()->pressed();
            return;
        }
        if (mInserted && !chance(5))
            return;
        if (mRig.cards().insert(!chance(8)))
            mInserted = true;
    }

    void takeCard() {
        // Taken once the terminal itself has seen the card in the mouth: a driver
        // is never faster than the sensor.
        const bool shown = mRig.cards().mouthHasCard() && terminal().dispenser()->cardInMouth();
        if (shown && mShownBefore && !mPlan.walkAway)
            mRig.cards().take();
        mShownBefore = shown;
    }

    void closeBarrier() {
        if (session()->state() != Session::Exit || !current().openAccepted || mSlowClosing)
            return;
        if (mPlan.slowClose) {
            // Through the controller's status word, seen at its next poll. The
            // boom stays open for a poll first: the link reads changes of the word.
            if (current().opened.elapsed() < SlowCloseMsec)
                return;
            mSlowClosing = true;
            mRig.barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::ClosedBit);
            return;
        }
        emit terminal().barrier()->barrierClosed();
        if (mOnLoop)
            leave();
    }

    bool passagesOpen() const {
        for (const QString& uuid : mTouched) {
            const Passage& passage = mPassages.value(uuid);
            if (passage.states.contains(Session::DataCollect) && !passage.closed &&
                !passage.states.contains(Session::Idle))
                return true;
        }
        return false;
    }

    // The truck finishes as trucks do: the driver acts, takes the card, drives
    // through or leaves; then the session must come back to Idle.
    void settle() {
        QDeadlineTimer deadline(SettleMsec);
        while (!deadline.hasExpired()) {
            const Session::State state = session()->state();
            if (terminal().state() == Terminal::Error && state == Session::Stopped)
                mRig.cards().serviceDoor();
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
            if (mOnLoop && (state == Session::Idle || state == Session::PostExit || state == Session::Error))
                leave();
            if (!mOnLoop && state == Session::Idle && !passagesOpen() && mIdleReset)
                return;
            pause(1);
        }
        mViolations << QStringLiteral("the session did not return to Idle: it stays in %1")
                           .arg(Session::stateToStr(session()->state()));
    }

    PassageRig& mRig;
    bool mExit;
    std::mt19937 mRandom;
    QHash<QString, Passage>& mPassages;
    QStringList& mViolations;
    const bool& mIdleReset;
    QSet<QString> mTouched;
    Plan mPlan;
    QString mFirstUuid;
    bool mOnLoop = false;
    bool mGone = false;
    bool mInserted = false;
    bool mShownBefore = false;
    bool mSlowClosing = false;
};

QString names(const QList<Session::State>& states) {
    QStringList list;
    for (Session::State state : states)
        list << Session::stateToStr(state);
    return list.join(QLatin1Char(' '));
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
    rig.config().set(QStringLiteral("zone/occupancyTimeoutMin"), 1);
    QVERIFY(rig.start(shortDelays()));
    Terminal& terminal = rig.terminal();
    Session* session = rig.session();
    // The zone ahead holds each truck that passed for a few milliseconds.
    rig.config().set(QStringLiteral("zone/terminal"), QStringLiteral("mqtt://127.0.0.1:1/neighbour"));
    terminal.zone()->setMinuteMillis(15);
    terminal.zone()->init();
    QVERIFY(terminal.zone()->isEnabled());

    QHash<QString, Passage> passages;
    QStringList violations;
    Sequence* sequence = nullptr;
    bool idleReset = true;

    const auto record = [&](Session::State state) {
        const QString uuid = session->uuid();
        Passage& passage = passages[uuid];
        passage.states << state;
        if (state == Session::PostExit || state == Session::Error)
            passage.closed = true;
        if (state == Session::Permission)
            passage.esbStopped = terminal.esb()->state() == Backend::ESB::Stopped;
        if (state == Session::Idle)
            idleReset = false;
        if (const QSharedPointer<ZEDUd1Ediv> card = session->card()) {
            if (passage.card && passage.card != card)
                violations << QStringLiteral("passage %1: its card %2 was replaced by %3")
                                  .arg(uuid, passage.card->uid(), card->uid());
            passage.card = card;
        }
        if (sequence)
            sequence->touch(uuid);
    };
    QObject::connect(session, &Session::stateChanged, session,
                     [&](Session::State, Session::State curr) { record(curr); });
    QObject::connect(session, &Session::uuidChanged, session, [&]() {
        idleReset = true;
        // A new passage begins only from Idle: a reset of a running one drops its card and its report.
        if (session->state() != Session::Idle)
            violations << QStringLiteral("the session was reset in %1, dropping the passage that ran")
                              .arg(Session::stateToStr(session->state()));
    });
    QObject::connect(session, &Session::cardIdChanged, session, [&]() {
        const QString cardId = session->cardId();
        Passage& passage = passages[session->uuid()];
        if (cardId.isEmpty())
            return;
        if (!passage.cardIds.isEmpty() && passage.cardIds.last() != cardId)
            violations << QStringLiteral("passage %1: card id %2 replaced by %3")
                              .arg(session->uuid(), passage.cardIds.last(), cardId);
        passage.cardIds << cardId;
    });

    rig.barrier().onCommand = [&](quint16 command) {
        const QString uuid = session->uuid();
        const Passage& passage = passages.value(uuid);
        if (command != BarrierPeer::Open) {
            violations << QStringLiteral("barrier command %1 written").arg(command);
            return;
        }
        if (session->state() != Session::Exit)
            violations << QStringLiteral("barrier opened in %1 of passage %2 (%3)")
                              .arg(Session::stateToStr(session->state()), uuid, names(passage.states));
        if (!passage.states.contains(Session::CardProcess))
            violations << QStringLiteral("barrier opened for passage %1 that never passed Permission (%2)")
                              .arg(uuid, names(passage.states));
        if (exit && !passage.granted && !passage.esbStopped)
            violations
                << QStringLiteral("barrier opened for passage %1 without the bus's permission").arg(uuid);
    };
    rig.barrier().refuse = [&](quint16) {
        const bool refused = sequence && sequence->refuseBarrier();
        if (!refused) {
            Passage& passage = passages[session->uuid()];
            passage.openAccepted = true;
            passage.opened.start();
            rig.barrier().setStatusWord(BarrierPeer::ReadyBit | BarrierPeer::OpenBit);
        }
        return refused;
    };
    rig.esb().permission = [&](const QJsonObject&) {
        HttpResponder::Reply reply{200, {{"code", "OPEN"}}, 0, true};
        if (sequence) {
            reply = sequence->permission();
            passages[session->uuid()].granted = sequence->grants();
        }
        return reply;
    };
    rig.camera().plan = [&]() {
        return sequence ? sequence->trigger() : CameraPeer::Trigger{};
    };
    // An early reading follows the trigger as soon as the terminal waits for it.
    QObject::connect(terminal.cameras()->find(rig.cameraName()), &DOZCamera::lastTriggerChanged, session,
                     [&]() {
                         if (sequence && sequence->postsEarly())
                             QTimer::singleShot(0, session, [&]() { rig.camera().postReading(); });
                     });
    rig.cards().setFailHook(
        [&](const QString& command) { return sequence ? sequence->cardFailure(command) : QString(); });

    int closedPassages = 0;
    for (quint32 seed : qAsConst(seeds)) {
        Sequence current(rig, exit, seed, passages, violations, idleReset);
        sequence = &current;
        current.run();
        sequence = nullptr;

        for (const QString& uuid : current.touched()) {
            const Passage& passage = passages.value(uuid);
            const QuietLog::Sent sent = QuietLog::sent().value(uuid);
            const bool success = passage.states.contains(Session::PostExit);
            const bool failure = passage.states.contains(Session::Error);
            if (passage.states.contains(Session::Permission) && !passage.closed)
                violations << QStringLiteral("passage %1 reached Permission but never ended (%2)")
                                  .arg(uuid, names(passage.states));
            if (success && failure)
                violations << QStringLiteral("passage %1 ended twice (%2)").arg(uuid, names(passage.states));
            if (!passage.closed) {
                if (sent.count != 0)
                    violations << QStringLiteral("passage %1 sent %2 transactions without ending")
                                      .arg(uuid)
                                      .arg(sent.count);
                continue;
            }
            ++closedPassages;
            const QString expected = failure ? QStringLiteral("ERROR_REPORT")
                                             : (exit ? QStringLiteral("SCAN") : QStringLiteral("ISSUANCE"));
            if (sent.count != 1 || sent.type != expected)
                violations << QStringLiteral(
                                  "passage %1 (%2) sent %3 transactions of type %4, expected one %5")
                                  .arg(uuid, names(passage.states))
                                  .arg(sent.count)
                                  .arg(sent.type, expected);
            else if (!terminal.database()->transExists(uuid))
                violations << QStringLiteral("the transaction of passage %1 is not in the queue").arg(uuid);
        }
        // The settled passages are done with; the sent counts stay, to catch a late duplicate.
        for (const QString& uuid : current.touched()) {
            if (uuid != session->uuid())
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
    log.reset();
    qInfo("%d sequences, %d passages ended", int(seeds.size()), closedPassages);
    // Some passages must have run to their end, or the rules above proved nothing.
    QVERIFY(closedPassages > seeds.size() / 4);
}

QTEST_GUILESS_MAIN(TestPassageSafety)
#include "tst_passagesafety.moc"

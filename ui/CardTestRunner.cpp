#include "ui/CardTestRunner.h"

#include "app/Log.h"
#include "app/Utils.h"
#include "terminal/Engine.h"
#include "terminal/Session.h"
#include "terminal/Terminal.h"

#include <utility>

using manager::CardIssuer;

namespace {

// The runner speaks for the diagnostics: its lines are theirs.
const LogTag cardTestRunnerLog("Diagnostics");

constexpr int FirstCycleDelayMsec = 500;
constexpr int DispenseDelayMsec = 500;
constexpr int AcceptEjectDelayMsec = 500;
constexpr int EjectOnlyDelayMsec = 1000;
constexpr int AcceptDisposeDelayMsec = 1000;
constexpr int ResumeDelayMsec = 1000;

} // namespace

CardTestRunner::CardTestRunner(Terminal& terminal, QObject* parent)
    : QObject(parent)
    , mTerminal(terminal) {
    mCycleTimer.setSingleShot(true);
    connect(&mCycleTimer, &QTimer::timeout, this, [this]() { dispatch(mSerial, Event::CycleDue); });
    mSettleTimer.setSingleShot(true);
    mSettleTimer.setInterval(CardIssuer::SensorTimeout);
    connect(&mSettleTimer, &QTimer::timeout, this, [this]() { dispatch(mSerial, Event::PathSettled); });
    mResumeTimer.setSingleShot(true);
    mResumeTimer.setInterval(ResumeDelayMsec);
    connect(&mResumeTimer, &QTimer::timeout, &mTerminal, &Terminal::resume);
}

// The issuer outlives the runner: a wait left on it would stay connected until
// its time-out, or for good while a sequence runs.
CardTestRunner::~CardTestRunner() {
    releaseDisposalWait();
    releasePathWait();
}

Deferred<Test> CardTestRunner::performTest(const QString& name, int numberOfCards, const QString& id) {
    cardTestRunnerLog.info() << QStringLiteral("Received perform test request : mode=%1, cards=%2, id=%3")
                                    .arg(Utils::loggable(name), QString::number(numberOfCards),
                                         Utils::loggable(id));
    const Session::State session = mTerminal.session()->state();
    cardTestRunnerLog.warning() << "Session state is : " << session;

    if (mTerminal.session()->inProgress())
        return refuse(name, numberOfCards, id, QStringLiteral("A session is in progress"));
    // Also while the last cycle's disposal report is awaited: the record then
    // already counts as complete, but its result is still to come.
    if (mState != State::Idle)
        return refuse(name, numberOfCards, id, QStringLiteral("Another test is already in progress"));
    if (name == QStringLiteral("dispense"))
        mMode = Mode::Dispense;
    else if (name == QStringLiteral("acceptEject"))
        mMode = Mode::AcceptEject;
    else if (name == QStringLiteral("acceptDispose") || name == QStringLiteral("acceptDiscard"))
        mMode = Mode::AcceptDispose;
    else
        return refuse(name, numberOfCards, id, QStringLiteral("Unknown test mode"));

    mTest = Test::create(name, numberOfCards, id);
    // Taken before anyone hears of the start, so that a listener's request is refused.
    mState = State::Scheduled;
    // A test that ended moments ago must not resume the terminal under this one.
    mResumeTimer.stop();
    mTerminal.pause();
    notifyTestStarted();
    schedule(FirstCycleDelayMsec);
    return mTest.deferred();
}

bool CardTestRunner::cancelTest() {
    cardTestRunnerLog.info() << "Received cancel test request";
    if (mState == State::Idle || mTest.isCancelled()) {
        cardTestRunnerLog.critical() << "ERROR: Cancel test failed: No test in proress";
        return false;
    }
    mTest.cancel();
    // Nothing but the dispenser's report or the engine's card path is left to
    // wait for: end now. Anywhere else the running cycle goes on, and the
    // decision after it ends the test.
    if (mState == State::WaitingForDisposal || mState == State::WaitingForPath)
        scheduleNext(DispenseDelayMsec);
    return true;
}

// What each event of the current wait does, state by state; anything not
// named here is news the test no longer needs and is dropped.
void CardTestRunner::dispatch(quint64 serial, Event event, const Result& step) {
    if (!isCurrent(serial))
        return;
    switch (mState) {
    case State::Idle:
        return;
    case State::Scheduled:
        if (event == Event::CycleDue)
            startWhenPathClear();
        return;
    case State::WaitingForPath:
        if (event == Event::PathChanged) {
            startWhenPathClear();
        } else if (event == Event::PathSettled) {
            releasePathWait();
            startCycle();
        }
        return;
    case State::Cycling:
        if (event == Event::CycleSucceeded && mMode == Mode::Dispense)
            dispenseSucceeded(step);
        else if (event == Event::CycleSucceeded)
            advance(step);
        else if (event == Event::CycleFailed)
            failCycle(step);
        else if (event == Event::DisposalReported)
            mState = State::CyclingDisposed;
        return;
    case State::CyclingDisposed:
        if (event == Event::CycleSucceeded)
            advance(step);
        else if (event == Event::CycleFailed)
            failCycle(step);
        return;
    case State::WaitingForDisposal:
        if (event == Event::DisposalReported)
            scheduleNext(mNextDelayMsec);
        else if (event == Event::DisposalLost)
            failReportLost();
        return;
    }
}

Deferred<Test> CardTestRunner::refuse(const QString& name, int numberOfCards, const QString& id,
                                      const QString& error) {
    Test refused = Test::create(name, numberOfCards, id);
    refused.setFail(error, Tag::Ptr());
    finish(refused);
    return refused.deferred();
}

void CardTestRunner::schedule(int delayMsec) {
    mState = State::Scheduled;
    mCycleTimer.start(delayMsec);
}

// A card the dispenser drew in as the engine stopped for the test is a
// driver's: a cycle would drop it into the box unbooked, or eject it to
// whoever stands at the slot. The engine offers it back or keeps it with its
// record first; the test goes on then, and fails with the engine's reason
// should the card be stuck in the path.
void CardTestRunner::startWhenPathClear() {
    const Engine* engine = mTerminal.engine();
    const Engine::CardPath path = engine ? engine->cardPath() : Engine::CardPath();
    if (path.failed) {
        releasePathWait();
        cardTestRunnerLog.critical() << "ERROR: Card path not clear : " << path.reason;
        mTest.setFail(path.reason, Tag::Ptr());
        notifyTestFinished();
        return;
    }
    const QString clearing = engine ? engine->clearingPath() : QString();
    if (!clearing.isEmpty()) {
        mSettleTimer.stop();
        if (mState != State::WaitingForPath)
            awaitPath(*engine, clearing);
        return;
    }
    // The dispenser's sensors follow its answers: a card the engine has just
    // seen out may show in the path a moment longer.
    const manager::Dispenser* dispenser = mTerminal.dispenser();
    if (mState == State::WaitingForPath && (dispenser->cardInMouth() || dispenser->cardInRfid())) {
        if (!mSettleTimer.isActive())
            mSettleTimer.start();
        return;
    }
    releasePathWait();
    startCycle();
}

void CardTestRunner::awaitPath(const Engine& engine, const QString& clearing) {
    cardTestRunnerLog.info() << "Card test waiting for the card path to clear : " << clearing;
    mState = State::WaitingForPath;
    const quint64 serial = mSerial;
    const auto changed = [this, serial]() {
        dispatch(serial, Event::PathChanged);
    };
    const manager::Dispenser* dispenser = mTerminal.dispenser();
    // Queued: the engine and the dispenser are in the middle of their own change when they tell.
    mPathWait << connect(&engine, &Engine::cardPathChanged, this, changed, Qt::QueuedConnection)
              << connect(&engine, &QObject::destroyed, this, changed, Qt::QueuedConnection)
              << connect(dispenser, &manager::Dispenser::cardInMouthChanged, this, changed,
                         Qt::QueuedConnection)
              << connect(dispenser, &manager::Dispenser::cardInRfidChanged, this, changed,
                         Qt::QueuedConnection);
}

void CardTestRunner::releasePathWait() {
    mSettleTimer.stop();
    for (const QMetaObject::Connection& connection : std::exchange(mPathWait, {}))
        disconnect(connection);
}

void CardTestRunner::startCycle() {
    ++mSerial;
    mState = State::Cycling;
    switch (mMode) {
    case Mode::Dispense:
        performDispenseTest();
        break;
    case Mode::AcceptEject:
        performAcceptEjectTest();
        break;
    case Mode::AcceptDispose:
        performAcceptDisposeTest();
        break;
    }
}

void CardTestRunner::performDispenseTest() {
    mNextDelayMsec = DispenseDelayMsec;
    // Armed before the sequence starts: the dispenser may report the card in the
    // bin ahead of the sequence's own answer, however long the sequence takes. The
    // sequence's own commands bound this wait: its end, a success or a failure,
    // replaces or ends it.
    awaitDisposal(0);
    follow(mTerminal.cardIssuer()->testDispense());
}

void CardTestRunner::awaitDisposal(int timeoutMsec) {
    releaseDisposalWait();
    const quint64 serial = mSerial;
    mDisposalHandlers = std::make_unique<QObject>();
    mDisposalWait = Utils::waitSignal(mTerminal.cardIssuer(), &CardIssuer::cardDisposed, timeoutMsec);
    mDisposalWait
        .done(mDisposalHandlers.get(), [this, serial]() { dispatch(serial, Event::DisposalReported); })
        .fail(mDisposalHandlers.get(), [this, serial]() { dispatch(serial, Event::DisposalLost); });
}

void CardTestRunner::releaseDisposalWait() {
    // The handlers first: ending the wait rejects it, which is no lost report.
    mDisposalHandlers.reset();
    if (mDisposalWait.isPending())
        mDisposalWait.reject();
}

void CardTestRunner::performAcceptEjectTest() {
    CardIssuer* issuer = mTerminal.cardIssuer();
    if (issuer->state() != CardIssuer::Ready) {
        mNextDelayMsec = EjectOnlyDelayMsec;
        follow(issuer->testAcceptEject());
        return;
    }
    mNextDelayMsec = AcceptEjectDelayMsec;
    const Deferred<Result> accepted = issuer->acceptCard(CardIssuer::TestInsertTimeoutSec);
    const quint64 serial = mSerial;
    accepted.fail(this, [this, serial](const Result& step) { dispatch(serial, Event::CycleFailed, step); });
    follow(accepted.thenAlias(this, [issuer](const Result&) { return issuer->testAcceptEject(); }));
}

void CardTestRunner::performAcceptDisposeTest() {
    mNextDelayMsec = AcceptDisposeDelayMsec;
    follow(mTerminal.cardIssuer()->testAcceptDispose());
}

void CardTestRunner::follow(const Deferred<Result>& step) {
    const quint64 serial = mSerial;
    step.fail(this, [this, serial](const Result& failed) { dispatch(serial, Event::CycleFailed, failed); })
        .done(this, [this, serial](const Result& done) { dispatch(serial, Event::CycleSucceeded, done); });
}

void CardTestRunner::takeCycle(const Result& step) {
    mTest.setCard(step.card);
    mTest.incrCardIndex();
    notifyTestProgress();
}

void CardTestRunner::advance(const Result& step) {
    takeCycle(step);
    scheduleNext(mNextDelayMsec);
}

// The sequence's success and the disposal report are separate events: the count
// rises now, and the next cycle waits for the report unless it came first. The
// report gets its whole time from here, however long the sequence took: the wait
// armed with the sequence gives way to a bounded one, since a lost report would
// otherwise keep the terminal paused for good. A cancelled test no longer needs
// the report: its end is decided at once.
void CardTestRunner::dispenseSucceeded(const Result& step) {
    takeCycle(step);
    if (mTest.isCancelled()) {
        scheduleNext(mNextDelayMsec);
        return;
    }
    ++mSerial;
    mState = State::WaitingForDisposal;
    awaitDisposal(mDisposalTimeoutMsec);
}

void CardTestRunner::failCycle(const Result& step) {
    mTest.setFail(step.error, step.card);
    notifyTestFinished();
}

void CardTestRunner::failReportLost() {
    cardTestRunnerLog.critical() << "ERROR: Card disposal not reported within " << mDisposalTimeoutMsec
                                 << " ms";
    mTest.setFail(QStringLiteral("Timeout"), mTest.card());
    notifyTestFinished();
}

void CardTestRunner::scheduleNext(int delayMsec) {
    if (mTest.isFinished()) {
        mTest.setPass();
        notifyTestFinished();
    } else if (mTest.isCancelled()) {
        mTest.setFail(QStringLiteral("Cancelled"), Tag::Ptr());
        notifyTestFinished();
    } else if (mTest.inProgress()) {
        schedule(delayMsec);
    }
}

void CardTestRunner::notifyTestStarted() {
    cardTestRunnerLog.info() << QStringLiteral("Test started : mode=%1 cards=%2 id=%3")
                                    .arg(Utils::loggable(mTest.name()),
                                         QString::number(mTest.numberOfCards()), Utils::loggable(mTest.id()));
    emit testStarted(mTest);
}

void CardTestRunner::notifyTestProgress() {
    cardTestRunnerLog.info() << QStringLiteral("Test progress : name=%1 card=%2/%3 cardId=%4")
                                    .arg(Utils::loggable(mTest.name()),
                                         QString::number(mTest.currCardIndex()),
                                         QString::number(mTest.numberOfCards()),
                                         Utils::loggable(mTest.cardId()));
    if (!mTest.isPending()) {
        cardTestRunnerLog.warning() << "WARN: Test defer has already been resolved";
        return;
    }
    emit testProgress(mTest);
    mTest.deferred().notify(mTest);
}

void CardTestRunner::notifyTestFinished() {
    // The run is closed before anyone hears of its end, so that a listener may
    // start the next test at once without this one's ending undoing it.
    mState = State::Idle;
    mCycleTimer.stop();
    releaseDisposalWait();
    releasePathWait();
    mResumeTimer.start();
    finish(mTest);
}

void CardTestRunner::finish(const Test& test) {
    const QString text = QStringLiteral("name=%1 cards=%2/%3 id=%4")
                             .arg(Utils::loggable(test.name()), QString::number(test.currCardIndex()),
                                  QString::number(test.numberOfCards()), Utils::loggable(test.id()));
    if (test.result())
        cardTestRunnerLog.info() << "Test success : " << text;
    else
        cardTestRunnerLog.critical() << "Test failed : " << text
                                     << " error=" << Utils::loggable(test.error());
    if (!test.isPending()) {
        cardTestRunnerLog.warning() << "WARN: Test defer has already been resolved";
        return;
    }
    // A copy: a listener starting the next test replaces the stored record.
    const Test finished = test;
    emit testFinished(finished);
    finished.deferred().resolve(finished);
}

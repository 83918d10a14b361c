#include "terminal/Engine.h"

#include "app/Config.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "backend/Database.h"
#include "cards/CardIssuer.h"
#include "devices/Barrier.h"
#include "devices/DOZReading.h"
#include "devices/Loop.h"
#include "terminal/StorageBox.h"
#include "terminal/Terminal.h"
#include "terminal/Zone.h"

#include <QDateTime>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

const LogTag engineLog("Engine");

// Why a passage failed whose controller took the open but never raised the boom.
const QString BoomNotRaised = QStringLiteral("Barrier did not open");
// Why a passage failed whose card the driver pulled as it was drawn back.
const QString TakenAsDrawnBack = QStringLiteral("Card taken as it was drawn back");

const QString ExitTimeoutKey = QStringLiteral("terminal/exitTimeoutSec");
const QString VehicleLeftGraceKey = QStringLiteral("terminal/leftGraceSec");
// Used when the configuration holds no usable value.
const int DefaultExitTimeoutSec = 120;
const int DefaultVehicleLeftGraceSec = 3;
// The longest wait in seconds whose milliseconds an int holds.
const int MaxCollectSec = std::numeric_limits<int>::max() / 1000;

int configuredMsec(Config& config, const QString& key, int fallbackSec) {
    bool ok = false;
    const int sec = config.get(key).toInt(&ok);
    // Past a day is no bound at all, and an int of milliseconds would overflow.
    if (!ok || sec <= 0 || sec > 24 * 3600)
        return fallbackSec * 1000;
    return sec * 1000;
}

} // namespace

Engine::Engine(Terminal* terminal, const char* logName, QObject* parent)
    : QObject(parent)
    , mTerminal(terminal)
    , mSession(terminal->session())
    , mEsb(terminal->esb())
    , mZone(terminal->zone())
    , mLog(logName)
    , mIdleRequests(terminal->mqttClient()) {
    connect(&mIdleRequests, &IdleRequests::changed, this, &Engine::idleRequestsChanged);
    mResetTimer.setSingleShot(true);
    connect(&mResetTimer, &QTimer::timeout, this, &Engine::onResetTimeout);
    mBarrierRetry.setSingleShot(true);
    connect(&mBarrierRetry, &QTimer::timeout, this, [this]() {
        if (isCurrent(mBarrierPassage))
            openBarrier();
    });
    mExitTimer.setSingleShot(true);
    connect(&mExitTimer, &QTimer::timeout, this, &Engine::onExitTimeout);
    mVehicleWait.setSingleShot(true);
    connect(&mVehicleWait, &QTimer::timeout, this, &Engine::onVehicleWaitOver);
    mCollectTimer.setSingleShot(true);
    connect(&mCollectTimer, &QTimer::timeout, this, &Engine::onCollectTimeout);
    mWithdrawal.resolve();
}

void Engine::start() {
    if (mSession->state() != Session::Stopped)
        stop();
    mLog.info() << "Starting engine";
    mConnections = connectDevices();
    mConnections << connect(mTerminal->loop(), &manager::Loop::isKnownChanged, this,
                            &Engine::onLoopKnownChanged)
                 << connect(mTerminal->barrier(), &manager::Barrier::statusWordRead, this,
                            &Engine::noteBoomReadUp)
                 << connect(mTerminal->loop(), &manager::Loop::isOccupiedChanged, this, &Engine::followStand)
                 << connect(mTerminal->loop(), &manager::Loop::isKnownChanged, this, &Engine::followStand);
    mConnections << connect(mSession, &Session::stateChanged, this, &Engine::onStateChanged,
                            Qt::QueuedConnection)
                 << connect(mSession, &Session::stateChanged, this,
                            [this](Session::State, Session::State curr) {
                                if (curr == Session::Idle)
                                    markResetPending();
                                // On disk the moment the passage fails, not a turn later: the
                                // card's withdrawal or offer that follows may take minutes, and a
                                // stop or a crash meanwhile keeps this report.
                                if (curr == Session::Error)
                                    reserveFailure();
                            });
    mRunning = true;
    mSession->setState(Session::Idle);
}

void Engine::stop() {
    mSession->setState(Session::Stopped);
    for (const QMetaObject::Connection& connection : qAsConst(mConnections))
        disconnect(connection);
    mConnections.clear();
    mRunning = false;
    cancelReset();
    mBarrierRetry.stop();
    mExitTimer.stop();
    mVehicleWait.stop();
    mCollectTimer.stop();
    mIdleRequests.stop();
    holdLane(QString());
    onStopped();
    // Stopped with the card handed over, the boom open or the failure being
    // handled: the reserved transaction says what the passage did.
    const Backend::Transaction::Ptr reserved = std::exchange(mReserved, {});
    if (reserved && reserved->uuid() == mSession->uuid()) {
        engineLog.warning()
            << "WARN: Engine stopped during the passage : booking its transaction as reserved";
        reserved->setTimestamp(QDateTime::currentDateTime());
        handOver(reserved);
    }
}

Deferred<> Engine::stopSettled() const {
    Deferred<> settled;
    settled.resolve();
    return settled;
}

void Engine::onStateChanged(Session::State prev, Session::State curr) {
    // A change queued before a stop reaches no stopped engine.
    if (!mRunning)
        return;
    mLog.info() << QStringLiteral("State changed : (%1)%2 -> (%3)%4")
                       .arg(int(prev))
                       .arg(Session::stateToStr(prev))
                       .arg(int(curr))
                       .arg(Session::stateToStr(curr));
    // The session may have moved on before this turn came (a truck that left and
    // came back, a card inserted meanwhile): the action of a state already left
    // would drive the passage from the wrong place. Idle's action always runs: it
    // prepares what the passage begun meanwhile waits for.
    if (curr != Session::Idle && mSession->state() != curr) {
        mLog.info() << "Skipping the action of a state already left : " << Session::stateToStr(curr);
        return;
    }
    react(curr, Event::Entered);
}

void Engine::handle(Event event) {
    switch (event) {
    case Event::Entered:
        break;
    case Event::VehiclePresent:
        mLog.info() << "Vehicle present";
        break;
    case Event::VehicleLeft:
        mLog.info() << "Vehicle left";
        break;
    case Event::ButtonPressed:
        mLog.info() << "Button pressed";
        break;
    case Event::CardInserted:
    case Event::UnreadableCard:
        mLog.info() << "Card inserted";
        break;
    case Event::BarrierClosed:
        mLog.info() << "Barrier closed";
        break;
    }
    react(mSession->state(), event);
}

void Engine::ignored() const {
    mLog.warning() << "WARN: Ignoring in current state : " << stateName(mSession->state());
}

void Engine::beginPassage() {
    resetIfPending();
    if (mayBegin())
        mSession->setState(Session::DataCollect);
}

bool Engine::mayBegin() {
    const GateGuard::Verdict may = mTerminal->guard().mayBeginPassage();
    if (may)
        return true;
    mLog.warning() << "WARN: No passage begins : " << may.reason;
    mTerminal->holdPassages();
    return false;
}

void Engine::backToIdle() {
    mSession->setState(Session::Idle);
}

void Engine::vehiclePassed() {
    mSession->setState(Session::PostExit);
}

void Engine::onDataCollect() {
    openSession();
    collectData();
}

void Engine::onExit() {
    armExitBound();
    openBarrier();
}

void Engine::offerCard() {
    const GateGuard::Verdict may = mTerminal->guard().mayOfferCard();
    if (!may) {
        awaitVehicle("the card is offered", may.reason);
        return;
    }
    mOfferedUuid = mSession->uuid();
    presentCard();
}

void Engine::awaitVehicle(const char* step, const QString& why) {
    const int grace = vehicleLeftGraceMsec();
    mLog.warning() << "WARN: Waiting for a vehicle (" << why << ") : " << step
                   << " only to a vehicle that arrives within " << grace << " msec";
    mWaitPassage = passage();
    mVehicleWait.start(grace);
}

void Engine::vehicleBack() {
    if (!mVehicleWait.isActive() || !isCurrent(mWaitPassage)) {
        ignored();
        return;
    }
    mVehicleWait.stop();
    resumeWithVehicle();
}

void Engine::resumeWithVehicle() {
    // Each step asks the guard again: the vehicle may be gone or unknown by now.
    if (mSession->state() == Session::Exit)
        openBarrier();
    else if (mOfferedUuid != mSession->uuid())
        offerCard();
    else
        mLog.info() << "Vehicle back : the card stays offered";
}

void Engine::onLoopKnownChanged() {
    noteVehicle();
    const Session::State state = mSession->state();
    if (state != Session::WaitCollect && state != Session::Exit)
        return;
    const manager::Loop* loop = mTerminal->loop();
    if (loop->isKnown()) {
        if (loop->isOccupied() && mVehicleWait.isActive() && isCurrent(mWaitPassage)) {
            mLog.info() << "Vehicle known on the loop again";
            mVehicleWait.stop();
            resumeWithVehicle();
        }
        return;
    }
    // A card at the mouth whose truck can no longer be seen: as for a truck that
    // left, it is taken back unless the truck is known on the loop within the grace.
    if (state == Session::WaitCollect && mOfferedUuid == mSession->uuid() && !mVehicleWait.isActive())
        startVehicleLeftGrace();
}

void Engine::startVehicleLeftGrace() {
    // Before the offer the free loop keeps the card inside; the offer waits for a vehicle.
    if (mOfferedUuid != mSession->uuid()) {
        ignored();
        return;
    }
    const int grace = vehicleLeftGraceMsec();
    mLog.warning() << "WARN: Vehicle left while its card is offered : taking the card back unless it "
                      "returns within "
                   << grace << " msec";
    mWaitPassage = passage();
    mVehicleWait.start(grace);
}

// Nobody came for the card or the open, or the truck went: the card must not go
// to the next vehicle, nor the boom open for it.
void Engine::onVehicleWaitOver() {
    if (!isCurrent(mWaitPassage))
        return;
    const bool exit = mSession->state() == Session::Exit;
    const GateGuard& guard = mTerminal->guard();
    // Known on the loop by now without an event of its own (a reading that came back).
    if (exit ? bool(guard.mayOpenBoom()) : bool(guard.mayOfferCard())) {
        resumeWithVehicle();
        return;
    }
    // The controller may have raised the boom for an open whose answer was lost:
    // it is closed before the passage is booked, as the controller reported it.
    if (exit && (openSent() || mTerminal->barrier()->notDown())) {
        mLog.warning() << "WARN: Vehicle gone after an open command : closing the barrier";
        closeByRule(Unless::VehicleLeft);
        return;
    }
    const QString missing = vehicleMissing();
    if (mSession->state() == Session::WaitCollect) {
        takeCardBack(missing);
        return;
    }
    mLog.critical() << "ERROR: " << missing;
    mBarrierRetry.stop();
    mSession->setError(missing);
    mSession->setState(Session::Error);
}

// Ended here, a little before the card issuer's own wait would end: the
// issuer would draw the card back before anything on disk said so.
void Engine::onCollectTimeout() {
    if (!isCurrent(mCollectPassage))
        return;
    takeCardBack(manager::CardIssuer::CardNotCollected);
}

void Engine::takeCardBack(const QString& error) {
    const bool offered = mOfferedUuid == mSession->uuid();
    mLog.critical() << "ERROR: " << error;
    mBarrierRetry.stop();
    mVehicleWait.stop();
    mCollectTimer.stop();
    markCardOut();
    // On its way, not in the box yet: a crash before the dispenser answers
    // leaves the record saying so, for the next start to complete.
    mCardFate = CardKeeper::goingIntoBox(mSession->cardId());
    mCardFateUuid = mSession->uuid();
    mWithdrawal = Deferred<>();
    const Deferred<> withdrawal = mWithdrawal;
    const QString uuid = mSession->uuid();
    // Entering Error stores the report, naming where the card goes, before it moves.
    mSession->setError(error);
    mSession->setState(Session::Error);
    const int boxBefore = mTerminal->storageBox()->count();
    // A card at the mouth is drawn back first; one never offered is still at the reader.
    manager::CardIssuer* issuer = mTerminal->cardIssuer();
    (offered ? issuer->withdrawCard() : issuer->collectCard())
        .done(this,
              [this, withdrawal, uuid](const manager::CardIssuer::Result& taken) {
                  mLog.info() << "Card taken back : " << uidOr(taken.card, "<null>");
                  if (mCardFateUuid == uuid)
                      mCardFate = keptInBox();
                  withdrawal.resolve();
              })
        .fail(this, [this, withdrawal, uuid, boxBefore](const manager::CardIssuer::Result& failed) {
            mLog.critical() << "ERROR: Card not taken back : " << failed.error;
            afterFailedMove(uuid, failed.error, boxBefore)
                .done(this, [this, withdrawal, uuid](CardKeeper::Fate fate) {
                    if (mCardFateUuid == uuid && mSession->uuid() == uuid) {
                        if (fate == CardKeeper::Fate::InBox) {
                            mCardFate = keptInBox();
                        } else if (fate == CardKeeper::Fate::Gone) {
                            // Pulled by the driver as it was drawn back: the driver has it.
                            if (mSession->error() == manager::CardIssuer::CardNotCollected)
                                mSession->setError(TakenAsDrawnBack);
                            mCardFate = QStringLiteral("card %1 handed over").arg(mSession->cardId());
                        }
                    }
                    withdrawal.resolve();
                });
        });
}

Deferred<CardKeeper::Fate> Engine::afterFailedMove(const QString& uuid, const QString& failure,
                                                   int boxBefore) {
    const Deferred<CardKeeper::Fate> fate = CardKeeper::fateAfterFailure(*mTerminal, this, boxBefore);
    fate.done(this, [this, uuid, failure](CardKeeper::Fate where) {
        // Still in the path: the passage's report goes with the card to the
        // terminal, which keeps it out of order and tries the keep again, and
        // completes the report by where the card ends. A stop that booked the
        // passage already leaves the card to the next start.
        if (where != CardKeeper::Fate::InPath || mSession->uuid() != uuid || !mReserved ||
            mReserved->uuid() != uuid)
            return;
        const QString why = mSession->error() + QStringLiteral(" : ") + keptInBox();
        mLog.critical() << "ERROR: Card " << uidOr(mSession->cardId(), "<null>")
                        << " left in the machine's path : the terminal keeps it in the box";
        mReserved.reset();
        mHandedToKeeper = uuid;
        mTerminal->keepStuckCard(makeTransaction(Backend::Transaction::ErrorReport), why, failure);
    });
    return fate;
}

void Engine::onPostExit() {
    holdLane(QString());
    closeSession(true);
    sendTransaction(passedType());
}

void Engine::closeFailedAfter(const Deferred<>& before) {
    const Passage failed = passage();
    holdLane(QString());
    before.done(this, [this, failed]() {
        // Stopped or restarted meanwhile: the passage is no longer this engine's to close.
        if (!isCurrent(failed))
            return;
        closeSession(false);
        // A card left in the path took the passage's report with it: the
        // terminal completes it once the card's fate is known.
        if (mHandedToKeeper != failed.uuid)
            sendTransaction(Backend::Transaction::ErrorReport);
    });
}

bool Engine::refuseIfZoneOccupied() {
    if (!zoneOccupied())
        return false;
    mLog.info() << "ERROR: Next zone is occupied";
    mSession->setError(QStringLiteral("Next zone is occupied"));
    mSession->setState(Session::Error);
    return true;
}

bool Engine::refuseIfCannotComplete() {
    const GateGuard::Verdict may = mTerminal->guard().mayCompletePassage();
    if (may)
        return false;
    mLog.critical() << "ERROR: Passage cannot complete : " << may.reason;
    mSession->setError(may.reason);
    mSession->setState(Session::Error);
    return true;
}

void Engine::fail(const Passage& step, const QString& error) {
    if (!isCurrent(step))
        return;
    mLog.critical() << "ERROR: " << error;
    mSession->setError(error);
    mSession->setState(Session::Error);
}

void Engine::logCollected(const Session::Readings& readings) const {
    mLog.info() << "--- DATA COLLECTED -----------------";
    mLog.info() << "Card UID : " << mSession->cardId();
    mLog.info() << "Cameras  : " << readings.size();
    for (auto it = readings.cbegin(); it != readings.cend(); ++it)
        mLog.info() << "  " << Utils::loggable(it.key()) << " : "
                    << (it.value() ? it.value()->toString() : QString());
    mLog.info() << "------------------------------------";
}

void Engine::reserveHandOver(const char* what) {
    // Kept beyond a failure: a driver who holds an issued card is on record as such.
    mCardFate = QStringLiteral("card %1 %2").arg(mSession->cardId(), QLatin1String(what));
    mCardFateUuid = mSession->uuid();
    reserveTransaction(Backend::Transaction::ErrorReport,
                       QStringLiteral("Passage ended before the barrier opened : card %1 %2")
                           .arg(mSession->cardId(), QLatin1String(what)));
}

void Engine::reserveCardGoing() {
    reserveTransaction(Backend::Transaction::ErrorReport, mSession->error() + QStringLiteral(" : ") +
                                                              CardKeeper::goingIntoBox(mSession->cardId()));
}

QString Engine::keptInBox() const {
    return CardKeeper::keptInBox(mSession->cardId());
}

void Engine::presentCard() {
    reserveHandOver("handed over");
    const int timeout = mTerminal->config().get(QStringLiteral("terminal/collectTimeoutSec")).toInt();
    mLog.info() << QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(timeout);
    const Passage step = passage();
    // Without a positive time the card issuer waits for the driver for good.
    int issuerSec = timeout;
    if (timeout > 0 && timeout <= MaxCollectSec) {
        mCollectPassage = step;
        mCollectTimer.start(timeout * 1000);
        issuerSec = std::min(timeout + CollectMarginSec, MaxCollectSec);
    }
    mTerminal->cardIssuer()
        ->presentCard(issuerSec)
        .done(this,
              [this, step](const manager::CardIssuer::Result& presented) {
                  if (!isCurrent(step))
                      return;
                  mCollectTimer.stop();
                  mLog.info() << "Card collected successfully : " << passageCardUid(presented.card);
                  markCardOut();
                  mSession->setState(Session::Exit);
              })
        .fail(this, [this, step](const manager::CardIssuer::Result& failed) {
            if (isCurrent(step))
                mCollectTimer.stop();
            fail(step, failed.error);
        });
}

void Engine::openBarrier() {
    // A boom opened with nobody known on the loop lets through whoever comes next.
    const GateGuard::Verdict may = mTerminal->guard().mayOpenBoom();
    if (!may) {
        awaitVehicle("the boom opens", may.reason);
        return;
    }
    if (!mReserved || mReserved->uuid() != mSession->uuid() || mReserved->type() != passedType())
        reserveTransaction(passedType(), QString());
    mLog.info() << "Opening barrier";
    const Passage step = passage();
    manager::Barrier* barrier = mTerminal->barrier();
    const quint64 sentBefore = barrier->commandsSent();
    const quint64 readsBefore = barrier->statusReads();
    barrier->open(false)
        .done(this,
              [this, step]() {
                  if (!isCurrent(step))
                      return;
                  // Taken, not carried out: the controller's words read after it
                  // say whether the boom rose (see noteBoomReadUp).
                  mLog.info() << "Barrier open command taken";
              })
        .fail(this, [this, step, barrier, sentBefore]() {
            if (!isCurrent(step))
                return;
            // Refused before it left (the link is down, and answers so at once):
            // a truck at a shut boom does not wait for the exit bound.
            if (barrier->commandsSent() == sentBefore && unsentOpenBoundReached()) {
                mLog.critical() << "ERROR: Barrier unreachable : no open command sent in " << mUnsentOpens
                                << " attempts. Ending the passage";
                mExitTimer.stop();
                mSession->setError(GateGuard::BarrierInactive);
                mSession->setState(Session::Error);
                return;
            }
            mLog.critical() << "ERROR: Failed to send Barrier open command. Retrying in " << mDelays.retryMsec
                            << " msec";
            mBarrierPassage = step;
            mBarrierRetry.start(mDelays.retryMsec);
        });
    // An open refused before it left (no link) is no open: the controller never
    // saw it, and the passage stays one whose boom never opened.
    if (barrier->commandsSent() == sentBefore)
        return;
    if (!openSent()) {
        mOpenLink = barrier->connections();
        mFirstOpenReads = readsBefore;
        // The guard let the open go only to a truck read on the loop.
        mStoodUuid = mSession->uuid();
        followStand();
    }
    mOpenReads = readsBefore;
    // Last: the first open's marks stand by the time anyone asks.
    mSession->setOpenSent(true);
}

void Engine::armExitBound() {
    mExitPassage = passage();
    mExitWaitLogged.clear();
    mExitTimer.start(mDelays.exitTimeoutMsec > 0
                         ? mDelays.exitTimeoutMsec
                         : configuredMsec(mTerminal->config(), ExitTimeoutKey, DefaultExitTimeoutSec));
}

// A barrier controller that closes only behind a vehicle would otherwise hold
// the lane open, and the terminal out of service, for good.
void Engine::onExitTimeout() {
    if (!isCurrent(mExitPassage))
        return;
    if (mClosingUuid == mSession->uuid()) {
        closeByRule(mClosingUnless);
        return;
    }
    // Waiting for its vehicle: that wait ends first, and an open that follows it
    // is bounded all the same.
    if (mVehicleWait.isActive() && isCurrent(mWaitPassage)) {
        mLog.info() << "Exit bound reached while waiting for a vehicle : armed again";
        armExitBound();
        return;
    }
    if (!openSent() && !mTerminal->barrier()->notDown()) {
        // Nothing to close and nobody let through: the card stays as it is, the
        // passage is booked as its card calls for, and the next zone stays free.
        mLog.warning() << "WARN: Barrier not closed in time : boom never opened";
        mBarrierRetry.stop();
        mVehicleWait.stop();
        mNeverOpenedUuid = mSession->uuid();
        mSession->setState(Session::PostExit);
        return;
    }
    closeByRule(Unless::NeverOpened);
}

void Engine::closeByRule(Unless other) {
    if (mClosingUuid != mSession->uuid()) {
        mClosingUuid = mSession->uuid();
        mClosingUnless = other;
    }
    mBarrierRetry.stop();
    mVehicleWait.stop();
    const GateGuard::Verdict may = mTerminal->guard().mayCloseBoom();
    // The controller, read over the live link since the open, reports the boom
    // down and never reported it otherwise (a read begun a poll after the open
    // at the earliest: a controller just starting to move may still say down):
    // a truck waiting at it would wait for good. The passage ends without the
    // close; a boom that rises after all stands open with no passage and is
    // closed by the same rule then. A link that dropped since the open hides
    // what the controller did meanwhile: that decides how the passage is
    // booked (see bookClosed), not whether the lane is held, since a boom read
    // down now has nothing to close.
    const manager::Barrier* barrier = mTerminal->barrier();
    const bool readSinceOpen = barrier->statusReads() >= mOpenReads + 2;
    const bool readDown = !may && !mSession->boomReadUp() && barrier->statusRead() && !barrier->notDown();
    if (readDown && readSinceOpen) {
        mLog.warning() << "WARN: Barrier not closed in time : boom reported down, not closing onto the lane ("
                       << may.reason << ")";
        holdLane(QString());
        bookClosed();
        return;
    }
    // Read down so far, but not yet by a read that followed the last open: the
    // next one decides, the lane not held for it.
    if (readDown) {
        mExitTimer.start(mDelays.retryMsec);
        return;
    }
    if (!may) {
        if (mExitWaitLogged != may.reason)
            mLog.warning() << "WARN: Barrier not closed in time : waiting for the lane to clear ("
                           << may.reason << ")";
        mExitWaitLogged = may.reason;
        holdLane(QStringLiteral("Barrier held open : ") + may.reason);
        mExitTimer.start(mDelays.retryMsec);
        return;
    }
    closeBarrier();
}

void Engine::closeBarrier() {
    mLog.warning() << "WARN: Barrier not closed in time : closing it";
    const Passage step = passage();
    mTerminal->barrier()
        ->close()
        .done(this,
              [this, step]() {
                  if (!isCurrent(step))
                      return;
                  holdLane(QString());
                  bookClosed();
              })
        .fail(this, [this, step]() {
            if (!isCurrent(step))
                return;
            // Left open, the boom lets anyone through: asked again, the lane looked at anew each time.
            mLog.critical() << "ERROR: Failed to send Barrier close command. Retrying in "
                            << mDelays.retryMsec << " msec";
            holdLane(QStringLiteral("Barrier close command failed"));
            mExitTimer.start(mDelays.retryMsec);
        });
}

// The truck may have gone through whenever the controller reported the boom
// up since the open, or may have unseen; otherwise nobody went through.
void Engine::bookClosed() {
    mClosingUuid.clear();
    if (mayHaveOpened()) {
        mSession->setState(Session::PostExit);
        return;
    }
    if (mClosingUnless == Unless::VehicleLeft) {
        const QString missing = vehicleMissing();
        mLog.critical() << "ERROR: " << missing;
        mSession->setError(missing);
        mSession->setState(Session::Error);
        return;
    }
    // The controller took an open and kept the boom down, read so throughout,
    // or the truck never left the loop while the link was down: the passage
    // failed, as one whose opens never left does, with its card's fate on record.
    if (openSent()) {
        mLog.critical() << "ERROR: " << BoomNotRaised
                        << (downSinceOpen() ? " : boom read down in every status word since the open"
                                            : " : boom read down, the vehicle read on the loop throughout "
                                              "since the open");
        mSession->setError(BoomNotRaised);
        mSession->setState(Session::Error);
        return;
    }
    mLog.warning() << "WARN: Barrier never reported open : booking the passage as its card calls for";
    mNeverOpenedUuid = mSession->uuid();
    mSession->setState(Session::PostExit);
}

bool Engine::mayHaveOpened() const {
    if (mSession->boomReadUp())
        return true;
    // A link that dropped hides what the controller did meanwhile, but a truck
    // read on the loop at every step since the open, now in front of a boom
    // read down, went nowhere.
    return openSent() && !downSinceOpen() && !stoodSinceOpen();
}

void Engine::noteBoomReadUp() {
    // Read after the passage's first open went out, while the boom is its to open.
    if (mSession->state() == Session::Exit && openSent() &&
        mTerminal->barrier()->lastUpRead() > mFirstOpenReads)
        mSession->setBoomReadUp(true);
}

bool Engine::downSinceOpen() const {
    const manager::Barrier* barrier = mTerminal->barrier();
    // The same link, up now, and read since the last open was taken: the
    // read under way when it went out may tell of the time before.
    return barrier->statusRead() && barrier->connections() == mOpenLink &&
           barrier->statusReads() >= mOpenReads + 2 && barrier->lastUpRead() <= mFirstOpenReads;
}

bool Engine::stoodSinceOpen() const {
    const manager::Loop* loop = mTerminal->loop();
    return openSent() && mStoodUuid == mSession->uuid() && loop->isKnown() && loop->isOccupied();
}

void Engine::followStand() {
    const manager::Loop* loop = mTerminal->loop();
    if (!loop->isKnown() || !loop->isOccupied())
        mStoodUuid.clear();
}

void Engine::holdLane(const QString& why) {
    mTerminal->setLaneHold(why);
}

void Engine::noteVehicle() {
    const manager::Loop* loop = mTerminal->loop();
    if (mSession->inProgress() && loop->isKnown() && loop->isOccupied())
        mSeenUuid = mSession->uuid();
}

QString Engine::vehicleMissing() const {
    const manager::Loop* loop = mTerminal->loop();
    if (!loop->isKnown())
        return QStringLiteral("Vehicle not seen (loop reading unknown)");
    if (mSeenUuid != mSession->uuid())
        return QStringLiteral("Vehicle not seen (no vehicle on the loop)");
    return QStringLiteral("Vehicle left");
}

bool Engine::unsentOpenBoundReached() {
    if (mUnsentUuid != mSession->uuid()) {
        mUnsentUuid = mSession->uuid();
        mUnsentOpens = 0;
    }
    ++mUnsentOpens;
    // An open that left may have been carried out, and a boom not read down
    // may stand open: those are closed by the exit bound's rule.
    return mUnsentOpens >= UnsentOpenLimit && !openSent() && !mTerminal->barrier()->notDown();
}

int Engine::vehicleLeftGraceMsec() const {
    return mDelays.vehicleLeftGraceMsec > 0
               ? mDelays.vehicleLeftGraceMsec
               : configuredMsec(mTerminal->config(), VehicleLeftGraceKey, DefaultVehicleLeftGraceSec);
}

QString Engine::uidOr(const Tag::Ptr& card, const char* none) {
    return card ? card->uid() : QLatin1String(none);
}

QString Engine::uidOr(const QString& uid, const char* none) {
    return uid.isEmpty() ? QLatin1String(none) : uid;
}

QString Engine::passageCardUid(const Tag::Ptr& card) const {
    return card ? card->uid() : uidOr(mSession->cardId(), "<null>");
}

QString Engine::imageText(const QByteArray& image) {
    const int end = image.indexOf('\0');
    return QString::fromUtf8(end < 0 ? image : image.left(end));
}

Engine::Passage Engine::passage() const {
    return {mSession->uuid(), mSession->state()};
}

bool Engine::isCurrent(const Passage& passage) const {
    return mSession->uuid() == passage.uuid && mSession->state() == passage.state;
}

bool Engine::zoneOccupied() const {
    return mZone && mZone->isEnabled() && mZone->isOccupied();
}

void Engine::followIdleRequest(const QString& failed, const Deferred<manager::CardIssuer::Result>& answer,
                               const std::function<void()>& again) {
    mIdleRequests.follow(failed, answer, mDelays.retryMsec, again);
}

void Engine::openSession() {
    mSession->setStart(QDateTime::currentDateTime());
    noteVehicle();
    emit sessionStarted();
}

void Engine::closeSession(bool result) {
    mSession->setResult(result);
    mSession->setEnd(QDateTime::currentDateTime());
    // The zone ahead takes a truck only when the boom opened for one.
    emit sessionFinished(result && mNeverOpenedUuid != mSession->uuid());
    mClosed = passage();
    mResetTimer.start(result ? mDelays.successResetMsec : mDelays.failureResetMsec);
}

void Engine::cancelReset() {
    mResetTimer.stop();
}

void Engine::onResetTimeout() {
    // A stop, a restart or a newer passage since the close: not ours to reset.
    if (!isCurrent(mClosed))
        return;
    // No passage begins under a boom left standing open: the terminal closes it
    // by the lane's rule and starts the engine again once it is down. Nor once
    // a stop is decided: the engine stops here, and the program ends.
    if (!mTerminal->guard().mayBeginPassage()) {
        mTerminal->holdPassages();
        return;
    }
    engineLog.warning() << "----- Resetting state machine -------";
    mSession->setState(Session::Idle);
}

void Engine::resetSession() {
    mSession->setResult(false);
    mSession->setError(QString());
    mSession->setStart(QDateTime());
    mSession->setEnd(QDateTime());
    mSession->setUuid(QUuid::createUuid().toString(QUuid::WithoutBraces));
    mSession->setType(mTerminal->type());
    mSession->setDeviceId(mTerminal->serialNum());
    mSession->setCustomsId(mTerminal->customsId());
    mSession->setLocationId(mTerminal->locationId());
    mSession->setCardId(QString());
    mSession->setReadings({});
    mSession->setCard({});
    mSession->setCardReturned(false);
    mSession->setButtonPressed(false);
    mSession->setOpenSent(false);
    mSession->setBoomReadUp(false);
    mSession->setRecordReserved(false);
}

void Engine::resetIfPending() {
    if (!mResetPending)
        return;
    mResetPending = false;
    resetSession();
}

Backend::Transaction::Ptr Engine::makeTransaction(Backend::Transaction::Type type) const {
    auto transaction = Backend::Transaction::Ptr::create();
    transaction->setType(type);
    transaction->setUuid(mSession->uuid());
    transaction->setTimestamp(QDateTime::currentDateTime());
    transaction->setDeviceSerial(mSession->deviceId());
    transaction->setCardUid(mSession->cardId());
    transaction->setVezarDbId(mSession->uuid());
    // A card the passage no longer holds went where its reservation said.
    const bool failed = type == Backend::Transaction::ErrorReport;
    transaction->setErrorDetails(failed && cardOut() ? withCardFate(mSession->error()) : mSession->error());
    return transaction;
}

QString Engine::withCardFate(const QString& error) const {
    if (mCardFateUuid.isEmpty() || mCardFateUuid != mSession->uuid())
        return error;
    return error.isEmpty() ? mCardFate : error + QStringLiteral(" : ") + mCardFate;
}

void Engine::reserveFailure() {
    // Only a card that has left the reader has a fate: one offered and not
    // taken has not been handed over.
    reserveTransaction(Backend::Transaction::ErrorReport,
                       cardOut() ? withCardFate(mSession->error()) : mSession->error());
}

void Engine::reserveTransaction(Backend::Transaction::Type type, const QString& error) {
    const Backend::Transaction::Ptr transaction = makeTransaction(type);
    transaction->setErrorDetails(error);
    engineLog.info() << "Reserving CardBO transaction : " << transaction->toString();
    mReserved = transaction;
    mSession->setRecordReserved(true);
    mTerminal->cardBO()->reserveTransaction(transaction->clone());
}

void Engine::sendTransaction(Backend::Transaction::Type type) {
    handOver(makeTransaction(type));
}

void Engine::handOver(const Backend::Transaction::Ptr& transaction) {
    // Whatever the passage ended as replaces its reserved row.
    if (mReserved && mReserved->uuid() == transaction->uuid())
        mReserved.reset();
    engineLog.info() << "Sending CardBO transaction : " << transaction->toString();
    // The back office's queue stores it as pending first and keeps it in
    // memory while the database refuses it.
    mTerminal->cardBO()->sendTransaction(transaction);
}

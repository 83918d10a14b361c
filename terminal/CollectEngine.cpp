#include "terminal/CollectEngine.h"

#include "app/Config.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "backend/ESB.h"
#include "cards/ZEDUd1Ediv.h"
#include "devices/Barrier.h"
#include "devices/CameraManager.h"
#include "devices/Loop.h"
#include "terminal/LeftCardClearer.h"
#include "terminal/StorageBox.h"
#include "terminal/Terminal.h"
#include "terminal/Zone.h"
#include "transport/MqttClient.h"

#include <utility>

using namespace manager;

namespace {

const LogTag collectEngineLog("CollectEngine");

const QString InvalidCard = QStringLiteral("Invalid card");

void addImages(QStringList& images, const DOZReading& reading) {
    for (const QByteArray* image : {&reading.plateImage(), &reading.image()}) {
        if (!image->isEmpty())
            images << Engine::imageText(*image);
    }
}

} // namespace

CollectEngine::CollectEngine(Terminal* terminal, QObject* parent)
    : Engine(terminal, "CollectEngine", parent)
    , mExtraCards(*terminal) {
    // Ready or not may change with the cards held: the terminal judges it again.
    connect(&mExtraCards, &ExtraCards::changed, this, &Engine::cardPathChanged);
    mReturnTimer.setSingleShot(true);
    connect(&mReturnTimer, &QTimer::timeout, this, &CollectEngine::handBack);
    mHandBackWait.setSingleShot(true);
    connect(&mHandBackWait, &QTimer::timeout, this, &CollectEngine::onHandBackWaitOver);
    // Made before any connection of a sweep: the count is down when the sweep sees the card.
    connect(terminal->dispenser(), &Dispenser::cardInserted, this, [this]() { ++mReadsPending; });
    connect(terminal->cardIssuer(), &CardIssuer::cardInserted, this, [this]() {
        if (mReadsPending > 0)
            --mReadsPending;
    });
    mUnheardSettle.setSingleShot(true);
    mUnheardSettle.setInterval(UnheardSettleMsec);
    connect(&mUnheardSettle, &QTimer::timeout, this, &CollectEngine::takeUpUnheardCard);
    connect(&terminal->mqttClient(), &MqttClient::connected, this, &CollectEngine::onLinkBack);
    connect(terminal->dispenser(), &Dispenser::cardInRfidChanged, this, &CollectEngine::onCardInRfidChanged);
    mSwept.resolve();
}

// The exit passage, state by state: the action on entering each state, then
// what each event does there. The first row that matches acts; an event with no
// row is logged as ignored, and Stopped and WaitUser have no action (a stop
// switches card acceptance off itself). A card kept for a later state is
// logged as ignored too; a further card is kept to go back after the passage.
// clang-format off
const Engine::Reaction<CollectEngine> CollectEngine::Reactions[] = {
    // states                                      event                   what happens
    {in(Session::Idle),                            Event::Entered,         &CollectEngine::onIdle},
    {in(Session::DataCollect),                     Event::Entered,         &CollectEngine::onDataCollect},
    {in(Session::Permission),                      Event::Entered,         &CollectEngine::requestPermission},
    {in(Session::CardProcess),                     Event::Entered,         &CollectEngine::processCard},
    {in(Session::WaitCollect),                     Event::Entered,         &CollectEngine::offerCard},
    {in(Session::Exit),                            Event::Entered,         &CollectEngine::onExit},
    {in(Session::PostExit),                        Event::Entered,         &CollectEngine::onPostExit},
    {in(Session::Error),                           Event::Entered,         &CollectEngine::onError},

    {in(Session::Idle),                            Event::VehiclePresent,  &CollectEngine::beginPassage},
    {in(Session::WaitCollect, Session::Exit),      Event::VehiclePresent,  &CollectEngine::vehicleBack},
    {in(Session::DataCollect, Session::WaitUser),  Event::VehicleLeft,     &CollectEngine::vehicleGone},
    {in(Session::WaitCollect),                     Event::VehicleLeft,     &CollectEngine::startVehicleLeftGrace},
    {in(Session::Idle),                            Event::CardInserted,    &CollectEngine::cardBegins},
    {in(Session::WaitUser),                        Event::CardInserted,    &CollectEngine::cardToPermission},
    {AnyState,                                     Event::CardInserted,    &CollectEngine::cardKept},
    {in(Session::Idle),                            Event::UnreadableCard,  &CollectEngine::invalidCardBegins},
    {in(Session::DataCollect, Session::WaitUser),  Event::UnreadableCard,  &CollectEngine::invalidCard},
    {in(Session::Exit),                            Event::BarrierClosed,   &CollectEngine::vehiclePassed},
    {in(Session::Error),                           Event::VehiclePresent,  &CollectEngine::handBackVehicleHere},
    {in(Session::Error),                           Event::VehicleLeft,     &CollectEngine::handBackVehicleGone},
};
// clang-format on

void CollectEngine::react(Session::State state, Event event) {
    dispatch(Reactions, state, event);
}

QList<QMetaObject::Connection> CollectEngine::connectDevices() {
    endStopFollow();
    return {connect(mTerminal->loop(), &Loop::vehiclePresent, this, &CollectEngine::onVehiclePresent),
            connect(mTerminal->loop(), &Loop::vehicleLeft, this, &CollectEngine::onVehicleLeft),
            connect(mTerminal->cardIssuer(), &CardIssuer::cardInserted, this, &CollectEngine::onCardInserted),
            connect(mTerminal->barrier(), &Barrier::barrierClosed, this, &CollectEngine::onBarrierClosed),
            connect(mTerminal->loop(), &Loop::isKnownChanged, this, &CollectEngine::onHandBackLoopKnown)};
}

// No passage's card offer of a stopped engine, and no card taken in: the
// cards still in the machine's path are cleared, whatever stopped it.
void CollectEngine::onStopped() {
    mReturnTimer.stop();
    mHandBackWait.stop();
    mHandingBack.clear();
    mExtraCards.stop();
    clearPath();
}

CollectEngine::CardPath CollectEngine::cardPath() const {
    if (!mExtraCards.failure().isEmpty())
        return {mExtraCards.failure(), true};
    // A running engine hands its extra cards out itself, between passages.
    if (!isRunning() && mExtraCards.holdsCards())
        return {LeftCardClearer::ClearingReason, false};
    return {};
}

QString CollectEngine::clearingPath() const {
    if (isRunning())
        return QString();
    // The stop's follow runs until acceptance is off, every card drawn in is
    // read, and each is out.
    if (!mStopConnections.isEmpty() || mReadsPending > 0 || mExtraCards.holdsCards())
        return LeftCardClearer::ClearingReason;
    return QString();
}

// --- A card no insertion heard of -----------------------------------------------

void CollectEngine::onLinkBack() {
    mLinkBack.start();
    mUnheardSettle.start();
}

// The dispenser's status comes after the connection: a card it shows at the
// reader then is looked for anew once its insertion's event had time to follow.
void CollectEngine::onCardInRfidChanged() {
    if (mLinkBack.isValid() && !mLinkBack.hasExpired(UnheardWatchMsec) &&
        mTerminal->dispenser()->cardInRfid())
        mUnheardSettle.start();
}

// Checked right before acting: a card the engine holds, reads or hands out
// is no lost one, nor is one a card operation works on.
void CollectEngine::takeUpUnheardCard() {
    CardIssuer* issuer = mTerminal->cardIssuer();
    if (!isRunning() || !mTerminal->mqttClient().isConnected() || !mTerminal->dispenser()->cardInRfid())
        return;
    if (mSession->card() || !mSession->cardId().isEmpty() || mReadsPending > 0 || mExtraCards.holdsCards() ||
        !mHandingBack.isEmpty() || issuer->cardOperationUnderway())
        return;
    collectEngineLog.warning()
        << "WARN: Card found at the reader with no insertion heard (link lost meanwhile) : "
           "taking it up now";
    // Counted as the dispenser's event counts it: a stop meanwhile waits for the read.
    ++mReadsPending;
    issuer->takeUpInsertion();
}

// --- State actions ---------------------------------------------------------------

void CollectEngine::onIdle() {
    resetIfPending();
    // A passage that began meanwhile with its card keeps acceptance off until it ends.
    if (!mSession->card())
        returnExtraCards();
    if (mSession->state() == Session::Idle && mTerminal->loop()->isOccupied())
        beginPassage();
}

void CollectEngine::onError() {
    // A card already kept, handed back or taken back has nothing left to offer.
    closeFailedAfter(cardOut() ? withdrawal() : returnCard());
}

// --- Events ------------------------------------------------------------------------

// A null card is one the reader could not read; the card service delivers no
// other format, so a card of another one counts as unreadable too.
void CollectEngine::onCardInserted(const Card::Ptr& inserted) {
    mInserted = inserted.dynamicCast<ZEDUd1Ediv>();
    mInsertedUid = insertedUid(inserted);
    handle(mInserted ? Event::CardInserted : Event::UnreadableCard);
    mInserted.reset();
    mInsertedUid.clear();
}

QString CollectEngine::insertedUid(const Card::Ptr& card) const {
    return card ? card->uid() : mTerminal->cardIssuer()->readUid();
}

void CollectEngine::vehicleGone() {
    // A card already taken in must go back to its driver and be reported.
    if (mSession->card()) {
        collectEngineLog.critical() << "ERROR: Vehicle left";
        mSession->setError(QStringLiteral("Vehicle left"));
        mSession->setState(Session::Error);
        return;
    }
    mSession->setState(Session::Idle);
}

// The inserted card becomes the passage's; false when the passage already
// holds one, or may take none (a stop decided): the further card goes back
// once the passage has ended, and the passage goes on as it was.
bool CollectEngine::takeCard() {
    if (mSession->card()) {
        collectEngineLog.warning() << "WARN: Passage already holds card " << mSession->cardId()
                                   << ". Returning card " << mInserted->uid() << " after the passage";
        mExtraCards.add(mInsertedUid);
        return false;
    }
    const GateGuard::Verdict may = mTerminal->guard().mayTakeCard();
    if (!may) {
        collectEngineLog.warning() << "WARN: Card " << mInserted->uid() << " not taken (" << may.reason
                                   << ") : returning it after the passage";
        mExtraCards.add(mInsertedUid);
        return false;
    }
    // The passage's own card was no valid card, named by its uid: one card a passage still.
    if (!mSession->cardId().isEmpty()) {
        collectEngineLog.warning() << "WARN: Passage already holds card " << mSession->cardId()
                                   << ". Returning card " << mInserted->uid() << " after the passage";
        mExtraCards.add(mInsertedUid);
        return false;
    }
    mSession->setButtonPressed(true);
    mSession->setCard(mInserted);
    mSession->setCardId(mInserted->uid());
    // One card a passage: the next is taken only once this passage has ended.
    disableAccept();
    return true;
}

// An inserted card starts a passage just as the loop does.
void CollectEngine::cardBegins() {
    resetIfPending();
    // Taken in already: it goes back with the next passage's start, as a card
    // inserted during a passage does.
    if (!mayBegin()) {
        mExtraCards.add(mInsertedUid);
        return;
    }
    if (takeCard())
        mSession->setState(Session::DataCollect);
}

void CollectEngine::cardToPermission() {
    if (takeCard())
        mSession->setState(Session::Permission);
}

// Held for later: a card taken during DataCollect is used when the readings arrive.
void CollectEngine::cardKept() {
    if (takeCard())
        ignored();
}

void CollectEngine::invalidCardBegins() {
    resetIfPending();
    invalidCard();
}

// Once the passage is past taking a card, an unreadable one fails nothing: it
// has no row there.
void CollectEngine::invalidCard() {
    // The reader read its uid: the passage's report names the card.
    if (!mSession->card() && mSession->cardId().isEmpty())
        mSession->setCardId(mInsertedUid);
    mSession->setError(InvalidCard);
    mSession->setState(Session::Error);
}

// --- Steps ---------------------------------------------------------------------------

void CollectEngine::enableAccept() {
    const Deferred<CardIssuer::Result> enabled = mTerminal->cardIssuer()->enableAccept();
    enabled
        .done(this, [](const CardIssuer::Result&) { collectEngineLog.info() << "Enabled card auto-accept"; })
        .fail(this, [](const CardIssuer::Result&) {
            collectEngineLog.critical() << "Failed to enable card auto-accept";
        });
    // Asked again as the Idle action asks it: after the extra cards, and never
    // while a passage holds its card.
    followIdleRequest(QStringLiteral("Failed to enable card auto-accept"), enabled, [this]() {
        if (!mSession->card())
            returnExtraCards();
    });
}

void CollectEngine::disableAccept() {
    mTerminal->cardIssuer()
        ->disableAccept()
        .done(this, [](const CardIssuer::Result&) { collectEngineLog.info() << "Disabled card auto-accept"; })
        .fail(this, [](const CardIssuer::Result&) {
            collectEngineLog.critical() << "Failed to disable card auto-accept";
        });
}

void CollectEngine::returnExtraCards() {
    const int timeout = mTerminal->config().get(QStringLiteral("terminal/collectTimeoutSec")).toInt();
    // Accepting again only once every card is out: the mouth holds one card at a time.
    mExtraCards.returnAll(timeout, vehicleLeftGraceMsec()).done(this, [this]() {
        if (isRunning())
            enableAccept();
    });
}

void CollectEngine::clearPath() {
    // A decided stop's sweep that found the path clear leaves nothing for a later stop to clear.
    if (mSweepBegun && !mSwept.isPending())
        return;
    // Once: the stop cannot be taken back.
    if (mTerminal->isStopping() && !mSweepBegun) {
        mSweepBegun = true;
        collectEngineLog.warning() << "WARN: Terminal stopping : clearing the cards still in the machine";
        mSwept = Deferred<>();
    }
    // Followed already (a stop of a stopped engine): the cards go out under this stop's bounds.
    if (!mStopConnections.isEmpty()) {
        returnStrayCards();
        return;
    }
    const quint64 run = ++mStopRun;
    mAcceptOff = false;
    mStopConnections << connect(mTerminal->cardIssuer(), &CardIssuer::cardInserted, this,
                                &CollectEngine::onStrayCard);
    emit cardPathChanged();
    // Until the dispenser answers, it may still draw a driver's card in; a
    // failed answer leaves nothing more to wait for.
    const auto acceptOff = [this, run](const CardIssuer::Result& result) {
        if (run != mStopRun)
            return;
        if (result.error.isEmpty())
            collectEngineLog.info() << "Disabled card auto-accept";
        else
            collectEngineLog.critical() << "Failed to disable card auto-accept";
        mAcceptOff = true;
        returnStrayCards();
    };
    mTerminal->cardIssuer()->disableAccept().done(this, acceptOff).fail(this, acceptOff);
}

void CollectEngine::onStrayCard(const Card::Ptr& card) {
    const QString uid = insertedUid(card);
    collectEngineLog.warning() << "WARN: Card " << (uid.isEmpty() ? QStringLiteral("<null>") : uid)
                               << (mSweepBegun ? " drawn in as the terminal stops"
                                               : " drawn in as the engine stopped")
                               << " : it goes back to its truck or into the box";
    mExtraCards.add(uid);
    returnStrayCards();
}

void CollectEngine::returnStrayCards() {
    if (!mAcceptOff || mReadsPending > 0)
        return;
    const int timeout = mTerminal->config().get(QStringLiteral("terminal/collectTimeoutSec")).toInt();
    // The program ends soon after a decided stop: no offer outlasts the stop's own.
    const int offerSec = mSweepBegun ? qBound(1, timeout, StopOfferSec) : timeout;
    const quint64 run = mStopRun;
    mExtraCards.returnAll(offerSec, vehicleLeftGraceMsec()).done(this, [this, run]() { onPathCleared(run); });
}

void CollectEngine::onPathCleared(quint64 run) {
    if (run != mStopRun || mStopConnections.isEmpty() || !mAcceptOff || mReadsPending > 0 ||
        mExtraCards.holdsCards())
        return;
    for (const QMetaObject::Connection& connection : std::exchange(mStopConnections, {}))
        disconnect(connection);
    emit cardPathChanged();
    if (mSweepBegun && mSwept.isPending()) {
        collectEngineLog.info() << "No card left in the machine's path for the stop";
        mSwept.resolve();
    }
}

void CollectEngine::endStopFollow() {
    if (mSweepBegun)
        return;
    ++mStopRun;
    for (const QMetaObject::Connection& connection : std::exchange(mStopConnections, {}))
        disconnect(connection);
}

void CollectEngine::collectData() {
    const Passage started = passage();
    mTerminal->cameras()
        ->cameraProcess(started.uuid, {})
        .done(this, [this, started](const Session::Readings& readings) {
            if (!isCurrent(started)) {
                collectEngineLog.warning() << "WARN: Dropping camera readings of passage " << started.uuid;
                return;
            }
            mSession->setReadings(readings);
            logCollected(readings);
            mSession->setState(mSession->buttonPressed() ? Session::Permission : Session::WaitUser);
        });
}

Deferred<> CollectEngine::sendCollectedData() {
    Deferred<> sent;
    if (mEsb->state() == Backend::ESB::Stopped) {
        collectEngineLog.warning() << "WARN: ESB is inactive. Skipping ESB data transmission.";
        sent.resolve();
        return sent;
    }
    if (mTerminal->cameras()->list().isEmpty()) {
        collectEngineLog.warning() << "WARN: No cameras configured. Skipping ESB data transmission.";
        sent.resolve();
        return sent;
    }
    collectEngineLog.info() << "Seding collected data to ESB";
    Backend::ESB::TruckAlprBack rec;
    rec.timestamp = mSession->start();
    rec.cardReaderId = mSession->deviceId();
    rec.cardId = mSession->cardId();
    const QSharedPointer<DOZReading> back = mSession->alprReading(QStringLiteral("alpr2"));
    if (back) {
        if (back->camera())
            rec.backAlprId = back->camera()->vezarId();
        rec.backPlateNumber = back->plate();
        rec.vehicleType = back->vehicleClass();
        rec.vehicleColour = back->vehicleColor();
        rec.vehicleBrand = back->vehicleMake();
        rec.confidence = int(back->confidence());
        rec.countryCode = back->countryCode();
        addImages(rec.backImages, *back);
    }
    for (const QSharedPointer<DOZReading>& reading : mSession->ccrReadings()) {
        if (!reading)
            continue;
        const QString vezarId = reading->camera() ? reading->camera()->vezarId() : QString();
        if (reading->type() == QLatin1String("ccr1"))
            rec.sideCcr1 = vezarId;
        else if (reading->type() == QLatin1String("ccr2"))
            rec.sideCcr2 = vezarId;
        rec.containerISOCode = reading->containerCode();
        addImages(rec.containerImages, *reading);
    }
    mEsb->sendAlprBack(rec)
        .done(this,
              [sent](const QString& eventId) {
                  collectEngineLog.info() << "Data sent successfully : eventId=" << Utils::loggable(eventId);
                  sent.resolve();
              })
        .fail(this, [sent](const QString& error) {
            collectEngineLog.critical() << "ERROR: Data send failed : " << Utils::loggable(error);
            sent.resolve();
        });
    return sent;
}

void CollectEngine::requestPermission() {
    if (refuseIfZoneOccupied())
        return;
    if (mEsb->state() == Backend::ESB::Stopped) {
        collectEngineLog.warning() << "WARN: ESB is inactive. Skipping ESB permission request.";
        mSession->setState(Session::CardProcess);
        return;
    }
    const Passage step = passage();
    sendCollectedData().done(this, [this, step]() {
        if (!isCurrent(step))
            return;
        collectEngineLog.info() << "Requesting ESB permission for opening barrier";
        Backend::ESB::PermissionReq req;
        req.timestamp = mSession->start();
        req.cardReaderId = mSession->deviceId();
        req.cardId = mSession->cardId();
        const auto answer = [](const char* format, const Backend::ESB::PermissionResp& resp) {
            return QString::fromLatin1(format).arg(Utils::loggable(resp.code), Utils::loggable(resp.descr),
                                                   resp.cardReturn ? QStringLiteral("yes")
                                                                   : QStringLiteral("no"));
        };
        mEsb->permissionRequest(req)
            .done(this,
                  [this, step, answer](const Backend::ESB::PermissionResp& resp) {
                      if (!isCurrent(step))
                          return;
                      collectEngineLog.info()
                          << answer("ESB permission granted : code=%1 desc=%2 cardReturn=%3", resp);
                      mSession->setCardReturned(resp.cardReturn);
                      mSession->setState(Session::CardProcess);
                  })
            .fail(this, [this, step, answer](const Backend::ESB::PermissionResp& resp) {
                if (!isCurrent(step))
                    return;
                collectEngineLog.info()
                    << answer("ERROR: ESB Permission rejected : code=%1 desc=%2 cardReturn=%3", resp);
                mSession->setError(resp.descr);
                mSession->setState(Session::Error);
            });
    });
}

bool CollectEngine::shouldReturnCard() const {
    const QString mode = mTerminal->config().get(QStringLiteral("terminal/cardReturnMode")).toString();
    const bool esb = mSession->cardReturned();
    collectEngineLog.info() << QStringLiteral("Checking if card should be returned : conf=%1 esb=%2")
                                   .arg(mode, esb ? QStringLiteral("true") : QStringLiteral("false"));
    if (mode == QLatin1String("true"))
        return true;
    if (mode == QLatin1String("false"))
        return false;
    if (!mode.isEmpty() && mode != QLatin1String("auto") && mode != QLatin1String("esb"))
        collectEngineLog.warning() << "WARN: Invalid configuration cardReturnMode : "
                                   << Utils::loggable(mode);
    return esb;
}

void CollectEngine::processCard() {
    const Passage step = passage();
    const QSharedPointer<ZEDUd1Ediv> card = mSession->card();
    if (!card) {
        fail(step, InvalidCard);
        return;
    }
    // The card is still the driver's: it goes back, as after a refusal.
    if (refuseIfCannotComplete())
        return;
    collectEngineLog.info() << "Processing card : " << card->uid();
    const bool giveBack = shouldReturnCard();

    ZEDUd1Ediv::_Usage usage;
    usage.type = giveBack ? QStringLiteral("entry") : QStringLiteral("exit");
    usage.deviceId = mSession->deviceId();
    usage.locationId = mSession->locationId();
    usage.timestamp = mSession->start();
    usage.usageCounter = card->usageCounter();
    card->incrUsageCounter(1);
    card->addUsageLog(usage);

    const auto failed = [this, step](const CardIssuer::Result& result) {
        fail(step, result.error);
    };
    if (!giveBack) {
        reserveHandOver("kept");
        collectEngineLog.info() << "Collecting card : " << card->uid();
        mTerminal->cardIssuer()
            ->collectCard()
            .done(this,
                  [this, step](const CardIssuer::Result& result) {
                      if (!isCurrent(step))
                          return;
                      collectEngineLog.info()
                          << "Card collected successfully : " << passageCardUid(result.card);
                      markCardOut();
                      mSession->setState(Session::Exit);
                  })
            .fail(this, failed);
        return;
    }
    collectEngineLog.info() << "Writing card : " << card->uid();
    mTerminal->cardIssuer()
        ->returnCard(card)
        .done(this,
              [this, step](const CardIssuer::Result& result) {
                  if (!isCurrent(step))
                      return;
                  collectEngineLog.info() << "Card written successfully : " << uidOr(result.card, "<null>");
                  mSession->setState(Session::WaitCollect);
              })
        .fail(this, failed);
}

Deferred<> CollectEngine::returnCard() {
    mReturned = Deferred<>();
    mReturnTimer.start(delays().returnDelayMsec);
    return mReturned;
}

// --- Hand-back of a failed passage's card ---------------------------------------------

void CollectEngine::handBack() {
    collectEngineLog.warning() << "WARN: Returning card";
    mHandingBack = mSession->uuid();
    mHandBackOffered = false;
    mHandBackWithdrawn = false;
    const GateGuard::Verdict may = mTerminal->guard().mayOfferCard();
    if (may) {
        offerHandBack();
        return;
    }
    const int grace = vehicleLeftGraceMsec();
    collectEngineLog.warning() << "WARN: Waiting for a vehicle (" << may.reason
                               << ") : the card is handed back only to a vehicle that arrives within "
                               << grace << " msec";
    mHandBackWait.start(grace);
}

void CollectEngine::offerHandBack() {
    collectEngineLog.info() << "Handing the card back to the vehicle on the loop";
    mHandBackOffered = true;
    const QString uuid = mHandingBack;
    const int boxBefore = mTerminal->storageBox()->count();
    const int timeout = mTerminal->config().get(QStringLiteral("terminal/collectTimeoutSec")).toInt();
    mTerminal->cardIssuer()
        ->presentCard(timeout)
        .done(this,
              [this, uuid](const CardIssuer::Result&) {
                  if (mHandingBack != uuid || mHandBackWithdrawn)
                      return;
                  collectEngineLog.info() << "Card collected by user";
                  handBackDone();
              })
        .fail(this, [this, uuid, boxBefore](const CardIssuer::Result& failed) {
            // A card drawn in for the box ends its presentation too: the withdrawal reports.
            if (mHandingBack != uuid || mHandBackWithdrawn)
                return;
            collectEngineLog.critical() << "ERROR: Card not collected by user.";
            // Not taken in time: the dispenser drew it back into the box.
            if (failed.error == CardIssuer::CardNotCollected) {
                noteKeptInBox();
                handBackDone();
                return;
            }
            // The eject, the draw-back or the drop failed: the card may still be in the path.
            collectEngineLog.critical() << "ERROR: Card not handed back : " << failed.error;
            handBackFailed(uuid, failed.error, boxBefore, false);
        });
}

void CollectEngine::handBackVehicleHere() {
    if (!handingBack() || !mHandBackWait.isActive()) {
        ignored();
        return;
    }
    mHandBackWait.stop();
    onHandBackWaitOver();
}

void CollectEngine::handBackVehicleGone() {
    if (!handingBack() || !mHandBackOffered || mHandBackWithdrawn || mHandBackWait.isActive()) {
        ignored();
        return;
    }
    const int grace = vehicleLeftGraceMsec();
    collectEngineLog.warning()
        << "WARN: Vehicle left while its card is offered : taking the card back unless it returns "
           "within "
        << grace << " msec";
    mHandBackWait.start(grace);
}

void CollectEngine::onHandBackLoopKnown() {
    if (mSession->state() != Session::Error || !handingBack())
        return;
    if (!mTerminal->loop()->isKnown())
        handBackVehicleGone();
    else if (mTerminal->loop()->isOccupied())
        handBackVehicleHere();
}

// The grace is over, or a vehicle came: the card goes to a vehicle known on
// the loop, and otherwise into the box, never to whoever comes next.
void CollectEngine::onHandBackWaitOver() {
    if (!handingBack() || mHandBackWithdrawn)
        return;
    if (mTerminal->guard().mayOfferCard()) {
        if (mHandBackOffered)
            collectEngineLog.info() << "Vehicle back : the card stays offered";
        else
            offerHandBack();
        return;
    }
    keepHandBackInBox();
}

void CollectEngine::keepHandBackInBox() {
    collectEngineLog.critical() << "ERROR: No vehicle for the card handed back : keeping it in the box";
    mHandBackWithdrawn = true;
    const QString uuid = mHandingBack;
    // On record before the card moves, as on its way into the box.
    reserveCardGoing();
    const int boxBefore = mTerminal->storageBox()->count();
    CardIssuer* issuer = mTerminal->cardIssuer();
    (mHandBackOffered ? issuer->withdrawCard() : issuer->collectCard())
        .done(this,
              [this, uuid](const CardIssuer::Result& taken) {
                  if (mHandingBack != uuid)
                      return;
                  collectEngineLog.info() << "Card taken back : " << uidOr(taken.card, "<null>");
                  noteKeptInBox();
                  handBackDone();
              })
        .fail(this, [this, uuid, boxBefore](const CardIssuer::Result& failed) {
            if (mHandingBack != uuid)
                return;
            collectEngineLog.critical() << "ERROR: Card not taken back : " << failed.error;
            handBackFailed(uuid, failed.error, boxBefore, true);
        });
}

void CollectEngine::handBackFailed(const QString& uuid, const QString& error, int boxBefore, bool toBox) {
    afterFailedMove(uuid, error, boxBefore).done(this, [this, uuid, toBox](CardKeeper::Fate fate) {
        if (mHandingBack != uuid)
            return;
        // Out of the path: in the box after all, or with the driver, whom the
        // hand-back meant it for unless it was on its way into the box.
        if (fate == CardKeeper::Fate::InBox)
            noteKeptInBox();
        else if (fate == CardKeeper::Fate::Gone && toBox)
            mSession->setError(mSession->error() +
                               QStringLiteral(" : card %1 handed over").arg(mSession->cardId()));
        handBackDone();
    });
}

// The report says where the driver's card went.
void CollectEngine::noteKeptInBox() {
    mSession->setError(mSession->error() + QStringLiteral(" : ") + keptInBox());
}

void CollectEngine::handBackDone() {
    mHandingBack.clear();
    mHandBackWait.stop();
    mReturned.resolve();
}

/*
 * Runs a truck's entry from the card prepared in advance to the card written for it. Events are
 * matched with the current state in the Reactions table, which names the method to run. On Idle a
 * card is prepared; data collection waits for both the cameras and that preparation, sends the
 * result to the local server and the ESB, then goes on to Permission or WaitUser. Permission
 * checks the zone and CardProcess writes the card. Answers that change the session are first
 * checked against mPreparationRun or the passage they were asked in, and dropped when that is
 * over.
 */
#include "terminal/IssueEngine.h"

#include "app/Config.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "backend/ESB.h"
#include "cards/ZEDUd1Ediv.h"
#include "devices/Barrier.h"
#include "devices/Button.h"
#include "devices/CameraManager.h"
#include "devices/Loop.h"
#include "terminal/Terminal.h"
#include "terminal/Zone.h"

#include <QUrl>

using namespace manager;

namespace {

const LogTag issueEngineLog("IssueEngine");

} // namespace

IssueEngine::IssueEngine(Terminal* terminal, QObject* parent)
    : Engine(terminal, "IssueEngine", parent)
    , mLocalServer(new Backend::LocalServer(terminal->config(), terminal->esb(), terminal->cameras(), this)) {
}

// The entry passage, state by state: the action on entering each state, then
// what each event does there. The first row that matches acts; an event with no
// row is logged as ignored, and Stopped and WaitUser have no action. A press
// noted is logged as ignored too: the state stays.
// clang-format off
const Engine::Reaction<IssueEngine> IssueEngine::Reactions[] = {
    // states                                        event                   what happens
    {in(Session::Idle),                              Event::Entered,         &IssueEngine::onIdle},
    {in(Session::DataCollect),                       Event::Entered,         &IssueEngine::onDataCollect},
    {in(Session::Permission),                        Event::Entered,         &IssueEngine::requestEntry},
    {in(Session::CardProcess),                       Event::Entered,         &IssueEngine::issueCard},
    {in(Session::WaitCollect),                       Event::Entered,         &IssueEngine::offerCard},
    {in(Session::Exit),                              Event::Entered,         &IssueEngine::onExit},
    {in(Session::PostExit),                          Event::Entered,         &IssueEngine::onPostExit},
    {in(Session::Error),                             Event::Entered,         &IssueEngine::onError},

    {in(Session::Idle),                              Event::VehiclePresent,  &IssueEngine::beginPassage},
    {in(Session::WaitCollect, Session::Exit),        Event::VehiclePresent,  &IssueEngine::vehicleBack},
    {in(Session::DataCollect, Session::WaitUser),    Event::VehicleLeft,     &IssueEngine::backToIdle},
    {in(Session::WaitCollect),                       Event::VehicleLeft,     &IssueEngine::startVehicleLeftGrace},
    {in(Session::Idle),                              Event::ButtonPressed,   &IssueEngine::pressToBegin},
    {in(Session::WaitUser),                          Event::ButtonPressed,   &IssueEngine::pressToPermission},
    {AnyState,                                       Event::ButtonPressed,   &IssueEngine::notePress},
    {in(Session::Exit),                              Event::BarrierClosed,   &IssueEngine::vehiclePassed},
};
// clang-format on

void IssueEngine::react(Session::State state, Event event) {
    // Row order matters for a press: Idle and WaitUser have their own rows above the AnyState one,
    // which would otherwise take the press and leave the state unchanged.
    dispatch(Reactions, state, event);
}

QList<QMetaObject::Connection> IssueEngine::connectDevices() {
    // The two card issuer signals end in log lines here and move no state; the way to WaitCollect
    // is the answer to issueCard(), not a signal.
    return {connect(mTerminal->loop(), &Loop::vehiclePresent, this, &IssueEngine::onVehiclePresent),
            connect(mTerminal->loop(), &Loop::vehicleLeft, this, &IssueEngine::onVehicleLeft),
            connect(mTerminal->button(), &Button::pressed, this, &IssueEngine::onButtonPressed),
            connect(mTerminal->cardIssuer(), &CardIssuer::cardDisposed, this, &IssueEngine::onCardDisposed),
            connect(mTerminal->cardIssuer(), &CardIssuer::cardRemoved, this, &IssueEngine::onCardCollected),
            connect(mTerminal->barrier(), &Barrier::barrierClosed, this, &IssueEngine::onBarrierClosed)};
}

void IssueEngine::onStopped() {
    // Both lines are needed: the new number makes answers under way count for nothing, and that
    // includes the handler that would clear mPreparing. Left true, the flag would make
    // prepareCard() skip after the next start.
    mPreparing = false;
    ++mPreparationRun;
}

// As Qt writes the registered enumeration ("Session::DataCollect").
QString IssueEngine::stateName(Session::State state) const {
    QString name;
    QDebug(&name).noquote().nospace() << state;
    return name;
}

// --- State actions ---------------------------------------------------------------

void IssueEngine::onIdle() {
    resetIfPending();
    // Also when a passage has begun meanwhile: its data collection waits for this card.
    prepareCard();
    // A truck already standing on the loop is taken up here, without waiting for another
    // VehiclePresent. The state is read again because a passage may have begun during the calls
    // above.
    if (mSession->state() == Session::Idle && mTerminal->loop()->isOccupied())
        beginPassage();
}

void IssueEngine::onError() {
    closeFailedAfter(withdrawal());
}

// --- Events ------------------------------------------------------------------------

// A press counts in every state: pressed during DataCollect, the collection
// ends in Permission instead of WaitUser.
void IssueEngine::pressToBegin() {
    resetIfPending();
    if (!mayBegin())
        return;
    // Noted before the state changes, so that whatever runs in DataCollect finds the press already
    // in the session.
    mSession->setButtonPressed(true);
    mSession->setState(Session::DataCollect);
}

void IssueEngine::pressToPermission() {
    mSession->setButtonPressed(true);
    mSession->setState(Session::Permission);
}

void IssueEngine::notePress() {
    mSession->setButtonPressed(true);
    ignored();
}

void IssueEngine::onCardCollected(const Tag::Ptr& card) {
    issueEngineLog.info() << "Card collected : " << uidOr(card, "<none>");
}

void IssueEngine::onCardDisposed(const Tag::Ptr& card) {
    issueEngineLog.info() << "Card disposed : uid=" << uidOr(card, "<none>");
}

// --- Card preparation ----------------------------------------------------------------

void IssueEngine::prepareCard() {
    issueEngineLog.info() << "Preparing card";
    // Stays true across failed attempts, since a failure leaves mPreparation unsettled. A return
    // to Idle meanwhile adds no second request: the attempt under way, or its retry, goes on
    // serving.
    if (mPreparing) {
        issueEngineLog.warning() << "WARN: Card preparation already in progress. Skipping";
        return;
    }
    mPreparing = true;
    // Each preparation needs a new object: one already resolved would let collectData() pass at
    // once, before the new card is there.
    mPreparation = Deferred<>();
    // Example: preparation 4 is under way, a stop raises the number to 5 and the next start
    // prepares as 6. A late answer to 4 no longer matches and is dropped.
    const quint64 run = ++mPreparationRun;
    mPreparation.done(this, [this, run]() {
        if (run == mPreparationRun)
            mPreparing = false;
    });
    prepareCardAttempt(mPreparation);
}

void IssueEngine::prepareCardAttempt(const Deferred<>& result) {
    CardIssuer* issuer = mTerminal->cardIssuer();
    // An issuer in Error is not asked. The preparation still resolves, without a card id, so that
    // data collection is not held up; this also clears mPreparing, and the next entry into Idle
    // tries again.
    if (issuer->state() == CardIssuer::Error) {
        issueEngineLog.critical() << "ERROR: " << issuer->reason();
        result.resolve();
        return;
    }
    // Read, not raised: a retry belongs to the same preparation, and a new number here would keep
    // the handler in prepareCard() from clearing mPreparing.
    const quint64 run = mPreparationRun;
    const Deferred<CardIssuer::Result> prepared = issuer->prepareCard();
    prepared
        .done(this,
              [this, result, run](const CardIssuer::Result& answer) {
                  if (run != mPreparationRun)
                      return;
                  const QString uid = answer.card ? answer.card->uid() : QString();
                  issueEngineLog.info() << "Card prepared : " << uid;
                  // Set before resolve(): a collection waiting on this preparation goes on from
                  // there and sends the session's card id. An answer without a card gives an empty
                  // id and resolves all the same.
                  mSession->setCardId(uid);
                  result.resolve();
              })
        .fail(this, [this, run](const CardIssuer::Result& failed) {
            if (run != mPreparationRun)
                return;
            // The preparation is neither resolved nor rejected here, so a passage that has begun
            // meanwhile keeps waiting in collectData() until a later attempt resolves it.
            issueEngineLog.critical() << "ERROR: Failed to prepare card : " << failed.error;
        });
    // The next attempt works on the current preparation, which is this one.
    followIdleRequest(QStringLiteral("Failed to prepare card"), prepared,
                      [this]() { prepareCardAttempt(mPreparation); });
}

// --- Data collection -------------------------------------------------------------------

void IssueEngine::collectData() {
    // The passage is remembered at the start because both answers may come much later, when the
    // session may already serve another truck.
    const Passage started = passage();
    Deferred<>::when(collectReadings(started), mPreparation).done(this, [this, started]() {
        // A preparation that ends after the truck left belongs to the next passage.
        if (!isCurrent(started))
            return;
        logCollected(mSession->readings());
        sendCollectedData();
        mSession->setState(mSession->buttonPressed() ? Session::Permission : Session::WaitUser);
    });
}

Deferred<> IssueEngine::collectReadings(const Passage& started) {
    Deferred<> cameras;
    mTerminal->cameras()
        ->cameraProcess(started.uuid, {})
        .done(this, [this, cameras, started](const Session::Readings& readings) {
            if (!isCurrent(started)) {
                issueEngineLog.warning() << "WARN: Dropping camera readings of passage " << started.uuid;
                // Once rejected, the when() in collectData() does not reach its done handler, so
                // nothing is sent and no state is changed for the old passage.
                cameras.reject();
                return;
            }
            // Stored before resolve(), since the handler in collectData() logs and sends the
            // readings from the session, not from this answer.
            mSession->setReadings(readings);
            cameras.resolve();
        });
    return cameras;
}

void IssueEngine::sendCollectedData() {
    // Neither answer is awaited and a failure is only logged: the passage moves on to its next
    // state whether or not the servers respond.
    sendDataToLocalServer();
    sendDataToEsb();
}

void IssueEngine::sendDataToLocalServer() {
    Config& config = mTerminal->config();
    const QUrl url = config.get(QStringLiteral("local/url")).toUrl();
    const QString scaleId = config.get(QStringLiteral("local/scaleId")).toString();
    const int timeout = config.get(QStringLiteral("local/responseTimeoutMsec")).toInt();
    // RemoveUserInfo keeps a user name and password contained in the url out of the log.
    issueEngineLog.info()
        << QStringLiteral("Seding collected data to local server (scaleId%1, timeout=%2 msec) : %3")
               .arg(Utils::loggable(Config::printable(QStringLiteral("local/scaleId"), scaleId)))
               .arg(timeout)
               .arg(Config::printable(QString(), url.toDisplayString(QUrl::RemoveUserInfo)));
    // An empty url is invalid for QUrl too, so a blank setting ends here just as a blank scaleId
    // does below, and the ESB is still served.
    if (!url.isValid()) {
        issueEngineLog.warning() << "WARN: Local server url is invalid. Will not send collected data";
        return;
    }
    if (scaleId.isEmpty()) {
        issueEngineLog.warning() << "WARN: Local server scaleId is empty. Will not send collected data";
        return;
    }
    Backend::LocalServer::Request request;
    request.cardId = mSession->cardId();
    const QSharedPointer<DOZReading> reading = mSession->alprReading(QString());
    // Without a reading the request still goes out, with an empty plate beside the card id.
    request.licensePlate = reading ? reading->plate() : QString();
    mLocalServer->sendData(request)
        .fail(this,
              [](const Backend::LocalServer::Response&) {
                  issueEngineLog.critical() << "ERROR: Request to local server failed";
              })
        .done(this, [](const Backend::LocalServer::Response& response) {
            issueEngineLog.info() << "Data sent to local server successfully : id="
                                  << Utils::loggable(response.id);
        });
}

void IssueEngine::sendDataToEsb() {
    if (mEsb->state() == Backend::ESB::Stopped) {
        issueEngineLog.warning() << "WARN: ESB is inactive. Skipping ESB data transmission.";
        return;
    }
    issueEngineLog.info() << "Seding collected data to ESB";
    Backend::ESB::TruckAlprFront rec;
    // Taken from the session, not from the clock, so a collection that had to wait for its card
    // does not shift the time in the record.
    rec.timestamp = mSession->start();
    rec.cardReaderId = mSession->deviceId();
    rec.cardId = mSession->cardId();
    const DOZCamera* camera = mTerminal->cameras()->find(QStringLiteral("alpr1"));
    const QSharedPointer<DOZReading> reading = mSession->alprReading(QStringLiteral("alpr1"));
    // The camera supplies the id and the reading supplies the rest, so both must be there.
    // Otherwise the record is sent with only the time, reader and card fields set here.
    if (camera && reading) {
        rec.alprId = camera->vezarId();
        rec.frontPlateNumber = reading->plate();
        rec.vehicleType = reading->vehicleClass();
        rec.vehicleColour = reading->vehicleColor();
        rec.vehicleBrand = reading->vehicleMake();
        // The cast cuts off any fraction instead of rounding it: 87.9 would go out as 87.
        rec.confidence = int(reading->confidence());
        // The plate image comes first, then the full one, and empty ones are left out. A position
        // therefore does not tell which image it holds: without a plate image the full one is
        // first.
        for (const QByteArray* image : {&reading->plateImage(), &reading->image()}) {
            if (!image->isEmpty())
                rec.frontImages << imageText(*image);
        }
        rec.countryCode = reading->countryCode();
    }
    mEsb->sendAlprFront(rec)
        .done(this,
              [](const QString& eventId) {
                  issueEngineLog.info() << "Data sent successfully : eventId=" << Utils::loggable(eventId);
              })
        .fail(this, [](const QString& error) {
            issueEngineLog.critical() << "ERROR: Data send failed : " << Utils::loggable(error);
        });
}

// --- Entry, card, barrier ------------------------------------------------------------

void IssueEngine::requestEntry() {
    // The zone is checked before CardProcess is entered, so an occupied zone stops the passage
    // here before any card is written.
    if (!refuseIfZoneOccupied())
        mSession->setState(Session::CardProcess);
}

QSharedPointer<ZEDUd1Ediv> IssueEngine::createCard() const {
    // Built anew for each call from the terminal's data alone; nothing is taken over from the
    // session or from the card prepared on Idle.
    auto card = QSharedPointer<ZEDUd1Ediv>::create();
    bool ok = false;
    const int customsId = mTerminal->customsId().toInt(&ok, 10);
    // Text that is not a whole decimal number counts as 0: "0123" gives 123, while "12A" and an
    // empty id give 0.
    card->setCustomsId(ok ? customsId : 0);
    card->setStatus(QStringLiteral("active"));
    card->addUsageLog(QStringLiteral("entry"), mTerminal->serialNum(), mTerminal->locationId());
    card->incrUsageCounter(1);
    return card;
}

void IssueEngine::issueCard() {
    // Not written, the card stays the next passage's.
    if (refuseIfCannotComplete())
        return;
    issueEngineLog.info() << "Issuing card";
    const QSharedPointer<ZEDUd1Ediv> card = createCard();
    // Taken before the request, so that a late answer can be told from one for the passage now
    // running.
    const Passage step = passage();
    mTerminal->cardIssuer()
        ->issueCard(card)
        .done(this,
              [this, step, card](const CardIssuer::Result& issued) {
                  // Without this check a late answer would put its card into the session of
                  // another passage and move that one to WaitCollect.
                  if (!isCurrent(step))
                      return;
                  mSession->setCard(card);
                  // The id reported with the written card replaces the one noted at preparation,
                  // which may be empty.
                  mSession->setCardId(uidOr(issued.card, "<null>"));
                  issueEngineLog.info() << "Card issued successfully : " << mSession->cardId();
                  // Comes last: entering WaitCollect runs offerCard(), and by then the session
                  // must hold the card and its id.
                  mSession->setState(Session::WaitCollect);
              })
        .fail(this, [this, step](const CardIssuer::Result& failed) { fail(step, failed.error); });
}

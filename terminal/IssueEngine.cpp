#include "terminal/IssueEngine.h"

#include "app/Config.h"
#include "app/Log.h"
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

const LogTag log("IssueEngine");

} // namespace

IssueEngine::IssueEngine(Terminal* terminal, QObject* parent)
    : Engine(terminal, "IssueEngine", parent)
    , mLocalServer(new Backend::LocalServer(terminal->config(), terminal->esb(), terminal->cameras(), this)) {
    mPrepareRetry.setSingleShot(true);
    connect(&mPrepareRetry, &QTimer::timeout, this, [this]() { prepareCardAttempt(mPreparation); });
    mVehicleLeftGrace.setSingleShot(true);
    connect(&mVehicleLeftGrace, &QTimer::timeout, this, &IssueEngine::onVehicleLeftGraceOver);
    mWithdrawal.resolve();
}

QList<QMetaObject::Connection> IssueEngine::connectDevices() {
    return {connect(mTerminal->loop(), &Loop::vehiclePresent, this, &IssueEngine::onVehiclePresent),
            connect(mTerminal->loop(), &Loop::vehicleLeft, this, &IssueEngine::onVehicleLeft),
            connect(mTerminal->button(), &Button::pressed, this, &IssueEngine::onButtonPressed),
            connect(mTerminal->cardIssuer(), &CardIssuer::cardDisposed, this, &IssueEngine::onCardDisposed),
            connect(mTerminal->cardIssuer(), &CardIssuer::cardRemoved, this, &IssueEngine::onCardCollected),
            connect(mTerminal->barrier(), &Barrier::barrierClosed, this, &IssueEngine::onBarrierClosed)};
}

void IssueEngine::onStopped() {
    mPrepareRetry.stop();
    mVehicleLeftGrace.stop();
    mPreparing = false;
    ++mPreparationRun;
}

// --- State actions ---------------------------------------------------------------

void IssueEngine::enter(Session::State state) {
    switch (state) {
    case Session::Idle:
        onIdle();
        break;
    case Session::Permission:
        requestEntry();
        break;
    case Session::CardProcess:
        issueCard();
        break;
    case Session::PostExit:
        onPostExit();
        break;
    case Session::Error:
        onError();
        break;
    default:
        break;
    }
}

void IssueEngine::onIdle() {
    resetIfPending();
    // Also when a passage has begun meanwhile: its data collection waits for this card.
    prepareCard();
    if (mSession->state() == Session::Idle && mTerminal->loop()->isOccupied())
        mSession->setState(Session::DataCollect);
}

void IssueEngine::onPostExit() {
    closeSession(true);
    sendTransaction(Backend::Transaction::Issuance);
}

void IssueEngine::onError() {
    const Passage failed = passage();
    mWithdrawal.done(this, [this, failed]() {
        if (!isCurrent(failed))
            return;
        closeSession(false);
        sendTransaction(Backend::Transaction::ErrorReport);
    });
}

// --- Events ------------------------------------------------------------------------

void IssueEngine::ignored() {
    log.warning() << "WARN: Ignoring in current state : " << mSession->state();
}

void IssueEngine::onVehiclePresent() {
    log.info() << "Vehicle present";
    if (mSession->state() == Session::Idle) {
        resetIfPending();
        mSession->setState(Session::DataCollect);
    } else if (mSession->state() == Session::WaitCollect && mVehicleLeftGrace.isActive()) {
        log.info() << "Vehicle back : the card stays offered";
        mVehicleLeftGrace.stop();
    } else {
        mLeftDuringPassage.clear();
        ignored();
    }
}

void IssueEngine::onVehicleLeft() {
    log.info() << "Vehicle left";
    const Session::State state = mSession->state();
    if (state == Session::DataCollect || state == Session::WaitUser) {
        mSession->setState(Session::Idle);
    } else if (state == Session::WaitCollect) {
        startVehicleLeftGrace();
    } else {
        // Remembered: the card made meanwhile must not wait in the mouth for the next truck.
        if (state == Session::Permission || state == Session::CardProcess)
            mLeftDuringPassage = mSession->uuid();
        ignored();
    }
}

void IssueEngine::startVehicleLeftGrace() {
    const int grace = vehicleLeftGraceMsec();
    log.warning() << "WARN: Vehicle left while its card is offered : taking the card back unless it "
                     "returns within "
                  << grace << " msec";
    mLeftPassage = passage();
    mVehicleLeftGrace.start(grace);
}

void IssueEngine::onCardOffered() {
    if (mLeftDuringPassage == mSession->uuid() && !mTerminal->loop()->isOccupied())
        startVehicleLeftGrace();
    mLeftDuringPassage.clear();
}

// The card offered to a truck that has gone must not go to the next one.
void IssueEngine::onVehicleLeftGraceOver() {
    if (!isCurrent(mLeftPassage) || mTerminal->loop()->isOccupied())
        return;
    log.critical() << "ERROR: Vehicle left";
    const Deferred<> withdrawal;
    mWithdrawal = withdrawal;
    mSession->setError(QStringLiteral("Vehicle left"));
    mSession->setState(Session::Error);
    mTerminal->cardIssuer()
        ->withdrawCard()
        .done(this,
              [withdrawal](const CardIssuer::Result& taken) {
                  log.info() << "Card taken back : " << uidOr(taken.card, "<null>");
                  withdrawal.resolve();
              })
        .fail(this, [withdrawal](const CardIssuer::Result& failed) {
            log.critical() << "ERROR: Card not taken back : " << failed.error;
            withdrawal.resolve();
        });
}

void IssueEngine::onButtonPressed() {
    log.info() << "Button pressed";
    if (mSession->state() == Session::Idle)
        resetIfPending();
    mSession->setButtonPressed(true);
    const Session::State state = mSession->state();
    if (state == Session::Idle)
        mSession->setState(Session::DataCollect);
    else if (state == Session::WaitUser)
        mSession->setState(Session::Permission);
    else
        ignored();
}

void IssueEngine::onBarrierClosed() {
    log.info() << "Barrier closed";
    if (mSession->state() == Session::Exit)
        mSession->setState(Session::PostExit);
    else
        ignored();
}

void IssueEngine::onCardCollected(const Tag::Ptr& card) {
    log.info() << "Card collected : " << uidOr(card, "<none>");
}

void IssueEngine::onCardDisposed(const Tag::Ptr& card) {
    log.info() << "Card disposed : uid=" << uidOr(card, "<none>");
}

// --- Card preparation ----------------------------------------------------------------

void IssueEngine::prepareCard() {
    log.info() << "Preparing card";
    if (mPreparing) {
        log.warning() << "WARN: Card preparation already in progress. Skipping";
        return;
    }
    mPreparing = true;
    mPreparation = Deferred<>();
    const quint64 run = ++mPreparationRun;
    mPreparation.done(this, [this, run]() {
        if (run == mPreparationRun)
            mPreparing = false;
    });
    prepareCardAttempt(mPreparation);
}

void IssueEngine::prepareCardAttempt(const Deferred<>& result) {
    CardIssuer* issuer = mTerminal->cardIssuer();
    if (issuer->state() == CardIssuer::Error) {
        log.critical() << "ERROR: " << issuer->reason();
        result.resolve();
        return;
    }
    const quint64 run = mPreparationRun;
    issuer->prepareCard()
        .done(this,
              [this, result, run](const CardIssuer::Result& prepared) {
                  if (run != mPreparationRun)
                      return;
                  const QString uid = prepared.card ? prepared.card->uid() : QString();
                  log.info() << "Card prepared : " << uid;
                  mSession->setCardId(uid);
                  result.resolve();
              })
        .fail(this, [this, result, run](const CardIssuer::Result& failed) {
            if (run != mPreparationRun)
                return;
            log.critical() << "ERROR: Failed to prepare card : " << failed.error;
            scheduleNextAttempt(result);
        });
}

void IssueEngine::scheduleNextAttempt(const Deferred<>& result) {
    Q_UNUSED(result) // the retry works on the current preparation, which is this one
    mPrepareRetry.start(delays().retryMsec);
}

// --- Data collection -------------------------------------------------------------------

void IssueEngine::collectData() {
    const Passage started = passage();
    Deferred<>::when(collectReadings(started), mPreparation).done(this, [this, started]() {
        // A preparation that ends after the truck left belongs to the next passage.
        if (!isCurrent(started))
            return;
        const Session::Readings readings = mSession->readings();
        log.info() << "--- DATA COLLECTED -----------------";
        log.info() << "Card UID : " << mSession->cardId();
        log.info() << "Cameras  : " << readings.size();
        for (auto it = readings.cbegin(); it != readings.cend(); ++it)
            log.info() << "  " << it.key() << " : " << (it.value() ? it.value()->toString() : QString());
        log.info() << "------------------------------------";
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
                log.warning() << "WARN: Dropping camera readings of passage " << started.uuid;
                cameras.reject();
                return;
            }
            mSession->setReadings(readings);
            cameras.resolve();
        });
    return cameras;
}

void IssueEngine::sendCollectedData() {
    sendDataToLocalServer();
    sendDataToEsb();
}

void IssueEngine::sendDataToLocalServer() {
    Config& config = mTerminal->config();
    const QUrl url = config.get(QStringLiteral("local/url")).toUrl();
    const QString scaleId = config.get(QStringLiteral("local/scaleId")).toString();
    const int timeout = config.get(QStringLiteral("local/responseTimeoutMsec")).toInt();
    log.info() << QStringLiteral("Seding collected data to local server (scaleId%1, timeout=%2 msec) : %3")
                      .arg(scaleId)
                      .arg(timeout)
                      .arg(url.toDisplayString(QUrl::RemoveUserInfo));
    if (!url.isValid()) {
        log.warning() << "WARN: Local server url is invalid. Will not send collected data";
        return;
    }
    if (scaleId.isEmpty()) {
        log.warning() << "WARN: Local server scaleId is empty. Will not send collected data";
        return;
    }
    Backend::LocalServer::Request request;
    request.cardId = mSession->cardId();
    const QSharedPointer<DOZReading> reading = mSession->alprReading(QString());
    request.licensePlate = reading ? reading->plate() : QString();
    mLocalServer->sendData(request)
        .fail(this,
              [](const Backend::LocalServer::Response&) {
                  log.critical() << "ERROR: Request to local server failed";
              })
        .done(this, [](const Backend::LocalServer::Response& response) {
            log.info() << "Data sent to local server successfully : id=" << response.id;
        });
}

void IssueEngine::sendDataToEsb() {
    if (mEsb->state() == Backend::ESB::Stopped) {
        log.warning() << "WARN: ESB is inactive. Skipping ESB data transmission.";
        return;
    }
    log.info() << "Seding collected data to ESB";
    Backend::ESB::TruckAlprFront rec;
    rec.timestamp = mSession->start();
    rec.cardReaderId = mSession->deviceId();
    rec.cardId = mSession->cardId();
    const DOZCamera* camera = mTerminal->cameras()->find(QStringLiteral("alpr1"));
    const QSharedPointer<DOZReading> reading = mSession->alprReading(QStringLiteral("alpr1"));
    if (camera && reading) {
        rec.alprId = camera->vezarId();
        rec.frontPlateNumber = reading->plate();
        rec.vehicleType = reading->vehicleClass();
        rec.vehicleColour = reading->vehicleColor();
        rec.vehicleBrand = reading->vehicleMake();
        rec.confidence = int(reading->confidence());
        for (const QByteArray* image : {&reading->plateImage(), &reading->image()}) {
            if (!image->isEmpty())
                rec.frontImages << imageText(*image);
        }
        rec.countryCode = reading->countryCode();
    }
    mEsb->sendAlprFront(rec)
        .done(this,
              [](const QString& eventId) { log.info() << "Data sent successfully : eventId=" << eventId; })
        .fail(this, [](const QString& error) { log.critical() << "ERROR: Data send failed : " << error; });
}

// --- Entry, card, barrier ------------------------------------------------------------

void IssueEngine::requestEntry() {
    if (zoneOccupied()) {
        log.info() << "ERROR: Next zone is occupied";
        mSession->setError(QStringLiteral("Next zone is occupied"));
        mSession->setState(Session::Error);
        return;
    }
    mSession->setState(Session::CardProcess);
}

QSharedPointer<ZEDUd1Ediv> IssueEngine::createCard() const {
    auto card = QSharedPointer<ZEDUd1Ediv>::create();
    bool ok = false;
    const int customsId = mTerminal->customsId().toInt(&ok, 10);
    card->setCustomsId(ok ? customsId : 0);
    card->setStatus(QStringLiteral("active"));
    card->addUsageLog(QStringLiteral("entry"), mTerminal->serialNum(), mTerminal->locationId());
    card->incrUsageCounter(1);
    return card;
}

void IssueEngine::fail(const Passage& step, const QString& error) {
    if (!isCurrent(step))
        return;
    log.critical() << "ERROR: " << error;
    mSession->setError(error);
    mSession->setState(Session::Error);
}

void IssueEngine::issueCard() {
    log.info() << "Issuing card";
    const QSharedPointer<ZEDUd1Ediv> card = createCard();
    const Passage step = passage();
    mTerminal->cardIssuer()
        ->issueCard(card)
        .done(this,
              [this, step, card](const CardIssuer::Result& issued) {
                  if (!isCurrent(step))
                      return;
                  mSession->setCard(card);
                  mSession->setCardId(uidOr(issued.card, "<null>"));
                  log.info() << "Card issued successfully : " << mSession->cardId();
                  mSession->setState(Session::WaitCollect);
              })
        .fail(this, [this, step](const CardIssuer::Result& failed) { fail(step, failed.error); });
}

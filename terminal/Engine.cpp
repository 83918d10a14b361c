#include "terminal/Engine.h"

#include "app/Log.h"
#include "backend/Database.h"
#include "terminal/Terminal.h"
#include "terminal/Zone.h"

#include <QDateTime>
#include <QUuid>

namespace {

const LogTag log("Engine");

} // namespace

Engine::Engine(Terminal* terminal, QObject* parent)
    : QObject(parent)
    , mTerminal(terminal)
    , mSession(terminal->session())
    , mEsb(terminal->esb())
    , mZone(terminal->zone()) {
    mResetTimer.setSingleShot(true);
    connect(&mResetTimer, &QTimer::timeout, this, &Engine::onResetTimeout);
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

void Engine::openSession() {
    mSession->setStart(QDateTime::currentDateTime());
    emit sessionStarted();
}

void Engine::closeSession(bool result) {
    mSession->setResult(result);
    mSession->setEnd(QDateTime::currentDateTime());
    emit sessionFinished(result);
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
    log.warning() << "----- Resetting state machine -------";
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
}

void Engine::resetIfPending() {
    if (!mResetPending)
        return;
    mResetPending = false;
    resetSession();
}

void Engine::sendTransaction(Backend::Transaction::Type type) {
    auto transaction = Backend::Transaction::Ptr::create();
    transaction->setType(type);
    transaction->setUuid(mSession->uuid());
    transaction->setTimestamp(QDateTime::currentDateTime());
    transaction->setDeviceSerial(mSession->deviceId());
    transaction->setCardUid(mSession->cardId());
    transaction->setVezarDbId(mSession->uuid());
    transaction->setErrorDetails(mSession->error());
    log.info() << "Sending CardBO transaction : " << transaction->toString();
    // The back office's queue stores it as pending first and keeps it in
    // memory while the database refuses it.
    mTerminal->cardBO()->sendTransaction(transaction);
}

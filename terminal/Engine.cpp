#include "terminal/Engine.h"

#include "app/Config.h"
#include "app/Log.h"
#include "backend/Database.h"
#include "cards/CardIssuer.h"
#include "devices/Barrier.h"
#include "terminal/Terminal.h"
#include "terminal/Zone.h"

#include <QDateTime>
#include <QUuid>

namespace {

const LogTag log("Engine");

} // namespace

Engine::Engine(Terminal* terminal, const char* logName, QObject* parent)
    : QObject(parent)
    , mTerminal(terminal)
    , mSession(terminal->session())
    , mEsb(terminal->esb())
    , mZone(terminal->zone())
    , mLog(logName) {
    mResetTimer.setSingleShot(true);
    connect(&mResetTimer, &QTimer::timeout, this, &Engine::onResetTimeout);
    mBarrierRetry.setSingleShot(true);
    connect(&mBarrierRetry, &QTimer::timeout, this, [this]() {
        if (isCurrent(mBarrierPassage))
            openBarrier();
    });
}

void Engine::start() {
    if (mSession->state() != Session::Stopped)
        stop();
    mLog.info() << "Starting engine";
    mConnections = connectDevices();
    mConnections << connect(mSession, &Session::stateChanged, this, &Engine::onStateChanged,
                            Qt::QueuedConnection)
                 << connect(mSession, &Session::stateChanged, this,
                            [this](Session::State, Session::State curr) {
                                if (curr == Session::Idle)
                                    markResetPending();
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
    onStopped();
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
    switch (curr) {
    case Session::Stopped:
    case Session::WaitUser:
        break;
    case Session::DataCollect:
        openSession();
        collectData();
        break;
    case Session::WaitCollect:
        presentCard();
        break;
    case Session::Exit:
        openBarrier();
        break;
    case Session::Idle:
    case Session::Permission:
    case Session::CardProcess:
    case Session::PostExit:
    case Session::Error:
        enter(curr);
        break;
    }
}

void Engine::presentCard() {
    const int timeout = mTerminal->config().get(QStringLiteral("terminal/collectTimeoutSec")).toInt();
    mLog.info() << QStringLiteral("Ejecting card for collection (collectTimeout=%1 sec)").arg(timeout);
    const Passage step = passage();
    mTerminal->cardIssuer()
        ->presentCard(timeout)
        .done(this,
              [this, step](const manager::CardIssuer::Result& presented) {
                  if (!isCurrent(step))
                      return;
                  mLog.info() << "Card collected successfully : " << uidOr(presented.card, "<null>");
                  mSession->setState(Session::Exit);
              })
        .fail(this, [this, step](const manager::CardIssuer::Result& failed) { fail(step, failed.error); });
}

void Engine::openBarrier() {
    mLog.info() << "Opening barrier";
    const Passage step = passage();
    mTerminal->barrier()
        ->open(false)
        .done(this,
              [this, step]() {
                  if (isCurrent(step))
                      mLog.info() << "Barrier opened";
              })
        .fail(this, [this, step]() {
            if (!isCurrent(step))
                return;
            mLog.critical() << "ERROR: Failed to send Barrier open command. Retrying in " << mDelays.retryMsec
                            << " msec";
            mBarrierPassage = step;
            mBarrierRetry.start(mDelays.retryMsec);
        });
}

QString Engine::uidOr(const Tag::Ptr& card, const char* none) {
    return card ? card->uid() : QLatin1String(none);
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

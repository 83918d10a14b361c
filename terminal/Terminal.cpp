#include "terminal/Terminal.h"

#include "app/Assign.h"
#include "app/Config.h"
#include "app/EnumText.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "terminal/CollectEngine.h"
#include "terminal/IdentitySource.h"
#include "terminal/IssueEngine.h"
#include "terminal/Zone.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaEnum>

#include <utility>

using namespace manager;

namespace {

const LogTag terminalLog("Terminal");

const QString DeviceIdKey = QStringLiteral("terminal/deviceId");
const QString CustomsIdKey = QStringLiteral("terminal/customsId");
const QString LocationIdKey = QStringLiteral("terminal/locationId");

// The button of the I/O board's input 0 and the loop detector on input 1.
const int ButtonPin = 0;
const int LoopPin = 1;

const int ReportWidth = 49;

QString topic(const Config& config, const char* name) {
    return config.get(QStringLiteral("topics/") + QLatin1String(name)).toString();
}

QString section(const char* name) {
    return (QStringLiteral("--- ") + QLatin1String(name) + QLatin1Char(' ')).leftJustified(ReportWidth, '-');
}

// The values come from the identity files, the devices and the back offices.
QString line(const char* label, const QString& value) {
    return QLatin1String(label) + Utils::loggable(value);
}

QString occupied(bool occupied) {
    return occupied ? QStringLiteral("occupied") : QStringLiteral("free");
}

QString levelText(const QString& level, int percent) {
    return QStringLiteral("%1 (%2%)").arg(level, QString::number(percent));
}

QString idAndName(const QString& id, const QString& name) {
    return QStringLiteral("(%1) %2").arg(id, name);
}

} // namespace

const QString Terminal::VendingType = QStringLiteral("CARD_VENDING_MACHINE");
const QString Terminal::CollectionType = QStringLiteral("CARD_COLLECTION_MACHINE");
const QString Terminal::UnsupportedModel = QStringLiteral("Unsupported dispenser model");
const QString Terminal::BarrierOpen = QStringLiteral("Barrier open");
const QString Terminal::Stopping = QStringLiteral("Terminal stopping");

Terminal::Terminal(Config& config, MqttClient& client, QObject* parent)
    : QObject(parent)
    , mConfig(config)
    , mClient(&client)
    , mRfid(client, topic(config, "rfid"))
    , mDispenser(client, topic(config, "dispenser"))
    , mStorageBox(config)
    , mCardIssuer(&mRfid, &mDispenser)
    , mNetwork(client, topic(config, "network"), nullptr)
    , mUpdate(client, topic(config, "update"))
    , mBarrier(config)
    , mButton(mBoard, ButtonPin)
    , mLoop(mBoard, LoopPin)
    , mCameras(config, client, mNetwork)
    , mGuard(mLoop, mBarrier)
    , mBoomCloser(mBarrier, mGuard)
    , mLeftCard(*this) {
    mLoopSettle.setSingleShot(true);
    // Never early: the loss must have outlasted the settle when it is judged.
    mLoopSettle.setTimerType(Qt::PreciseTimer);
    mDatabase = new Backend::Database(mConfig, this);
    mCardBO = new Backend::CardBO(mConfig, *mDatabase, *this, this);
    mEsb = new Backend::ESB(mConfig, this);
    mSession = new Session(this);
    mZone = new Zone(mConfig, this, this);
    for (const Identity& identity : identities())
        (this->*identity.set)(IdentitySource::load(mConfig.get(identity.key).toString(), mWatcher));
}

Terminal::~Terminal() {
    // The engine borrows the links: it goes first, its timers and pending steps with it.
    mEngine.reset();
    // The links go before the QObject base: none of their last signals may
    // reach a handler of this half-destroyed hub.
    for (const QMetaObject::Connection& connection : qAsConst(mConnections))
        disconnect(connection);
}

QList<Terminal::Identity> Terminal::identities() {
    return {{DeviceIdKey, &Terminal::setDeviceId},
            {CustomsIdKey, &Terminal::setCustomsId},
            {LocationIdKey, &Terminal::setLocationId}};
}

QString Terminal::stateToStr(Terminal::State state) {
    return enumText(state);
}

QString Terminal::modelToType(const QString& model) {
    if (model == QLatin1String("ELR19093"))
        return VendingType;
    if (model == QLatin1String("ELG0909"))
        return CollectionType;
    return QString();
}

bool Terminal::isOccupied() const {
    return mSession->state() != Session::Idle;
}

QString Terminal::customsName() const {
    return mDatabase->findCustoms(mCustomsId.toInt()).name;
}

QString Terminal::locationName() const {
    return mDatabase->findLocation(mLocationId.toInt()).name;
}

int Terminal::cardLevelPercent() const {
    if (mType == VendingType)
        return mDispenser.cartridgePercent();
    if (mType == CollectionType)
        return mStorageBox.levelPercent();
    return 0;
}

QString Terminal::cardLevel() const {
    return Utils::levelToStr(cardLevelPercent());
}

int Terminal::uptime() const {
    // The monotonic clock counts from the system's start.
    QElapsedTimer clock;
    clock.start();
    return int(clock.msecsSinceReference() / 1000.0);
}

// --- Lifecycle -----------------------------------------------------------------

template <typename Sender, typename Signal, typename Slot>
void Terminal::keep(const Sender* sender, Signal signal, Slot slot, Qt::ConnectionType type) {
    mConnections.append(connect(sender, signal, this, slot, type));
}

void Terminal::start() {
    // The state stays Init until something is evaluated; the kept connections
    // tell a second start apart all the same.
    if ((mState != Init && mState != Stopped) || !mConnections.isEmpty())
        return;
    terminalLog.info() << "Starting Terminal engine";

    keep(&mConfig, &Config::configChanged, &Terminal::onConfigChanged);
    keep(&mWatcher, &QFileSystemWatcher::fileChanged, &Terminal::onFileChanged);
    keep(&mWatcher, &QFileSystemWatcher::directoryChanged, &Terminal::onDirectoryChanged);
    keep(&mUpdate, &Update::progressPercentChanged, &Terminal::onUpdateProgress);
    keep(&mUpdate, &Update::statusChanged, &Terminal::onUpdateProgress);
    keep(&mDispenser, &Dispenser::modelChanged, &Terminal::onModelChanged);
    keep(&mDispenser, &Dispenser::cartridgePercentChanged, &Terminal::cardLevelPercentChanged);
    keep(&mDispenser, &Dispenser::cartridgeChanged, &Terminal::cardLevelChanged);
    keep(&mStorageBox, &StorageBox::levelPercentChanged, &Terminal::cardLevelPercentChanged);
    keep(&mStorageBox, &StorageBox::levelChanged, &Terminal::cardLevelChanged);
    keep(&mCardIssuer, &CardIssuer::stateChanged, &Terminal::evaluate);
    keep(&mCardIssuer, &CardIssuer::cardDisposed, &Terminal::onCardDisposed);
    keep(&mButton, &Button::pressed, &Terminal::onButtonPressed);
    keep(&mBarrier, &Barrier::stateChanged, &Terminal::evaluate);
    keep(&mBarrier, &Barrier::isPriorityChanged, &Terminal::evaluate);
    keep(&mBarrier, &Barrier::isOpenChanged, &Terminal::evaluate);
    keep(&mBarrier, &Barrier::boomUpChanged, &Terminal::evaluate);
    keep(&mBarrier, &Barrier::statusReadChanged, &Terminal::evaluate);
    keep(mCardBO, &Backend::CardBO::stateChanged, &Terminal::evaluate);
    keep(mDatabase, &Backend::Database::writableChanged, &Terminal::evaluate);
    // Queued: the session's new state settles before the terminal judges it.
    keep(mSession, &Session::stateChanged, &Terminal::evaluate, Qt::QueuedConnection);
    keep(mSession, &Session::stateChanged, &Terminal::isOccupiedChanged);
    keep(this, &Terminal::typeChanged, &Terminal::onTypeChanged);
    keep(this, &Terminal::serialNumChanged, &Terminal::evaluate);
    keep(this, &Terminal::customsIdChanged, &Terminal::evaluate);
    keep(this, &Terminal::locationIdChanged, &Terminal::evaluate);
    // Queued: the engine starts or stops once the code that set the state has returned.
    keep(this, &Terminal::stateChanged, &Terminal::updateEngine, Qt::QueuedConnection);
    keep(&mLeftCard, &LeftCardClearer::changed, &Terminal::evaluate);
    keep(&mLoop, &Loop::isKnownChanged, &Terminal::followLoop);
    // Queued: behind the readings the board has handed over meanwhile, which a
    // busy main thread (the interface loading at start) has not taken yet.
    keep(&mLoopSettle, &QTimer::timeout, &Terminal::followLoop, Qt::QueuedConnection);

    // A report stored before a card's move that the last run never saw end is
    // completed by what the card path holds now, not sent as it stands.
    Backend::TransactionQueue& queue = mCardBO->transactionQueue();
    queue.setHoldEarlier([](const Backend::Transaction& row) {
        return row.type() == Backend::Transaction::ErrorReport && CardKeeper::isUnderWay(row.errorDetails());
    });
    keep(&queue, &Backend::TransactionQueue::earlierHeld, &Terminal::onEarlierHeld);
    mCardBO->start();
    mLeftCard.start();
    // An engine kept from before a stop starts, like a new one, once the
    // evaluation finds the terminal Ready. A loop whose reading has not come
    // through yet is judged again when its settle is over.
    followLoop();
}

void Terminal::stop() {
    if (mState == Stopped)
        return;
    terminalLog.info() << "Stopping Terminal engine";
    mHeldForBoom = false;
    mCardBO->stop();
    if (mEngine)
        mEngine->stop();
    for (const QMetaObject::Connection& connection : std::exchange(mConnections, {}))
        disconnect(connection);
    mLeftCard.stop();
    mLoopSettle.stop();
    mBoomCloser.follow(false);
    setState(Stopped, QStringLiteral("User request"));
}

void Terminal::decideStop() {
    if (isStopping())
        return;
    // Only a passage that holds a card or a press runs on: one that holds
    // nothing yet would otherwise take the driver's card or issue one, and open
    // the boom, after the stop, and could be cut halfway by the stop's bound.
    const bool runsOn = mSession->inProgress() && mSession->holdsCardOrPress();
    terminalLog.warning() << "WARN: Stop decided : no passage begins from now on"
                          << (runsOn ? " (the passage in progress runs to its end)" : "");
    mGuard.decideStop();
    // An engine stopped already (an error, a pause) may hold cards drawn in
    // before its stop: the stop clears them as it would have.
    if (mEngine && mSession->state() == Session::Stopped)
        mEngine->stop();
    if (mEngine && mSession->inProgress() && !runsOn) {
        terminalLog.warning() << "WARN: Terminal stopping : ending the passage in progress, which holds "
                                 "no card and no press";
        mEngine->stop();
    }
    evaluate();
}

Deferred<> Terminal::stopSettled() const {
    if (mEngine)
        return mEngine->stopSettled();
    Deferred<> settled;
    settled.resolve();
    return settled;
}

void Terminal::pause() {
    mPaused = true;
    if (mEngine)
        mEngine->stop();
}

void Terminal::resume() {
    mPaused = false;
    // Only a Ready terminal runs passages: one that fell into Error during the
    // pause, whose boom stands open or that still clears a card left in the
    // machine starts its engine once it is Ready. One out of order only for
    // its engine's Idle requests starts it to ask them again.
    if (mEngine && mEngineMayRun)
        mEngine->start();
}

void Terminal::resetBoxCount() {
    terminalLog.warning() << "WARN: Resettig card storage box counter";
    mStorageBox.resetCount();
    terminalLog.info() << "Card Storage box : " << mStorageBox.toString();
}

// --- State ---------------------------------------------------------------------

Terminal::Verdict Terminal::judge(const Readiness& r) {
    using BackOffice = Readiness::BackOffice;
    if (r.stopping)
        return {Busy, Stopping};
    if (r.backOffice == BackOffice::Missing)
        return {Error, QStringLiteral("No backend instance")};
    if (r.backOffice == BackOffice::NotRegistered)
        return {Error, QStringLiteral("Terminal not registered")};
    if (r.backOffice == BackOffice::Disabled)
        return {Error, QStringLiteral("Terminal disabled")};
    if (!r.databaseWritable)
        return {Error, QStringLiteral("Database not writable")};
    if (r.issuerError)
        return {Error, r.issuerReason};
    if (!r.cannotComplete.isEmpty())
        return {Error, r.cannotComplete};
    if (!r.barrierActive)
        return {Error, GateGuard::BarrierInactive};
    if (r.barrierPriority)
        return {Error, QStringLiteral("Barrier priority open")};
    if (r.deviceId.isEmpty())
        return {Error, QStringLiteral("Missing Device id")};
    if (r.customsId.isEmpty())
        return {Error, QStringLiteral("Missing Customs id")};
    if (r.locationId.isEmpty())
        return {Error, QStringLiteral("Missing Location id")};
    if (r.type.isEmpty())
        return {Error, QStringLiteral("Missing Terminal type")};
    if (r.barrierOpen)
        return {Busy, BarrierOpen};
    // Busy while a card left in the machine is looked for or cleared; Error once clearing failed.
    if (!r.leftCard.isEmpty())
        return {r.leftCardFailed ? Error : Busy, r.leftCard};
    if (!r.hasEngine && r.type != VendingType && r.type != CollectionType)
        return {Error, UnsupportedModel};
    // The next truck could not be served: out of order until the engine has its answer.
    if (!r.idleRequest.isEmpty())
        return {Error, r.idleRequest};
    return {Ready, QString()};
}

Terminal::Readiness::BackOffice Terminal::backOffice() const {
    if (!mCardBO)
        return Readiness::BackOffice::Missing;
    switch (mCardBO->state()) {
    case Backend::CardBO::NotRegistered:
        return Readiness::BackOffice::NotRegistered;
    case Backend::CardBO::Disabled:
        return Readiness::BackOffice::Disabled;
    default:
        return Readiness::BackOffice::Passing;
    }
}

Terminal::Readiness Terminal::readiness() const {
    Readiness r;
    r.stopping = isStopping();
    r.backOffice = backOffice();
    r.databaseWritable = mDatabase->writable();
    r.issuerError = mCardIssuer.state() == CardIssuer::Error;
    r.issuerReason = mCardIssuer.reason();
    // Ready means a passage can complete: asked of the guard that every offer and open asks.
    const GateGuard::Verdict complete = mGuard.mayCompletePassage();
    r.cannotComplete = complete ? QString() : complete.reason;
    r.barrierActive = mBarrier.active();
    r.barrierPriority = mBarrier.isPriority();
    r.deviceId = mDeviceId;
    r.customsId = mCustomsId;
    r.locationId = mLocationId;
    r.type = mType;
    r.barrierOpen = mBarrier.notDown();
    r.leftCard = mLeftCard.reason();
    r.leftCardFailed = mLeftCard.failed();
    if (r.leftCard.isEmpty() && mEngine) {
        const Engine::CardPath path = mEngine->cardPath();
        r.leftCard = path.reason;
        r.leftCardFailed = path.failed;
    }
    r.hasEngine = !mEngine.isNull();
    r.idleRequest = mEngine ? mEngine->idleFailure() : QString();
    return r;
}

bool Terminal::boomStandsOpen() const {
    return mBarrier.notDown() && !mBarrier.isPriority() && !mSession->inProgress();
}

void Terminal::evaluate() {
    // A passage closes the boom it opened; one that stands open with none running
    // is closed here, by the same rule.
    mBoomCloser.follow(!mConnections.isEmpty() && mBarrier.active() && boomStandsOpen());
    // A passage runs to its end first; its return to Idle evaluates again. Only
    // a boom it holds open is shown meanwhile.
    if (mSession->inProgress()) {
        if (!mLaneHold.isEmpty())
            setState(Busy, mLaneHold);
        else if (isStopping())
            setState(Busy, Stopping);
        return;
    }
    releaseStaleEngine();
    Readiness now = readiness();
    const Verdict verdict = judge(now);
    now.idleRequest.clear();
    mEngineMayRun = judge(now).state == Ready;
    // Every check before the engine's passed: make the engine for the type. A
    // boom left open holds back Ready and the passages until it is closed.
    const bool boomOpen = verdict.reason == BarrierOpen;
    if (!mEngine && (verdict.state == Ready || verdict.reason == UnsupportedModel || boomOpen))
        mEngine = createEngine(mType, verdict.state == Ready);
    setState(verdict.state, verdict.reason);
    // An Error that came during a passage changed nothing then: the engine that
    // has just finished it stops now, not with the next change of state. A boom
    // standing open stops it at once, before a truck can begin a passage under it.
    if (mState == Error || holdsPassages() || mHeldForBoom || isStopping())
        updateEngine();
}

void Terminal::followLoop() {
    // A settle posted before a stop finds nothing to follow.
    if (mConnections.isEmpty())
        return;
    const int left = mGuard.loopSettleLeftMsec();
    if (left > 0)
        mLoopSettle.start(left);
    else
        mLoopSettle.stop();
    evaluate();
}

void Terminal::setLoopSettleMsec(int msec) {
    mGuard.setLoopSettleMsec(msec);
    followLoop();
}

void Terminal::holdPassages() {
    if (isStopping()) {
        terminalLog.warning() << "WARN: Terminal stopping : no passage begins";
    } else {
        terminalLog.warning() << "WARN: Barrier still open : no passage until it is closed";
        mHeldForBoom = true;
    }
    if (mEngine)
        mEngine->stop();
}

bool Terminal::holdsPassages() const {
    return mState == Busy && mReason == BarrierOpen;
}

QSharedPointer<Engine> Terminal::createEngine(const QString& type, bool start) {
    terminalLog.info() << "Creating terminal engine for : " << Utils::loggable(type);
    QSharedPointer<Engine> engine;
    if (type == VendingType) {
        engine.reset(new IssueEngine(this));
    } else if (type == CollectionType) {
        engine.reset(new CollectEngine(this));
    } else {
        terminalLog.critical() << "ERROR: Terminal type not supported";
        return engine;
    }
    mEngineType = type;
    connect(engine.data(), &Engine::sessionStarted, this, &Terminal::sessionStarted, Qt::DirectConnection);
    connect(engine.data(), &Engine::sessionFinished, this, &Terminal::sessionFinished, Qt::DirectConnection);
    // Queued: judged once the engine's own step has returned.
    connect(engine.data(), &Engine::cardPathChanged, this, &Terminal::evaluate, Qt::QueuedConnection);
    connect(engine.data(), &Engine::idleRequestsChanged, this, &Terminal::evaluate, Qt::QueuedConnection);
    if (!mPaused && start)
        engine->start();
    emit sessionChanged();
    return engine;
}

void Terminal::releaseStaleEngine() {
    if (!mEngine || mEngineType == mType)
        return;
    // Stopped first: a released engine leaves the session Stopped, not Idle
    // with nothing to move it on, and takes its timers with it.
    terminalLog.warning() << "WARN: Releasing terminal engine for : " << Utils::loggable(mEngineType);
    mEngine->stop();
    mEngine.reset();
    mEngineType.clear();
}

void Terminal::updateEngine() {
    if (!mEngine)
        return;
    const Session::State session = mSession->state();
    // A passage under way finishes first, with its card and its transaction;
    // the judgement at its return to Idle stops the engine if need be.
    if (mSession->inProgress())
        return;
    if (isStopping()) {
        // Card acceptance off and the button and loop no longer followed: the
        // program ends and no passage may begin before it does.
        if (session != Session::Stopped) {
            terminalLog.warning() << "WARN: Terminal stopping : stopping engine";
            mEngine->stop();
        }
    } else if (mState == Error && session != Session::Stopped && !mEngineMayRun) {
        terminalLog.warning() << "WARN: Terminal in error state : stopping engine";
        mEngine->stop();
    } else if (holdsPassages() && session != Session::Stopped) {
        terminalLog.warning() << "WARN: Barrier open : stopping engine until it is closed";
        mHeldForBoom = true;
        mEngine->stop();
    } else if (session == Session::Stopped && !mPaused && mEngineMayRun && !mConnections.isEmpty()) {
        // Only once every check has passed: a card left in the machine is still
        // being cleared while Busy, and a passage would take it for its own.
        // Out of order only for the engine's Idle requests, the engine starts
        // to ask them again: the terminal is Ready once they are answered. A
        // stopped terminal starts nothing; its engine's last signals may still
        // be judged.
        mHeldForBoom = false;
        if (mState == Ready)
            terminalLog.warning() << "WARN: Terminal recovered from error: starting engine";
        else
            terminalLog.warning() << "WARN: Starting engine to ask again : " << mReason;
        mEngine->start();
    }
}

void Terminal::keepStuckCard(const Backend::Transaction::Ptr& report, const QString& why,
                             const QString& error) {
    mLeftCard.adopt(report, why, error);
}

void Terminal::onEarlierHeld(const Backend::Transaction::Ptr& report) {
    mLeftCard.adoptEarlier(report);
}

void Terminal::setLaneHold(const QString& why) {
    if (!assignIfChanged(mLaneHold, why))
        return;
    evaluate();
}

void Terminal::setState(Terminal::State state, const QString& reason) {
    if (state == mState && reason == mReason)
        return;
    const QString reasonText = reason.isEmpty() ? QString() : QStringLiteral("(reason=%1)").arg(reason);
    terminalLog.info() << QStringLiteral("State changed : (%1) %2 %3")
                              .arg(QString::number(int(state)), stateToStr(state), reasonText);
    mState = state;
    mReason = reason;
    emit stateChanged();

    if (state == Ready || state == Error) {
        for (const QString& text : stateReport())
            terminalLog.info() << Utils::loggable(text);
    }
}

QStringList Terminal::stateReport() const {
    const QString rule(ReportWidth, QLatin1Char('-'));
    QStringList lines;
    lines << rule << QStringLiteral(" TERMINAL STATE") << rule;
    lines << line(" Serial Num : ", mDeviceId) << line(" Type       : ", mType)
          << line(" State      : ", stateToStr(mState)) << line(" Reason     : ", mReason)
          << line(" Customs    : ", idAndName(mCustomsId, customsName()))
          << line(" Location   : ", idAndName(mLocationId, locationName()))
          << line(" Uptime     : ", QString::number(uptime()));

    lines << section("CARDS");
    lines << line(" RFID       : ", mRfid.active() ? QStringLiteral("active") : QStringLiteral("inactive"))
          << line(" Dispenser  : ",
                  mDispenser.active() ? QStringLiteral("active") : QStringLiteral("inactive"))
          << line(" Card Level : ", levelText(cardLevel(), cardLevelPercent()));

    lines << section("STORAGE BOX");
    lines << line(" Card count : ",
                  QStringLiteral("%1 of %2").arg(mStorageBox.count()).arg(mStorageBox.capacity()))
          << line(" Fill Level : ", levelText(mStorageBox.level(), mStorageBox.levelPercent()));

    lines << section("CAMERAS");
    lines << line(" Pres. Loop : ", occupied(mLoop.isOccupied()));
    for (const DOZCamera* camera : mCameras.list())
        lines << QStringLiteral(" %1 : %2")
                     .arg(Utils::loggable(camera->type().toUpper()).leftJustified(10),
                          Utils::loggable(camera->status()));

    lines << section("BARRIER");
    lines << line(" Active     : ", mBarrier.active() ? QStringLiteral("yes") : QStringLiteral("no"))
          << line(" Reason     : ", mBarrier.reason())
          << line(" State      : ", mBarrier.isOpen() ? QStringLiteral("open") : QStringLiteral("closed"))
          << line(" Loop A     : ", occupied(mBarrier.loopA()))
          << line(" Loop B     : ", occupied(mBarrier.loopB()));

    lines << section("CARD BO");
    lines << line(" State      : ",
                  QLatin1String(QMetaEnum::fromType<Backend::CardBO::State>().valueToKey(mCardBO->state())))
          << line(" Reason     : ", mCardBO->reason());

    lines << section("ESB");
    lines << line(" State      : ",
                  QLatin1String(QMetaEnum::fromType<Backend::ESB::State>().valueToKey(mEsb->state())))
          << line(" Reason     : ", mEsb->reason())
          << line(" Last comms : ", mEsb->lastComms().toString(Qt::TextDate));
    lines << rule;
    return lines;
}

// --- Identity ------------------------------------------------------------------

void Terminal::setDeviceId(const QString& deviceId) {
    if (!assignIfChanged(mDeviceId, deviceId))
        return;
    terminalLog.info() << "Device ID changed : " << Utils::loggable(deviceId);
    emit serialNumChanged();
}

void Terminal::setCustomsId(const QString& customsId) {
    if (!assignIfChanged(mCustomsId, customsId))
        return;
    terminalLog.info() << "Customs ID changed : " << Utils::loggable(customsId);
    emit customsIdChanged();
}

void Terminal::setLocationId(const QString& locationId) {
    if (!assignIfChanged(mLocationId, locationId))
        return;
    terminalLog.info() << "Location ID changed : " << Utils::loggable(locationId);
    emit locationIdChanged();
}

void Terminal::onFileChanged(const QString& path) {
    terminalLog.info() << "File changed : " << Utils::loggable(path);
    for (const Identity& identity : identities()) {
        if (mConfig.get(identity.key).toString() == path)
            (this->*identity.set)(IdentitySource::load(path, mWatcher));
    }
    // A file replaced by renaming another over it is a new file: the old watch went with the old one.
    if (QFileInfo::exists(path))
        IdentitySource::watch(mWatcher, path);
}

void Terminal::onDirectoryChanged(const QString& path) {
    terminalLog.debug() << "Directory changed : " << Utils::loggable(path);
    const QDateTime now = QDateTime::currentDateTime();
    for (const Identity& identity : identities()) {
        const QString text = mConfig.get(identity.key).toString();
        if (!IdentitySource::isNewFile(text, now))
            continue;
        terminalLog.info() << "File created : " << Utils::loggable(text);
        (this->*identity.set)(IdentitySource::load(text, mWatcher));
    }
}

void Terminal::onConfigChanged(const QVariantMap& changes) {
    // The identity values follow their files and the box its own key: nothing to re-apply here.
    if (Config::contains(changes, QStringLiteral("terminal\\/.+")))
        terminalLog.warning() << "WARN: Configuration changed. Applying.";
}

// --- Type ------------------------------------------------------------------------

void Terminal::onModelChanged() {
    terminalLog.warning() << "WARN: Dispenser model changed : " << Utils::loggable(mDispenser.model());
    setType(modelToType(mDispenser.model()));
}

void Terminal::setType(const QString& type) {
    setAndNotify(this, mType, type, &Terminal::typeChanged);
}

void Terminal::onTypeChanged() {
    // The engine of the old type finishes a running passage first (see
    // evaluate()): releasing it mid-passage would leave a written card without
    // a transaction and the session in progress for good.
    terminalLog.warning() << "WARN: Terminal type changed : " << Utils::loggable(mType);
    evaluate();
}

// --- Wiring ------------------------------------------------------------------------

void Terminal::onUpdateProgress() {
    const QString status = mUpdate.status();
    if (status == QLatin1String("Downloading"))
        emit updateProgress(QStringLiteral("Downloading"), mUpdate.progressPercent());
    if (status == QLatin1String("Installing"))
        emit updateProgress(QStringLiteral("Installing"), 0);
    if (status.contains(QLatin1String("failed")))
        emit updateProgress(status, 100);
    if (status == QLatin1String("Installation success"))
        emit updateProgress(QStringLiteral("Updated"), 100);
}

void Terminal::onCardDisposed(const Tag::Ptr& card) {
    terminalLog.info() << "Card disposed : uid=" << (card ? card->uid() : QStringLiteral("<none>"));
    mStorageBox.incrCount();
    terminalLog.info() << "Card Storage box : " << mStorageBox.toString();
}

void Terminal::onButtonPressed() {
    // The entry engine follows the button itself.
    if (mType != CollectionType)
        return;
    terminalLog.warning() << "WARN: Internal button pressed";
    resetBoxCount();
}

#include "ui/GUIManager.h"

#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "app/Log.h"
#include "app/Logger.h"
#include "app/Utils.h"
#include "devices/DOZReading.h"
#include "services/Connection.h"
#include "services/IPv4.h"
#include "ui/Event.h"
#include "ui/Test.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QQmlContext>
#include <QQuickStyle>
#include <QUrl>
#include <qqml.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace {

const LogTag guiManagerLog("GUIManager");

const QString TranslationFile = QStringLiteral(":/qml/translations/ridu-zuvireva-zu_el_GR.qm");
const QString NotCreatable = QStringLiteral("Not creatable in QML");
const QString Restart = QStringLiteral("applicationRestart");
const QString Reboot = QStringLiteral("systemReboot");
const QString ResetBox = QStringLiteral("resetBox");
constexpr int MinuteMsec = 60000;
// Both timers run from the request; the drop comes first with a margin for
// coarse timers (5 %).
static_assert(manager::Inspector::PowerRequestHoldMsec * 21 / 20 < ScreenRules::BusyMsec * 19 / 20,
              "a dropped power request must end its busy screen, not follow it");

} // namespace

const QVariantMap GUIManager::Defaults = configDefaults();

GUIManager::GUIManager(Config& config)
    : GUIManager(config, EventManager::defaultFileName()) {}

GUIManager::GUIManager(Config& config, const QString& eventLogFile)
    : mConfig(config)
    , mInspector(mMqtt, config.get(QStringLiteral("topics/inspector")).toString())
    , mTerminal(config, mMqtt)
    , mDiagnostics(mTerminal)
    , mSessionManager(config)
    , mEventManager(eventLogFile, &QDateTime::currentDateTime)
    , mMqttInterface(config, mMqtt, mTerminal, mDiagnostics, mSessionManager, mInspector)
    , mRootContext(mEngine.rootContext()) {
    Q_INIT_RESOURCE(qml);
    connect(&mMqttInterface, &MqttInterface::idleScreenWanted, this, [this] {
        // The link is back: a screen the terminal keeps (a stop under way) no
        // longer says it is lost.
        setLinkReason(QString());
        setIdleScreen();
    });
    connect(&mMqttInterface, &MqttInterface::outOfOrderScreenWanted, this, &GUIManager::setOutOfOrderScreen);
    connect(&mMqttInterface, &MqttInterface::screenWanted, this,
            [this](const QString& screen, const QString& message, int timeout) {
                setMessage(message);
                if (timeout > 0)
                    setScreen(screen, timeout);
                else
                    setScreen(screen);
            });
    mCommandHoldTimer.setSingleShot(true);
    mCommandHoldTimer.setInterval(CommandHoldMsec);
    connect(&mCommandHoldTimer, &QTimer::timeout, this, [this] {
        guiManagerLog.warning() << "WARN: Passage still in progress after " << CommandHoldMsec / MinuteMsec
                                << " min(s); carrying out the held commands.";
        releaseHeldCommands();
    });
    mStopHoldTimer.setSingleShot(true);
    mStopHoldTimer.setInterval(StopHoldMsec);
    connect(&mStopHoldTimer, &QTimer::timeout, this, [this] {
        guiManagerLog.warning() << "WARN: Passage still in progress after "
                                << mStopHoldTimer.interval() / 1000 << " s; stopping all the same.";
        exitRequest();
    });
    initLog();
    initConfig();
    initQml();
    initMqtt();
    initManagers();
}

// The terminal stops before its links go, so no passage step runs on a half-destroyed hub.
GUIManager::~GUIManager() {
    mTerminal.stop();
}

void GUIManager::initLog() {
    manager::Logger* logger = manager::Logger::instance();
    logger->setLevel(mConfig.get(QStringLiteral("log/level")).toInt());
    logger->setStderr(mConfig.get(QStringLiteral("log/stderr")).toBool());
    logger->setSyslog(mConfig.get(QStringLiteral("log/syslog")).toBool());
    logger->setColor(mConfig.get(QStringLiteral("log/color")).toBool());
}

void GUIManager::initConfig() {
    connect(&mConfig, &Config::configChanged, this, &GUIManager::onConfigChanged);
    connect(&mConfig, &Config::configFileChanged, this, &GUIManager::onConfigFileChanged);
    mConfig.print();
}

void GUIManager::initQml() {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    guiManagerLog.info() << "QtQuick Style name is : " << QQuickStyle::name();

    qmlRegisterType<manager::Connection>("com.deva.network.connection", 1, 0, "Connection");
    qmlRegisterType<IPv4>("com.deva.network.ipv4", 1, 0, "IPv4");
    qmlRegisterUncreatableType<Session>("com.deva.terminal.session", 1, 0, "Session", NotCreatable);
    qmlRegisterUncreatableType<Test>("com.deva.diagnostics.test", 1, 0, "Test", NotCreatable);
    qRegisterMetaType<Test>("Test");

    mRootContext->setContextProperty(QStringLiteral("manager"), this);
    mRootContext->setContextProperty(QStringLiteral("board"), mTerminal.board());
    mRootContext->setContextProperty(QStringLiteral("inspector"), &mInspector);
    mRootContext->setContextProperty(QStringLiteral("eventLogManager"), &mEventManager);
    mRootContext->setContextProperty(QStringLiteral("network"), mTerminal.network());
    mRootContext->setContextProperty(QStringLiteral("terminal"), &mTerminal);

    mScreenTimer.setSingleShot(true);
    connect(&mScreenTimer, &QTimer::timeout, this, &GUIManager::onScreenTimeout);
    showMessageScreen(ScreenRules::Busy, ScreenRules::InitialMsec, QT_TR_NOOP("Initializing"));
}

void GUIManager::initManagers() {
    connect(&mSessionManager, &SessionManager::accessGranted, this, &GUIManager::settingsAccessGranted);
    connect(&mSessionManager, &SessionManager::accessDenied, this, &GUIManager::settingsAccessDenied);
    connect(&mSessionManager, &SessionManager::expired, this, &GUIManager::setIdleScreen);
    connect(&mSessionManager, &SessionManager::sessionActiveChanged, this,
            &GUIManager::onSessionActiveChanged);
    mDisplayOffTimer.setSingleShot(true);
    connect(&mDisplayOffTimer, &QTimer::timeout, this, &GUIManager::onDisplayOffTimeout);
    connect(this, &GUIManager::screenChanged, this, &GUIManager::onScreenChanged);
    connect(
        &mInspector, &manager::Inspector::systemRebootStarted, &mInspector,
        [this] { showMessageScreen(ScreenRules::Busy, ScreenRules::BusyMsec, QT_TR_NOOP("Rebooting")); },
        Qt::DirectConnection);
    connect(
        &mInspector, &manager::Inspector::systemShutdownStarted, &mInspector,
        [this] { showMessageScreen(ScreenRules::Busy, ScreenRules::BusyMsec, QT_TR_NOOP("Shutting down")); },
        Qt::DirectConnection);
    connect(&mInspector, &manager::Inspector::systemPowerRequestDropped, this,
            &GUIManager::onPowerRequestDropped);

    connect(&mTerminal, &Terminal::serialNumChanged, this, &GUIManager::deviceIdChanged);
    connect(&mTerminal, &Terminal::typeChanged, this, &GUIManager::setIdleScreen);
    connect(&mTerminal, &Terminal::typeChanged, this, &GUIManager::publishInfo);
    connect(&mTerminal, &Terminal::stateChanged, this, &GUIManager::updateOutOfOrderReason);
    connect(&mTerminal, &Terminal::stateChanged, this, &GUIManager::setIdleScreen);
    connect(&mTerminal, &Terminal::stateChanged, this, &GUIManager::publishStatus);
    connect(&mTerminal, &Terminal::isOccupiedChanged, this, &GUIManager::publishStatus);
    connect(&mTerminal, &Terminal::cardLevelPercentChanged, this, &GUIManager::publishStatus);
    connect(mTerminal.button(), &manager::Button::isPressedChanged, this, &GUIManager::publishStatus);
    connect(mTerminal.loop(), &manager::Loop::isOccupiedChanged, this, &GUIManager::publishStatus);
    manager::Barrier* barrier = mTerminal.barrier();
    connect(barrier, &manager::Barrier::isOpenChanged, this, &GUIManager::publishStatus);
    connect(barrier, &manager::Barrier::isPriorityChanged, this, &GUIManager::publishStatus);
    connect(barrier, &manager::Barrier::stateChanged, this, &GUIManager::publishStatus);
    connect(mTerminal.esb(), &Backend::ESB::stateChanged, this, &GUIManager::publishStatus);
    connect(mTerminal.cardBO(), &Backend::CardBO::stateChanged, this, &GUIManager::publishStatus);
    connect(mTerminal.cardBO(), &Backend::CardBO::commandReceived, this, &GUIManager::onCommandReceived);
    connect(mTerminal.cameras(), &manager::CameraManager::cameraStatusChanged, this,
            &GUIManager::publishStatus);
    connect(mTerminal.storageBox(), &StorageBox::countChanged, this, &GUIManager::publishStatus);
    connect(mTerminal.session(), &Session::stateChanged, this, &GUIManager::onTerminalSessionStateChanged);
    connect(mTerminal.session(), &Session::readingsChanged, this, &GUIManager::updatePlate);
    connect(mTerminal.session(), &Session::boomReadUpChanged, this, [this]() {
        const Session* session = mTerminal.session();
        apply(ScreenRules::forBoomReadUp(session->state(), session->boomReadUp()));
    });
    connect(mTerminal.zone(), &Zone::isOccupiedChanged, this, &GUIManager::onNextZoneOccupancyChanged);
    connect(mTerminal.zone(), &Zone::isOccupiedChanged, this, &GUIManager::publishStatus);

    mTerminal.start();
}

void GUIManager::load() {
    mEngine.load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    setLanguage(mConfig.get(QStringLiteral("gui/locale")).toString());
    mEventManager.push(new Event(QStringLiteral("General"), QStringLiteral("Application started"), QString(),
                                 QDateTime::currentDateTime()));
    guiManagerLog.info() << "Application started";
}

QString GUIManager::deviceId() const {
    return mTerminal.serialNum();
}

bool GUIManager::showCursor() const {
    return mConfig.get(QStringLiteral("gui/showCursor")).toBool();
}

bool GUIManager::showErrorDesc() const {
    return mConfig.get(QStringLiteral("gui/showErrorDesc")).toBool();
}

int GUIManager::displayOffMin() const {
    return mConfig.get(QStringLiteral("gui/displayOffMin")).toInt();
}

int GUIManager::shutdownDelaySec() const {
    return mConfig.get(QStringLiteral("gui/shutdownDelaySec")).toInt();
}

QColor GUIManager::screenSaverBg() const {
    return QColor(mConfig.get(QStringLiteral("gui/screenSaverBg")).toString());
}

QString GUIManager::screenSaverImg() const {
    return mConfig.get(QStringLiteral("gui/screenSaverImg")).toString();
}

Diagnostics* GUIManager::diagnostics() const {
    return const_cast<Diagnostics*>(&mDiagnostics);
}

manager::Update* GUIManager::update() const {
    return mTerminal.update();
}

// The change signal comes from the store's notification, so that an edited file
// and an MQTT request notify the interface files the same way as this write.
template <typename T>
void GUIManager::writeConfig(const QString& key, const T& value) {
    if (mConfig.get(key).value<T>() != value)
        mConfig.set(key, value);
}

void GUIManager::setShowCursor(bool value) {
    writeConfig(QStringLiteral("gui/showCursor"), value);
}

void GUIManager::setShowErrorDesc(bool value) {
    writeConfig(QStringLiteral("gui/showErrorDesc"), value);
}

void GUIManager::setDisplayOffMin(int value) {
    writeConfig(QStringLiteral("gui/displayOffMin"), value);
}

void GUIManager::setShutdownDelaySec(int value) {
    writeConfig(QStringLiteral("gui/shutdownDelaySec"), value);
}

void GUIManager::setLanguage(const QString& language) {
    if (language == mLanguage)
        return;
    guiManagerLog.info() << "Language changed : " << Utils::loggable(language);
    if (mTranslator.isEmpty()) {
        guiManagerLog.info() << "Loading translation file : " << TranslationFile;
        if (!mTranslator.load(TranslationFile)) {
            guiManagerLog.critical() << "ERROR: Failed to load translation file";
            return;
        }
    }
    const QLocale locale(language);
    if (locale.language() == QLocale::English) {
        QCoreApplication::removeTranslator(&mTranslator);
    } else if (!QCoreApplication::installTranslator(&mTranslator)) {
        guiManagerLog.critical() << "ERROR: Failed to install translator";
        return;
    }
    QLocale::setDefault(locale);
    // The member first: the store's change notification comes back here and must find it applied.
    mLanguage = language;
    mConfig.set(QStringLiteral("gui/locale"), language);
    emit languageChanged();
}

void GUIManager::onConfigChanged(const QVariantMap& changes) {
    if (LogTag::debugEnabled()) {
        // A change may carry the settings PIN, the broker password or a URL with credentials.
        QVariantMap shown;
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            shown.insert(it.key(), Config::masked(it.key(), it.value()));
        guiManagerLog.debug() << "Config changed : " << Utils::shownJson(QJsonObject::fromVariantMap(shown));
    }

    // Every key of a change set is acted on: an edited file or an MQTT request may carry several.
    if (changes.contains(QStringLiteral("gui/showCursor"))) {
        guiManagerLog.info() << "Cursor changed : " << (showCursor() ? "visible" : "hidden");
        emit showCursorChanged();
    }
    if (changes.contains(QStringLiteral("gui/displayOffMin"))) {
        guiManagerLog.info() << "Display OFF interval changed : " << displayOffMin() << " min(s)";
        emit displayOffMinChanged();
    }
    if (changes.contains(QStringLiteral("gui/shutdownDelaySec"))) {
        guiManagerLog.info() << "Shutdown delay changed : " << shutdownDelaySec() << " sec(s)";
        updateBoardShutdownDelay();
        emit shutdownDelaySecChanged();
    }
    if (changes.contains(QStringLiteral("gui/locale")))
        setLanguage(changes.value(QStringLiteral("gui/locale")).toString());
    if (changes.contains(QStringLiteral("gui/showErrorDesc"))) {
        guiManagerLog.info() << "Show Error description changed : " << (showErrorDesc() ? "YES" : "NO");
        emit showErrorDescChanged();
    }
    if (changes.contains(QStringLiteral("gui/screenSaverBg"))) {
        // The setting as written ("navy", "#102030"), not the colour it reads as.
        guiManagerLog.info() << "Screen-saver background changed : "
                             << Utils::loggable(mConfig.get(QStringLiteral("gui/screenSaverBg")).toString());
        emit screenSaverBgChanged();
    }
    if (changes.contains(QStringLiteral("gui/screenSaverImg"))) {
        guiManagerLog.info() << "Screen-saver image changed : " << Utils::loggable(screenSaverImg());
        emit screenSaverImgChanged();
    }
    if (Config::contains(changes, QStringLiteral("log\\/.+"))) {
        guiManagerLog.info() << "Log configuration changed. Applying.";
        initLog();
    }
    if (Config::contains(changes, QStringLiteral("mqtt\\/.+"))) {
        guiManagerLog.info() << "MQTT configuration changed. Applying.";
        initMqtt();
    }
    publishConfig();
}

void GUIManager::onConfigFileChanged() {
    guiManagerLog.warning() << "WARN: Configuration file changed!";
    mConfig.print();
}

void GUIManager::updateBoardShutdownDelay() {
    // The delay is kept and published, but nothing on the board takes it yet.
}

void GUIManager::initMqtt() {
    mMqttInterface.initMqtt();
}

void GUIManager::publishInfo() {
    mMqttInterface.publishInfo();
}

void GUIManager::publishStatus() {
    mMqttInterface.publishStatus();
}

void GUIManager::publishConfig() {
    mMqttInterface.publishConfig();
}

void GUIManager::settingsLoginRequest(const QString& pin) {
    mSessionManager.loginRequest(pin);
}

void GUIManager::settingsLogoutRequest() {
    mSessionManager.logoutRequest();
}

void GUIManager::exitRequest() {
    // No passage begins in the exit's delay: it would be cut short with a card
    // out or the boom up.
    mTerminal.decideStop();
    showMessageScreen(ScreenRules::Busy, ScreenRules::BusyMsec, QT_TR_NOOP("Exiting"));
    // The delay lets the last screen and log lines go out before the loop ends.
    QTimer::singleShot(mExitDelayMsec, this, [this] { leaveWhenCardsOut(); });
}

// A card the dispenser drew in as the stop came, or one held for its truck,
// would otherwise sit at the reader, neither handed back nor booked.
void GUIManager::leaveWhenCardsOut() {
    const Deferred<> settled = mTerminal.stopSettled();
    if (!settled.isPending()) {
        QCoreApplication::exit(0);
        return;
    }
    guiManagerLog.info() << "Waiting for the cards still in the machine (at most " << StopCardsMsec / 1000
                         << " s)";
    const auto left = std::make_shared<bool>(false);
    settled.done(this, [left]() {
        if (std::exchange(*left, true))
            return;
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(StopCardsMsec, this, [left]() {
        if (std::exchange(*left, true))
            return;
        guiManagerLog.warning() << "WARN: Cards still in the machine after " << StopCardsMsec / 1000
                                << " s; stopping all the same.";
        QCoreApplication::exit(0);
    });
}

// Stopped mid-passage, the program would leave the boom up behind a truck and
// book the passage as it stood. It lets the passage end first, as a held
// restart does; the passage's own bounds close the boom, and only onto a free
// lane. The service manager kills a service that takes too long to stop, so
// the wait has a bound of its own below that. No passage begins meanwhile,
// so that the one in progress is the last.
void GUIManager::stopRequest() {
    if (mStopHoldTimer.isActive()) {
        guiManagerLog.warning() << "WARN: Stop asked again : not waiting for the passage to end";
        mStopHoldTimer.stop();
        exitRequest();
        return;
    }
    // Decided first: a passage that holds no card and no press ends with the
    // decision, and only one that runs on is waited for.
    mTerminal.decideStop();
    if (mTerminal.session()->inProgress()) {
        guiManagerLog.info() << "Holding the stop until the passage ends (at most "
                             << mStopHoldTimer.interval() / 1000 << " s)";
        mStopHoldTimer.start();
        return;
    }
    exitRequest();
}

void GUIManager::rebootRequest() {
    showMessageScreen(ScreenRules::Busy, ScreenRules::BusyMsec, QT_TR_NOOP("Rebooting"));
    mInspector.systemReboot();
}

void GUIManager::shutdownRequest() {
    showMessageScreen(ScreenRules::Busy, ScreenRules::BusyMsec, QT_TR_NOOP("Shutting down"));
    mInspector.systemShutdown();
}

// The busy screen announced a power cycle that will not come: the terminal
// says why rather than turn back to its idle screen without a word, whoever
// asked (the menu, the back office). The reason has no translation, as a
// passage's error text has none. A passage under way gets its own screen back.
void GUIManager::onPowerRequestDropped(const QString& text) {
    if (mTerminal.session()->inProgress()) {
        applySessionScreen(mTerminal.session()->state());
        return;
    }
    setScreen(ScreenRules::NotSent, ScreenRules::NotSentMsec);
    setMessage(text);
    setMessageTr(text);
}

// A restart or reboot in the middle of a passage would lose its transaction
// with a card out or the barrier open: both wait for the session to be free. A
// held restart lets no passage begin meanwhile, as a held stop does.
void GUIManager::onCommandReceived(const QString& id, const QString& command) {
    // A restart decides the stop first, as a stop signal does: only a passage
    // that holds a card or a press is waited for.
    if (command == Restart)
        mTerminal.decideStop();
    if ((command == Restart || command == Reboot) && mTerminal.session()->inProgress()) {
        guiManagerLog.info() << "Holding command " << command << " until the passage ends";
        mHeldCommands.append(qMakePair(id, command));
        if (!mCommandHoldTimer.isActive())
            mCommandHoldTimer.start();
        return;
    }
    execute(id, command);
}

void GUIManager::execute(const QString& id, const QString& command) {
    if (command == ResetBox) {
        mTerminal.resetBoxCount();
    } else if (command == Reboot) {
        // The back office hears what became of the reboot: the supervisor
        // answers nothing, so the request leaving is all the terminal can vouch
        // for, and one that never left is a failure, not a reboot to come.
        mInspector.systemReboot()
            .done(this,
                  [this, id, command](const QString&) {
                      mTerminal.cardBO()->sendCommandResult(id, command, true, QString());
                  })
            .fail(this, [this, id, command](const QString& error) {
                mTerminal.cardBO()->sendCommandResult(id, command, false, error);
            });
        return;
    } else if (command == Restart) {
        exitRequest();
    } else {
        guiManagerLog.warning() << "WARN: Unknown command : " << Utils::loggable(command);
        mTerminal.cardBO()->sendCommandResult(id, command, false, QStringLiteral("Unknown command"));
        return;
    }
    mTerminal.cardBO()->sendCommandResult(id, command, true, QString());
}

void GUIManager::releaseHeldCommands() {
    mCommandHoldTimer.stop();
    const auto held = mHeldCommands;
    mHeldCommands.clear();
    for (const auto& command : held)
        execute(command.first, command.second);
}

void GUIManager::onScreenChanged() {
    const int minutes = displayOffMin();
    if (minutes <= 0)
        return;
    if (mScreen == ScreenRules::OutOfOrder || mScreen == QLatin1String("OutOfService")) {
        guiManagerLog.info() << "Staring Display OFF timer : " << minutes << " min(s)";
        // Counted in 64 bits: the settings page allows more minutes than an int of
        // milliseconds holds; a timer takes at most about 24 days.
        const qint64 msec = qint64(minutes) * MinuteMsec;
        mDisplayOffTimer.start(int(std::min<qint64>(msec, std::numeric_limits<int>::max())));
    } else if (mDisplayOffTimer.isActive()) {
        guiManagerLog.info() << "Stopping Display OFF timer.";
        mDisplayOffTimer.stop();
    }
}

void GUIManager::onDisplayOffTimeout() {
    guiManagerLog.warning() << "WARN: Turning off Display due to inactivity.";
}

void GUIManager::setScreen(const QString& value) {
    // Whatever chooses the screen now, the same one included, answers for the
    // reason it gives; the lost link's holds only from its own call.
    setLinkReason(QString());
    if (value == mScreen)
        return;
    guiManagerLog.info() << "Setting screen : " << value;
    mScreen = value;
    mScreenTimer.stop();
    emit screenChanged();
}

void GUIManager::setScreen(const QString& value, int timeout) {
    setLinkReason(QString());
    guiManagerLog.info() << "Setting screen : " << value << " (timeout=" << timeout << " msec)";
    mScreenTimer.start(timeout);
    mScreen = value;
    emit screenChanged();
}

void GUIManager::onScreenTimeout() {
    guiManagerLog.info() << "Screen timeout : " << mScreen;
    setIdleScreen();
}

void GUIManager::setIdleScreen() {
    mScreenTimer.stop();
    const Session* session = mTerminal.session();
    apply(ScreenRules::onIdleRequest(
        ScreenRules::idle(mTerminal.state(), mTerminal.type(), mTerminal.reason(), mScreen,
                          mSessionManager.sessionActive(), mMqtt.isConnected()),
        session->state(), mTerminal.zone()->isOccupied(), session->buttonPressed(), session->boomReadUp()));
}

void GUIManager::setOutOfOrderScreen(const QString& message) {
    if (mScreen == ScreenRules::Login || mScreen == ScreenRules::InitPage || mSessionManager.sessionActive())
        return;
    setScreen(ScreenRules::OutOfOrder);
    setMessage(message);
    setLinkReason(message);
}

void GUIManager::setLinkReason(const QString& reason) {
    mLinkReason = reason;
    updateOutOfOrderReason();
}

void GUIManager::updateOutOfOrderReason() {
    // A terminal that is out of order only for the lost link has no reason of its own.
    QString reason = mLinkReason.isEmpty() ? mTerminal.reason() : mLinkReason;
    if (reason.isEmpty() && !mMqtt.isConnected())
        reason = MqttInterface::LinkLost;
    if (reason == mOutOfOrderReason)
        return;
    mOutOfOrderReason = reason;
    emit outOfOrderReasonChanged();
}

void GUIManager::setMaintenanceScreen() {
    if (mSessionManager.sessionActive())
        setScreen(ScreenRules::Settings);
    else if (mScreen == ScreenRules::Login)
        setIdleScreen();
    else
        setScreen(ScreenRules::Login, ScreenRules::LoginMsec);
}

void GUIManager::showMessageScreen(const QString& screen, int timeout, const char* source) {
    setScreen(screen, timeout);
    setMessage(tr(source));
    setMessageTr(QString::fromUtf8(source));
}

void GUIManager::apply(const ScreenRules::Choice& choice) {
    switch (choice.kind) {
    case ScreenRules::Choice::Keep:
        return;
    case ScreenRules::Choice::Idle:
        setMessage(QString());
        setMessageTr(QString());
        setIdleScreen();
        return;
    case ScreenRules::Choice::Show:
        if (choice.timeout > 0)
            setScreen(choice.screen, choice.timeout);
        else
            setScreen(choice.screen);
        if (choice.message) {
            setMessage(tr(choice.message));
            setMessageTr(QString::fromUtf8(choice.message));
        }
        return;
    case ScreenRules::Choice::ShowError:
        // The passage's error text has no translation.
        setScreen(choice.screen);
        setMessage(mTerminal.session()->error());
        return;
    }
}

// The passage's screen, from what the session holds now.
void GUIManager::applySessionScreen(Session::State state) {
    const Session* session = mTerminal.session();
    apply(ScreenRules::forSession(state, mTerminal.zone()->isOccupied(), session->buttonPressed(),
                                  session->boomReadUp()));
}

void GUIManager::onTerminalSessionStateChanged(Session::State /*previous*/, Session::State current) {
    applySessionScreen(current);
    if (mTerminal.session()->inProgress())
        return;
    if (!mHeldCommands.isEmpty())
        releaseHeldCommands();
    if (mStopHoldTimer.isActive()) {
        guiManagerLog.info() << "Passage ended : stopping";
        mStopHoldTimer.stop();
        exitRequest();
    }
}

void GUIManager::onNextZoneOccupancyChanged() {
    const Session* session = mTerminal.session();
    apply(ScreenRules::forZone(session->state(), mTerminal.zone()->isOccupied(), session->buttonPressed()));
}

void GUIManager::updatePlate() {
    setPlate(QString());
    const Session* session = mTerminal.session();
    const QSharedPointer<DOZReading> plate = session->alprReading(QString());
    if (plate)
        setPlate(plate->plate());
    const QSharedPointer<DOZReading> container = session->ccrReading(QString());
    setContainer(container ? container->containerCode() : QString());
}

void GUIManager::onSessionActiveChanged() {
    const QDateTime now = QDateTime::currentDateTime();
    Event* event = nullptr;
    if (mSessionManager.sessionActive()) {
        const std::optional<User> user = mSessionManager.user();
        const QString description =
            QStringLiteral("User ID : %1\nFirst name : %2\nLast name : %3\nDate : %4")
                .arg(user ? QString::number(user->id) : QString(), user ? user->firstName : QString(),
                     user ? user->lastName : QString(), now.toString(Qt::TextDate));
        event =
            new EventLogin(QStringLiteral("General"), QStringLiteral("Maintenance login"), description, now);
    } else {
        setIdleScreen();
        event = new EventLogout(QStringLiteral("General"), QStringLiteral("Maintenance logout"),
                                QStringLiteral("Date : %1").arg(now.toString(Qt::TextDate)), now);
    }
    mEventManager.push(event);
    publishStatus();
}

void GUIManager::setMessage(const QString& message) {
    if (message == mMessage)
        return;
    mMessage = message;
    emit messageChanged();
}

void GUIManager::setMessageTr(const QString& messageTr) {
    if (messageTr == mMessageTr)
        return;
    mMessageTr = messageTr;
    emit messageTrChanged();
}

void GUIManager::setPlate(const QString& plate) {
    if (plate == mPlate)
        return;
    mPlate = plate;
    emit plateChanged();
}

void GUIManager::setContainer(const QString& container) {
    if (container == mContainer)
        return;
    mContainer = container;
    emit containerChanged();
}

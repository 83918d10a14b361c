#pragma once

#include "app/SettingRules.h"
#include "services/Inspector.h"
#include "terminal/Session.h"
#include "terminal/Terminal.h"
#include "transport/MqttClient.h"
#include "ui/Diagnostics.h"
#include "ui/EventManager.h"
#include "ui/MqttInterface.h"
#include "ui/ScreenRules.h"
#include "ui/SessionManager.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QPair>
#include <QQmlApplicationEngine>
#include <QString>
#include <QTimer>
#include <QTranslator>
#include <QVariantMap>

class Config;
class QQmlContext;

namespace manager {
class Update;
}

// The application object of the terminal: holds every top-level component,
// registers what the interface files see, wires the components to its own
// reactions, chooses the screen and its texts, and owns the three endings of a
// run (exit, reboot, shutdown). It is the interface files' "manager".
class GUIManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString dynTr READ dynTr NOTIFY languageChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString messageTr READ messageTr NOTIFY messageTrChanged)
    Q_PROPERTY(QString outOfOrderReason READ outOfOrderReason NOTIFY outOfOrderReasonChanged)
    Q_PROPERTY(QString plate READ plate NOTIFY plateChanged)
    Q_PROPERTY(QString container READ container NOTIFY containerChanged)
    Q_PROPERTY(bool showCursor READ showCursor WRITE setShowCursor NOTIFY showCursorChanged)
    Q_PROPERTY(bool showErrorDesc READ showErrorDesc WRITE setShowErrorDesc NOTIFY showErrorDescChanged)
    Q_PROPERTY(int displayOffMin READ displayOffMin WRITE setDisplayOffMin NOTIFY displayOffMinChanged)
    Q_PROPERTY(
        int shutdownDelaySec READ shutdownDelaySec WRITE setShutdownDelaySec NOTIFY shutdownDelaySecChanged)
    Q_PROPERTY(QColor screenSaverBg READ screenSaverBg NOTIFY screenSaverBgChanged)
    Q_PROPERTY(QString screenSaverImg READ screenSaverImg NOTIFY screenSaverImgChanged)
    Q_PROPERTY(Diagnostics* diagnostics READ diagnostics NOTIFY diagnosticsChanged)
    Q_PROPERTY(manager::Update* update READ update NOTIFY updateChanged)
    // The most digits the login pad takes: those of the longest PIN the settings hold.
    Q_PROPERTY(int settingsPinMaxDigits READ settingsPinMaxDigits CONSTANT)

public:
    // The built-in configuration defaults; the table itself belongs to the configuration store.
    static const QVariantMap Defaults;

    static constexpr int ExitDelayMsec = 2000;
    // A restart or reboot ordered by the back office waits at most this long
    // for the passage in progress to end.
    static constexpr int CommandHoldMsec = 5 * 60 * 1000;
    // A stop asked by the system waits at most this long for the passage in
    // progress to end: well within the 90 s a service manager gives a stopping
    // service before it kills it, with the exit delay and the teardown after.
    static constexpr int StopHoldMsec = 60 * 1000;
    // Past the exit's delay, the program waits at most this long for the cards
    // the stop found in the machine to go back to their trucks or into the box:
    // with the stop's own hold, still well within the service manager's patience.
    static constexpr int StopCardsMsec = 20 * 1000;

    explicit GUIManager(Config& config);
    // The event log in a file of the caller's choice rather than beside the program.
    GUIManager(Config& config, const QString& eventLogFile);
    ~GUIManager() override;

    void load();

    QString screen() const { return mScreen; }
    QString deviceId() const;
    QString language() const { return mLanguage; }
    QString dynTr() const { return QString(); }
    QString message() const { return mMessage; }
    QString messageTr() const { return mMessageTr; }
    // Why the out-of-order screen is up: the lost link's message while the
    // screen it put up stands and the link is still lost, else the terminal's reason.
    QString outOfOrderReason() const { return mOutOfOrderReason; }
    QString plate() const { return mPlate; }
    QString container() const { return mContainer; }
    bool showCursor() const;
    bool showErrorDesc() const;
    int displayOffMin() const;
    int shutdownDelaySec() const;
    QColor screenSaverBg() const;
    QString screenSaverImg() const;
    Diagnostics* diagnostics() const;
    manager::Update* update() const;
    static int settingsPinMaxDigits() { return SettingRules::MaxPinDigits; }

    Terminal& terminal() { return mTerminal; }
    manager::MqttClient& mqttClient() { return mMqtt; }
    manager::Inspector& inspector() { return mInspector; }
    SessionManager& settingsLogin() { return mSessionManager; }
    EventManager& eventLog() { return mEventManager; }
    MqttInterface& mqttInterface() { return mMqttInterface; }
    const QTimer& screenTimer() const { return mScreenTimer; }
    const QTimer& displayOffTimer() const { return mDisplayOffTimer; }
    // Tests shorten the wait for a passage to end (CommandHoldMsec).
    void setCommandHoldMsec(int msec) { mCommandHoldTimer.setInterval(msec); }
    // Tests shorten the wait of a stop for a passage to end (StopHoldMsec).
    void setStopHoldMsec(int msec) { mStopHoldTimer.setInterval(msec); }
    // Tests shorten the exit's delay (ExitDelayMsec).
    void setExitDelayMsec(int msec) { mExitDelayMsec = msec; }

public slots:
    void setScreen(const QString& value);
    void setScreen(const QString& value, int timeout);
    void setIdleScreen();
    void setOutOfOrderScreen(const QString& message);
    void setMaintenanceScreen();
    void setMessage(const QString& message);
    void setMessageTr(const QString& messageTr);
    void setPlate(const QString& plate);
    void setContainer(const QString& container);
    void setLanguage(const QString& language);
    void setShowCursor(bool value);
    void setShowErrorDesc(bool value);
    void setDisplayOffMin(int value);
    void setShutdownDelaySec(int value);

    void settingsLoginRequest(const QString& pin);
    void settingsLogoutRequest();
    void shutdownRequest();
    void rebootRequest();
    void exitRequest();
    // The system asks the program to end (a service manager's stop, Ctrl-C, a
    // closed terminal): the exit, once the passage in progress has ended. Asked
    // again while it waits, it exits without waiting.
    void stopRequest();
    void onCommandReceived(const QString& id, const QString& command);

    // The MQTT interface's, kept here for the wiring and the configuration reactions.
    void initMqtt();
    void publishInfo();
    void publishStatus();
    void publishConfig();

signals:
    void screenChanged();
    void deviceIdChanged();
    void languageChanged();
    void messageChanged();
    void messageTrChanged();
    void outOfOrderReasonChanged();
    void plateChanged();
    void containerChanged();
    void showCursorChanged();
    void showErrorDescChanged();
    void displayOffMinChanged();
    void shutdownDelaySecChanged();
    void screenSaverBgChanged();
    void screenSaverImgChanged();
    void diagnosticsChanged();
    void updateChanged();
    void settingsAccessGranted();
    void settingsAccessDenied();

private slots:
    void onConfigChanged(const QVariantMap& changes);
    void onConfigFileChanged();
    void onScreenChanged();
    void onDisplayOffTimeout();
    void onScreenTimeout();
    void onSessionActiveChanged();
    void onTerminalSessionStateChanged(Session::State previous, Session::State current);
    void onNextZoneOccupancyChanged();
    void updatePlate();
    void updateBoardShutdownDelay();
    void onPowerRequestDropped(const QString& text);

private:
    void initLog();
    void applySessionScreen(Session::State state);
    void initConfig();
    void initQml();
    void initManagers();

    // The screen with a time-out and a message, translated and in its source form.
    void showMessageScreen(const QString& screen, int timeout, const char* source);
    void setLinkReason(const QString& reason);
    void updateOutOfOrderReason();
    void apply(const ScreenRules::Choice& choice);

    void execute(const QString& id, const QString& command);
    // Ends the event loop once the terminal's stop has no card left to hand out, or at the bound.
    void leaveWhenCardsOut();
    void releaseHeldCommands();

    template <typename T>
    void writeConfig(const QString& key, const T& value);

    QString mScreen;
    QString mLanguage;
    QString mMessage;
    QString mMessageTr;
    // The lost link's message, held from its out-of-order screen until the
    // link returns or another screen is chosen.
    QString mLinkReason;
    QString mOutOfOrderReason;
    QString mPlate;
    QString mContainer;
    QTranslator mTranslator;
    Config& mConfig;
    manager::MqttClient mMqtt;
    manager::Inspector mInspector;
    Terminal mTerminal;
    Diagnostics mDiagnostics;
    QTimer mScreenTimer;
    QTimer mDisplayOffTimer;
    SessionManager mSessionManager;
    EventManager mEventManager;
    // The terminal's own requests and retained messages on the broker.
    MqttInterface mMqttInterface;
    // Back-office restarts and reboots waiting for the passage in progress to end.
    QList<QPair<QString, QString>> mHeldCommands;
    QTimer mCommandHoldTimer;
    // Runs while a stop waits for the passage in progress to end.
    QTimer mStopHoldTimer;
    int mExitDelayMsec = ExitDelayMsec;
    // Last, so the window and its bindings go first: none of them reads an
    // object of the manager's that is already gone.
    QQmlApplicationEngine mEngine;
    QQmlContext* mRootContext = nullptr;
};

#pragma once

#include "backend/CardBO.h"
#include "backend/Database.h"
#include "backend/ESB.h"
#include "cards/CardIssuer.h"
#include "cards/Dispenser.h"
#include "cards/RFID.h"
#include "deferred/deferreddata.h"
#include "devices/Barrier.h"
#include "devices/Button.h"
#include "devices/CameraManager.h"
#include "devices/Loop.h"
#include "devices/MIOBoard.h"
#include "services/Clock.h"
#include "services/Network.h"
#include "services/Update.h"
#include "terminal/BoomCloser.h"
#include "terminal/GateGuard.h"
#include "terminal/LeftCardClearer.h"
#include "terminal/Session.h"
#include "terminal/StorageBox.h"
#include "terminal/Zone.h"

#include <QFileSystemWatcher>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

class Config;
class Engine;
class Zone;

namespace manager {
class MqttClient;
}

// The hub of one gate terminal: owns every device link and back-office client,
// the passage session, loads its three identity values (each a configuration
// text that is the value itself or the path of a file holding it, the files
// watched) and learns its type from the card dispenser's model. The
// constructor only builds; start() makes the connections and stop() drops
// them, so that nothing reacts before the interface manager has wired itself.
class Terminal : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(QString serialNum READ serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(QString customsId READ customsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString customsName READ customsName NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationName READ locationName NOTIFY locationIdChanged)
    Q_PROPERTY(int uptime READ uptime NOTIFY uptimeChanged)
    Q_PROPERTY(Session* session READ session NOTIFY sessionChanged)
    Q_PROPERTY(manager::Barrier* barrier READ barrier NOTIFY barrierChanged)
    Q_PROPERTY(manager::Button* button READ button NOTIFY buttonChanged)
    Q_PROPERTY(manager::CameraManager* cameras READ cameras NOTIFY camerasChanged)
    Q_PROPERTY(manager::Clock* clock READ clock NOTIFY clockChanged)
    Q_PROPERTY(manager::Dispenser* dispenser READ dispenser NOTIFY dispenserChanged)
    Q_PROPERTY(manager::Loop* loop READ loop NOTIFY loopChanged)
    Q_PROPERTY(manager::RFID* rfid READ rfid NOTIFY rfidChanged)
    Q_PROPERTY(manager::Network* network READ network CONSTANT)
    Q_PROPERTY(manager::MIOBoard* board READ board CONSTANT)
    Q_PROPERTY(manager::Update* update READ update CONSTANT)
    Q_PROPERTY(StorageBox* storageBox READ storageBox CONSTANT)
    Q_PROPERTY(Backend::ESB* esb READ esb CONSTANT)
    Q_PROPERTY(Zone* zone READ zone CONSTANT)

public:
    // Fixed underlying type: a value outside the list is still a value, named "Unknown".
    enum State : int { Init = 0, Busy = 1, Ready = 2, Error = 3, Stopped = 4 };
    Q_ENUM(State)

    static const QString VendingType;
    static const QString CollectionType;

    // What readiness looks at, taken in one go so that the judgement itself is
    // a plain function of values.
    struct Readiness {
        enum class BackOffice { Missing, NotRegistered, Disabled, Passing };
        // The program is to end: no truck is taken whatever else holds.
        bool stopping = false;
        BackOffice backOffice = BackOffice::Missing;
        // A terminal that cannot store a transaction must not take a truck.
        bool databaseWritable = true;
        bool issuerError = false;
        QString issuerReason;
        // Why a passage begun now could not complete, as the gate's guard
        // answers it (the barrier unreachable, the loop unread); empty when it could.
        QString cannotComplete;
        // The controller reports no fault of its own.
        bool barrierActive = false;
        bool barrierPriority = false;
        QString deviceId;
        QString customsId;
        QString locationId;
        QString type;
        // A boom left open with no passage running lets anyone through.
        bool barrierOpen = false;
        // While a card left in the machine at start is looked for or cleared,
        // or one the engine holds cannot be handed out now: the reason, and
        // whether clearing failed.
        QString leftCard;
        bool leftCardFailed = false;
        bool hasEngine = false;
        // A request of the engine's Idle state to the card devices that failed
        // and has not been answered since (see Engine::idleFailure); empty when none.
        QString idleRequest;
    };

    struct Verdict {
        State state = Init;
        QString reason;
    };

    static const QString UnsupportedModel;
    // Busy with this reason: the boom stands open while no passage runs.
    static const QString BarrierOpen;
    // Busy with this reason: the program ends once the passage in progress has.
    static const QString Stopping;

    Terminal(Config& config, manager::MqttClient& client, QObject* parent = nullptr);
    ~Terminal() override;

    static QString stateToStr(Terminal::State state);
    // The terminal type a dispenser model stands for; empty for any other model.
    static QString modelToType(const QString& model);
    // A decided stop first, then the first failing check in the order back
    // office, database, hardware (the card issuer, whether a passage could
    // complete, the controller's own fault, a priority open), identity, boom
    // left open, card left in the machine, engine, the engine's Idle requests;
    // Ready when all pass.
    static Verdict judge(const Readiness& readiness);

    QString type() const { return mType; }
    State state() const { return mState; }
    QString reason() const { return mReason; }
    // Anything but Idle: a stopped terminal takes no vehicle either.
    bool isOccupied() const;
    // Why the running passage holds the boom open past its bound; empty when it
    // does not. Shown as the reason of a Busy terminal while the passage runs.
    void setLaneHold(const QString& why);
    // A passage's card that a failed draw-back or drop left in the machine's
    // path: the terminal is out of order until it is kept in the box or gone,
    // and the passage's report, handed over with it, says which.
    void keepStuckCard(const Backend::Transaction::Ptr& report, const QString& why, const QString& error);
    QString laneHold() const { return mLaneHold; }
    QString serialNum() const { return mDeviceId; }
    QString customsId() const { return mCustomsId; }
    QString locationId() const { return mLocationId; }
    QString customsName() const;
    QString locationName() const;
    int cardLevelPercent() const;
    QString cardLevel() const;
    // Seconds since the system started.
    int uptime() const;

    // The links are the hub's parts, not its state: handed out from const
    // accessors, as QObject::parent() hands out its parent.
    Session* session() const { return mSession; }
    Config& config() const { return mConfig; }
    // The link to the device services: the card devices answer over it.
    manager::MqttClient& mqttClient() const { return *mClient; }
    manager::RFID* rfid() const { return part(mRfid); }
    manager::Dispenser* dispenser() const { return part(mDispenser); }
    StorageBox* storageBox() const { return part(mStorageBox); }
    manager::CardIssuer* cardIssuer() const { return part(mCardIssuer); }
    manager::Network* network() const { return part(mNetwork); }
    manager::Update* update() const { return part(mUpdate); }
    manager::MIOBoard* board() const { return part(mBoard); }
    manager::Barrier* barrier() const { return part(mBarrier); }
    manager::Clock* clock() const { return part(mClock); }
    manager::Button* button() const { return part(mButton); }
    manager::Loop* loop() const { return part(mLoop); }
    manager::CameraManager* cameras() const { return part(mCameras); }
    Backend::Database* database() const { return mDatabase; }
    Backend::CardBO* cardBO() const { return mCardBO; }
    Backend::ESB* esb() const { return mEsb; }
    Zone* zone() const { return mZone; }
    // Null until the terminal type makes one.
    Engine* engine() const { return mEngine.data(); }
    // Whether the gate may offer a card, open or close the boom now.
    const GateGuard& guard() const { return mGuard; }
    BoomCloser* boomCloser() const { return part(mBoomCloser); }
    // The boom stands open while no passage runs and no priority open holds it:
    // no passage starts until it is closed.
    bool boomStandsOpen() const;
    // Stops the engine while no passage may begin: for good once a stop is
    // decided, otherwise until the boom standing open is closed. The engine
    // asks this when the guard refuses a passage its truck, driver or card
    // would begin, or the return to Idle after one.
    void holdPassages();
    // Whether the program is to end once the passage in progress has ended.
    bool isStopping() const { return mGuard.isStopDecided(); }
    // Settled once the engine a decided stop ended has no card left to hand
    // out: those the dispenser drew in until it reported acceptance off, and
    // those held for a truck. Settled at once when there are none.
    Deferred<> stopSettled() const;
    // Between pause() and resume(): the engine is held stopped.
    bool isPaused() const { return mPaused; }
    // How long a loop read before may go unread before the terminal counts it
    // as unread; shorter or longer only in tests.
    void setLoopSettleMsec(int msec);

public slots:
    void start();
    void stop();
    // The program is to end: no passage begins from now on. The passage in
    // progress runs to its end when it holds a card or a press; one that holds
    // nothing yet ends at once, as does the engine when no passage runs.
    void decideStop();
    void pause();
    void resume();
    void resetBoxCount();

signals:
    void typeChanged();
    void stateChanged();
    void isOccupiedChanged();
    void serialNumChanged();
    void customsIdChanged();
    void locationIdChanged();
    void updateProgress(QString oper, int progress);
    void sessionChanged();
    void sessionStarted();
    void sessionFinished(bool result);
    void cardLevelPercentChanged();
    void cardLevelChanged();
    // The properties behind these never change; QML wants a signal all the same.
    void uptimeChanged();
    void barrierChanged();
    void buttonChanged();
    void camerasChanged();
    void clockChanged();
    void dispenserChanged();
    void loopChanged();
    void rfidChanged();

private:
    template <typename T>
    static T* part(const T& member) {
        return const_cast<T*>(&member);
    }

    void setState(Terminal::State state, const QString& reason);
    QStringList stateReport() const;
    Readiness readiness() const;
    Readiness::BackOffice backOffice() const;
    void evaluate();
    QSharedPointer<Engine> createEngine(const QString& type, bool start = true);
    bool holdsPassages() const;
    void releaseStaleEngine();
    void updateEngine();

    void setType(const QString& type);
    void setDeviceId(const QString& deviceId);
    void setCustomsId(const QString& customsId);
    void setLocationId(const QString& locationId);

    // The three identity values in the order they are loaded: key and setter.
    struct Identity {
        QString key;
        void (Terminal::*set)(const QString&);
    };
    static QList<Identity> identities();

    template <typename Sender, typename Signal, typename Slot>
    void keep(const Sender* sender, Signal signal, Slot slot, Qt::ConnectionType type = Qt::DirectConnection);

    void onConfigChanged(const QVariantMap& changes);
    void onEarlierHeld(const Backend::Transaction::Ptr& report);
    void onFileChanged(const QString& path);
    void onDirectoryChanged(const QString& path);
    void onUpdateProgress();
    void onModelChanged();
    void onTypeChanged();
    void onCardDisposed(const Tag::Ptr& card);
    void onButtonPressed();
    // The loop became unread or read again: judged again now and, while a
    // loss has not yet outlasted the settle, once more when it has.
    void followLoop();

    Config& mConfig;
    QFileSystemWatcher mWatcher;
    manager::MqttClient* mClient;
    manager::RFID mRfid;
    manager::Dispenser mDispenser;
    StorageBox mStorageBox;
    manager::CardIssuer mCardIssuer;
    manager::Network mNetwork;
    manager::Update mUpdate;
    manager::MIOBoard mBoard;
    manager::Barrier mBarrier;
    manager::Clock mClock;
    manager::Button mButton;
    manager::Loop mLoop;
    manager::CameraManager mCameras;
    GateGuard mGuard;
    QTimer mLoopSettle;
    BoomCloser mBoomCloser;
    LeftCardClearer mLeftCard;
    Backend::Database* mDatabase = nullptr;
    Backend::CardBO* mCardBO = nullptr;
    Backend::ESB* mEsb = nullptr;
    QString mType;
    State mState = Init;
    QString mReason;
    QString mDeviceId;
    QString mCustomsId;
    QString mLocationId;
    Session* mSession = nullptr;
    QSharedPointer<Engine> mEngine;
    // The type the engine was made for: a new type replaces it only between passages.
    QString mEngineType;
    // Set by pause(): only resume() starts the engine again.
    bool mPaused = false;
    // The engine was stopped for a boom standing open: it starts again once the boom is down.
    bool mHeldForBoom = false;
    // As last judged, every check but the engine's own Idle requests passes:
    // the engine runs, as it is what asks them again.
    bool mEngineMayRun = false;
    QString mLaneHold;
    Zone* mZone = nullptr;
    // What start() connected, so that stop() drops exactly that.
    QList<QMetaObject::Connection> mConnections;
};

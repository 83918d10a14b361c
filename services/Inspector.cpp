#include "services/Inspector.h"

#include "app/Assign.h"
#include "app/Utils.h"
#include "services/ServiceRoutes.h"
#include "transport/MqttClient.h"

#include <QJsonDocument>

#include <limits>
#include <utility>

namespace manager {

namespace {
const LogTag inspectorLog("Inspector");
const QString kInternal = QStringLiteral("internal");
// Gives the busy screen time to show before the service takes the power away.
const int kPowerRequestDelayMsec = 2000;

QString brokerAwayText(int holdMsec) {
    return QStringLiteral("the broker was away for %1 s").arg(holdMsec / 1000.0);
}
} // namespace

Inspector::Inspector(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , mClient(client)
    , mTopic(topic)
    , mMonitor(inspectorLog)
    , mRoutes(serviceRoutes(inspectorLog)) {
    mRoutes.on("/info", MqttRoutes::State, [this](const QJsonObject& json, const MqttMessage& message) {
        onInfoReceived(json, message.topic);
    });
    mRoutes.on("/status", MqttRoutes::State, [this](const QJsonObject& json, const MqttMessage& message) {
        onStatusReceived(json, message.topic);
    });
    mRoutes.on("/audio", MqttRoutes::State,
               [this](const QJsonObject& json, const MqttMessage&) { onAudioReceived(json); });
    // The statistics the refresh asks for are read, so that a broken answer is
    // reported, and then dropped: nothing shows them.
    for (const char* statistics : {"/stats/cpu", "/stats/memory", "/stats/disk"})
        mRoutes.on(statistics, MqttRoutes::State, [](const QJsonObject&, const MqttMessage&) {});
    connect(&mClient, &MqttClient::message, this,
            [this](const MqttMessage& message) { mRoutes.route(mTopic, message); });
    connect(&mClient, &MqttClient::connected, this, &Inspector::refresh);
    connect(&mClient, &MqttClient::connected, this, &Inspector::sendHeldPower);
    connect(&mMonitor, &MonitorTimer::refresh, this, &Inspector::refresh);
    connect(&mShutdownTimer, &QTimer::timeout, this, &Inspector::systemShutdown);
    mPowerHoldTimer.setSingleShot(true);
    connect(&mPowerHoldTimer, &QTimer::timeout, this,
            [this] { dropPower(*std::exchange(mHeldPower, std::nullopt), brokerAwayText(mPowerHoldMsec)); });

    subscribe();
}

// The program is ending (a restart): whoever asked goes with it, so the
// request is not settled, only told of.
Inspector::~Inspector() {
    if (mHeldPower)
        inspectorLog.critical() << "ERROR: System " << mHeldPower->what
                                << " request dropped : the program ends before the broker is back";
}

const QVariantMap& Inspector::info() const {
    return mInfo;
}

const QString& Inspector::status() const {
    return mStatus;
}

const QVariantMap& Inspector::memory() const {
    return mMemory;
}

const QVariantMap& Inspector::cpu() const {
    return mCpu;
}

const QVariantMap& Inspector::disks() const {
    return mDisks;
}

int Inspector::audioVolume() const {
    return mAudioLevels.value(kInternal).toInt();
}

void Inspector::refresh() {
    inspectorLog.info() << "Refreshing data";
    mClient.publish("{}", mTopic + "/audio/get", 0, false);
    mClient.publish("{}", mTopic + "/stats/memory/get", 0, false);
    mClient.publish("{}", mTopic + "/stats/disk/get", 0, false);
    mClient.publish("{}", mTopic + "/stats/cpu/get", 0, false);
}

void Inspector::monitor(int msec) {
    mMonitor.monitor(msec);
}

void Inspector::setAudioVolume(int value) {
    inspectorLog.info() << "Setting 'internal' audio volume : " << value << "%";
    const QJsonObject message{{kInternal, QJsonObject{{"volume", value}}}};
    mClient.publish(QJsonDocument(message).toJson(), mTopic + "/audio/set", 0, false);
}

void Inspector::audioPlay(QString file) {
    inspectorLog.info() << "Playing audio file (card='internal') : " << Utils::loggable(file);
    const QJsonObject message{{"device", kInternal}, {"filepath", file}};
    mClient.publish(QJsonDocument(message).toJson(), mTopic + "/audio/play", 0, false);
}

Deferred<QString> Inspector::systemReboot() {
    inspectorLog.info() << "Requesting System reboot";
    emit systemRebootStarted();
    return requestPower("/power/reboot/request/1", "reboot");
}

Deferred<QString> Inspector::systemShutdown() {
    inspectorLog.info() << "Requesting System shutdown";
    emit systemShutdownStarted();
    return requestPower("/power/shutdown/request/1", "shutdown");
}

// Every call sends its own request when the broker is there; only requests
// that find it away are merged, the latest one kept.
Deferred<QString> Inspector::requestPower(const QString& suffix, const QString& what) {
    const PowerRequest request{mTopic + suffix, what, QDeadlineTimer(mPowerHoldMsec), Deferred<QString>()};
    QTimer::singleShot(kPowerRequestDelayMsec, this, [this, request]() { sendPower(request); });
    return request.settled;
}

void Inspector::sendPower(const PowerRequest& request) {
    if (mClient.publish(QByteArray(), request.topic, 0, false)) {
        request.settled.resolve(QString());
        return;
    }
    if (request.expiry.hasExpired()) {
        dropPower(request, brokerAwayText(mPowerHoldMsec));
        return;
    }
    holdPower(request);
}

// The busy screen is up: a request that never left would leave the terminal
// waiting for a power cycle that does not come, and one that left much later
// would come when no one asks for it any more.
void Inspector::holdPower(const PowerRequest& request) {
    inspectorLog.critical() << "ERROR: Could not send the System " << request.what
                            << " request; it is sent if the broker is back within "
                            << (request.expiry.remainingTime() + 999) / 1000 << " s";
    if (mHeldPower) {
        const PowerRequest earlier = *std::exchange(mHeldPower, std::nullopt);
        dropPower(earlier,
                  QStringLiteral("a System ") + request.what + QStringLiteral(" was asked after it"));
    }
    mHeldPower = request;
    mPowerHoldTimer.start(int(request.expiry.remainingTime()));
}

void Inspector::sendHeldPower() {
    if (!mHeldPower)
        return;
    mPowerHoldTimer.stop();
    const PowerRequest request = *std::exchange(mHeldPower, std::nullopt);
    inspectorLog.info() << "Sending the System " << request.what << " request held while the broker was away";
    sendPower(request);
}

void Inspector::dropPower(const PowerRequest& request, const QString& reason) {
    inspectorLog.critical() << "ERROR: System " << request.what << " request dropped : " << reason;
    request.settled.reject(QStringLiteral("Not sent: ") + reason);
}

void Inspector::scheduleShutdown(int sec) {
    if (mShutdownTimer.isActive())
        return;
    if (sec < 0 || sec > std::numeric_limits<int>::max() / 1000) {
        inspectorLog.critical() << "ERROR: Invalid System shutdown delay : " << sec << " sec(s)";
        return;
    }
    inspectorLog.info() << "Scheduling System shutdown in : " << sec << " sec(s)";
    mShutdownTimer.setSingleShot(true);
    mShutdownTimer.start(sec * 1000);
}

void Inspector::abortShutdown() {
    if (!mShutdownTimer.isActive())
        return;
    inspectorLog.info() << "Aborting System shutdown";
    mShutdownTimer.stop();
}

void Inspector::subscribe() {
    inspectorLog.info() << "Subscribing to topics";
    mClient.subscribe(mTopic + "/info", 0);
    mClient.subscribe(mTopic + "/status", 0);
    mClient.subscribe(mTopic + "/audio", 0);
    mClient.subscribe(mTopic + "/stats/cpu", 0);
    mClient.subscribe(mTopic + "/stats/memory", 0);
    mClient.subscribe(mTopic + "/stats/disk", 0);
}

void Inspector::setStatus(const QString& status) {
    if (!assignIfChanged(mStatus, status))
        return;
    inspectorLog.info() << "Status changed : " << Utils::loggable(status);
    emit statusChanged();
}

void Inspector::onInfoReceived(const QJsonObject& message, const QString& topic) {
    inspectorLog.debug() << "Processing info topic " << Utils::loggable(topic);
    mInfo.insert("version", message.value("service").toObject().value("version").toString());
    emit infoChanged();
}

void Inspector::onStatusReceived(const QJsonObject& message, const QString& topic) {
    inspectorLog.debug() << "Processing status topic " << Utils::loggable(topic);
    setStatus(message.value("service").toBool() ? "online" : "offline");
}

void Inspector::onAudioReceived(const QJsonObject& message) {
    const int volume = message.value(kInternal).toObject().value("volume").toInt();
    if (volume == audioVolume())
        return;
    mAudioLevels.insert(kInternal, volume);
    emit audioVolumeChanged();
}

} // namespace manager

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

const QString kOffline = QStringLiteral("offline");

QString laterAskedText(const QString& what) {
    return QStringLiteral("a System ") + what + QStringLiteral(" was asked after it");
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
    connect(&mClient, &MqttClient::connected, this, &Inspector::onConnected);
    connect(&mMonitor, &MonitorTimer::refresh, this, &Inspector::refresh);
    connect(&mShutdownTimer, &QTimer::timeout, this, &Inspector::systemShutdown);
    mPowerHoldTimer.setSingleShot(true);
    connect(&mPowerHoldTimer, &QTimer::timeout, this, [this] {
        const PowerRequest request = *std::exchange(mHeldPower, std::nullopt);
        dropPower(request, notThereText(request));
    });

    subscribe();
}

// The program is ending (a restart): whoever asked goes with it, so the
// request is not settled, only told of.
Inspector::~Inspector() {
    if (mHeldPower)
        inspectorLog.critical() << "ERROR: System " << mHeldPower->what
                                << " request dropped : the program ends before the "
                                << (mClient.isConnected() ? "device service" : "broker") << " is back";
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

// Every call sends its own request when the broker and the service are there;
// one that cannot leave is held, and a held one is dropped as soon as a later
// one is asked, since the later one is what is wanted now.
Deferred<QString> Inspector::requestPower(const QString& suffix, const QString& what) {
    const quint64 connection = mClient.isConnected() ? mConnection : 0;
    const PowerRequest request{
        mTopic + suffix, what, QString(), connection, ++mPowerAsked, QDeadlineTimer(mPowerHoldMsec), {}};
    mLatestPower = what;
    if (mHeldPower) {
        mPowerHoldTimer.stop();
        dropPower(*std::exchange(mHeldPower, std::nullopt), laterAskedText(what));
    }
    QTimer::singleShot(kPowerRequestDelayMsec, this, [this, request]() { sendPower(request); });
    return request.settled;
}

// A service that said it is offline (its will, or its own goodbye) reads no
// request: one sent to it would be lost as surely as one the broker never took.
// The service may have gone while the broker was away, before this connection
// or before the program started, and its status comes (retained) only after
// the subscriptions are renewed: until it is read on this connection the
// service is not known to be there. Only a request asked on this connection,
// to a service that has said nothing at all in this run, is sent on trust: the
// link has heard all there was to hear since it was asked.
Inspector::ServiceState Inspector::serviceState(const PowerRequest& request) const {
    if (!mClient.isConnected())
        return ServiceState::BrokerAway;
    if (mStatusReadOnLink)
        return mStatus == kOffline ? ServiceState::Offline : ServiceState::There;
    const bool silentAllAlong = !mStatusEverRead && request.askedOnConnection == mConnection;
    return silentAllAlong ? ServiceState::There : ServiceState::StatusUnread;
}

void Inspector::sendPower(const PowerRequest& request) {
    if (serviceState(request) == ServiceState::There &&
        mClient.publish(QByteArray(), request.topic, 0, false)) {
        request.settled.resolve(QString());
        return;
    }
    if (request.serial != mPowerAsked) {
        dropPower(request, laterAskedText(mLatestPower));
        return;
    }
    if (request.expiry.hasExpired()) {
        dropPower(request, notThereText(request));
        return;
    }
    holdPower(request);
}

// The busy screen is up: a request that never left would leave the terminal
// waiting for a power cycle that does not come, and one that left much later
// would come when no one asks for it any more.
void Inspector::holdPower(PowerRequest request) {
    const qint64 seconds = (request.expiry.remainingTime() + 999) / 1000;
    switch (serviceState(request)) {
    case ServiceState::Offline:
        inspectorLog.critical()
            << "ERROR: Could not send the System " << request.what
            << " request : the device service is offline; it is sent if it is back within " << seconds
            << " s";
        request.heldWhile = QStringLiteral("device service was offline");
        break;
    case ServiceState::StatusUnread:
        inspectorLog.critical() << "ERROR: Could not send the System " << request.what
                                << " request : the device service's status is not yet read on this "
                                   "connection to the broker; it is sent if the service says it is there "
                                   "within "
                                << seconds << " s";
        request.heldWhile = QStringLiteral("device service's status was unknown");
        break;
    case ServiceState::BrokerAway:
    case ServiceState::There:
        inspectorLog.critical() << "ERROR: Could not send the System " << request.what
                                << " request; it is sent if the broker is back within " << seconds << " s";
        request.heldWhile = QStringLiteral("broker was away");
        break;
    }
    mHeldPower = request;
    mPowerHoldTimer.start(int(request.expiry.remainingTime()));
}

// Both the broker's return and every status the service gives are a chance
// to send; the request goes only once both say it can reach the service.
void Inspector::sendHeldPower() {
    if (!mHeldPower || serviceState(*mHeldPower) != ServiceState::There)
        return;
    mPowerHoldTimer.stop();
    const PowerRequest request = *std::exchange(mHeldPower, std::nullopt);
    inspectorLog.info() << "Sending the System " << request.what << " request held while the "
                        << request.heldWhile;
    sendPower(request);
}

void Inspector::onConnected() {
    mStatusReadOnLink = false;
    ++mConnection;
    if (mHeldPower && serviceState(*mHeldPower) == ServiceState::StatusUnread)
        inspectorLog.info() << "Broker back : the System " << mHeldPower->what
                            << " request waits for the device service's status";
    sendHeldPower();
}

void Inspector::dropPower(const PowerRequest& request, const QString& reason) {
    const QString text =
        QStringLiteral("System ") + request.what + QStringLiteral(" request dropped : ") + reason;
    inspectorLog.critical() << "ERROR: " << text;
    request.settled.reject(QStringLiteral("Not sent: ") + reason);
    if (request.serial == mPowerAsked)
        emit systemPowerRequestDropped(text);
}

// Said when a held request runs out: what is missing now, and how long the
// request waited for it (what was missing may have been missing for longer).
QString Inspector::notThereText(const PowerRequest& request) const {
    const QString waited = QStringLiteral(" after the request waited %1 s").arg(mPowerHoldMsec / 1000.0);
    switch (serviceState(request)) {
    case ServiceState::Offline:
        return QStringLiteral("the device service was still offline") + waited;
    case ServiceState::StatusUnread:
        return QStringLiteral("the device service's status was still unknown") + waited;
    case ServiceState::BrokerAway:
    case ServiceState::There:
        break;
    }
    return QStringLiteral("the broker was still away") + waited;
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
    mStatusReadOnLink = true;
    mStatusEverRead = true;
    setStatus(message.value("service").toBool() ? "online" : "offline");
    sendHeldPower();
}

void Inspector::onAudioReceived(const QJsonObject& message) {
    const int volume = message.value(kInternal).toObject().value("volume").toInt();
    if (volume == audioVolume())
        return;
    mAudioLevels.insert(kInternal, volume);
    emit audioVolumeChanged();
}

} // namespace manager

#include "services/Inspector.h"

#include "transport/MqttClient.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

#include <limits>

namespace manager {

namespace {
const QString kInternal = QStringLiteral("internal");
// Gives the busy screen time to show before the service takes the power away.
const int kPowerRequestDelayMsec = 2000;
} // namespace

Inspector::Inspector(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , mClient(client)
    , mTopic(topic) {
    connect(&mClient, &MqttClient::received, this,
            [this](const QByteArray& payload, const QByteArray& topic) {
                onMqttReceived(payload, QString::fromUtf8(topic));
            });
    connect(&mClient, &MqttClient::connected, this, &Inspector::refresh);
    connect(&mRefreshTimer, &QTimer::timeout, this, &Inspector::refresh);
    connect(&mShutdownTimer, &QTimer::timeout, this, &Inspector::systemShutdown);

    subscribe();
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
    qInfo().noquote().nospace() << "[Inspector] Refreshing data";
    mClient.publish("{}", mTopic + "/audio/get", 0, false);
    mClient.publish("{}", mTopic + "/stats/memory/get", 0, false);
    mClient.publish("{}", mTopic + "/stats/disk/get", 0, false);
    mClient.publish("{}", mTopic + "/stats/cpu/get", 0, false);
}

void Inspector::monitor(int msec) {
    if (msec == 0) {
        qInfo().noquote().nospace() << "[Inspector] Monitor stopped";
        mRefreshTimer.stop();
        return;
    }
    qInfo().noquote().nospace() << "[Inspector] Monitor started : " << msec << " msec(s)";
    mRefreshTimer.setInterval(msec);
    mRefreshTimer.setSingleShot(false);
    mRefreshTimer.start();
    refresh();
}

void Inspector::setAudioVolume(int value) {
    qInfo().noquote().nospace() << "[Inspector] Setting 'internal' audio volume : " << value << "%";
    const QJsonObject message{{kInternal, QJsonObject{{"volume", value}}}};
    mClient.publish(QJsonDocument(message).toJson(), mTopic + "/audio/set", 0, false);
}

void Inspector::audioPlay(QString file) {
    qInfo().noquote().nospace() << "[Inspector] Playing audio file (card='internal') : " << file;
    const QJsonObject message{{"device", kInternal}, {"filepath", file}};
    mClient.publish(QJsonDocument(message).toJson(), mTopic + "/audio/play", 0, false);
}

void Inspector::systemReboot() {
    qInfo().noquote().nospace() << "[Inspector] Requesting System reboot";
    emit systemRebootStarted();
    requestPower("/power/reboot/request/1", "reboot");
}

void Inspector::systemShutdown() {
    qInfo().noquote().nospace() << "[Inspector] Requesting System shutdown";
    emit systemShutdownStarted();
    requestPower("/power/shutdown/request/1", "shutdown");
}

// Every call sends its own request; nothing merges or cancels them.
void Inspector::requestPower(const QString& suffix, const QString& what) {
    const QString topic = mTopic + suffix;
    QTimer::singleShot(kPowerRequestDelayMsec, this, [this, topic, what]() {
        // The busy screen is already up; a request that never leaves would
        // leave the terminal waiting for a power cycle that does not come.
        if (!mClient.publish(QByteArray(), topic, 0, false))
            qCritical().noquote().nospace()
                << "[Inspector] ERROR: Could not send the System " << what << " request";
    });
}

void Inspector::scheduleShutdown(int sec) {
    if (mShutdownTimer.isActive())
        return;
    if (sec < 0 || sec > std::numeric_limits<int>::max() / 1000) {
        qCritical().noquote().nospace()
            << "[Inspector] ERROR: Invalid System shutdown delay : " << sec << " sec(s)";
        return;
    }
    qInfo().noquote().nospace() << "[Inspector] Scheduling System shutdown in : " << sec << " sec(s)";
    mShutdownTimer.setSingleShot(true);
    mShutdownTimer.start(sec * 1000);
}

void Inspector::abortShutdown() {
    if (!mShutdownTimer.isActive())
        return;
    qInfo().noquote().nospace() << "[Inspector] Aborting System shutdown";
    mShutdownTimer.stop();
}

void Inspector::subscribe() {
    qInfo().noquote().nospace() << "[Inspector] Subscribing to topics";
    mClient.subscribe(mTopic + "/info", 0);
    mClient.subscribe(mTopic + "/status", 0);
    mClient.subscribe(mTopic + "/audio", 0);
    mClient.subscribe(mTopic + "/stats/cpu", 0);
    mClient.subscribe(mTopic + "/stats/memory", 0);
    mClient.subscribe(mTopic + "/stats/disk", 0);
}

void Inspector::setStatus(const QString& status) {
    if (mStatus == status)
        return;
    qInfo().noquote().nospace() << "[Inspector] Status changed : " << status;
    mStatus = status;
    emit statusChanged();
}

void Inspector::onMqttReceived(const QByteArray& payload, const QString& topic) {
    if (!topic.contains(mTopic))
        return;

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload.isEmpty() ? "{ }" : payload, &error);
    if (error.error != QJsonParseError::NoError) {
        qCritical().noquote().nospace()
            << "[Inspector] Failed to parse JSON message: " << error.errorString();
        return;
    }

    if (topic == mTopic + "/info")
        onInfoReceived(document.object(), topic);
    else if (topic == mTopic + "/status")
        onStatusReceived(document.object(), topic);
    else if (topic == mTopic + "/audio")
        onAudioReceived(document.object(), topic);
}

void Inspector::onInfoReceived(const QJsonObject& message, const QString& topic) {
    qDebug().noquote().nospace() << "[Inspector] Processing info topic " << topic;
    mInfo.insert("version", message.value("service").toObject().value("version").toString());
    emit infoChanged();
}

void Inspector::onStatusReceived(const QJsonObject& message, const QString& topic) {
    qDebug().noquote().nospace() << "[Inspector] Processing status topic " << topic;
    setStatus(message.value("service").toBool() ? "online" : "offline");
}

void Inspector::onAudioReceived(const QJsonObject& message, const QString& /*topic*/) {
    const int volume = message.value(kInternal).toObject().value("volume").toInt();
    if (volume == audioVolume())
        return;
    mAudioLevels.insert(kInternal, volume);
    emit audioVolumeChanged();
}

} // namespace manager

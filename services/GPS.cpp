#include "services/GPS.h"

#include "transport/MqttClient.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

namespace manager {

namespace {
// The service writes every number as a JSON text.
double number(const QJsonObject& message, const char* key) {
    const QJsonValue value = message.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return 0;
    return value.toString().toDouble();
}
} // namespace

GPSManager::GPSManager(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , mClient(client)
    , mTopic(topic) {
    qRegisterMetaType<Info>("manager::GPSManager::Info");
    qRegisterMetaType<Status>("manager::GPSManager::Status");
    qRegisterMetaType<Telemetry>("manager::GPSManager::Telemetry");

    connect(&mClient, &MqttClient::received, this,
            [this](const QByteArray& payload, const QByteArray& topic) {
                onMqttReceived(payload, QString::fromUtf8(topic));
            });
    mClient.subscribe(mTopic + "/#", 0);
}

const GPSManager::Info& GPSManager::info() const {
    return mInfo;
}

const GPSManager::Status& GPSManager::status() const {
    return mStatus;
}

const GPSManager::Telemetry& GPSManager::telemetry() const {
    return mTelemetry;
}

bool GPSManager::enable() {
    return mClient.publish(QByteArray(), mTopic + "/enable", 0, false);
}

bool GPSManager::disable() {
    return mClient.publish(QByteArray(), mTopic + "/disable", 0, false);
}

void GPSManager::onMqttReceived(const QByteArray& payload, const QString& topic) {
    if (!topic.contains(mTopic))
        return;

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError) {
        qCritical().noquote().nospace() << "Failed to parse JSON message: " << payload;
        return;
    }

    if (topic == mTopic + "/info")
        onInfoReceived(document.object(), topic);
    else if (topic == mTopic + "/status")
        onStatusReceived(document.object(), topic);
    else if (topic == mTopic + "/data")
        onTelemetryReceived(document.object(), topic);
}

void GPSManager::onInfoReceived(const QJsonObject& message, const QString& /*topic*/) {
    const QJsonObject device = message.value("device").toObject();
    const QJsonObject service = message.value("service").toObject();
    mInfo.firmware = device.value("firmware").toString();
    mInfo.manufacturer = device.value("manufacturer").toString();
    mInfo.model = device.value("model").toString();
    mInfo.imei = device.value("imei").toString();
    mInfo.assisted = device.value("assisted").toBool();
    mInfo.serviceType = service.value("type").toString();
    mInfo.serviceVersion = service.value("version").toString();
    emit infoChanged(mInfo);
}

void GPSManager::onStatusReceived(const QJsonObject& message, const QString& /*topic*/) {
    if (message.value("service").toBool()) {
        const QJsonObject device = message.value("device").toObject();
        mStatus.fix = device.value("fix").toInt();
        mStatus.state = device.value("state").toInt();
        mStatus.error = device.value("error").toString();
        mStatus.simulation = message.value("simulation").toBool();
    } else {
        mStatus.fix = 0;
        mStatus.state = -1;
        mStatus.error = QStringLiteral("Manager is offline");
        mStatus.simulation = false;
    }
    emit statusChanged(mStatus);
}

void GPSManager::onTelemetryReceived(const QJsonObject& message, const QString& /*topic*/) {
    mTelemetry.latitude = number(message, "latitude");
    mTelemetry.longitude = number(message, "longitude");
    mTelemetry.altitude = number(message, "altitude");
    mTelemetry.direction = number(message, "direction");
    mTelemetry.groundSpeed = number(message, "groundSpeed");
    mTelemetry.verticalSpeed = number(message, "verticalSpeed");
    mTelemetry.verticalAccuracy = number(message, "verticalAccuracy");
    mTelemetry.horizontalAccuracy = number(message, "horizontalAccuracy");
    mTelemetry.magneticVariation = number(message, "magneticVariation");
    emit telemetryChanged(mTelemetry);
}

} // namespace manager

/*
 * Keeps the last info, status and telemetry of a GPS service and signals each update. The
 * constructor registers one handler per subtopic, routes client messages to them and subscribes
 * once; each handler rewrites its struct and then emits it by value. enable and disable publish
 * commands and leave the stored status alone, which changes only when a status report arrives.
 */
#include "services/GPS.h"

#include "app/Utils.h"
#include "transport/MqttClient.h"

namespace manager {

namespace {
const LogTag gpsLog("GPS");
// The line for an unreadable payload goes out without a tag, and shows the
// payload itself.
const LogTag untagged;

// The service writes every number as a JSON text.
double number(const QJsonObject& message, const char* key) {
    // Only JSON strings are converted: "12.5" gives 12.5, while a bare 12.5 gives 0, because
    // toString returns an empty text for a value of another type. Text that is no number gives 0
    // too, so 0 can also mean no reading.
    const QJsonValue value = message.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return 0;
    return value.toString().toDouble();
}
} // namespace

GPSManager::GPSManager(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , mClient(client)
    , mTopic(topic)
    , mRoutes(gpsLog, [](const Utils::JsonPayload&, const MqttMessage& message) {
        untagged.critical() << "Failed to parse JSON message: " << Utils::shownPayload(message.payload);
    }) {
    // The names match the signal parameter types, which Qt needs to look up when a queued
    // connection copies the arguments.
    qRegisterMetaType<Info>("manager::GPSManager::Info");
    qRegisterMetaType<Status>("manager::GPSManager::Status");
    qRegisterMetaType<Telemetry>("manager::GPSManager::Telemetry");

    mRoutes.on("/info", MqttRoutes::State,
               [this](const QJsonObject& json, const MqttMessage&) { onInfoReceived(json); });
    mRoutes.on("/status", MqttRoutes::State,
               [this](const QJsonObject& json, const MqttMessage&) { onStatusReceived(json); });
    mRoutes.on("/data", MqttRoutes::State,
               [this](const QJsonObject& json, const MqttMessage&) { onTelemetryReceived(json); });
    connect(&mClient, &MqttClient::message, this,
            [this](const MqttMessage& message) { mRoutes.route(mTopic, message); });
    // The wildcard also brings in messages on "/enable" and "/disable", which this class publishes
    // itself and has no handler for.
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
    // The topic alone carries the command, so the payload is empty.
    return mClient.publish(QByteArray(), mTopic + "/enable", 0, false);
}

bool GPSManager::disable() {
    return mClient.publish(QByteArray(), mTopic + "/disable", 0, false);
}

void GPSManager::onInfoReceived(const QJsonObject& message) {
    // A missing object reads as empty, so its fields become empty texts or false instead of
    // keeping earlier values.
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

void GPSManager::onStatusReceived(const QJsonObject& message) {
    // A missing or non-boolean "service" reads as false and counts as offline.
    if (message.value("service").toBool()) {
        const QJsonObject device = message.value("device").toObject();
        mStatus.fix = device.value("fix").toInt();
        mStatus.state = device.value("state").toInt();
        mStatus.error = device.value("error").toString();
        mStatus.simulation = message.value("simulation").toBool();
    } else {
        mStatus.fix = 0;
        // The -1 sets this apart from an online report without a "state", which toInt reads as 0.
        mStatus.state = -1;
        mStatus.error = QStringLiteral("Manager is offline");
        mStatus.simulation = false;
    }
    emit statusChanged(mStatus);
}

void GPSManager::onTelemetryReceived(const QJsonObject& message) {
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

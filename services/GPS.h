#pragma once

#include "transport/MqttRoutes.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Follows a GPS service: its receiver's identity, fix state and position, each
// kept as the last report and announced on every message, and switches the
// receiver on and off.
class GPSManager : public QObject {
    Q_OBJECT

public:
    struct Info {
        QString firmware;
        QString manufacturer;
        QString model;
        QString imei;
        bool assisted = false;
        QString serviceType;
        QString serviceVersion;
    };

    struct Status {
        int fix = 0;
        int state = 0;
        bool simulation = false;
        QString error;
    };

    struct Telemetry {
        double latitude = 0;
        double longitude = 0;
        double altitude = 0;
        double direction = 0;
        double groundSpeed = 0;
        double verticalSpeed = 0;
        double verticalAccuracy = 0;
        double horizontalAccuracy = 0;
        double magneticVariation = 0;
        QDateTime time;
    };

    GPSManager(MqttClient& client, const QString& topic, QObject* parent = nullptr);

    const Info& info() const;
    const Status& status() const;
    const Telemetry& telemetry() const;

    // False when nothing could be sent (no broker connection).
    bool enable();
    bool disable();

signals:
    void infoChanged(manager::GPSManager::Info info);
    void statusChanged(manager::GPSManager::Status status);
    void telemetryChanged(manager::GPSManager::Telemetry data);

private:
    void onInfoReceived(const QJsonObject& message);
    void onStatusReceived(const QJsonObject& message);
    void onTelemetryReceived(const QJsonObject& message);

    MqttClient& mClient;
    QString mTopic;
    Info mInfo;
    Status mStatus;
    Telemetry mTelemetry;
    MqttRoutes mRoutes;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::GPSManager::Info)
Q_DECLARE_METATYPE(manager::GPSManager::Status)
Q_DECLARE_METATYPE(manager::GPSManager::Telemetry)

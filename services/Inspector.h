#pragma once

#include "services/MonitorTimer.h"
#include "transport/MqttRoutes.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QVector>

namespace manager {

class MqttClient;

// The link to the device supervisor service, which owns the board's power,
// its audio output and its statistics: follows the service's version, on-line
// state and internal volume, and passes volume, playback and power requests on.
class Inspector : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap info READ info NOTIFY infoChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QVariantMap memory READ memory NOTIFY memoryChanged)
    Q_PROPERTY(QVariantMap cpu READ cpu NOTIFY cpuChanged)
    Q_PROPERTY(QVariantMap disks READ disks NOTIFY disksChanged)
    Q_PROPERTY(int audioVolume READ audioVolume WRITE setAudioVolume NOTIFY audioVolumeChanged)

public:
    Inspector(MqttClient& client, const QString& topic, QObject* parent = nullptr);

    const QVariantMap& info() const;
    const QString& status() const;
    const QVariantMap& memory() const;
    const QVariantMap& cpu() const;
    const QVariantMap& disks() const;
    int audioVolume() const;

public slots:
    void refresh();
    void monitor(int msec);
    void setAudioVolume(int value);
    void audioPlay(QString file);
    void systemReboot();
    void systemShutdown();
    void scheduleShutdown(int sec);
    void abortShutdown();

signals:
    void infoChanged();
    void statusChanged();
    void memoryChanged();
    void cpuChanged();
    void disksChanged();
    void audioVolumeChanged();
    void systemRebootStarted();
    void systemShutdownStarted();

private:
    void subscribe();
    void setStatus(const QString& status);
    struct PowerRequest {
        QString topic;
        QString what;
        bool operator==(const PowerRequest& other) const { return topic == other.topic; }
    };
    void requestPower(const QString& suffix, const QString& what);
    void sendPower(const PowerRequest& request);
    void sendUnsentPower();
    void onInfoReceived(const QJsonObject& message, const QString& topic);
    void onStatusReceived(const QJsonObject& message, const QString& topic);
    void onAudioReceived(const QJsonObject& message);

    MqttClient& mClient;
    QString mTopic;
    QVariantMap mInfo;
    QString mStatus;
    QVariantMap mMemory;
    QVariantMap mCpu;
    QVariantMap mDisks;
    QVariantMap mAudioLevels;
    MonitorTimer mMonitor;
    QTimer mShutdownTimer;
    MqttRoutes mRoutes;
    // Requests that found the link down, sent when it is back: one of each kind
    // at most, since a second reboot asked meanwhile is the same reboot.
    QVector<PowerRequest> mUnsentPower;
};

} // namespace manager

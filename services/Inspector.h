#pragma once

#include "deferred/deferreddata.h"
#include "services/MonitorTimer.h"
#include "transport/MqttRoutes.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <optional>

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
    // A reboot or shutdown that could not leave (the broker away, the service
    // reporting itself offline, or its status not yet read on the connection
    // the request would leave on) is kept at most this long after it was
    // asked, then dropped: a power cycle coming later would come unasked. It
    // ends before the busy screen that announced it times out, so that the
    // screen ends with the reason rather than with the idle screen.
    static constexpr int PowerRequestHoldMsec = 25 * 1000;

    Inspector(MqttClient& client, const QString& topic, QObject* parent = nullptr);
    ~Inspector() override;

    const QVariantMap& info() const;
    const QString& status() const;
    const QVariantMap& memory() const;
    const QVariantMap& cpu() const;
    const QVariantMap& disks() const;
    int audioVolume() const;
    // Tests shorten the hold of a request that could not leave (PowerRequestHoldMsec).
    void setPowerRequestHoldMsec(int msec) { mPowerHoldMsec = msec; }

public slots:
    void refresh();
    void monitor(int msec);
    void setAudioVolume(int value);
    void audioPlay(QString file);
    // Each settles once its request has left (resolved, with no text) or has
    // been dropped (rejected with the reason): the service gives no answer of
    // its own, so that is all a caller can learn of it.
    Deferred<QString> systemReboot();
    Deferred<QString> systemShutdown();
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
    // The latest request asked was dropped, so the power cycle announced by its
    // "started" signal will not come; `text` says which request and why. One
    // dropped because a later one was asked is not told here: the later one
    // has announced itself.
    void systemPowerRequestDropped(const QString& text);

private:
    void subscribe();
    void setStatus(const QString& status);
    // What the link knows of the service on the connection it has now.
    enum class ServiceState { BrokerAway, StatusUnread, Offline, There };
    struct PowerRequest {
        QString topic;
        QString what;
        // Why it could not leave when it was last held, told when it leaves.
        QString heldWhile;
        // The connection to the broker it was asked on, 0 when none was up.
        quint64 askedOnConnection;
        // Counts the requests asked: the highest is the one asked last.
        quint64 serial;
        QDeadlineTimer expiry;
        Deferred<QString> settled;
    };
    Deferred<QString> requestPower(const QString& suffix, const QString& what);
    ServiceState serviceState(const PowerRequest& request) const;
    void sendPower(const PowerRequest& request);
    void holdPower(PowerRequest request);
    void sendHeldPower();
    void onConnected();
    void dropPower(const PowerRequest& request, const QString& reason);
    QString notThereText(const PowerRequest& request) const;
    void onInfoReceived(const QJsonObject& message, const QString& topic);
    void onStatusReceived(const QJsonObject& message, const QString& topic);
    void onAudioReceived(const QJsonObject& message);

    MqttClient& mClient;
    QString mTopic;
    QVariantMap mInfo;
    QString mStatus;
    // A status read on an earlier connection says nothing of a service that
    // may have gone while the broker was away: only one read since the client
    // last connected tells whether the service is there now.
    bool mStatusReadOnLink = false;
    bool mStatusEverRead = false;
    // Counts the connections to the broker: the one that is up, when one is.
    quint64 mConnection = 0;
    QVariantMap mMemory;
    QVariantMap mCpu;
    QVariantMap mDisks;
    QVariantMap mAudioLevels;
    MonitorTimer mMonitor;
    QTimer mShutdownTimer;
    MqttRoutes mRoutes;
    // The request that could not leave, sent if the broker and the service are
    // back in time. Only the latest asked is kept: a later one is what is asked now.
    std::optional<PowerRequest> mHeldPower;
    quint64 mPowerAsked = 0;
    QString mLatestPower;
    QTimer mPowerHoldTimer;
    int mPowerHoldMsec = PowerRequestHoldMsec;
};

} // namespace manager

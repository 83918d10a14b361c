#pragma once

#include "transport/MqttRoutes.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {

class MqttClient;

// The link to the update service, which downloads and installs new software
// for the terminal. It mirrors the service's versions, state and progress and
// passes requests on; every answer comes back as an ordinary status or
// progress message.
class Update : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    Q_PROPERTY(QString pending READ pending NOTIFY pendingChanged)
    Q_PROPERTY(QString progressMessage READ progressMessage NOTIFY progressMessageChanged)
    Q_PROPERTY(int progressPercent READ progressPercent NOTIFY progressPercentChanged)

public:
    Update(MqttClient& client, const QString& topic, QObject* parent = nullptr);

    QString status() const;
    QString current() const;
    QString pending() const;
    QString progressMessage() const;
    int progressPercent() const;

public slots:
    void check();
    void install();
    void trigger(QString version, QString uri, QString checksum);
    void trigger(QString version, QString uri);

signals:
    void statusChanged();
    void currentChanged();
    void pendingChanged();
    void progressMessageChanged();
    void progressPercentChanged();

private:
    void refresh();
    void setStatus(const QString& status);
    void setCurrent(const QString& current);
    void setPending(const QString& pending);
    void setProgressMessage(const QString& message);
    void setProgressPercent(int percent);
    void checkTimerExpired();
    void onMqttDisconnected();
    void onStatusReceived(const QJsonObject& message);
    void onProgressReceived(const QJsonObject& message);

    MqttClient& mClient;
    QString mTopic;
    QString mStatus;
    QString mCurrent;
    QString mPending;
    QString mProgressMessage;
    int mProgressPercent = 0;
    QTimer mCheckTimer;
    MqttRoutes mRoutes;
};

} // namespace manager

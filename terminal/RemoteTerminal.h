#pragma once

#include "transport/MqttClient.h"
#include "transport/MqttRoutes.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

// A local picture of the neighbouring terminal along the lane, from the info and
// status messages its interface publishes retained under its base topic. The
// follower has an MQTT connection of its own to the neighbour's broker: the URL
// gives host, port (1883 when absent), user and password, and its path is the
// base topic. It reconnects every 3000 ms after a loss; the retained messages
// then bring the picture up to date. It publishes nothing and acts on nothing.
class RemoteTerminal : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOccupied READ isOccupied NOTIFY isOccupiedChanged)
    Q_PROPERTY(bool isBarrierOpen READ isBarrierOpen NOTIFY isBarrierOpenChanged)
    Q_PROPERTY(QString serialNum READ serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(QString customsId READ customsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString customsName READ customsName NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationName READ locationName NOTIFY locationIdChanged)
    Q_PROPERTY(int uptime READ uptime NOTIFY uptimeChanged)
    Q_PROPERTY(QString cardLevel READ cardLevel NOTIFY cardLevelChanged)
    Q_PROPERTY(int cardLevelPercent READ cardLevelPercent NOTIFY cardLevelPercentChanged)

public:
    // The names of the terminal's own states: the neighbour publishes its state by name.
    enum State : int { Init = 0, Busy = 1, Ready = 2, Error = 3, Stopped = 4 };
    Q_ENUM(State)

    explicit RemoteTerminal(QObject* parent = nullptr);
    RemoteTerminal(const QUrl& url, QObject* parent = nullptr);

    QUrl url() const { return mUrl; }
    QString type() const { return mType; }
    State state() const { return mState; }
    QString reason() const { return mReason; }
    bool isOccupied() const { return mIsOccupied; }
    bool isBarrierOpen() const { return mIsBarrierOpen; }
    QString serialNum() const { return mSerialNum; }
    QString customsId() const { return mCustomsId; }
    QString locationId() const { return mLocationId; }
    QString customsName() const { return mCustomsName; }
    QString locationName() const { return mLocationName; }
    QString cardLevel() const { return mCardLevel; }
    int cardLevelPercent() const { return mCardLevelPercent; }
    int uptime() const { return mUptime; }
    bool isConnected() const { return mClient.isConnected(); }

    // The neighbour's base topic: the URL's path without its leading "/"; empty
    // for an invalid URL.
    QString rootTopic() const;

public slots:
    // A new URL connects anew; an equal one leaves the connection alone.
    void setUrl(const QUrl& url);

signals:
    void urlChanged();
    void typeChanged();
    void stateChanged();
    void isOccupiedChanged();
    void serialNumChanged();
    void customsIdChanged();
    void locationIdChanged();
    void uptimeChanged();
    void cardLevelChanged();
    void cardLevelPercentChanged();
    void isBarrierOpenChanged();
    void barrierOpened();
    void barrierClosed();

private:
    void initMqtt();
    void onMqttConnected();
    void onMqttDisconnected();
    void onMqttError(const QString& text);
    void onInfoReceived(const QJsonObject& json, const QString& topic);
    void onStatusReceived(const QJsonObject& json, const QString& topic);

    void setType(const QString& type);
    void setState(State state, const QString& reason);
    void setIsOccupied(bool isOccupied);
    void setIsBarrierOpen(bool isBarrierOpen);
    void setSerialNum(const QString& serialNum);
    void setCustomsId(const QString& customsId);
    void setLocationId(const QString& locationId);
    void setCustomsName(const QString& customsName);
    void setLocationName(const QString& locationName);
    void setCardLevel(const QString& cardLevel);
    void setCardLevelPercent(int cardLevelPercent);
    void setUptime(int uptime);

    QUrl mUrl;
    manager::MqttClient mClient;
    manager::MqttRoutes mRoutes;
    QString mType;
    State mState = Init;
    QString mReason;
    bool mIsOccupied = false;
    bool mIsBarrierOpen = false;
    QString mSerialNum;
    QString mCustomsId;
    QString mLocationId;
    QString mCustomsName;
    QString mLocationName;
    QString mCardLevel;
    int mCardLevelPercent = 0;
    int mUptime = 0;
};

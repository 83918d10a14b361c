#pragma once

#include "app/Log.h"
#include "deferred/deferreddata.h"
#include "transport/MosquittoClient.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QVector>

#include <memory>

namespace manager {

// The program's MQTT connection: settings stored first and applied at each
// connect, reconnection a retry interval after every loss, a watchdog that drops
// a broker that stops answering, subscriptions remembered and renewed after every
// connection, and request/response calls with time-outs.
class MqttClient : public QObject {
    Q_OBJECT

public:
    explicit MqttClient(QObject* parent = nullptr);
    ~MqttClient() override;

    void setHostname(const QString& hostname) { mHostname = hostname; }
    void setPort(uint port) { mPort = port; }
    void setUsername(const QString& username) { mUsername = username; }
    void setPassword(const QString& password) { mPassword = password; }
    void setRetryMillis(uint millis) { mRetryMillis = millis; }
    void setEncrypted(bool encrypted) { mEncrypted = encrypted; }
    void setCleanSession(bool cleanSession) { mCleanSession = cleanSession; }
    void setClientId(const QString& clientId) { mClientId = clientId; }
    void setKeepAlive(uchar seconds) { mKeepAlive = seconds; }
    void setWillMessage(const QByteArray& message) { mWillMessage = message; }
    void setWillQoS(uchar qos) { mWillQoS = qos; }
    void setWillRetain(bool retain) { mWillRetain = retain; }
    void setWillTopic(const QString& topic) { mWillTopic = topic; }

    bool isConnected() const;

    // Whether a failure text of waitTopic or executeRpc says that the link was
    // down: the client was not connected, or lost the connection before it could
    // listen for the answer. Nothing reached the peer then; a "Timeout" or an
    // "Invalid response" came after the request went out.
    static bool linkDown(const QString& error);

public slots:
    void connect();
    void disconnect();
    void subscribe(const QString& topic, uchar qos = 0);
    bool publish(const QByteArray& data, const QString& topic, uchar qos = 0, bool retain = false);

    // Waits for the first live, non-empty message on topic (an event) and
    // resolves with it as a JSON object;
    // rejects with "Not connected", "Subscription failed", "Timeout" or "Invalid
    // response". msec 0 waits without a time limit.
    Deferred<QJsonValue> waitTopic(const QString& topic, int msec = 3000);
    // Publishes request on topic + "/request/" + rpcId and waits msec for the
    // answer on topic + "/response/" + rpcId.
    Deferred<QJsonValue> executeRpc(const QString& topic, const QString& rpcId, const QJsonObject& request,
                                    int msec = 3000);

signals:
    void connected();
    void disconnected();
    void received(const QByteArray& data, const QByteArray& from);
    // The same message whole, with its retain flag.
    void message(const manager::MqttMessage& message);
    // A message over MosquittoClient::MaxPayloadBytes, dropped unread and
    // logged: its topic and flags without the payload, and the payload's size.
    // Neither received nor message carries it.
    void messageDropped(const manager::MqttMessage& message, int size);
    void error(const QString& error);

private slots:
    void onConnected();
    void onDisconnected();
    void onStateChanged(manager::MosquittoClient::ClientState state);
    void onTimeout();
    void onReconnect();
    void onHoldReleased();
    void onReceived(const manager::MqttMessage& message);
    void onDropped(const manager::MqttMessage& message, int size);
    void onError(manager::MosquittoClient::ClientError error);
    void onPingTimeout();

private:
    struct Wait;

    void initTimer();
    void initClient();
    // How long a broker may stay silent, on a connection or on its CONNECT,
    // before the connection is given up; 0 when it is not watched.
    int silenceLimitMsec() const;
    void startPingTimeoutTimer();
    void stopPingTimeoutTimer();
    void doSubscribe(const QString& filter, uchar qos);
    Deferred<QJsonValue> waitFor(const QString& topic, int msec, bool acceptEmpty);
    void onWaitMessage(const QSharedPointer<Wait>& wait, const MqttMessage& message);
    void onWaitTimeout(const QSharedPointer<Wait>& wait);
    void endWait(const QSharedPointer<Wait>& wait);
    bool isRemembered(const QString& filter) const;
    LogTag log() const;

    std::unique_ptr<MosquittoClient> mClient;
    std::unique_ptr<QTimer> mConnectTimer;
    std::unique_ptr<QTimer> mPingTimer;
    // Since the current attempt began: it may outlast one retry interval while
    // its CONNECT waits on the broker.
    QElapsedTimer mConnecting;
    // One entry per filter, with the QoS of its latest subscribe call.
    QVector<QPair<QString, uchar>> mSubscriptions;
    QString mHostname = QStringLiteral("127.0.0.1");
    uint mPort = 1883;
    QString mUsername;
    QString mPassword;
    uint mRetryMillis = 3000;
    bool mEncrypted = false;
    bool mCleanSession = true;
    QString mClientId;
    uchar mKeepAlive = 5;
    QByteArray mWillMessage;
    uchar mWillQoS = 2;
    bool mWillRetain = true;
    QString mWillTopic;
    bool mReconnect = false;
};

} // namespace manager

#pragma once

#include "deferred/deferreddata.h"
#include "transport/MosquittoClient.h"

#include <QByteArray>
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

    void setHostname(const QString& hostname) { m_hostname = hostname; }
    void setPort(uint port) { m_port = port; }
    void setUsername(const QString& username) { m_username = username; }
    void setPassword(const QString& password) { m_password = password; }
    void setRetryMillis(uint millis) { m_retryMillis = millis; }
    void setEncrypted(bool encrypted) { m_encrypted = encrypted; }
    void setCleanSession(bool cleanSession) { m_cleanSession = cleanSession; }
    void setClientId(const QString& clientId) { m_clientId = clientId; }
    void setKeepAlive(uchar seconds) { m_keepAlive = seconds; }
    void setWillMessage(const QByteArray& message) { m_willMessage = message; }
    void setWillQoS(uchar qos) { m_willQoS = qos; }
    void setWillRetain(bool retain) { m_willRetain = retain; }
    void setWillTopic(const QString& topic) { m_willTopic = topic; }

    bool isConnected() const;

public slots:
    void connect();
    void disconnect();
    void subscribe(const QString& topic, uchar qos = 0);
    bool publish(const QByteArray& data, const QString& topic, uchar qos = 0, bool retain = false);

    // Waits for the first message on topic and resolves with it as a JSON object;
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
    void error(const QString& error);

private slots:
    void onConnected();
    void onDisconnected();
    void onStateChanged(manager::MosquittoClient::ClientState state);
    void onTimeout();
    void onReconnect();
    void onReceived(const QByteArray& payload, const QString& topic);
    void onError(manager::MosquittoClient::ClientError error);
    void onPingTimeout();

private:
    struct Wait;

    void initTimer();
    void initClient();
    void startPingTimeoutTimer();
    void stopPingTimeoutTimer();
    void doSubscribe(const QString& filter, uchar qos);
    void onWaitMessage(const QSharedPointer<Wait>& wait, const MqttMessage& message);
    void onWaitTimeout(const QSharedPointer<Wait>& wait);
    void endWait(const QSharedPointer<Wait>& wait);
    bool isRemembered(const QString& filter) const;
    QString tag() const;

    std::unique_ptr<MosquittoClient> m_client;
    std::unique_ptr<QTimer> m_connectTimer;
    std::unique_ptr<QTimer> m_pingTimer;
    // One entry per filter, with the QoS of its latest subscribe call.
    QVector<QPair<QString, uchar>> m_subscriptions;
    QString m_hostname = QStringLiteral("127.0.0.1");
    uint m_port = 1883;
    QString m_username;
    QString m_password;
    uint m_retryMillis = 3000;
    bool m_encrypted = false;
    bool m_cleanSession = true;
    QString m_clientId;
    uchar m_keepAlive = 5;
    QByteArray m_willMessage;
    uchar m_willQoS = 2;
    bool m_willRetain = true;
    QString m_willTopic;
    bool m_reconnect = false;
};

} // namespace manager

#include "transport/MqttClient.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QSharedPointer>

#include <algorithm>
#include <atomic>

namespace manager {

namespace {

// The "default" category, through the category macros: a debug line that is
// filtered out is then never formatted (payloads can be large).
const QLoggingCategory& defaultCategory() {
    return *QLoggingCategory::defaultCategory();
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

// One waitTopic call. The result settles once: the message handler and the
// time-out handler each exchange the flag, and only the first one settles and
// cleans up.
struct MqttClient::Wait {
    Deferred<QJsonValue> result;
    QString topic;
    QPointer<QTimer> timer;
    QMetaObject::Connection message;
    std::atomic<bool> settled{false};
};

MqttClient::MqttClient(QObject* parent)
    : QObject(parent)
    , m_client(new MosquittoClient) {
    qRegisterMetaType<MosquittoClient::ClientState>("ClientState");
    qRegisterMetaType<MosquittoClient::ClientError>("ClientError");
}

MqttClient::~MqttClient() = default;

bool MqttClient::isConnected() const {
    return m_client->state() == MosquittoClient::Connected;
}

QString MqttClient::tag() const {
    return QStringLiteral("[MqttClient][") + m_clientId + QStringLiteral("] ");
}

void MqttClient::connect() {
    qCInfo(defaultCategory).noquote().nospace() << tag() << "Connecting to host";
    m_reconnect = true;
    initTimer();
    initClient();
    if (m_encrypted)
        qCWarning(defaultCategory).noquote().nospace() << tag() << "Encryption not yet supported";
    m_client->connectToHost();
}

void MqttClient::disconnect() {
    qCInfo(defaultCategory).noquote().nospace() << tag() << "Disconnecting from host";
    m_reconnect = false;
    m_client->disconnectFromHost();
}

void MqttClient::initTimer() {
    if (!m_connectTimer) {
        m_connectTimer.reset(new QTimer);
        QObject::connect(m_connectTimer.get(), &QTimer::timeout, this, &MqttClient::onTimeout);
    }
    if (!m_pingTimer) {
        m_pingTimer.reset(new QTimer);
        QObject::connect(m_pingTimer.get(), &QTimer::timeout, this, &MqttClient::onPingTimeout);
    }
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Applying client configuration:";
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Retry interval millis: " << m_retryMillis;
    m_connectTimer->setInterval(int(m_retryMillis));
}

void MqttClient::initClient() {
    MosquittoClient* client = m_client.get();
    // Repeated connect calls must not double the wiring.
    QObject::disconnect(client, nullptr, this, nullptr);
    // The remembered filters are renewed before users hear of the connection: a
    // user that asks its service for data on connection must already be
    // subscribed to the answer, or the answer can go by unheard.
    QObject::connect(client, &MosquittoClient::connected, this, &MqttClient::onConnected);
    QObject::connect(client, &MosquittoClient::connected, this, &MqttClient::connected);
    QObject::connect(client, &MosquittoClient::disconnected, this, &MqttClient::disconnected);
    QObject::connect(client, &MosquittoClient::disconnected, this, &MqttClient::onDisconnected);
    QObject::connect(client, &MosquittoClient::errorChanged, this, &MqttClient::onError);
    QObject::connect(client, &MosquittoClient::stateChanged, this, &MqttClient::onStateChanged);
    QObject::connect(client, &MosquittoClient::messageReceived, this, &MqttClient::onReceived);
    QObject::connect(client, &MosquittoClient::pingResponseReceived, this,
                     &MqttClient::startPingTimeoutTimer);

    // The password is never logged.
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Applying client configuration:";
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Hostname: " << m_hostname;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Port    : " << m_port;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Username: " << m_username;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "CleanSession: " << boolText(m_cleanSession);
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Client Id   : " << m_clientId;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Keepalive   : " << int(m_keepAlive);
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Will Message: " << m_willMessage;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Will QoS    : " << int(m_willQoS);
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Will Retain : " << boolText(m_willRetain);
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Will Topic  : " << m_willTopic;

    client->setHostname(m_hostname);
    client->setPort(quint16(m_port));
    client->setUsername(m_username);
    client->setPassword(m_password);
    client->setCleanSession(m_cleanSession);
    client->setClientId(m_clientId);
    client->setKeepAlive(m_keepAlive);
    client->setWillMessage(m_willMessage);
    client->setWillQoS(m_willQoS);
    client->setWillRetain(m_willRetain);
    client->setWillTopic(m_willTopic);
}

void MqttClient::onStateChanged(MosquittoClient::ClientState state) {
    switch (state) {
    case MosquittoClient::Connecting:
        qCDebug(defaultCategory).noquote().nospace() << tag() << "State is Connecting.";
        m_connectTimer->start();
        break;
    case MosquittoClient::Connected:
        qCDebug(defaultCategory).noquote().nospace() << tag() << "State is Connected.";
        m_connectTimer->stop();
        startPingTimeoutTimer();
        break;
    case MosquittoClient::Disconnected:
        qCDebug(defaultCategory).noquote().nospace() << tag() << "State is Disconnected.";
        QTimer::singleShot(int(m_retryMillis), this, &MqttClient::onReconnect);
        stopPingTimeoutTimer();
        break;
    }
}

// Bounds an attempt to the retry interval; finds nothing to close while
// disconnected.
void MqttClient::onTimeout() {
    m_client->closeTransport();
}

void MqttClient::onReconnect() {
    if (m_reconnect && m_client->state() == MosquittoClient::Disconnected)
        connect();
}

void MqttClient::startPingTimeoutTimer() {
    // Keep-alive 0 means no pings, so no answers to wait for: no watchdog.
    const int interval = int(m_client->keepAlive()) * 2000;
    if (interval == 0 || !m_pingTimer)
        return;
    m_pingTimer->setSingleShot(true);
    m_pingTimer->setInterval(interval);
    m_pingTimer->start();
    qCDebug(defaultCategory).noquote().nospace()
        << tag() << QStringLiteral("Started ping timeout timer : %1 msec").arg(interval);
}

void MqttClient::stopPingTimeoutTimer() {
    if (!m_pingTimer || !m_pingTimer->isActive())
        return;
    m_pingTimer->stop();
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Stopped ping timeout timer";
}

void MqttClient::onPingTimeout() {
    qCCritical(defaultCategory).noquote().nospace()
        << tag() << "ERROR: Communication with broker timed out. Disconnecting.";
    m_client->disconnectFromHost();
}

void MqttClient::onConnected() {
    qCInfo(defaultCategory).noquote().nospace() << tag() << "Connected to broker " << m_hostname;
    // By index: an error slot may subscribe and grow the list meanwhile.
    for (int i = 0; i < m_subscriptions.size() && isConnected(); ++i) {
        const QPair<QString, uchar> entry = m_subscriptions.at(i);
        doSubscribe(entry.first, entry.second);
    }
}

void MqttClient::onDisconnected() {
    qCInfo(defaultCategory).noquote().nospace() << tag() << "Disconnected from broker " << m_hostname;
}

// A filter is remembered once; subscribing it again only updates its QoS. Users
// that subscribe from their connected handlers would otherwise add an entry at
// every reconnection.
void MqttClient::subscribe(const QString& topic, uchar qos) {
    const auto it =
        std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
                     [&topic](const QPair<QString, uchar>& entry) { return entry.first == topic; });
    if (it != m_subscriptions.end())
        it->second = qos;
    else
        m_subscriptions.append(qMakePair(topic, qos));
    if (isConnected())
        doSubscribe(topic, qos);
}

void MqttClient::doSubscribe(const QString& filter, uchar qos) {
    qCInfo(defaultCategory).noquote().nospace()
        << tag() << "Subscribing to '" << filter << "' with QoS = " << int(qos);
    if (!m_client->subscribe(filter, qos))
        emit error(QStringLiteral("Subscription to ") + filter + QStringLiteral(" failed."));
}

bool MqttClient::isRemembered(const QString& filter) const {
    return std::any_of(m_subscriptions.cbegin(), m_subscriptions.cend(),
                       [&filter](const QPair<QString, uchar>& entry) { return entry.first == filter; });
}

bool MqttClient::publish(const QByteArray& data, const QString& topic, uchar qos, bool retain) {
    if (!isConnected())
        return false;
    qCDebug(defaultCategory).noquote().nospace()
        << tag() << "Publishing to topic '" << topic << "' with Qos = " << int(qos)
        << " and Retain = " << boolText(retain) << ":\n"
        << data;
    if (m_client->publish(topic, data, qos, retain) == -1) {
        emit error(QStringLiteral("Publish to ") + topic + QStringLiteral(" failed."));
        return false;
    }
    return true;
}

void MqttClient::onReceived(const QByteArray& payload, const QString& topic) {
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Received on topic: " << topic << "\n"
                                                 << payload;
    emit received(payload, topic.toUtf8());
}

void MqttClient::onError(MosquittoClient::ClientError clientError) {
    QString text;
    switch (clientError) {
    case MosquittoClient::NoError:
        return;
    case MosquittoClient::InvalidProtocolVersion:
        text = QStringLiteral("Invalid protocol version: ") + QString::number(m_client->protocolVersion()) +
               QStringLiteral(". Broker does not accept a connection using the specified protocol version.");
        break;
    case MosquittoClient::IdRejected:
        text = QStringLiteral("Id rejected: ") + m_client->clientId() +
               QStringLiteral(". The client ID is malformed. This might be related to its length.");
        break;
    case MosquittoClient::ServerUnavailable:
        text = QStringLiteral("Server unavailable: ") + m_client->hostname() + QStringLiteral(":") +
               QString::number(m_client->port()) +
               QStringLiteral(". The network connection has been established, but the service is unavailable "
                              "on the broker side.");
        break;
    case MosquittoClient::BadUsernameOrPassword:
        text = QStringLiteral("Bad username or password. The data in the username or password is malformed.");
        break;
    case MosquittoClient::NotAuthorized:
        text = QStringLiteral("Not authorized: ") + m_client->clientId() +
               QStringLiteral(". The client is not authorized to connect.");
        break;
    case MosquittoClient::TransportInvalid:
        text = QStringLiteral("Transport invalid: The underlying transport caused an error. For example, the "
                              "connection might have been interrupted unexpectedly.");
        break;
    case MosquittoClient::ProtocolViolation:
        text = QStringLiteral("Protocol violation:The client encountered a protocol violation, and therefore "
                              "closed the connection.");
        break;
    default:
        text = QStringLiteral("Unknown error.");
        break;
    }
    qCWarning(defaultCategory).noquote().nospace() << tag() << text;
    emit error(QStringLiteral("Mqtt client error"));
}

Deferred<QJsonValue> MqttClient::waitTopic(const QString& topic, int msec) {
    Deferred<QJsonValue> result;
    if (!isConnected()) {
        result.reject(QJsonValue(QStringLiteral("Not connected")));
        return result;
    }
    // Straight on the connection: a wait's subscription is not remembered.
    MosquittoSubscription* subscription = m_client->subscribe(topic, 1);
    if (!subscription) {
        result.reject(QJsonValue(QStringLiteral("Subscription failed")));
        return result;
    }

    auto wait = QSharedPointer<Wait>::create();
    wait->result = result;
    wait->topic = topic;
    wait->message = QObject::connect(
        subscription, &MosquittoSubscription::messageReceived, subscription,
        [this, wait](const MqttMessage& message) { onWaitMessage(wait, message); }, Qt::DirectConnection);
    if (msec > 0) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(msec);
        QObject::connect(
            timer, &QTimer::timeout, timer, [this, wait] { onWaitTimeout(wait); }, Qt::DirectConnection);
        wait->timer = timer;
        timer->start();
    }
    return result;
}

void MqttClient::onWaitMessage(const QSharedPointer<Wait>& wait, const MqttMessage& message) {
    // More messages can arrive before the broker confirms the unsubscription, or
    // after the time-out: the wait is over and its timer may be gone already.
    if (wait->settled.exchange(true))
        return;
    endWait(wait);

    QByteArray payload = message.payload;
    const int nul = payload.indexOf('\0');
    if (nul >= 0)
        payload.truncate(nul);
    QString text = QString::fromUtf8(payload);
    if (text.isEmpty())
        text = QStringLiteral("{}");
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (document.isObject())
        wait->result.resolve(QJsonValue(document.object()));
    else
        wait->result.reject(QJsonValue(QStringLiteral("Invalid response")));
}

void MqttClient::onWaitTimeout(const QSharedPointer<Wait>& wait) {
    if (wait->settled.exchange(true))
        return;
    endWait(wait);
    wait->result.reject(QJsonValue(QStringLiteral("Timeout")));
}

void MqttClient::endWait(const QSharedPointer<Wait>& wait) {
    QObject::disconnect(wait->message);
    if (wait->timer) {
        wait->timer->stop();
        wait->timer->deleteLater();
    }
    // The waited filter itself is dropped (for a plain topic it is the topic the
    // message came on). A filter that a user also subscribed for good stays: the
    // broker keeps one subscription per filter, and dropping it would cut that
    // user off until the next reconnection.
    if (!isRemembered(wait->topic))
        m_client->unsubscribe(wait->topic);
}

Deferred<QJsonValue> MqttClient::executeRpc(const QString& topic, const QString& rpcId,
                                            const QJsonObject& request, int msec) {
    Deferred<QJsonValue> result;
    const QString requestTopic = topic + QStringLiteral("/request/") + rpcId;
    const QString responseTopic = topic + QStringLiteral("/response/") + rpcId;
    const QByteArray payload = QJsonDocument(request).toJson(QJsonDocument::Compact);

    // Armed before the request goes out, so that no answer can come first.
    waitTopic(responseTopic, msec)
        .fail([this, result](QJsonValue value) {
            qCCritical(defaultCategory).noquote().nospace() << tag() << "[RPC] ERROR : " << value.toString();
            result.reject(value);
        })
        .done([this, result, responseTopic](QJsonValue value) {
            qCDebug(defaultCategory).noquote().nospace() << tag() << "[RPC] Received : " << responseTopic;
            qCDebug(defaultCategory).noquote().nospace() << tag() << "[RPC] Data     : " << value;
            result.resolve(value);
        });

    qCDebug(defaultCategory).noquote().nospace() << tag() << "[RPC] Sending : " << requestTopic;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "[RPC] Data    : " << payload;
    // A request that does not go out ends in "Timeout".
    m_client->publish(requestTopic, payload, 1, false);
    return result;
}

} // namespace manager

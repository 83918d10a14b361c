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
    , mClient(new MosquittoClient) {
    qRegisterMetaType<MosquittoClient::ClientState>("ClientState");
    qRegisterMetaType<MosquittoClient::ClientError>("ClientError");
}

MqttClient::~MqttClient() = default;

bool MqttClient::isConnected() const {
    return mClient->state() == MosquittoClient::Connected;
}

QString MqttClient::tag() const {
    return QStringLiteral("[MqttClient][") + mClientId + QStringLiteral("] ");
}

void MqttClient::connect() {
    qCInfo(defaultCategory).noquote().nospace() << tag() << "Connecting to host";
    mReconnect = true;
    initTimer();
    initClient();
    if (mEncrypted)
        qCWarning(defaultCategory).noquote().nospace() << tag() << "Encryption not yet supported";
    mClient->connectToHost();
}

void MqttClient::disconnect() {
    qCInfo(defaultCategory).noquote().nospace() << tag() << "Disconnecting from host";
    mReconnect = false;
    mClient->disconnectFromHost();
}

void MqttClient::initTimer() {
    if (!mConnectTimer) {
        mConnectTimer.reset(new QTimer);
        QObject::connect(mConnectTimer.get(), &QTimer::timeout, this, &MqttClient::onTimeout);
    }
    if (!mPingTimer) {
        mPingTimer.reset(new QTimer);
        QObject::connect(mPingTimer.get(), &QTimer::timeout, this, &MqttClient::onPingTimeout);
    }
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Applying client configuration:";
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Retry interval millis: " << mRetryMillis;
    mConnectTimer->setInterval(int(mRetryMillis));
}

void MqttClient::initClient() {
    MosquittoClient* client = mClient.get();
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
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Hostname: " << mHostname;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Port    : " << mPort;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Username: " << mUsername;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "CleanSession: " << boolText(mCleanSession);
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Client Id   : " << mClientId;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Keepalive   : " << int(mKeepAlive);
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Will Message: " << mWillMessage;
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Will QoS    : " << int(mWillQoS);
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Will Retain : " << boolText(mWillRetain);
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Will Topic  : " << mWillTopic;

    client->setHostname(mHostname);
    client->setPort(quint16(mPort));
    client->setUsername(mUsername);
    client->setPassword(mPassword);
    client->setCleanSession(mCleanSession);
    client->setClientId(mClientId);
    client->setKeepAlive(mKeepAlive);
    client->setWillMessage(mWillMessage);
    client->setWillQoS(mWillQoS);
    client->setWillRetain(mWillRetain);
    client->setWillTopic(mWillTopic);
}

void MqttClient::onStateChanged(MosquittoClient::ClientState state) {
    switch (state) {
    case MosquittoClient::Connecting:
        qCDebug(defaultCategory).noquote().nospace() << tag() << "State is Connecting.";
        mConnectTimer->start();
        break;
    case MosquittoClient::Connected:
        qCDebug(defaultCategory).noquote().nospace() << tag() << "State is Connected.";
        mConnectTimer->stop();
        startPingTimeoutTimer();
        break;
    case MosquittoClient::Disconnected:
        qCDebug(defaultCategory).noquote().nospace() << tag() << "State is Disconnected.";
        QTimer::singleShot(int(mRetryMillis), this, &MqttClient::onReconnect);
        stopPingTimeoutTimer();
        break;
    }
}

// Bounds an attempt to the retry interval; finds nothing to close while
// disconnected.
void MqttClient::onTimeout() {
    mClient->closeTransport();
}

void MqttClient::onReconnect() {
    if (mReconnect && mClient->state() == MosquittoClient::Disconnected)
        connect();
}

void MqttClient::startPingTimeoutTimer() {
    // Keep-alive 0 means no pings, so no answers to wait for: no watchdog.
    const int interval = int(mClient->keepAlive()) * 2000;
    if (interval == 0 || !mPingTimer)
        return;
    mPingTimer->setSingleShot(true);
    mPingTimer->setInterval(interval);
    mPingTimer->start();
    qCDebug(defaultCategory).noquote().nospace()
        << tag() << QStringLiteral("Started ping timeout timer : %1 msec").arg(interval);
}

void MqttClient::stopPingTimeoutTimer() {
    if (!mPingTimer || !mPingTimer->isActive())
        return;
    mPingTimer->stop();
    qCDebug(defaultCategory).noquote().nospace() << tag() << "Stopped ping timeout timer";
}

void MqttClient::onPingTimeout() {
    qCCritical(defaultCategory).noquote().nospace()
        << tag() << "ERROR: Communication with broker timed out. Disconnecting.";
    mClient->disconnectFromHost();
}

void MqttClient::onConnected() {
    qCInfo(defaultCategory).noquote().nospace() << tag() << "Connected to broker " << mHostname;
    // By index: an error slot may subscribe and grow the list meanwhile.
    for (int i = 0; i < mSubscriptions.size() && isConnected(); ++i) {
        const QPair<QString, uchar> entry = mSubscriptions.at(i);
        doSubscribe(entry.first, entry.second);
    }
}

void MqttClient::onDisconnected() {
    qCInfo(defaultCategory).noquote().nospace() << tag() << "Disconnected from broker " << mHostname;
}

// A filter is remembered once; subscribing it again only updates its QoS. Users
// that subscribe from their connected handlers would otherwise add an entry at
// every reconnection.
void MqttClient::subscribe(const QString& topic, uchar qos) {
    const auto it =
        std::find_if(mSubscriptions.begin(), mSubscriptions.end(),
                     [&topic](const QPair<QString, uchar>& entry) { return entry.first == topic; });
    if (it != mSubscriptions.end())
        it->second = qos;
    else
        mSubscriptions.append(qMakePair(topic, qos));
    if (isConnected())
        doSubscribe(topic, qos);
}

void MqttClient::doSubscribe(const QString& filter, uchar qos) {
    qCInfo(defaultCategory).noquote().nospace()
        << tag() << "Subscribing to '" << filter << "' with QoS = " << int(qos);
    if (!mClient->subscribe(filter, qos))
        emit error(QStringLiteral("Subscription to ") + filter + QStringLiteral(" failed."));
}

bool MqttClient::isRemembered(const QString& filter) const {
    return std::any_of(mSubscriptions.cbegin(), mSubscriptions.cend(),
                       [&filter](const QPair<QString, uchar>& entry) { return entry.first == filter; });
}

bool MqttClient::publish(const QByteArray& data, const QString& topic, uchar qos, bool retain) {
    if (!isConnected())
        return false;
    qCDebug(defaultCategory).noquote().nospace()
        << tag() << "Publishing to topic '" << topic << "' with Qos = " << int(qos)
        << " and Retain = " << boolText(retain) << ":\n"
        << data;
    if (mClient->publish(topic, data, qos, retain) == -1) {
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
        text = QStringLiteral("Invalid protocol version: ") + QString::number(mClient->protocolVersion()) +
               QStringLiteral(". Broker does not accept a connection using the specified protocol version.");
        break;
    case MosquittoClient::IdRejected:
        text = QStringLiteral("Id rejected: ") + mClient->clientId() +
               QStringLiteral(". The client ID is malformed. This might be related to its length.");
        break;
    case MosquittoClient::ServerUnavailable:
        text = QStringLiteral("Server unavailable: ") + mClient->hostname() + QStringLiteral(":") +
               QString::number(mClient->port()) +
               QStringLiteral(". The network connection has been established, but the service is unavailable "
                              "on the broker side.");
        break;
    case MosquittoClient::BadUsernameOrPassword:
        text = QStringLiteral("Bad username or password. The data in the username or password is malformed.");
        break;
    case MosquittoClient::NotAuthorized:
        text = QStringLiteral("Not authorized: ") + mClient->clientId() +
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
    MosquittoSubscription* subscription = mClient->subscribe(topic, 1);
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
        mClient->unsubscribe(wait->topic);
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
    mClient->publish(requestTopic, payload, 1, false);
    return result;
}

} // namespace manager

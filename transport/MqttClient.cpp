#include "transport/MqttClient.h"

#include "app/Utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSharedPointer>

#include <algorithm>
#include <atomic>

namespace {

const QString NotConnected = QStringLiteral("Not connected");
const QString SubscriptionFailed = QStringLiteral("Subscription failed");

} // namespace

namespace manager {

// One waitTopic call. The result settles once: the message handler and the
// time-out handler each exchange the flag, and only the first one settles and
// cleans up.
struct MqttClient::Wait {
    Deferred<QJsonValue> result;
    QString topic;
    QPointer<QTimer> timer;
    // An answer may be empty; an event may not.
    bool acceptEmpty = false;
    QMetaObject::Connection message;
    std::atomic<bool> settled{false};
};

MqttClient::MqttClient(QObject* parent)
    : QObject(parent)
    , mClient(new MosquittoClient) {
    qRegisterMetaType<MosquittoClient::ClientState>("ClientState");
    qRegisterMetaType<MosquittoClient::ClientError>("ClientError");
    qRegisterMetaType<MqttMessage>("manager::MqttMessage");
}

MqttClient::~MqttClient() = default;

bool MqttClient::isConnected() const {
    return mClient->state() == MosquittoClient::Connected;
}

bool MqttClient::linkDown(const QString& error) {
    return error == NotConnected || error == SubscriptionFailed;
}

LogTag MqttClient::log() const {
    return LogTag("MqttClient", mClientId);
}

void MqttClient::connect() {
    log().info() << "Connecting to host";
    mReconnect = true;
    initTimer();
    initClient();
    // New settings end the attempt in progress at once: its CONNECT, which may
    // be kept waiting for the broker's answer, carries the old ones (a session
    // would come up with the old will, id or login, or at the old address).
    // The new attempt opens its connection once the broker has read the old
    // one's DISCONNECT.
    if (mClient->state() == MosquittoClient::Connecting && mClient->settingsChanged())
        mClient->closeTransport();
    if (mEncrypted)
        log().warning() << "Encryption not yet supported";
    mClient->connectToHost();
}

void MqttClient::disconnect() {
    log().info() << "Disconnecting from host";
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
        // Before the connection's own check, which gives up a broker silent
        // not much longer (MosquittoClient): to the millisecond.
        mPingTimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(mPingTimer.get(), &QTimer::timeout, this, &MqttClient::onPingTimeout);
    }
    log().debug() << "Applying client configuration:";
    log().debug() << "Retry interval millis: " << mRetryMillis;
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
    QObject::connect(client, &MosquittoClient::messageDropped, this, &MqttClient::onDropped);
    QObject::connect(client, &MosquittoClient::pingResponseReceived, this,
                     &MqttClient::startPingTimeoutTimer);
    QObject::connect(client, &MosquittoClient::holdReleased, this, &MqttClient::onHoldReleased);

    // The password is never logged.
    log().debug() << "Applying client configuration:";
    log().debug() << "Hostname: " << Utils::loggable(mHostname);
    log().debug() << "Port    : " << mPort;
    log().debug() << "Username: " << Utils::loggable(mUsername);
    log().debug() << "CleanSession: " << Utils::boolText(mCleanSession);
    log().debug() << "Client Id   : " << Utils::loggable(mClientId);
    log().debug() << "Keepalive   : " << int(mKeepAlive);
    log().debug() << "Will Message: " << mWillMessage;
    log().debug() << "Will QoS    : " << int(mWillQoS);
    log().debug() << "Will Retain : " << Utils::boolText(mWillRetain);
    log().debug() << "Will Topic  : " << mWillTopic;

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
        log().debug() << "State is Connecting.";
        mConnecting.start();
        mConnectTimer->start();
        break;
    case MosquittoClient::Connected:
        log().debug() << "State is Connected.";
        mConnectTimer->stop();
        startPingTimeoutTimer();
        break;
    case MosquittoClient::Disconnected:
        log().debug() << "State is Disconnected.";
        QTimer::singleShot(int(mRetryMillis), this, &MqttClient::onReconnect);
        stopPingTimeoutTimer();
        break;
    }
}

// Bounds an attempt to the retry interval; finds nothing to close while
// disconnected. An answer already waiting when the time is up counts.
//
// A CONNECT that is with the broker over a live connection is not given up at
// the retry interval: a frozen or overloaded broker takes up every connection
// it has accepted once it runs again, and a second CONNECT of the same client
// id beside the first makes it drop one for the other, the live link included,
// and publish the will of whichever goes without a word. The attempt keeps its
// one connection, and takes the session if the answer comes, for as long as
// the watchdog lets a connected broker stay silent (twice the keep-alive): long
// enough for a broker held up for a moment, bounded for one that lost the
// packet. It is then closed with DISCONNECT and the next attempt opens a fresh
// connection once the broker has closed this one, having read the DISCONNECT
// first. Without keep-alive nothing bounds the wait, so each attempt ends its
// connection. Disconnecting, new settings or the client's end still close it
// at once.
void MqttClient::onTimeout() {
    if (mClient->state() != MosquittoClient::Connecting)
        return;
    QPointer<MqttClient> self(this);
    mClient->readArrived();
    if (!self || mClient->state() != MosquittoClient::Connecting)
        return;
    // Nothing has gone out yet: ending the attempt would only start another
    // that waits the same way.
    if (mClient->awaitingClose()) {
        log().info() << "Waiting for the broker to close the connection given up before opening another";
        return;
    }
    if (mClient->lookingUp())
        log().warning() << QStringLiteral("No answer to the lookup of the broker's host name within %1 msec")
                               .arg(mRetryMillis);
    else if (mClient->openingConnection())
        log().warning() << QStringLiteral("No TCP connection to the broker within %1 msec").arg(mRetryMillis);
    else
        log().warning() << QStringLiteral("No answer from the broker within %1 msec").arg(mRetryMillis);
    if (mClient->connectPending()) {
        const qint64 waited = mConnecting.elapsed();
        const int limit = silenceLimitMsec();
        if (waited < limit) {
            log().info() << QStringLiteral("Connection kept waiting for the broker's answer (%1 of %2 msec)")
                                .arg(waited)
                                .arg(limit);
            return;
        }
        if (limit > 0)
            log().warning()
                << QStringLiteral("No answer on the kept connection within %1 msec, closing it").arg(limit);
    }
    mClient->closeTransport();
}

// The attempt's time starts when its connection is opened: the wait for the
// connection given up before is not the broker's to answer, and a tick just
// after the opening would give it up before it could report back.
void MqttClient::onHoldReleased() {
    mConnecting.start();
    mConnectTimer->start();
}

void MqttClient::onReconnect() {
    if (mReconnect && mClient->state() == MosquittoClient::Disconnected)
        connect();
}

// Keep-alive 0 means no pings, so no answers to wait for: no watchdog.
int MqttClient::silenceLimitMsec() const {
    return int(mClient->keepAlive()) * 2000;
}

void MqttClient::startPingTimeoutTimer() {
    const int interval = silenceLimitMsec();
    if (interval == 0 || !mPingTimer)
        return;
    mPingTimer->setSingleShot(true);
    mPingTimer->setInterval(interval);
    mPingTimer->start();
    log().debug() << QStringLiteral("Started ping timeout timer : %1 msec").arg(interval);
}

void MqttClient::stopPingTimeoutTimer() {
    if (!mPingTimer || !mPingTimer->isActive())
        return;
    mPingTimer->stop();
    log().debug() << "Stopped ping timeout timer";
}

void MqttClient::onPingTimeout() {
    log().critical() << "ERROR: Communication with broker timed out. Disconnecting.";
    mClient->disconnectFromHost();
}

void MqttClient::onConnected() {
    log().info() << "Connected to broker " << Utils::loggable(mHostname);
    // By index: an error slot may subscribe and grow the list meanwhile.
    for (int i = 0; i < mSubscriptions.size() && isConnected(); ++i) {
        const QPair<QString, uchar> entry = mSubscriptions.at(i);
        doSubscribe(entry.first, entry.second);
    }
}

void MqttClient::onDisconnected() {
    log().info() << "Disconnected from broker " << Utils::loggable(mHostname);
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
    log().info() << "Subscribing to '" << Utils::loggable(filter) << "' with QoS = " << int(qos);
    if (!mClient->subscribe(filter, qos))
        emit error(QStringLiteral("Subscription to ") + Utils::loggable(filter) + QStringLiteral(" failed."));
}

bool MqttClient::isRemembered(const QString& filter) const {
    return std::any_of(mSubscriptions.cbegin(), mSubscriptions.cend(),
                       [&filter](const QPair<QString, uchar>& entry) { return entry.first == filter; });
}

bool MqttClient::publish(const QByteArray& data, const QString& topic, uchar qos, bool retain) {
    if (!isConnected())
        return false;
    // Looked through only when debug lines go somewhere.
    if (LogTag::debugEnabled())
        log().debug() << "Publishing to topic '" << Utils::loggable(topic) << "' with Qos = " << int(qos)
                      << " and Retain = " << Utils::boolText(retain) << ":\n"
                      << Utils::shownPayload(data, Utils::PayloadSource::Own);
    if (mClient->publish(topic, data, qos, retain) == -1) {
        emit error(QStringLiteral("Publish to ") + Utils::loggable(topic) + QStringLiteral(" failed."));
        return false;
    }
    return true;
}

void MqttClient::onReceived(const MqttMessage& incoming) {
    if (LogTag::debugEnabled())
        log().debug() << "Received on topic: " << Utils::loggable(incoming.topic) << "\n"
                      << Utils::shownPayload(incoming.payload);
    // A slot may delete this client (or the link that owns it).
    QPointer<MqttClient> self(this);
    emit received(incoming.payload, incoming.topic.toUtf8());
    if (self)
        emit message(incoming);
}

void MqttClient::onDropped(const MqttMessage& dropped, int size) {
    log().warning() << "WARN: Message too large, dropped : " << Utils::loggable(dropped.topic) << " (" << size
                    << " bytes, at most " << MosquittoClient::MaxPayloadBytes << ")";
    emit messageDropped(dropped, size);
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
        // Given up before the broker was reached: the library says why.
        text = mClient->errorString().isEmpty() ? QStringLiteral("Unknown error.")
                                                : Utils::loggable(mClient->errorString());
        break;
    }
    log().warning() << text;
    const bool lost =
        clientError == MosquittoClient::TransportInvalid || clientError == MosquittoClient::ProtocolViolation;
    if (lost && !mClient->errorString().isEmpty())
        log().warning() << "Reason : " << Utils::loggable(mClient->errorString());
    emit error(QStringLiteral("Mqtt client error"));
}

Deferred<QJsonValue> MqttClient::waitTopic(const QString& topic, int msec) {
    return waitFor(topic, msec, false);
}

Deferred<QJsonValue> MqttClient::waitFor(const QString& topic, int msec, bool acceptEmpty) {
    Deferred<QJsonValue> result;
    if (!isConnected()) {
        result.reject(QJsonValue(NotConnected));
        return result;
    }
    // Straight on the connection: a wait's subscription is not remembered.
    MosquittoSubscription* subscription = mClient->subscribe(topic, 1);
    if (!subscription) {
        result.reject(QJsonValue(SubscriptionFailed));
        return result;
    }

    auto wait = QSharedPointer<Wait>::create();
    wait->result = result;
    wait->topic = topic;
    wait->acceptEmpty = acceptEmpty;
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
    if (wait->settled.load())
        return;
    // An answer is never retained. Request ids count from 1 again at every start,
    // so a message the broker kept on this topic belongs to an earlier run and
    // would settle the new request before its service answered.
    if (message.retain) {
        log().warning() << "WARN: Ignoring retained message on " << Utils::loggable(message.topic)
                        << " while waiting for an answer";
        return;
    }
    const Utils::JsonPayload answer = Utils::readJsonObject(message.payload);
    // Clearing a retained message sends an empty one: no event happened.
    if (answer.empty && !wait->acceptEmpty) {
        log().warning() << "WARN: Ignoring empty message on " << Utils::loggable(message.topic)
                        << " while waiting";
        return;
    }
    // More messages can arrive before the broker confirms the unsubscription, or
    // after the time-out: the wait is over and its timer may be gone already.
    if (wait->settled.exchange(true))
        return;
    endWait(wait);

    if (answer.ok())
        wait->result.resolve(QJsonValue(answer.object));
    else
        wait->result.reject(QJsonValue(QStringLiteral("Invalid response")));
}

void MqttClient::onWaitTimeout(const QSharedPointer<Wait>& wait) {
    if (wait->settled.load())
        return;
    // The answer may be waiting unread behind a busy event loop.
    QPointer<MqttClient> self(this);
    mClient->readArrived();
    if (!self || wait->settled.exchange(true))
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
    waitFor(responseTopic, msec, true)
        .fail(this,
              [this, result](QJsonValue value) {
                  log().critical() << "[RPC] ERROR : " << Utils::loggable(value.toString());
                  result.reject(value);
              })
        .done(this, [this, result, responseTopic](QJsonValue value) {
            log().debug() << "[RPC] Received : " << Utils::loggable(responseTopic);
            if (LogTag::debugEnabled())
                log().debug() << "[RPC] Data     : " << Utils::shownJson(value);
            result.resolve(value);
        });

    log().debug() << "[RPC] Sending : " << Utils::loggable(requestTopic);
    if (LogTag::debugEnabled())
        log().debug() << "[RPC] Data    : " << Utils::shownPayload(payload, Utils::PayloadSource::Own);
    // A request that does not go out ends in "Timeout".
    mClient->publish(requestTopic, payload, 1, false);
    return result;
}

} // namespace manager

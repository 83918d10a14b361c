#include "transport/MosquittoClient.h"

#include <QSocketNotifier>

#include <mosquitto.h>

#include <algorithm>

namespace manager {

namespace {

void initLibrary() {
    static const int rc = mosquitto_lib_init();
    Q_UNUSED(rc)
}

// The library sends its keep-alive pings from its housekeeping call, which looks
// at whole seconds.
constexpr int HousekeepingMsec = 1000;

// The library refuses keep-alive periods from 1 to 4 seconds.
constexpr quint16 MinimumKeepAlive = 5;

MosquittoClient::ClientError connackError(int code) {
    switch (code) {
    case 1:
        return MosquittoClient::InvalidProtocolVersion;
    case 2:
        return MosquittoClient::IdRejected;
    case 3:
        return MosquittoClient::ServerUnavailable;
    case 4:
        return MosquittoClient::BadUsernameOrPassword;
    case 5:
        return MosquittoClient::NotAuthorized;
    default:
        return MosquittoClient::UnknownError;
    }
}

MosquittoClient::ClientError lossError(int rc) {
    switch (rc) {
    case MOSQ_ERR_SUCCESS:
        return MosquittoClient::NoError;
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_DUPLICATE_PROPERTY:
        return MosquittoClient::ProtocolViolation;
    default:
        return MosquittoClient::TransportInvalid;
    }
}

} // namespace

MosquittoClient::MosquittoClient(QObject* parent)
    : QObject(parent) {
    initLibrary();
    m_housekeeping.setInterval(HousekeepingMsec);
    QObject::connect(&m_housekeeping, &QTimer::timeout, this, &MosquittoClient::onHousekeeping);
}

MosquittoClient::~MosquittoClient() {
    if (m_lookupId != -1)
        QHostInfo::abortHostLookup(m_lookupId);
    // The notifiers go before the library closes the socket they watch.
    delete m_readNotifier;
    delete m_writeNotifier;
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

void MosquittoClient::setKeepAlive(quint16 seconds) {
    m_keepAlive = (seconds > 0 && seconds < MinimumKeepAlive) ? MinimumKeepAlive : seconds;
}

int MosquittoClient::protocolVersion() const {
    return MQTT_PROTOCOL_V311;
}

void MosquittoClient::connectToHost() {
    if (m_state != Disconnected)
        return;
    m_error = NoError;
    const quint64 attempt = ++m_attempt;
    setState(Connecting);
    if (attempt != m_attempt)
        return;

    // The library would resolve a name with a blocking getaddrinfo(): it only
    // ever gets an address.
    QHostAddress address;
    if (address.setAddress(m_hostname)) {
        QMetaObject::invokeMethod(
            this,
            [this, attempt, address] {
                if (attempt == m_attempt)
                    startSession(address);
            },
            Qt::QueuedConnection);
        return;
    }
    m_lookupId = QHostInfo::lookupHost(m_hostname, this,
                                       [this, attempt](const QHostInfo& info) { onLookedUp(info, attempt); });
}

void MosquittoClient::onLookedUp(const QHostInfo& info, quint64 attempt) {
    if (attempt != m_attempt)
        return;
    m_lookupId = -1;
    const QList<QHostAddress> addresses = info.addresses();
    if (info.error() != QHostInfo::NoError || addresses.isEmpty()) {
        finish(TransportInvalid);
        return;
    }
    // "localhost" may list ::1 first while the broker listens on IPv4 only.
    const auto ipv4 = std::find_if(addresses.cbegin(), addresses.cend(), [](const QHostAddress& a) {
        return a.protocol() == QAbstractSocket::IPv4Protocol;
    });
    startSession(ipv4 != addresses.cend() ? *ipv4 : addresses.first());
}

void MosquittoClient::startSession(const QHostAddress& address) {
    const QByteArray id = m_clientId.toUtf8();
    m_mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), m_cleanSession, this);
    if (!m_mosq) {
        // The only refusal left here: a session to keep needs an id to keep it under.
        finish(id.isEmpty() && !m_cleanSession ? IdRejected : UnknownError);
        return;
    }
    mosquitto_connect_callback_set(m_mosq, &MosquittoClient::onConnectCallback);
    mosquitto_disconnect_callback_set(m_mosq, &MosquittoClient::onDisconnectCallback);
    mosquitto_message_callback_set(m_mosq, &MosquittoClient::onMessageCallback);
    mosquitto_subscribe_callback_set(m_mosq, &MosquittoClient::onSubscribeCallback);
    mosquitto_unsubscribe_callback_set(m_mosq, &MosquittoClient::onUnsubscribeCallback);
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Without it each small packet waits for Nagle's algorithm and a QoS 1 round
    // trip takes tens of milliseconds instead of a fraction of one.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);

    // MQTT allows no password without a user name.
    if (!m_username.isEmpty()) {
        const QByteArray user = m_username.toUtf8();
        const QByteArray password = m_password.toUtf8();
        mosquitto_username_pw_set(m_mosq, user.constData(),
                                  m_password.isEmpty() ? nullptr : password.constData());
    }
    if (!m_willTopic.isEmpty()) {
        const QByteArray topic = m_willTopic.toUtf8();
        if (mosquitto_will_set(m_mosq, topic.constData(), m_willMessage.size(), m_willMessage.constData(),
                               m_willQoS, m_willRetain) != MOSQ_ERR_SUCCESS) {
            finish(UnknownError);
            return;
        }
    }

    const QByteArray host = address.toString().toUtf8();
    if (mosquitto_connect_async(m_mosq, host.constData(), m_port, m_keepAlive) != MOSQ_ERR_SUCCESS) {
        finish(TransportInvalid);
        return;
    }
    m_housekeeping.start();
    syncNotifiers();
    if (dispatchEvents())
        checkSessionAlive();
}

void MosquittoClient::disconnectFromHost() {
    if (m_state == Disconnected)
        return;
    // Written at once when the socket takes it, so the broker learns that the
    // will is not wanted before the socket closes.
    if (m_state == Connected && m_mosq)
        mosquitto_disconnect(m_mosq);
    finish(NoError);
}

void MosquittoClient::closeTransport() {
    if (m_state == Disconnected)
        return;
    finish(NoError);
}

MosquittoSubscription* MosquittoClient::subscribe(const QString& filter, quint8 qos) {
    // The library lets an empty filter through, and the broker would drop the
    // connection for it.
    if (m_state != Connected || !m_mosq || qos > 2 || filter.isEmpty())
        return nullptr;
    MosquittoSubscription* subscription = m_byFilter.value(filter);
    const bool reuse = subscription && (subscription->state() == MosquittoSubscription::SubscriptionPending ||
                                        subscription->state() == MosquittoSubscription::Subscribed);
    if (reuse && subscription->qos() == qos)
        return subscription;

    int mid = 0;
    const QByteArray bytes = filter.toUtf8();
    const int rc = mosquitto_subscribe(m_mosq, &mid, bytes.constData(), qos);
    syncNotifiers();
    scheduleDispatch();
    if (rc != MOSQ_ERR_SUCCESS)
        return nullptr;

    if (reuse) {
        subscription->setQos(qos);
    } else {
        if (subscription)
            releaseSubscription(subscription);
        subscription = createSubscription(filter, qos);
    }
    m_subscribing.insert(mid, subscription);
    subscription->setState(MosquittoSubscription::SubscriptionPending);
    return subscription;
}

void MosquittoClient::unsubscribe(const QString& filter) {
    if (m_state != Connected || !m_mosq || filter.isEmpty())
        return;
    int mid = 0;
    const QByteArray bytes = filter.toUtf8();
    const int rc = mosquitto_unsubscribe(m_mosq, &mid, bytes.constData());
    syncNotifiers();
    scheduleDispatch();
    if (rc != MOSQ_ERR_SUCCESS)
        return;
    if (MosquittoSubscription* subscription = m_byFilter.take(filter)) {
        m_unsubscribing.insert(mid, subscription);
        subscription->setState(MosquittoSubscription::UnsubscriptionPending);
    }
}

qint32 MosquittoClient::publish(const QString& topic, const QByteArray& payload, quint8 qos, bool retain) {
    if (m_state != Connected || !m_mosq || topic.isEmpty())
        return -1;
    int mid = 0;
    const QByteArray bytes = topic.toUtf8();
    const int rc =
        mosquitto_publish(m_mosq, &mid, bytes.constData(), payload.size(), payload.constData(), qos, retain);
    syncNotifiers();
    scheduleDispatch();
    if (rc != MOSQ_ERR_SUCCESS)
        return -1;
    return qos == 0 ? 0 : mid;
}

// Library callbacks: they run inside library calls, so they only take note.

void MosquittoClient::onConnectCallback(struct mosquitto*, void* self, int code) {
    static_cast<MosquittoClient*>(self)->m_events.push_back(Event{Event::Connack, code});
}

void MosquittoClient::onDisconnectCallback(struct mosquitto*, void* self, int rc) {
    static_cast<MosquittoClient*>(self)->m_events.push_back(Event{Event::Lost, rc});
}

void MosquittoClient::onMessageCallback(struct mosquitto*, void* self,
                                        const struct mosquitto_message* message) {
    Event event{Event::Message};
    event.message.topic = QString::fromUtf8(message->topic);
    event.message.payload = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
    event.message.qos = static_cast<quint8>(message->qos);
    event.message.retain = message->retain;
    static_cast<MosquittoClient*>(self)->m_events.push_back(std::move(event));
}

void MosquittoClient::onSubscribeCallback(struct mosquitto*, void* self, int mid, int count,
                                          const int* granted) {
    Event event{Event::Suback, 0, mid};
    for (int i = 0; i < count; ++i)
        event.granted.append(granted[i]);
    static_cast<MosquittoClient*>(self)->m_events.push_back(std::move(event));
}

void MosquittoClient::onUnsubscribeCallback(struct mosquitto*, void* self, int mid) {
    static_cast<MosquittoClient*>(self)->m_events.push_back(Event{Event::Unsuback, 0, mid});
}

// The event loop's side.

void MosquittoClient::onReadable() {
    if (!m_mosq)
        return;
    const int rc = mosquitto_loop_read(m_mosq, 1);
    // The library pings only when no packets flowed for a keep-alive period, so a
    // busy connection sees no ping responses. Any packet from the broker proves
    // the same; it is reported at most twice per keep-alive period.
    if (rc == MOSQ_ERR_SUCCESS && m_state == Connected && m_keepAlive > 0 &&
        m_sinceAlive.elapsed() >= qint64(m_keepAlive) * 500) {
        m_sinceAlive.restart();
        m_events.push_back(Event{Event::Alive});
    }
    syncNotifiers();
    if (dispatchEvents())
        checkSessionAlive();
}

void MosquittoClient::onWritable() {
    if (!m_mosq)
        return;
    mosquitto_loop_write(m_mosq, 1);
    syncNotifiers();
    if (dispatchEvents())
        checkSessionAlive();
}

void MosquittoClient::onHousekeeping() {
    if (!m_mosq)
        return;
    mosquitto_loop_misc(m_mosq);
    syncNotifiers();
    if (dispatchEvents())
        checkSessionAlive();
}

// The library opens a new socket for every session and closes it when the
// connection fails; the notifiers follow it. The write notifier is on only while
// the library has bytes to send: always on, it would fire without end.
void MosquittoClient::syncNotifiers() {
    const int fd = m_mosq ? mosquitto_socket(m_mosq) : -1;
    if (fd != m_fd) {
        dropNotifiers();
        if (fd >= 0) {
            m_fd = fd;
            m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            QObject::connect(m_readNotifier, &QSocketNotifier::activated, this, &MosquittoClient::onReadable);
            m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            QObject::connect(m_writeNotifier, &QSocketNotifier::activated, this,
                             &MosquittoClient::onWritable);
        }
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

// Disabled at once: the socket may already be closed and its number reused.
void MosquittoClient::dropNotifiers() {
    for (QSocketNotifier* notifier : {m_readNotifier, m_writeNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    m_fd = -1;
}

// Turns the noted callbacks into signals, oldest first. A slot may run a nested
// event loop that dispatches later events itself; both take from the same queue,
// so every event is handled once and in order. Returns false when a slot deleted
// the client.
bool MosquittoClient::dispatchEvents() {
    QPointer<MosquittoClient> self(this);
    while (self && !m_events.empty()) {
        Event event = std::move(m_events.front());
        m_events.pop_front();
        handle(event);
    }
    return !self.isNull();
}

// For calls made by users (publish, subscribe, ...): their slots are not entered
// from inside the user's call.
void MosquittoClient::scheduleDispatch() {
    const bool socketLost = m_mosq && m_fd < 0;
    if (m_dispatchScheduled || (m_events.empty() && !socketLost))
        return;
    m_dispatchScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_dispatchScheduled = false;
            if (dispatchEvents())
                checkSessionAlive();
        },
        Qt::QueuedConnection);
}

void MosquittoClient::handle(Event& event) {
    switch (event.kind) {
    case Event::Connack:
        handleConnack(event.code);
        break;
    case Event::Lost:
        finish(lossError(event.code));
        break;
    case Event::Message:
        handleMessage(event.message);
        break;
    case Event::Suback:
        handleSuback(event.mid, event.granted);
        break;
    case Event::Unsuback:
        handleUnsuback(event.mid);
        break;
    case Event::Alive:
        if (m_state == Connected)
            emit pingResponseReceived();
        break;
    }
}

void MosquittoClient::handleConnack(int code) {
    if (m_state != Connecting)
        return;
    if (code != 0) {
        finish(connackError(code));
        return;
    }
    m_sinceAlive.start();
    setState(Connected);
}

void MosquittoClient::handleMessage(const MqttMessage& message) {
    if (m_state != Connected)
        return;
    const quint64 attempt = m_attempt;
    QPointer<MosquittoClient> self(this);
    emit messageReceived(message.payload, message.topic);
    if (!self || attempt != m_attempt)
        return;

    const QByteArray topic = message.topic.toUtf8();
    QVector<QPointer<MosquittoSubscription>> targets;
    targets.reserve(m_live.size());
    for (MosquittoSubscription* subscription : qAsConst(m_live))
        targets.append(subscription);
    for (const QPointer<MosquittoSubscription>& subscription : qAsConst(targets)) {
        if (!self || attempt != m_attempt)
            return;
        if (!subscription || !subscription->isActive())
            continue;
        bool matches = false;
        const QByteArray filter = subscription->topic().toUtf8();
        if (mosquitto_topic_matches_sub(filter.constData(), topic.constData(), &matches) ==
                MOSQ_ERR_SUCCESS &&
            matches)
            emit subscription->messageReceived(message);
    }
}

void MosquittoClient::handleSuback(int mid, const QVector<int>& granted) {
    const QPointer<MosquittoSubscription> subscription = m_subscribing.take(mid);
    if (!subscription || subscription->state() != MosquittoSubscription::SubscriptionPending)
        return;
    // 0x80 in place of a QoS is the broker's refusal.
    const bool refused = granted.isEmpty() || granted.first() < 0 || granted.first() > 2;
    subscription->setState(refused ? MosquittoSubscription::Error : MosquittoSubscription::Subscribed);
}

void MosquittoClient::handleUnsuback(int mid) {
    const QPointer<MosquittoSubscription> subscription = m_unsubscribing.take(mid);
    if (subscription)
        releaseSubscription(subscription);
}

// The library closes the socket on every failure; a failure it did not report
// through its callback still ends the connection.
void MosquittoClient::checkSessionAlive() {
    if (m_state != Disconnected && m_mosq && mosquitto_socket(m_mosq) < 0)
        finish(TransportInvalid);
}

// Ends the current attempt or connection: the library session is dropped first,
// then the error (if any), the ended subscriptions and the state are announced.
// A slot that starts a new attempt meanwhile ends the announcements.
void MosquittoClient::finish(ClientError error) {
    if (m_state == Disconnected)
        return;
    const quint64 attempt = ++m_attempt;
    m_events.clear();
    if (m_lookupId != -1) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    dropNotifiers();
    m_housekeeping.stop();
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    const bool wasConnected = m_state == Connected;
    QVector<QPointer<MosquittoSubscription>> ended;
    ended.reserve(m_live.size());
    for (MosquittoSubscription* subscription : qAsConst(m_live))
        ended.append(subscription);
    m_live.clear();
    m_byFilter.clear();
    m_subscribing.clear();
    m_unsubscribing.clear();
    m_state = Disconnected;

    QPointer<MosquittoClient> self(this);
    if (error != NoError) {
        raiseError(error);
        if (!self || attempt != m_attempt)
            return;
    }
    // A slot may delete a subscription object, or the client, meanwhile.
    for (const QPointer<MosquittoSubscription>& subscription : qAsConst(ended)) {
        if (!self || attempt != m_attempt)
            return;
        if (!subscription)
            continue;
        subscription->setState(MosquittoSubscription::Unsubscribed);
        if (subscription)
            subscription->deleteLater();
    }
    if (!self || attempt != m_attempt)
        return;
    emit stateChanged(Disconnected);
    if (!self || attempt != m_attempt)
        return;
    if (wasConnected)
        emit disconnected();
}

void MosquittoClient::setState(ClientState state) {
    if (m_state == state)
        return;
    m_state = state;
    QPointer<MosquittoClient> self(this);
    emit stateChanged(state);
    if (self && state == Connected && m_state == Connected)
        emit connected();
}

void MosquittoClient::raiseError(ClientError error) {
    m_error = error;
    emit errorChanged(error);
}

MosquittoSubscription* MosquittoClient::createSubscription(const QString& filter, quint8 qos) {
    auto* subscription = new MosquittoSubscription(filter, qos, this);
    m_byFilter.insert(filter, subscription);
    m_live.append(subscription);
    // A user may delete a subscription object itself. Only the pointer is used
    // here: the object is half destroyed when the signal comes.
    QObject::connect(subscription, &QObject::destroyed, this, [this, subscription, filter] {
        m_live.removeAll(subscription);
        if (m_byFilter.value(filter) == subscription)
            m_byFilter.remove(filter);
    });
    return subscription;
}

void MosquittoClient::releaseSubscription(MosquittoSubscription* subscription) {
    m_live.removeAll(subscription);
    if (m_byFilter.value(subscription->topic()) == subscription)
        m_byFilter.remove(subscription->topic());
    const QPointer<MosquittoSubscription> alive(subscription);
    subscription->setState(MosquittoSubscription::Unsubscribed);
    if (alive)
        alive->deleteLater();
}

} // namespace manager

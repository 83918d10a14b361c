#include "transport/MosquittoClient.h"

#include "app/Assign.h"
#include "transport/ClosingConnection.h"

#include <QSocketNotifier>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert(LIBMOSQUITTO_MAJOR >= 2, "the CONNECT's properties rely on libmosquitto 2.0 or later");

namespace manager {

namespace {

void initLibrary() {
    static const int rc = mosquitto_lib_init();
    Q_UNUSED(rc)
}

// How often the connection is looked after: pinged, or given up when silent.
constexpr int HousekeepingMsec = 1000;

// The library refuses keep-alive periods from 1 to 4 seconds.
constexpr quint16 MinimumKeepAlive = 5;

// PINGREQ.
constexpr char PingPacket[] = {char(0xc0), 0x00};

// As many as a name's addresses: enough to remember each one that did not
// answer.
constexpr int MaxUnanswered = 16;

// The MQTT 5 reason codes, and the MQTT 3.1.1 return codes a broker answering
// in its own older protocol may send.
MosquittoClient::ClientError connackError(int code) {
    switch (code) {
    case 1:
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
        return MosquittoClient::InvalidProtocolVersion;
    case 2:
    case MQTT_RC_CLIENTID_NOT_VALID:
        return MosquittoClient::IdRejected;
    case 3:
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY:
        return MosquittoClient::ServerUnavailable;
    case 4:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
        return MosquittoClient::BadUsernameOrPassword;
    case 5:
    case MQTT_RC_NOT_AUTHORIZED:
        return MosquittoClient::NotAuthorized;
    default:
        return MosquittoClient::UnknownError;
    }
}

// The library refuses keep-alive periods from 1 to 4 seconds.
constexpr int RefusedKeepAlive = 1;

// Whether the session's TCP connection is up, so that its CONNECT may be with
// the broker.
bool connectionUp(struct mosquitto* mosq) {
    const int fd = mosquitto_socket(mosq);
    sockaddr_storage peer = {};
    socklen_t length = sizeof(peer);
    return fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// How an opening ended: the library's code and the system's error number of a
// failed step, whether the TCP connection was made, and whether the library
// answered the call that stores the CONNECT's properties otherwise than with
// the refusal relied on (rc is then that answer).
struct OpenResult {
    int rc = MOSQ_ERR_SUCCESS;
    int error = 0;
    bool reached = false;
    bool propertiesLost = false;
};

// Opens the session: the TCP connection and the CONNECT packet, which asks the
// broker to send no packet beyond MaxPacketBytes. The connect does not block:
// it is waited for until it is made or refused, or until wakeFd is written.
OpenResult openConnection(struct mosquitto* mosq, const QByteArray& host, int port, int keepAlive,
                          int wakeFd) {
    // The library has no connect call that both carries MQTT 5 properties and
    // leaves the TCP connect to its caller. This one takes the CONNECT's
    // properties and, with a keep-alive it refuses, returns before any
    // connection is made; the non-blocking connect below sends them. Any other
    // answer is a library that does not keep them that way (before 2.0 they
    // are lost; one that took the keep-alive has made a blocking connection).
    mosquitto_property* properties = nullptr;
    int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                          MosquittoClient::MaxPacketBytes);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&properties);
        return {rc, 0, false, false};
    }
    rc = mosquitto_connect_bind_v5(mosq, host.constData(), port, RefusedKeepAlive, nullptr, properties);
    const int error = errno;
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_INVAL)
        return {rc, error, connectionUp(mosq), true};

    rc = mosquitto_connect_bind_async(mosq, host.constData(), port, keepAlive, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
        return {rc, errno, false, false};
    pollfd waits[2] = {{mosquitto_socket(mosq), POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    if (waits[0].fd < 0)
        return {MOSQ_ERR_NO_CONN, 0, false, false};
    int ready = 0;
    do
        ready = ::poll(waits, 2, -1);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return {MOSQ_ERR_ERRNO, errno, false, false};
    // Given up: nobody reads the result.
    if (waits[1].revents != 0)
        return {MOSQ_ERR_NO_CONN, 0, false, false};
    int failure = 0;
    socklen_t length = sizeof(failure);
    if (::getsockopt(waits[0].fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
        failure = errno;
    if (failure != 0)
        return {MOSQ_ERR_ERRNO, failure, false, false};
    // The CONNECT, if the connect did not take it already.
    rc = mosquitto_loop_write(mosq, 1);
    return {rc, errno, true, false};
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
    mHousekeeping.setInterval(HousekeepingMsec);
    QObject::connect(&mHousekeeping, &QTimer::timeout, this, &MosquittoClient::onHousekeeping);
}

MosquittoClient::~MosquittoClient() {
    if (mLookupId != -1)
        QHostInfo::abortHostLookup(mLookupId);
    abandonOpening();
    leaveOpening();
    // The notifiers go before the library closes the socket they watch.
    delete mReadNotifier;
    delete mWriteNotifier;
    if (mMosq)
        mosquitto_destroy(mMosq);
}

void MosquittoClient::setKeepAlive(quint16 seconds) {
    mSettings.keepAlive = (seconds > 0 && seconds < MinimumKeepAlive) ? MinimumKeepAlive : seconds;
}

bool MosquittoClient::Settings::operator==(const Settings& other) const {
    return hostname == other.hostname && port == other.port && username == other.username &&
           password == other.password && cleanSession == other.cleanSession && clientId == other.clientId &&
           keepAlive == other.keepAlive && willMessage == other.willMessage && willQoS == other.willQoS &&
           willRetain == other.willRetain && willTopic == other.willTopic;
}

bool MosquittoClient::settingsChanged() const {
    return mState != Disconnected && !(mSettings == mTaken);
}

int MosquittoClient::protocolVersion() const {
    return MQTT_PROTOCOL_V5;
}

void MosquittoClient::connectToHost() {
    if (mState != Disconnected)
        return;
    mError = NoError;
    mErrorString.clear();
    mTaken = mSettings;
    const quint64 attempt = ++mAttempt;
    setState(Connecting);
    if (attempt != mAttempt)
        return;

    // The library would resolve a name with a blocking getaddrinfo(): it only
    // ever gets an address.
    QHostAddress address;
    if (address.setAddress(mTaken.hostname)) {
        QMetaObject::invokeMethod(
            this,
            [this, attempt, address] {
                if (attempt == mAttempt)
                    startSession(address);
            },
            Qt::QueuedConnection);
        return;
    }
    mLookupId = QHostInfo::lookupHost(mTaken.hostname, this,
                                      [this, attempt](const QHostInfo& info) { onLookedUp(info, attempt); });
}

void MosquittoClient::onLookedUp(const QHostInfo& info, quint64 attempt) {
    if (attempt != mAttempt)
        return;
    mLookupId = -1;
    QList<QHostAddress> addresses = info.addresses();
    if (info.error() != QHostInfo::NoError || addresses.isEmpty()) {
        finish(TransportInvalid);
        return;
    }
    // IPv4 first, as a name's first address was all that was tried before: a
    // path that drops IPv6 silently would otherwise hold every attempt until
    // its time limit. The others follow when one is refused ("localhost" to a
    // broker on ::1 only).
    std::stable_partition(addresses.begin(), addresses.end(), [](const QHostAddress& a) {
        return a.protocol() == QAbstractSocket::IPv4Protocol;
    });
    // One that left an attempt's TCP connect unanswered (a path that drops
    // packets silently) comes last: the attempt would otherwise wait on it
    // until its time limit, which also ends it before the others are tried.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [this](const QHostAddress& a) { return !isUnanswered(a); });
    const QHostAddress first = addresses.takeFirst();
    mNextAddresses = addresses;
    startSession(first);
}

void MosquittoClient::startSession(const QHostAddress& address) {
    const bool wasHeld = !mHeldAddress.isNull();
    mHeldAddress = QHostAddress();
    for (const ClosingConnection* closing : qAsConst(mClosing)) {
        if (closing->holds(address, mTaken.port)) {
            mHeldAddress = address;
            return;
        }
    }
    openSession(address);
    if (wasHeld && mOpening)
        emit holdReleased();
}

void MosquittoClient::noteUnanswered(const QHostAddress& address, bool unanswered) {
    const QPair<QHostAddress, quint16> entry(address, mTaken.port);
    mUnanswered.removeAll(entry);
    if (!unanswered || address.isNull())
        return;
    if (mUnanswered.size() >= MaxUnanswered)
        mUnanswered.removeFirst();
    mUnanswered.append(entry);
}

bool MosquittoClient::isUnanswered(const QHostAddress& address) const {
    return mUnanswered.contains(qMakePair(address, mTaken.port));
}

void MosquittoClient::onClosingChanged() {
    for (int i = mClosing.size() - 1; i >= 0; --i) {
        if (!mClosing.at(i)->isOpen())
            mClosing.takeAt(i)->deleteLater();
    }
    if (mState == Connecting && !mHeldAddress.isNull()) {
        const QHostAddress held = mHeldAddress;
        startSession(held);
    }
}

bool MosquittoClient::awaitingClose() const {
    return mState == Connecting && !mHeldAddress.isNull();
}

bool MosquittoClient::lookingUp() const {
    return mState == Connecting && mLookupId != -1;
}

bool MosquittoClient::openingConnection() const {
    return mState == Connecting && mOpening;
}

void MosquittoClient::openSession(const QHostAddress& address) {
    // The CONNECT's properties rely on how 2.0 and later take them; a program
    // built against 2.0 may still load an older library of the same name.
    int major = 0;
    int minor = 0;
    int revision = 0;
    mosquitto_lib_version(&major, &minor, &revision);
    if (major < 2) {
        mErrorString =
            QStringLiteral("libmosquitto %1.%2.%3 is older than 2.0, which the CONNECT's properties "
                           "need")
                .arg(major)
                .arg(minor)
                .arg(revision);
        finish(UnknownError);
        return;
    }
    const QByteArray id = mTaken.clientId.toUtf8();
    mMosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), mTaken.cleanSession, this);
    if (!mMosq) {
        // The only refusal left here: a session to keep needs an id to keep it under.
        if (id.isEmpty() && !mTaken.cleanSession)
            finish(IdRejected);
        else
            giveUp(UnknownError, MOSQ_ERR_ERRNO);
        return;
    }
    mosquitto_int_option(mMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Without it each small packet waits for Nagle's algorithm and a QoS 1 round
    // trip takes tens of milliseconds instead of a fraction of one.
    mosquitto_int_option(mMosq, MOSQ_OPT_TCP_NODELAY, 1);

    // MQTT allows no password without a user name.
    if (!mTaken.username.isEmpty()) {
        const QByteArray user = mTaken.username.toUtf8();
        const QByteArray password = mTaken.password.toUtf8();
        const int rc = mosquitto_username_pw_set(mMosq, user.constData(),
                                                 mTaken.password.isEmpty() ? nullptr : password.constData());
        if (rc != MOSQ_ERR_SUCCESS) {
            giveUp(UnknownError, rc);
            return;
        }
    }
    if (!mTaken.willTopic.isEmpty()) {
        const QByteArray topic = mTaken.willTopic.toUtf8();
        const int rc = mosquitto_will_set(mMosq, topic.constData(), mTaken.willMessage.size(),
                                          mTaken.willMessage.constData(), mTaken.willQoS, mTaken.willRetain);
        if (rc != MOSQ_ERR_SUCCESS) {
            giveUp(UnknownError, rc);
            return;
        }
    }

    auto opening = std::make_shared<Opening>();
    opening->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (opening->wakeFd < 0) {
        giveUp(UnknownError, MOSQ_ERR_ERRNO);
        return;
    }
    // The session is the opening thread's until it has been opened: nothing
    // here touches it meanwhile.
    opening->mosq = mMosq;
    mMosq = nullptr;
    mOpening = opening;
    mOpeningAddress = address;
    const QByteArray host = address.toString().toUtf8();
    // The client is not destroyed before the thread is joined.
    opening->thread =
        std::thread([this, opening, host, port = int(mTaken.port), keepAlive = int(mTaken.keepAlive)] {
            const OpenResult result = openConnection(opening->mosq, host, port, keepAlive, opening->wakeFd);
            const std::lock_guard<std::mutex> lock(opening->mutex);
            opening->opened = true;
            opening->rc = result.rc;
            opening->error = result.error;
            opening->reached = result.reached;
            opening->propertiesLost = result.propertiesLost;
            if (!opening->abandoned)
                QMetaObject::invokeMethod(
                    this, [this, opening] { onOpened(opening); }, Qt::QueuedConnection);
        });
}

void MosquittoClient::onOpened(const std::shared_ptr<Opening>& opening) {
    int rc = 0;
    int error = 0;
    bool reached = false;
    bool propertiesLost = false;
    {
        const std::lock_guard<std::mutex> lock(opening->mutex);
        if (opening->abandoned || opening != mOpening)
            return;
        mMosq = opening->mosq;
        opening->mosq = nullptr;
        rc = opening->rc;
        error = opening->error;
        reached = opening->reached;
        propertiesLost = opening->propertiesLost;
    }
    // The thread has nothing left to do but return.
    opening->thread.join();
    ::close(opening->wakeFd);
    mOpening.reset();
    // Made or refused: the address answers.
    noteUnanswered(mOpeningAddress, false);
    // Set only now: the opening thread's library calls report to nobody.
    mosquitto_connect_v5_callback_set(mMosq, &MosquittoClient::onConnectCallback);
    mosquitto_disconnect_callback_set(mMosq, &MosquittoClient::onDisconnectCallback);
    mosquitto_message_callback_set(mMosq, &MosquittoClient::onMessageCallback);
    mosquitto_subscribe_callback_set(mMosq, &MosquittoClient::onSubscribeCallback);
    mosquitto_unsubscribe_callback_set(mMosq, &MosquittoClient::onUnsubscribeCallback);
    if (propertiesLost) {
        // A library that took the keep-alive has connected and sent CONNECT.
        if (connectionUp(mMosq))
            sayGoodbye(mMosq);
        mErrorString = QStringLiteral("Unexpected answer of the MQTT library when storing the CONNECT's "
                                      "properties (%1): libmosquitto 2.0 or later is needed")
                           .arg(QString::fromUtf8(mosquitto_strerror(rc)));
        finish(UnknownError);
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // Refused (or unreachable) before any CONNECT went out: the name's next
        // address, if any.
        if (!reached && !mNextAddresses.isEmpty()) {
            mosquitto_destroy(mMosq);
            mMosq = nullptr;
            startSession(mNextAddresses.takeFirst());
            return;
        }
        errno = error;
        giveUp(TransportInvalid, rc);
        return;
    }
    mHousekeeping.start();
    syncNotifiers();
    if (dispatchEvents())
        checkSessionAlive();
}

void MosquittoClient::abandonOpening() {
    if (!mOpening)
        return;
    const std::shared_ptr<Opening> opening = std::move(mOpening);
    {
        const std::lock_guard<std::mutex> lock(opening->mutex);
        opening->abandoned = true;
        if (!opening->opened)
            noteUnanswered(mOpeningAddress, true);
    }
    ::eventfd_write(opening->wakeFd, 1);
    // Woken, the thread returns at once: a connect still waiting is not waited for.
    opening->thread.join();
    ::close(opening->wakeFd);
    if (connectionUp(opening->mosq))
        sayGoodbye(opening->mosq);
    mosquitto_destroy(opening->mosq);
}

// An attempt given up after its TCP connection was made may have its CONNECT
// with the broker already: answered late, it would take over the session of
// the client's next connection, and closed without a word it would leave its
// will. DISCONNECT, written at once, ends it cleanly.
void MosquittoClient::leaveOpening() {
    if (mState == Connecting && mMosq && connectionUp(mMosq))
        sayGoodbye(mMosq);
}

// Written at once. The broker has not read it yet when the next connection
// could be opened: the connection is kept, its sending side closed, until the
// broker closes it.
void MosquittoClient::sayGoodbye(struct mosquitto* mosq) {
    const int fd = mosquitto_socket(mosq);
    // Kept past the library's session, which closes its own descriptor.
    const int kept = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    mosquitto_disconnect(mosq);
    if (kept >= 0)
        holdClosing(kept);
}

void MosquittoClient::holdClosing(int fd) {
    auto* closing = new ClosingConnection(fd, mTaken.keepAlive, this);
    QObject::connect(closing, &ClosingConnection::closed, this, &MosquittoClient::onClosingChanged);
    QObject::connect(closing, &ClosingConnection::brokerTimeOutPassed, this,
                     &MosquittoClient::onClosingChanged);
    mClosing.append(closing);
}

void MosquittoClient::giveUpSilent() {
    mErrorString = QStringLiteral("The broker was silent for the keep-alive (%1 s)").arg(mTaken.keepAlive);
    sayGoodbye(mMosq);
    finish(TransportInvalid);
}

// Written straight on the socket, since the library has no call that only
// pings. Only between two of its packets: with one of them part written, the
// ping would land inside it. The socket must have room for far more than the
// two bytes, so that they go whole or not at all; a ping that cannot go now
// goes at the next round. The library takes the answer, PINGRESP, as it
// takes any packet.
void MosquittoClient::sendPing() {
    pollfd room{mFd, POLLOUT, 0};
    if (mFd < 0 || mosquitto_want_write(mMosq) || ::poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT))
        return;
    const ssize_t sent = ::send(mFd, PingPacket, sizeof(PingPacket), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == ssize_t(sizeof(PingPacket))) {
        mSincePing.restart();
    } else if (sent > 0) {
        // The broker would read the library's next packet as the rest of it:
        // the connection is ended, and the broker, reading the ping cut
        // short, publishes the will, as for any connection lost.
        mErrorString = QStringLiteral("A keep-alive ping went out cut short");
        finish(TransportInvalid);
    }
}

void MosquittoClient::disconnectFromHost() {
    if (mState == Disconnected)
        return;
    // Written at once when the socket takes it, so the broker learns that the
    // will is not wanted before the socket closes.
    if (mState == Connected && mMosq)
        sayGoodbye(mMosq);
    leaveOpening();
    finish(NoError);
}

void MosquittoClient::closeTransport() {
    if (mState == Disconnected)
        return;
    leaveOpening();
    finish(NoError);
}

bool MosquittoClient::connectPending() const {
    return mState == Connecting && mMosq && !mOpening && connectionUp(mMosq);
}

void MosquittoClient::readArrived() {
    if (mState == Disconnected)
        return;
    if (const std::shared_ptr<Opening> opening = mOpening) {
        bool opened = false;
        {
            const std::lock_guard<std::mutex> lock(opening->mutex);
            opened = opening->opened;
        }
        if (!opened)
            return;
        QPointer<MosquittoClient> self(this);
        onOpened(opening);
        if (!self)
            return;
    }
    // Only bytes that are there: a read that finds none would count as a sign
    // of life from the broker.
    pollfd waiting{mFd, POLLIN, 0};
    if (mMosq && mFd >= 0 && ::poll(&waiting, 1, 0) > 0)
        onReadable();
}

MosquittoSubscription* MosquittoClient::subscribe(const QString& filter, quint8 qos) {
    // The library lets an empty filter through, and the broker would drop the
    // connection for it.
    if (mState != Connected || !mMosq || qos > 2 || filter.isEmpty())
        return nullptr;
    MosquittoSubscription* subscription = mByFilter.value(filter);
    const bool reuse = subscription && (subscription->state() == MosquittoSubscription::SubscriptionPending ||
                                        subscription->state() == MosquittoSubscription::Subscribed);
    if (reuse && subscription->qos() == qos)
        return subscription;

    int mid = 0;
    const QByteArray bytes = filter.toUtf8();
    const int rc = mosquitto_subscribe(mMosq, &mid, bytes.constData(), qos);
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
    mSubscribing.insert(mid, subscription);
    subscription->setState(MosquittoSubscription::SubscriptionPending);
    return subscription;
}

void MosquittoClient::unsubscribe(const QString& filter) {
    if (mState != Connected || !mMosq || filter.isEmpty())
        return;
    int mid = 0;
    const QByteArray bytes = filter.toUtf8();
    const int rc = mosquitto_unsubscribe(mMosq, &mid, bytes.constData());
    syncNotifiers();
    scheduleDispatch();
    if (rc != MOSQ_ERR_SUCCESS)
        return;
    if (MosquittoSubscription* subscription = mByFilter.take(filter)) {
        mUnsubscribing.insert(mid, subscription);
        subscription->setState(MosquittoSubscription::UnsubscriptionPending);
    }
}

qint32 MosquittoClient::publish(const QString& topic, const QByteArray& payload, quint8 qos, bool retain) {
    if (mState != Connected || !mMosq || topic.isEmpty())
        return -1;
    int mid = 0;
    const QByteArray bytes = topic.toUtf8();
    const int rc =
        mosquitto_publish(mMosq, &mid, bytes.constData(), payload.size(), payload.constData(), qos, retain);
    syncNotifiers();
    scheduleDispatch();
    if (rc != MOSQ_ERR_SUCCESS)
        return -1;
    return qos == 0 ? 0 : mid;
}

// Library callbacks: they run inside library calls, so they only take note.

void MosquittoClient::onConnectCallback(struct mosquitto*, void* self, int code, int,
                                        const mosquitto_property* properties) {
    uint16_t keepAlive = 0;
    mosquitto_property_read_int16(properties, MQTT_PROP_SERVER_KEEP_ALIVE, &keepAlive, false);
    static_cast<MosquittoClient*>(self)->mEvents.push_back(Event{Event::Connack, code, keepAlive});
}

void MosquittoClient::onDisconnectCallback(struct mosquitto*, void* self, int rc) {
    static_cast<MosquittoClient*>(self)->mEvents.push_back(Event{Event::Lost, rc});
}

void MosquittoClient::onMessageCallback(struct mosquitto*, void* self,
                                        const struct mosquitto_message* message) {
    const bool tooLarge = message->payloadlen > MaxPayloadBytes;
    Event event{tooLarge ? Event::Dropped : Event::Message, message->payloadlen};
    event.message.topic = QString::fromUtf8(message->topic);
    if (!tooLarge)
        event.message.payload = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
    event.message.qos = static_cast<quint8>(message->qos);
    event.message.retain = message->retain;
    static_cast<MosquittoClient*>(self)->mEvents.push_back(std::move(event));
}

void MosquittoClient::onSubscribeCallback(struct mosquitto*, void* self, int mid, int count,
                                          const int* granted) {
    Event event{Event::Suback, 0, mid};
    for (int i = 0; i < count; ++i)
        event.granted.append(granted[i]);
    static_cast<MosquittoClient*>(self)->mEvents.push_back(std::move(event));
}

void MosquittoClient::onUnsubscribeCallback(struct mosquitto*, void* self, int mid) {
    static_cast<MosquittoClient*>(self)->mEvents.push_back(Event{Event::Unsuback, 0, mid});
}

// The event loop's side.

void MosquittoClient::onReadable() {
    if (!mMosq)
        return;
    // Only bytes that are there count as the broker's: a wake-up that finds
    // none does not.
    int waiting = 0;
    const bool bytes = mFd >= 0 && ::ioctl(mFd, FIONREAD, &waiting) == 0 && waiting > 0;
    const int rc = mosquitto_loop_read(mMosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && bytes)
        mSinceRead.restart();
    // Any packet from the broker shows that it is there, as a ping response
    // does; it is reported at most twice per keep-alive period.
    if (rc == MOSQ_ERR_SUCCESS && mState == Connected && mTaken.keepAlive > 0 &&
        mSinceAlive.elapsed() >= qint64(mTaken.keepAlive) * 500) {
        mSinceAlive.restart();
        mEvents.push_back(Event{Event::Alive});
    }
    syncNotifiers();
    if (dispatchEvents())
        checkSessionAlive();
}

void MosquittoClient::onWritable() {
    if (!mMosq)
        return;
    mosquitto_loop_write(mMosq, 1);
    syncNotifiers();
    if (dispatchEvents())
        checkSessionAlive();
}

// The client keeps the connection alive itself. It pings the broker once a
// keep-alive period, whatever else it sends (more often when the broker sets a
// shorter keep-alive). The program's watchdog (MqttClient) gives up a broker
// silent for twice the keep-alive after its last sign of life; without one, the
// client gives it up itself, with DISCONNECT and the hold as well, half a
// keep-alive later, so that the watchdog still comes first after the event
// loop was held up for a moment.
//
// The library's keep-alive check (mosquitto_loop_misc), which does nothing
// else on a connection, is never run: it pings when the client itself has
// sent nothing for a keep-alive period, and closes the connection without a
// word, as lost, once that ping has gone unanswered for another one. For a
// client that only listens, its pings follow their own period however much the
// broker sends, so its close could come when the broker has been silent for
// about a keep-alive, before the watchdog.
void MosquittoClient::onHousekeeping() {
    if (!mMosq || mState != Connected || mTaken.keepAlive == 0)
        return;
    if (mSinceRead.elapsed() >= 2500 * qint64(mTaken.keepAlive)) {
        giveUpSilent();
        return;
    }
    if (mSincePing.elapsed() >= 1000 * qint64(mPingPeriod) - HousekeepingMsec / 2)
        sendPing();
}

// The library opens a new socket for every session and closes it when the
// connection fails; the notifiers follow it. The write notifier is on only while
// the library has bytes to send: always on, it would fire without end.
void MosquittoClient::syncNotifiers() {
    const int fd = mMosq ? mosquitto_socket(mMosq) : -1;
    if (fd != mFd) {
        dropNotifiers();
        if (fd >= 0) {
            mFd = fd;
            mReadNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            QObject::connect(mReadNotifier, &QSocketNotifier::activated, this, &MosquittoClient::onReadable);
            mWriteNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            QObject::connect(mWriteNotifier, &QSocketNotifier::activated, this, &MosquittoClient::onWritable);
        }
    }
    if (mWriteNotifier)
        mWriteNotifier->setEnabled(mosquitto_want_write(mMosq));
}

// Disabled at once: the socket may already be closed and its number reused.
void MosquittoClient::dropNotifiers() {
    for (QSocketNotifier* notifier : {mReadNotifier, mWriteNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    mReadNotifier = nullptr;
    mWriteNotifier = nullptr;
    mFd = -1;
}

// Turns the noted callbacks into signals, oldest first. A slot may run a nested
// event loop that dispatches later events itself; both take from the same queue,
// so every event is handled once and in order. Returns false when a slot deleted
// the client.
bool MosquittoClient::dispatchEvents() {
    QPointer<MosquittoClient> self(this);
    while (self && !mEvents.empty()) {
        Event event = std::move(mEvents.front());
        mEvents.pop_front();
        handle(event);
    }
    return !self.isNull();
}

// For calls made by users (publish, subscribe, ...): their slots are not entered
// from inside the user's call.
void MosquittoClient::scheduleDispatch() {
    const bool socketLost = mMosq && mFd < 0;
    if (mDispatchScheduled || (mEvents.empty() && !socketLost))
        return;
    mDispatchScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            mDispatchScheduled = false;
            if (dispatchEvents())
                checkSessionAlive();
        },
        Qt::QueuedConnection);
}

void MosquittoClient::handle(Event& event) {
    switch (event.kind) {
    case Event::Connack:
        handleConnack(event.code, event.mid);
        break;
    case Event::Lost:
        // "Transport invalid" covers a dropped socket, a reset and the like
        // alike: the library's words tell them apart in the log.
        mErrorString = QString::fromUtf8(mosquitto_strerror(event.code));
        finish(lossError(event.code));
        break;
    case Event::Message:
        handleMessage(event.message);
        break;
    case Event::Dropped:
        handleDropped(event.message, event.code);
        break;
    case Event::Suback:
        handleSuback(event.mid, event.granted);
        break;
    case Event::Unsuback:
        handleUnsuback(event.mid);
        break;
    case Event::Alive:
        if (mState == Connected)
            emit pingResponseReceived();
        break;
    }
}

void MosquittoClient::handleConnack(int code, int brokerKeepAlive) {
    if (mState != Connecting)
        return;
    if (code != 0) {
        finish(connackError(code));
        return;
    }
    // A broker's shorter keep-alive is the one it holds the client to; pinging
    // more often than a longer one is allowed, and keeps the watchdog fed.
    mPingPeriod = brokerKeepAlive > 0 ? qMin(brokerKeepAlive, int(mTaken.keepAlive)) : mTaken.keepAlive;
    mSinceAlive.start();
    mSinceRead.start();
    mSincePing.start();
    setState(Connected);
}

void MosquittoClient::handleMessage(const MqttMessage& message) {
    if (mState != Connected)
        return;
    const quint64 attempt = mAttempt;
    QPointer<MosquittoClient> self(this);
    emit messageReceived(message);
    if (!self || attempt != mAttempt)
        return;

    const QByteArray topic = message.topic.toUtf8();
    QVector<QPointer<MosquittoSubscription>> targets;
    targets.reserve(mLive.size());
    for (MosquittoSubscription* subscription : qAsConst(mLive))
        targets.append(subscription);
    for (const QPointer<MosquittoSubscription>& subscription : qAsConst(targets)) {
        if (!self || attempt != mAttempt)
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

void MosquittoClient::handleDropped(const MqttMessage& message, int size) {
    if (mState == Connected)
        emit messageDropped(message, size);
}

void MosquittoClient::handleSuback(int mid, const QVector<int>& granted) {
    const QPointer<MosquittoSubscription> subscription = mSubscribing.take(mid);
    if (!subscription || subscription->state() != MosquittoSubscription::SubscriptionPending)
        return;
    // 0x80 in place of a QoS is the broker's refusal.
    const bool refused = granted.isEmpty() || granted.first() < 0 || granted.first() > 2;
    subscription->setState(refused ? MosquittoSubscription::Error : MosquittoSubscription::Subscribed);
}

void MosquittoClient::handleUnsuback(int mid) {
    const QPointer<MosquittoSubscription> subscription = mUnsubscribing.take(mid);
    if (subscription)
        releaseSubscription(subscription);
}

// The library closes the socket on every failure; a failure it did not report
// through its callback still ends the connection.
void MosquittoClient::checkSessionAlive() {
    if (mState != Disconnected && mMosq && mosquitto_socket(mMosq) < 0)
        finish(TransportInvalid);
}

// Ends the current attempt or connection: the library session is dropped first,
// then the error (if any), the ended subscriptions and the state are announced.
// A slot that starts a new attempt meanwhile ends the announcements.
void MosquittoClient::finish(ClientError error) {
    if (mState == Disconnected)
        return;
    const quint64 attempt = ++mAttempt;
    mEvents.clear();
    if (mLookupId != -1) {
        QHostInfo::abortHostLookup(mLookupId);
        mLookupId = -1;
    }
    mNextAddresses.clear();
    mHeldAddress = QHostAddress();
    dropNotifiers();
    mHousekeeping.stop();
    abandonOpening();
    if (mMosq) {
        mosquitto_destroy(mMosq);
        mMosq = nullptr;
    }
    const bool wasConnected = mState == Connected;
    QVector<QPointer<MosquittoSubscription>> ended;
    ended.reserve(mLive.size());
    for (MosquittoSubscription* subscription : qAsConst(mLive))
        ended.append(subscription);
    mLive.clear();
    mByFilter.clear();
    mSubscribing.clear();
    mUnsubscribing.clear();
    mState = Disconnected;

    QPointer<MosquittoClient> self(this);
    if (error != NoError) {
        raiseError(error);
        if (!self || attempt != mAttempt)
            return;
    }
    // A slot may delete a subscription object, or the client, meanwhile.
    for (const QPointer<MosquittoSubscription>& subscription : qAsConst(ended)) {
        if (!self || attempt != mAttempt)
            return;
        if (!subscription)
            continue;
        subscription->setState(MosquittoSubscription::Unsubscribed);
        if (subscription)
            subscription->deleteLater();
    }
    if (!self || attempt != mAttempt)
        return;
    emit stateChanged(Disconnected);
    if (!self || attempt != mAttempt)
        return;
    if (wasConnected)
        emit disconnected();
}

void MosquittoClient::giveUp(ClientError error, int rc) {
    // The library answers "Unknown error." for a failed system call: the system's words then.
    mErrorString = rc == MOSQ_ERR_ERRNO ? qt_error_string(errno) : QString::fromUtf8(mosquitto_strerror(rc));
    finish(error);
}

void MosquittoClient::setState(ClientState state) {
    if (!assignIfChanged(mState, state))
        return;
    QPointer<MosquittoClient> self(this);
    emit stateChanged(state);
    if (self && state == Connected && mState == Connected)
        emit connected();
}

void MosquittoClient::raiseError(ClientError error) {
    mError = error;
    emit errorChanged(error);
}

MosquittoSubscription* MosquittoClient::createSubscription(const QString& filter, quint8 qos) {
    auto* subscription = new MosquittoSubscription(filter, qos, this);
    mByFilter.insert(filter, subscription);
    mLive.append(subscription);
    // A user may delete a subscription object itself. Only the pointer is used
    // here: the object is half destroyed when the signal comes.
    QObject::connect(subscription, &QObject::destroyed, this, [this, subscription, filter] {
        mLive.removeAll(subscription);
        if (mByFilter.value(filter) == subscription)
            mByFilter.remove(filter);
    });
    return subscription;
}

void MosquittoClient::releaseSubscription(MosquittoSubscription* subscription) {
    mLive.removeAll(subscription);
    if (mByFilter.value(subscription->topic()) == subscription)
        mByFilter.remove(subscription->topic());
    const QPointer<MosquittoSubscription> alive(subscription);
    subscription->setState(MosquittoSubscription::Unsubscribed);
    if (alive)
        alive->deleteLater();
}

} // namespace manager

#pragma once

#include "transport/MosquittoSubscription.h"
#include "transport/MqttMessage.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVector>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

struct mosquitto;
struct mosquitto_message;
// mosquitto_property
struct mqtt5__property;

class QSocketNotifier;

namespace manager {

class ClosingConnection;

// MQTT 5 client over libmosquitto, driven by the Qt event loop of the thread it
// lives in: socket notifiers feed the library's reads and writes, and a timer
// keeps the connection alive (onHousekeeping). The library never runs a thread
// of its own; only the opening of a connection runs on a short-lived thread
// (startSession), which ends with the attempt.
//
// The library reports through callbacks that run inside its own calls. They only
// queue what happened; the queue is turned into Qt signals once the library call
// has returned, so a slot may call back into the client (publish, subscribe,
// disconnect, even connect again) without re-entering the library.
//
// Settings are taken at connectToHost(); a change while connected applies to the
// next connection (settingsChanged() tells). Every connection is a fresh library session: a clean session
// keeps nothing from the last one, and the subscriptions of the last connection
// end with it (Unsubscribed).
class MosquittoClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(ClientState state READ state NOTIFY stateChanged)
    Q_PROPERTY(ClientError error READ error NOTIFY errorChanged)

public:
    enum ClientState { Disconnected, Connecting, Connected };
    Q_ENUM(ClientState)

    // The broker's refusal codes first, then what goes wrong below the protocol.
    enum ClientError {
        NoError = 0,
        InvalidProtocolVersion = 1,
        IdRejected = 2,
        ServerUnavailable = 3,
        BadUsernameOrPassword = 4,
        NotAuthorized = 5,
        TransportInvalid = 256,
        ProtocolViolation,
        UnknownError
    };
    Q_ENUM(ClientError)

    // The largest payload taken in, on any topic: a whole configuration with room
    // to spare. A larger message is dropped where the library hands it over,
    // before it is copied, read or logged, since working through it would hold
    // this thread, which also keeps the connection alive.
    static constexpr int MaxPayloadBytes = 1024 * 1024;
    // The largest packet the broker is asked to send (MQTT 5 Maximum Packet
    // Size): a payload of MaxPayloadBytes with room for its topic and
    // properties. The broker drops a larger message for this client before
    // anything of it is sent, so it is never read here at all; a deployment's
    // broker bounds the packets it takes in to the same size (max_packet_size).
    // Between the two bounds, MaxPayloadBytes is the last line.
    static constexpr int MaxPacketBytes = MaxPayloadBytes + 64 * 1024;

    explicit MosquittoClient(QObject* parent = nullptr);
    ~MosquittoClient() override;

    QString hostname() const { return mSettings.hostname; }
    void setHostname(const QString& hostname) { mSettings.hostname = hostname; }
    quint16 port() const { return mSettings.port; }
    void setPort(quint16 port) { mSettings.port = port; }
    QString username() const { return mSettings.username; }
    void setUsername(const QString& username) { mSettings.username = username; }
    void setPassword(const QString& password) { mSettings.password = password; }
    bool cleanSession() const { return mSettings.cleanSession; }
    void setCleanSession(bool cleanSession) { mSettings.cleanSession = cleanSession; }
    QString clientId() const { return mSettings.clientId; }
    void setClientId(const QString& clientId) { mSettings.clientId = clientId; }
    // Seconds; 0 turns pings off. The library refuses 1 to 4 seconds, so those
    // become 5.
    quint16 keepAlive() const { return mSettings.keepAlive; }
    void setKeepAlive(quint16 seconds);
    QByteArray willMessage() const { return mSettings.willMessage; }
    void setWillMessage(const QByteArray& message) { mSettings.willMessage = message; }
    quint8 willQoS() const { return mSettings.willQoS; }
    void setWillQoS(quint8 qos) { mSettings.willQoS = qos; }
    bool willRetain() const { return mSettings.willRetain; }
    void setWillRetain(bool retain) { mSettings.willRetain = retain; }
    // No will is sent while the topic is empty.
    QString willTopic() const { return mSettings.willTopic; }
    void setWillTopic(const QString& topic) { mSettings.willTopic = topic; }

    // Whether a setting has changed since the attempt or connection in
    // progress took them at connectToHost(): its CONNECT carries the old ones.
    bool settingsChanged() const;

    // The protocol level sent in CONNECT: 5, MQTT 5.
    int protocolVersion() const;

    ClientState state() const { return mState; }
    ClientError error() const { return mError; }
    // The library's own words for the last error that gave up an attempt before
    // it reached the broker (a will topic it refuses, ...) or ended a session
    // (the connection lost, the keep-alive run out, ...); empty when the broker
    // refused the connection.
    QString errorString() const { return mErrorString; }

    // Starts a connection when Disconnected: Connecting at once, then Connected
    // or, with errorChanged first when something failed, Disconnected. Host names
    // are looked up without blocking, and their addresses tried in turn (IPv4
    // first, one that left an attempt's TCP connect unanswered last) while the
    // connection is refused. No connection is opened, to whatever address,
    // while the broker may not have read the DISCONNECT of one given up yet
    // (ClosingConnection): the attempt waits for that one to close first.
    void connectToHost();
    // Sends DISCONNECT (so the broker drops the will) and closes the connection.
    // A connection after it waits for the broker to have read it.
    void disconnectFromHost();
    // Closes the connection or the attempt at once. A connection is closed
    // without DISCONNECT: the broker treats it as lost and publishes the will.
    // An attempt whose CONNECT may have reached the broker says DISCONNECT
    // first: answered after it was given up, it would otherwise take over the
    // next session of the same client id and leave its will when it closes.
    void closeTransport();
    // Takes in at once what the event loop has not delivered yet because it was
    // held up elsewhere: an opened session, bytes waiting on the socket. A caller
    // whose time limit ends runs it first, so that an answer that has arrived
    // counts (an attempt may end Connected or refused, a message come in).
    void readArrived();
    // Whether the attempt's CONNECT has gone out over a TCP connection that is
    // still up and is not answered yet: its caller may go on waiting on that
    // same connection instead of giving it up and opening another, which the
    // broker, once it takes both up, would set against each other.
    bool connectPending() const;
    // Whether the attempt waits, before it opens its connection, for the broker
    // to close a connection given up with DISCONNECT: it still goes on.
    bool awaitingClose() const;
    // Whether the attempt waits for the host name's addresses.
    bool lookingUp() const;
    // Whether the attempt's TCP connect is under way: nothing has reached the
    // broker yet.
    bool openingConnection() const;

    // Null when not Connected or when the filter or QoS is invalid. A filter that
    // is already subscribed gives its subscription object again (subscribed anew
    // when the QoS differs).
    MosquittoSubscription* subscribe(const QString& filter, quint8 qos = 0);
    // Asks the broker to drop the filter; its subscription object becomes
    // Unsubscribed when the broker confirms.
    void unsubscribe(const QString& filter);
    // The message id (0 for QoS 0), or -1 when not Connected or refused (invalid
    // topic, QoS or size).
    qint32 publish(const QString& topic, const QByteArray& payload = QByteArray(), quint8 qos = 0,
                   bool retain = false);

signals:
    void connected();
    // Emitted when a connection that was Connected ends.
    void disconnected();
    void stateChanged(manager::MosquittoClient::ClientState state);
    // Emitted for every error as it happens, repeated ones included.
    void errorChanged(manager::MosquittoClient::ClientError error);
    void messageReceived(const manager::MqttMessage& message);
    // A message over MaxPayloadBytes, dropped: its topic and flags without the
    // payload, and the payload's size. No subscription hears of it.
    void messageDropped(const manager::MqttMessage& message, int size);
    // The broker has shown within the keep-alive period that it is there.
    void pingResponseReceived();
    // An attempt that waited for a connection given up to close opens its own
    // connection now.
    void holdReleased();

private:
    struct Event {
        enum Kind { Connack, Lost, Message, Dropped, Suback, Unsuback, Alive };
        // mid: the message id; for Connack, the keep-alive the broker sets
        // (MQTT 5 Server Keep Alive), 0 when it sets none.
        explicit Event(Kind k, int c = 0, int m = 0)
            : kind(k)
            , code(c)
            , mid(m) {}
        Kind kind;
        int code;
        int mid;
        QVector<int> granted;
        MqttMessage message;
    };

    static void onConnectCallback(struct mosquitto* mosq, void* self, int code, int flags,
                                  const struct mqtt5__property* properties);
    static void onDisconnectCallback(struct mosquitto* mosq, void* self, int rc);
    static void onMessageCallback(struct mosquitto* mosq, void* self,
                                  const struct mosquitto_message* message);
    static void onSubscribeCallback(struct mosquitto* mosq, void* self, int mid, int count,
                                    const int* granted);
    static void onUnsubscribeCallback(struct mosquitto* mosq, void* self, int mid);

    // A library session being opened on a thread of its own, so that the
    // CONNECT goes out while this thread is held up elsewhere. The TCP connect
    // itself does not block: the thread waits for it and for its wake-up, which
    // the attempt gives when it ends, so an opening never outlives its attempt.
    // The session is the thread's until the opening is handed over or given up;
    // either way the thread is joined first, so there is one opening per client
    // at most.
    struct Opening {
        std::mutex mutex;
        struct mosquitto* mosq = nullptr;
        bool opened = false;
        bool abandoned = false;
        // The library's code and the system's error number of a failed step;
        // whether the TCP connection was made; whether the library answered the
        // call that stores the CONNECT's properties otherwise than expected
        // (rc is then that answer).
        int rc = 0;
        int error = 0;
        bool reached = false;
        bool propertiesLost = false;
        int wakeFd = -1;
        std::thread thread;
    };

    // The settings a connection is made with.
    struct Settings {
        QString hostname = QStringLiteral("127.0.0.1");
        quint16 port = 1883;
        QString username;
        QString password;
        bool cleanSession = true;
        QString clientId;
        quint16 keepAlive = 60;
        QByteArray willMessage;
        quint8 willQoS = 0;
        bool willRetain = false;
        QString willTopic;
        bool operator==(const Settings& other) const;
    };

    void onLookedUp(const QHostInfo& info, quint64 attempt);
    // Opens a session to address, or to the next address when one is refused;
    // held while a connection to the same broker is closing.
    void startSession(const QHostAddress& address);
    void openSession(const QHostAddress& address);
    void onOpened(const std::shared_ptr<Opening>& opening);
    // Ends the opening, if any: its thread is woken and joined and its session
    // destroyed.
    void abandonOpening();
    // Says DISCONNECT on an attempt whose CONNECT may already be with the
    // broker.
    void leaveOpening();
    // Writes DISCONNECT on the session's connection and keeps the connection
    // until the broker closes it.
    void sayGoodbye(struct mosquitto* mosq);
    // Keeps fd, a connection given up, until the broker closes it.
    void holdClosing(int fd);
    void onClosingChanged();
    // Gives the connection up for a silent broker: DISCONNECT and the hold.
    void giveUpSilent();
    // Writes PINGREQ between two of the library's packets.
    void sendPing();
    // An address whose TCP connect an attempt left unfinished goes after the
    // others of its name while it does not answer.
    void noteUnanswered(const QHostAddress& address, bool unanswered);
    bool isUnanswered(const QHostAddress& address) const;
    void onReadable();
    void onWritable();
    void onHousekeeping();

    void syncNotifiers();
    void dropNotifiers();
    bool dispatchEvents();
    void scheduleDispatch();
    void handle(Event& event);
    void handleConnack(int code, int brokerKeepAlive);
    void handleMessage(const MqttMessage& message);
    void handleDropped(const MqttMessage& message, int size);
    void handleSuback(int mid, const QVector<int>& granted);
    void handleUnsuback(int mid);
    void checkSessionAlive();
    void finish(ClientError error);
    // Gives the attempt up with the library's reason for its return code.
    void giveUp(ClientError error, int rc);

    void setState(ClientState state);
    void raiseError(ClientError error);
    MosquittoSubscription* createSubscription(const QString& filter, quint8 qos);
    void releaseSubscription(MosquittoSubscription* subscription);

    Settings mSettings;
    // What the attempt or connection in progress was started with.
    Settings mTaken;

    ClientState mState = Disconnected;
    ClientError mError = NoError;
    QString mErrorString;

    // The library session of the current connection attempt; none while
    // Disconnected or while the host name is being looked up.
    struct mosquitto* mMosq = nullptr;
    // The session of the current attempt while it is being opened.
    std::shared_ptr<Opening> mOpening;
    // Counts attempts so that a lookup answer or a queued start that belongs to
    // an abandoned attempt is ignored.
    quint64 mAttempt = 0;
    int mLookupId = -1;
    // The addresses of the host name left to try when the current one is
    // refused; the address whose opening waits for a connection to close.
    QList<QHostAddress> mNextAddresses;
    QHostAddress mHeldAddress;
    // The address the opening connects to.
    QHostAddress mOpeningAddress;
    // Addresses (with their port) whose TCP connect was left unfinished, the
    // latest last.
    QVector<QPair<QHostAddress, quint16>> mUnanswered;
    // Connections given up with DISCONNECT that the broker has not closed yet.
    QVector<ClosingConnection*> mClosing;
    int mFd = -1;
    QSocketNotifier* mReadNotifier = nullptr;
    QSocketNotifier* mWriteNotifier = nullptr;
    QTimer mHousekeeping;
    QElapsedTimer mSinceAlive;
    // Since bytes last came from the broker; since the client's last ping, and
    // how often it pings, in seconds.
    QElapsedTimer mSinceRead;
    QElapsedTimer mSincePing;
    int mPingPeriod = 0;

    std::deque<Event> mEvents;
    bool mDispatchScheduled = false;

    // The current subscription of each filter; every live subscription object
    // (one being unsubscribed may have been replaced in the map); the objects
    // waiting for the broker's acknowledgement by message id.
    QHash<QString, MosquittoSubscription*> mByFilter;
    QVector<MosquittoSubscription*> mLive;
    QHash<int, QPointer<MosquittoSubscription>> mSubscribing;
    QHash<int, QPointer<MosquittoSubscription>> mUnsubscribing;
};

} // namespace manager

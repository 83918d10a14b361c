// The libmosquitto adapter against a real broker: connection states, host name
// lookup, subscriptions and their states, messages, publishing, and the socket
// handling in the event loop.

#include "common/HeldListener.h"
#include "common/MosquittoBroker.h"
#include "common/PassBroker.h"
#include "common/ProcessCounts.h"
#include "common/ScriptedBroker.h"
#include "common/Timeouts.h"
#include "transport/ClosingConnection.h"
#include "transport/MosquittoClient.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>

using manager::MosquittoClient;
using manager::MosquittoSubscription;
using manager::MqttMessage;

namespace {

qint64 cpuMillis() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

} // namespace

class TestMqttAdapter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void connectsAndDisconnects_data();
    void connectsAndDisconnects();
    void failedAttempt_data();
    void failedAttempt();
    void refusesWhatCannotGoOut();
    void subscriptionLifecycle();
    void wildcardsAndRetainedMessages();
    void publishesWithQosAndRetain();
    void payloadsArriveIntact_data();
    void payloadsArriveIntact();
    void connectionLossEndsSubscriptions();
    void closeTransportEndsHungAttempt();
    void answerWaitingAtTimeLimit_data();
    void answerWaitingAtTimeLimit();
    void openingHoldsNoThread();
    void givenUpOpeningLeavesNothing_data();
    void unansweredAttemptSaysGoodbye_data();
    void unansweredAttemptSaysGoodbye();
    void givenUpOpeningLeavesNothing();
    void oneConnectAtATime_data();
    void oneConnectAtATime();
    void moveAwayFromAHungBroker();
    void idleConnectionSleeps();

private:
    std::unique_ptr<MosquittoClient> newClient(const QString& id) const;
    std::unique_ptr<MosquittoClient> connectedClient(const QString& id) const;

    MosquittoBroker mBroker{MosquittoBroker::Options{true, {}}};
};

void TestMqttAdapter::initTestCase() {
    qRegisterMetaType<MosquittoClient::ClientState>();
    qRegisterMetaType<MosquittoClient::ClientError>();
    qRegisterMetaType<MosquittoSubscription::SubscriptionState>();
    qRegisterMetaType<MqttMessage>();
    QVERIFY(mBroker.start());
}

std::unique_ptr<MosquittoClient> TestMqttAdapter::newClient(const QString& id) const {
    auto client = std::make_unique<MosquittoClient>();
    client->setHostname(mBroker.host());
    client->setPort(mBroker.port());
    client->setClientId(id);
    client->setKeepAlive(5);
    return client;
}

std::unique_ptr<MosquittoClient> TestMqttAdapter::connectedClient(const QString& id) const {
    auto client = newClient(id);
    QSignalSpy connected(client.get(), &MosquittoClient::connected);
    client->connectToHost();
    if (!connected.wait(Timeouts::Prompt))
        return nullptr;
    return client;
}

void TestMqttAdapter::connectsAndDisconnects_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("id");
    QTest::newRow("address") << QStringLiteral("127.0.0.1") << QStringLiteral("adapter-address");
    QTest::newRow("host name") << QStringLiteral("localhost") << QStringLiteral("adapter-name");
}

void TestMqttAdapter::connectsAndDisconnects() {
    QFETCH(QString, host);
    QFETCH(QString, id);
    auto client = newClient(id);
    client->setHostname(host);
    QSignalSpy states(client.get(), &MosquittoClient::stateChanged);
    QSignalSpy connected(client.get(), &MosquittoClient::connected);
    QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);
    QSignalSpy errors(client.get(), &MosquittoClient::errorChanged);

    client->connectToHost();
    QCOMPARE(client->state(), MosquittoClient::Connecting);
    QVERIFY(connected.wait(Timeouts::Prompt));
    QCOMPARE(client->state(), MosquittoClient::Connected);
    QTRY_VERIFY(mBroker.log().contains(QStringLiteral("as %1 (p5, c1, k5)").arg(id)));

    client->disconnectFromHost();
    QCOMPARE(client->state(), MosquittoClient::Disconnected);
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(states.count(), 3);
    QCOMPARE(states.at(0).at(0).value<MosquittoClient::ClientState>(), MosquittoClient::Connecting);
    QCOMPARE(states.at(1).at(0).value<MosquittoClient::ClientState>(), MosquittoClient::Connected);
    QCOMPARE(states.at(2).at(0).value<MosquittoClient::ClientState>(), MosquittoClient::Disconnected);
    // A proper DISCONNECT, so the broker would drop a will.
    QTRY_VERIFY(mBroker.log().contains(QStringLiteral("Received DISCONNECT from %1").arg(id)));
}

void TestMqttAdapter::failedAttempt_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("closedPort");
    QTest::newRow("nobody listening") << QStringLiteral("127.0.0.1") << true;
    QTest::newRow("unknown host name") << QStringLiteral("no-such-broker.invalid") << false;
}

// An attempt that fails reports the transport error and returns to Disconnected
// without a disconnected() signal: there was no connection to lose.
void TestMqttAdapter::failedAttempt() {
    QFETCH(QString, host);
    QFETCH(bool, closedPort);
    auto client = newClient(QStringLiteral("adapter-failed"));
    client->setHostname(host);
    if (closedPort) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        client->setPort(probe.serverPort());
    }
    QSignalSpy states(client.get(), &MosquittoClient::stateChanged);
    QSignalSpy errors(client.get(), &MosquittoClient::errorChanged);
    QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);

    client->connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), MosquittoClient::Disconnected, Timeouts::Round);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<MosquittoClient::ClientError>(), MosquittoClient::TransportInvalid);
    QCOMPARE(client->error(), MosquittoClient::TransportInvalid);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(states.count(), 2);
}

void TestMqttAdapter::refusesWhatCannotGoOut() {
    MosquittoClient offline;
    QCOMPARE(offline.subscribe(QStringLiteral("a/b")), nullptr);
    QCOMPARE(offline.publish(QStringLiteral("a/b"), "x"), -1);
    offline.unsubscribe(QStringLiteral("a/b"));
    offline.disconnectFromHost();
    QCOMPARE(offline.state(), MosquittoClient::Disconnected);

    auto client = connectedClient(QStringLiteral("adapter-refusals"));
    QVERIFY(client);
    QCOMPARE(client->subscribe(QStringLiteral("a/#/b")), nullptr);
    QCOMPARE(client->subscribe(QString()), nullptr);
    QCOMPARE(client->subscribe(QStringLiteral("a/b"), 3), nullptr);
    QCOMPARE(client->publish(QStringLiteral("a/+"), "x"), -1);
    QCOMPARE(client->publish(QString(), "x"), -1);
    QCOMPARE(client->publish(QStringLiteral("a/b"), "x", 3), -1);
    QCOMPARE(client->publish(QStringLiteral("a/b"), "x", 0), 0);
    QVERIFY(client->publish(QStringLiteral("a/b"), "x", 1) > 0);
    QCOMPARE(client->state(), MosquittoClient::Connected);
}

void TestMqttAdapter::subscriptionLifecycle() {
    auto client = connectedClient(QStringLiteral("adapter-subs"));
    QVERIFY(client);

    QPointer<MosquittoSubscription> subscription = client->subscribe(QStringLiteral("life/cycle"), 1);
    QVERIFY(subscription);
    QCOMPARE(subscription->topic(), QStringLiteral("life/cycle"));
    QCOMPARE(subscription->qos(), quint8(1));
    QCOMPARE(subscription->state(), MosquittoSubscription::SubscriptionPending);
    QTRY_COMPARE(subscription->state(), MosquittoSubscription::Subscribed);
    // The same filter gives the same object, without a second SUBSCRIBE.
    QCOMPARE(client->subscribe(QStringLiteral("life/cycle"), 1), subscription.data());

    QSignalSpy messages(subscription.data(), &MosquittoSubscription::messageReceived);
    QSignalSpy clientMessages(client.get(), &MosquittoClient::messageReceived);
    QVERIFY(
        mBroker.publish(QStringLiteral("life/cycle"), "hello", {QStringLiteral("-q"), QStringLiteral("1")}));
    QTRY_COMPARE(messages.count(), 1);
    const auto message = messages.at(0).at(0).value<MqttMessage>();
    QCOMPARE(message.topic, QStringLiteral("life/cycle"));
    QCOMPARE(message.payload, QByteArray("hello"));
    QCOMPARE(message.qos, quint8(1));
    QCOMPARE(message.retain, false);
    QCOMPARE(clientMessages.count(), 1);
    QCOMPARE(clientMessages.at(0).at(0).value<MqttMessage>().payload, QByteArray("hello"));
    QCOMPARE(clientMessages.at(0).at(0).value<MqttMessage>().topic, QStringLiteral("life/cycle"));

    QSignalSpy states(subscription.data(), &MosquittoSubscription::stateChanged);
    client->unsubscribe(QStringLiteral("life/cycle"));
    QCOMPARE(subscription->state(), MosquittoSubscription::UnsubscriptionPending);
    QTRY_VERIFY(subscription.isNull());
    QCOMPARE(states.count(), 2);
    QCOMPARE(states.at(1).at(0).value<MosquittoSubscription::SubscriptionState>(),
             MosquittoSubscription::Unsubscribed);
    QVERIFY(mBroker.log().contains(QStringLiteral("Received UNSUBSCRIBE from adapter-subs")));

    // A new subscription of the filter is a new object.
    QPointer<MosquittoSubscription> again = client->subscribe(QStringLiteral("life/cycle"), 0);
    QVERIFY(again);
    QTRY_COMPARE(again->state(), MosquittoSubscription::Subscribed);
}

void TestMqttAdapter::wildcardsAndRetainedMessages() {
    QVERIFY(mBroker.publish(QStringLiteral("wild/kept/x"), "stored", {QStringLiteral("-r")}));
    auto client = connectedClient(QStringLiteral("adapter-wild"));
    QVERIFY(client);
    MosquittoSubscription* level = client->subscribe(QStringLiteral("wild/+/x"));
    MosquittoSubscription* exact = client->subscribe(QStringLiteral("wild/other"));
    QVERIFY(level && exact);
    QSignalSpy levelMessages(level, &MosquittoSubscription::messageReceived);
    QSignalSpy exactMessages(exact, &MosquittoSubscription::messageReceived);

    // The stored message comes at once, marked as retained.
    QTRY_COMPARE(levelMessages.count(), 1);
    QCOMPARE(levelMessages.at(0).at(0).value<MqttMessage>().retain, true);
    QCOMPARE(levelMessages.at(0).at(0).value<MqttMessage>().payload, QByteArray("stored"));

    // Each message reaches the subscriptions whose filter matches its topic.
    QVERIFY(mBroker.publish(QStringLiteral("wild/other"), "b"));
    QVERIFY(mBroker.publish(QStringLiteral("wild/live/x"), "a"));
    QTRY_COMPARE(levelMessages.count(), 2);
    QCOMPARE(exactMessages.count(), 1);
    const auto live = levelMessages.at(1).at(0).value<MqttMessage>();
    QCOMPARE(live.topic, QStringLiteral("wild/live/x"));
    QCOMPARE(live.retain, false);
    QCOMPARE(exactMessages.at(0).at(0).value<MqttMessage>().topic, QStringLiteral("wild/other"));
    QVERIFY(mBroker.publish(QStringLiteral("wild/kept/x"), QByteArray(), {QStringLiteral("-r")}));
}

void TestMqttAdapter::publishesWithQosAndRetain() {
    auto client = connectedClient(QStringLiteral("adapter-publisher"));
    QVERIFY(client);
    QVERIFY(client->publish(QStringLiteral("pub/kept"), "payload", 2, true) > 0);
    // Stored once the QoS 2 exchange is through.
    QTRY_VERIFY(mBroker.log().contains(QStringLiteral("Received PUBREL from adapter-publisher")));

    // An independent client that subscribes afterwards gets the stored message
    // with the QoS and the retain flag it was published with.
    QProcess sub;
    sub.start(QStringLiteral("mosquitto_sub"),
              mBroker.connectionArgs() + QStringList{QStringLiteral("-q"), QStringLiteral("2"),
                                                     QStringLiteral("-C"), QStringLiteral("1"),
                                                     QStringLiteral("-W"), QStringLiteral("5"),
                                                     QStringLiteral("-F"), QStringLiteral("%q %r %t %p"),
                                                     QStringLiteral("-t"), QStringLiteral("pub/kept")});
    QVERIFY(sub.waitForFinished(Timeouts::Round));
    QCOMPARE(sub.readAllStandardOutput().trimmed(), QByteArray("2 1 pub/kept payload"));
    QVERIFY(client->publish(QStringLiteral("pub/kept"), QByteArray(), 0, true) == 0);
}

void TestMqttAdapter::payloadsArriveIntact_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("binary with NULs") << QByteArray("\x00\xff\x01\x00zz\x80", 7);
    QByteArray large(1 << 20, '\0');
    for (int i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 + i / 251);
    QTest::newRow("1 MiB") << large;
}

void TestMqttAdapter::payloadsArriveIntact() {
    QFETCH(QByteArray, payload);
    auto client = connectedClient(QStringLiteral("adapter-payloads"));
    QVERIFY(client);
    MosquittoSubscription* subscription = client->subscribe(QStringLiteral("payload/echo"), 1);
    QVERIFY(subscription);
    QTRY_COMPARE(subscription->state(), MosquittoSubscription::Subscribed);
    QSignalSpy messages(client.get(), &MosquittoClient::messageReceived);
    QVERIFY(client->publish(QStringLiteral("payload/echo"), payload, 1) > 0);
    QTRY_COMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).value<MqttMessage>().payload, payload);
}

void TestMqttAdapter::connectionLossEndsSubscriptions() {
    auto client = connectedClient(QStringLiteral("adapter-loss"));
    QVERIFY(client);
    QPointer<MosquittoSubscription> subscription = client->subscribe(QStringLiteral("loss/x"));
    QVERIFY(subscription);
    QTRY_COMPARE(subscription->state(), MosquittoSubscription::Subscribed);
    QSignalSpy subscriptionStates(subscription.data(), &MosquittoSubscription::stateChanged);
    QSignalSpy errors(client.get(), &MosquittoClient::errorChanged);
    QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);

    QVERIFY(mBroker.restart());
    QVERIFY(disconnected.wait(Timeouts::Prompt));
    QCOMPARE(client->state(), MosquittoClient::Disconnected);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<MosquittoClient::ClientError>(), MosquittoClient::TransportInvalid);
    // The library's words for the loss, for the log.
    QVERIFY2(!client->errorString().isEmpty(), "no reason for the loss");
    QCOMPARE(subscriptionStates.count(), 1);
    QCOMPARE(subscriptionStates.at(0).at(0).value<MosquittoSubscription::SubscriptionState>(),
             MosquittoSubscription::Unsubscribed);
    QTRY_VERIFY(subscription.isNull());
    QCOMPARE(client->publish(QStringLiteral("loss/x"), "x"), -1);

    // The client does not reconnect by itself; a new connection is a new session.
    QSignalSpy connected(client.get(), &MosquittoClient::connected);
    client->connectToHost();
    QVERIFY(connected.wait(Timeouts::Prompt));
    QVERIFY(client->subscribe(QStringLiteral("loss/x")));
}

// A broker that takes the TCP connection but never answers CONNECT keeps the
// attempt in Connecting; closing the transport ends it at once.
void TestMqttAdapter::closeTransportEndsHungAttempt() {
    auto client = newClient(QStringLiteral("adapter-hung"));
    QSignalSpy states(client.get(), &MosquittoClient::stateChanged);
    QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);
    mBroker.freeze();
    client->connectToHost();
    QVERIFY(!states.wait(500));
    QCOMPARE(client->state(), MosquittoClient::Connecting);

    client->closeTransport();
    QCOMPARE(client->state(), MosquittoClient::Disconnected);
    QCOMPARE(states.count(), 2);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(client->error(), MosquittoClient::NoError);
    mBroker.thaw();

    QSignalSpy connected(client.get(), &MosquittoClient::connected);
    client->connectToHost();
    QVERIFY(connected.wait(Timeouts::Prompt));
}

void TestMqttAdapter::answerWaitingAtTimeLimit_data() {
    QTest::addColumn<int>("reasonCode");
    QTest::addColumn<MosquittoClient::ClientState>("state");
    QTest::addColumn<MosquittoClient::ClientError>("error");
    QTest::newRow("accepted") << 0x00 << MosquittoClient::Connected << MosquittoClient::NoError;
    QTest::newRow("refused") << 0x86 << MosquittoClient::Disconnected
                             << MosquittoClient::BadUsernameOrPassword;
}

// The event loop held up elsewhere (a busy start) while the broker answered:
// when the caller's time limit comes, the answer waiting on the socket is what
// the attempt ends with, not a silence.
void TestMqttAdapter::answerWaitingAtTimeLimit() {
    QFETCH(int, reasonCode);
    QFETCH(MosquittoClient::ClientState, state);
    QFETCH(MosquittoClient::ClientError, error);
    ScriptedBroker broker;
    QVERIFY(broker.listen());
    std::future<bool> answered = broker.answerConnect(quint8(reasonCode));
    auto client = newClient(QStringLiteral("adapter-late-loop"));
    client->setPort(broker.port());
    QSignalSpy connected(client.get(), &MosquittoClient::connected);

    client->connectToHost();
    // Only the client's own queued calls run: the session is opened and handed
    // over, but nothing reads the socket.
    QDeadlineTimer deadline(Timeouts::Round);
    while (client->findChildren<QSocketNotifier*>().isEmpty() && !deadline.hasExpired()) {
        QCoreApplication::sendPostedEvents(client.get(), QEvent::MetaCall);
        QThread::msleep(5);
    }
    QVERIFY(!client->findChildren<QSocketNotifier*>().isEmpty());
    QVERIFY(answered.wait_for(std::chrono::milliseconds(Timeouts::Round)) == std::future_status::ready);
    QVERIFY(answered.get());
    QCOMPARE(client->state(), MosquittoClient::Connecting);

    client->readArrived();
    QCOMPARE(client->state(), state);
    QCOMPARE(client->error(), error);
    QCOMPARE(connected.count(), state == MosquittoClient::Connected ? 1 : 0);
}

// A broker whose address takes no more connections (its queue of them is full,
// so the system answers no new one) holds the opening of a connection, not the
// thread the client lives in: its events go on, the attempt can be given up,
// and the client destroyed, while the opening still waits.
void TestMqttAdapter::openingHoldsNoThread() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    QVERIFY(::listen(listener, 0) == 0);
    // The one connection the queue takes.
    QTcpSocket filler;
    filler.connectToHost(QHostAddress::LocalHost, ntohs(address.sin_port));
    QVERIFY(filler.waitForConnected(Timeouts::Prompt));

    for (const bool destroyed : {false, true}) {
        auto client = newClient(QStringLiteral("adapter-held"));
        client->setPort(ntohs(address.sin_port));
        client->connectToHost();
        bool turned = false;
        QTimer::singleShot(50, [&turned] { turned = true; });
        QTRY_VERIFY(turned);
        QCOMPARE(client->state(), MosquittoClient::Connecting);
        if (destroyed) {
            client.reset();
            continue;
        }
        client->closeTransport();
        QCOMPARE(client->state(), MosquittoClient::Disconnected);
        client->setPort(mBroker.port());
        QSignalSpy connected(client.get(), &MosquittoClient::connected);
        client->connectToHost();
        QVERIFY(connected.wait(Timeouts::Prompt));
    }
    // The openings still waiting are refused and end.
    ::close(listener);
}

void TestMqttAdapter::givenUpOpeningLeavesNothing_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("client destroyed") << QStringLiteral("destroyed");
    QTest::newRow("attempt given up, started again") << QStringLiteral("again");
    QTest::newRow("address changed") << QStringLiteral("moved");
    QTest::newRow("disconnected") << QStringLiteral("disconnected");
}

// Openings to silent hosts given up over and over, as a client destroyed, an
// attempt's time limit, or a new address would: none outlives its attempt, so
// the threads and files of the process are back to what they were within a few
// seconds, not when the system gives up the connects.
void TestMqttAdapter::givenUpOpeningLeavesNothing() {
    QFETCH(QString, how);
    HeldListener first;
    HeldListener second;
    QVERIFY(first.listen() && second.listen());
    const int threads = ProcessCounts::threads();
    const int files = ProcessCounts::files();

    auto client = newClient(QStringLiteral("adapter-given-up"));
    for (int i = 0; i < 30; ++i) {
        if (!client)
            client = newClient(QStringLiteral("adapter-given-up"));
        client->setPort(i % 2 == 0 || how != QLatin1String("moved") ? first.port() : second.port());
        client->connectToHost();
        QTest::qWait(20);
        QCOMPARE(client->state(), MosquittoClient::Connecting);
        if (how == QLatin1String("destroyed"))
            client.reset();
        else if (how == QLatin1String("disconnected"))
            client->disconnectFromHost();
        else
            client->closeTransport();
    }
    client.reset();
    QTRY_COMPARE_WITH_TIMEOUT(ProcessCounts::threads(), threads, Timeouts::Prompt);
    QTRY_COMPARE_WITH_TIMEOUT(ProcessCounts::files(), files, Timeouts::Prompt);
    QTRY_COMPARE_WITH_TIMEOUT(first.waiting() + second.waiting(), 0, Timeouts::Prompt);
}

void TestMqttAdapter::unansweredAttemptSaysGoodbye_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("time limit") << QStringLiteral("closed");
    QTest::newRow("disconnected") << QStringLiteral("disconnected");
    QTest::newRow("client destroyed") << QStringLiteral("destroyed");
    QTest::newRow("client destroyed, opening not handed over") << QStringLiteral("destroyed early");
}

// An attempt given up while its CONNECT waits for an answer ends with
// DISCONNECT: a broker that takes it up late then neither hands it the session
// of the client's id nor publishes its will. The CONNECT asks the broker for no
// packet beyond the client's bound.
void TestMqttAdapter::unansweredAttemptSaysGoodbye() {
    QFETCH(QString, how);
    ScriptedBroker broker;
    QVERIFY(broker.listen());
    std::future<bool> held = broker.holdConnect();
    auto client = newClient(QStringLiteral("adapter-goodbye"));
    client->setPort(broker.port());
    client->setWillTopic(QStringLiteral("will/goodbye"));
    client->connectToHost();
    if (how == QLatin1String("destroyed early")) {
        // Only the queued start runs: the opening thread sends CONNECT, and the
        // opened session waits in the queue.
        QCoreApplication::sendPostedEvents(client.get(), QEvent::MetaCall);
        QVERIFY(held.wait_for(std::chrono::milliseconds(Timeouts::Prompt)) == std::future_status::ready);
        QVERIFY(client->findChildren<QSocketNotifier*>().isEmpty());
    }
    QTRY_VERIFY_WITH_TIMEOUT(held.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready,
                             Timeouts::Prompt);
    QVERIFY(held.get());
    // Maximum Packet Size (0x27) as four bytes.
    const quint32 bound = MosquittoClient::MaxPacketBytes;
    const char property[] = {0x27, char(bound >> 24), char(bound >> 16), char(bound >> 8), char(bound)};
    QVERIFY(broker.connectPacket().contains(QByteArray(property, sizeof(property))));
    QCOMPARE(client->state(), MosquittoClient::Connecting);

    if (how.startsWith(QLatin1String("destroyed")))
        client.reset();
    else if (how == QLatin1String("disconnected"))
        client->disconnectFromHost();
    else
        client->closeTransport();
    // DISCONNECT with no reason code: the normal ending, which drops the will.
    QCOMPARE(broker.readUntilClosed(Timeouts::Prompt), QByteArray("\xe0\x00", 2));
}

void TestMqttAdapter::oneConnectAtATime_data() {
    QTest::addColumn<bool>("mosquitto");
    QTest::addColumn<QString>("how");
    // Where the next attempt goes: the same address and port, another address
    // of the same broker, another of its ports.
    QTest::addColumn<QString>("moveTo");
    QTest::newRow("given up") << false << QStringLiteral("closed") << QString();
    QTest::newRow("disconnected while connecting") << false << QStringLiteral("disconnected") << QString();
    QTest::newRow("disconnected while connected") << false << QStringLiteral("connected") << QString();
    QTest::newRow("given up, mosquitto") << true << QStringLiteral("closed") << QString();
    // As a changed mqtt/host or mqtt/port does.
    QTest::newRow("given up, to 127.0.0.2") << false << QStringLiteral("closed") << QStringLiteral("address");
    QTest::newRow("given up, to another port") << false << QStringLiteral("closed") << QStringLiteral("port");
    QTest::newRow("disconnected while connected, to 127.0.0.2")
        << false << QStringLiteral("connected") << QStringLiteral("address");
    // The attempt moved away while it still waits for the first one to close.
    QTest::newRow("waiting, to 127.0.0.2") << false << QStringLiteral("waiting") << QStringLiteral("address");
    QTest::newRow("given up, to 127.0.0.2, mosquitto")
        << true << QStringLiteral("closed") << QStringLiteral("address");
}

// A broker frozen while the client ends a connection or an attempt with
// DISCONNECT and starts the next (a kept connection's bound, new settings, a
// disconnect and a connect). Woken, it reads one packet of each connection per
// pass: a CONNECT on a new connection would be read beside the old one's, take
// its session over before its DISCONNECT is read, and publish its will. The
// next attempt opens its connection once the broker has closed the old one, so
// the broker sees one CONNECT of the client's at a time, whatever address of
// the broker the next attempt goes to; a client of another broker meanwhile is
// not held.
void TestMqttAdapter::oneConnectAtATime() {
    QFETCH(bool, mosquitto);
    QFETCH(QString, how);
    QFETCH(QString, moveTo);
    PassBroker passes;
    QVERIFY(passes.listen());
    MosquittoBroker twoAddresses{MosquittoBroker::Options{
        true, {}, MosquittoBroker::MaxPacketBytes, QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}};
    if (mosquitto && !moveTo.isEmpty())
        QVERIFY(twoAddresses.start());
    MosquittoBroker& broker = moveTo.isEmpty() ? mBroker : twoAddresses;
    quint16 otherPort = 0;
    if (!mosquitto && moveTo == QLatin1String("address"))
        otherPort = passes.listenAlso(INADDR_LOOPBACK + 1, passes.port());
    else if (!mosquitto && moveTo == QLatin1String("port"))
        otherPort = passes.listenAlso(INADDR_LOOPBACK, 0);
    if (!mosquitto && !moveTo.isEmpty())
        QVERIFY(otherPort != 0);
    auto client = newClient(QStringLiteral("adapter-one-connect"));
    client->setPort(mosquitto ? broker.port() : passes.port());
    client->setWillTopic(QStringLiteral("will/one-connect"));
    client->setWillMessage(R"({"service": false})");
    QSignalSpy connected(client.get(), &MosquittoClient::connected);
    const auto freeze = [&](bool frozen) {
        if (mosquitto)
            frozen ? broker.freeze() : broker.thaw();
        else
            frozen ? passes.freeze() : passes.thaw();
    };
    const auto move = [&] {
        if (moveTo == QLatin1String("address"))
            client->setHostname(QStringLiteral("127.0.0.2"));
        else if (moveTo == QLatin1String("port"))
            client->setPort(otherPort);
    };

    if (how == QLatin1String("connected")) {
        client->connectToHost();
        QVERIFY(connected.wait(Timeouts::Prompt));
        freeze(true);
        client->disconnectFromHost();
    } else {
        freeze(true);
        client->connectToHost();
        QTRY_VERIFY_WITH_TIMEOUT(client->connectPending(), Timeouts::Prompt);
        if (how == QLatin1String("disconnected"))
            client->disconnectFromHost();
        else
            client->closeTransport();
        if (how == QLatin1String("waiting")) {
            client->connectToHost();
            QTRY_VERIFY_WITH_TIMEOUT(client->awaitingClose(), Timeouts::Prompt);
            client->closeTransport();
        }
    }
    move();
    client->connectToHost();
    // Settled: the new attempt waits for the old connection to close, or has
    // its own CONNECT out already.
    QTRY_VERIFY_WITH_TIMEOUT(client->awaitingClose() || client->connectPending(), Timeouts::Prompt);
    if (!mosquitto) {
        auto other = newClient(QStringLiteral("adapter-other-broker"));
        QSignalSpy otherConnected(other.get(), &MosquittoClient::connected);
        other->connectToHost();
        QVERIFY(otherConnected.wait(Timeouts::Prompt));
    }
    freeze(false);
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), MosquittoClient::Connected, Timeouts::Prompt);
    if (mosquitto) {
        QVERIFY2(!broker.log().contains(QStringLiteral("already connected")), qPrintable(broker.log()));
        return;
    }
    // The ended connection's CONNECT, if it was not read before the freeze, and
    // the new one's.
    QTRY_COMPARE(passes.connects(), 2);
    QCOMPARE(passes.takeovers(), 0);
    QCOMPARE(passes.wills(), 0);
}

// A broker that keeps a given-up connection open unread (hung): a move to
// another broker waits for it only until the hung one, had it run, would have
// timed the connection out by its keep-alive (1.5 times it, and a second); a
// return to the same address and port still waits for the connection to
// close, which comes when the broker closes it.
void TestMqttAdapter::moveAwayFromAHungBroker() {
    ScriptedBroker hung;
    QVERIFY(hung.listen());
    std::future<bool> held = hung.holdConnect();
    auto client = newClient(QStringLiteral("adapter-move-away"));
    client->setPort(hung.port());
    QSignalSpy connected(client.get(), &MosquittoClient::connected);
    client->connectToHost();
    QTRY_VERIFY_WITH_TIMEOUT(client->connectPending(), Timeouts::Prompt);
    QVERIFY(held.get());
    client->closeTransport();

    client->setPort(mBroker.port());
    client->connectToHost();
    QTRY_VERIFY_WITH_TIMEOUT(client->awaitingClose(), Timeouts::Prompt);
    QVERIFY(connected.wait(manager::ClosingConnection::brokerTimeOutMsec(5) + Timeouts::Round));

    client->disconnectFromHost();
    client->setPort(hung.port());
    client->connectToHost();
    QTRY_VERIFY_WITH_TIMEOUT(client->awaitingClose(), Timeouts::Prompt);
    QVERIFY(!connected.wait(1000));
    QVERIFY(client->awaitingClose());
    std::future<bool> answered = hung.answerConnect(0);
    QVERIFY(connected.wait(Timeouts::Round));
    QVERIFY(answered.get());
}

// The write notifier is on only while the library has something to send;
// always on, it would keep a core busy.
void TestMqttAdapter::idleConnectionSleeps() {
    auto client = connectedClient(QStringLiteral("adapter-idle"));
    QVERIFY(client);
    QVERIFY(client->subscribe(QStringLiteral("idle/x")));
    QSignalSpy disconnected(client.get(), &MosquittoClient::disconnected);
    const qint64 before = cpuMillis();
    QVERIFY(!disconnected.wait(1500));
    const qint64 used = cpuMillis() - before;
    QVERIFY2(used < 500, qPrintable(QStringLiteral("%1 ms of CPU in 1500 ms idle").arg(used)));
}

QTEST_GUILESS_MAIN(TestMqttAdapter)
#include "tst_mqttadapter.moc"

// manager::MqttClient against a real broker: connecting and its log lines,
// remembered subscriptions and their renewal, publishing, refusals, wrong
// credentials, the will message, and disconnecting.

#include "app/SettingRules.h"
#include "app/Utils.h"
#include "common/HeldListener.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/ScriptedBroker.h"
#include "common/Timeouts.h"
#include "transport/MqttClient.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <mosquitto.h>
#include <signal.h>

#include <future>
#include <memory>

using manager::MqttClient;

namespace {

constexpr uint RetryMillis = 300;

// Set for the entry that runs what waits out real keep-alive bounds (ten
// seconds and more): tst_mqttclient-slow, labelled slow. The quick loop skips it.
constexpr char SlowVariable[] = "TST_MQTTCLIENT_SLOW";

// The test binary started again as a separate client that holds a will; the
// test kills it.
constexpr char PeerVariable[] = "TST_MQTTCLIENT_WILL_PEER";

int runWillPeer() {
    const QStringList args = qEnvironmentVariable(PeerVariable).split(QLatin1Char(' '));
    MqttClient client;
    client.setHostname(QStringLiteral("127.0.0.1"));
    client.setPort(args.value(0).toUInt());
    client.setClientId(args.value(1));
    client.setWillTopic(args.value(2));
    client.setWillMessage(args.value(3).toUtf8());
    QObject::connect(&client, &MqttClient::connected, [] {
        fputs("connected\n", stdout);
        fflush(stdout);
    });
    client.connect();
    return QCoreApplication::exec();
}

} // namespace

class TestMqttClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void idleClient();
    void connectsAndLogs_data();
    void connectsAndLogs();
    void subscribeBeforeConnect();
    void renewsEachFilterOnceAfterRestart();
    void publishesWithQosAndRetain_data();
    void publishesWithQosAndRetain();
    void refusedPublishAndSubscription();
    void wrongPassword_data();
    void wrongPassword();
    void willOnKilledClient();
    void noWillOnDisconnect();
    void disconnectWhileConnecting();
    void silentBrokerAttemptRetried();
    void heldSynsTakeNoSession();
    void keptConnectionEnds_data();
    void keptConnectionEnds();
    void newSettingsReachTheSession_data();
    void newSettingsReachTheSession();
    void frozenPastTheBound();
    void heldAttemptGetsItsInterval();
    void secretsMaskedInDebugLog();
    void oneSizeBoundForEveryMessage_data();
    void oneSizeBoundForEveryMessage();
    void ownMessageBeyondBrokersBound();
    void baseTopicRuleIsTheLibrarys_data();
    void baseTopicRuleIsTheLibrarys();
    void givenUpWithTheLibrarysReason_data();
    void givenUpWithTheLibrarysReason();
    void answerWaitingWhenTimeIsUp_data();
    void answerWaitingWhenTimeIsUp();

private:
    std::unique_ptr<MqttClient> newClient(const QString& id, const MosquittoBroker& broker) const;
    bool waitForSubscriber(const QString& id) const;
    // Whether the broker holds no retained message on willTopic: a will
    // published for an orphaned connection would be one.
    bool noWillLeft(const QString& willTopic) const;

    MosquittoBroker mBroker{MosquittoBroker::Options{true, {}}};
};

void TestMqttClient::initTestCase() {
    QVERIFY(mBroker.start());
}

// A test that failed while the broker was frozen leaves it running for the next.
void TestMqttClient::cleanup() {
    mBroker.thaw();
}

std::unique_ptr<MqttClient> TestMqttClient::newClient(const QString& id,
                                                      const MosquittoBroker& broker) const {
    auto client = std::make_unique<MqttClient>();
    client->setPort(broker.port());
    client->setClientId(id);
    client->setRetryMillis(RetryMillis);
    return client;
}

bool TestMqttClient::waitForSubscriber(const QString& id) const {
    return QTest::qWaitFor(
        [&] { return mBroker.log().contains(QStringLiteral("Received SUBSCRIBE from ") + id); },
        Timeouts::Prompt);
}

bool TestMqttClient::noWillLeft(const QString& willTopic) const {
    // Retained messages come in the order of the filters: a will would come
    // before the marker.
    const QString marker = willTopic + QStringLiteral("-marker");
    if (!mBroker.publish(marker, "marker", {QStringLiteral("-r")}))
        return false;
    QProcess later;
    later.start(QStringLiteral("mosquitto_sub"),
                mBroker.connectionArgs() + QStringList{QStringLiteral("-C"), QStringLiteral("1"),
                                                       QStringLiteral("-W"), QStringLiteral("5"),
                                                       QStringLiteral("-t"), willTopic, QStringLiteral("-t"),
                                                       marker});
    const bool none = later.waitForFinished(Timeouts::Round) &&
                      later.readAllStandardOutput().trimmed() == QByteArray("marker");
    // Cleared either way, for the next run of the test.
    return mBroker.publish(marker, QByteArray(), {QStringLiteral("-r")}) &&
           mBroker.publish(willTopic, QByteArray(), {QStringLiteral("-r")}) && none;
}

// Nothing happens before connect: no timers, no log lines, and publishing only
// answers false.
void TestMqttClient::idleClient() {
    LogCapture log;
    MqttClient client;
    QSignalSpy errors(&client, &MqttClient::error);
    QVERIFY(!client.isConnected());
    QVERIFY(!client.publish("x", QStringLiteral("idle/topic")));
    client.subscribe(QStringLiteral("idle/topic"));
    QCOMPARE(errors.count(), 0);
    QCOMPARE(log.lines(), QStringList());
}

void TestMqttClient::connectsAndLogs_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("keepAlive");
    QTest::addColumn<QString>("watchdogLine");
    QTest::newRow("defaults, no client id") << QString() << -1 << QStringLiteral("10000");
    QTest::newRow("keep-alive 10") << QStringLiteral("logs-ka10") << 10 << QStringLiteral("20000");
    // No pings, so no answers to wait for: a watchdog would cut the connection.
    QTest::newRow("keep-alive 0") << QStringLiteral("logs-ka0") << 0 << QString();
}

void TestMqttClient::connectsAndLogs() {
    QFETCH(QString, id);
    QFETCH(int, keepAlive);
    QFETCH(QString, watchdogLine);
    LogCapture log;
    auto client = newClient(id, mBroker);
    if (keepAlive >= 0)
        client->setKeepAlive(uchar(keepAlive));
    client->setUsername(QStringLiteral("gate"));
    client->setPassword(QStringLiteral("pa55-word"));
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    const QString prefix = QStringLiteral("[MqttClient][%1] ").arg(id);

    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));
    QVERIFY(client->isConnected());
    QCOMPARE(log.lines(QtInfoMsg).first(), prefix + QStringLiteral("Connecting to host"));
    QVERIFY(log.contains(QtInfoMsg, prefix + QStringLiteral("Connected to broker 127.0.0.1")));
    QVERIFY(log.contains(QtDebugMsg, prefix + QStringLiteral("Port    : %1").arg(mBroker.port())));
    QVERIFY(log.contains(QtDebugMsg, prefix + QStringLiteral("Username: gate")));
    QVERIFY(log.contains(QtDebugMsg,
                         prefix + QStringLiteral("Keepalive   : %1").arg(keepAlive < 0 ? 5 : keepAlive)));
    QVERIFY(log.contains(QtDebugMsg, prefix + QStringLiteral("Will QoS    : 2")));
    QVERIFY(log.contains(QtDebugMsg, prefix + QStringLiteral("State is Connected.")));
    QCOMPARE(log.containing(QStringLiteral("pa55-word")), QStringList());
    const QStringList watchdog = log.containing(QStringLiteral("Started ping timeout timer"));
    if (watchdogLine.isEmpty())
        QCOMPARE(watchdog, QStringList());
    else
        QCOMPARE(
            watchdog,
            QStringList{prefix + QStringLiteral("Started ping timeout timer : %1 msec").arg(watchdogLine)});

    // The connection carries traffic: a message to itself comes back.
    QSignalSpy received(client.get(), &MqttClient::received);
    client->subscribe(QStringLiteral("logs/echo"));
    QVERIFY(client->publish("ping", QStringLiteral("logs/echo")));
    QVERIFY(received.wait(Timeouts::Prompt));
    QCOMPARE(received.last().at(0).toByteArray(), QByteArray("ping"));
    QCOMPARE(received.last().at(1).toByteArray(), QByteArray("logs/echo"));
    QCOMPARE(disconnected.count(), 0);

    client->disconnect();
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!client->isConnected());
    QVERIFY(log.contains(QtInfoMsg, prefix + QStringLiteral("Disconnecting from host")));
    QVERIFY(log.contains(QtInfoMsg, prefix + QStringLiteral("Disconnected from broker 127.0.0.1")));
    QCOMPARE(log.count(QtDebugMsg, prefix + QStringLiteral("Stopped ping timeout timer")),
             watchdogLine.isEmpty() ? 0 : 1);
    // No reconnection after a disconnect of our own.
    QVERIFY(!connected.wait(int(RetryMillis) * 3));
    QCOMPARE(log.count(QtInfoMsg, prefix + QStringLiteral("Connecting to host")), 1);
}

// Remembered before the first connection; the broker sees the subscription as
// soon as the client is connected.
void TestMqttClient::subscribeBeforeConnect() {
    auto client = newClient(QStringLiteral("early-subscriber"), mBroker);
    QSignalSpy received(client.get(), &MqttClient::received);
    client->subscribe(QStringLiteral("early/topic"));
    client->connect();
    QTRY_COMPARE(mBroker.countLogLines(QStringLiteral("early-subscriber 0 early/topic")), 1);
    QVERIFY(mBroker.publish(QStringLiteral("early/topic"), "{\"a\":1}"));
    QVERIFY(received.wait(Timeouts::Prompt));
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("{\"a\":1}"));
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("early/topic"));
}

// Each filter is remembered once however often it is subscribed, including a
// filter a user subscribes from its connected handler at every connection, so
// every connection subscribes each filter exactly once. Settings changed while
// connected take effect at the reconnection.
void TestMqttClient::renewsEachFilterOnceAfterRestart() {
    MosquittoBroker broker{MosquittoBroker::Options{true, {}}};
    QVERIFY(broker.start());
    auto client = newClient(QStringLiteral("renew-1"), broker);
    client->subscribe(QStringLiteral("renew/a"));
    client->subscribe(QStringLiteral("renew/a"), 1);
    QObject::connect(client.get(), &MqttClient::connected, client.get(),
                     [&client] { client->subscribe(QStringLiteral("renew/b")); });
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    QSignalSpy received(client.get(), &MqttClient::received);
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));

    for (int round = 1; round <= 3; ++round) {
        const QString id = QStringLiteral("renew-%1").arg(round);
        QTRY_COMPARE(broker.countLogLines(id + QStringLiteral(" 1 renew/a")), 1);
        QTRY_COMPARE(broker.countLogLines(id + QStringLiteral(" 0 renew/b")), 1);
        received.clear();
        QVERIFY(broker.publish(QStringLiteral("renew/a"), "a"));
        QVERIFY(broker.publish(QStringLiteral("renew/b"), "b"));
        QTRY_COMPARE(received.count(), 2);
        QCOMPARE(broker.countLogLines(id + QStringLiteral(" 1 renew/a")), 1);
        QCOMPARE(broker.countLogLines(id + QStringLiteral(" 0 renew/b")), 1);
        QCOMPARE(broker.log().count(QStringLiteral("Received SUBSCRIBE from ") + id), 2);

        client->setClientId(QStringLiteral("renew-%1").arg(round + 1));
        QVERIFY(broker.restart());
        QTRY_COMPARE(disconnected.count(), round);
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), round + 1, Timeouts::Prompt);
    }
    QVERIFY(broker.log().contains(QStringLiteral(" as renew-4 ")));
}

void TestMqttClient::publishesWithQosAndRetain_data() {
    QTest::addColumn<int>("qos");
    QTest::addColumn<bool>("retain");
    QTest::newRow("QoS 0") << 0 << false;
    QTest::newRow("QoS 1, retained") << 1 << true;
    QTest::newRow("QoS 2, retained") << 2 << true;
}

void TestMqttClient::publishesWithQosAndRetain() {
    QFETCH(int, qos);
    QFETCH(bool, retain);
    LogCapture log;
    const QString topic = QStringLiteral("publish/%1").arg(qos);
    const QString subscriberId = QStringLiteral("live-%1").arg(qos);
    QProcess live;
    live.start(QStringLiteral("mosquitto_sub"),
               mBroker.connectionArgs() +
                   QStringList{QStringLiteral("-i"), subscriberId, QStringLiteral("-q"), QStringLiteral("2"),
                               QStringLiteral("-C"), QStringLiteral("1"), QStringLiteral("-F"),
                               QStringLiteral("%q %t %p"), QStringLiteral("-t"), topic});
    QVERIFY(waitForSubscriber(subscriberId));

    auto client = newClient(QStringLiteral("publisher-%1").arg(qos), mBroker);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));
    QVERIFY(client->publish("payload", topic, uchar(qos), retain));
    QVERIFY(log.contains(QtDebugMsg,
                         QStringLiteral("[MqttClient][publisher-%1] Publishing to topic '%2' with Qos = "
                                        "%1 and Retain = %3:\npayload")
                             .arg(qos)
                             .arg(topic, retain ? QStringLiteral("true") : QStringLiteral("false"))));
    // The event loop must run meanwhile: QoS 2 needs the client's PUBREL.
    QTRY_COMPARE_WITH_TIMEOUT(live.state(), QProcess::NotRunning, Timeouts::Prompt);
    QCOMPARE(live.readAllStandardOutput().trimmed(),
             QStringLiteral("%1 %2 payload").arg(qos).arg(topic).toUtf8());

    if (retain) {
        QProcess later;
        later.start(QStringLiteral("mosquitto_sub"),
                    mBroker.connectionArgs() + QStringList{QStringLiteral("-q"), QStringLiteral("2"),
                                                           QStringLiteral("-C"), QStringLiteral("1"),
                                                           QStringLiteral("-W"), QStringLiteral("5"),
                                                           QStringLiteral("-F"), QStringLiteral("%r %q %p"),
                                                           QStringLiteral("-t"), topic});
        QVERIFY(later.waitForFinished(Timeouts::Round));
        QCOMPARE(later.readAllStandardOutput().trimmed(), QStringLiteral("1 %1 payload").arg(qos).toUtf8());
        QVERIFY(client->publish(QByteArray(), topic, 0, true));
    }
}

// What the connection refuses is reported; a refused subscription stays
// remembered and is tried again at the next connection.
void TestMqttClient::refusedPublishAndSubscription() {
    auto client = newClient(QStringLiteral("refusals"), mBroker);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy errors(client.get(), &MqttClient::error);
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));

    QVERIFY(!client->publish("x", QStringLiteral("refused/+")));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Publish to refused/+ failed."));

    client->subscribe(QStringLiteral("refused/#/filter"));
    QCOMPARE(errors.count(), 2);
    QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("Subscription to refused/#/filter failed."));
    QVERIFY(client->isConnected());

    client->disconnect();
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));
    QCOMPARE(errors.count(), 3);
    QCOMPARE(errors.at(2).at(0).toString(), QStringLiteral("Subscription to refused/#/filter failed."));
}

void TestMqttClient::wrongPassword_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("wrong") << QStringLiteral("wrong") << false;
    QTest::newRow("right") << QStringLiteral("right") << true;
}

// A refused login is a client error, retried every interval; the broker sends
// "not authorized" for a wrong password.
void TestMqttClient::wrongPassword() {
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    MosquittoBroker broker{
        MosquittoBroker::Options{false, {{QStringLiteral("gate"), QStringLiteral("right")}}}};
    QVERIFY(broker.start());
    LogCapture log;
    auto client = newClient(QStringLiteral("login"), broker);
    client->setUsername(QStringLiteral("gate"));
    client->setPassword(password);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy errors(client.get(), &MqttClient::error);
    client->connect();
    if (accepted) {
        QVERIFY(connected.wait(Timeouts::Prompt));
        QCOMPARE(errors.count(), 0);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 2, Timeouts::Prompt);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Mqtt client error"));
    QVERIFY(log.contains(
        QtWarningMsg,
        QStringLiteral(
            "[MqttClient][login] Not authorized: login. The client is not authorized to connect.")));
    QCOMPARE(connected.count(), 0);
    QCOMPARE(log.containing(QStringLiteral("wrong")), QStringList());
    client->disconnect();
}

// A client that dies without a word: the broker publishes its will, retained
// with QoS 2 as the client set it up.
void TestMqttClient::willOnKilledClient() {
    QProcess live;
    live.start(QStringLiteral("mosquitto_sub"),
               mBroker.connectionArgs() + QStringList{QStringLiteral("-i"), QStringLiteral("will-watcher"),
                                                      QStringLiteral("-C"), QStringLiteral("1"),
                                                      QStringLiteral("-t"), QStringLiteral("will/peer")});
    QVERIFY(waitForSubscriber(QStringLiteral("will-watcher")));

    QProcess peer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(PeerVariable),
                       QStringLiteral("%1 will-peer will/peer offline").arg(mBroker.port()));
    peer.setProcessEnvironment(environment);
    peer.start(QCoreApplication::applicationFilePath(), QStringList());
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += peer.readAllStandardOutput()).contains("connected"),
                             Timeouts::Prompt);
    ::kill(pid_t(peer.processId()), SIGKILL);
    QVERIFY(peer.waitForFinished(Timeouts::Prompt));

    QVERIFY(live.waitForFinished(Timeouts::Prompt));
    QCOMPARE(live.readAllStandardOutput().trimmed(), QByteArray("offline"));
    QProcess later;
    later.start(QStringLiteral("mosquitto_sub"),
                mBroker.connectionArgs() + QStringList{QStringLiteral("-q"), QStringLiteral("2"),
                                                       QStringLiteral("-C"), QStringLiteral("1"),
                                                       QStringLiteral("-W"), QStringLiteral("5"),
                                                       QStringLiteral("-F"), QStringLiteral("%r %q %p"),
                                                       QStringLiteral("-t"), QStringLiteral("will/peer")});
    QVERIFY(later.waitForFinished(Timeouts::Round));
    QCOMPARE(later.readAllStandardOutput().trimmed(), QByteArray("1 2 offline"));
    QVERIFY(mBroker.publish(QStringLiteral("will/peer"), QByteArray(), {QStringLiteral("-r")}));
}

// disconnect() says goodbye: the broker drops the will.
void TestMqttClient::noWillOnDisconnect() {
    auto client = newClient(QStringLiteral("will-polite"), mBroker);
    client->setWillTopic(QStringLiteral("will/polite"));
    client->setWillMessage("offline");
    QSignalSpy connected(client.get(), &MqttClient::connected);
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));
    client->disconnect();
    QTRY_VERIFY(mBroker.log().contains(QStringLiteral("Received DISCONNECT from will-polite")));

    // Retained messages come in the order of the filters: a will, had there been
    // one, would come before the marker.
    QVERIFY(mBroker.publish(QStringLiteral("will/marker"), "marker", {QStringLiteral("-r")}));
    QProcess later;
    later.start(QStringLiteral("mosquitto_sub"),
                mBroker.connectionArgs() + QStringList{QStringLiteral("-C"), QStringLiteral("1"),
                                                       QStringLiteral("-W"), QStringLiteral("5"),
                                                       QStringLiteral("-t"), QStringLiteral("will/polite"),
                                                       QStringLiteral("-t"), QStringLiteral("will/marker")});
    QVERIFY(later.waitForFinished(Timeouts::Round));
    QCOMPARE(later.readAllStandardOutput().trimmed(), QByteArray("marker"));
    QVERIFY(mBroker.publish(QStringLiteral("will/marker"), QByteArray(), {QStringLiteral("-r")}));
}

// A broker that takes the connection but never answers keeps the client
// Connecting; disconnect() then stops the retries for good.
void TestMqttClient::disconnectWhileConnecting() {
    LogCapture log;
    auto client = newClient(QStringLiteral("stopper"), mBroker);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    mBroker.freeze();
    client->connect();
    QVERIFY(log.contains(QtDebugMsg, QStringLiteral("[MqttClient][stopper] State is Connecting.")));
    client->disconnect();
    QVERIFY(log.contains(QtDebugMsg, QStringLiteral("[MqttClient][stopper] State is Disconnected.")));
    mBroker.thaw();
    QVERIFY(!connected.wait(int(RetryMillis) * 3));
    QCOMPARE(log.count(QtInfoMsg, QStringLiteral("[MqttClient][stopper] Connecting to host")), 1);
}

// A broker frozen after its host took the connection, woken after several
// attempts' limits: each limit is said, the attempt keeps its one connection,
// and that connection takes the session once the broker answers. The broker
// sees no other connection of the client's id that could take the session
// over or leave a will, and the client stays connected.
void TestMqttClient::silentBrokerAttemptRetried() {
    LogCapture log;
    auto client = newClient(QStringLiteral("unanswered"), mBroker);
    client->setWillTopic(QStringLiteral("will/unanswered"));
    client->setWillMessage(R"({"service": false})");
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    mBroker.freeze();
    client->connect();
    const QString unanswered =
        QStringLiteral("[MqttClient][unanswered] No answer from the broker within %1 msec").arg(RetryMillis);
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QtWarningMsg, unanswered) >= 3, Timeouts::Round);
    QVERIFY(log.containing(QStringLiteral("[MqttClient][unanswered] Connection kept waiting")).size() >= 3);
    mBroker.thaw();
    QVERIFY(connected.wait(Timeouts::Round));

    // Settled: whatever the broker had queued from the client was taken up
    // before this subscription.
    QSignalSpy messages(client.get(), &MqttClient::message);
    client->subscribe(QStringLiteral("unanswered/marker"));
    QVERIFY(waitForSubscriber(QStringLiteral("unanswered")));
    QVERIFY(mBroker.publish(QStringLiteral("unanswered/marker"), "through"));
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, Timeouts::Prompt);
    const QString brokerLog = mBroker.log();
    QVERIFY2(!brokerLog.contains(QStringLiteral("already connected")), qPrintable(brokerLog));
    QCOMPARE(brokerLog.count(QStringLiteral(" as unanswered (")), 1);
    QCOMPARE(log.count(QtInfoMsg, QStringLiteral("[MqttClient][unanswered] Connecting to host")), 1);
    QCOMPARE(connected.count(), 1);
    QCOMPARE(disconnected.count(), 0);
    QVERIFY(client->isConnected());
    QVERIFY(noWillLeft(QStringLiteral("will/unanswered")));
}

// The broker's host drops SYNs for a while and then answers again: the attempts
// given up meanwhile leave nothing that reaches the broker later. It sees one
// session of the client's id: none taken over, no will, connected once.
void TestMqttClient::heldSynsTakeNoSession() {
    HeldListener host;
    QVERIFY(host.listen());
    LogCapture log;
    auto client = newClient(QStringLiteral("held-syns"), mBroker);
    client->setPort(host.port());
    client->setWillTopic(QStringLiteral("will/held-syns"));
    client->setWillMessage(R"({"service": false})");
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    client->connect();
    const QString unanswered =
        QStringLiteral("[MqttClient][held-syns] No TCP connection to the broker within %1 msec")
            .arg(RetryMillis);
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QtWarningMsg, unanswered) >= 4, Timeouts::Round);

    host.forwardTo(mBroker.port());
    QVERIFY(connected.wait(Timeouts::Round));
    // Settled: no opening is left that could still be answered, and of the
    // connections that were, only the client's own is open.
    QTRY_COMPARE_WITH_TIMEOUT(host.waiting(), 0, 2 * Timeouts::Round);
    QTRY_COMPARE_WITH_TIMEOUT(host.open(), 1, Timeouts::Round);
    QSignalSpy messages(client.get(), &MqttClient::message);
    client->subscribe(QStringLiteral("held/marker"));
    QTRY_VERIFY(mBroker.log().contains(QStringLiteral("Received SUBSCRIBE from held-syns")));
    QVERIFY(mBroker.publish(QStringLiteral("held/marker"), "through"));
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, Timeouts::Prompt);

    QVERIFY2(!mBroker.log().contains(QStringLiteral("already connected")), qPrintable(mBroker.log()));
    QCOMPARE(connected.count(), 1);
    QCOMPARE(disconnected.count(), 0);
    QVERIFY(client->isConnected());
    QVERIFY(noWillLeft(QStringLiteral("will/held-syns")));
}

void TestMqttClient::keptConnectionEnds_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("keepAlive");
    QTest::newRow("its bound reached") << QStringLiteral("bound") << 5;
    // Nothing would bound the wait: each attempt ends its connection.
    QTest::newRow("no keep-alive, not kept") << QStringLiteral("bound") << 0;
    QTest::newRow("disconnected") << QStringLiteral("disconnected") << 5;
    // As the remote terminal follows a new neighbour: disconnected first.
    QTest::newRow("re-addressed") << QStringLiteral("re-addressed") << 5;
    // As the interface takes a new configuration: connect() again.
    QTest::newRow("re-addressed while connecting") << QStringLiteral("re-addressed while connecting") << 5;
    QTest::newRow("client destroyed") << QStringLiteral("destroyed") << 5;
}

// A CONNECT the broker never answers: its connection is kept past the
// attempts' limits until twice the keep-alive have passed, then closed with
// DISCONNECT, so that a broker taking it up late hands it no session and
// publishes no will; the next attempt opens a fresh connection, which
// connects when answered. Disconnecting, a new address or destroying the
// client closes the kept connection at once, the same way.
void TestMqttClient::keptConnectionEnds() {
    QFETCH(QString, how);
    QFETCH(int, keepAlive);
    if (how == QLatin1String("bound") && keepAlive > 0 && !qEnvironmentVariableIsSet(SlowVariable))
        QSKIP("Waits out the keep-alive bound: run by tst_mqttclient-slow");
    ScriptedBroker broker;
    QVERIFY(broker.listen());
    std::future<bool> held = broker.holdConnect();
    LogCapture log;
    auto client = newClient(QStringLiteral("kept"), mBroker);
    client->setPort(broker.port());
    client->setKeepAlive(uchar(keepAlive));
    client->setWillTopic(QStringLiteral("will/kept"));
    QSignalSpy connected(client.get(), &MqttClient::connected);
    client->connect();
    QTRY_VERIFY_WITH_TIMEOUT(held.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready,
                             Timeouts::Prompt);
    QVERIFY(held.get());
    const QString kept = QStringLiteral("[MqttClient][kept] Connection kept waiting");
    if (keepAlive > 0)
        QTRY_VERIFY_WITH_TIMEOUT(log.containing(kept).size() >= 2, Timeouts::Round);

    std::future<QByteArray> goodbye =
        std::async(std::launch::async, [&broker] { return broker.readUntilClosed(3 * Timeouts::Round); });
    if (how == QLatin1String("disconnected")) {
        client->disconnect();
    } else if (how.startsWith(QLatin1String("re-addressed"))) {
        if (how == QLatin1String("re-addressed"))
            client->disconnect();
        client->setPort(mBroker.port());
        client->connect();
    } else if (how == QLatin1String("destroyed")) {
        client.reset();
    }
    // Ended at once, well before the bound, unless the bound is what ends it.
    const int ending = how == QLatin1String("bound") ? 3 * Timeouts::Round : Timeouts::Prompt;
    QTRY_VERIFY_WITH_TIMEOUT(goodbye.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready,
                             ending);
    // DISCONNECT with no reason code: the normal ending, which drops the will.
    QCOMPARE(goodbye.get(), QByteArray("\xe0\x00", 2));
    if (how.startsWith(QLatin1String("re-addressed"))) {
        // Read, as a broker closes such a connection: the attempt at the new
        // address waits for that.
        broker.closePeer();
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, Timeouts::Round);
    }
    if (how != QLatin1String("bound"))
        return;
    const QString closing =
        QStringLiteral("[MqttClient][kept] No answer on the kept connection within %1 msec, "
                       "closing it")
            .arg(keepAlive * 2000);
    QCOMPARE(log.count(QtWarningMsg, closing), keepAlive > 0 ? 1 : 0);
    if (keepAlive == 0)
        QVERIFY(log.containing(kept).isEmpty());
    std::future<bool> answered = broker.answerConnect(0);
    QVERIFY(connected.wait(Timeouts::Round));
    QVERIFY(answered.get());
    QCOMPARE(log.count(QtInfoMsg, QStringLiteral("[MqttClient][kept] Connecting to host")), 2);
}

void TestMqttClient::newSettingsReachTheSession_data() {
    QTest::addColumn<QString>("setting");
    QTest::newRow("will topic") << QStringLiteral("will");
    QTest::newRow("client id") << QStringLiteral("id");
    QTest::newRow("keep-alive") << QStringLiteral("keep-alive");
    QTest::newRow("user") << QStringLiteral("user");
    QTest::newRow("password") << QStringLiteral("password");
    QTest::newRow("nothing changed") << QString();
}

// The broker frozen with an attempt's CONNECT waiting on it; a setting changed
// and connect() called, as the interface does when it takes a new
// configuration; the broker woken. The session comes up with the new setting:
// the attempt made with the old ones is ended, and the new connection opened
// once the broker has read its DISCONNECT, so it takes nothing over. Its will
// is the one left when the client dies. Nothing changed, the attempt goes on
// on its one connection.
void TestMqttClient::newSettingsReachTheSession() {
    QFETCH(QString, setting);
    MosquittoBroker broker{MosquittoBroker::Options{
        true,
        {{QStringLiteral("gate"), QStringLiteral("right")}, {QStringLiteral("lane"), QStringLiteral("2")}}}};
    QVERIFY(broker.start());
    LogCapture log;
    auto client = newClient(QStringLiteral("settings-old"), broker);
    client->setUsername(QStringLiteral("gate"));
    client->setPassword(setting == QLatin1String("password") ? QStringLiteral("wrong")
                                                             : QStringLiteral("right"));
    client->setWillTopic(QStringLiteral("will/settings-old"));
    client->setWillMessage(R"({"service": false})");
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy errors(client.get(), &MqttClient::error);
    broker.freeze();
    client->connect();
    QTRY_VERIFY_WITH_TIMEOUT(
        !log.containing(QStringLiteral("[MqttClient][settings-old] Connection kept waiting")).isEmpty(),
        Timeouts::Prompt);

    QString id = QStringLiteral("settings-old");
    QString willTopic = QStringLiteral("will/settings-old");
    QString login = QStringLiteral("k5, u'gate'");
    if (setting == QLatin1String("will")) {
        willTopic = QStringLiteral("will/settings-new");
        client->setWillTopic(willTopic);
    } else if (setting == QLatin1String("id")) {
        id = QStringLiteral("settings-new");
        client->setClientId(id);
    } else if (setting == QLatin1String("keep-alive")) {
        client->setKeepAlive(7);
        login = QStringLiteral("k7, u'gate'");
    } else if (setting == QLatin1String("user")) {
        client->setUsername(QStringLiteral("lane"));
        client->setPassword(QStringLiteral("2"));
        login = QStringLiteral("k5, u'lane'");
    } else if (setting == QLatin1String("password")) {
        client->setPassword(QStringLiteral("right"));
    }
    client->connect();
    broker.thaw();
    QVERIFY(connected.wait(Timeouts::Round));
    QCOMPARE(errors.count(), 0);
    // The session's CONNECT is the last one the broker read.
    QTRY_VERIFY(broker.log().contains(QStringLiteral(" as %1 (p5, c1, %2).").arg(id, login)));
    const QStringList connects =
        broker.log().split(QLatin1Char('\n')).filter(QStringLiteral("New client connected"));
    QVERIFY2(connects.last().endsWith(QStringLiteral(" as %1 (p5, c1, %2).").arg(id, login)),
             qPrintable(connects.join('\n')));
    if (setting.isEmpty())
        QCOMPARE(connects.size(), 1);
    QVERIFY2(!broker.log().contains(QStringLiteral("already connected")), qPrintable(broker.log()));

    // Dying without a word, the session leaves its own will.
    client.reset();
    QProcess later;
    later.start(QStringLiteral("mosquitto_sub"),
                broker.connectionArgs() +
                    QStringList{QStringLiteral("-u"), QStringLiteral("gate"), QStringLiteral("-P"),
                                QStringLiteral("right"), QStringLiteral("-C"), QStringLiteral("1"),
                                QStringLiteral("-W"), QStringLiteral("5"), QStringLiteral("-F"),
                                QStringLiteral("%t"), QStringLiteral("-t"), QStringLiteral("will/#")});
    QVERIFY(later.waitForFinished(Timeouts::Round));
    QCOMPARE(QString::fromUtf8(later.readAllStandardOutput().trimmed()), willTopic);
}

// The broker frozen longer than a kept connection's bound: the attempt is
// given up with DISCONNECT, and the next one waits for the broker to close that
// connection before it opens its own. Woken, the broker reads the old CONNECT
// and its DISCONNECT before the new CONNECT: nothing is taken over, no will is
// left, and the client connects once.
void TestMqttClient::frozenPastTheBound() {
    if (!qEnvironmentVariableIsSet(SlowVariable))
        QSKIP("Waits out the keep-alive bound: run by tst_mqttclient-slow");
    LogCapture log;
    auto client = newClient(QStringLiteral("frozen-long"), mBroker);
    client->setWillTopic(QStringLiteral("will/frozen-long"));
    client->setWillMessage(R"({"service": false})");
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    mBroker.freeze();
    client->connect();
    QTRY_VERIFY_WITH_TIMEOUT(
        log.contains(QtWarningMsg,
                     QStringLiteral("[MqttClient][frozen-long] No answer on the kept connection "
                                    "within 10000 msec, closing it")),
        3 * Timeouts::Round);
    // Settled: the next attempt waits for that connection to close, or keeps
    // a connection of its own.
    const QString kept = QStringLiteral("[MqttClient][frozen-long] Connection kept waiting");
    const int keptBefore = log.containing(kept).size();
    const QString waiting = QStringLiteral("[MqttClient][frozen-long] Waiting for the broker to close the "
                                           "connection given up before opening another");
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QtInfoMsg, waiting) >= 1 || log.containing(kept).size() > keptBefore,
                             Timeouts::Round);
    mBroker.thaw();
    QVERIFY(connected.wait(Timeouts::Round));

    // Settled: whatever the broker had queued from the client was taken up
    // before this subscription.
    QSignalSpy messages(client.get(), &MqttClient::message);
    client->subscribe(QStringLiteral("frozen-long/marker"));
    QVERIFY(waitForSubscriber(QStringLiteral("frozen-long")));
    QVERIFY(mBroker.publish(QStringLiteral("frozen-long/marker"), "through"));
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, Timeouts::Prompt);
    QVERIFY2(!mBroker.log().contains(QStringLiteral("already connected")), qPrintable(mBroker.log()));
    QCOMPARE(connected.count(), 1);
    QCOMPARE(disconnected.count(), 0);
    QVERIFY(noWillLeft(QStringLiteral("will/frozen-long")));
}

// An attempt held until the connection given up before it closes gets a whole
// retry interval from when it opens its own connection: a tick that was due
// as the hold ended does not give the new connection up before it reports
// back. Here the hold ends (the broker closes the old connection) with the tick
// overdue as well, and the new connection's SYN goes unanswered at first, as
// on a loaded machine where the connection is slow to report; it is answered
// at the SYN's first retry, within the interval.
void TestMqttClient::heldAttemptGetsItsInterval() {
    constexpr int RetryMsec = 2000;
    ScriptedBroker old;
    QVERIFY(old.listen());
    std::future<bool> held = old.holdConnect();
    HeldListener slow;
    QVERIFY(slow.listen());
    LogCapture log;
    auto client = newClient(QStringLiteral("held-interval"), mBroker);
    client->setRetryMillis(RetryMsec);
    client->setPort(old.port());
    QSignalSpy connected(client.get(), &MqttClient::connected);
    client->connect();
    QTRY_VERIFY_WITH_TIMEOUT(held.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready,
                             Timeouts::Prompt);
    QVERIFY(held.get());
    // Re-addressed, as a new configuration does: the old attempt says
    // DISCONNECT and the new one waits for that connection to close.
    client->setPort(slow.port());
    client->connect();
    const QString waiting = QStringLiteral("[MqttClient][held-interval] Waiting for the broker to close the "
                                           "connection given up before opening another");
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QtInfoMsg, waiting), 2 * RetryMsec + Timeouts::Prompt);

    old.closePeer();
    // Held up past the next tick: the close and the tick are both due.
    QThread::msleep(RetryMsec + 200);
    QCoreApplication::processEvents();
    slow.forwardTo(mBroker.port());
    QVERIFY(connected.wait(Timeouts::Round));
    QCOMPARE(log.containing(QStringLiteral("[MqttClient][held-interval] No ")), QStringList());
    QCOMPARE(connected.count(), 1);
}

// At the debug level every payload sent, received or answered is logged: one
// that carries a password or an address with credentials shows them masked,
// and goes out as it is.
void TestMqttClient::secretsMaskedInDebugLog() {
    LogCapture log;
    auto client = newClient(QStringLiteral("masking"), mBroker);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy received(client.get(), &MqttClient::message);
    client->subscribe(QStringLiteral("masked/#"));
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));

    const QByteArray json = R"({"uri":"http://u:json-secret@h/x","password":"pw-secret"})";
    QVERIFY(client->publish(json, QStringLiteral("masked/json"), 1, false));
    QVERIFY(client->publish("http://u:text-secret@h/x", QStringLiteral("masked/text"), 1, false));
    client->executeRpc(QStringLiteral("masked/rpc"), QStringLiteral("1"),
                       QJsonObject{{"password", "rpc-secret"}}, 100);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 3, Timeouts::Prompt);

    QCOMPARE(received.at(0).at(0).value<manager::MqttMessage>().payload, json);
    for (const char* secret : {"json-secret", "pw-secret", "text-secret", "rpc-secret"})
        QVERIFY2(log.containing(secret).isEmpty(), qPrintable(log.containing(secret).join('\n')));
    // Members in the order the payload holds them: only what is shown is read.
    const QString shownJson = R"({"uri":"http://u@h/x","password":"********"})";
    QVERIFY(!log.containing(shownJson).isEmpty());
    QVERIFY(!log.containing("masked/text' with Qos = 1 and Retain = false:\nhttp://u@h/x").isEmpty());
}

void TestMqttClient::oneSizeBoundForEveryMessage_data() {
    QTest::addColumn<int>("size");
    // Whether the broker bounds the packets it takes in, as the demo's and the
    // tests' do.
    QTest::addColumn<bool>("brokerBounds");
    // "taken", "dropped" by the client with a warning, or "stopped" before it
    // reaches the client at all.
    QTest::addColumn<QString>("outcome");
    const int bound = manager::MosquittoClient::MaxPayloadBytes;
    QTest::newRow("at the bound") << bound << true << "taken";
    QTest::newRow("one byte over") << bound + 1 << true << "dropped";
    QTest::newRow("4 MiB") << 4 * 1024 * 1024 << true << "stopped";
    QTest::newRow("at the bound, broker unbounded") << bound << false << "taken";
    QTest::newRow("one byte over, broker unbounded") << bound + 1 << false << "dropped";
    QTest::newRow("4 MiB, broker unbounded") << 4 * 1024 * 1024 << false << "stopped";
}

// Every message meets the same bound before anything reads or logs it, on a
// remembered subscription and on an answer's wait alike: a larger one is dropped
// with one warning naming its topic and size, and the connection goes on. One
// far larger does not even reach the client: the broker takes in no such packet,
// and when it is left unbounded, it sends the client none beyond what the client
// asked for. The debug log shows only the start of what is taken.
void TestMqttClient::oneSizeBoundForEveryMessage() {
    QFETCH(int, size);
    QFETCH(bool, brokerBounds);
    QFETCH(QString, outcome);
    MosquittoBroker unbounded{MosquittoBroker::Options{false, {}, 0}};
    if (!brokerBounds)
        QVERIFY(unbounded.start());
    const MosquittoBroker& broker = brokerBounds ? mBroker : unbounded;
    LogCapture log;
    auto client = newClient(QStringLiteral("bounded"), broker);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy lost(client.get(), &MqttClient::disconnected);
    QSignalSpy messages(client.get(), &MqttClient::message);
    QSignalSpy dropped(client.get(), &MqttClient::messageDropped);
    client->subscribe(QStringLiteral("device/#"));
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));
    bool answered = false;
    client->waitTopic(QStringLiteral("answer/1"), 0).done([&answered](QJsonValue) { answered = true; });
    QTest::qWait(100);

    const QByteArray head = R"({"a":")";
    const QByteArray payload = head + QByteArray(size - head.size() - 2, 'x') + "\"}";
    const QStringList topics{QStringLiteral("device/card/disposed"), QStringLiteral("answer/1")};
    // From a device as a separate client: the broker knows of no bound of this
    // client's when it takes a message in.
    // A bounding broker turns the device away when it sends too large a packet.
    const bool turnedAway = brokerBounds && outcome == QLatin1String("stopped");
    for (const QString& topic : topics)
        QCOMPARE(broker.publish(topic, payload, {QStringLiteral("-q"), QStringLiteral("1")}), !turnedAway);
    QVERIFY(
        broker.publish(QStringLiteral("device/status"), "{}", {QStringLiteral("-q"), QStringLiteral("1")}));
    QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty() &&
                                 messages.last().at(0).value<manager::MqttMessage>().topic ==
                                     QStringLiteral("device/status"),
                             Timeouts::Round);

    const bool taken = outcome == QLatin1String("taken");
    QCOMPARE(messages.size(), taken ? 3 : 1);
    QCOMPARE(answered, taken);
    QCOMPARE(dropped.size(), outcome == QLatin1String("dropped") ? 2 : 0);
    for (const QString& topic : topics) {
        const QString warning = QStringLiteral("[MqttClient][bounded] WARN: Message too large, dropped : %1 "
                                               "(%2 bytes, at most %3)")
                                    .arg(topic)
                                    .arg(size)
                                    .arg(manager::MosquittoClient::MaxPayloadBytes);
        QCOMPARE(log.count(QtWarningMsg, warning), outcome == QLatin1String("dropped") ? 1 : 0);
        QCOMPARE(log.containing("Received on topic: " + topic + "\n").size(), taken ? 1 : 0);
    }
    QVERIFY(client->isConnected());
    QCOMPARE(lost.size(), 0);
    // The link serves on, both ways.
    QVERIFY(client->publish("{}", QStringLiteral("device/after"), 1));
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), taken ? 4 : 2, Timeouts::Round);
    for (const QString& line : log.lines())
        QVERIFY2(line.toUtf8().size() < 2 * Utils::MaxShownBytes, qPrintable(line.left(200)));
}

// A message of the program's own beyond what the broker takes in is not sent:
// publishing it fails, as the broker said at the connection, and the link it
// would have cost serves on.
void TestMqttClient::ownMessageBeyondBrokersBound() {
    auto client = newClient(QStringLiteral("own-bound"), mBroker);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy lost(client.get(), &MqttClient::disconnected);
    QSignalSpy errors(client.get(), &MqttClient::error);
    QSignalSpy messages(client.get(), &MqttClient::message);
    client->subscribe(QStringLiteral("own/#"));
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));
    QVERIFY(waitForSubscriber(QStringLiteral("own-bound")));

    QVERIFY(
        !client->publish(QByteArray(MosquittoBroker::MaxPacketBytes, 'x'), QStringLiteral("own/large"), 1));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Publish to own/large failed."));
    QVERIFY(client->publish("{}", QStringLiteral("own/small"), 1));
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, Timeouts::Round);
    QCOMPARE(messages.first().at(0).value<manager::MqttMessage>().topic, QStringLiteral("own/small"));
    QVERIFY(client->isConnected());
    QCOMPARE(lost.size(), 0);
}

void TestMqttClient::baseTopicRuleIsTheLibrarys_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("valid");

    const int longest = SettingRules::MaxTopicBytes - SettingRules::TopicSuffixBytes;
    QTest::newRow("default") << "deva/ui" << true;
    QTest::newRow("blanks and Greek") << "site 2/πύλη/ui" << true;
    QTest::newRow("four-byte character") << QString::fromUcs4(U"gate/\U0001F697") << true;
    QTest::newRow("longest") << QString(longest, 'a') << true;
    QTest::newRow("one byte too long") << QString(longest + 1, 'a') << false;
    QTest::newRow("too long in two-byte characters") << QString(longest / 2 + 1, QChar(0x3b1)) << false;
    QTest::newRow("'#'") << "a/#" << false;
    QTest::newRow("'+'") << "a/+" << false;
    QTest::newRow("NUL") << QString("a") + QChar(0) + "b" << false;
    const auto withPoint = [](uint point, bool taken) {
        const QByteArray name = QStringLiteral("U+%1").arg(point, 4, 16, QLatin1Char('0')).toLatin1();
        QTest::newRow(name.constData())
            << QString(QStringLiteral("deva/") + QString::fromUcs4(&point, 1)) << taken;
    };
    for (const uint point :
         {0x01u, 0x1fu, 0x7fu, 0x85u, 0x9fu, 0xfdd0u, 0xfdefu, 0xfffeu, 0xffffu, 0x1fffeu, 0x10ffffu})
        withPoint(point, false);
    for (const uint point : {0x20u, 0x7eu, 0xa0u, 0xfdcfu, 0xfdf0u, 0xfffdu, 0x10000u, 0x10fffdu})
        withPoint(point, true);
}

// The settings take a base exactly when the library takes every topic made of
// it and the longest suffix the program appends; the library itself is asked.
void TestMqttClient::baseTopicRuleIsTheLibrarys() {
    QFETCH(QString, base);
    QFETCH(bool, valid);
    const QByteArray topic = (base + QString(SettingRules::TopicSuffixBytes, 'x')).toUtf8();
    const bool library =
        mosquitto_validate_utf8(topic.constData(), topic.size()) == MOSQ_ERR_SUCCESS &&
        mosquitto_pub_topic_check2(topic.constData(), size_t(topic.size())) == MOSQ_ERR_SUCCESS;
    QCOMPARE(library, valid);
    QCOMPARE(SettingRules::topicFault(base).isEmpty(), valid);
}

void TestMqttClient::givenUpWithTheLibrarysReason_data() {
    QTest::addColumn<QString>("willTopic");
    QTest::addColumn<QString>("username");
    QTest::addColumn<int>("code");

    QTest::newRow("will topic with U+0001")
        << QString("deva") + QChar(0x01) + "/status" << QString() << int(MOSQ_ERR_MALFORMED_UTF8);
    QTest::newRow("will topic with U+FFFF")
        << QString("deva") + QChar(0xffff) + "/status" << QString() << int(MOSQ_ERR_MALFORMED_UTF8);
    QTest::newRow("will topic with a wildcard") << "deva/#/status" << QString() << int(MOSQ_ERR_INVAL);
    QTest::newRow("user name with U+0085")
        << "deva/status" << QString("gate") + QChar(0x85) << int(MOSQ_ERR_MALFORMED_UTF8);
}

// Settings the library refuses end each attempt before it reaches the broker;
// the log says why in the library's words.
void TestMqttClient::givenUpWithTheLibrarysReason() {
    QFETCH(QString, willTopic);
    QFETCH(QString, username);
    QFETCH(int, code);
    LogCapture log;
    auto client = newClient(QStringLiteral("refused"), mBroker);
    client->setWillTopic(willTopic);
    client->setUsername(username);
    QSignalSpy errors(client.get(), &MqttClient::error);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    client->connect();
    QVERIFY(errors.wait(Timeouts::Prompt));
    client->disconnect();
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Mqtt client error"));
    const QString reason = QString::fromUtf8(mosquitto_strerror(code));
    QVERIFY(reason != QLatin1String("Unknown error."));
    QVERIFY2(log.contains(QtWarningMsg, "[MqttClient][refused] " + reason),
             qPrintable(log.lines().join('\n')));
    QCOMPARE(log.containing(QStringLiteral("Unknown error.")), QStringList());
    QCOMPARE(connected.count(), 0);
}

// The event loop held up elsewhere past a time limit (a busy start) while the
// answer came: the connection's answer and an awaited message both count, and
// nothing is reported as unanswered. The opened session is either handed over
// before the hold-up or still waiting in the queue behind it.
void TestMqttClient::answerWaitingWhenTimeIsUp_data() {
    QTest::addColumn<bool>("handedOver");
    QTest::newRow("session handed over") << true;
    QTest::newRow("session still queued") << false;
}

void TestMqttClient::answerWaitingWhenTimeIsUp() {
    QFETCH(bool, handedOver);
    constexpr int LimitMsec = 400;
    ScriptedBroker broker;
    QVERIFY(broker.listen());
    std::future<bool> connack = broker.answerConnect(0);
    LogCapture log;
    MqttClient client;
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("held-up"));
    client.setRetryMillis(LimitMsec);
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy disconnected(&client, &MqttClient::disconnected);

    QElapsedTimer heldUp;
    heldUp.start();
    client.connect();
    // The queued call that starts the opening runs; then nothing reads the
    // socket and no timer runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QVERIFY(connack.wait_for(std::chrono::milliseconds(Timeouts::Round)) == std::future_status::ready);
    QVERIFY(connack.get());
    if (handedOver)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QThread::msleep(ulong(qMax<qint64>(0, 2 * LimitMsec - heldUp.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, Timeouts::Prompt);
    QVERIFY(log.containing(QStringLiteral("No answer from the broker")).isEmpty());

    int answered = 0;
    int failed = 0;
    client.waitTopic(QStringLiteral("answer/held-up"), LimitMsec)
        .done([&answered](QJsonValue) { ++answered; })
        .fail([&failed](QJsonValue) { ++failed; });
    QVERIFY(broker.publish(QStringLiteral("answer/held-up"), R"({"done":true})"));
    QThread::msleep(2 * LimitMsec);
    QTRY_COMPARE_WITH_TIMEOUT(answered + failed, 1, Timeouts::Prompt);
    QCOMPARE(answered, 1);
    QCOMPARE(disconnected.count(), 0);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(PeerVariable))
        return runWillPeer();
    TestMqttClient test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mqttclient.moc"

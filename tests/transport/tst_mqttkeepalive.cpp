// The ping watchdog of manager::MqttClient at the shortest keep-alive the
// library takes (5 s, so a 10 s watchdog): a live broker keeps the connection,
// idle or busy; a frozen one (SIGSTOP) is dropped and reconnected after SIGCONT.
// Without the watchdog, a silent broker is given up by the connection itself,
// the same way.

#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/ScriptedBroker.h"
#include "common/Timeouts.h"
#include "transport/MosquittoClient.h"
#include "transport/MqttClient.h"

#include <QSignalSpy>
#include <QtTest>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

using manager::MosquittoClient;
using manager::MqttClient;

class TestMqttKeepAlive : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void liveBrokerKeepsConnection_data();
    void liveBrokerKeepsConnection();
    void frozenBrokerIsDroppedAndRejoined();
    void silentBrokerGivenUpWithDisconnect_data();
    void silentBrokerGivenUpWithDisconnect();

private:
    std::unique_ptr<MqttClient> newClient(const QString& id) const;

    MosquittoBroker mBroker;
};

void TestMqttKeepAlive::initTestCase() {
    QVERIFY(mBroker.start());
}

std::unique_ptr<MqttClient> TestMqttKeepAlive::newClient(const QString& id) const {
    auto client = std::make_unique<MqttClient>();
    client->setPort(mBroker.port());
    client->setClientId(id);
    client->setKeepAlive(5);
    client->setRetryMillis(500);
    return client;
}

void TestMqttKeepAlive::liveBrokerKeepsConnection_data() {
    QTest::addColumn<bool>("busy");
    QTest::newRow("idle") << false;
    // Packets both ways all the time: the library then sends no pings at all.
    QTest::newRow("busy") << true;
}

// Past the 10 s watchdog: each sign of life from the broker restarts it.
void TestMqttKeepAlive::liveBrokerKeepsConnection() {
    QFETCH(bool, busy);
    LogCapture log;
    const QString id = busy ? QStringLiteral("keepalive-busy") : QStringLiteral("keepalive-idle");
    auto client = newClient(id);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    QSignalSpy received(client.get(), &MqttClient::received);
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));

    QTimer traffic;
    if (busy) {
        client->subscribe(QStringLiteral("keepalive/echo"));
        QObject::connect(&traffic, &QTimer::timeout, client.get(),
                         [&client] { client->publish("tick", QStringLiteral("keepalive/echo"), 1); });
        traffic.start(400);
    }
    QVERIFY(!disconnected.wait(12500));
    QVERIFY(client->isConnected());
    const QString started =
        QStringLiteral("[MqttClient][%1] Started ping timeout timer : 10000 msec").arg(id);
    QVERIFY(log.count(QtDebugMsg, started) >= 2);
    QCOMPARE(log.lines(QtCriticalMsg), QStringList());
    if (busy)
        QVERIFY(received.count() >= 25);
}

// A frozen broker answers nothing: the watchdog gives up on the connection at
// twice the keep-alive, before the library's own keep-alive check could close
// it without a word. After its DISCONNECT the next attempt waits for the
// broker to close that connection, and the client connects after SIGCONT
// without another attempt.
void TestMqttKeepAlive::frozenBrokerIsDroppedAndRejoined() {
    LogCapture log;
    auto client = newClient(QStringLiteral("keepalive-frozen"));
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    client->subscribe(QStringLiteral("frozen/topic"));
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));

    mBroker.freeze();
    QVERIFY(disconnected.wait(15000));
    const QString prefix = QStringLiteral("[MqttClient][keepalive-frozen] ");
    QVERIFY2(log.contains(QtCriticalMsg, prefix + QStringLiteral("ERROR: Communication with broker timed "
                                                                 "out. Disconnecting.")),
             qPrintable(log.lines().join('\n')));
    QVERIFY(log.containing(prefix + QStringLiteral("Transport invalid")).isEmpty());

    // Its DISCONNECT is unread: the next attempt opens no connection before
    // the broker has closed that one.
    const QString waiting = prefix + QStringLiteral("Waiting for the broker to close the connection given "
                                                    "up before opening another");
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QtInfoMsg, waiting) >= 3, Timeouts::Round);
    QVERIFY(log.containing(prefix + QStringLiteral("No answer")).isEmpty());
    QCOMPARE(connected.count(), 1);
    const QString connecting = prefix + QStringLiteral("Connecting to host");
    const int before = log.count(QtInfoMsg, connecting);

    mBroker.thaw();
    QVERIFY(connected.wait(Timeouts::Prompt));
    QCOMPARE(log.count(QtInfoMsg, connecting), before);
    QSignalSpy received(client.get(), &MqttClient::received);
    QVERIFY(client->publish("back", QStringLiteral("frozen/topic")));
    QVERIFY(received.wait(Timeouts::Prompt));
}

void TestMqttKeepAlive::silentBrokerGivenUpWithDisconnect_data() {
    QTest::addColumn<bool>("cutShort");
    // Nothing comes after CONNACK, not even the answer to a ping.
    QTest::newRow("idle") << false;
    // The start of a packet comes, then nothing, as from a broker frozen while
    // it sends: the library, which counts whole packets, finds the broker
    // silent before the client does, and its keep-alive check closes the
    // connection.
    QTest::newRow("packet cut short") << true;
}

// A connection without the watchdog (the adapter alone) whose broker goes
// silent: it is given up as the watchdog gives it up, with DISCONNECT, and the
// next attempt waits for the broker to close it. The reason says what
// happened.
void TestMqttKeepAlive::silentBrokerGivenUpWithDisconnect() {
    QFETCH(bool, cutShort);
    qRegisterMetaType<MosquittoClient::ClientError>();
    ScriptedBroker broker;
    QVERIFY(broker.listen());
    std::future<bool> answered = broker.answerConnect(0);
    MosquittoClient client;
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("keepalive-silent"));
    client.setKeepAlive(5);
    QSignalSpy connected(&client, &MosquittoClient::connected);
    QSignalSpy errors(&client, &MosquittoClient::errorChanged);
    client.connectToHost();
    QVERIFY(connected.wait(Timeouts::Prompt));
    QVERIFY(answered.get());
    std::future<QByteArray> sent = std::async(std::launch::async, [&broker, cutShort] {
        if (cutShort) {
            // The broker's pace: a while after CONNACK, well before a ping.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            // A PUBLISH of 16 bytes, its first two.
            broker.sendBytes(QByteArray("\x30\x10", 2));
        }
        return broker.readUntilClosed(3 * Timeouts::Round);
    });

    QVERIFY(errors.wait(3 * Timeouts::Round));
    QVERIFY(sent.wait_for(std::chrono::milliseconds(Timeouts::Prompt)) == std::future_status::ready);
    // PINGREQ, then DISCONNECT with no reason code, which drops the will.
    QCOMPARE(sent.get().toHex(), QByteArray("c000e000"));
    QCOMPARE(client.error(), MosquittoClient::TransportInvalid);
    QCOMPARE(client.errorString(), QStringLiteral("The broker was silent for the keep-alive (5 s)"));

    client.connectToHost();
    QTRY_VERIFY_WITH_TIMEOUT(client.awaitingClose(), Timeouts::Prompt);
    answered = broker.answerConnect(0);
    QVERIFY(connected.wait(Timeouts::Round));
    QVERIFY(answered.get());
}

QTEST_GUILESS_MAIN(TestMqttKeepAlive)
#include "tst_mqttkeepalive.moc"

// The ping watchdog of manager::MqttClient at the shortest keep-alive the
// library takes (5 s, so a 10 s watchdog): a live broker keeps the connection,
// idle or busy; a frozen one (SIGSTOP) is dropped and reconnected after SIGCONT.
// A client that only listens is given up by the watchdog too, whenever the
// broker falls silent. Without the watchdog, a silent broker is given up by the
// connection itself, the same way.

#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/ScriptedBroker.h"
#include "common/Timeouts.h"
#include "transport/MosquittoClient.h"
#include "transport/MqttClient.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

using manager::MosquittoClient;
using manager::MqttClient;

namespace {

// Carries each connection to the broker byte for byte, and keeps what the
// client sent on the latest one. While dropping, what the broker sends goes
// nowhere, as over a path that loses the broker's packets; what the client
// sends still reaches the broker. A close on either side is carried to the
// other.
class DroppingRelay : public QObject {
public:
    bool listen(quint16 brokerPort) {
        mBrokerPort = brokerPort;
        QObject::connect(&mServer, &QTcpServer::newConnection, this, [this] { accept(); });
        return mServer.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return mServer.serverPort(); }
    void setDropping(bool dropping) { mDropping = dropping; }
    QByteArray clientBytes() const { return mClientBytes; }

private:
    void accept() {
        while (QTcpSocket* in = mServer.nextPendingConnection()) {
            auto* out = new QTcpSocket(in);
            QObject::connect(in, &QTcpSocket::readyRead, out, [this, in, out] {
                const QByteArray bytes = in->readAll();
                mClientBytes += bytes;
                out->write(bytes);
            });
            QObject::connect(out, &QTcpSocket::readyRead, in, [this, in, out] {
                const QByteArray bytes = out->readAll();
                if (!mDropping)
                    in->write(bytes);
            });
            QObject::connect(in, &QTcpSocket::disconnected, out, [out] { out->disconnectFromHost(); });
            QObject::connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
            // Written before the broker's side is connected, bytes wait in its buffer.
            out->connectToHost(QHostAddress::LocalHost, mBrokerPort);
            mClientBytes = in->readAll();
            out->write(mClientBytes);
        }
    }

    QTcpServer mServer;
    quint16 mBrokerPort = 0;
    bool mDropping = false;
    QByteArray mClientBytes;
};

} // namespace

class TestMqttKeepAlive : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void liveBrokerKeepsConnection_data();
    void liveBrokerKeepsConnection();
    void frozenBrokerIsDroppedAndRejoined();
    void listenerGivenUpByWatchdog_data();
    void listenerGivenUpByWatchdog();
    void silentBrokerGivenUpWithDisconnect_data();
    void silentBrokerGivenUpWithDisconnect();
    void brokersShorterKeepAliveKept();

private:
    // At the test's broker unless another port is given.
    std::unique_ptr<MqttClient> newClient(const QString& id, quint16 port = 0) const;

    MosquittoBroker mBroker;
};

void TestMqttKeepAlive::initTestCase() {
    QVERIFY(mBroker.start());
}

std::unique_ptr<MqttClient> TestMqttKeepAlive::newClient(const QString& id, quint16 port) const {
    auto client = std::make_unique<MqttClient>();
    client->setPort(port != 0 ? port : mBroker.port());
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
// twice the keep-alive, with DISCONNECT. After it the next attempt waits for
// the broker to close that connection, and the client connects after SIGCONT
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

void TestMqttKeepAlive::listenerGivenUpByWatchdog_data() {
    QTest::addColumn<bool>("frozen");
    QTest::newRow("broker frozen") << true;
    QTest::newRow("broker's packets dropped") << false;
}

// A subscriber that sends nothing of its own: its pings keep to their period
// however much the broker sends it. The broker's messages go on for a while
// after a ping was answered, then the broker falls silent: the last sign of
// life, and with it the watchdog's start, comes well after the ping, so a
// connection that gave up a ping unanswered for a keep-alive would close
// before the watchdog. The watchdog gives the connection up, with DISCONNECT,
// and the client connects again once the broker has closed that connection.
void TestMqttKeepAlive::listenerGivenUpByWatchdog() {
    QFETCH(bool, frozen);
    MosquittoBroker::Options options;
    options.verbose = true;
    MosquittoBroker broker(options);
    QVERIFY(broker.start());
    DroppingRelay relay;
    QVERIFY(relay.listen(broker.port()));
    LogCapture log;
    const QString id = QStringLiteral("keepalive-listener");
    auto client = newClient(id, relay.port());
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    QSignalSpy received(client.get(), &MqttClient::received);
    client->subscribe(QStringLiteral("listener/topic"));
    client->connect();
    QVERIFY(connected.wait(Timeouts::Prompt));
    MosquittoClient publisher;
    publisher.setPort(broker.port());
    publisher.setClientId(QStringLiteral("keepalive-publisher"));
    publisher.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), MosquittoClient::Connected, Timeouts::Prompt);

    // Nothing but the client's first ping comes before the messages.
    QTRY_VERIFY_WITH_TIMEOUT(broker.log().contains(QStringLiteral("Received PINGREQ from ") + id),
                             Timeouts::Round);
    QElapsedTimer sincePing;
    sincePing.start();
    int sent = 0;
    while (sincePing.elapsed() < 3000) {
        QTest::qWait(100);
        if (publisher.publish(QStringLiteral("listener/topic"), "tick") == 0)
            ++sent;
    }
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), sent, Timeouts::Prompt);
    publisher.closeTransport();
    if (frozen)
        broker.freeze();
    else
        relay.setDropping(true);

    QVERIFY(disconnected.wait(3 * Timeouts::Round));
    const QString prefix = QStringLiteral("[MqttClient][%1] ").arg(id);
    QVERIFY2(log.contains(QtCriticalMsg, prefix + QStringLiteral("ERROR: Communication with broker timed "
                                                                 "out. Disconnecting.")),
             qPrintable(log.lines().join('\n')));
    QVERIFY2(log.containing(prefix + QStringLiteral("Transport invalid")).isEmpty(),
             qPrintable(log.lines().join('\n')));

    // DISCONNECT, the last the client sent on the connection. (Woken after
    // more than one and a half keep-alives, the broker may time the connection
    // out before it reads it.)
    QTRY_VERIFY_WITH_TIMEOUT(relay.clientBytes().endsWith(QByteArray("\xe0\x00", 2)), Timeouts::Prompt);

    if (frozen)
        broker.thaw();
    else
        relay.setDropping(false);
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, Timeouts::Round);
}

void TestMqttKeepAlive::silentBrokerGivenUpWithDisconnect_data() {
    QTest::addColumn<bool>("cutShort");
    // Nothing comes after CONNACK, not even the answer to a ping.
    QTest::newRow("idle") << false;
    // The start of a packet comes, then nothing, as from a broker frozen while
    // it sends: the library, which counts whole packets, has nothing from the
    // broker, and still the connection is the client's to give up.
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
    // PINGREQs, then DISCONNECT with no reason code, which drops the will.
    const QString bytes = QString::fromLatin1(sent.get().toHex());
    QVERIFY2(QRegularExpression(QStringLiteral("^(c000)+e000$")).match(bytes).hasMatch(), qPrintable(bytes));
    QCOMPARE(client.error(), MosquittoClient::TransportInvalid);
    QCOMPARE(client.errorString(), QStringLiteral("The broker was silent for the keep-alive (5 s)"));

    client.connectToHost();
    QTRY_VERIFY_WITH_TIMEOUT(client.awaitingClose(), Timeouts::Prompt);
    answered = broker.answerConnect(0);
    QVERIFY(connected.wait(Timeouts::Round));
    QVERIFY(answered.get());
}

// A broker may set a shorter keep-alive in its answer (MQTT 5 Server Keep
// Alive) and drop a client silent for one and a half times it: the client
// sends at least that often, pings when it has nothing else to send.
void TestMqttKeepAlive::brokersShorterKeepAliveKept() {
    ScriptedBroker broker;
    QVERIFY(broker.listen());
    std::future<bool> taken = broker.holdConnect();
    MosquittoClient client;
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("keepalive-broker-set"));
    client.setKeepAlive(60);
    QSignalSpy connected(&client, &MosquittoClient::connected);
    client.connectToHost();
    QTRY_VERIFY_WITH_TIMEOUT(taken.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             Timeouts::Prompt);
    QVERIFY(taken.get());
    // CONNACK: success, with a Server Keep Alive (0x13) of 2 s.
    QVERIFY(broker.sendBytes(QByteArray::fromHex("2006000003130002")));
    QVERIFY(connected.wait(Timeouts::Prompt));

    const int windowMsec = 7000;
    std::future<QByteArray> sent =
        std::async(std::launch::async, [&broker, windowMsec] { return broker.readFor(windowMsec); });
    QTRY_VERIFY_WITH_TIMEOUT(sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             windowMsec + Timeouts::Prompt);
    // Not silent for 3 s at a time: two packets at least, PINGREQs all.
    const QString bytes = QString::fromLatin1(sent.get().toHex());
    QVERIFY2(QRegularExpression(QStringLiteral("^c000(c000)+$")).match(bytes).hasMatch(), qPrintable(bytes));
    QCOMPARE(client.state(), MosquittoClient::Connected);
}

QTEST_GUILESS_MAIN(TestMqttKeepAlive)
#include "tst_mqttkeepalive.moc"

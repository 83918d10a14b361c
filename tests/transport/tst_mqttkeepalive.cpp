// The ping watchdog of manager::MqttClient at the shortest keep-alive the
// library takes (5 s, so a 10 s watchdog): a live broker keeps the connection,
// idle or busy; a frozen one (SIGSTOP) is dropped and reconnected after SIGCONT.

#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Timeouts.h"
#include "transport/MqttClient.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using manager::MqttClient;

class TestMqttKeepAlive : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void liveBrokerKeepsConnection_data();
    void liveBrokerKeepsConnection();
    void frozenBrokerIsDroppedAndRejoined();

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

// A frozen broker answers nothing: the client gives up on the connection within
// twice the keep-alive (its watchdog or the library's own keep-alive check, the
// two race). After the watchdog's DISCONNECT the next attempt waits for the
// broker to close that connection; after the library's silent close its
// CONNECT waits on the frozen broker past each limit of the connect timer, on
// the one connection it keeps. Either way the client connects after SIGCONT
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
    const bool watchdog =
        log.contains(QtCriticalMsg, prefix + QStringLiteral("ERROR: Communication with broker timed out. "
                                                            "Disconnecting."));
    const bool transport =
        log.contains(QtWarningMsg, prefix + QStringLiteral("Transport invalid: The underlying "
                                                           "transport caused an error. For example, "
                                                           "the connection might have been "
                                                           "interrupted unexpectedly."));
    QVERIFY(watchdog || transport);
    qInfo("dropped by %s", watchdog ? "the watchdog" : "the library's keep-alive check");

    if (watchdog) {
        // Its DISCONNECT is unread: the next attempt opens no connection
        // before the broker has closed that one.
        const QString waiting =
            prefix + QStringLiteral("Waiting for the broker to close the connection given "
                                    "up before opening another");
        QTRY_VERIFY_WITH_TIMEOUT(log.count(QtInfoMsg, waiting) >= 3, Timeouts::Round);
        QVERIFY(log.containing(prefix + QStringLiteral("No answer from the broker")).isEmpty());
    } else {
        const QString unanswered = prefix + QStringLiteral("No answer from the broker within 500 msec");
        QTRY_VERIFY_WITH_TIMEOUT(log.count(QtWarningMsg, unanswered) >= 3, Timeouts::Round);
        QVERIFY(log.containing(prefix + QStringLiteral("Connection kept waiting")).size() >= 3);
    }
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

QTEST_GUILESS_MAIN(TestMqttKeepAlive)
#include "tst_mqttkeepalive.moc"

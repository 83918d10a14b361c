// The GPS link's records: identity, fix state and position, each overwritten
// and announced on every message of its topic.

#include "ServicesTest.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/PeerTexts.h"
#include "common/Timeouts.h"
#include "services/GPS.h"
#include "transport/MqttClient.h"

#include <QtTest>

using manager::GPSManager;
using manager::MqttClient;

namespace {

const QString kBase = QStringLiteral("deva/gps");

} // namespace

// Most tests use a client that is never connected and hand it messages through `deliver`. Only the
// last one starts a broker, because it checks what is logged for messages that really travel over
// MQTT.
class TestGPS : public QObject {
    Q_OBJECT
private slots:
    void infoAnnouncedEveryTime();
    void status_data();
    void status();
    void telemetry_data();
    void telemetry();
    void payloadReading_data();
    void payloadReading();
    void deeperTopicIsDropped();
    void switchingNeedsABroker();
    void unreadPayloadsHideSecrets_data();
    void unreadPayloadsHideSecrets();
};

void TestGPS::infoAnnouncedEveryTime() {
    MqttClient client;
    GPSManager gps(client, kBase);
    QSignalSpy spy(&gps, &GPSManager::infoChanged);
    const QByteArray info = R"({"device":{"firmware":"4.1","manufacturer":"Sim","model":"G1","imei":"35693",)"
                            R"("assisted":true},"service":{"version":"0.9","type":"gnss"}})";

    deliver(client, kBase + "/info", info);
    deliver(client, kBase + "/info", info);

    // The same message twice gives two signals: this link does not compare with the values it
    // already holds. The signal carries the record as its first argument, which is read here from
    // the last emission.
    QCOMPARE(spy.count(), 2);
    const auto record = spy.last().first().value<GPSManager::Info>();
    QCOMPARE(record.firmware, QString("4.1"));
    QCOMPARE(record.model, QString("G1"));
    QCOMPARE(record.imei, QString("35693"));
    QCOMPARE(record.assisted, true);
    QCOMPARE(record.serviceType, QString("gnss"));
    QCOMPARE(gps.info().serviceVersion, QString("0.9"));

    // An object without any keys is still a valid message and resets the record, so a missing key
    // means empty or false and not "keep the old value".
    deliver(client, kBase + "/info", "{}");
    QCOMPARE(gps.info().firmware, QString(""));
    QCOMPARE(gps.info().assisted, false);
}

void TestGPS::status_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("fix");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("simulation");
    // With the service off, the rest of the payload is disregarded: fix 3 and simulation true are
    // sent, yet the record shows 0, -1, false and a fixed error text.
    QTest::newRow("service off") << QByteArray(R"({"service":false,"simulation":true,"device":{"fix":3}})")
                                 << 0 << -1 << "Manager is offline" << false;
    // A missing `service` key counts as off, even when the device part looks healthy.
    QTest::newRow("no service key") << QByteArray(R"({"device":{"fix":3,"state":1}})") << 0 << -1
                                    << "Manager is offline" << false;
    QTest::newRow("service on")
        << QByteArray(R"({"service":true,"simulation":true,"device":{"fix":3,"state":1,"error":"antenna"}})")
        << 3 << 1 << "antenna" << true;
    QTest::newRow("service on, error null")
        << QByteArray(R"({"service":true,"device":{"fix":2,"state":1,"error":null}})") << 2 << 1 << ""
        << false;
    // State 0 here against -1 above keeps a running service without device data distinct from one
    // that is off.
    QTest::newRow("service on, no device") << QByteArray(R"({"service":true})") << 0 << 0 << "" << false;
}

void TestGPS::status() {
    QFETCH(QByteArray, payload);
    QFETCH(int, fix);
    QFETCH(int, state);
    QFETCH(QString, error);
    QFETCH(bool, simulation);
    MqttClient client;
    GPSManager gps(client, kBase);
    QSignalSpy spy(&gps, &GPSManager::statusChanged);

    deliver(client, kBase + "/status", payload);

    QCOMPARE(spy.count(), 1);
    const auto record = spy.first().first().value<GPSManager::Status>();
    QCOMPARE(record.fix, fix);
    QCOMPARE(record.state, state);
    QCOMPARE(record.error, error);
    QCOMPARE(record.simulation, simulation);
}

// Coordinates are expected as JSON strings. A bare number, a null, a missing key and text that is
// no number all end as 0, without affecting the other fields: "north" gives latitude 0 while
// altitude is still 12.5.
void TestGPS::telemetry_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("altitude");
    QTest::newRow("texts") << QByteArray(R"({"latitude":"37.942","altitude":"12.5"})") << 37.942 << 12.5;
    QTest::newRow("JSON number gives 0")
        << QByteArray(R"({"latitude":37.942,"altitude":"12.5"})") << 0.0 << 12.5;
    QTest::newRow("missing and null") << QByteArray(R"({"latitude":null})") << 0.0 << 0.0;
    QTest::newRow("not a number") << QByteArray(R"({"latitude":"north","altitude":"12.5"})") << 0.0 << 12.5;
}

void TestGPS::telemetry() {
    QFETCH(QByteArray, payload);
    QFETCH(double, latitude);
    QFETCH(double, altitude);
    MqttClient client;
    GPSManager gps(client, kBase);
    // Fills the fields with non-zero values first. No row sends `longitude` or `groundSpeed`, so
    // their going from 2 and 4 to 0 proves the overwrite.
    deliver(client, kBase + "/data", R"({"latitude":"1","longitude":"2","altitude":"3","groundSpeed":"4"})");
    QSignalSpy spy(&gps, &GPSManager::telemetryChanged);

    deliver(client, kBase + "/data", payload);

    QCOMPARE(spy.count(), 1);
    QCOMPARE(gps.telemetry().latitude, latitude);
    QCOMPARE(gps.telemetry().altitude, altitude);
    // Every field is overwritten by every message.
    QCOMPARE(gps.telemetry().longitude, 0.0);
    QCOMPARE(gps.telemetry().groundSpeed, 0.0);
    QVERIFY(!gps.telemetry().time.isValid());
}

// The `error` column is the expected critical log line, not the record's own error. Rows that name
// one expect the 3 and 1 set beforehand to survive.
void TestGPS::payloadReading_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("fix");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("error");
    // The text stops after the colon, at 11 bytes, and the log gives only that size. The array in
    // the next row is valid JSON, so its content is shown.
    QTest::newRow("broken") << QByteArray(R"({"service":)") << 3 << 1
                            << "Failed to parse JSON message: <11 bytes, not JSON>";
    QTest::newRow("array is no object") << QByteArray(R"([{"service":false}])") << 3 << 1
                                        << R"(Failed to parse JSON message: [{"service":false}])";
    // The lone brace after the zero byte would break the JSON if it were read.
    QTest::newRow("zero byte ends the payload")
        << QByteArray(R"({"service":true,"device":{"fix":2,"state":1}})") + QByteArray(1, '\0') + "{" << 2
        << 1 << "";
    // A cleared status: the service is gone.
    QTest::newRow("empty") << QByteArray() << 0 << -1 << "";
}

void TestGPS::payloadReading() {
    QFETCH(QByteArray, payload);
    QFETCH(int, fix);
    QFETCH(int, state);
    QFETCH(QString, error);
    MqttClient client;
    GPSManager gps(client, kBase);
    deliver(client, kBase + "/status", R"({"service":true,"device":{"fix":3,"state":1}})");
    QSignalSpy spy(&gps, &GPSManager::statusChanged);
    LogCapture log;

    deliver(client, kBase + "/status", payload);

    // One column decides both checks: a payload that is logged as an error must not be announced,
    // and one that is read must be announced exactly once.
    QCOMPARE(spy.count(), error.isEmpty() ? 1 : 0);
    QCOMPARE(gps.status().fix, fix);
    QCOMPARE(gps.status().state, state);
    QCOMPARE(log.lines(QtCriticalMsg), error.isEmpty() ? QStringList() : QStringList{error});
}

// The topic starts like the info topic but has one level more. The payload would be a valid info
// message, so only the topic can be the reason it is dropped.
void TestGPS::deeperTopicIsDropped() {
    MqttClient client;
    GPSManager gps(client, kBase);
    QSignalSpy spy(&gps, &GPSManager::infoChanged);
    deliver(client, kBase + "/info/extra", R"({"device":{"model":"G2"}})");
    QCOMPARE(spy.count(), 0);
    QCOMPARE(gps.info().model, QString(""));
}

// Without a connection both calls have to report failure through their return value.
void TestGPS::switchingNeedsABroker() {
    MqttClient client;
    GPSManager gps(client, kBase);
    QVERIFY(!gps.enable());
    QVERIFY(!gps.disable());
}

// The rows come from a shared helper and must provide the `payload` column that the test fetches.
void TestGPS::unreadPayloadsHideSecrets_data() {
    PeerTexts::addUnreadSecretRows();
}

// A payload the service sends that is not read is shown by its size, or as
// JSON with its secrets masked: never as the service wrote it.
void TestGPS::unreadPayloadsHideSecrets() {
    QFETCH(QByteArray, payload);
    // Declared before the client, so it is destroyed after it and outlives the connection.
    MosquittoBroker broker;
    QVERIFY(broker.start());
    MqttClient client;
    GPSManager gps(client, kBase);
    client.setHostname(broker.host());
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("tst_gps"));
    client.connect();
    // Connecting is asynchronous; this runs the event loop until the client is connected or the
    // time is up.
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), Timeouts::Round);
    LogCapture log;
    // Retained: the link's subscription may be placed after the message arrives.
    QVERIFY(broker.publish(kBase + "/status", payload, {QStringLiteral("-r")}));
    // Waiting for the line comes first, because the check for the secret would pass on a log that
    // is still empty.
    QTRY_COMPARE(log.containing("Failed to parse JSON message: ").size(), 1);
    // Searches all captured lines, not just the parse error, and prints the whole log on failure.
    QVERIFY2(log.containing(PeerTexts::unreadSecret()).isEmpty(), qPrintable(log.lines().join('\n')));
}

QTEST_GUILESS_MAIN(TestGPS)
#include "tst_gps.moc"

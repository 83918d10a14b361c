// The supervisor link's mirror of the service (version, on-line state, volume)
// and its power requests: delayed, merged only while the broker is away, kept
// only a short while, and never lost silently.

#include "ServicesTest.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Timeouts.h"
#include "services/Inspector.h"
#include "transport/MqttClient.h"

#include <QtTest>

#include <climits>
#include <memory>

using manager::Inspector;
using manager::MqttClient;

namespace {

const QString kBase = QStringLiteral("deva/inspector");

} // namespace

class TestInspector : public QObject {
    Q_OBJECT
private slots:
    void statusFollowsService();
    void infoAnnouncedOnEveryMessage();
    void audioVolume();
    void setAudioVolumeWaitsForTheService();
    void payloadReading_data();
    void payloadReading();
    void statisticsAreParsedAndDropped();
    void foreignTopicIsNeitherParsedNorLogged();
    void powerRequestThatCannotBeSentIsLogged_data();
    void powerRequestThatCannotBeSentIsLogged();
    void repeatedRebootsAreNotMerged();
    void powerRequestsWhileTheBrokerIsAway_data();
    void powerRequestsWhileTheBrokerIsAway();
    void heldRequestWhenTheProgramEnds();
    void scheduledShutdown();
    void invalidShutdownDelay_data();
    void invalidShutdownDelay();
    void monitor();
};

void TestInspector::statusFollowsService() {
    MqttClient client;
    Inspector inspector(client, kBase);
    QSignalSpy spy(&inspector, &Inspector::statusChanged);
    LogCapture log;
    QCOMPARE(inspector.status(), QString(""));

    deliver(client, kBase + "/status", QByteArray());
    QCOMPARE(inspector.status(), QString("offline"));
    deliver(client, kBase + "/status", R"({"service":true})");
    deliver(client, kBase + "/status", R"({"service":true})");
    QCOMPARE(inspector.status(), QString("online"));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Inspector] Status changed"),
             QStringList({"[Inspector] Status changed : offline", "[Inspector] Status changed : online"}));
}

void TestInspector::infoAnnouncedOnEveryMessage() {
    MqttClient client;
    Inspector inspector(client, kBase);
    QSignalSpy spy(&inspector, &Inspector::infoChanged);

    deliver(client, kBase + "/info", QByteArray());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(inspector.info(), QVariantMap({{"version", QString("")}}));

    deliver(client, kBase + "/info", R"({"service":{"version":"2.3.1"}})");
    deliver(client, kBase + "/info", R"({"service":{"version":"2.3.1"}})");
    QCOMPARE(spy.count(), 3);
    QCOMPARE(inspector.info().value("version").toString(), QString("2.3.1"));
    QCOMPARE(inspector.info().size(), 1);
}

void TestInspector::audioVolume() {
    MqttClient client;
    Inspector inspector(client, kBase);
    QSignalSpy spy(&inspector, &Inspector::audioVolumeChanged);

    deliver(client, kBase + "/audio", R"({"internal":{"volume":0}})");
    QCOMPARE(spy.count(), 0);
    QCOMPARE(inspector.audioVolume(), 0);

    deliver(client, kBase + "/audio", R"({"internal":{"volume":40}})");
    deliver(client, kBase + "/audio", R"({"internal":{"volume":40}})");
    QCOMPARE(spy.count(), 1);
    QCOMPARE(inspector.property("audioVolume").toInt(), 40);

    deliver(client, kBase + "/audio", R"({"internal":{"volume":"loud"}})");
    QCOMPARE(inspector.audioVolume(), 0);
    QCOMPARE(spy.count(), 2);
}

void TestInspector::setAudioVolumeWaitsForTheService() {
    MqttClient client;
    Inspector inspector(client, kBase);
    QSignalSpy spy(&inspector, &Inspector::audioVolumeChanged);
    LogCapture log;

    QVERIFY(inspector.setProperty("audioVolume", 40));

    QCOMPARE(inspector.audioVolume(), 0);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Inspector] Setting"),
             QStringList({"[Inspector] Setting 'internal' audio volume : 40%"}));
}

void TestInspector::payloadReading_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("broken") << QByteArray(R"({"service":)") << "online"
                            << "[Inspector] Failed to parse JSON message: unterminated object";
    QTest::newRow("array is no object") << QByteArray(R"([{"service":false}])") << "online"
                                        << "[Inspector] Failed to parse JSON message: not a JSON object";
    QTest::newRow("zero byte ends the payload")
        << QByteArray(R"({"service":false})") + QByteArray(1, '\0') + "garbage"
        << "offline"
        << "";
    QTest::newRow("empty") << QByteArray() << "offline"
                           << "";
}

void TestInspector::payloadReading() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, status);
    QFETCH(QString, error);
    MqttClient client;
    Inspector inspector(client, kBase);
    deliver(client, kBase + "/status", R"({"service":true})");
    LogCapture log;

    deliver(client, kBase + "/status", payload);

    QCOMPARE(inspector.status(), status);
    QCOMPARE(log.lines(QtCriticalMsg), error.isEmpty() ? QStringList() : QStringList{error});
}

void TestInspector::statisticsAreParsedAndDropped() {
    MqttClient client;
    Inspector inspector(client, kBase);
    QSignalSpy cpu(&inspector, &Inspector::cpuChanged);
    LogCapture log;

    deliver(client, kBase + "/stats/cpu", "{\"load\":");
    QCOMPARE(log.lines(QtCriticalMsg).size(), 1);
    QVERIFY(log.lines(QtCriticalMsg).first().startsWith("[Inspector] Failed to parse JSON message: "));

    deliver(client, kBase + "/stats/cpu", R"({"load":[0.5]})");
    QCOMPARE(cpu.count(), 0);
    QVERIFY(inspector.cpu().isEmpty());
}

void TestInspector::foreignTopicIsNeitherParsedNorLogged() {
    MqttClient client;
    Inspector inspector(client, kBase);
    LogCapture log;
    deliver(client, "deva/other/status", "{not json");
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());
    QVERIFY(startingWith(log.lines(QtDebugMsg), "[Inspector]").isEmpty());
    QCOMPARE(inspector.status(), QString(""));
}

void TestInspector::powerRequestThatCannotBeSentIsLogged_data() {
    QTest::addColumn<bool>("reboot");
    QTest::newRow("reboot") << true;
    QTest::newRow("shutdown") << false;
}

// The client is not connected, so the request cannot go out.
void TestInspector::powerRequestThatCannotBeSentIsLogged() {
    QFETCH(bool, reboot);
    MqttClient client;
    Inspector inspector(client, kBase);
    QSignalSpy started(&inspector,
                       reboot ? &Inspector::systemRebootStarted : &Inspector::systemShutdownStarted);
    LogCapture log;

    reboot ? inspector.systemReboot() : inspector.systemShutdown();
    QCOMPARE(started.count(), 1);
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(log.lines(QtCriticalMsg).size(), 1, Timeouts::Round);
    const QString error = log.lines(QtCriticalMsg).first();
    QVERIFY2(error.startsWith("[Inspector] ERROR: Could not send the System " +
                              QString(reboot ? "reboot" : "shutdown") + " request"),
             qPrintable(error));
}

void TestInspector::repeatedRebootsAreNotMerged() {
    MqttClient client;
    Inspector inspector(client, kBase);
    QSignalSpy started(&inspector, &Inspector::systemRebootStarted);
    LogCapture log;

    inspector.systemReboot();
    inspector.systemReboot();

    QCOMPARE(started.count(), 2);
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Inspector] Requesting System reboot").size(), 2);
    // Each call has its own request, so each one fails on its own.
    QTRY_COMPARE_WITH_TIMEOUT(
        startingWith(log.lines(QtCriticalMsg), "[Inspector] ERROR: Could not send").size(), 2,
        Timeouts::Round);
}

void TestInspector::powerRequestsWhileTheBrokerIsAway_data() {
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<int>("holdMsec");
    QTest::addColumn<bool>("backInTime");
    QTest::addColumn<QStringList>("sent");
    // What each request's result says, in the order asked: empty when it left.
    QTest::addColumn<QStringList>("results");
    // The broker never went: each request leaves on its own, as the menu's and
    // the back office's do every day.
    QTest::newRow("broker there") << QStringList{"reboot", "shutdown"} << 0 << true
                                  << QStringList{"reboot", "shutdown"} << QStringList{"", ""};
    QTest::newRow("back in time") << QStringList{"shutdown"} << int(Inspector::PowerRequestHoldMsec) << true
                                  << QStringList{"shutdown"} << QStringList{""};
    QTest::newRow("back too late") << QStringList{"shutdown"} << 2500 << false << QStringList{}
                                   << QStringList{"Not sent: the broker was away for 2.5 s"};
    QTest::newRow("two kinds: the latest")
        << QStringList{"reboot", "shutdown"} << int(Inspector::PowerRequestHoldMsec) << true
        << QStringList{"shutdown"} << QStringList{"Not sent: a System shutdown was asked after it", ""};
    QTest::newRow("one kind twice") << QStringList{"reboot", "reboot"} << int(Inspector::PowerRequestHoldMsec)
                                    << true << QStringList{"reboot"}
                                    << QStringList{"Not sent: a System reboot was asked after it", ""};
}

// A request that finds the broker away is kept, the latest one only, and for a
// short while: sent if the broker is back in time, else dropped, and the
// result says which.
void TestInspector::powerRequestsWhileTheBrokerIsAway() {
    QFETCH(QStringList, asked);
    QFETCH(int, holdMsec);
    QFETCH(bool, backInTime);
    QFETCH(QStringList, sent);
    QFETCH(QStringList, results);
    const bool away = holdMsec > 0;
    MosquittoBroker broker{MosquittoBroker::Options{true, {}}};
    QVERIFY(broker.start());
    if (away)
        QVERIFY(broker.stop());
    MqttClient client;
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("inspector-away"));
    client.setRetryMillis(300);
    Inspector inspector(client, kBase);
    if (away)
        inspector.setPowerRequestHoldMsec(holdMsec);
    LogCapture log;
    client.connect();
    if (!away)
        QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), Timeouts::Prompt);

    QVector<QString> settled(asked.size(), QStringLiteral("pending"));
    for (int i = 0; i < asked.size(); ++i) {
        const Deferred<QString> result =
            asked.at(i) == "reboot" ? inspector.systemReboot() : inspector.systemShutdown();
        result.done([&settled, i](const QString& text) { settled[i] = text; });
        result.fail([&settled, i](const QString& text) { settled[i] = text; });
    }
    const auto notSent = [&log] {
        return startingWith(log.lines(QtCriticalMsg), "[Inspector] ERROR: Could not send").size();
    };
    if (away) {
        QTRY_COMPARE_WITH_TIMEOUT(notSent(), asked.size(), Timeouts::Round);
        if (!backInTime)
            QTRY_VERIFY_WITH_TIMEOUT(!settled.contains("pending"), Timeouts::Round);
        QVERIFY(broker.start());
    }
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), Timeouts::Round);
    QTRY_VERIFY_WITH_TIMEOUT(!settled.contains("pending"), Timeouts::Round);
    // Settled: whatever was sent at the reconnection is in the broker's log
    // before a message of ours sent after it.
    QVERIFY(client.publish("{}", kBase + "/settled", 0, false));
    QTRY_VERIFY_WITH_TIMEOUT(broker.log().contains("'" + kBase + "/settled'"), Timeouts::Round);

    QCOMPARE(QStringList(settled.toList()), results);
    QStringList reached;
    for (const char* kind : {"reboot", "shutdown"})
        for (int n = broker.log().count(QStringLiteral("'%1/power/%2/request/1'").arg(kBase, kind)); n > 0;
             --n)
            reached << kind;
    QCOMPARE(reached, sent);
    const QStringList dropped = startingWith(log.lines(QtCriticalMsg), "[Inspector] ERROR: System ");
    QCOMPARE(dropped.size(), results.size() - results.count(""));
    for (const QString& line : dropped)
        QVERIFY2(line.contains(" request dropped : "), qPrintable(line));
    QCOMPARE(notSent(), away ? asked.size() : 0);
}

// A restart ends the program with a request still held: it is told of, and
// not settled, since whoever asked is going too.
void TestInspector::heldRequestWhenTheProgramEnds() {
    MqttClient client;
    auto inspector = std::make_unique<Inspector>(client, kBase);
    LogCapture log;
    const Deferred<QString> result = inspector->systemShutdown();
    QTRY_COMPARE_WITH_TIMEOUT(log.lines(QtCriticalMsg).size(), 1, Timeouts::Round);

    inspector.reset();
    QCOMPARE(log.lines(QtCriticalMsg).size(), 2);
    QCOMPARE(log.lines(QtCriticalMsg).last(), QString("[Inspector] ERROR: System shutdown request dropped : "
                                                      "the program ends before the broker is back"));
    QVERIFY(result.isPending());
}

void TestInspector::scheduledShutdown() {
    MqttClient client;
    Inspector inspector(client, kBase);
    QSignalSpy started(&inspector, &Inspector::systemShutdownStarted);
    LogCapture log;

    inspector.abortShutdown();
    QVERIFY(startingWith(log.lines(QtInfoMsg), "[Inspector] ").isEmpty());

    inspector.scheduleShutdown(60);
    inspector.scheduleShutdown(5);
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Inspector] Scheduling"),
             QStringList({"[Inspector] Scheduling System shutdown in : 60 sec(s)"}));
    inspector.abortShutdown();
    inspector.abortShutdown();
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Inspector] Aborting").size(), 1);

    inspector.scheduleShutdown(0);
    QTRY_COMPARE(started.count(), 1);
}

void TestInspector::invalidShutdownDelay_data() {
    QTest::addColumn<int>("sec");
    QTest::newRow("negative") << -1;
    QTest::newRow("milliseconds overflow") << INT_MAX / 1000 + 1;
    QTest::newRow("largest int") << INT_MAX;
}

void TestInspector::invalidShutdownDelay() {
    QFETCH(int, sec);
    MqttClient client;
    Inspector inspector(client, kBase);
    QSignalSpy started(&inspector, &Inspector::systemShutdownStarted);
    LogCapture log;

    inspector.scheduleShutdown(sec);

    QCOMPARE(log.lines(QtCriticalMsg).size(), 1);
    QVERIFY(log.lines(QtCriticalMsg).first().startsWith("[Inspector] ERROR: Invalid System shutdown delay"));
    QVERIFY(startingWith(log.lines(QtInfoMsg), "[Inspector] Scheduling").isEmpty());
    // Nothing is scheduled, so a valid request is taken.
    inspector.scheduleShutdown(3600);
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Inspector] Scheduling").size(), 1);
    inspector.abortShutdown();
    QCOMPARE(started.count(), 0);
}

void TestInspector::monitor() {
    MqttClient client;
    Inspector inspector(client, kBase);
    LogCapture log;
    inspector.monitor(20);
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Inspector] Monitor started : 20 msec(s)").size(), 1);
    QTRY_VERIFY(startingWith(log.lines(QtInfoMsg), "[Inspector] Refreshing data").size() >= 3);
    inspector.monitor(0);
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Inspector] Monitor stopped").size(), 1);
}

QTEST_GUILESS_MAIN(TestInspector)
#include "tst_inspector.moc"

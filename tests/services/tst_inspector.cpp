// The supervisor link's mirror of the service (version, on-line state, volume)
// and its power requests: delayed, merged only while the broker or the service
// is away, kept only a short while, and never lost silently.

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
    void heldRequestGivesWayToALaterOne_data();
    void heldRequestGivesWayToALaterOne();
    void powerRequestsWhileTheServiceIsOffline_data();
    void powerRequestsWhileTheServiceIsOffline();
    void heldRequestWaitsForTheStatusOnTheNewConnection_data();
    void heldRequestWaitsForTheStatusOnTheNewConnection();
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
    // Each call has its own request, so each one fails on its own: the first
    // gives way to the second, which is held for the broker.
    QTRY_COMPARE_WITH_TIMEOUT(startingWith(log.lines(QtCriticalMsg), "[Inspector] ERROR: ").size(), 2,
                              Timeouts::Round);
    QCOMPARE(
        log.lines(QtCriticalMsg).first(),
        QString("[Inspector] ERROR: System reboot request dropped : a System reboot was asked after it"));
    QVERIFY(
        log.lines(QtCriticalMsg).last().startsWith("[Inspector] ERROR: Could not send the System reboot"));
}

void TestInspector::powerRequestsWhileTheBrokerIsAway_data() {
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<int>("holdMsec");
    QTest::addColumn<bool>("backInTime");
    QTest::addColumn<QStringList>("sent");
    // What each request's result says, in the order asked: empty when it left.
    QTest::addColumn<QStringList>("results");
    // The broker never went: each request leaves on its own, as the menu's and
    // the back office's do every day, also to a service that has said nothing.
    QTest::newRow("broker there") << QStringList{"reboot", "shutdown"} << 0 << true
                                  << QStringList{"reboot", "shutdown"} << QStringList{"", ""};
    QTest::newRow("back in time") << QStringList{"shutdown"} << int(Inspector::PowerRequestHoldMsec) << true
                                  << QStringList{"shutdown"} << QStringList{""};
    QTest::newRow("back too late")
        << QStringList{"shutdown"} << 2500 << false << QStringList{}
        << QStringList{"Not sent: the broker was still away after the request waited 2.5 s"};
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
    QSignalSpy told(&inspector, &Inspector::systemPowerRequestDropped);
    if (away) {
        // Only the one asked last is held: an earlier one gives way to it.
        QTRY_COMPARE_WITH_TIMEOUT(notSent(), 1, Timeouts::Round);
        if (!backInTime)
            QTRY_VERIFY_WITH_TIMEOUT(!settled.contains("pending"), Timeouts::Round);
        QVERIFY(broker.start());
    }
    // A request held since before the link was up goes once the service says,
    // on this connection, that it is there.
    MqttClient service;
    if (away) {
        service.setPort(broker.port());
        service.setClientId(QStringLiteral("service"));
        service.connect();
        QTRY_VERIFY_WITH_TIMEOUT(service.isConnected(), Timeouts::Round);
        QVERIFY(service.publish(R"({"service":true})", kBase + "/status", 0, true));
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
    QCOMPARE(notSent(), away ? 1 : 0);
    // The busy screen hears of the last one's drop only: an earlier one's
    // announcement was already replaced by the later one's.
    QCOMPARE(told.count(), results.last().isEmpty() ? 0 : 1);
}

void TestInspector::heldRequestGivesWayToALaterOne_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("later");
    QTest::newRow("reboot, then shutdown") << "reboot"
                                           << "shutdown";
    QTest::newRow("shutdown, then shutdown") << "shutdown"
                                             << "shutdown";
}

// A held request is dropped the moment a later one is asked, not when the
// later one's delay has run: a broker back within that delay takes the later
// one only.
void TestInspector::heldRequestGivesWayToALaterOne() {
    QFETCH(QString, first);
    QFETCH(QString, later);
    MosquittoBroker broker{MosquittoBroker::Options{true, {}}};
    QVERIFY(broker.start());
    QVERIFY(broker.stop());
    MqttClient client;
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("inspector-later"));
    client.setRetryMillis(100);
    Inspector inspector(client, kBase);
    QSignalSpy told(&inspector, &Inspector::systemPowerRequestDropped);
    LogCapture log;
    client.connect();
    const auto ask = [&inspector](const QString& what) {
        return what == "reboot" ? inspector.systemReboot() : inspector.systemShutdown();
    };

    QString firstResult = QStringLiteral("pending");
    ask(first).fail([&firstResult](const QString& text) { firstResult = text; });
    QTRY_COMPARE_WITH_TIMEOUT(
        startingWith(log.lines(QtCriticalMsg), "[Inspector] ERROR: Could not send").size(), 1,
        Timeouts::Round);
    QString laterResult = QStringLiteral("pending");
    const Deferred<QString> laterAsked = ask(later);
    laterAsked.done([&laterResult](const QString& text) { laterResult = text; });
    laterAsked.fail([&laterResult](const QString& text) { laterResult = text; });
    QCOMPARE(firstResult, "Not sent: a System " + later + " was asked after it");
    QCOMPARE(told.count(), 0);
    // Back on its own port, which another process may hold for a moment meanwhile,
    // with the service saying it is there.
    QTRY_VERIFY_WITH_TIMEOUT(broker.start(), Timeouts::Round);
    MqttClient service;
    service.setPort(broker.port());
    service.setClientId(QStringLiteral("service"));
    service.connect();
    QTRY_VERIFY_WITH_TIMEOUT(service.isConnected(), Timeouts::Round);
    QVERIFY(service.publish(R"({"service":true})", kBase + "/status", 0, true));
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), Timeouts::Round);

    QTRY_COMPARE_WITH_TIMEOUT(laterResult, QString(""), Timeouts::Round);
    QVERIFY(client.publish("{}", kBase + "/settled", 0, false));
    QTRY_VERIFY_WITH_TIMEOUT(broker.log().contains("'" + kBase + "/settled'"), Timeouts::Round);
    QCOMPARE(broker.log().count("'" + kBase + "/power/"), 1);
    QCOMPARE(broker.log().count("'" + kBase + "/power/" + later + "/request/1'"), 1);
    QCOMPARE(told.count(), 0);
}

void TestInspector::powerRequestsWhileTheServiceIsOffline_data() {
    QTest::addColumn<int>("holdMsec");
    QTest::addColumn<bool>("backInTime");
    QTest::addColumn<QString>("result");
    QTest::newRow("back in time") << int(Inspector::PowerRequestHoldMsec) << true << "";
    QTest::newRow("back too late")
        << 2500 << false << "Not sent: the device service was still offline after the request waited 2.5 s";
}

// A service that says it is offline would read nothing: its request is held as
// one that found the broker away, sent once the service says it is back, or
// dropped with the reason.
void TestInspector::powerRequestsWhileTheServiceIsOffline() {
    QFETCH(int, holdMsec);
    QFETCH(bool, backInTime);
    QFETCH(QString, result);
    MosquittoBroker broker{MosquittoBroker::Options{true, {}}};
    QVERIFY(broker.start());
    // The service's word, retained on the broker as its will leaves it.
    MqttClient service;
    service.setPort(broker.port());
    service.setClientId(QStringLiteral("service"));
    service.connect();
    QTRY_VERIFY_WITH_TIMEOUT(service.isConnected(), Timeouts::Round);
    QVERIFY(service.publish(R"({"service":false})", kBase + "/status", 0, true));
    MqttClient client;
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("inspector-service"));
    Inspector inspector(client, kBase);
    inspector.setPowerRequestHoldMsec(holdMsec);
    QSignalSpy told(&inspector, &Inspector::systemPowerRequestDropped);
    LogCapture log;
    client.connect();
    QTRY_COMPARE_WITH_TIMEOUT(inspector.status(), QString("offline"), Timeouts::Round);

    QString settled = QStringLiteral("pending");
    const Deferred<QString> asked = inspector.systemReboot();
    asked.done([&settled](const QString& text) { settled = text; });
    asked.fail([&settled](const QString& text) { settled = text; });
    QTRY_COMPARE_WITH_TIMEOUT(
        startingWith(
            log.lines(QtCriticalMsg),
            "[Inspector] ERROR: Could not send the System reboot request : the device service is offline")
            .size(),
        1, Timeouts::Round);
    if (!backInTime)
        QTRY_VERIFY_WITH_TIMEOUT(settled != "pending", Timeouts::Round);
    QVERIFY(service.publish(R"({"service":true})", kBase + "/status", 0, true));
    QTRY_COMPARE_WITH_TIMEOUT(inspector.status(), QString("online"), Timeouts::Round);
    QTRY_VERIFY_WITH_TIMEOUT(settled != "pending", Timeouts::Round);
    QVERIFY(client.publish("{}", kBase + "/settled", 0, false));
    QTRY_VERIFY_WITH_TIMEOUT(broker.log().contains("'" + kBase + "/settled'"), Timeouts::Round);

    QCOMPARE(settled, result);
    QCOMPARE(broker.log().count("'" + kBase + "/power/reboot/request/1'"), backInTime ? 1 : 0);
    QCOMPARE(told.count(), backInTime ? 0 : 1);
    if (!backInTime)
        QCOMPARE(told.first().first().toString(),
                 QString("System reboot request dropped : the device service was still offline after the "
                         "request waited 2.5 s"));
}

void TestInspector::heldRequestWaitsForTheStatusOnTheNewConnection_data() {
    // Whether the link had read the service's status on an earlier connection,
    // or the request was held from the program's start, before any connection.
    QTest::addColumn<bool>("readBefore");
    // What the service's retained status says when the link is back: "offline",
    // "online", or nothing at all ("": none is kept).
    QTest::addColumn<QString>("saysOnReturn");
    QTest::addColumn<QString>("what");
    // Whether it says "online" later, once its first word is read.
    QTest::addColumn<bool>("backLater");
    QTest::addColumn<int>("holdMsec");
    QTest::addColumn<QString>("result");
    // Long enough for the link to be back well before the hold runs out: a drop
    // then tells of the service, not of the broker.
    const int hold = 2000 + Timeouts::Prompt;
    const QString waited = QStringLiteral(" after the request waited %1 s").arg(hold / 1000.0);
    const QString offline = "Not sent: the device service was still offline" + waited;
    const QString unknown = "Not sent: the device service's status was still unknown" + waited;
    const int fullHold = Inspector::PowerRequestHoldMsec;
    QTest::newRow("gone meanwhile") << true << "offline"
                                    << "reboot" << false << hold << offline;
    QTest::newRow("gone meanwhile, back in time") << true << "offline"
                                                  << "shutdown" << true << fullHold << "";
    QTest::newRow("still there") << true << "online"
                                 << "reboot" << false << fullHold << "";
    QTest::newRow("never says") << true << ""
                                << "reboot" << false << hold << unknown;
    // Nothing was read in this run, yet the service may have gone before the
    // program started: the first connection is no different.
    QTest::newRow("from the start, gone") << false << "offline"
                                          << "reboot" << false << hold << offline;
    QTest::newRow("from the start, there") << false << "online"
                                           << "shutdown" << false << fullHold << "";
    QTest::newRow("from the start, never says") << false << ""
                                                << "reboot" << false << hold << unknown;
    QTest::newRow("from the start, says later") << false << ""
                                                << "reboot" << true << fullHold << "";
}

// The service may go while the link to the broker is down: the status read
// before says nothing of it, and a request held meanwhile waits for the status
// read on the new connection (retained, it comes once the subscriptions are
// renewed).
void TestInspector::heldRequestWaitsForTheStatusOnTheNewConnection() {
    QFETCH(bool, readBefore);
    QFETCH(QString, saysOnReturn);
    QFETCH(QString, what);
    QFETCH(bool, backLater);
    QFETCH(int, holdMsec);
    QFETCH(QString, result);
    MosquittoBroker broker{MosquittoBroker::Options{true, {}}};
    QVERIFY(broker.start());
    MqttClient service;
    service.setPort(broker.port());
    service.setClientId(QStringLiteral("service"));
    service.connect();
    QTRY_VERIFY_WITH_TIMEOUT(service.isConnected(), Timeouts::Round);
    // Returns once the broker has it, so that a client that subscribes later
    // is given it.
    const auto serviceSays = [&service, &broker](const QByteArray& status) {
        const auto taken = [&broker] {
            return broker.log().count("Received PUBLISH from service (");
        };
        const int before = taken();
        return service.publish(status, kBase + "/status", 0, true) &&
               QTest::qWaitFor([&] { return taken() > before; }, Timeouts::Prompt);
    };
    QVERIFY(serviceSays(R"({"service":true})"));
    MqttClient client;
    client.setPort(broker.port());
    client.setClientId(QStringLiteral("inspector-return"));
    Inspector inspector(client, kBase);
    inspector.setPowerRequestHoldMsec(holdMsec);
    QSignalSpy told(&inspector, &Inspector::systemPowerRequestDropped);
    if (readBefore) {
        client.connect();
        QTRY_COMPARE_WITH_TIMEOUT(inspector.status(), QString("online"), Timeouts::Round);
        // The link goes down (as when the broker goes away) and stays down
        // until the test brings it back.
        client.disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(!client.isConnected(), Timeouts::Round);
    }
    LogCapture log;

    QString settled = QStringLiteral("pending");
    const Deferred<QString> asked = what == "reboot" ? inspector.systemReboot() : inspector.systemShutdown();
    asked.done([&settled](const QString& text) { settled = text; });
    asked.fail([&settled](const QString& text) { settled = text; });
    QTRY_COMPARE_WITH_TIMEOUT(log.containing("[Inspector] ERROR: Could not send the System " + what +
                                             " request; it is sent if the broker")
                                  .size(),
                              1, Timeouts::Round);
    // Meanwhile the service has said it is gone (its will), or said it is
    // there, or its word is gone with a broker that restarted (an empty
    // retained message clears it).
    const QByteArray word = saysOnReturn == "online" ? R"({"service":true})" : R"({"service":false})";
    QVERIFY(serviceSays(saysOnReturn.isEmpty() ? QByteArray() : word));
    client.connect();
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), Timeouts::Prompt);
    // Without a word on this connection the status stays what was read before.
    const QString statusBefore = readBefore ? QStringLiteral("online") : QString();
    QTRY_COMPARE_WITH_TIMEOUT(inspector.status(), saysOnReturn.isEmpty() ? statusBefore : saysOnReturn,
                              Timeouts::Round);
    const auto sentSoFar = [&] {
        // Whatever the link sent before this reaches the broker first.
        const QString marker = QStringLiteral("%1/settled/%2").arg(kBase).arg(broker.log().size());
        if (!client.publish("{}", marker, 0, false))
            return -1;
        if (!QTest::qWaitFor([&] { return broker.log().contains("'" + marker + "'"); }, Timeouts::Round))
            return -1;
        return int(broker.log().count("'" + kBase + "/power/" + what + "/request/1'"));
    };
    if (result.isEmpty() && !backLater) {
        QTRY_COMPARE_WITH_TIMEOUT(settled, QString(""), Timeouts::Round);
        QCOMPARE(sentSoFar(), 1);
        QCOMPARE(told.count(), 0);
        return;
    }
    // Connected, and the service's word on this connection read if it gave one:
    // the request is not sent on what was read before the link went down.
    QCOMPARE(sentSoFar(), 0);
    QCOMPARE(settled, QString("pending"));
    if (backLater) {
        QVERIFY(serviceSays(R"({"service":true})"));
        QTRY_COMPARE_WITH_TIMEOUT(settled, QString(""), Timeouts::Round);
        QCOMPARE(sentSoFar(), 1);
        QCOMPARE(told.count(), 0);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(settled != "pending", holdMsec + Timeouts::Round);
    QCOMPARE(settled, result);
    QCOMPARE(sentSoFar(), 0);
    QCOMPARE(told.count(), 1);
    QCOMPARE(told.first().first().toString(), "System " + what + " request dropped : " + result.mid(10));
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

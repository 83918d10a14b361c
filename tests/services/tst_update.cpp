// The software-update link's mirror of the service: status and progress
// messages, the check time-out, and the requests it refuses to send. What it
// sends is checked against the simulator in the services test.

#include "ServicesTest.h"
#include "common/LogCapture.h"
#include "services/Update.h"
#include "transport/MqttClient.h"

#include <QtTest>

using manager::MqttClient;
using manager::Update;

namespace {

const QString kBase = QStringLiteral("deva/update");

const QByteArray kReady =
    R"({"updateman":true,"service":true,"version":"1.0","pending":"2.0","state":"Ready"})";

} // namespace

class TestUpdate : public QObject {
    Q_OBJECT
private slots:
    void startsDisconnected();
    void statusMessage_data();
    void statusMessage();
    void repeatedVersionAnnouncedOnce();
    void progressCodes_data();
    void progressCodes();
    void payloadReading_data();
    void payloadReading();
    void disconnectionShowsDisconnected();
    void installWithoutPendingVersionIsRefused();
    void triggerLogsItsArguments();
    void checkTimeOut();
};

void TestUpdate::startsDisconnected() {
    MqttClient client;
    Update update(client, kBase);
    QCOMPARE(update.status(), QString("Disconnected"));
    QCOMPARE(update.progressPercent(), 0);
    QCOMPARE(update.current(), QString(""));
    QCOMPARE(update.progressMessage(), QString(""));
}

void TestUpdate::statusMessage_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("pending");
    QTest::addColumn<QString>("progressMessage");
    QTest::addColumn<int>("percent");
    // Each row starts from kReady followed by a progress message of 40 %.
    QTest::newRow("version 0 means none")
        << QByteArray(R"({"version":"0","pending":"","state":"Idle"})") << "Idle"
        << ""
        << ""
        << "Idle" << 0;
    QTest::newRow("version") << QByteArray(
                                    R"({"updateman":true,"version":"1.1","pending":"","state":"Idle"})")
                             << "Idle"
                             << "1.1"
                             << ""
                             << "Idle" << 0;
    QTest::newRow("updateman false") << QByteArray(R"({"updateman":false,"version":"9","state":"Idle"})")
                                     << "Service not running"
                                     << "1.0"
                                     << "2.0"
                                     << "Fetching" << 40;
    QTest::newRow("service false") << QByteArray(R"({"service":false,"version":"9","state":"Idle"})")
                                   << "Service not running"
                                   << "1.0"
                                   << "2.0"
                                   << "Fetching" << 40;
    QTest::newRow("updateman true, service false")
        << QByteArray(R"({"updateman":true,"service":false,"state":"Idle"})") << "Service not running"
        << "1.0"
        << "2.0"
        << "Fetching" << 40;
    QTest::newRow("empty payload") << QByteArray() << ""
                                   << ""
                                   << ""
                                   << "Idle" << 0;
    QTest::newRow("service's own state text")
        << QByteArray(R"({"version":"1.0","pending":"2.0","state":"Downloading"})") << "Downloading"
        << "1.0"
        << "2.0"
        << "Idle" << 0;
}

void TestUpdate::statusMessage() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, status);
    QFETCH(QString, current);
    QFETCH(QString, pending);
    QFETCH(QString, progressMessage);
    QFETCH(int, percent);
    MqttClient client;
    Update update(client, kBase);
    deliver(client, kBase + "/status", kReady);
    deliver(client, kBase + "/progress", R"({"description":"Fetching","percent":40,"progress":100})");

    deliver(client, kBase + "/status", payload);

    QCOMPARE(update.status(), status);
    QCOMPARE(update.current(), current);
    QCOMPARE(update.pending(), pending);
    QCOMPARE(update.progressMessage(), progressMessage);
    QCOMPARE(update.progressPercent(), percent);
}

void TestUpdate::repeatedVersionAnnouncedOnce() {
    MqttClient client;
    Update update(client, kBase);
    QSignalSpy current(&update, &Update::currentChanged);
    QSignalSpy status(&update, &Update::statusChanged);
    deliver(client, kBase + "/status", kReady);
    deliver(client, kBase + "/status", kReady);
    QCOMPARE(current.count(), 1);
    QCOMPARE(status.count(), 1);
}

void TestUpdate::progressCodes_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("warning");
    QTest::newRow("102") << QByteArray(R"({"description":"Failed","percent":10,"progress":102})")
                         << "Installation failed"
                         << "Failed" << 10 << "";
    QTest::newRow("103") << QByteArray(R"({"progress":103})") << "Installation failed"
                         << "" << 0 << "";
    QTest::newRow("104") << QByteArray(R"({"progress":104})") << "Installation failed"
                         << "" << 0 << "";
    QTest::newRow("204 only") << QByteArray(R"({"progress":204})") << "Installation success"
                              << "" << 0 << "";
    QTest::newRow("download step") << QByteArray(
                                          R"({"description":"Downloading","percent":60,"progress":100})")
                                   << "Ready"
                                   << "Downloading" << 60 << "";
    QTest::newRow("no code") << QByteArray(R"({"percent":5})") << "Ready"
                             << "" << 5 << "";
    // Shown as a step, never taken for a known code.
    QTest::newRow("unknown code") << QByteArray(R"({"description":"Odd","percent":30,"progress":999})")
                                  << "Ready"
                                  << "Odd" << 30 << "[Update] WARN: Unknown progress code : 999";
    QTest::newRow("code as text") << QByteArray(R"({"progress":"204"})") << "Ready"
                                  << "" << 0 << R"([Update] WARN: Unknown progress code : "204")";
    QTest::newRow("fractional code") << QByteArray(R"({"progress":204.5})") << "Ready"
                                     << "" << 0 << "[Update] WARN: Unknown progress code : 204.5";
}

void TestUpdate::progressCodes() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, status);
    QFETCH(QString, message);
    QFETCH(int, percent);
    QFETCH(QString, warning);
    MqttClient client;
    Update update(client, kBase);
    deliver(client, kBase + "/status", kReady);
    LogCapture log;

    deliver(client, kBase + "/progress", payload);

    QCOMPARE(update.status(), status);
    QCOMPARE(update.progressMessage(), message);
    QCOMPARE(update.progressPercent(), percent);
    QCOMPARE(log.lines(QtWarningMsg), warning.isEmpty() ? QStringList() : QStringList{warning});
}

void TestUpdate::payloadReading_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("warning");
    QTest::newRow("broken") << kBase + "/status" << QByteArray(R"({"state":)") << "Ready"
                            << "[Update] Failed to parse JSON message: unterminated object"
                            << "";
    QTest::newRow("array is no object") << kBase + "/status" << QByteArray(R"([{"state":"Idle"}])") << "Ready"
                                        << "[Update] Failed to parse JSON message: not a JSON object"
                                        << "";
    QTest::newRow("zero byte ends the payload")
        << kBase + "/status" << QByteArray(R"({"state":"Idle"})") + QByteArray(1, '\0') + "}"
        << "Idle"
        << ""
        << "";
    QTest::newRow("another service's topic") << "other/update/status" << QByteArray(R"({"state":)") << "Ready"
                                             << ""
                                             << "";
    QTest::newRow("empty progress is no step")
        << kBase + "/progress" << QByteArray() << "Ready"
        << ""
        << "[Update] WARN: Ignoring empty message on " + kBase + "/progress";
}

void TestUpdate::payloadReading() {
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(QString, status);
    QFETCH(QString, error);
    QFETCH(QString, warning);
    MqttClient client;
    Update update(client, kBase);
    deliver(client, kBase + "/status", kReady);
    LogCapture log;

    deliver(client, topic, payload);

    QCOMPARE(update.status(), status);
    QCOMPARE(update.progressMessage(), QString("Idle"));
    QCOMPARE(log.lines(QtCriticalMsg), error.isEmpty() ? QStringList() : QStringList{error});
    QCOMPARE(log.lines(QtWarningMsg), warning.isEmpty() ? QStringList() : QStringList{warning});
}

void TestUpdate::disconnectionShowsDisconnected() {
    MqttClient client;
    Update update(client, kBase);
    deliver(client, kBase + "/status", kReady);
    emit client.disconnected();
    QCOMPARE(update.status(), QString("Disconnected"));
    QCOMPARE(update.pending(), QString("2.0"));
    QCOMPARE(update.current(), QString("1.0"));
}

void TestUpdate::installWithoutPendingVersionIsRefused() {
    MqttClient client;
    Update update(client, kBase);
    LogCapture log;
    update.install();
    QCOMPARE(log.lines(QtWarningMsg),
             QStringList({"[Update] WARN: Cannot install. There are no pending versions"}));

    deliver(client, kBase + "/status", kReady);
    update.install();
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Update] "),
             QStringList({"[Update] Installing pending update : 2.0"}));
    QCOMPARE(update.status(), QString("Ready"));
}

void TestUpdate::triggerLogsItsArguments() {
    MqttClient client;
    Update update(client, kBase);
    LogCapture log;
    update.trigger("2.0", "http://updates.local/2.0.tar");
    QCOMPARE(
        startingWith(log.lines(QtInfoMsg), "[Update] "),
        QStringList({"[Update] Triggerring download : v=2.0, uri=http://updates.local/2.0.tar, checksum="}));
    QCOMPARE(update.status(), QString("Disconnected"));

    // The back office may hand out a download address with credentials.
    log.clear();
    update.trigger("2.1", "https://mirror:dl-secret@updates.local/2.1.tar", "abc");
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Update] "),
             QStringList({"[Update] Triggerring download : v=2.1, uri=https://mirror@updates.local/2.1.tar, "
                          "checksum=abc"}));
    QCOMPARE(log.containing("dl-secret"), QStringList());
}

// One ten-second wait for all cases: a check with no answer settles on what is
// known, and a progress message in between stops the time-out, an empty one
// does not. The stopped one is checked first, so its time-out would have come
// before the others'.
void TestUpdate::checkTimeOut() {
    MqttClient client;
    Update answered(client, "a/update");
    Update nothingPending(client, "b/update");
    Update somethingPending(client, "c/update");
    Update emptyProgress(client, "d/update");
    deliver(client, "c/update/status", kReady);
    LogCapture log;

    answered.check();
    QCOMPARE(answered.status(), QString("Checking for updates"));
    deliver(client, "a/update/progress", R"({"description":"Downloading","percent":0,"progress":100})");
    nothingPending.check();
    somethingPending.check();
    emptyProgress.check();
    deliver(client, "d/update/progress", QByteArray());
    QCOMPARE(somethingPending.status(), QString("Checking for updates"));

    QTRY_COMPARE_WITH_TIMEOUT(nothingPending.status(), QString("No pending updates"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(somethingPending.status(), QString("Ready to install"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(emptyProgress.status(), QString("No pending updates"), 20000);
    QCOMPARE(answered.status(), QString("Checking for updates"));
    QCOMPARE(startingWith(log.lines(QtInfoMsg), "[Update] No pedning updates").size(), 2);
}

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"

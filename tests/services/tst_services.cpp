// The service links against the simulated services (sim/services.py) through a
// real broker: what the links show, what they send, and what the services make
// of it.

#include "ServicesSimulator.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Timeouts.h"
#include "services/Ethernet.h"
#include "services/GPS.h"
#include "services/Inspector.h"
#include "services/Network.h"
#include "services/Update.h"
#include "transport/MqttClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace manager;

namespace {
// Commands to the simulator go out on the first topic and its reports come back on the second.
// Both lie outside the "deva/" topics that the links use.
const QString kControl = QStringLiteral("sim/services/control");
const QString kReport = QStringLiteral("sim/services/report");
} // namespace

class TestServices : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls initTestCase() once before the tests, and init() and cleanup() around each
    // test and each data row. The broker therefore lives through the whole run, while the
    // simulator and the probe are started anew for each row.
    void initTestCase();
    void init();
    void cleanup();

    void requestsFollowTheSubscriptions_data();
    void requestsFollowTheSubscriptions();
    void networkFollowsTheService();
    void ethernetSave_data();
    void ethernetSave();
    void updateDownloadsAndInstalls();
    void updateFails_data();
    void updateFails();
    void updateTrigger_data();
    void updateTrigger();
    void updateServiceNotRunning();
    void updateShowsBrokerLoss();
    void supervisor();
    void powerRequestsReachTheService();
    void powerRequestWhileTheServiceIsGone_data();
    void powerRequestWhileTheServiceIsGone();
    void gps();

private:
    bool connectClient(MqttClient& client);
    // Sends a control command and returns once the simulator has handled it.
    bool control(const QJsonObject& command);
    QJsonObject report();
    QList<QByteArray> payloadsOn(const QString& topic) const;

    // Verbose: its log shows the order in which a client's packets arrived.
    MosquittoBroker mBroker{MosquittoBroker::Options{true, {}}};
    ServicesSimulator mSimulator;
    // A separate client that subscribes to everything. It shows what really passed through the
    // broker, independent of the links under test, and also carries the commands to the simulator.
    std::unique_ptr<MqttClient> mProbe;
    // Topic and payload in order of arrival, emptied by init(), so that counts in one test do not
    // include messages recorded in another.
    QList<QPair<QString, QByteArray>> mSeen;
    // Counts on through the run and is not reset by init(), so each client gets an id of its own.
    // An MQTT broker closes an older connection when a second client arrives with the same id.
    int mClients = 0;
};

// A failure here makes Qt Test skip the tests, which could do nothing without a broker.
void TestServices::initTestCase() {
    QVERIFY(mBroker.start());
}

void TestServices::init() {
    QVERIFY(mSimulator.start(mBroker.port()));
    mSeen.clear();
    mProbe.reset(new MqttClient);
    // The handler is in place before the client connects, so retained messages that come straight
    // after the subscription are recorded too.
    connect(mProbe.get(), &MqttClient::received, this,
            [this](const QByteArray& payload, const QByteArray& topic) {
                mSeen.append({QString::fromUtf8(topic), payload});
            });
    mProbe->subscribe("#", 0);
    QVERIFY(connectClient(*mProbe));
    // The retained network info shows that the probe's subscription stands.
    QTRY_VERIFY(!payloadsOn("deva/network/info").isEmpty());
}

// The probe goes first and so records nothing of the simulator's stop. The broker keeps running
// for the next test.
void TestServices::cleanup() {
    mProbe.reset();
    mSimulator.stop();
}

// Links have to be built before this call if a test wants to see what they do on connecting. The
// result is false when no connection stands after Timeouts::Round, so callers wrap it in QVERIFY.
bool TestServices::connectClient(MqttClient& client) {
    client.setHostname(mBroker.host());
    client.setPort(mBroker.port());
    client.setClientId(QStringLiteral("tst_services-%1").arg(++mClients));
    client.connect();
    return QTest::qWaitFor([&] { return client.isConnected(); }, Timeouts::Round);
}

bool TestServices::control(const QJsonObject& command) {
    mProbe->publish(QJsonDocument(command).toJson(QJsonDocument::Compact), kControl, 0, false);
    // The command and the report request leave from one client on one topic with the same QoS, and
    // MQTT keeps their order. A report that comes back therefore tells that the command before it
    // was handled; an empty one means that no answer came in time.
    return !report().isEmpty();
}

QJsonObject TestServices::report() {
    // Counted before the request goes out, so that a report from an earlier call is not taken for
    // the answer. With two reports seen, the wait ends at the third.
    const int before = payloadsOn(kReport).size();
    mProbe->publish(R"({"cmd":"report"})", kControl, 0, false);
    if (!QTest::qWaitFor([&] { return payloadsOn(kReport).size() > before; }, Timeouts::Round))
        return {};
    return QJsonDocument::fromJson(payloadsOn(kReport).last()).object();
}

// An empty payload counts as a message too, so the size of the list is the number of messages on
// exactly this topic. No wildcards are understood here.
QList<QByteArray> TestServices::payloadsOn(const QString& topic) const {
    QList<QByteArray> payloads;
    for (const auto& message : mSeen)
        if (message.first == topic)
            payloads << message.second;
    return payloads;
}

void TestServices::requestsFollowTheSubscriptions_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("subscription");
    QTest::addColumn<QString>("request");
    QTest::newRow("ethernet") << "ethernet"
                              << "deva/network/ethernet/state"
                              << "deva/network/ethernet/state/get";
    QTest::newRow("update") << "update"
                            << "deva/update/status"
                            << "deva/update/status/get";
    QTest::newRow("supervisor") << "supervisor"
                                << "deva/inspector/audio"
                                << "deva/inspector/audio/get";
}

// A service that answers at once must find the link listening, at the first
// connection as after every reconnection.
void TestServices::requestsFollowTheSubscriptions() {
    QFETCH(QString, link);
    QFETCH(QString, subscription);
    QFETCH(QString, request);
    MqttClient client;
    // Declared after the client and so destroyed before it; the links are built on a reference to
    // that client.
    std::unique_ptr<QObject> object;
    if (link == "ethernet")
        object.reset(new Ethernet(client, "deva/network", nullptr));
    else if (link == "update")
        object.reset(new Update(client, "deva/update"));
    else
        object.reset(new Inspector(client, "deva/inspector"));
    QVERIFY(connectClient(client));
    // connectClient() has just raised the counter for this client, so the same number gives its id
    // in the broker's log.
    const QString id = QStringLiteral("tst_services-%1").arg(mClients);

    // The space and bracket after the id keep "tst_services-1" from matching the lines of
    // "tst_services-12". The quotes around the topic do the same for topics that share a
    // beginning.
    const QString published = "Received PUBLISH from " + id + " (";
    const auto requestLine = [&](const QStringList& lines) {
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith(published) && lines[i].contains("'" + request + "'"))
                return i;
        return -1;
    };
    // First wait until the request has reached the broker, then take one copy of the log. Both
    // positions below are indexes into that copy, so they can be compared.
    QTRY_VERIFY(requestLine(mBroker.log().split('\n')) >= 0);
    const QStringList lines = mBroker.log().split('\n');
    // The broker logs a subscription as client id, QoS and topic. indexOf() wants the whole line
    // to match, so a longer topic or another QoS is not found and gives -1.
    const int subscribed = lines.indexOf(id + " 0 " + subscription);
    QVERIFY(subscribed >= 0);
    QVERIFY2(subscribed < requestLine(lines), "the request left before the subscription");
}

void TestServices::networkFollowsTheService() {
    MqttClient client;
    Network network(client, "deva/network", nullptr);
    // Starts before the connection is made, because the refresh lines counted below are written as
    // a result of it.
    LogCapture log;
    QVERIFY(connectClient(client));

    // The wait is for one field of the status message. Its other fields are compared without
    // waiting, as they come in with the same message; the Ethernet values have topics of their own
    // and are waited for separately.
    QTRY_COMPARE(network.hostname(), QString("gate-sim"));
    QCOMPARE(network.connectionState(), QString("Connected"));
    QCOMPARE(network.connectivity(), QString("Full"));
    QCOMPARE(network.primaryConnection()->interface(), QString("eth0"));
    QCOMPARE(network.primaryConnection()->ipv4()->address(), QString("192.168.10.20"));
    QTRY_COMPARE(network.ethernet()->state(), QString("Connected"));
    QTRY_COMPARE(network.ethernet()->method(), QString("auto"));
    QCOMPARE(network.ethernet()->ipv4()->gateway(), QString("192.168.10.1"));
    QCOMPARE(network.ethernet()->mac(), QString("02:00:5e:10:00:01"));
    // One connection, one refresh for each of the two links. A second line would mean that the
    // requests were sent twice.
    QCOMPARE(log.count(QtInfoMsg, "[Network] Refreshing data"), 1);
    QCOMPARE(log.count(QtInfoMsg, "[Network][Ethernet] Refreshing data"), 1);

    QVERIFY(control({{"cmd", "network"},
                     {"status", QJsonObject{{"hostname", "gate-2"}, {"connectivityStr", "Limited"}}}}));
    QTRY_COMPARE(network.hostname(), QString("gate-2"));
    QCOMPARE(network.connectivity(), QString("Limited"));

    // The network link only listens; the requests below it are the Ethernet link's.
    const QStringList known = {"deva/network/info",
                               "deva/network/status",
                               "deva/network/ethernet/state",
                               "deva/network/ethernet/config",
                               "deva/network/ethernet/state/get",
                               "deva/network/ethernet/config/get"};
    // The probe saw the traffic from the start of this test, so an unexpected topic below
    // "deva/network/" fails here and is named in the message.
    for (const auto& message : mSeen)
        if (message.first.startsWith("deva/network/"))
            QVERIFY2(known.contains(message.first), qPrintable(message.first));
    // Exactly one request, with an empty JSON object as its payload.
    QCOMPARE(payloadsOn("deva/network/ethernet/state/get"), QList<QByteArray>({"{}"}));
}

// An empty sentAddress marks the rows in which the address fields must go out empty. The last two
// columns are what the service reports afterwards; where nothing was sent, its own address stays.
void TestServices::ethernetSave_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("sentAddress");
    QTest::addColumn<QString>("methodAfter");
    QTest::addColumn<QString>("addressAfter");
    QTest::newRow("manual") << "manual"
                            << "10.0.0.5"
                            << "manual"
                            << "10.0.0.5";
    QTest::newRow("auto sends no addresses") << "auto"
                                             << ""
                                             << "auto"
                                             << "192.168.10.20";
    // The link compares the method exactly. With a capital letter it is sent as it stands but
    // without addresses, and the service ends up on "auto".
    QTest::newRow("Manual is not manual") << "Manual"
                                          << ""
                                          << "auto"
                                          << "192.168.10.20";
}

void TestServices::ethernetSave() {
    QFETCH(QString, method);
    QFETCH(QString, sentAddress);
    QFETCH(QString, methodAfter);
    QFETCH(QString, addressAfter);
    MqttClient client;
    Network network(client, "deva/network", nullptr);
    Ethernet* ethernet = network.ethernet();
    QVERIFY(connectClient(client));
    // Wait for the service's first answers before editing. They could otherwise arrive between the
    // edits and the save, and the interface name in the request comes from them.
    QTRY_COMPARE(ethernet->interface(), QString("eth0"));
    QTRY_COMPARE(ethernet->method(), QString("auto"));

    ethernet->setMethod(method);
    // The edits go into config(), a record apart from ipv4(), which shows what the service
    // reports. The same texts are set in each row, so an empty address in the request is the work
    // of save().
    ethernet->config()->setAddress("10.0.0.5");
    ethernet->config()->setMask("255.255.255.0");
    ethernet->config()->setGateway("10.0.0.1");
    ethernet->config()->setDns0("10.0.0.1");
    ethernet->config()->setDns1("");
    ethernet->save();

    QTRY_COMPARE(payloadsOn("deva/network/ethernet/config/set").size(), 1);
    const QByteArray payload = payloadsOn("deva/network/ethernet/config/set").first();
    QVERIFY2(payload.contains('\n'), "written as indented JSON");
    // Taken from the expected address and not from the method's name, so the "Manual" row falls on
    // the side without addresses.
    const bool manual = !sentAddress.isEmpty();
    // The seven keys are there in each row; a value that is not sent appears as an empty text and
    // not as a missing key. The method goes out as it was set.
    const QJsonObject expected{{"interface", "eth0"},
                               {"method", method},
                               {"address", sentAddress},
                               {"netmask", manual ? "255.255.255.0" : ""},
                               {"gateway", manual ? "10.0.0.1" : ""},
                               {"dns0", manual ? "10.0.0.1" : ""},
                               {"dns1", ""}};
    QCOMPARE(QJsonDocument::fromJson(payload).object(), expected);

    // From here on the values come back from the service. The address has to show in both places
    // that report it, the Ethernet link and the primary connection.
    QTRY_COMPARE(ethernet->method(), methodAfter);
    QTRY_COMPARE(ethernet->ipv4()->address(), addressAfter);
    QTRY_COMPARE(network.primaryConnection()->ipv4()->address(), addressAfter);
}

void TestServices::updateDownloadsAndInstalls() {
    MqttClient client;
    Update update(client, "deva/update");
    QStringList statuses;
    QList<int> percents;
    // Each change is recorded as it happens, since short states such as "Downloading" could pass
    // between two looks of a waiting loop.
    connect(&update, &Update::statusChanged, this, [&] { statuses << update.status(); });
    connect(&update, &Update::progressPercentChanged, this, [&] { percents << update.progressPercent(); });
    QVERIFY(connectClient(client));
    QTRY_COMPARE(update.status(), QString("Idle"));
    QCOMPARE(update.current(), QString("1.0.0"));
    QVERIFY(control(
        {{"cmd", "update"},
         {"available", QJsonObject{{"version", "2.0.0"}, {"uri", "http://updates.local/2.0.0.tar"}}}}));
    // Drops the statuses from connecting, so the list below begins with the check.
    statuses.clear();

    update.check();
    QTRY_COMPARE(update.status(), QString("Ready to install"));
    QCOMPARE(update.pending(), QString("2.0.0"));
    // The exact list also rules out repeats and detours. The percentages are tested more loosely:
    // that 100 was reached matters, not the steps before it.
    QCOMPARE(statuses, QStringList({"Checking for updates", "Downloading", "Ready to install"}));
    QVERIFY(percents.contains(100));

    statuses.clear();
    update.install();
    // The wait is for the installed version. By then the pending version must be gone and the
    // final status set, which the next lines compare without waiting.
    QTRY_COMPARE(update.current(), QString("2.0.0"));
    QCOMPARE(update.pending(), QString(""));
    QCOMPARE(update.status(), QString("Installation success"));
    QCOMPARE(statuses, QStringList({"Installing", "Installation success"}));
}

// The first column names the step at which the simulator fails. A failed download or checksum
// leaves nothing pending, while a failed installation keeps "2.0.0" because its download had
// succeeded.
void TestServices::updateFails_data() {
    QTest::addColumn<QString>("fail");
    QTest::addColumn<QString>("finalStatus");
    QTest::addColumn<QString>("pending");
    QTest::newRow("download") << "download"
                              << "Download failed"
                              << "";
    QTest::newRow("checksum") << "verify"
                              << "Download failed"
                              << "";
    QTest::newRow("install") << "install"
                             << "Installation failed"
                             << "2.0.0";
}

void TestServices::updateFails() {
    QFETCH(QString, fail);
    QFETCH(QString, finalStatus);
    QFETCH(QString, pending);
    MqttClient client;
    Update update(client, "deva/update");
    QStringList statuses;
    connect(&update, &Update::statusChanged, this, [&] { statuses << update.status(); });
    QVERIFY(connectClient(client));
    QTRY_COMPARE(update.status(), QString("Idle"));
    QVERIFY(
        control({{"cmd", "update"},
                 {"available", QJsonObject{{"version", "2.0.0"}, {"uri", "http://updates.local/2.0.0.tar"}}},
                 {"fail", fail}}));

    update.check();
    // In the other rows the failure comes during check(), so "Ready to install" is not waited for.
    if (fail == "install") {
        QTRY_COMPARE(update.status(), QString("Ready to install"));
        update.install();
    }

    QTRY_COMPARE(update.status(), finalStatus);
    QCOMPARE(update.pending(), pending);
    QCOMPARE(update.current(), QString("1.0.0"));
    // The failure code itself, before the service's own state.
    QVERIFY(statuses.contains("Installation failed"));
}

void TestServices::updateTrigger_data() {
    QTest::addColumn<QString>("checksum");
    QTest::newRow("with checksum") << "9e107d9d372bb6826bd81d3542a419d6";
    QTest::newRow("without checksum") << "";
}

void TestServices::updateTrigger() {
    QFETCH(QString, checksum);
    MqttClient client;
    Update update(client, "deva/update");
    QVERIFY(connectClient(client));
    QTRY_COMPARE(update.status(), QString("Idle"));

    // An empty checksum selects the call with two arguments, so that row covers the default value.
    if (checksum.isEmpty())
        update.trigger("3.1.0", "http://updates.local/3.1.0.tar");
    else
        update.trigger("3.1.0", "http://updates.local/3.1.0.tar", checksum);

    QTRY_COMPARE(payloadsOn("deva/update/trigger").size(), 1);
    const QByteArray payload = payloadsOn("deva/update/trigger").first();
    QVERIFY(payload.contains('\n'));
    // Without a checksum the "md5" key is still sent, with an empty text. "at" goes out as the
    // number 0, not as a text.
    QCOMPARE(QJsonDocument::fromJson(payload).object(),
             QJsonObject(
                 {{"v", "3.1.0"}, {"uri", "http://updates.local/3.1.0.tar"}, {"md5", checksum}, {"at", 0}}));
    // The service accepts the request: without a check() before it, the version becomes pending
    // and ready to install.
    QTRY_COMPARE(update.pending(), QString("3.1.0"));
    QCOMPARE(update.status(), QString("Ready to install"));
}

void TestServices::updateServiceNotRunning() {
    MqttClient client;
    Update update(client, "deva/update");
    QVERIFY(connectClient(client));
    QTRY_COMPARE(update.status(), QString("Idle"));
    // The link stays connected here; it is the service that reports itself as not running. The
    // installed version it told earlier remains on show.
    QVERIFY(control({{"cmd", "update"}, {"running", false}}));
    QTRY_COMPARE(update.status(), QString("Service not running"));
    QCOMPARE(update.current(), QString("1.0.0"));
}

void TestServices::updateShowsBrokerLoss() {
    MqttClient client;
    Update update(client, "deva/update");
    QVERIFY(connectClient(client));
    QTRY_COMPARE(update.status(), QString("Idle"));

    QVERIFY(mBroker.stop());
    QTRY_COMPARE_WITH_TIMEOUT(update.status(), QString("Disconnected"), Timeouts::Round);
    // Losing the broker changes the status but does not wipe the version last known.
    QCOMPARE(update.current(), QString("1.0.0"));

    // After the reconnection the link asks again and the service answers.
    QVERIFY(mBroker.start());
    // A longer limit than elsewhere, as the link's client and the simulator both have to find the
    // broker again on their own. The client keeps the port it was given in connectClient(), so the
    // broker must return on the same one. The tests after this one need it running too.
    QTRY_COMPARE_WITH_TIMEOUT(update.status(), QString("Idle"), 30000);
}

void TestServices::supervisor() {
    MqttClient client;
    Inspector inspector(client, "deva/inspector");
    QVERIFY(connectClient(client));
    QTRY_COMPARE(inspector.status(), QString("online"));
    QTRY_COMPARE(inspector.info().value("version").toString(), QString("2.3.1"));
    QTRY_COMPARE(inspector.audioVolume(), 50);

    inspector.setAudioVolume(30);
    // Setting the volume is just a request. The link goes on showing 50 until the service reports
    // 30, so callers must not expect to read back the value they have just set.
    QCOMPARE(inspector.audioVolume(), 50);
    QTRY_COMPARE(inspector.audioVolume(), 30);
    // value(0) gives an empty payload when no request was seen, so the comparison fails cleanly
    // instead of reading past the end of the list.
    const QByteArray request = payloadsOn("deva/inspector/audio/set").value(0);
    QCOMPARE(QJsonDocument::fromJson(request).object(),
             QJsonObject({{"internal", QJsonObject{{"volume", 30}}}}));

    const QString sound = "/opt/deva/ridu-zuvireva-zu/Valid.wav";
    inspector.audioPlay(sound);
    const QJsonObject played{{"device", "internal"}, {"filepath", sound}};
    // Playing a sound changes nothing that the link shows, so the simulator is asked instead. Each
    // round of the wait sends a new report request until the played file is listed.
    QVERIFY(
        QTest::qWaitFor([&] { return report().value("audio").toArray().contains(played); }, Timeouts::Round));

    QVERIFY(control({{"cmd", "supervisor"}, {"online", false}}));
    QTRY_COMPARE(inspector.status(), QString("offline"));
}

void TestServices::powerRequestsReachTheService() {
    MqttClient client;
    Inspector inspector(client, "deva/inspector");
    QSignalSpy reboot(&inspector, &Inspector::systemRebootStarted);
    QSignalSpy shutdown(&inspector, &Inspector::systemShutdownStarted);
    LogCapture log;
    QVERIFY(connectClient(client));
    QTRY_COMPARE(inspector.status(), QString("online"));

    // No event loop runs between these calls and the counts below, so the two signals are raised
    // inside the calls, before the service can have answered.
    inspector.systemReboot();
    inspector.systemShutdown();
    QCOMPARE(reboot.count(), 1);
    QCOMPARE(shutdown.count(), 1);
    QVERIFY(payloadsOn("deva/inspector/power/reboot/request/1").isEmpty());

    const QJsonArray both{"reboot", "shutdown"};
    // The whole array is compared, so the order counts: the reboot asked first must arrive first,
    // and neither may arrive twice.
    QVERIFY(QTest::qWaitFor([&] { return report().value("power").toArray() == both; }, Timeouts::Round));
    // A power request says everything in its topic; the payload is empty.
    QCOMPARE(payloadsOn("deva/inspector/power/reboot/request/1"), QList<QByteArray>({QByteArray()}));
    QVERIFY(log.lines(QtCriticalMsg).isEmpty());
}

// An empty result stands for a request that went through. The other text comes from the hold that
// the test sets: 2500 ms appears in it as 2.5 s.
void TestServices::powerRequestWhileTheServiceIsGone_data() {
    QTest::addColumn<bool>("killed");
    QTest::addColumn<bool>("backInTime");
    QTest::addColumn<QString>("result");
    QTest::newRow("killed, back within the hold") << true << true << "";
    QTest::newRow("stopped, back too late")
        << false << false << "Not sent: the device service was still offline after the request waited 2.5 s";
}

// A supervisor that is gone reads offline, killed (its will) or stopped (its
// own goodbye) alike; a reboot asked meanwhile reaches it if it is back within
// the hold, and never once dropped.
void TestServices::powerRequestWhileTheServiceIsGone() {
    QFETCH(bool, killed);
    QFETCH(bool, backInTime);
    QFETCH(QString, result);
    MqttClient client;
    Inspector inspector(client, "deva/inspector");
    if (!backInTime)
        inspector.setPowerRequestHoldMsec(2500);
    LogCapture log;
    QVERIFY(connectClient(client));
    QTRY_COMPARE(inspector.status(), QString("online"));

    // The broker's log grows over the whole run and the simulator is stopped after each test, so
    // the number itself means little. What counts is the difference from the value taken just
    // before the stop.
    const auto leaves = [this] {
        return mBroker.log().count("Received DISCONNECT from sim-services");
    };
    const int left = leaves();
    killed ? mSimulator.kill() : mSimulator.stop();
    QTRY_COMPARE_WITH_TIMEOUT(inspector.status(), QString("offline"), Timeouts::Round);
    // A clean stop takes its leave, which cancels the will: the service says it itself.
    QCOMPARE(leaves() - left, killed ? 0 : 1);
    // A text that neither outcome delivers. An empty start value would look the same as a request
    // that had gone through.
    QString settled = QStringLiteral("pending");
    const Deferred<QString> asked = inspector.systemReboot();
    // Both outcomes write into the same variable; the text tells them apart, being empty on
    // success and the reason on failure.
    asked.done([&settled](const QString& text) { settled = text; });
    asked.fail([&settled](const QString& text) { settled = text; });
    QTRY_COMPARE_WITH_TIMEOUT(
        log.containing(
               "[Inspector] ERROR: Could not send the System reboot request : the device service is offline")
            .size(),
        1, Timeouts::Round);
    // The request must have been given up before the service returns. Were the simulator started
    // earlier, it could still receive the reboot, and the row would test the same as the first
    // one.
    if (!backInTime)
        QTRY_VERIFY_WITH_TIMEOUT(settled != "pending", Timeouts::Round);
    QVERIFY(mSimulator.start(mBroker.port()));
    QTRY_COMPARE_WITH_TIMEOUT(inspector.status(), QString("online"), Timeouts::Round);
    QTRY_VERIFY_WITH_TIMEOUT(settled != "pending", Timeouts::Round);
    QCOMPARE(settled, result);

    // Whatever the link sent the service before this reaches it first.
    inspector.refresh();
    QStringList topics;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // requests() is read afresh in each round, so the old topics go first; without this
            // they would pile up and the single reboot would be listed several times.
            topics.clear();
            for (const QJsonObject& request : mSimulator.requests())
                topics << request.value("topic").toString();
            return topics.contains("deva/inspector/stats/cpu/get");
        },
        Timeouts::Round));
    // Exactly one reboot when the service was back in time, and none when it came too late. A
    // request sent twice would fail the first row.
    QCOMPARE(topics.filter("/power/"),
             backInTime ? QStringList{"deva/inspector/power/reboot/request/1"} : QStringList{});
}

void TestServices::gps() {
    MqttClient client;
    GPSManager gps(client, "deva/gps");
    QVERIFY(connectClient(client));
    // The info, status and telemetry values are each waited for, while a second field of the same
    // group is compared directly after the first.
    QTRY_COMPARE(gps.info().model, QString("GNSS-1"));
    QCOMPARE(gps.info().assisted, true);
    QTRY_COMPARE(gps.status().fix, 3);
    QCOMPARE(gps.status().simulation, true);
    QTRY_COMPARE(gps.telemetry().latitude, 37.942);

    QVERIFY(gps.disable());
    // The service's own status confirms the request: the state goes to 0 and the fix drops from 3
    // to 0 with it.
    QTRY_COMPARE(gps.status().state, 0);
    QCOMPARE(gps.status().fix, 0);
    QVERIFY(gps.enable());
    QTRY_COMPARE(gps.status().state, 1);
    // The commands must have reached the service once each and in this order.
    QCOMPARE(report().value("gps").toArray(), QJsonArray({"disable", "enable"}));

    // The latitude is sent as a text here, and the link has to read "38.5" as the number 38.5.
    QVERIFY(control({{"cmd", "gps"}, {"data", QJsonObject{{"latitude", "38.5"}}}}));
    QTRY_COMPARE(gps.telemetry().latitude, 38.5);
}

QTEST_GUILESS_MAIN(TestServices)
#include "tst_services.moc"

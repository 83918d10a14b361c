// The terminal's own MQTT interface on a real terminal hub and a broker of the
// test's own: requests sent by a second client, replies and retained messages
// read back by it, the barrier behind the barrier simulator (sim/barrier.py).

#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Timeouts.h"
#include "devices/BarrierSim.h"
#include "services/Inspector.h"
#include "services/ServicesTest.h"
#include "terminal/TerminalFixture.h"
#include "ui/Diagnostics.h"
#include "ui/MqttInterface.h"
#include "ui/SessionManager.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

using manager::MqttMessage;

class TestMqttInterface : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void retainedMessages();
    void configSet_data();
    void configSet();
    void configSetRefused_data();
    void configSetRefused();
    void boxReset_data();
    void boxReset();
    void barrier_data();
    void barrier();
    void refusedDuringPassage_data();
    void refusedDuringPassage();
    void testRequestOutOfRange_data();
    void testRequestOutOfRange();
    void testCancelWithoutTest();
    void cameraTriggerNames_data();
    void cameraTriggerNames();
    void retainedRequestIgnored();
    void willOnUncleanLoss();
    void topicsOutsideBase();

private:
    // Builds the hub and the interface and connects both clients; the probe follows
    // everything under the base topic.
    bool start(const QString& barrierUrl = QString(), bool probe = true);
    QString base() const { return QStringLiteral("t%1/ui").arg(mRound); }
    bool request(const QString& suffix, const QByteArray& payload = QByteArray("{}"));
    // The first message on base + suffix since the probe last forgot its messages.
    QJsonObject awaitMessage(const QString& suffix);
    bool hasMessage(const QString& suffix) const;
    // Every request sent so far has been handled: the interface answers in order.
    bool settle();
    Terminal& terminal() { return mFixture->terminal(); }

    MosquittoBroker mBroker;
    int mRound = 0;
    std::unique_ptr<TerminalFixture> mFixture;
    std::unique_ptr<manager::Inspector> mInspector;
    std::unique_ptr<SessionManager> mLogin;
    std::unique_ptr<Diagnostics> mDiagnostics;
    std::unique_ptr<MqttInterface> mInterface;
    std::unique_ptr<manager::MqttClient> mProbe;
    QList<MqttMessage> mMessages;
    QStringList mScreens;
};

void TestMqttInterface::initTestCase() {
    qRegisterMetaType<Tag::Ptr>();
    qRegisterMetaType<Test>();
    qRegisterMetaType<manager::MqttMessage>();
    QVERIFY(mBroker.start());
}

void TestMqttInterface::cleanup() {
    mProbe.reset();
    mInterface.reset();
    mDiagnostics.reset();
    mLogin.reset();
    mInspector.reset();
    mFixture.reset();
    mMessages.clear();
    mScreens.clear();
}

bool TestMqttInterface::start(const QString& barrierUrl, bool probe) {
    ++mRound;
    mFixture = std::make_unique<TerminalFixture>();
    if (!mFixture->isValid())
        return false;
    Config& config = mFixture->config();
    config.set(QStringLiteral("mqtt/base"), base());
    config.set(QStringLiteral("mqtt/host"), mBroker.host());
    config.set(QStringLiteral("mqtt/port"), mBroker.port());
    // The test broker takes any credentials.
    config.set(QStringLiteral("mqtt/password"), QStringLiteral("broker-secret"));
    config.set(QStringLiteral("esb/url"), QStringLiteral("http://bus:bus-secret@127.0.0.1:9/esb"));
    if (!barrierUrl.isEmpty())
        config.set(QStringLiteral("barrier/url"), barrierUrl);
    Terminal& built = mFixture->build();
    mInspector = std::make_unique<manager::Inspector>(mFixture->client(), QStringLiteral("deva/inspector"));
    mLogin = std::make_unique<SessionManager>(config);
    mDiagnostics = std::make_unique<Diagnostics>(built);
    mInterface = std::make_unique<MqttInterface>(config, mFixture->client(), built, *mDiagnostics, *mLogin,
                                                 *mInspector);
    connect(mInterface.get(), &MqttInterface::screenWanted, this,
            [this](const QString& screen, const QString& message) { mScreens << screen + ": " + message; });

    if (probe) {
        mProbe = std::make_unique<manager::MqttClient>();
        mProbe->setHostname(mBroker.host());
        mProbe->setPort(mBroker.port());
        mProbe->setClientId(QStringLiteral("probe%1").arg(mRound));
        connect(mProbe.get(), &manager::MqttClient::message, this,
                [this](const MqttMessage& message) { mMessages << message; });
        mProbe->subscribe(base() + QStringLiteral("/#"));
        mProbe->connect();
    }
    mInterface->initMqtt();
    if (!probe)
        return QTest::qWaitFor([this]() { return mFixture->client().isConnected(); }, Timeouts::Round);
    // Retained or live, the info message shows both clients are in place.
    return !awaitMessage(QStringLiteral("/info")).isEmpty() &&
           !awaitMessage(QStringLiteral("/config")).isEmpty();
}

bool TestMqttInterface::request(const QString& suffix, const QByteArray& payload) {
    return mProbe->publish(payload, base() + suffix);
}

bool TestMqttInterface::hasMessage(const QString& suffix) const {
    for (const MqttMessage& message : mMessages)
        if (message.topic == base() + suffix)
            return true;
    return false;
}

QJsonObject TestMqttInterface::awaitMessage(const QString& suffix) {
    QJsonObject found;
    // An empty object tells the caller nothing came.
    (void)QTest::qWaitFor(
        [&]() {
            for (const MqttMessage& message : mMessages) {
                if (message.topic == base() + suffix) {
                    found = QJsonDocument::fromJson(message.payload).object();
                    return true;
                }
            }
            return false;
        },
        Timeouts::Round);
    return found;
}

bool TestMqttInterface::settle() {
    mMessages.clear();
    return request(QStringLiteral("/status/get")) && !awaitMessage(QStringLiteral("/status")).isEmpty();
}

void TestMqttInterface::retainedMessages() {
    QVERIFY(start());
    mMessages.clear();
    QVERIFY(request(QStringLiteral("/info/get")));
    QVERIFY(request(QStringLiteral("/status/get")));
    QVERIFY(request(QStringLiteral("/config/get")));

    const QJsonObject info = awaitMessage(QStringLiteral("/info"));
    QCOMPARE(info.value("terminal").toObject().keys(),
             (QStringList{"customsId", "customsName", "locationId", "locationName", "serialNum", "type"}));
    QVERIFY(info.contains("version"));

    const QJsonObject status = awaitMessage(QStringLiteral("/status"));
    QCOMPARE(status.keys(),
             (QStringList{"barrier", "box", "button", "cameras", "cardBo", "cardLevel", "cardLevel%", "error",
                          "esb", "loop", "occupied", "service", "state", "technician", "uptime", "zone"}));
    QCOMPARE(status.value("service"), QJsonValue(true));
    QCOMPARE(status.value("cameras"), QJsonValue(QJsonArray()));
    QCOMPARE(status.value("barrier").toObject().value("lastChange"), QJsonValue());
    QCOMPARE(status.value("state").toString(), QStringLiteral("Init"));

    const QJsonObject config = awaitMessage(QStringLiteral("/config"));
    QCOMPARE(config.value("mqtt").toObject().value("password").toString(), QStringLiteral("********"));
    QCOMPARE(config.value("gui").toObject().value("settingsPin").toString(), QStringLiteral("********"));
    QCOMPARE(config.value("esb").toObject().value("url").toString(),
             QStringLiteral("http://bus@127.0.0.1:9/esb"));
    QCOMPARE(config.value("mqtt").toObject().value("base").toString(), base());
    for (const MqttMessage& message : mMessages) {
        QVERIFY(!message.payload.contains("secret"));
        QVERIFY(!message.payload.contains("7391"));
    }
}

void TestMqttInterface::configSet_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("changed");

    QTest::newRow("mask sent back") << QByteArray(R"({"mqtt": {"password": "********"}})") << "mqtt/password"
                                    << "broker-secret" << false;
    QTest::newRow("pin mask sent back")
        << QByteArray(R"({"gui": {"settingsPin": "********"}})") << "gui/settingsPin"
        << "7391" << false;
    QTest::newRow("url as shown") << QByteArray(R"({"esb": {"url": "http://bus@127.0.0.1:9/esb"}})")
                                  << "esb/url"
                                  << "http://bus:bus-secret@127.0.0.1:9/esb" << false;
    QTest::newRow("new password") << QByteArray(R"({"mqtt": {"password": "other"}})") << "mqtt/password"
                                  << "other" << true;
    QTest::newRow("mask beside a change")
        << QByteArray(R"({"mqtt": {"password": "********"}, "zone": {"occupancyTimeoutMin": 7}})")
        << "zone/occupancyTimeoutMin"
        << "7" << true;
    QTest::newRow("unknown key") << QByteArray(R"({"mqtt": {"nothing": "x"}})") << "mqtt/nothing"
                                 << "" << false;
    QTest::newRow("not json") << QByteArray("password=1") << "mqtt/password"
                              << "broker-secret" << false;
}

void TestMqttInterface::configSet() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, changed);
    QVERIFY(start());
    QSignalSpy changes(&mFixture->config(), &Config::configChanged);

    QVERIFY(request(QStringLiteral("/config/set"), payload));
    QVERIFY(settle());

    QCOMPARE(mFixture->config().get(key).toString(), value);
    QCOMPARE(changes.count(), changed ? 1 : 0);
    if (!changed)
        QVERIFY(!mFixture->config().get("mqtt/password").toString().contains('*'));
}

void TestMqttInterface::configSetRefused_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("error");

    const QString namesFile = QStringLiteral(
        "[GUIManager] ERROR: Setting refused : %1 : it names a file on the terminal, set it in the settings "
        "file or on the screens");
    // Read at the next start and published as the serial number.
    QTest::newRow("identity path") << QByteArray(R"({"terminal": {"deviceId": "/etc/shadow"}})")
                                   << "terminal/deviceId" << namesFile.arg("terminal/deviceId");
    QTest::newRow("identity value") << QByteArray(R"({"terminal": {"customsId": "7"}})")
                                    << "terminal/customsId" << namesFile.arg("terminal/customsId");
    QTest::newRow("key path") << QByteArray(R"({"card-bo": {"privKey": "/etc/shadow"}})") << "card-bo/privKey"
                              << namesFile.arg("card-bo/privKey");
    QTest::newRow("camera settings file") << QByteArray(R"({"cameras": {"settingsFile": "/etc/passwd"}})")
                                          << "cameras/settingsFile" << namesFile.arg("cameras/settingsFile");
    // The configuration message sent back whole holds them as they are.
    QTest::newRow("identity sent back as it is")
        << QByteArray(R"({"terminal": {"deviceId": "%current"}})") << "terminal/deviceId" << QString();
    QTest::newRow("base with wildcards") << QByteArray(R"({"mqtt": {"base": "a/#/+"}})") << "mqtt/base"
                                         << "[Config] ERROR: Invalid value for mqtt/base (expected a topic "
                                            "that is not empty and holds no '#', "
                                            "'+' or NUL) : a/#/+";
    QTest::newRow("empty base")
        << QByteArray(R"({"mqtt": {"base": ""}})") << "mqtt/base"
        << "[Config] ERROR: Invalid value for mqtt/base (expected a topic that is not "
           "empty and holds no '#', '+' or NUL) : ";
}

// A refused setting is logged with its reason; the rest of the message still applies.
void TestMqttInterface::configSetRefused() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, key);
    QFETCH(QString, error);
    QVERIFY(start());
    const QVariant before = mFixture->config().get(key);
    QSignalSpy changes(&mFixture->config(), &Config::configChanged);
    LogCapture log;

    payload.replace("%current", before.toString().toUtf8());
    QJsonObject message = QJsonDocument::fromJson(payload).object();
    message.insert(QStringLiteral("zone"), QJsonObject{{QStringLiteral("occupancyTimeoutMin"), 9}});
    QVERIFY(request(QStringLiteral("/config/set"), QJsonDocument(message).toJson()));
    QVERIFY(settle());

    QCOMPARE(mFixture->config().get(key), before);
    if (error.isEmpty())
        QCOMPARE(log.containing(QStringLiteral("ERROR")), QStringList());
    else
        QVERIFY2(log.contains(QtCriticalMsg, error), qPrintable(log.lines().join('\n')));
    QTRY_COMPARE(changes.count(), 1);
    QCOMPARE(changes.at(0).at(0).toMap().keys(), QStringList{"zone/occupancyTimeoutMin"});
}

void TestMqttInterface::boxReset_data() {
    QTest::addColumn<QString>("requestSuffix");
    QTest::addColumn<QString>("replySuffix");

    QTest::newRow("id 17") << "/box/reset/request/17"
                           << "/box/reset/response/17";
    QTest::newRow("empty id") << "/box/reset/request/"
                              << "/box/reset/response";
}

void TestMqttInterface::boxReset() {
    QFETCH(QString, requestSuffix);
    QFETCH(QString, replySuffix);
    QVERIFY(start());
    LogCapture log;

    QVERIFY(request(requestSuffix, QByteArray()));
    const QJsonObject reply = awaitMessage(replySuffix);
    QCOMPARE(reply, (QJsonObject{{"result", true}, {"error", QJsonValue::Null}}));
    QVERIFY(log.contains(QtWarningMsg, "[Terminal] WARN: Resettig card storage box counter"));
}

void TestMqttInterface::barrier_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("priority");

    QTest::newRow("open") << "open" << QByteArray("{}") << true << false;
    QTest::newRow("priority open") << "open" << QByteArray(R"({"priority": true})") << true << true;
    QTest::newRow("priority not a flag") << "open" << QByteArray(R"({"priority": "yes"})") << true << false;
    QTest::newRow("close") << "close" << QByteArray() << false << false;
}

void TestMqttInterface::barrier() {
    QFETCH(QString, command);
    QFETCH(QByteArray, payload);
    QFETCH(bool, open);
    QFETCH(bool, priority);
    BarrierSim sim(mBroker);
    QVERIFY(sim.start(100));
    QVERIFY(start(sim.url()));
    manager::Barrier* barrier = terminal().barrier();
    QTRY_COMPARE_WITH_TIMEOUT(barrier->state(), manager::Barrier::Ready, Timeouts::Round);

    QVERIFY(request("/barrier/" + command + "/request/b1", payload));
    const QJsonObject reply = awaitMessage("/barrier/" + command + "/response/b1");
    QCOMPARE(reply, (QJsonObject{{"result", true}, {"error", QJsonValue::Null}}));
    QTRY_COMPARE_WITH_TIMEOUT(barrier->isOpen(), open, Timeouts::Round);
    QTRY_COMPARE_WITH_TIMEOUT(barrier->isPriority(), priority, Timeouts::Round);
}

void TestMqttInterface::refusedDuringPassage_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QJsonObject>("expected");

    const QJsonObject refused{{"result", false}, {"error", "A session is in progress"}};
    QTest::newRow("barrier open") << "barrier/open" << QByteArray(R"({"priority": true})") << refused;
    QTest::newRow("barrier close") << "barrier/close" << QByteArray() << refused;
    QJsonObject noReadings = refused;
    noReadings.insert("readings", QJsonValue::Null);
    QTest::newRow("camera trigger") << "cameras/trigger" << QByteArray(R"(["alpr1"])") << noReadings;
    QTest::newRow("card test") << "test" << QByteArray(R"({"mode": "dispense", "numberOfCards": 3})")
                               << QJsonObject{{"mode", "dispense"},
                                              {"result", false},
                                              {"numberOfCards", 0},
                                              {"error", "A session is in progress"}};
}

void TestMqttInterface::refusedDuringPassage() {
    QFETCH(QString, command);
    QFETCH(QByteArray, payload);
    QFETCH(QJsonObject, expected);
    BarrierSim sim(mBroker);
    QVERIFY(sim.start(100));
    QVERIFY(start(sim.url()));
    manager::Barrier* barrier = terminal().barrier();
    QTRY_COMPARE_WITH_TIMEOUT(barrier->state(), manager::Barrier::Ready, Timeouts::Round);
    terminal().session()->setState(Session::DataCollect);
    QSignalSpy barrierMoves(barrier, &manager::Barrier::stateChanged);

    QVERIFY(request("/" + command + "/request/p1", payload));
    QCOMPARE(awaitMessage("/" + command + "/response/p1"), expected);
    QVERIFY(settle());

    // The passage goes on as it was: same state, engine not paused, no screen, barrier untouched.
    QCOMPARE(terminal().session()->state(), Session::DataCollect);
    QVERIFY(!terminal().isPaused());
    QCOMPARE(mScreens, QStringList());
    QCOMPARE(barrierMoves.count(), 0);
    QVERIFY(!barrier->isOpen());
}

void TestMqttInterface::testRequestOutOfRange_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");

    QTest::newRow("none") << QByteArray(R"({"mode": "dispense"})") << "Invalid number of cards: 0 (1 to 250)";
    QTest::newRow("too many") << QByteArray(R"({"mode": "dispense", "numberOfCards": 251})")
                              << "Invalid number of cards: 251 (1 to 250)";
    QTest::newRow("negative") << QByteArray(R"({"mode": "acceptEject", "numberOfCards": -2})")
                              << "Invalid number of cards: -2 (1 to 250)";
    QTest::newRow("huge") << QByteArray(R"({"mode": "dispense", "numberOfCards": 1e300})")
                          << "Invalid number of cards: -1 (1 to 250)";
    QTest::newRow("not json") << QByteArray("cards") << "Invalid number of cards: 0 (1 to 250)";
}

void TestMqttInterface::testRequestOutOfRange() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    QVERIFY(start());
    QSignalSpy started(mDiagnostics.get(), &Diagnostics::testStarted);

    QVERIFY(request(QStringLiteral("/test/request/9"), payload));
    const QJsonObject reply = awaitMessage(QStringLiteral("/test/response/9"));
    QCOMPARE(reply.value("result"), QJsonValue(false));
    QCOMPARE(reply.value("numberOfCards"), QJsonValue(0));
    QCOMPARE(reply.value("error").toString(), error);
    QCOMPARE(mScreens.size(), 1);
    QVERIFY(mScreens.first().startsWith("ErrorScreen: Failed 0 of "));
    QVERIFY(mScreens.first().endsWith(" (0%)\n" + error));
    QCOMPARE(started.count(), 0);
    QVERIFY(!terminal().isPaused());
}

void TestMqttInterface::testCancelWithoutTest() {
    QVERIFY(start());
    QVERIFY(request(QStringLiteral("/test/cancel/request/5"), QByteArray()));
    QCOMPARE(awaitMessage(QStringLiteral("/test/cancel/response/5")),
             (QJsonObject{{"result", false}, {"error", "No test in progress"}}));
}

void TestMqttInterface::cameraTriggerNames_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QJsonObject>("expected");

    // Only the front plate camera is configured, and it never answers: a run
    // over it settles with no reading.
    const QJsonObject unknown{{"result", false}, {"error", "Unknown camera"}, {"readings", QJsonValue::Null}};
    const QJsonObject noReadings{{"result", true}, {"error", QJsonValue::Null}, {"readings", QJsonArray()}};
    QTest::newRow("unknown camera") << QByteArray(R"(["alpr9"])") << unknown;
    QTest::newRow("only unknown cameras") << QByteArray(R"(["ccr1", "ALPR1"])") << unknown;
    QTest::newRow("names that are no texts") << QByteArray("[1, null]") << unknown;
    QTest::newRow("known and unknown") << QByteArray(R"(["alpr9", "alpr1"])") << noReadings;
    QTest::newRow("every camera") << QByteArray("[]") << noReadings;
}

void TestMqttInterface::cameraTriggerNames() {
    QFETCH(QByteArray, payload);
    QFETCH(QJsonObject, expected);
    QVERIFY(start());
    mFixture->config().set(QStringLiteral("cameras/numberOfRetries"), 0);
    // A port just freed: the camera's requests are refused at once.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    mFixture->config().set(QStringLiteral("cameras/alpr1"), QStringLiteral("http://127.0.0.1:%1/").arg(port));
    QVERIFY(terminal().cameras()->find(QStringLiteral("alpr1")));
    LogCapture log;

    QVERIFY(request(QStringLiteral("/cameras/trigger/request/c1"), payload));
    QCOMPARE(awaitMessage(QStringLiteral("/cameras/trigger/response/c1")), expected);
    const bool refused = !expected.value("result").toBool();
    QCOMPARE(log.containing("[GUIManager] WARN: Camera trigger refused : Unknown camera : ").size(),
             refused ? 1 : 0);
    QCOMPARE(log.containing("[CameraManager] cameraProcess").size(), refused ? 0 : 1);
}

void TestMqttInterface::retainedRequestIgnored() {
    // Left on the broker before the terminal subscribes: it comes as a stored message.
    ++mRound;
    QVERIFY(mBroker.publish(base() + "/box/reset/request/r1", "{}", {"-r"}));
    --mRound;
    LogCapture log;
    QVERIFY(start());
    QVERIFY(settle());

    QVERIFY(!hasMessage(QStringLiteral("/box/reset/response/r1")));
    QVERIFY(log.contains(QtWarningMsg, "[GUIManager] WARN: Ignoring retained request : " + base() +
                                           "/box/reset/request/r1"));
    QCOMPARE(log.containing("Resettig card storage box").size(), 0);
}

// The broker publishes the will when the terminal's socket ends without a
// DISCONNECT: cut here under the client, as a lost network would.
void TestMqttInterface::willOnUncleanLoss() {
    QVERIFY(start(QString(), false));
    QProcess sub;
    sub.start("mosquitto_sub",
              mBroker.connectionArgs() + QStringList{"-t", base() + "/status", "-F", "%r %p"});
    QVERIFY(sub.waitForStarted(Timeouts::Prompt));
    QByteArray seen;
    QTRY_VERIFY_WITH_TIMEOUT((seen += sub.readAllStandardOutput()).contains("\"service\": true"),
                             Timeouts::Round);

    int cut = 0;
    DIR* fds = opendir("/proc/self/fd");
    QVERIFY(fds);
    while (dirent* entry = readdir(fds)) {
        const int fd = atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t size = sizeof(peer);
        if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == mBroker.port()) {
            ::shutdown(fd, SHUT_RDWR);
            ++cut;
        }
    }
    closedir(fds);
    QCOMPARE(cut, 1);

    QTRY_VERIFY_WITH_TIMEOUT((seen += sub.readAllStandardOutput()).contains("0 {\"service\": false}"),
                             Timeouts::Round);
    // Reconnected, the full status replaces the will.
    const int will = seen.indexOf("{\"service\": false}");
    QTRY_VERIFY_WITH_TIMEOUT((seen += sub.readAllStandardOutput()).indexOf("\"service\": true", will) > will,
                             Timeouts::Round);
    sub.kill();
    sub.waitForFinished(Timeouts::Prompt);
}

void TestMqttInterface::topicsOutsideBase() {
    QVERIFY(start(QString(), false));
    LogCapture log;
    deliver(mFixture->client(), "deva/other/info/get", "{}");
    deliver(mFixture->client(), "deva/dispenser/box/reset/request/1", "{}");
    QCOMPARE(log.containing("[GUIManager]"), QStringList());

    deliver(mFixture->client(), base() + "/info/get", "{}");
    QCOMPARE(log.containing("[GUIManager] Message received : " + base() + "/info/get").size(), 1);
}

QTEST_GUILESS_MAIN(TestMqttInterface)
#include "tst_mqttinterface.moc"

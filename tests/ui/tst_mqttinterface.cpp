// The terminal's own MQTT interface on a real terminal hub and a broker of the
// test's own: requests sent by a second client, replies and retained messages
// read back by it, the barrier behind the barrier simulator (sim/barrier.py),
// the card machine behind the card simulator (sim/cards.py) and the cameras
// behind the camera simulator (sim/cameras.py).

#include "cards/CardSimulator.h"
#include "common/FreePort.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/PeerTexts.h"
#include "common/Timeouts.h"
#include "devices/BarrierSim.h"
#include "devices/CameraSim.h"
#include "services/Ethernet.h"
#include "services/IPv4.h"
#include "services/Inspector.h"
#include "services/ServicesTest.h"
#include "terminal/TerminalFixture.h"
#include "ui/Diagnostics.h"
#include "ui/MqttInterface.h"
#include "ui/SessionManager.h"

#include <QJsonArray>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

using manager::MqttMessage;

namespace {

const QString EntryModel = QStringLiteral("ELR19093");
const QString ValidSound = QStringLiteral("/opt/deva/ridu-zuvireva-zu/Valid.wav");
const QString InvalidSound = QStringLiteral("/opt/deva/ridu-zuvireva-zu/Invalid.wav");
// A few card cycles through the simulator, on a loaded machine.
const int TestRunMsec = 60000;
// The loop detector's input on the I/O board.
const int LoopPin = 1;

} // namespace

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
    void configSetAddressPasswords_data();
    void configSetAddressPasswords();
    void oversizedRequest_data();
    void oversizedRequest();
    void boxReset_data();
    void boxReset();
    void barrier_data();
    void barrier();
    void refusedDuringPassage_data();
    void refusedDuringPassage();
    void testRequestOutOfRange_data();
    void testRequestOutOfRange();
    void testCancelWithoutTest();
    void cardTestPasses();
    void cardTestCancelled();
    void cameraTrigger_data();
    void cameraTrigger();
    void cameraTriggerNames_data();
    void cameraTriggerNames();
    void cameraTriggerTextsEscaped_data();
    void cameraTriggerTextsEscaped();
    void testModeTextsEscaped_data();
    void testModeTextsEscaped();
    void retainedRequestIgnored();
    void willOnUncleanLoss();
    void topicsOutsideBase();
    void topicNamingTwoRequests();

private:
    using Adjust = std::function<void(Config&)>;

    // Builds the hub and the interface and connects both clients; the probe follows
    // everything under the base topic and the supervisor's audio requests. The
    // settings are adjusted before the hub is built.
    bool start(const QString& barrierUrl = QString(), bool probe = true, const Adjust& adjust = {});
    // As start(), with the card machine of the card simulator, Ready.
    bool startWithCards();
    QString base() const { return QStringLiteral("t%1/ui").arg(mRound); }
    QString inspectorTopic() const { return QStringLiteral("t%1/inspector").arg(mRound); }
    bool request(const QString& suffix, const QByteArray& payload = QByteArray("{}"));
    // The first message on base + suffix since the probe last forgot its messages.
    QJsonObject awaitMessage(const QString& suffix, int msec = Timeouts::Round);
    bool hasMessage(const QString& suffix) const;
    // Every message on the topic so far, in arrival order, with its place among all messages.
    QList<QPair<int, QJsonObject>> messagesOn(const QString& topic) const;
    // The files the supervisor was asked to play.
    QStringList sounds() const;
    QJsonObject cardControl(const QJsonObject& command) {
        return mCards->control(mFixture->client(), command);
    }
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
    std::unique_ptr<CardSimulator> mCards;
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
    mCards.reset();
    mMessages.clear();
    mScreens.clear();
}

bool TestMqttInterface::start(const QString& barrierUrl, bool probe, const Adjust& adjust) {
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
    if (adjust)
        adjust(config);
    Terminal& built = mFixture->build();
    mInspector = std::make_unique<manager::Inspector>(mFixture->client(), inspectorTopic());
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
        mProbe->subscribe(inspectorTopic() + QStringLiteral("/audio/#"));
        mProbe->connect();
    }
    mInterface->initMqtt();
    if (!probe)
        return QTest::qWaitFor([this]() { return mFixture->client().isConnected(); }, Timeouts::Round);
    // Retained or live, the info message shows both clients are in place.
    return !awaitMessage(QStringLiteral("/info")).isEmpty() &&
           !awaitMessage(QStringLiteral("/config")).isEmpty();
}

bool TestMqttInterface::startWithCards() {
    mCards = std::make_unique<CardSimulator>(mBroker, QStringLiteral("c%1").arg(mRound + 1), EntryModel);
    if (!mCards->start())
        return false;
    const auto cards = [this](Config& config) {
        config.set(QStringLiteral("topics/rfid"), mCards->rfidTopic());
        config.set(QStringLiteral("topics/dispenser"), mCards->dispenserTopic());
    };
    if (!start(QString(), true, cards))
        return false;
    return QTest::qWaitFor(
        [this]() {
            return terminal().cardIssuer()->state() == manager::CardIssuer::Ready &&
                   terminal().dispenser()->model() == EntryModel;
        },
        Timeouts::Ready);
}

QList<QPair<int, QJsonObject>> TestMqttInterface::messagesOn(const QString& topic) const {
    QList<QPair<int, QJsonObject>> found;
    for (int i = 0; i < mMessages.size(); ++i) {
        if (mMessages.at(i).topic == topic)
            found.append({i, QJsonDocument::fromJson(mMessages.at(i).payload).object()});
    }
    return found;
}

QStringList TestMqttInterface::sounds() const {
    QStringList files;
    for (const auto& message : messagesOn(inspectorTopic() + QStringLiteral("/audio/play")))
        files << message.second.value("filepath").toString();
    return files;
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

QJsonObject TestMqttInterface::awaitMessage(const QString& suffix, int msec) {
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
        msec);
    return found;
}

bool TestMqttInterface::settle() {
    mMessages.clear();
    return request(QStringLiteral("/status/get")) && !awaitMessage(QStringLiteral("/status")).isEmpty();
}

void TestMqttInterface::retainedMessages() {
    // Settings the file alone holds have no kind to refuse a password the URL
    // parser reads as a port and a path, or as a query.
    QVERIFY(start(QString(), true, [](Config& config) {
        config.set(QStringLiteral("site/camera"), QStringLiteral("http://admin:12/secret@10.0.0.5/"));
        config.set(QStringLiteral("site/server"), QStringLiteral("https://admin:pa?#secret@10.0.0.6/x"));
    }));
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
    QCOMPARE(config.value("site").toObject(),
             (QJsonObject{{"camera", "http://admin@10.0.0.5/"}, {"server", "https://admin@10.0.0.6/x"}}));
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
    // Any other spelling of a name would be written under the real key, or
    // under one the program never reads.
    const QString notAName = QStringLiteral(
        "[GUIManager] ERROR: Setting refused : %1 : not a setting name of the form group/name");
    QTest::newRow("name with a trailing slash") << QByteArray(R"({"terminal": {"deviceId/": "/etc/shadow"}})")
                                                << "terminal/deviceId" << notAName.arg("terminal/deviceId/");
    QTest::newRow("group with a trailing slash") << QByteArray(R"({"card-bo/": {"privKey": "/etc/shadow"}})")
                                                 << "card-bo/privKey" << notAName.arg("card-bo//privKey");
    QTest::newRow("name of two levels") << QByteArray(R"({"cameras": {"settingsFile/x": "/etc/passwd"}})")
                                        << "cameras/settingsFile" << notAName.arg("cameras/settingsFile/x");
    QTest::newRow("unknown name") << QByteArray(R"({"mqtt": {"nothing": "x"}})") << "mqtt/nothing"
                                  << "[GUIManager] ERROR: Setting refused : mqtt/nothing : no such setting";
    // A name with a line break is shown escaped, in one line.
    QTest::newRow("name with a line break")
        << QByteArray(R"({"terminal": {"device\nId": "x"}})") << "terminal/device\nId"
        << "[GUIManager] ERROR: Setting refused : terminal/device\\u000aId : no such setting";
    // Values that can never work: the broker link would not come back.
    const QString topic = QStringLiteral(
        "[Config] ERROR: Invalid value for %1 (expected a topic of at most 65279 bytes of UTF-8 without NUL, "
        "control characters, non-characters, '#' or '+', not starting with '$') : %2");
    QTest::newRow("base with wildcards")
        << QByteArray(R"({"mqtt": {"base": "a/#/+"}})") << "mqtt/base" << topic.arg("mqtt/base", "a/#/+");
    QTest::newRow("empty base") << QByteArray(R"({"mqtt": {"base": ""}})") << "mqtt/base"
                                << topic.arg("mqtt/base", "");
    QTest::newRow("base with a control character") << QByteArray(R"({"mqtt": {"base": "deva\u0001ui"}})")
                                                   << "mqtt/base" << topic.arg("mqtt/base", "deva\\u0001ui");
    QTest::newRow("base with a non-character") << QByteArray(R"({"mqtt": {"base": "deva\uffff"}})")
                                               << "mqtt/base" << topic.arg("mqtt/base", "deva\uffff");
    // The broker drops what clients publish there: the terminal would go mute
    // and hear no request to undo the change.
    QTest::newRow("base under $SYS") << QByteArray(R"({"mqtt": {"base": "$SYS/x"}})") << "mqtt/base"
                                     << topic.arg("mqtt/base", "$SYS/x");
    // The technician could not enter it on the login page.
    QTest::newRow("PIN with letters")
        << QByteArray(R"({"gui": {"settingsPin": "12ab"}})") << "gui/settingsPin"
        << "[Config] ERROR: Invalid value for gui/settingsPin (expected 1 to 16 digits) : ********";
    QTest::newRow("empty PIN")
        << QByteArray(R"({"gui": {"settingsPin": ""}})") << "gui/settingsPin"
        << "[Config] ERROR: Invalid value for gui/settingsPin (expected 1 to 16 digits) : ";
    QTest::newRow("null PIN")
        << QByteArray(R"({"gui": {"settingsPin": null}})") << "gui/settingsPin"
        << "[Config] ERROR: Invalid value for gui/settingsPin (expected a value, not null) : ";
    QTest::newRow("link topic with a wildcard")
        << QByteArray(R"({"topics": {"rfid": "x/#"}})") << "topics/rfid" << topic.arg("topics/rfid", "x/#");
    QTest::newRow("port 0")
        << QByteArray(R"({"mqtt": {"port": 0}})") << "mqtt/port"
        << "[Config] ERROR: Invalid value for mqtt/port (expected a port from 1 to 65535) : 0";
    QTest::newRow("empty host")
        << QByteArray(R"({"mqtt": {"host": ""}})") << "mqtt/host"
        << "[Config] ERROR: Invalid value for mqtt/host (expected a host name or address) : ";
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
    // The clock asks the system in the background and may report its own
    // failure at any moment: that is no refusal of the request.
    QStringList errors = log.containing(QStringLiteral("ERROR"));
    errors.erase(
        std::remove_if(errors.begin(), errors.end(),
                       [](const QString& line) { return line.startsWith(QLatin1String("[Clock]")); }),
        errors.end());
    if (error.isEmpty())
        QCOMPARE(errors, QStringList());
    else
        QVERIFY2(log.contains(QtCriticalMsg, error), qPrintable(log.lines().join('\n')));
    QTRY_COMPARE(changes.count(), 1);
    QCOMPARE(changes.at(0).at(0).toMap().keys(), QStringList{"zone/occupancyTimeoutMin"});
}

void TestMqttInterface::configSetAddressPasswords_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("taken");
    QTest::newRow("quote") << "http://admin:Pw\"rq61@10.0.0.5/"
                           << "rq61" << false;
    QTest::newRow("line feed") << "http://admin:Pw\nrq62@10.0.0.5/"
                               << "rq62" << false;
    QTest::newRow("'://'") << "http://admin:a://rq63@10.0.0.5/"
                           << "rq63" << false;
    QTest::newRow("'@'") << "http://admin:p@rq64@10.0.0.5/"
                         << "rq64" << false;
    QTest::newRow("encoded quote and line feed") << "http://admin:Pw%22%0Arq65@10.0.0.5/"
                                                 << "rq65" << true;
    QTest::newRow("IPv6 host") << "http://admin:rq66@[fe80::1%25eth0]:8080/"
                               << "rq66" << true;
}

// A camera's password, however written, shows nowhere: not in the request's
// own debug line, the refusal, the change lines nor the configuration
// published afterwards.
void TestMqttInterface::configSetAddressPasswords() {
    QFETCH(QString, value);
    QFETCH(QString, secret);
    QFETCH(bool, taken);
    QVERIFY(start());
    const QVariant before = mFixture->config().get(QStringLiteral("cameras/ccr2"));
    LogCapture log;
    const QJsonObject settings{{"cameras", QJsonObject{{"ccr2", value}}}};
    QVERIFY(request(QStringLiteral("/config/set"), QJsonDocument(settings).toJson()));
    QVERIFY(settle());
    QCOMPARE(mFixture->config().get(QStringLiteral("cameras/ccr2")), taken ? QVariant(value) : before);
    if (!taken)
        QCOMPARE(log.containing("[Config] ERROR: Invalid value for cameras/ccr2 ").size(), 1);

    QVERIFY(request(QStringLiteral("/config/get")));
    const QJsonObject config = awaitMessage(QStringLiteral("/config"));
    const QString shown = config.value("cameras").toObject().value("ccr2").toString();
    QCOMPARE(shown.isEmpty(), !taken);
    QVERIFY2(!taken || shown.startsWith("http://admin@"), qPrintable(shown));
    QVERIFY2(log.containing(secret).isEmpty(), qPrintable(log.containing(secret).join('\n')));
    // What the terminal published; the request itself went out from the probe.
    for (const MqttMessage& message : mMessages) {
        if (!message.topic.endsWith(QLatin1String("/config/set")))
            QVERIFY2(!message.payload.contains(secret.toUtf8()), message.payload.constData());
    }
}

void TestMqttInterface::oversizedRequest_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("size");
    QTest::addColumn<QJsonObject>("expected");

    const int limit = manager::MosquittoClient::MaxPayloadBytes;
    const QJsonObject tooLarge{{"result", false}, {"error", "Payload too large"}};
    // Each payload carries the mark, so that a line showing it in any form,
    // parsed and written anew included, is caught.
    QTest::newRow("box reset") << "box/reset" << QByteArray(R"({"mark": "oversized-mark-5e2a"})") << limit + 1
                               << tooLarge;
    QTest::newRow("box reset at the limit") << "box/reset" << QByteArray("{}") << limit
                                            << QJsonObject{{"result", true}, {"error", QJsonValue::Null}};
    QTest::newRow("barrier open") << "barrier/open"
                                  << QByteArray(R"({"priority": true, "mark": "oversized-mark-5e2a"})")
                                  << limit + 1 << tooLarge;
    QJsonObject noReadings = tooLarge;
    noReadings.insert("readings", QJsonValue::Null);
    // Beyond the bound by most of what the broker still lets through; a larger
    // one never reaches the program, nor is it answered.
    QTest::newRow("camera trigger") << "cameras/trigger" << QByteArray(R"(["alpr1", "oversized-mark-5e2a"])")
                                    << MosquittoBroker::MaxPacketBytes - 1024 << noReadings;
    QTest::newRow("card test")
        << "test" << QByteArray(R"({"mode": "dispense", "numberOfCards": 3, "mark": "oversized-mark-5e2a"})")
        << limit + 1
        << QJsonObject{{"mode", ""}, {"result", false}, {"numberOfCards", 0}, {"error", "Payload too large"}};
    QTest::newRow("configuration")
        << "config/set"
        << QByteArray(R"({"zone": {"occupancyTimeoutMin": 9}, "mark": "oversized-mark-5e2a"})") << limit + 1
        << QJsonObject();
}

// A request too large to read in passing is refused before it is read or shown,
// with the reply its own refusal has; the link stays up and serves the next one.
void TestMqttInterface::oversizedRequest() {
    QFETCH(QString, command);
    QFETCH(QByteArray, payload);
    QFETCH(int, size);
    QFETCH(QJsonObject, expected);
    QVERIFY(start());
    QSignalSpy changes(&mFixture->config(), &Config::configChanged);
    QSignalSpy lost(&mFixture->client(), &manager::MqttClient::disconnected);
    LogCapture log;

    // Blanks after the JSON text keep it a valid request of the size asked for.
    payload.append(QByteArray(size - payload.size(), ' '));
    const bool reply = command != QLatin1String("config/set");
    const QString topic = base() + "/" + command + (reply ? "/request/r1" : "");
    QVERIFY(request("/" + command + (reply ? "/request/r1" : ""), payload));
    if (reply)
        QCOMPARE(awaitMessage("/" + command + "/response/r1", Timeouts::Ready), expected);
    QVERIFY(settle());

    const bool refused = size > manager::MosquittoClient::MaxPayloadBytes;
    const QString dropped = QStringLiteral("WARN: Message too large, dropped : %1 (%2 bytes, at most %3)")
                                .arg(topic)
                                .arg(size)
                                .arg(manager::MosquittoClient::MaxPayloadBytes);
    // The probe, subscribed to every topic of the interface, drops it too.
    QStringList warnings;
    for (const QString& line : log.lines(QtWarningMsg))
        if (line.contains(topic) && !line.startsWith(QStringLiteral("[MqttClient][probe")))
            warnings << line;
    QCOMPARE(warnings.size(), refused ? 1 : 0);
    if (refused)
        QVERIFY2(warnings.first().endsWith(dropped), qPrintable(warnings.first()));
    // Not shown in any line, at any level.
    for (const QString& line : log.lines()) {
        if (!line.startsWith(QStringLiteral("[MqttClient][probe")) && refused) {
            QVERIFY2(line.size() < manager::MosquittoClient::MaxPayloadBytes / 2, qPrintable(line.left(200)));
            QVERIFY2(!line.contains(QStringLiteral("oversized-mark-5e2a")), qPrintable(line.left(200)));
        }
    }
    QCOMPARE(changes.count(), 0);
    QCOMPARE(lost.count(), 0);
    QVERIFY(!terminal().isPaused());
    if (refused)
        QCOMPARE(mScreens, QStringList());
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
    // The terminal's loop: 0 free, 1 a vehicle on it, -1 the board cannot read it.
    QTest::addColumn<int>("loop");
    // Empty: the request is carried out.
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("priority");

    QTest::newRow("open") << "open" << QByteArray("{}") << 1 << QString() << true << false;
    QTest::newRow("priority open") << "open" << QByteArray(R"({"priority": true})") << 0 << QString() << true
                                   << true;
    QTest::newRow("priority not a flag")
        << "open" << QByteArray(R"({"priority": "yes"})") << 1 << QString() << true << false;
    QTest::newRow("close") << "close" << QByteArray() << 0 << QString() << false << false;
    // The boom opens for a vehicle known on the loop, and closes only onto a lane known free.
    QTest::newRow("open with no vehicle")
        << "open" << QByteArray("{}") << 0 << "Failed to open barrier: no vehicle on the loop" << false
        << false;
    QTest::newRow("open with the loop unread")
        << "open" << QByteArray("{}") << -1 << "Failed to open barrier: loop reading unknown" << false
        << false;
    QTest::newRow("close onto a vehicle")
        << "close" << QByteArray() << 1 << "Failed to close barrier: vehicle on the loop" << false << false;
    QTest::newRow("close with the loop unread")
        << "close" << QByteArray() << -1 << "Failed to close barrier: loop reading unknown" << false << false;
}

void TestMqttInterface::barrier() {
    QFETCH(QString, command);
    QFETCH(QByteArray, payload);
    QFETCH(int, loop);
    QFETCH(QString, error);
    QFETCH(bool, open);
    QFETCH(bool, priority);
    BarrierSim sim(mBroker);
    QVERIFY(sim.start(100));
    QVERIFY(start(sim.url(), true, [this, loop](Config&) {
        mFixture->gpio().setLevel(LoopPin, loop > 0 ? 1 : 0);
        if (loop < 0)
            mFixture->gpio().fail(LoopPin, {QStringLiteral("get-level")});
    }));
    manager::Barrier* barrier = terminal().barrier();
    QTRY_COMPARE_WITH_TIMEOUT(barrier->state(), manager::Barrier::Ready, Timeouts::Round);
    // The barrier's loops and the terminal's as the terminal reads them.
    QTRY_VERIFY_WITH_TIMEOUT(barrier->loopDoubt().isEmpty(), Timeouts::Round);
    if (loop >= 0)
        QTRY_VERIFY_WITH_TIMEOUT(terminal().loop()->isKnown(), Timeouts::Round);

    QVERIFY(request("/barrier/" + command + "/request/b1", payload));
    const QJsonObject reply = awaitMessage("/barrier/" + command + "/response/b1");
    const QJsonValue expected = error.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(error);
    QCOMPARE(reply, (QJsonObject{{"result", error.isEmpty()}, {"error", expected}}));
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
    // Services written in C send the terminating zero byte along.
    QTest::newRow("ends at a zero byte")
        << QByteArray("{\"mode\": \"dispense\", \"numberOfCards\": 300}\0", 43)
        << "Invalid number of cards: 300 (1 to 250)";
}

void TestMqttInterface::testRequestOutOfRange() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    QVERIFY(start());
    QSignalSpy started(mDiagnostics.get(), &Diagnostics::testStarted);
    LogCapture log;

    QVERIFY(request(QStringLiteral("/test/request/9"), payload));
    const QJsonObject reply = awaitMessage(QStringLiteral("/test/response/9"));
    const QStringList unread =
        log.containing("[GUIManager] WARN: Request payload not read, taken as empty : ");
    QCOMPARE(unread.size(), QTest::currentDataTag() == QByteArray("not json") ? 1 : 0);
    for (const QString& line : unread)
        QVERIFY2(line.endsWith("/test/request/9 : illegal value"), qPrintable(line));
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

// A card test asked for over MQTT runs to its end: a progress message per card,
// the finished message as the reply, the screens along the way and the sound
// of success.
void TestMqttInterface::cardTestPasses() {
    QVERIFY(startWithCards());
    mMessages.clear();

    QVERIFY(request(QStringLiteral("/test/request/9"), R"({"mode": "dispense", "numberOfCards": 3})"));
    const QJsonObject finished = awaitMessage(QStringLiteral("/test/response/9"), TestRunMsec);
    QCOMPARE(
        finished,
        (QJsonObject{{"mode", "dispense"}, {"result", true}, {"numberOfCards", 3}, {"error", QJsonValue()}}));

    const auto progress = messagesOn(base() + QStringLiteral("/test/progress"));
    QCOMPARE(progress.size(), 3);
    const QJsonArray bin = cardControl({{"cmd", "dump"}}).value("bin").toArray();
    QCOMPARE(bin.size(), 3);
    const QList<int> percents{33, 66, 100};
    for (int i = 0; i < progress.size(); ++i) {
        const QJsonObject message = progress.at(i).second;
        QCOMPARE(message.keys(),
                 (QStringList{"cardId", "currCardIndex", "error", "id", "mode", "numberOfCards", "percent"}));
        QCOMPARE(message.value("id"), QJsonValue("9"));
        QCOMPARE(message.value("mode"), QJsonValue("dispense"));
        QCOMPARE(message.value("currCardIndex"), QJsonValue(i + 1));
        QCOMPARE(message.value("numberOfCards"), QJsonValue(3));
        QCOMPARE(message.value("percent"), QJsonValue(percents.at(i)));
        // Each cycle's own card, as it went to the bin.
        QCOMPARE(message.value("cardId"), bin.at(i).toObject().value("uid"));
        QCOMPARE(message.value("error"), QJsonValue());
    }
    // The reply comes after the last progress message.
    QVERIFY(messagesOn(base() + QStringLiteral("/test/response/9")).first().first > progress.last().first);

    QCOMPARE(mScreens,
             (QStringList{"Busy: Dispensing card", "Busy: Test 1 of 3 (33%)", "Busy: Test 2 of 3 (66%)",
                          "Busy: Test 3 of 3 (100%)", "Success: Success 3 of 3 (100%)"}));
    QTRY_COMPARE_WITH_TIMEOUT(sounds(), QStringList{ValidSound}, Timeouts::Prompt);
    // Paused for the test, and taken up again after it.
    QTRY_VERIFY_WITH_TIMEOUT(!terminal().isPaused(), Timeouts::Prompt);
}

// A cancel while a test runs: answered at once, the test ends after the cycle
// in progress and its reply tells how many cards it did.
void TestMqttInterface::cardTestCancelled() {
    QVERIFY(startWithCards());
    mMessages.clear();

    QVERIFY(request(QStringLiteral("/test/request/t7"), R"({"mode": "acceptDispose", "numberOfCards": 2})"));
    // The first cycle waits for the driver's card.
    QTRY_VERIFY_WITH_TIMEOUT(cardControl({{"cmd", "dump"}}).value("accepting").toBool(), Timeouts::Round);
    QVERIFY(terminal().isPaused());
    QVERIFY(request(QStringLiteral("/test/cancel/request/x1"), QByteArray()));
    QCOMPARE(awaitMessage(QStringLiteral("/test/cancel/response/x1")),
             (QJsonObject{{"result", true}, {"error", QJsonValue()}}));
    QVERIFY(!hasMessage(QStringLiteral("/test/response/t7")));

    QVERIFY(!cardControl({{"cmd", "insert"}}).isEmpty());
    const QJsonObject finished = awaitMessage(QStringLiteral("/test/response/t7"), TestRunMsec);
    QCOMPARE(
        finished,
        (QJsonObject{
            {"mode", "acceptDispose"}, {"result", false}, {"numberOfCards", 1}, {"error", "Cancelled"}}));
    const auto progress = messagesOn(base() + QStringLiteral("/test/progress"));
    QCOMPARE(progress.size(), 1);
    QCOMPARE(progress.first().second.value("id"), QJsonValue("t7"));
    QCOMPARE(progress.first().second.value("percent"), QJsonValue(50));
    QCOMPARE(mScreens, (QStringList{"Busy: Insert card", "Busy: Test 1 of 2 (50%)",
                                    "ErrorScreen: Failed 1 of 2 (50%)\nCancelled"}));
    QTRY_COMPARE_WITH_TIMEOUT(sounds(), QStringList{InvalidSound}, Timeouts::Prompt);
    // The second cycle never started: one card taken in, none asked for after it.
    QCOMPARE(cardControl({{"cmd", "dump"}}).value("bin").toArray().size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!terminal().isPaused(), Timeouts::Prompt);
}

void TestMqttInterface::cameraTrigger_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("triggered");

    QTest::newRow("one camera") << QByteArray(R"(["alpr1"])") << QStringList{"alpr1"};
    QTest::newRow("every camera") << QByteArray("[]") << QStringList{"alpr1", "ccr1"};
    QTest::newRow("not an array") << QByteArray(R"({"alpr1": true})") << QStringList{"alpr1", "ccr1"};
}

// Cameras triggered on request: the readings in the reply, and the camera
// entries of the status published just before it.
void TestMqttInterface::cameraTrigger() {
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, triggered);
    const QMap<QString, QString> readValues{{"alpr1", "XYZ987"}, {"ccr1", "MSCU7654321"}};
    CameraSim cameras(mBroker);
    QVERIFY(cameras.start({"alpr1=plate@127.0.0.2", "ccr1=container@127.0.0.3"}));
    // Whatever a peer sends goes out without the passwords of the addresses in it.
    QVERIFY(
        cameras.control({{"cmd", "reading"},
                         {"camera", "alpr1"},
                         {"values", QJsonObject{{"plate", "XYZ987"},
                                                {"make", "http://dealer:12/make?pw#7f@make.example/"}}}}));
    QVERIFY(cameras.control(
        {{"cmd", "reading"}, {"camera", "ccr1"}, {"values", QJsonObject{{"containercode", "MSCU7654321"}}}}));
    CameraSettingsFile settings;
    QVERIFY(settings.write(CameraSettingsFile::standard()));
    int port = FreePort::find();
    QVERIFY(port > 0);
    const QMap<QString, int> uploads{{"alpr1", cameras.uploads("alpr1").size()},
                                     {"ccr1", cameras.uploads("ccr1").size()}};
    QVERIFY(start(QString(), true, [&](Config& config) {
        config.set(QStringLiteral("cameras/alpr1"), cameras.url("alpr1").toString());
        config.set(QStringLiteral("cameras/ccr1"), cameras.url("ccr1").toString());
        config.set(QStringLiteral("cameras/serverPort"), port);
        config.set(QStringLiteral("cameras/settingsFile"), settings.relativePath());
        config.set(QStringLiteral("cameras/responseTimeoutMsec"), 3000);
        config.set(QStringLiteral("cameras/numberOfRetries"), 0);
        config.set(QStringLiteral("cameras/statusIntervalMsec"), 0);
    }));
    // The configuration names the port the cameras are told, found free a moment
    // ago: should another process have taken it since, the listener moves to
    // another.
    port = FreePort::take(port, [this](quint16 free) {
        mFixture->config().set(QStringLiteral("cameras/serverPort"), int(free));
        return terminal().cameras()->listeningPort() == free;
    });
    QVERIFY(port > 0);
    QCOMPARE(terminal().cameras()->listeningPort(), port);
    // The cameras post to the terminal's address, which no network service reports
    // here; the configuration pushed at the build goes first.
    QTRY_VERIFY_WITH_TIMEOUT(cameras.uploads("alpr1").size() > uploads.value("alpr1") &&
                                 cameras.uploads("ccr1").size() > uploads.value("ccr1"),
                             Timeouts::Round);
    terminal().network()->ethernet()->ipv4()->setAddress(QStringLiteral("127.0.0.1"));
    const QString postTo = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    for (const QString& camera : {QStringLiteral("alpr1"), QStringLiteral("ccr1")}) {
        QTRY_VERIFY_WITH_TIMEOUT(cameras.uploads(camera).last().value("body").toString().contains(postTo),
                                 Timeouts::Round);
        QTRY_COMPARE_WITH_TIMEOUT(terminal().cameras()->find(camera)->status(), QStringLiteral("ON"),
                                  Timeouts::Round);
    }
    mMessages.clear();

    QVERIFY(request(QStringLiteral("/cameras/trigger/request/k3"), payload));
    const QJsonObject reply = awaitMessage(QStringLiteral("/cameras/trigger/response/k3"), Timeouts::Ready);
    QCOMPARE(reply.value("result"), QJsonValue(true));
    QCOMPARE(reply.value("error"), QJsonValue());
    QVERIFY(reply.value("readings").isArray());
    const QJsonArray readings = reply.value("readings").toArray();
    QCOMPARE(readings.size(), triggered.size());
    for (int i = 0; i < triggered.size(); ++i) {
        const QJsonObject reading = readings.at(i).toObject();
        const QString camera = triggered.at(i);
        QCOMPARE(reading.value("type").toString(), camera);
        QCOMPARE(reading.value(camera.startsWith("alpr") ? "plate" : "container").toString(),
                 readValues.value(camera));
        if (camera == QLatin1String("alpr1"))
            QCOMPARE(reading.value("vehicleMake").toString(), QStringLiteral("http://dealer@make.example/"));
    }
    for (const MqttMessage& message : mMessages)
        QVERIFY2(!message.payload.contains("make?pw"), message.payload.constData());
    // The request id is the trigger's id.
    for (const QString& camera : {QStringLiteral("alpr1"), QStringLiteral("ccr1")}) {
        const QList<QJsonObject> triggers = cameras.requests(camera, "trigger.cgi");
        QCOMPARE(triggers.size(), triggered.contains(camera) ? 1 : 0);
        if (!triggers.isEmpty())
            QVERIFY2(triggers.first().value("query").toString().contains("id=k3"),
                     qPrintable(triggers.first().value("query").toString()));
    }

    // The status went out before the reply, with the cameras as the trigger left them.
    const auto replies = messagesOn(base() + QStringLiteral("/cameras/trigger/response/k3"));
    QJsonObject status;
    for (const auto& message : messagesOn(base() + QStringLiteral("/status"))) {
        if (message.first < replies.first().first)
            status = message.second;
    }
    QVERIFY(!status.isEmpty());
    const QJsonArray entries = status.value("cameras").toArray();
    QCOMPARE(entries.size(), 2);
    const QStringList names{"alpr1", "ccr1"};
    for (int i = 0; i < entries.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        const QString camera = names.at(i);
        const bool fired = triggered.contains(camera);
        QCOMPARE(entry.keys(), (QStringList{"lastPlate", "lastTrigger", "name", "state", "type"}));
        QCOMPARE(entry.value("name").toString(), camera);
        QCOMPARE(entry.value("type").toString(), camera.left(camera.size() - 1));
        QCOMPARE(entry.value("state").toString(), QStringLiteral("on"));
        QCOMPARE(entry.value("lastTrigger").isString(), fired);
        if (fired)
            QVERIFY(QDateTime::fromString(entry.value("lastTrigger").toString(), Qt::ISODate).isValid());
        QCOMPARE(entry.value("lastPlate"), fired ? QJsonValue(readValues.value(camera)) : QJsonValue());
    }
}

void TestMqttInterface::cameraTriggerNames_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QJsonObject>("expected");
    // How the refusal's line ends.
    QTest::addColumn<QString>("shown");

    // Only the front plate camera is configured, and it never answers: a run
    // over it settles with no reading.
    const QJsonObject unknown{{"result", false}, {"error", "Unknown camera"}, {"readings", QJsonValue::Null}};
    const QJsonObject noReadings{{"result", true}, {"error", QJsonValue::Null}, {"readings", QJsonArray()}};
    QTest::newRow("unknown camera") << QByteArray(R"(["alpr9"])") << unknown << ": alpr9";
    QTest::newRow("only unknown cameras") << QByteArray(R"(["ccr1", "ALPR1"])") << unknown << ": ccr1,ALPR1";
    QTest::newRow("names that are no texts") << QByteArray("[1, null]") << unknown << ": ,";
    // Read only as far as a line shows it, the name is still judged and counted whole.
    const QByteArray tail(300000, 'x');
    QTest::newRow("a camera's name with more after it")
        << QByteArray("[\"alpr1" + tail + "\", \"ccr1\"]") << unknown
        << ": alpr1" + QString(195, QLatin1Char('x')) + "... (300010 characters)";
    QTest::newRow("known and unknown") << QByteArray(R"(["alpr9", "alpr1"])") << noReadings << QString();
    QTest::newRow("known and a long unknown")
        << QByteArray("[\"" + tail + "\", \"alpr1\"]") << noReadings << QString();
    QTest::newRow("every camera") << QByteArray("[]") << noReadings << QString();
}

void TestMqttInterface::cameraTriggerNames() {
    QFETCH(QByteArray, payload);
    QFETCH(QJsonObject, expected);
    QFETCH(QString, shown);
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
    const QStringList refusals =
        log.containing("[GUIManager] WARN: Camera trigger refused : Unknown camera : ");
    QCOMPARE(refusals.size(), refused ? 1 : 0);
    if (refused)
        QVERIFY2(refusals.first().endsWith(shown), qPrintable(refusals.first()));
    QCOMPARE(log.containing("[CameraManager] cameraProcess").size(), refused ? 0 : 1);
}

void TestMqttInterface::cameraTriggerTextsEscaped_data() {
    PeerTexts::addRows();
}

// A camera name of the requester's choosing writes no line of its own into the
// log and does not fill it.
void TestMqttInterface::cameraTriggerTextsEscaped() {
    QFETCH(QString, text);
    QVERIFY(start());
    LogCapture log;
    QVERIFY(request(QStringLiteral("/cameras/trigger/request/c1"),
                    QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)));
    QCOMPARE(awaitMessage(QStringLiteral("/cameras/trigger/response/c1")).value("error").toString(),
             QStringLiteral("Unknown camera"));
    const QString wrong = PeerTexts::forgedOrFlooded(log.lines());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TestMqttInterface::testModeTextsEscaped_data() {
    PeerTexts::addRows();
}

// A card test's mode of the requester's choosing, as the test runner logs the
// request and its refusal.
void TestMqttInterface::testModeTextsEscaped() {
    QFETCH(QString, text);
    QVERIFY(start());
    LogCapture log;
    QVERIFY(request(QStringLiteral("/test/request/m1"),
                    QJsonDocument(QJsonObject{{"mode", text}, {"numberOfCards", 3}}).toJson()));
    QCOMPARE(awaitMessage(QStringLiteral("/test/response/m1")).value("error").toString(),
             QStringLiteral("Unknown test mode"));
    QVERIFY(!log.containing(QStringLiteral("[Diagnostics] Received perform test request : mode=")).isEmpty());
    const QString wrong = PeerTexts::forgedOrFlooded(log.lines());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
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

    // The client may hold its connection under more than one descriptor:
    // the connections are counted by their own (local) ports.
    QSet<quint16> cut;
    DIR* fds = opendir("/proc/self/fd");
    QVERIFY(fds);
    while (dirent* entry = readdir(fds)) {
        const int fd = atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t size = sizeof(peer);
        sockaddr_in own{};
        socklen_t ownSize = sizeof(own);
        if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == mBroker.port() &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) == 0) {
            ::shutdown(fd, SHUT_RDWR);
            cut.insert(ntohs(own.sin_port));
        }
    }
    closedir(fds);
    QCOMPARE(cut.size(), 1);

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

// Only a link subscribed more widely on the shared client brings such a topic:
// the first request of the interface's order takes it, and a payload on a topic
// that names the configuration set stays masked in the debug log all the same.
void TestMqttInterface::topicNamingTwoRequests() {
    QVERIFY(start());
    mMessages.clear();
    LogCapture log;

    deliver(mFixture->client(), base() + "/status/get/config/set",
            R"({"mqtt": {"password": "pw-in-topic"}})");
    QVERIFY(!awaitMessage(QStringLiteral("/status")).isEmpty());
    QVERIFY(settle());

    QCOMPARE(mFixture->config().get("mqtt/password").toString(), QStringLiteral("broker-secret"));
    QCOMPARE(log.containing("[GUIManager] Data : {\"mqtt\":{\"password\":\"********\"}}").size(), 1);
    QCOMPARE(log.containing("pw-in-topic"), QStringList());
}

QTEST_GUILESS_MAIN(TestMqttInterface)
#include "tst_mqttinterface.moc"

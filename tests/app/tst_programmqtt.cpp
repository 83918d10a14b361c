// The program as a process, seen from outside through its MQTT interface on a
// broker of the test: what it publishes once up, the requests it answers, the
// will the broker sends when it dies, and the back-office commands that end it.

#include "ProgramProcess.h"
#include "app/Utils.h"
#include "backend/HttpSim.h"
#include "common/MosquittoBroker.h"
#include "common/Timeouts.h"
#include "transport/MqttClient.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

using manager::MqttMessage;

namespace {

const QString kBase = QStringLiteral("deva/ui");
const QString kApiKey = QStringLiteral("program-test-key");

} // namespace

class TestProgramMqtt : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void retainedAfterStart();
    void configSetKeepsMaskedAndSaves();
    void secretsNotLoggedAtDebugLevel();
    void boxResetAnswered();
    void retainedRequestIgnored();
    void brokerArrivesLater();
    void willOnKill();
    void backOfficeCommands();
    void oversizedMessagesDropped_data();
    void oversizedMessagesDropped();
    void peerNamesEscapedInLog();

private:
    QString path(const QString& name) const { return mDir->filePath(name); }
    // The settings of every run: no peer but the broker, the card back office
    // when given.
    void writeSettings(const QString& cardBoUrl = QString());
    // The probe follows everything under the base topic.
    void startProbe(quint16 port);
    bool request(const QString& suffix, const QByteArray& payload = QByteArray("{}")) {
        return mProbe->publish(payload, kBase + suffix);
    }
    // The first message on base + suffix since the probe last forgot its
    // messages; empty when none came.
    QJsonObject awaitMessage(const QString& suffix, bool* retained = nullptr);
    bool hasMessage(const QString& suffix) const;
    // Every request sent so far has been handled: the program answers in order.
    bool settle();

    MosquittoBroker mBroker;
    std::unique_ptr<QTemporaryDir> mDir;
    std::unique_ptr<ProgramProcess> mProgram;
    std::unique_ptr<manager::MqttClient> mProbe;
    QList<MqttMessage> mMessages;
    int mRound = 0;
};

void TestProgramMqtt::initTestCase() {
    qRegisterMetaType<manager::MqttMessage>();
}

void TestProgramMqtt::init() {
    mDir = std::make_unique<QTemporaryDir>();
    QVERIFY(mDir->isValid());
    mProgram = std::make_unique<ProgramProcess>(mDir->path());
    // Each test on a broker of its own: nothing retained by an earlier run.
    QVERIFY(mBroker.restart());
}

void TestProgramMqtt::cleanup() {
    if (QTest::currentTestFailed())
        qWarning().noquote() << "Program log:\n" + mProgram->log();
    mProbe.reset();
    mProgram.reset();
    mMessages.clear();
    mDir.reset();
}

void TestProgramMqtt::writeSettings(const QString& cardBoUrl) {
    writeFile(path("id-serial"), "SN-PROG-1\n");
    writeFile(path("id-customs"), "4711\n");
    writeFile(path("id-location"), "56\n");
    QDir(mDir->path()).mkpath("home/.config/deva");
    writeFile(path("home/.config/deva/riva-vuve-vu.conf"), "[General]\napiKey=" + kApiKey.toUtf8() + "\n");
    QByteArray conf = "[log]\nsyslog=false\n\n"
                      "[mqtt]\npassword=broker-secret\n\n"
                      "[terminal]\n"
                      "deviceId=" +
                      path("id-serial").toUtf8() +
                      "\n"
                      "customsId=" +
                      path("id-customs").toUtf8() +
                      "\n"
                      "locationId=" +
                      path("id-location").toUtf8() + "\n";
    if (!cardBoUrl.isEmpty())
        conf += "\n[card-bo]\nurl=" + cardBoUrl.toUtf8() + "\nhbIntervalSec=1\n";
    writeFile(path("gui.conf"), conf);
}

void TestProgramMqtt::startProbe(quint16 port) {
    // Until the program has connected, the status on the broker is the one a
    // previous program left retained, and a request goes unheard.
    if (mProgram)
        QVERIFY(mProgram->waitLog(QStringLiteral("Connected to MQTT broker"), Timeouts::ProgramStart));
    mProbe = std::make_unique<manager::MqttClient>();
    mProbe->setHostname(mBroker.host());
    mProbe->setPort(port);
    mProbe->setClientId(QStringLiteral("probe%1").arg(++mRound));
    connect(mProbe.get(), &manager::MqttClient::message, this,
            [this](const MqttMessage& message) { mMessages << message; });
    mProbe->subscribe(kBase + QStringLiteral("/#"));
    mProbe->connect();
    QTRY_VERIFY_WITH_TIMEOUT(mProbe->isConnected(), Timeouts::Round);
}

bool TestProgramMqtt::hasMessage(const QString& suffix) const {
    for (const MqttMessage& message : mMessages)
        if (message.topic == kBase + suffix)
            return true;
    return false;
}

QJsonObject TestProgramMqtt::awaitMessage(const QString& suffix, bool* retained) {
    QJsonObject found;
    (void)QTest::qWaitFor(
        [&]() {
            for (const MqttMessage& message : mMessages) {
                if (message.topic == kBase + suffix) {
                    found = QJsonDocument::fromJson(message.payload).object();
                    if (retained)
                        *retained = message.retain;
                    return true;
                }
            }
            return false;
        },
        Timeouts::Round);
    return found;
}

bool TestProgramMqtt::settle() {
    mMessages.clear();
    return request(QStringLiteral("/status/get")) && !awaitMessage(QStringLiteral("/status")).isEmpty();
}

// A client that comes after the program finds its info, status and config
// stored on the broker; the getters answer the same live.
void TestProgramMqtt::retainedAfterStart() {
    writeSettings();
    mProgram->start(mBroker.port());
    QVERIFY(mProgram->started());
    // Once a first client has seen all three, they are on the broker.
    startProbe(mBroker.port());
    for (const char* suffix : {"/info", "/status", "/config"})
        QVERIFY2(!awaitMessage(suffix).isEmpty(), suffix);
    mMessages.clear();
    startProbe(mBroker.port());
    for (const QString& suffix :
         {QStringLiteral("/info"), QStringLiteral("/status"), QStringLiteral("/config")}) {
        bool retained = false;
        const QJsonObject message = awaitMessage(suffix, &retained);
        QVERIFY2(!message.isEmpty(), qPrintable(suffix));
        QVERIFY2(retained, qPrintable(suffix));
    }
    QCOMPARE(awaitMessage("/info").value("terminal").toObject().value("serialNum").toString(),
             QStringLiteral("SN-PROG-1"));
    QCOMPARE(awaitMessage("/status").value("service"), QJsonValue(true));
    QCOMPARE(awaitMessage("/config").value("mqtt").toObject().value("password").toString(),
             QStringLiteral("********"));

    mMessages.clear();
    QVERIFY(request("/info/get"));
    QVERIFY(request("/config/get"));
    bool retained = true;
    QCOMPARE(awaitMessage("/info", &retained)
                 .value("terminal")
                 .toObject()
                 .value("customsId")
                 .toVariant()
                 .toString(),
             QStringLiteral("4711"));
    QVERIFY(!awaitMessage("/config").isEmpty());
    for (const MqttMessage& message : mMessages)
        QVERIFY2(!message.payload.contains("broker-secret"), qPrintable(message.topic));
}

// A masked value sent back leaves the secret as it was; a real change is
// applied and written to the program's own settings file.
void TestProgramMqtt::configSetKeepsMaskedAndSaves() {
    writeSettings();
    mProgram->start(mBroker.port());
    QVERIFY(mProgram->started());
    startProbe(mBroker.port());
    QVERIFY(!awaitMessage("/config").isEmpty());

    mMessages.clear();
    QVERIFY(
        request("/config/set", R"({"mqtt": {"password": "********"}, "zone": {"occupancyTimeoutMin": 7}})"));
    QTRY_COMPARE_WITH_TIMEOUT(
        awaitMessage("/config").value("zone").toObject().value("occupancyTimeoutMin").toInt(), 7,
        Timeouts::Round);
    QVERIFY(settle());

    QSettings file(path("gui.conf"), QSettings::IniFormat);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&]() {
            file.sync();
            return file.value("zone/occupancyTimeoutMin").toInt() == 7;
        }(),
        Timeouts::Round);
    QCOMPARE(file.value("mqtt/password").toString(), QStringLiteral("broker-secret"));
    QVERIFY(!mProgram->log().contains("broker-secret"));
}

// At the debug level the program logs every message it receives and every
// change of its settings: a configuration that carries secrets shows them masked.
void TestProgramMqtt::secretsNotLoggedAtDebugLevel() {
    writeSettings();
    mProgram->start(mBroker.port(), {"-v", "3"});
    QVERIFY(mProgram->started());
    startProbe(mBroker.port());
    QVERIFY(!awaitMessage("/config").isEmpty());

    const QStringList secrets{"new-broker-pw", "86420", "bus-url-pw", "scale-url-pw"};
    mMessages.clear();
    const QJsonObject settings{
        {"mqtt", QJsonObject{{"password", "new-broker-pw"}}},
        {"gui", QJsonObject{{"settingsPin", "86420"}}},
        {"esb", QJsonObject{{"url", "https://bus:bus-url-pw@127.0.0.1:9/esb"}}},
        {"local", QJsonObject{{"url", "http://scale:scale-url-pw@127.0.0.1:9/"}}},
    };
    QVERIFY(request("/config/set", QJsonDocument(settings).toJson()));
    QTRY_COMPARE_WITH_TIMEOUT(awaitMessage("/config").value("esb").toObject().value("url").toString(),
                              QStringLiteral("https://bus@127.0.0.1:9/esb"), Timeouts::Round);
    QVERIFY(settle());

    QVERIFY(mProgram->waitLog("Received on topic: " + kBase + "/config/set"));
    QVERIFY(mProgram->waitLog("Config changed : "));
    const QString log = mProgram->log();
    for (const QString& secret : secrets + QStringList{"broker-secret"})
        QVERIFY2(!log.contains(secret), qPrintable(secret));
    QSettings file(path("gui.conf"), QSettings::IniFormat);
    QCOMPARE(file.value("gui/settingsPin").toString(), QStringLiteral("86420"));
}

void TestProgramMqtt::boxResetAnswered() {
    writeSettings();
    mProgram->start(mBroker.port());
    QVERIFY(mProgram->started());
    startProbe(mBroker.port());
    // The status the last run left retained says nothing of this one: the
    // request goes once this program is on the broker, or it is not heard.
    QVERIFY(QTest::qWaitFor(
        [this]() {
            return std::any_of(mMessages.cbegin(), mMessages.cend(), [](const MqttMessage& message) {
                return message.topic == kBase + "/status" &&
                       QJsonDocument::fromJson(message.payload).object().value("service").toBool();
            });
        },
        Timeouts::Round));

    QVERIFY(request("/box/reset/request/17", QByteArray()));
    QCOMPARE(awaitMessage("/box/reset/response/17"),
             (QJsonObject{{"result", true}, {"error", QJsonValue::Null}}));
    QVERIFY(mProgram->waitLog("[Terminal] WARN: Resettig card storage box counter"));
}

// A request stored on the broker before the program subscribes is old news:
// carrying it out at every start would reset the box again and again.
void TestProgramMqtt::retainedRequestIgnored() {
    QVERIFY(mBroker.publish(kBase + "/box/reset/request/r1", "{}", {"-r"}));
    writeSettings();
    mProgram->start(mBroker.port());
    QVERIFY(mProgram->started());
    startProbe(mBroker.port());
    QVERIFY(mProgram->waitLog("[GUIManager] WARN: Ignoring retained request : " + kBase +
                              "/box/reset/request/r1"));
    QVERIFY(settle());

    QVERIFY(!hasMessage("/box/reset/response/r1"));
    QVERIFY(!mProgram->log().contains("Resettig card storage box"));
}

// The program may come up before the broker: it keeps trying and, once the
// broker is there, publishes what a newcomer needs.
void TestProgramMqtt::brokerArrivesLater() {
    const quint16 port = mBroker.port();
    QVERIFY(mBroker.stop());
    writeSettings();
    mProgram->start(port);
    QVERIFY(mProgram->started());

    QVERIFY(mBroker.start());
    QCOMPARE(mBroker.port(), port);
    startProbe(port);
    QVERIFY(!awaitMessage("/info").isEmpty());
    QCOMPARE(awaitMessage("/status").value("service"), QJsonValue(true));
    QVERIFY(mProgram->process().state() == QProcess::Running);
}

// Killed without a word to the broker, the program leaves its will on its
// status topic.
void TestProgramMqtt::willOnKill() {
    writeSettings();
    mProgram->start(mBroker.port());
    QVERIFY(mProgram->started());
    startProbe(mBroker.port());
    QCOMPARE(awaitMessage("/status").value("service"), QJsonValue(true));

    mMessages.clear();
    mProgram->killHard();
    QCOMPARE(mProgram->process().state(), QProcess::NotRunning);
    QCOMPARE(awaitMessage("/status"), (QJsonObject{{"service", false}}));

    // Stored, so a client that comes later learns it as well.
    mMessages.clear();
    startProbe(mBroker.port());
    bool retained = false;
    QCOMPARE(awaitMessage("/status", &retained), (QJsonObject{{"service", false}}));
    QVERIFY(retained);
}

// Commands of the card back office arrive with its heartbeat answer: one it
// does not know is answered false, a reboot goes to the device supervisor and
// is answered once it has left, a restart ends the program cleanly, so that its
// supervisor starts it again.
void TestProgramMqtt::backOfficeCommands() {
    HttpSim cardbo(QStringLiteral("cardbo"), mBroker);
    QVERIFY(cardbo.start({"--registered", "--api-key", kApiKey}));
    QVERIFY(cardbo.control(
        QJsonObject{{"cmd", "commands"},
                    {"commands", QJsonArray{QJsonObject{{"id", "c1"}, {"command", "dance"}},
                                            QJsonObject{{"id", "c2"}, {"command", "systemReboot"}}}}}));
    manager::MqttClient supervisor;
    supervisor.setHostname(mBroker.host());
    supervisor.setPort(mBroker.port());
    supervisor.setClientId(QStringLiteral("supervisor"));
    QStringList powerRequests;
    connect(&supervisor, &manager::MqttClient::message, this,
            [&](const MqttMessage& message) { powerRequests << message.topic; });
    supervisor.subscribe(QStringLiteral("deva/inspector/power/#"));
    supervisor.connect();
    QTRY_VERIFY_WITH_TIMEOUT(supervisor.isConnected(), Timeouts::Round);
    // The supervisor says it is there, as a live one does: a reboot asked
    // before the program's link is up waits for that word on its connection.
    const QString statusTopic = QStringLiteral("deva/inspector/status");
    QVERIFY(supervisor.publish(R"({"service":true})", statusTopic, 0, true));
    const auto forgetStatus = qScopeGuard([&]() { supervisor.publish(QByteArray(), statusTopic, 0, true); });
    writeSettings(cardbo.url());
    mProgram->start(mBroker.port());
    QVERIFY(mProgram->started());

    QMap<QString, QJsonObject> byId;
    const auto answered = [&](int count) {
        return QTest::qWaitFor(
            [&]() {
                byId.clear();
                for (const QJsonObject& request : cardbo.requests("/command/status"))
                    byId.insert(request.value("body").toObject().value("id").toString(),
                                request.value("body").toObject());
                return byId.size() >= count;
            },
            Timeouts::Round);
    };
    // Waited for with the events going: a blocking wait would hold the
    // supervisor's link past its keep-alive, and it would miss the reboot.
    const bool heard = QTest::qWaitFor([&]() { return !powerRequests.isEmpty(); }, Timeouts::ProgramStart);
    // Failing, the program's own account of the request shows why.
    QVERIFY2(heard, qPrintable(mProgram->log()
                                   .split('\n')
                                   .filter(QRegularExpression("Inspector|MQTT broker|command"))
                                   .join('\n')));
    QCOMPARE(powerRequests, QStringList{"deva/inspector/power/reboot/request/1"});
    QVERIFY(answered(2));
    QCOMPARE(byId.value("c1").value("command").toString(), QStringLiteral("dance"));
    QCOMPARE(byId.value("c1").value("result"), QJsonValue(false));
    QCOMPARE(byId.value("c1").value("error").toString(), QStringLiteral("Unknown command"));
    QCOMPARE(byId.value("c2").value("command").toString(), QStringLiteral("systemReboot"));
    QCOMPARE(byId.value("c2").value("result"), QJsonValue(true));

    // With the next heartbeat, which comes 30 s after the first.
    QVERIFY(cardbo.control(
        QJsonObject{{"cmd", "commands"},
                    {"commands", QJsonArray{QJsonObject{{"id", "c3"}, {"command", "applicationRestart"}}}}}));
    QVERIFY(QTest::qWaitFor([this]() { return mProgram->process().state() == QProcess::NotRunning; },
                            30000 + Timeouts::ProgramStart));
    QCOMPARE(mProgram->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(mProgram->process().exitCode(), 0);
    const QString log = mProgram->log();
    QVERIFY(log.contains("[GUIManager] WARN: Unknown command : dance"));
    QVERIFY(log.contains("Setting screen : Busy"));
    QVERIFY(answered(3));
    QCOMPARE(byId.value("c3").value("command").toString(), QStringLiteral("applicationRestart"));
    QCOMPARE(byId.value("c3").value("result"), QJsonValue(true));
}

// A message larger than any the program takes, on a device link's event topic
// or on a status topic, is dropped with one warning naming its topic and size
// before anything reads it; one far larger never reaches the program, whether
// the broker bounds what it takes in or only what it sends the program. The
// program stays on the broker and answers the next request. At the debug level
// a message it takes shows only its start.
void TestProgramMqtt::oversizedMessagesDropped_data() {
    QTest::addColumn<bool>("brokerBounds");
    QTest::newRow("broker bounds packets") << true;
    QTest::newRow("broker unbounded") << false;
}

void TestProgramMqtt::oversizedMessagesDropped() {
    QFETCH(bool, brokerBounds);
    MosquittoBroker unbounded{MosquittoBroker::Options{false, {}, 0}};
    if (!brokerBounds)
        QVERIFY(unbounded.start());
    MosquittoBroker& broker = brokerBounds ? mBroker : unbounded;
    writeSettings();
    mProgram->start(broker.port(), {"-v", "3"});
    QVERIFY(mProgram->started());
    startProbe(broker.port());
    const QJsonObject before = awaitMessage("/status");
    QVERIFY(!before.isEmpty());

    const int bound = manager::MosquittoClient::MaxPayloadBytes;
    const auto json = [](int size) {
        const QByteArray head = R"({"a":")";
        return head + QByteArray(size - head.size() - 2, 'x') + "\"}";
    };
    const QPair<QString, int> stopped{"deva/dispenser/card/disposed", 4 * 1024 * 1024};
    const QPair<QString, int> dropped{"deva/rfid/status", bound + 1};
    // As the device services send them: clients of their own.
    // A bounding broker turns the device away.
    QCOMPARE(broker.publish(stopped.first, json(stopped.second), {"-q", "1"}), !brokerBounds);
    QVERIFY(broker.publish(dropped.first, json(dropped.second), {"-q", "1"}));
    // The publishing tool held this thread meanwhile: the probe may have had
    // to connect again.
    QTRY_VERIFY_WITH_TIMEOUT(mProbe->isConnected(), Timeouts::Round);
    // A request at the bound is taken and answered.
    QVERIFY(mProbe->publish(json(bound), kBase + "/status/get", 1));
    QVERIFY(!awaitMessage("/status").isEmpty());
    QVERIFY(settle());

    const auto warning = [bound](const QPair<QString, int>& message) {
        return QStringLiteral("WARN: Message too large, dropped : %1 (%2 bytes, at most %3)")
            .arg(message.first)
            .arg(message.second)
            .arg(bound);
    };
    QVERIFY(mProgram->waitLog(warning(dropped)));
    QCOMPARE(mProgram->count(warning(dropped)), 1);
    QCOMPARE(mProgram->count(warning(stopped)), 0);
    QVERIFY(!mProgram->log().contains(stopped.first + " ("));
    QVERIFY(mProgram->waitLog("Received on topic: " + kBase + "/status/get"));
    QVERIFY(!mProgram->log().contains("Disconnected from MQTT broker"));
    QCOMPARE(awaitMessage("/status").value("state"), before.value("state"));
    QCOMPARE(awaitMessage("/status").value("service"), QJsonValue(true));
    for (const QString& line : mProgram->log().split('\n'))
        QVERIFY2(line.toUtf8().size() < 2 * Utils::MaxShownBytes, qPrintable(line.left(200)));
}

// Names a peer chose reach the log escaped: a settings group or key holding a
// line break forges no line of its own.
void TestProgramMqtt::peerNamesEscapedInLog() {
    writeSettings();
    mProgram->start(mBroker.port());
    QVERIFY(mProgram->started());
    startProbe(mBroker.port());
    QVERIFY(!awaitMessage("/status").isEmpty());

    QVERIFY(request("/config/set", R"({"zone\n[    1.000] [GUIManager] WARN: forged group": 1,
                                        "zone": {"x\nWARN: forged key": 1}})"));
    QVERIFY(settle());
    QVERIFY(mProgram->waitLog("Ignoring settings group that is not an object : "));
    int forged = 0;
    for (const QString& line : mProgram->log().split('\n')) {
        if (!line.contains("forged"))
            continue;
        ++forged;
        QVERIFY2(line.startsWith('[') && line.contains("\\u000a"), qPrintable(line));
    }
    QCOMPARE(forged, 2);
}

QTEST_GUILESS_MAIN(TestProgramMqtt)

#include "tst_programmqtt.moc"

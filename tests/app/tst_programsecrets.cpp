// The program at its most verbose, at a lane of simulators, with a secret in
// every place one can be set: camera addresses with a password, the broker
// password, the settings PIN and the back office's API key in the settings; a
// heartbeat answer and an MQTT request that set new ones; a truck through the
// lane. No secret may show in the log, in anything published (retained
// messages included), in the database or in the event log.

#include "ProgramLane.h"
#include "common/SettingsFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>

using manager::MqttMessage;

namespace {

// Each stands alone in any text it leaks into; the PINs are digits as a PIN
// is, so they are looked for as whole numbers. The passwords hold what the URL
// parser reads as the end of a host ("?", "#", "/", "@", ":"); in an address
// they are percent-encoded, and are looked for in that spelling too.
const QString CameraPassword = QStringLiteral("cam?pw#71/a4@x:y");
const QString BrokerPassword = QStringLiteral("broker?pw#83/c2@:z");
const QString Pin = QStringLiteral("6284");
const QString AnswerBrokerPassword = QStringLiteral("hb-broker?pw#19/f5@:q");
const QString AnswerPin = QStringLiteral("8531");
const QString AnswerBusPassword = QStringLiteral("hb-bus?pw#52/d0@:r");
// Raw in their addresses, which are refused: the refusal shows them masked.
const QString AnswerZonePassword = QStringLiteral("hb-zone?pw#4e/7b:s");
const QString AnswerCameraPassword = QStringLiteral("hb-cam?pw#7d/21");
const QString RequestBrokerPassword = QStringLiteral("set-broker?pw#06/a9@:t");
const QString RequestPin = QStringLiteral("9047");
const QString RequestScalePassword = QStringLiteral("set-scale?pw#3b/18@:u");

QStringList secrets() {
    return {CameraPassword,
            BrokerPassword,
            Pin,
            AnswerBrokerPassword,
            AnswerPin,
            AnswerBusPassword,
            AnswerZonePassword,
            AnswerCameraPassword,
            RequestBrokerPassword,
            RequestPin,
            RequestScalePassword,
            ProgramLanes::ApiKey};
}

// A password as an address carries it.
QString encoded(const QString& password) {
    return QString::fromLatin1(QUrl::toPercentEncoding(password));
}

// The secrets found in the bytes, each standing alone, as it is or encoded as
// an address carries it.
QStringList leaked(const QByteArray& bytes) {
    const QString text = QString::fromUtf8(bytes) + QString::fromLatin1(bytes);
    QStringList found;
    for (const QString& secret : secrets()) {
        QUrl url(QStringLiteral("http://u@h/"));
        url.setPassword(secret);
        const QStringList spellings{secret, encoded(secret), url.password(QUrl::FullyEncoded)};
        for (const QString& spelling : spellings) {
            const QRegularExpression alone("(?<![0-9A-Za-z])" + QRegularExpression::escape(spelling) +
                                           "(?![0-9A-Za-z])");
            if (alone.match(text).hasMatch()) {
                found << secret;
                break;
            }
        }
    }
    return found;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestProgramSecrets : public QObject {
    Q_OBJECT

private slots:
    void cleanup() {
        if (QTest::currentTestFailed() && mLane && mLane->program())
            qWarning().noquote() << "Program log:\n" + mLane->program()->log();
        mLane.reset();
    }
    void secretsStayInside();

private:
    std::unique_ptr<manager::MqttClient> probe(ProgramLane& lane, QList<MqttMessage>& messages,
                                               const QString& id) {
        auto client = std::make_unique<manager::MqttClient>();
        client->setHostname(lane.broker().host());
        client->setPort(lane.broker().port());
        client->setClientId(id);
        connect(client.get(), &manager::MqttClient::message, this,
                [&messages](const MqttMessage& message) { messages << message; });
        client->subscribe(QStringLiteral("#"));
        client->connect();
        return client;
    }

    std::unique_ptr<ProgramLane> mLane;
};

void TestProgramSecrets::secretsStayInside() {
    mLane = std::make_unique<ProgramLane>();
    ProgramLane& lane = *mLane;
    lane.setCameraCredentials("admin:" + encoded(CameraPassword));
    lane.setSettings(
        {{"mqtt/password", BrokerPassword}, {"gui/settingsPin", Pin}, {"card-bo/hbIntervalSec", 1}});
    lane.setProgramArguments({"-v", "4"});
    QVERIFY(lane.start());

    // Everything published from the program's start on.
    QList<MqttMessage> messages;
    const auto watcher = probe(lane, messages, "secrets-watcher");
    QTRY_VERIFY_WITH_TIMEOUT(watcher->isConnected(), Timeouts::Round);
    QVERIFY(lane.startProgram());
    ProgramProcess& program = *lane.program();

    // The back office sets new secrets with its heartbeat answer; the terminal
    // reports its cameras' addresses with every heartbeat.
    const QString newer = QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate);
    const QJsonArray config{
        QJsonObject{{"name", "mqtt/password"}, {"value", AnswerBrokerPassword}},
        QJsonObject{{"name", "gui/settingsPin"}, {"value", AnswerPin}},
        QJsonObject{{"name", "esb/url"},
                    {"value", lane.esb().url(QString(), "bus:" + encoded(AnswerBusPassword))}},
        // A raw "@" in the password: the URL parser refuses the address.
        QJsonObject{{"name", "zone/terminal"},
                    {"value", "mqtt://zone:p@" + AnswerZonePassword + "@127.0.0.1:1"}},
        // The parser reads "admin" as the host and 12 as its port.
        QJsonObject{{"name", "cameras/alpr2"},
                    {"value", "http://admin:12/" + AnswerCameraPassword + "@127.0.0.1:1/"}},
    };
    // The program publishes its info as it connects, once subscribed.
    const auto infos = [&messages]() {
        return std::count_if(messages.cbegin(), messages.cend(),
                             [](const MqttMessage& message) { return message.topic == "deva/ui/info"; });
    };
    QVERIFY(QTest::qWaitFor([&]() { return infos() > 0; }, Timeouts::Round));
    const auto firstInfos = infos();
    QVERIFY(lane.cardBo().control(
        {{"cmd", "heartbeat"}, {"answer", QJsonObject{{"configUpdatedAt", newer}, {"config", config}}}}));
    // The link's second tick comes 30 s after its first, then one a second.
    QVERIFY(program.waitLog("[Backend::CardBO] WARN: New configuration received", ProgramLanes::PassageMsec));
    // The answer's broker password takes a new connection: a request sent
    // before the program has subscribed again would go unheard.
    QVERIFY(QTest::qWaitFor([&]() { return infos() > firstInfos; }, Timeouts::Round));
    // Once applied, the answer sets nothing more: the request below stays in force.
    QVERIFY(lane.cardBo().control({{"cmd", "heartbeat"}, {"answer", QJsonObject()}}));
    const int heartbeats = program.count("[Backend::CardBO] Heartbeat response received");
    QVERIFY(QTest::qWaitFor(
        [&]() { return program.count("[Backend::CardBO] Heartbeat response received") > heartbeats + 1; },
        ProgramLanes::PassageMsec));

    // A remote requester sets more through the MQTT interface.
    const QJsonObject settings{
        {"mqtt", QJsonObject{{"password", RequestBrokerPassword}}},
        {"gui", QJsonObject{{"settingsPin", RequestPin}}},
        {"local",
         QJsonObject{{"url", lane.weighing().url(QString(), "scale:" + encoded(RequestScalePassword))}}},
    };
    const QString connected = QStringLiteral("] Connected to broker");
    const int connections = program.count(connected);
    const QByteArray request = QJsonDocument(settings).toJson(QJsonDocument::Compact);
    QVERIFY(lane.broker().publish("deva/ui/config/set", request));
    // Read while the program may be rewriting it.
    const SettingsFile file(lane.path("gui.conf"));
    // A request that reaches the broker while the program is between two of
    // its connections goes unheard: the requester asks again, as a real one
    // that sees nothing change does.
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    QVERIFY(QTest::qWaitFor(
        [&]() {
            if (file.value("mqtt/password").toString() == RequestBrokerPassword)
                return true;
            if (sinceAsked.elapsed() > 3000) {
                (void)lane.broker().publish("deva/ui/config/set", request);
                sinceAsked.restart();
            }
            return false;
        },
        Timeouts::Round));
    // The new broker password takes a new connection; the truck comes once it is up.
    QVERIFY(QTest::qWaitFor([&]() { return program.count(connected) > connections; }, Timeouts::Round));
    QVERIFY(lane.ready(lane.idleActions() - 1));

    QVERIFY(lane.drive());

    // What stays on the broker for a client that comes later.
    QList<MqttMessage> retained;
    const auto latecomer = probe(lane, retained, "secrets-latecomer");
    QTRY_VERIFY_WITH_TIMEOUT(latecomer->isConnected(), Timeouts::Round);
    QTRY_VERIFY_WITH_TIMEOUT(!retained.isEmpty(), Timeouts::Round);
    QVERIFY(lane.broker().publish("deva/ui/config/get", "{}"));
    QVERIFY(QTest::qWaitFor(
        [&]() {
            return std::any_of(retained.cbegin(), retained.cend(), [](const MqttMessage& message) {
                return !message.retain && message.topic == "deva/ui/config";
            });
        },
        Timeouts::Round));

    // The secrets were in force: the settings file holds them, the cameras answered.
    QCOMPARE(file.value("gui/settingsPin").toString(), RequestPin);
    QVERIFY(!lane.triggerIds().isEmpty());

    const QString log = program.log();
    QVERIFY2(leaked(log.toUtf8()).isEmpty(), qPrintable(leaked(log.toUtf8()).join(", ")));
    for (const QList<MqttMessage>* list : {&messages, &retained}) {
        for (const MqttMessage& message : *list) {
            // What the test itself sent: the simulators' controls and the request.
            if (message.topic.startsWith("sim/") || message.topic == "deva/ui/config/set")
                continue;
            QVERIFY2(leaked(message.topic.toUtf8() + message.payload).isEmpty(),
                     qPrintable(message.topic + " : " + leaked(message.payload).join(", ")));
        }
    }
    const QStringList databaseFiles = QDir(lane.path(".")).entryList({"terminal.db*"}, QDir::Files);
    QVERIFY(databaseFiles.contains("terminal.db"));
    for (const QString& name : databaseFiles)
        QVERIFY2(leaked(readAll(lane.path(name))).isEmpty(), qPrintable(name));
    const QString events = QStringLiteral(GATE_BINARY_DIR "/program/events.ini");
    QVERIFY(QFile::exists(events));
    QVERIFY2(leaked(readAll(events)).isEmpty(), qPrintable(leaked(readAll(events)).join(", ")));
}

QTEST_GUILESS_MAIN(TestProgramSecrets)
#include "tst_programsecrets.moc"

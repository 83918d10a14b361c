// The card back-office link against sim/cardbo.py over mutual TLS, with a real
// terminal (its links unconnected) and the real SQLite queue: registration,
// reference data, heartbeat and its answers, lost communication, requests of
// progress and command results, and transactions through good and bad answers.
// The link's tick is stepped by hand where its 30 s intervals would only wait.

#include "CardBoSim.h"
#include "DatabaseFixture.h"

#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "backend/CardBO.h"
#include "cards/CardSimulator.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/PeerTexts.h"
#include "common/Timeouts.h"
#include "devices/DOZCamera.h"
#include "terminal/Terminal.h"
#include "transport/HttpFixture.h"
#include "transport/MqttClient.h"

#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

using Backend::CardBO;
using Backend::Database;
using Backend::Transaction;

namespace {

const QString DbFile = QStringLiteral("terminal.db");

Transaction::Ptr transaction(const QString& uuid) {
    Transaction::Ptr t(new Transaction);
    t->setUuid(uuid);
    t->setType(Transaction::Issuance);
    t->setCardUid(QStringLiteral("04A1B2C3"));
    t->setDeviceSerial(QStringLiteral("SN-1"));
    t->setTimestamp(QDateTime::currentDateTime());
    t->setVezarDbId(QStringLiteral("0"));
    return t;
}

QJsonObject command(const QString& cmd, const QJsonObject& rest = QJsonObject()) {
    QJsonObject object = rest;
    object.insert(QStringLiteral("cmd"), cmd);
    return object;
}

// One terminal with its card back-office link, in a directory of its own, against
// the test program's simulator, back at its start.
class Link {
public:
    Link(CardBoSim& sim, const HttpFixture::Certificates& certs)
        : mCerts(certs)
        , sim(sim) {
        QDir::setCurrent(mDir.path());
        config = std::make_unique<Config>(mDir.filePath(QStringLiteral("gui.conf")), configDefaults());
    }
    ~Link() { QDir::setCurrent(QDir::tempPath()); }

    bool start() {
        configure(sim.url());
        build();
        return true;
    }

    void configure(const QString& url) {
        const QVariantMap values{{"card-bo/url", url},
                                 {"card-bo/rootCA", mCerts.path("ca.crt")},
                                 {"card-bo/pubCert", mCerts.path("client.crt")},
                                 {"card-bo/privKey", mCerts.path("client.key")},
                                 {"card-bo/ignoreSslErrors", false},
                                 {"terminal/deviceId", "SN-1"},
                                 {"terminal/customsId", "1"},
                                 {"terminal/locationId", "10"},
                                 {"cameras/serverPort", 0}};
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            config->set(it.key(), it.value());
    }

    void build() {
        if (!terminal)
            terminal = std::make_unique<Terminal>(*config, mqtt);
        // The terminal's own link: a second one would answer its signals too.
        cardbo = terminal->cardBO();
    }

    // Registered, reference data and a first heartbeat: Online.
    bool online() {
        cardbo->start();
        if (!QTest::qWaitFor([this]() { return cardbo->state() == CardBO::NotRegistered; }, 5000))
            return false;
        cardbo->onTick();
        if (!QTest::qWaitFor([this]() { return cardbo->state() == CardBO::Init; }, 10000))
            return false;
        cardbo->onTick();
        return QTest::qWaitFor([this]() { return cardbo->state() == CardBO::Online; }, 10000);
    }

    Database& db() { return *terminal->database(); }
    QString dbFile() const { return mDir.filePath(DbFile); }
    QString path(const QString& name) const { return mDir.filePath(name); }

private:
    QTemporaryDir mDir;
    const HttpFixture::Certificates& mCerts;

public:
    std::unique_ptr<Config> config;
    manager::MqttClient mqtt;
    CardBoSim& sim;
    std::unique_ptr<Terminal> terminal;
    CardBO* cardbo = nullptr;
};

bool writeText(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QStringList names(const QJsonArray& array) {
    QStringList list;
    for (const QJsonValue& value : array)
        list.append(value.toObject().value("name").toString());
    return list;
}

// A transaction is booked on its row after a round through the back office
// and a few writes to the database, each of which a loaded machine may hold
// for a good part of a second.
const int RowMsec = Timeouts::Round;

QVariantList txRow(const QString& file, const QString& uuid) {
    const auto found = rows(file,
                            "SELECT sendStatus, sendSchedDate, sendAttempts, respStatus FROM Transactions "
                            "WHERE uuid = ?",
                            {uuid});
    return found.isEmpty() ? QVariantList() : found.first();
}

} // namespace

class TestCardBO : public QObject {
    Q_OBJECT

    MosquittoBroker mBroker;
    HttpFixture::Certificates mCerts;
    // One back office for every test, reset before each: what it knows, its
    // answers and the requests it received.
    CardBoSim mSim{mBroker};

private slots:
    void initTestCase() {
        QVERIFY(mCerts.make());
        QVERIFY(mBroker.start());
        QVERIFY(mSim.start(mCerts.path("server.crt"), mCerts.path("server.key"), mCerts.path("ca.crt")));
    }

    void init() {
        // The API key lives in the settings store of the test's own home.
        QSettings(QStringLiteral("deva"), QStringLiteral("riva-vuve-vu")).clear();
        QVERIFY(mSim.control(command("reset")));
        mSim.clearRequests();
    }

    void registerThenOnline() {
        Link link(mSim, mCerts);
        link.config->set("cameras/alpr1", "http://127.0.0.2:9/");
        link.config->set("cameras/ccr1", "http://127.0.0.3:9/");
        link.config->set("cameras/ccr2", "http://127.0.0.4:9/");
        QVERIFY(link.start());
        LogCapture log;
        QVERIFY(link.online());
        QCOMPARE(link.db().param("id").toString(), QStringLiteral("1"));
        QCOMPARE(link.db().findCustoms(2).name, QStringLiteral("Customs Office 2"));
        QCOMPARE(link.db().findLocation(10).name, QStringLiteral("Gate A"));
        QVERIFY(link.cardbo->lastComms().isValid());

        const QList<QJsonObject> requests = link.sim.requests();
        QStringList paths;
        for (const QJsonObject& request : requests)
            paths.append(request.value("method").toString() + " " + request.value("path").toString());
        QCOMPARE(paths, (QStringList{"POST /api/v1/device/register", "GET /api/v1/device/updateData",
                                     "POST /api/v1/device/heartbeat"}));
        for (const QJsonObject& request : requests)
            QCOMPARE(request.value("client").toString(), QStringLiteral("CN=gate-terminal"));

        // The registration: the identity, no key yet; the key in every request after it.
        const QJsonObject registration = requests[0];
        QCOMPARE(registration.value("body").toObject(), (QJsonObject{{"serialNumber", "SN-1"},
                                                                     {"type", ""},
                                                                     {"name", QJsonValue::Null},
                                                                     {"customsId", "1"},
                                                                     {"locationId", "10"}}));
        QVERIFY(!registration.value("headers").toObject().contains("X-API-Key"));
        const QString apiKey = QSettings("deva", "riva-vuve-vu").value("apiKey").toString();
        QVERIFY(!apiKey.isEmpty());
        const QJsonObject headers = requests[2].value("headers").toObject();
        QCOMPARE(headers.value("X-API-Key").toString(), apiKey);
        QCOMPARE(headers.value("Content-Type").toString(), QStringLiteral("application/json"));
        QCOMPARE(headers.value("User-Agent").toString(), QStringLiteral("vovu/terminal"));
        QCOMPARE(headers.value("Connection").toString(), QStringLiteral("keep-alive"));
        // The key never reaches the log.
        QVERIFY(log.containing(apiKey).isEmpty());
        QCOMPARE(log.count("[Backend::CardBO] |      TERMINAL REGISTERED      |"), 1);

        const QJsonObject hb = requests[2].value("body").toObject();
        QCOMPARE(QStringList(hb.keys()),
                 (QStringList{"blacklistVersion", "cardLevel", "config", "configUpdatedAt", "deviceSerial",
                              "network", "pendingTransactions", "reportTime", "softwareVersion", "status",
                              "uptimeSec"}));
        QCOMPARE(hb.value("deviceSerial").toString(), QStringLiteral("SN-1"));
        QCOMPARE(hb.value("cardLevel").toString(), QStringLiteral("EMPTY"));
        QCOMPARE(hb.value("pendingTransactions").toInt(-1), 0);
        QVERIFY(hb.value("reportTime").toString().endsWith("Z"));
        QVERIFY(hb.value("configUpdatedAt").toString().endsWith("Z"));
        QCOMPARE(hb.value("network").toObject().value("dns").toArray().size(), 2);

        const QJsonArray status = hb.value("status").toArray();
        // The cameras in the camera manager's order.
        QStringList expected{"RFID", "Dispenser", "Barrier", "NTP"};
        const QList<DOZCamera*> cameras = link.terminal->cameras()->list();
        for (const DOZCamera* camera : cameras)
            expected.append(camera->type().toUpper());
        QCOMPARE(expected.size(), 7);
        QCOMPARE(names(status), expected);
        QCOMPARE(status[1].toObject(),
                 (QJsonObject{
                     {"name", "Dispenser"}, {"status", "ERROR"}, {"statusText", "Dispenser is inactive"}}));
        QCOMPARE(
            status[4].toObject(),
            (QJsonObject{{"name", expected[4]}, {"status", "ERROR"}, {"statusText", "Camera disconnected"}}));

        const QJsonArray config = hb.value("config").toArray();
        const QStringList reported = names(config);
        QVERIFY(reported.contains("card-bo/hbIntervalSec"));
        QVERIFY(reported.contains("card-bo/hbPolicy"));
        QVERIFY(reported.contains("terminal/collectTimeoutSec"));
        QVERIFY(reported.contains("cameras/alpr1"));
        for (const QString& name : reported) {
            QVERIFY2(name.startsWith("barrier/") || name.startsWith("cameras/") ||
                         name == "card-bo/hbIntervalSec" || name == "card-bo/hbPolicy" ||
                         name == "terminal/collectTimeoutSec",
                     qPrintable(name));
        }
        for (const QJsonValue& entry : config) {
            if (entry.toObject().value("name") == "card-bo/hbIntervalSec")
                QCOMPARE(entry.toObject(),
                         (QJsonObject{{"name", "card-bo/hbIntervalSec"}, {"type", "NUM"}, {"value", 60}}));
        }
    }

    // The card services behind the terminal's links: the type the registration
    // names, and the reader and dispenser reported as working.
    void withCardServices() {
        CardSimulator cards(mBroker, QStringLiteral("deva"), QStringLiteral("ELR19093"));
        QVERIFY(cards.start());
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        link.mqtt.setHostname(mBroker.host());
        link.mqtt.setPort(mBroker.port());
        link.mqtt.connect();
        link.terminal->start();
        QTRY_COMPARE(link.terminal->type(), QStringLiteral("CARD_VENDING_MACHINE"));
        QTRY_VERIFY(link.terminal->rfid()->active() && link.terminal->dispenser()->active());
        QVERIFY(link.online());

        QCOMPARE(link.sim.requests("/register").first().value("body").toObject().value("type").toString(),
                 QStringLiteral("CARD_VENDING_MACHINE"));
        const QJsonObject hb = link.sim.requests("/heartbeat").first().value("body").toObject();
        QCOMPARE(hb.value("cardLevel").toString(), link.terminal->cardLevel());
        const QJsonArray status = hb.value("status").toArray();
        QCOMPARE(status[0].toObject(),
                 (QJsonObject{{"name", "RFID"}, {"status", "OK"}, {"statusText", "OK"}}));
        QCOMPARE(status[1].toObject(),
                 (QJsonObject{{"name", "Dispenser"}, {"status", "OK"}, {"statusText", "OK"}}));
        link.mqtt.disconnect();
    }

    // The configured address's path and query give way to the endpoint's; its credentials
    // reach neither the request line nor the log.
    void requestAddress() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        LogCapture log;
        link.config->set("card-bo/url",
                         link.sim.url("/base/path?x=1").replace("https://", "https://gate:s3cret@"));
        QVERIFY(link.online());
        const QJsonObject heartbeat = link.sim.requests("/heartbeat").first();
        QCOMPARE(heartbeat.value("path").toString(), QStringLiteral("/api/v1/device/heartbeat"));
        QCOMPARE(heartbeat.value("query").toString(), QString());
        // The change is shown as the published configuration shows it: the user name stays.
        QVERIFY(!log.containing("  card-bo/url : https://gate@127.0.0.1:").isEmpty());
        QVERIFY(log.containing("s3cret").isEmpty());
        QVERIFY(log.containing("request : https://gate@").isEmpty());
    }

    void failedRegistration_data() {
        QTest::addColumn<QJsonObject>("control");
        QTest::newRow("answer without a key")
            << command("answer", {{"call", "register"}, {"body", QJsonObject{{"id", "7"}}}});
        QTest::newRow("server error") << command("mode", {{"call", "register"}, {"mode", "error"}});
    }
    void failedRegistration() {
        QFETCH(QJsonObject, control);
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.sim.control(control));
        LogCapture log;
        link.cardbo->start();
        QTRY_COMPARE(link.cardbo->state(), CardBO::NotRegistered);
        QCOMPARE(link.cardbo->reason(), QStringLiteral("Missing API key"));
        link.cardbo->onTick();
        QTRY_VERIFY(!log.containing("ERROR: Registration failed").isEmpty() ||
                    !log.containing("ERROR: Operation failed").isEmpty());
        QCOMPARE(link.cardbo->state(), CardBO::NotRegistered);
        QVERIFY(link.db().param("apiKey").toString().isEmpty());
        // The next tick registers again.
        QVERIFY(link.sim.control(command("reset")));
        link.cardbo->onTick();
        QTRY_COMPARE(link.cardbo->state(), CardBO::Init);
    }

    // Certificates both ways: the link gets through only with a client certificate
    // and a trusted server, unless certificate checks are off.
    void tls_data() {
        QTest::addColumn<QString>("rootCA");
        QTest::addColumn<QString>("pubCert");
        QTest::addColumn<bool>("ignore");
        QTest::addColumn<bool>("registered");
        QTest::newRow("client certificate") << "ca.crt"
                                            << "client.crt" << false << true;
        QTest::newRow("no client certificate") << "ca.crt"
                                               << "missing.crt" << true << false;
        QTest::newRow("untrusted server") << "client.crt"
                                          << "client.crt" << false << false;
        QTest::newRow("untrusted server, checks off") << "client.crt"
                                                      << "client.crt" << true << true;
    }
    void tls() {
        QFETCH(QString, rootCA);
        QFETCH(QString, pubCert);
        QFETCH(bool, ignore);
        QFETCH(bool, registered);
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        link.config->set("card-bo/rootCA", mCerts.path(rootCA));
        link.config->set("card-bo/pubCert", mCerts.path(pubCert));
        link.config->set("card-bo/ignoreSslErrors", ignore);
        LogCapture log;
        link.cardbo->start();
        QCOMPARE(log.containing("WARN: Certificate checks are off").size(), ignore ? 1 : 0);
        QTRY_COMPARE(link.cardbo->state(), CardBO::NotRegistered);
        bool settled = false;
        link.cardbo->registerDevice().done([&]() { settled = true; }).fail([&]() { settled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(settled, 15000);
        QCOMPARE(!QSettings("deva", "riva-vuve-vu").value("apiKey").toString().isEmpty(), registered);
    }

    void newBlacklistStoredAfterItsDownload() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        QVERIFY(link.sim.control(command("blacklist", {{"version", "v2"},
                                                       {"added", QJsonArray{"AA01", "BB02", "CC03"}},
                                                       {"removed", QJsonArray{"CC03"}}})));
        QVERIFY(link.sim.setMode("error", "blacklist", 503, 1));
        LogCapture log;
        QSignalSpy comms(link.cardbo, &CardBO::lastCommsChanged);
        link.cardbo->onTick();
        QTRY_COMPARE(log.containing("ERROR: Operation failed : (503)").size(), 1);
        QCOMPARE(link.sim.requests("/blacklist").first().value("query").toString(),
                 QStringLiteral("after=v2"));
        // Failed: the version stays, and the next answer starts the download again.
        QCOMPARE(link.cardbo->blacklistVer(), QString());
        link.cardbo->onTick();
        QTRY_COMPARE(link.cardbo->blacklistVer(), QStringLiteral("v2"));
        QVERIFY(link.db().isBlacklisted("AA01"));
        QVERIFY(link.db().isBlacklisted("BB02"));
        QVERIFY(!link.db().isBlacklisted("CC03"));
        // Known now: the next answer asks for nothing.
        link.cardbo->onTick();
        QTRY_COMPARE(comms.size(), 3);
        QCOMPARE(link.sim.requests("/blacklist").size(), 2);
        QCOMPARE(link.sim.requests("/heartbeat").last().value("body").toObject().value("blacklistVersion"),
                 QJsonValue("v2"));
    }

    void blacklistVersionKeptWithoutList_data() {
        QTest::addColumn<QJsonValue>("answer");
        QTest::newRow("empty object") << QJsonValue(QJsonObject());
        QTest::newRow("lists of another shape")
            << QJsonValue(QJsonObject{{"added", "AA01"}, {"removed", QJsonValue::Null}});
        QTest::newRow("not an object") << QJsonValue(QJsonArray{"AA01"});
    }
    void blacklistVersionKeptWithoutList() {
        QFETCH(QJsonValue, answer);
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        QVERIFY(link.sim.control(command("blacklist", {{"version", "v3"}, {"added", QJsonArray{"AA01"}}})));
        QVERIFY(link.sim.control(command("answer", {{"call", "blacklist"}, {"body", answer}})));
        LogCapture log;
        QSignalSpy comms(link.cardbo, &CardBO::lastCommsChanged);

        // Without a list nothing was learnt of that version: it stays unknown, and
        // the next answer that announces it asks for the list again.
        for (int round = 1; round <= 2; ++round) {
            link.cardbo->onTick();
            QTRY_COMPARE(log.containing("ERROR: Blacklist answer holds no list").size(), round);
            QCOMPARE(link.cardbo->blacklistVer(), QString());
        }
        QTRY_COMPARE(comms.size(), 2);
        QCOMPARE(link.sim.requests("/blacklist").size(), 2);
        QCOMPARE(link.sim.requests("/blacklist").last().value("query").toString(),
                 QStringLiteral("after=v3"));
        QVERIFY(!link.db().isBlacklisted("AA01"));
        QCOMPARE(link.sim.requests("/heartbeat").last().value("body").toObject().value("blacklistVersion"),
                 QJsonValue(""));
    }

    void softwareUpdateTriggered() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        QVERIFY(
            link.sim.control(command("heartbeat", {{"answer", QJsonObject{{"softwareVersion", "2.0.0"},
                                                                          {"softwareUrl", "https://u/2.0.0"},
                                                                          {"softwareMd5", "abc123"}}}})));
        LogCapture log;
        link.cardbo->onTick();
        QTRY_COMPARE(
            log.containing("Triggerring download : v=2.0.0, uri=https://u/2.0.0, checksum=abc123").size(), 1);
        QCOMPARE(log.count("[Backend::CardBO] WARN: New software version available : 2.0.0"), 1);
    }

    void newerConfigurationApplied_data() {
        QTest::addColumn<int>("offsetSec");
        QTest::addColumn<bool>("applied");
        QTest::newRow("newer") << 3600 << true;
        QTest::newRow("older") << -3600 << false;
    }
    void newerConfigurationApplied() {
        QFETCH(int, offsetSec);
        QFETCH(bool, applied);
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        const QString at = link.config->lastModified().toUTC().addSecs(offsetSec).toString(Qt::ISODate);
        const QJsonArray config{QJsonObject{{"name", "terminal/collectTimeoutSec"}, {"value", 42}},
                                QJsonObject{{"name", "barrier/url"}, {"value", "tcp://127.0.0.1:1502"}}};
        QVERIFY(link.sim.control(
            command("heartbeat", {{"answer", QJsonObject{{"configUpdatedAt", at}, {"config", config}}}})));
        QSignalSpy comms(link.cardbo, &CardBO::lastCommsChanged);
        link.cardbo->onTick();
        QTRY_COMPARE(comms.size(), 1);
        QCOMPARE(link.config->get("terminal/collectTimeoutSec").toInt() == 42, applied);
        QCOMPARE(link.config->get("barrier/url").toString() == "tcp://127.0.0.1:1502", applied);
    }

    void configurationEntriesRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("error");

        const QString namesFile = QStringLiteral(
            "[Backend::CardBO] ERROR: Setting refused : %1 : it names a file on the terminal, set it in the "
            "settings file or on the screens");
        for (const char* key : {"terminal/deviceId", "terminal/locationId", "card-bo/privKey",
                                "card-bo/rootCA", "cameras/settingsFile"})
            QTest::newRow(key) << key << QJsonValue("/etc/shadow") << key << namesFile.arg(key);
        // The settings file would keep these under the real key, or under none.
        const QString notAName = QStringLiteral(
            "[Backend::CardBO] ERROR: Setting refused : %1 : not a setting name of the form group/name");
        for (const char* name : {"terminal/deviceId/", "/terminal/deviceId", "terminal//deviceId",
                                 "card-bo/privKey/", "cameras/settingsFile//"}) {
            const QString key = QString(name).split('/', Qt::SkipEmptyParts).join('/');
            QTest::newRow(name) << name << QJsonValue("/etc/shadow") << key << notAName.arg(name);
        }
        QTest::newRow("unknown setting")
            << "terminal/nothing" << QJsonValue("x") << "terminal/nothing"
            << "[Backend::CardBO] ERROR: Setting refused : terminal/nothing : no "
               "such setting";
        // Values that can never work.
        QTest::newRow("base with wildcards")
            << "mqtt/base" << QJsonValue("a/#/+") << "mqtt/base"
            << "[Config] ERROR: Invalid value for mqtt/base (expected a topic of at most 65279 bytes of "
               "UTF-8 "
               "without NUL, control characters, non-characters, '#' or '+', not starting with '$') : a/#/+";
        QTest::newRow("port past the range")
            << "mqtt/port" << QJsonValue(65536) << "mqtt/port"
            << "[Config] ERROR: Invalid value for mqtt/port (expected a port from 1 to 65535) : 65536";
        QTest::newRow("barrier address")
            << "barrier/url" << QJsonValue(5) << "barrier/url"
            << "[Config] ERROR: Invalid value for barrier/url (expected empty, or a "
               "host with an optional port, or a URL) : 5";
        QTest::newRow("negative barrier timeout") << "barrier/timeout" << QJsonValue(-5) << "barrier/timeout"
                                                  << "[Config] ERROR: Invalid value for barrier/timeout "
                                                     "(expected a duration in milliseconds from 1 "
                                                     "to 2147483647) : -5";
    }

    // The answer may come over a link whose certificate checks are off: it sets
    // no setting that names a file, under any spelling of its name, and no value
    // that would cut the terminal off; the rest of the answer still applies.
    void configurationEntriesRefused() {
        QFETCH(QString, name);
        QFETCH(QJsonValue, value);
        QFETCH(QString, key);
        QFETCH(QString, error);
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        const QString at = link.config->lastModified().toUTC().addSecs(3600).toString(Qt::ISODate);
        const QJsonArray config{QJsonObject{{"name", name}, {"value", value}},
                                QJsonObject{{"name", "terminal/collectTimeoutSec"}, {"value", 42}}};
        const QVariant before = link.config->get(key);
        const QStringList keys = link.config->keys();
        QVERIFY(link.sim.control(
            command("heartbeat", {{"answer", QJsonObject{{"configUpdatedAt", at}, {"config", config}}}})));
        QSignalSpy comms(link.cardbo, &CardBO::lastCommsChanged);
        LogCapture log;
        link.cardbo->onTick();
        QTRY_COMPARE(comms.size(), 1);

        QCOMPARE(link.config->get("terminal/collectTimeoutSec").toInt(), 42);
        QCOMPARE(link.config->get(key), before);
        QCOMPARE(link.config->keys(), keys);
        QVERIFY2(log.count(QtCriticalMsg, error) == 1, qPrintable(log.containing("ERROR").join('\n')));
    }

    // An answer that sets secrets is logged with them masked, and so is the next
    // heartbeat, which reports the cameras' addresses; the settings take them as sent.
    void answerSecretsNotLogged() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        const QString at = link.config->lastModified().toUTC().addSecs(3600).toString(Qt::ISODate);
        const QVariantMap secrets{{"mqtt/password", "hb-broker-secret"},
                                  {"gui/settingsPin", "97531"},
                                  {"cameras/ccr2", "http://admin:ccr-secret@127.0.0.1:1/"},
                                  {"card-bo/hbPolicy", "https://bo:policy-secret@127.0.0.1:1/"}};
        QJsonArray config;
        for (auto it = secrets.cbegin(); it != secrets.cend(); ++it)
            config.append(QJsonObject{{"name", it.key()}, {"value", it.value().toString()}});
        // An address that does not parse (a raw "@" in its password) is refused,
        // and its refusal is logged masked too.
        const QVariant ccr1 = link.config->get("cameras/ccr1");
        config.append(
            QJsonObject{{"name", "cameras/ccr1"}, {"value", "http://admin:p@ss-secret@127.0.0.1:1/"}});
        // Raw in the user information, which a camera cannot take: refused, and
        // masked however the password ends the address inside a longer text.
        const QVariant alpr1 = link.config->get("cameras/alpr1");
        const QVariant alpr2 = link.config->get("cameras/alpr2");
        config.append(QJsonObject{{"name", "cameras/alpr1"},
                                  {"value", "http://admin:q\"lf\nquote-secret@127.0.0.1:1/"}});
        config.append(
            QJsonObject{{"name", "cameras/alpr2"}, {"value", "http://admin:a://scheme-secret@127.0.0.1:1/"}});
        // Names the store would read as the secrets' own: refused, and masked in the answer's line.
        config.append(QJsonObject{{"name", "mqtt/password/"}, {"value", "slash-broker-secret"}});
        config.append(QJsonObject{{"name", "gui/settingsPin/"}, {"value", "86420"}});
        QVERIFY(link.sim.control(
            command("heartbeat", {{"answer", QJsonObject{{"configUpdatedAt", at}, {"config", config}}}})));
        QSignalSpy comms(link.cardbo, &CardBO::lastCommsChanged);
        LogCapture log;
        link.cardbo->onTick();
        QTRY_COMPARE(comms.size(), 1);
        link.cardbo->onTick();
        QTRY_COMPARE(comms.size(), 2);

        for (auto it = secrets.cbegin(); it != secrets.cend(); ++it)
            QCOMPARE(link.config->get(it.key()), it.value());
        QCOMPARE(link.config->get("cameras/ccr1"), ccr1);
        QCOMPARE(link.config->get("cameras/alpr1"), alpr1);
        QCOMPARE(link.config->get("cameras/alpr2"), alpr2);
        QVERIFY(!log.containing("Invalid value for cameras/ccr1").isEmpty());
        QVERIFY(log.count("[Backend::CardBO] Heartbeat response received : status=200") >= 2);
        QVERIFY(!log.containing(R"({"name":"gui/settingsPin","value":"********"})").isEmpty());
        QVERIFY(!log.containing("[Backend::CardBO]   card-bo/hbPolicy : https://bo@127.0.0.1:1/").isEmpty());
        QVERIFY(!log.containing("http://admin@127.0.0.1:1/").isEmpty());
        for (const char* secret : {"hb-broker-secret", "97531", "ccr-secret", "ss-secret", "policy-secret",
                                   "slash-broker-secret", "86420", "quote-secret", "scheme-secret"})
            QVERIFY2(log.containing(secret).isEmpty(), qPrintable(log.containing(secret).join('\n')));
        // The back office still gets the camera's address whole.
        const QJsonObject last = mSim.requests("/heartbeat").last().value("body").toObject();
        QVERIFY(QJsonDocument(last).toJson().contains("admin:ccr-secret@"));
    }

    void heartbeatTextsEscaped_data() { PeerTexts::addRows(); }

    // Whatever text the back office puts into its heartbeat answer, it writes
    // no line of its own into the log and does not fill it.
    void heartbeatTextsEscaped() {
        QFETCH(QString, text);
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        // The other texts take the start of it, so that the answer stays within one message.
        const QString start = text.left(16 * 1024);
        const QJsonObject answer{{"softwareVersion", text},
                                 {"softwareUrl", "https://u/" + start},
                                 {"softwareMd5", start},
                                 {"blacklistVersion", start},
                                 {"commands", QJsonArray{QJsonObject{{"id", start}, {"command", start}}}}};
        QVERIFY(link.sim.control(command("heartbeat", {{"answer", answer}})));
        QSignalSpy commands(link.cardbo, &CardBO::commandReceived);
        LogCapture log;
        link.cardbo->onTick();
        QTRY_COMPARE(commands.size(), 1);
        QCOMPARE(commands.first().first().toString(), start);
        QTRY_VERIFY(!log.containing("Triggerring download").isEmpty());
        link.cardbo->sendCommandResult(start, start, false, text);
        QTRY_COMPARE(link.sim.requests("/command/status").size(), 1);
        const QString wrong = PeerTexts::forgedOrFlooded(log.lines());
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    void commandsRelayedInOrder() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        QVERIFY(link.sim.control(command(
            "commands", {{"commands", QJsonArray{QJsonObject{{"id", "c1"}, {"command", "resetBox"}},
                                                 QJsonObject{{"id", "c2"}, {"command", "systemReboot"}}}}})));
        QSignalSpy spy(link.cardbo, &CardBO::commandReceived);
        link.cardbo->onTick();
        QTRY_COMPARE(spy.size(), 2);
        QCOMPARE(spy[0], (QVariantList{"c1", "resetBox"}));
        QCOMPARE(spy[1], (QVariantList{"c2", "systemReboot"}));

        link.cardbo->sendCommandResult("c1", "resetBox", true);
        QTRY_COMPARE(link.sim.requests("/command/status").size(), 1);
        const QJsonObject body = link.sim.requests("/command/status").first().value("body").toObject();
        QCOMPARE(body.value("id").toString(), QStringLiteral("c1"));
        QCOMPARE(body.value("result").toBool(false), true);
        QCOMPARE(body.value("error").toString(), QString());
        QVERIFY(QDateTime::fromString(body.value("executedAt").toString(), Qt::ISODate).isValid());
    }

    // Which request each tick sends, by the state it fires in, and the interval
    // it arms at once for the next one. Every tick but the first is run by hand.
    void tickSchedule() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        // The location id from a file of its own, so that emptying it takes the
        // identity away while the link runs.
        const QString locationFile = link.path("locationId");
        QVERIFY(writeText(locationFile, "10"));
        link.cardbo = nullptr;
        link.terminal.reset();
        link.config->set("terminal/locationId", locationFile);
        link.build();
        CardBO* bo = link.cardbo;
        const QTimer& tick = bo->tickTimer();
        int seen = 0;
        // The calls the back office received since the last look.
        const auto calls = [&link, &seen]() {
            QStringList list;
            const QList<QJsonObject> requests = link.sim.requests();
            for (int i = seen; i < requests.size(); ++i)
                list.append(requests[i].value("method").toString() + " " +
                            requests[i].value("path").toString().section('/', 4));
            return list;
        };

        // Through the terminal, which then follows its identity files.
        link.terminal->start();
        QCOMPARE(bo->state(), CardBO::Init);
        QVERIFY(tick.isActive());
        QCOMPARE(tick.interval(), CardBO::FirstTick);

        // The first tick, run by the timer: no API key, so nothing goes out.
        QTRY_COMPARE(bo->state(), CardBO::NotRegistered);
        QCOMPARE(tick.interval(), 30000);
        QCOMPARE(calls(), QStringList());

        bo->onTick();
        QVERIFY(tick.isActive());
        QCOMPARE(tick.interval(), 30000);
        QTRY_COMPARE(bo->state(), CardBO::Init);
        QTRY_COMPARE(calls(), QStringList{"POST register"});
        seen += 1;

        bo->onTick();
        QCOMPARE(tick.interval(), 30000);
        QTRY_COMPARE(bo->state(), CardBO::Online);
        QTRY_COMPARE(calls(), (QStringList{"GET updateData", "POST heartbeat"}));
        seen += 2;

        // Online: the configured interval, read at every tick.
        link.config->set("card-bo/hbIntervalSec", 45);
        QSignalSpy answered(bo, &CardBO::lastCommsChanged);
        bo->onTick();
        QCOMPARE(tick.interval(), 45000);
        QTRY_COMPARE(answered.count(), 1);
        QTRY_COMPARE(calls(), QStringList{"POST heartbeat"});
        seen += 1;

        // The store refuses a non-positive interval; a command-line override is not checked.
        link.config->addOverrides({{"card-bo/hbIntervalSec", 0}});
        bo->onTick();
        QCOMPARE(tick.interval(), 30000);
        QTRY_COMPARE(answered.count(), 2);
        QTRY_COMPARE(calls(), QStringList{"POST heartbeat"});
        seen += 1;

        // Disabled by the back office: the tick still sends the heartbeat, every 30 s.
        link.config->set("card-bo/hbIntervalSec", 60);
        QVERIFY(link.sim.setMode("disabled", "heartbeat", 0, 1));
        bo->onTick();
        QCOMPARE(tick.interval(), 60000);
        QTRY_COMPARE(bo->state(), CardBO::Disabled);
        QTRY_COMPARE(calls(), QStringList{"POST heartbeat"});
        seen += 1;
        bo->onTick();
        QCOMPARE(tick.interval(), 30000);
        QTRY_COMPARE(bo->state(), CardBO::Online);
        QTRY_COMPARE(calls(), QStringList{"POST heartbeat"});
        seen += 1;

        // A missing identity value: Error without a request, then Init after 5 s.
        QVERIFY(writeText(locationFile, ""));
        QTRY_COMPARE(link.terminal->locationId(), QString());
        bo->onTick();
        QCOMPARE(tick.interval(), 60000);
        QCOMPARE(bo->state(), CardBO::Error);
        QCOMPARE(bo->reason(), QStringLiteral("Missing Location ID"));
        bo->onTick();
        QCOMPARE(bo->state(), CardBO::Init);
        QCOMPARE(bo->reason(), QStringLiteral("Recovering from error"));
        QCOMPARE(tick.interval(), 5000);
        QCOMPARE(calls(), QStringList());

        // A restart keeps what the last tick armed: not the first start's 500 ms.
        bo->stop();
        QVERIFY(!tick.isActive());
        QCOMPARE(bo->state(), CardBO::Stopped);
        LogCapture log;
        bo->start();
        QCOMPARE(bo->state(), CardBO::Init);
        QCOMPARE(bo->reason(), QStringLiteral("User request"));
        QVERIFY(tick.isActive());
        QCOMPARE(tick.interval(), 5000);
        // A second start changes nothing, nor does a second stop.
        bo->start();
        QCOMPARE(log.count("[Backend::CardBO] Starting Card BO engine"), 1);
        bo->stop();
        bo->stop();
        QCOMPARE(log.count("[Backend::CardBO] Stopping Card BO engine"), 1);
        QCOMPARE(bo->state(), CardBO::Stopped);
    }

    // A request in flight when the link stops is answered after it: the answer is
    // handled to the end, state included, and no tick follows until a start.
    void answerAfterStop_data() {
        QTest::addColumn<int>("fires");
        QTest::addColumn<QString>("last");
        QTest::addColumn<int>("after");
        QTest::addColumn<int>("commands");

        QTest::newRow("registration") << int(CardBO::NotRegistered) << "/register" << int(CardBO::Init) << 0;
        QTest::newRow("reference data and heartbeat")
            << int(CardBO::Init) << "/heartbeat" << int(CardBO::Online) << 1;
        QTest::newRow("heartbeat") << int(CardBO::Online) << "/heartbeat" << int(CardBO::Online) << 1;
    }
    void answerAfterStop() {
        QFETCH(int, fires);
        QFETCH(QString, last);
        QFETCH(int, after);
        QFETCH(int, commands);
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        CardBO* bo = link.cardbo;
        bo->start();
        QTRY_COMPARE(bo->state(), CardBO::NotRegistered);
        if (fires != CardBO::NotRegistered) {
            bo->onTick();
            QTRY_COMPARE(bo->state(), CardBO::Init);
        }
        if (fires == CardBO::Online) {
            bo->onTick();
            QTRY_COMPARE(bo->state(), CardBO::Online);
        }
        QCOMPARE(int(bo->state()), fires);
        QVERIFY(link.sim.control(command(
            "commands", {{"commands", QJsonArray{QJsonObject{{"id", "c1"}, {"command", "resetBox"}}}}})));
        QSignalSpy received(bo, &CardBO::commandReceived);
        const int before = link.sim.requests().size();

        bo->onTick();
        bo->stop();
        QCOMPARE(bo->state(), CardBO::Stopped);
        QVERIFY(!bo->tickTimer().isActive());

        QTRY_COMPARE(int(bo->state()), after);
        QTRY_VERIFY(link.sim.requests().size() > before &&
                    link.sim.requests().last().value("path").toString().endsWith(last));
        QVERIFY(!link.db().param("apiKey").toString().isEmpty());
        QTRY_COMPARE(received.count(), commands);
        if (commands)
            QVERIFY(bo->lastComms().isValid());
        QVERIFY(!bo->tickTimer().isActive());
    }

    void disabledFromBackOffice() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        QVERIFY(link.sim.setMode("disabled", "heartbeat"));
        link.cardbo->onTick();
        QTRY_COMPARE(link.cardbo->state(), CardBO::Disabled);
        QCOMPARE(link.cardbo->reason(), QStringLiteral("Terminal disabled from BO"));
        QVERIFY(link.sim.setMode("normal"));
        link.cardbo->onTick();
        QTRY_COMPARE(link.cardbo->state(), CardBO::Online);
    }

    void progressReported() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        emit link.terminal->updateProgress("Downloading", 50);
        QTRY_COMPARE(link.sim.requests("/operation/status").size(), 1);
        const QJsonObject request = link.sim.requests("/operation/status").first();
        QCOMPARE(request.value("method").toString(), QStringLiteral("PUT"));
        QCOMPARE(request.value("query").toString(), QStringLiteral("progress=50&operation=Downloading"));
        QVERIFY(request.value("body").isNull());
    }

    void lostCommunication() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        link.config->set("card-bo/hbIntervalSec", 1);
        QVERIFY(link.online());
        QVERIFY(link.sim.setMode("drop"));
        // From Online the ticks come every second; three seconds without an answer is lost.
        link.cardbo->onTick();
        QTRY_COMPARE_WITH_TIMEOUT(link.cardbo->state(), CardBO::Error, 15000);
        QCOMPARE(link.cardbo->reason(), QStringLiteral("Communication error"));
        QTRY_COMPARE_WITH_TIMEOUT(link.cardbo->state(), CardBO::Init, 5000);
        QCOMPARE(link.cardbo->reason(), QStringLiteral("Recovering from error"));
        QVERIFY(link.sim.setMode("normal"));
        link.cardbo->onTick();
        QTRY_COMPARE_WITH_TIMEOUT(link.cardbo->state(), CardBO::Online, 15000);
    }

    // Each answer booked on the row: status, the wait before the next attempt, status code.
    void transactionAnswers_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("booked");
        QTest::addColumn<int>("delaySec");
        QTest::addColumn<int>("respStatus");
        QTest::newRow("200") << "normal" << 200 << "OK" << -1 << 200;
        QTest::newRow("201") << "normal" << 201 << "OK" << -1 << 201;
        QTest::newRow("204") << "normal" << 204 << "FAILED" << -1 << 204;
        QTest::newRow("500") << "error" << 500 << "PENDING" << 60 << 500;
        QTest::newRow("401") << "unauthorized" << 0 << "PENDING" << 60 << 401;
        QTest::newRow("408") << "error" << 408 << "PENDING" << 60 << 408;
        QTest::newRow("429") << "error" << 429 << "PENDING" << 60 << 429;
        QTest::newRow("no answer") << "drop" << 0 << "PENDING" << 60 << 0;
        QTest::newRow("disabled") << "disabled" << 0 << "PENDING" << 60 << 403;
        QTest::newRow("400") << "error" << 400 << "FAILED" << -1 << 400;
        QTest::newRow("404") << "error" << 404 << "FAILED" << -1 << 404;
    }
    void transactionAnswers() {
        QFETCH(QString, mode);
        QFETCH(int, status);
        QFETCH(QString, booked);
        QFETCH(int, delaySec);
        QFETCH(int, respStatus);
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        const QDateTime now = QDateTime::currentDateTime().addSecs(1);
        link.cardbo->transactionQueue().setClock([now]() { return now; });
        if (mode == "normal")
            QVERIFY(link.sim.control(command("transaction", {{"status", status}})));
        else
            QVERIFY(link.sim.setMode(mode, "transaction", status));

        link.cardbo->sendTransaction(transaction("t1"));
        QTRY_COMPARE_WITH_TIMEOUT(txRow(link.dbFile(), "t1").value(2).toInt(), 1, RowMsec);
        const QVariantList row = txRow(link.dbFile(), "t1");
        QCOMPARE(row[0].toString(), booked);
        QCOMPARE(row[1].toString(), delaySec < 0 ? QString() : now.addSecs(delaySec).toString(Qt::ISODate));
        QCOMPARE(row[3].toInt(), respStatus);
        const QJsonObject sent = link.sim.requests("/transaction").first().value("body").toObject();
        QCOMPARE(sent.value("transactionUid").toString(), QStringLiteral("t1"));
        QCOMPARE(sent.value("type").toString(), QStringLiteral("ISSUANCE"));
        QCOMPARE(link.cardbo->state() == CardBO::Disabled, mode == "disabled");
        // A connection closed without an answer is tried again by the network stack itself.
        if (mode != "drop")
            QCOMPARE(link.sim.requests("/transaction").size(), 1);
    }

    void backOfficeDownThenBack() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        QDateTime now = QDateTime::currentDateTime().addSecs(1);
        link.cardbo->transactionQueue().setClock([&now]() { return now; });
        QVERIFY(link.sim.setMode("error", "transaction", 503, 4));
        link.cardbo->sendTransaction(transaction("t1"));
        for (int attempt = 1; attempt <= 4; ++attempt) {
            QTRY_COMPARE_WITH_TIMEOUT(txRow(link.dbFile(), "t1").value(2).toInt(), attempt, RowMsec);
            now = now.addSecs(attempt <= 3 ? 60 : 900);
            link.cardbo->processPendingTransactions();
        }
        QTRY_COMPARE_WITH_TIMEOUT(txRow(link.dbFile(), "t1").value(0).toString(), QStringLiteral("OK"),
                                  RowMsec);
        QCOMPARE(txRow(link.dbFile(), "t1").value(2).toInt(), 5);
        QCOMPARE(link.sim.requests("/transaction").size(), 5);
    }

    // The database refuses the insert or the booking (a trigger): the transaction is
    // delivered once, and the queue runs no pass by itself meanwhile.
    void refusingDatabase_data() {
        QTest::addColumn<QString>("trigger");
        QTest::newRow("insert") << "BEFORE INSERT";
        QTest::newRow("update") << "BEFORE UPDATE";
    }
    void refusingDatabase() {
        QFETCH(QString, trigger);
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        QVERIFY(sql(link.dbFile(), QStringLiteral("CREATE TRIGGER refuse %1 ON Transactions BEGIN SELECT "
                                                  "RAISE(ABORT, 'disk full'); END")
                                       .arg(trigger)));
        LogCapture log;
        link.cardbo->sendTransaction(transaction("t1"));
        QTRY_COMPARE_WITH_TIMEOUT(log.containing("Transaction sent successfully : t1 ").size(), 1, RowMsec);
        // Two passes later (the timer's), still one request.
        link.cardbo->processPendingTransactions();
        link.cardbo->processPendingTransactions();
        QCOMPARE(link.sim.requests("/transaction").size(), 1);
        QCOMPARE(link.cardbo->transactionQueue().heldCount(), 1);

        QVERIFY(sql(link.dbFile(), "DROP TRIGGER refuse"));
        link.cardbo->processPendingTransactions();
        QCOMPARE(txRow(link.dbFile(), "t1").value(0).toString(), QStringLiteral("OK"));
        QCOMPARE(link.cardbo->transactionQueue().heldCount(), 0);
        QCOMPARE(link.sim.requests("/transaction").size(), 1);
    }

    // Every request fails at once: each next pass runs on the next turn of the event
    // loop, not inside the previous one, so no backlog can exhaust the stack. A pass
    // run inside the one before would book the whole backlog before the first call
    // returns; a few rows show that as well as thousands, whatever the disk's pace.
    void backlogWithInvalidUrl() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        // The store refuses an address that does not parse; an override is not checked.
        link.config->addOverrides({{"card-bo/url", "https://[::1"}});
        const int backlog = 3;
        QVERIFY(sql(
            link.dbFile(),
            QStringLiteral("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1) "
                           "INSERT INTO Transactions (type, uuid, timestamp, deviceSerial, cardUid, "
                           "vezarDbId, errorDetails, sendSchedDate, sendStatus, sendAttempts, respStatus) "
                           "SELECT 'SCAN', 'b' || x, ?, 'SN-1', 'CARD', '0', '', ?, 'PENDING', 0, 0 FROM n")
                .arg(backlog),
            {QDateTime::currentDateTime().toString(Qt::ISODate),
             QDateTime::currentDateTime().addSecs(-60).toString(Qt::ISODate)}));
        const auto attempted = [&link]() {
            return rows(link.dbFile(), "SELECT COUNT(*) FROM Transactions WHERE sendAttempts = 1")[0][0]
                .toInt();
        };

        link.cardbo->processPendingTransactions();
        QVERIFY2(attempted() <= 1, "the passes ran inside one another");

        QTRY_COMPARE_WITH_TIMEOUT(attempted(), backlog, Timeouts::Round);
        QCOMPARE(link.db().transCount("PENDING"), backlog);
    }

    void scheduledFarAheadAfterClockPutBack() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        QVERIFY(link.db().transAdd(transaction("t1")));
        QVERIFY(sql(link.dbFile(), "UPDATE Transactions SET sendSchedDate = ?",
                    {QDateTime::currentDateTime().addDays(30).toString(Qt::ISODate)}));
        link.cardbo->processPendingTransactions();
        QTRY_COMPARE_WITH_TIMEOUT(txRow(link.dbFile(), "t1").value(0).toString(), QStringLiteral("OK"),
                                  RowMsec);
    }

    void rebuiltOnTheSameDatabase() {
        Link link(mSim, mCerts);
        QVERIFY(link.start());
        QVERIFY(link.online());
        QVERIFY(link.sim.setMode("drop", "transaction"));
        link.cardbo->sendTransaction(transaction("t1"));
        link.cardbo->sendTransaction(transaction("t2"));
        QTRY_COMPARE_WITH_TIMEOUT(txRow(link.dbFile(), "t1").value(2).toInt(), 1, RowMsec);
        QTRY_COMPARE_WITH_TIMEOUT(txRow(link.dbFile(), "t2").value(2).toInt(), 1, RowMsec);
        link.cardbo = nullptr;
        link.terminal.reset();

        QVERIFY(link.sim.setMode("normal"));
        link.build();
        link.cardbo->transactionQueue().setClock([]() { return QDateTime::currentDateTime().addSecs(61); });
        link.cardbo->processPendingTransactions();
        QTRY_COMPARE_WITH_TIMEOUT(txRow(link.dbFile(), "t1").value(0).toString(), QStringLiteral("OK"),
                                  RowMsec);
        QTRY_COMPARE_WITH_TIMEOUT(txRow(link.dbFile(), "t2").value(0).toString(), QStringLiteral("OK"),
                                  RowMsec);
        QCOMPARE(txRow(link.dbFile(), "t1").value(2).toInt(), 2);
    }
};

QTEST_MAIN(TestCardBO)
#include "tst_cardbo.moc"

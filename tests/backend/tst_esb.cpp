// The service-bus client against the simulated bus (sim/esb.py) over HTTP: the
// heartbeat and link state, the passage calls with their answers and failures,
// the equipment lookup, and the credentials.

#include "EsbSim.h"
#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "backend/ESB.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Outcome.h"
#include "common/Timeouts.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Backend::ESB;

namespace {

// Long enough that only the test's own changes bring a heartbeat.
const std::chrono::hours NoStartHeartbeat(1);

const QString VersionPath = QStringLiteral("/app/version");
const QString PermissionPath = QStringLiteral("/integration/internal/cardReader/request");
const QString FrontPath = QStringLiteral("/integration/internal/cardReader/truckAlprFront");
const QString BackPath = QStringLiteral("/integration/internal/cardReader/truckAlprBack");
const QString LookupUser = QStringLiteral("cmnreferencedataapiuser");
const QString LookupPassword = QStringLiteral("tralvimoquesperdanoxiulbert");

QJsonObject object(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

// How long the client waits for the simulator's answer: short in the rows where
// it does not answer, which are about that wait; in the others as long as a
// loaded machine may keep the Python server from answering (the test waits a
// round for what follows).
int answerMsec(const QString& mode) {
    return mode == QLatin1String("hold") ? 500 : Timeouts::Prompt;
}

ESB::PermissionResp failedPermission() {
    return {QStringLiteral("ERROR"), QStringLiteral("Communication error"), true};
}

} // namespace

class TestEsb : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(mBroker.start());
        mSim = std::make_unique<EsbSim>(mBroker);
        QVERIFY(mSim->start());
    }

    void init() {
        QVERIFY(mSim->reset());
        mSim->clearRequests();
        mDir = std::make_unique<QTemporaryDir>();
        QVERIFY(mDir->isValid());
        mConfig = std::make_unique<Config>(mDir->filePath(QStringLiteral("gui.conf")), configDefaults());
        mLog = std::make_unique<LogCapture>();
    }

    void cleanup() {
        mEsb.reset();
        mLog.reset();
        mConfig.reset();
        mDir.reset();
    }

    void firstHeartbeat_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<ESB::State>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("line");

        QTest::newRow("default empty url")
            << QString() << ESB::Stopped << "Invalid URL"
            << "[Backend::ESB] State changed : (3) Stopped (reason=Invalid URL)";
        QTest::newRow("malformed url") << "http://bad host/" << ESB::Stopped << "Invalid URL"
                                       << "[Backend::ESB] State changed : (3) Stopped (reason=Invalid URL)";
        QTest::newRow("the bus") << "SIM" << ESB::Online << QString()
                                 << "[Backend::ESB] State changed : (1) Online";
    }

    // The first heartbeat comes only after the start delay; until then the state is Init.
    void firstHeartbeat() {
        QFETCH(QString, url);
        QFETCH(ESB::State, state);
        QFETCH(QString, reason);
        QFETCH(QString, line);

        mConfig->set(QStringLiteral("esb/url"), url == QLatin1String("SIM") ? mSim->url() : url);
        mEsb = std::make_unique<ESB>(*mConfig, std::chrono::milliseconds(200));
        QSignalSpy stateChanged(mEsb.get(), &ESB::stateChanged);
        QCOMPARE(mEsb->state(), ESB::Init);
        QCOMPARE(ESB::stateToStr(mEsb->state()), QStringLiteral("Init"));

        QTRY_COMPARE(mEsb->state(), state);
        QCOMPARE(mEsb->reason(), reason);
        QCOMPARE(stateChanged.count(), 1);
        QCOMPARE(mLog->count(QtInfoMsg, line), 1);
        QCOMPARE(mSim->requests(VersionPath).size(), state == ESB::Online ? 1 : 0);
    }

    // The bus grants the exit: certificate checks switched off are said at start.
    void certificateChecksOffWarned_data() {
        QTest::addColumn<bool>("ignoreSslErrors");
        QTest::newRow("off (the default)") << true;
        QTest::newRow("on") << false;
    }

    void certificateChecksOffWarned() {
        QFETCH(bool, ignoreSslErrors);
        mConfig->set(QStringLiteral("esb/ignoreSslErrors"), ignoreSslErrors);
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        QCOMPARE(mLog->count(QtWarningMsg,
                             "[Backend::ESB] WARN: Certificate checks are off ('esb/ignoreSslErrors' is "
                             "true): the service bus's identity is not verified"),
                 ignoreSslErrors ? 1 : 0);
    }

    // Passage calls before the first heartbeat carry the client's headers.
    void callsBeforeFirstHeartbeat() {
        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);

        const auto outcome = watch(mEsb->sendAlprFront(ESB::TruckAlprFront()));
        QTRY_VERIFY(outcome->settled);
        QVERIFY(outcome->resolved);
        QCOMPARE(mEsb->state(), ESB::Init);

        const QList<QJsonObject> requests = mSim->requests();
        QCOMPARE(requests.size(), 1);
        const QJsonObject headers = requests.first().value("headers").toObject();
        QCOMPARE(headers.value("Content-Type").toString(), QStringLiteral("application/json"));
        QCOMPARE(headers.value("User-Agent").toString(), QStringLiteral("vovu/terminal"));
    }

    void configChange_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("heartbeat");

        QTest::newRow("esb/url") << "esb/url" << QVariant() << true;
        QTest::newRow("esb/hbIntervalSec") << "esb/hbIntervalSec" << QVariant(120) << true;
        QTest::newRow("esb/ignoreSslErrors") << "esb/ignoreSslErrors" << QVariant(false) << true;
        QTest::newRow("local/url") << "local/url" << QVariant("http://127.0.0.1:1/") << false;
        QTest::newRow("card-bo/hbIntervalSec") << "card-bo/hbIntervalSec" << QVariant(30) << false;
    }

    // A change of the esb group applies the settings and sends a heartbeat inside
    // the change; other groups are none of the client's business.
    void configChange() {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(bool, heartbeat);

        if (key != QLatin1String("esb/url"))
            mConfig->set(QStringLiteral("esb/url"), mSim->url());
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        mLog->clear();

        mConfig->set(key, key == QLatin1String("esb/url") ? QVariant(mSim->url()) : value);
        QCOMPARE(mLog->count(QtWarningMsg, "[Backend::ESB] WARN: Configuration changed. Applying."),
                 heartbeat ? 1 : 0);
        QCOMPARE(mLog->count(QtInfoMsg, "[Backend::ESB] Sending ESB GET request"), heartbeat ? 1 : 0);
        if (heartbeat)
            QTRY_COMPARE(mEsb->state(), ESB::Online);
        else
            QCOMPARE(mEsb->state(), ESB::Init);
    }

    // Online with the bus's version and the time of the answer; a repeated answer
    // only moves the time of the last contact.
    void onlineAndVersion() {
        QVERIFY(mSim->setAnswer("version", object(R"({"Deployed Version": "1.2"})")));
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        QSignalSpy versionChanged(mEsb.get(), &ESB::versionChanged);
        QSignalSpy stateChanged(mEsb.get(), &ESB::stateChanged);
        QSignalSpy lastCommsChanged(mEsb.get(), &ESB::lastCommsChanged);

        const QDateTime before = QDateTime::currentDateTime();
        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        QTRY_COMPARE(mEsb->state(), ESB::Online);
        QCOMPARE(mEsb->reason(), QString());
        QCOMPARE(mEsb->version(), QStringLiteral("1.2"));
        QVERIFY(mEsb->lastComms() >= before && mEsb->lastComms() <= QDateTime::currentDateTime());
        QCOMPARE(mLog->count(QtInfoMsg, "[Backend::ESB] State changed : (1) Online"), 1);
        QCOMPARE(mLog->count(QtInfoMsg, "[Backend::ESB] Received response : {\"Deployed Version\":\"1.2\"}"),
                 1);
        QCOMPARE(versionChanged.count(), 1);
        QCOMPARE(stateChanged.count(), 1);
        QCOMPARE(lastCommsChanged.count(), 1);

        const QDateTime first = mEsb->lastComms();
        QTRY_VERIFY(QDateTime::currentDateTime() > first);
        mConfig->set(QStringLiteral("esb/responseTimeoutMsec"), 4000);
        QTRY_COMPARE(lastCommsChanged.count(), 2);
        QVERIFY(mEsb->lastComms() > first);
        QCOMPARE(versionChanged.count(), 1);
        QCOMPARE(stateChanged.count(), 1);
        QCOMPARE(mLog->containing("State changed").size(), 1);
    }

    // An answer without a version is still an answer of the bus: Online, with the version
    // read as empty and the time of the answer.
    void versionMissing_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<QString>("received");

        const QJsonValue none(QJsonValue::Undefined);
        QTest::newRow("empty body") << "empty" << none << "{}";
        QTest::newRow("no version") << "normal" << QJsonValue(object(R"({"version": "1.3"})"))
                                    << R"({"version":"1.3"})";
        QTest::newRow("empty version")
            << "normal" << QJsonValue(object(R"({"Deployed Version": ""})")) << R"({"Deployed Version":""})";
    }
    void versionMissing() {
        QFETCH(QString, mode);
        QFETCH(QJsonValue, answer);
        QFETCH(QString, received);

        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        QTRY_COMPARE(mEsb->state(), ESB::Online);
        QCOMPARE(mEsb->version(), QStringLiteral("1.0.0"));
        const QDateTime lastComms = mEsb->lastComms();
        QSignalSpy versionChanged(mEsb.get(), &ESB::versionChanged);
        QSignalSpy lastCommsChanged(mEsb.get(), &ESB::lastCommsChanged);
        mLog->clear();

        QVERIFY(mSim->setMode(mode, "version"));
        if (!answer.isUndefined())
            QVERIFY(mSim->setAnswer("version", answer));
        QTRY_VERIFY(QDateTime::currentDateTime() > lastComms);
        mConfig->set(QStringLiteral("esb/hbIntervalSec"), 30);
        QTRY_COMPARE(versionChanged.count(), 1);
        QCOMPARE(mEsb->version(), QString());
        QCOMPARE(mEsb->state(), ESB::Online);
        QCOMPARE(mEsb->reason(), QString());
        QTRY_COMPARE(lastCommsChanged.count(), 1);
        QVERIFY(mEsb->lastComms() > lastComms);
        QCOMPARE(mLog->count(QtInfoMsg, "[Backend::ESB] Received response : " + received), 1);
        QCOMPARE(mLog->containing("ERROR").size(), 0);
        QCOMPARE(mLog->containing("State changed").size(), 0);
    }

    void heartbeatFailures_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<QString>("line");

        const QJsonValue none(QJsonValue::Undefined);
        QTest::newRow("500")
            << "error" << none
            << "[Backend::ESB] ERROR: Operation failed : (500) {\"error\":\"Internal error\"}";
        QTest::newRow("time-out") << "hold" << none
                                  << "[HttpClient] ERROR: Request timed-out (timeout=500 msec). Aborting.";
        QTest::newRow("not JSON") << "not-json" << none
                                  << "[Backend::ESB] ERROR: Invalid response : (200) <html><body>Service "
                                     "bus</body></html>";
        QTest::newRow("version a number") << "normal" << QJsonValue(object(R"({"Deployed Version": 1.2})"))
                                          << "[Backend::ESB] ERROR: Invalid response : wrong type of "
                                             "Deployed Version in {\"Deployed Version\":1.2}";
        QTest::newRow("array")
            << "normal" << QJsonValue(QJsonArray{object(R"({"Deployed Version": "1.3"})")})
            << "[Backend::ESB] ERROR: Invalid response : (200) [{\"Deployed Version\":\"1.3\"}]";
    }

    // Any failed or unreadable answer is a failed heartbeat: Error, and the version
    // and the last contact of the last good answer stay.
    void heartbeatFailures() {
        QFETCH(QString, mode);
        QFETCH(QJsonValue, answer);
        QFETCH(QString, line);

        mConfig->set(QStringLiteral("esb/responseTimeoutMsec"), answerMsec(mode));
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        QTRY_COMPARE_WITH_TIMEOUT(mEsb->state(), ESB::Online, Timeouts::Round);
        const QDateTime lastComms = mEsb->lastComms();
        QSignalSpy versionChanged(mEsb.get(), &ESB::versionChanged);

        QVERIFY(mSim->setMode(mode, "version"));
        if (!answer.isUndefined())
            QVERIFY(mSim->setAnswer("version", answer));
        mConfig->set(QStringLiteral("esb/hbIntervalSec"), 30);
        QTRY_COMPARE_WITH_TIMEOUT(mEsb->state(), ESB::Error, Timeouts::Round);
        QCOMPARE(mEsb->reason(), QStringLiteral("Communication error"));
        QCOMPARE(mLog->count(line), 1);
        QCOMPARE(
            mLog->count(QtInfoMsg, "[Backend::ESB] State changed : (2) Error (reason=Communication error)"),
            1);
        QCOMPARE(mEsb->version(), QStringLiteral("1.0.0"));
        QCOMPARE(mEsb->lastComms(), lastComms);
        QCOMPARE(versionChanged.count(), 0);
    }

    // Each heartbeat follows the previous answer or failure by esb/hbIntervalSec.
    void heartbeatCycle() {
        mConfig->set(QStringLiteral("esb/hbIntervalSec"), 1);
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        QTRY_COMPARE(mEsb->state(), ESB::Online);

        QVERIFY(mSim->setMode("error", "version"));
        QTRY_COMPARE(mEsb->state(), ESB::Error);
        const int failed = mSim->requests(VersionPath).size();
        QVERIFY(mSim->setMode("normal", "version"));
        QTRY_COMPARE(mEsb->state(), ESB::Online);
        QCOMPARE(mSim->requests(VersionPath).size(), failed + 1);
    }

    // With an interval of 0 each heartbeat follows the previous answer at once.
    void heartbeatWithoutPause() {
        mConfig->set(QStringLiteral("esb/hbIntervalSec"), 0);
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        QTRY_VERIFY(mSim->requests(VersionPath).size() >= 5);
    }

    // Stopped ends the heartbeats: not even a valid address that appears without a
    // change notification brings one back. A change of the group does.
    void stoppedUntilChange() {
        mConfig->set(QStringLiteral("esb/hbIntervalSec"), 1);
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        QTRY_COMPARE(mEsb->state(), ESB::Online);

        // The next timed heartbeat finds no address.
        mConfig->addOverrides({{QStringLiteral("esb/url"), QStringLiteral("http://bad host/")}});
        QTRY_COMPARE(mEsb->state(), ESB::Stopped);
        QCOMPARE(mEsb->reason(), QStringLiteral("Invalid URL"));
        mConfig->addOverrides({{QStringLiteral("esb/url"), mSim->url()}});
        const auto ownHeartbeats = [this]() {
            int count = 0;
            for (const QJsonObject& request : mSim->requests(VersionPath))
                count += request.value("path").toString() == VersionPath ? 1 : 0;
            return count;
        };
        const int before = ownHeartbeats();

        // A witness with the same interval, started after the stop: by its third
        // heartbeat a stopped client's timer would have fired at least once.
        QTemporaryDir witnessDir;
        Config witnessConfig(witnessDir.filePath(QStringLiteral("gui.conf")), configDefaults());
        witnessConfig.set(QStringLiteral("esb/hbIntervalSec"), 1);
        witnessConfig.set(QStringLiteral("esb/url"), mSim->url(QStringLiteral("/witness")));
        ESB witness(witnessConfig, std::chrono::milliseconds(0));
        QTRY_COMPARE(mSim->requests(QStringLiteral("/witness") + VersionPath).size(), 3);
        QCOMPARE(ownHeartbeats(), before);
        QCOMPARE(mEsb->state(), ESB::Stopped);

        mConfig->set(QStringLiteral("esb/hbIntervalSec"), 2);
        QTRY_COMPARE(mEsb->state(), ESB::Online);
    }

    void permission_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("descr");
        QTest::addColumn<bool>("cardReturn");

        const auto answer = [](const QByteArray& json) {
            return QJsonValue(object(json));
        };
        const QJsonValue none(QJsonValue::Undefined);
        const ESB::PermissionResp failed = failedPermission();

        QTest::newRow("granted, card back")
            << "normal" << answer(R"({"code": "OPEN", "descr": "", "cardReturn": true})") << true << "OPEN"
            << "" << true;
        QTest::newRow("granted, card kept")
            << "normal" << answer(R"({"code": "OPEN", "descr": "Exit granted", "cardReturn": false})") << true
            << "OPEN"
            << "Exit granted" << false;
        QTest::newRow("granted, null description, no flag")
            << "normal" << answer(R"({"code": "OPEN", "descr": null})") << true << "OPEN"
            << "" << false;
        QTest::newRow("open in lower case")
            << "normal" << answer(R"({"code": "open", "descr": "x", "cardReturn": true})") << false << "open"
            << "x" << true;
        QTest::newRow("refused")
            << "normal" << answer(R"({"code": "NO_BOOKING", "descr": "No booking", "cardReturn": true})")
            << false << "NO_BOOKING"
            << "No booking" << true;
        QTest::newRow("no code") << "normal" << answer(R"({"descr": "Unknown card"})") << false << ""
                                 << "Unknown card" << false;
        QTest::newRow("empty body") << "empty" << none << false << ""
                                    << "" << false;
        QTest::newRow("500") << "error" << none << false << failed.code << failed.descr << failed.cardReturn;
        QTest::newRow("time-out") << "hold" << none << false << failed.code << failed.descr
                                  << failed.cardReturn;
        QTest::newRow("not JSON") << "not-json" << none << false << failed.code << failed.descr
                                  << failed.cardReturn;
        QTest::newRow("wrong types") << "wrong-types" << none << false << failed.code << failed.descr
                                     << failed.cardReturn;
        QTest::newRow("open with a textual flag")
            << "normal" << answer(R"({"code": "OPEN", "descr": "", "cardReturn": "true"})") << false
            << failed.code << failed.descr << failed.cardReturn;
        QTest::newRow("numeric code")
            << "normal" << answer(R"({"code": 1, "descr": "", "cardReturn": false})") << false << failed.code
            << failed.descr << failed.cardReturn;
    }

    // Granted only for "OPEN"; a failed or garbled answer is a communication error
    // that hands the card back. The record goes out on the signal as well.
    void permission() {
        QFETCH(QString, mode);
        QFETCH(QJsonValue, answer);
        QFETCH(bool, granted);
        QFETCH(QString, code);
        QFETCH(QString, descr);
        QFETCH(bool, cardReturn);

        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        mConfig->set(QStringLiteral("esb/responseTimeoutMsec"), answerMsec(mode));
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        QSignalSpy responses(mEsb.get(), &ESB::permissionResponse);
        QVERIFY(mSim->setMode(mode, "permission"));
        if (!answer.isUndefined())
            QVERIFY(mSim->setAnswer("permission", answer));

        const ESB::PermissionReq req{QDateTime(QDate(2024, 5, 1), QTime(11, 45, 10), Qt::UTC),
                                     QStringLiteral("DEV-7"), QStringLiteral("CARD-42")};
        const auto outcome = watch(mEsb->permissionRequest(req));
        QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, Timeouts::Round);
        QCOMPARE(outcome->resolved, granted);
        QCOMPARE(outcome->value.code, code);
        QCOMPARE(outcome->value.descr, descr);
        QCOMPARE(outcome->value.cardReturn, cardReturn);
        QCOMPARE(responses.count(), 1);
        const auto signalled = responses.first().first().value<ESB::PermissionResp>();
        QCOMPARE(signalled.code, code);
        QCOMPARE(signalled.cardReturn, cardReturn);
        QCOMPARE(mEsb->state(), ESB::Init);

        const QList<QJsonObject> requests = mSim->requests(PermissionPath);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().value("method").toString(), QStringLiteral("POST"));
        QCOMPARE(
            requests.first().value("body").toObject(),
            object(R"({"cardId": "CARD-42", "cardReaderId": "DEV-7", "timestamp": "2024-05-01T11:45:10Z"})"));
    }

    void cameraData_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<QString>("text");

        const QJsonValue none(QJsonValue::Undefined);
        for (const QString& call : {QStringLiteral("front"), QStringLiteral("back")}) {
            const auto name = [&call](const char* text) {
                return (call + text).toUtf8();
            };
            QTest::newRow(name(", event id").constData())
                << call << "normal" << QJsonValue(object(R"({"eventId": "E-17"})")) << true << "E-17";
            QTest::newRow(name(", no event id").constData())
                << call << "normal" << QJsonValue(QJsonObject()) << true << "";
            QTest::newRow(name(", null event id").constData())
                << call << "normal" << QJsonValue(object(R"({"eventId": null})")) << true << "";
            QTest::newRow(name(", empty body").constData()) << call << "empty" << none << true << "";
            QTest::newRow(name(", numeric event id").constData())
                << call << "normal" << QJsonValue(object(R"({"eventId": 17})")) << false
                << "Invalid response";
            QTest::newRow(name(", 500 with error text").constData())
                << call << "error" << none << false << "Internal error";
            // "*": a reason of the client's own, whatever its words.
            QTest::newRow(name(", not JSON").constData())
                << call << "not-json" << none << false << "Invalid response";
            QTest::newRow(name(", time-out").constData()) << call << "hold" << none << false << "*";
        }
    }

    // The event id of the answer, or the error text of a failed one.
    void cameraData() {
        QFETCH(QString, call);
        QFETCH(QString, mode);
        QFETCH(QJsonValue, answer);
        QFETCH(bool, delivered);
        QFETCH(QString, text);

        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        mConfig->set(QStringLiteral("esb/responseTimeoutMsec"), answerMsec(mode));
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        QVERIFY(mSim->setMode(mode, call));
        if (!answer.isUndefined())
            QVERIFY(mSim->setAnswer(call, answer));

        const bool front = call == QLatin1String("front");
        const auto outcome = watch(front ? mEsb->sendAlprFront(ESB::TruckAlprFront())
                                         : mEsb->sendAlprBack(ESB::TruckAlprBack()));
        QTRY_VERIFY_WITH_TIMEOUT(outcome->settled, Timeouts::Round);
        QCOMPARE(outcome->resolved, delivered);
        if (text == QLatin1String("*"))
            QVERIFY2(outcome->value.startsWith(QLatin1String("(")), qPrintable(outcome->value));
        else
            QCOMPARE(outcome->value, text);
        QCOMPARE(mLog->count(QtInfoMsg, front ? "[Backend::ESB] Sending 'Truck ALPR Front' data"
                                              : "[Backend::ESB] Sending 'Truck ALPR Back' data"),
                 1);
        QCOMPARE(mSim->requests(front ? FrontPath : BackPath).size(), 1);
    }

    // What the bus receives of a passage, with the markers sent as null.
    void cameraDataOnTheWire() {
        mConfig->set(QStringLiteral("esb/url"), mSim->url(QStringLiteral("/bus/")));
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        const QDateTime start(QDate(2024, 5, 1), QTime(13, 45, 10), Qt::OffsetFromUTC, 7200);

        ESB::TruckAlprFront front;
        front.timestamp = start;
        front.cardReaderId = "DEV-7";
        front.alprId = "101";
        front.cardId = "CARD-42";
        front.frontPlateNumber = "NONE";
        front.vehicleType = "truck";
        front.confidence = 0;
        front.frontImages = QStringList{"crop", "scene"};
        front.countryCode = "UNK";
        ESB::TruckAlprBack back;
        back.timestamp = start;
        back.backAlprId = "102";
        back.sideCcr1 = "103";
        back.backPlateNumber = "IKA1234";
        back.confidence = 88;
        back.containerISOCode = "NONE";
        back.countryCode = "GR";
        back.adrPlate = "NONE";

        const auto frontSent = watch(mEsb->sendAlprFront(front));
        const auto backSent = watch(mEsb->sendAlprBack(back));
        QTRY_VERIFY(frontSent->resolved && backSent->resolved);

        const QList<QJsonObject> fronts = mSim->requests(FrontPath);
        QCOMPARE(fronts.size(), 1);
        QCOMPARE(fronts.first().value("path").toString(), QStringLiteral("/bus") + FrontPath);
        QCOMPARE(fronts.first().value("body").toObject(), object(R"({
            "adrPlate": null, "adrPlateImage": null, "alprId": "101", "cardId": "CARD-42", "cardReaderId": "DEV-7",
            "confidence": 0, "countryCode": null, "frontImages": ["crop", "scene"], "frontPlateNumber": null,
            "timestamp": "2024-05-01T11:45:10Z", "vehicleBrand": null, "vehicleColour": null,
            "vehicleType": "truck"})"));
        const QList<QJsonObject> backs = mSim->requests(BackPath);
        QCOMPARE(backs.size(), 1);
        QCOMPARE(backs.first().value("body").toObject(), object(R"({
            "adrPlate": null, "adrPlateImage": null, "backAlprId": "102", "backImages": [],
            "backPlateNumber": "IKA1234", "cardId": null, "cardReaderId": null, "confidence": 88,
            "containerISOCode": null, "containerImages": [], "countryCode": "GR", "sideCcr1": "103",
            "sideCcr2": null, "timestamp": "2024-05-01T11:45:10Z", "vehicleBrand": null, "vehicleColour": null,
            "vehicleType": null})"));
    }

    void lookup_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("userInfo");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");

        const QString path = QStringLiteral("/cmnreferencedata/equipment-lookup/alpr/17/weighing");
        QTest::newRow("plain") << "/" << QString() << "17" << path << QString();
        QTest::newRow("base path replaced, query kept")
            << "/bus?site=pir" << QString() << "17" << path << "site=pir";
        QTest::newRow("credentials of the url replaced") << "/bus"
                                                         << "gate:pw"
                                                         << "17" << path << QString();
        QTest::newRow("id kept in one segment")
            << "/" << QString() << "../a/b"
            << "/cmnreferencedata/equipment-lookup/alpr/..%2Fa%2Fb/weighing" << QString();
    }

    // The lookup replaces the configured path, keeps the query, and answers the
    // bus's challenge with the reference-data API's own account, whose name and
    // password never reach the log.
    void lookup() {
        QFETCH(QString, base);
        QFETCH(QString, userInfo);
        QFETCH(QString, id);
        QFETCH(QString, path);
        QFETCH(QString, query);

        mConfig->set(QStringLiteral("esb/url"), mSim->url(base, userInfo));
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);

        const auto outcome = watch(mEsb->equipmentLookupByAlprId(id));
        QTRY_VERIFY(outcome->settled);
        QVERIFY(outcome->resolved);
        QCOMPARE(outcome->value.weighingId, QStringLiteral("SCALE-01"));
        QCOMPARE(outcome->value.localServerIp, QStringLiteral("127.0.0.1"));

        const QList<QJsonObject> requests = mSim->requests(QStringLiteral("/weighing"));
        QVERIFY(!requests.isEmpty());
        for (const QJsonObject& request : requests) {
            QCOMPARE(request.value("method").toString(), QStringLiteral("GET"));
            QCOMPARE(request.value("path").toString(), path);
            QCOMPARE(request.value("query").toString(), query);
        }
        QCOMPARE(requests.last().value("user").toString(), LookupUser);
        QVERIFY(mLog->containing(LookupUser).isEmpty());
        QVERIFY(mLog->containing(LookupPassword).isEmpty());
    }

    void lookupFailures_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QJsonValue>("answer");

        const QJsonValue none(QJsonValue::Undefined);
        QTest::newRow("500") << "error" << none;
        QTest::newRow("not JSON") << "not-json" << none;
        QTest::newRow("empty body") << "empty" << none;
        QTest::newRow("numeric scale")
            << "normal" << QJsonValue(object(R"({"weighingId": 4, "localServerIp": "10.1.1.4"})"));
        QTest::newRow("no address") << "normal" << QJsonValue(object(R"({"weighingId": "SCALE-04"})"));
        QTest::newRow("empty scale") << "normal"
                                     << QJsonValue(
                                            object(R"({"weighingId": "", "localServerIp": "10.1.1.4"})"));
    }

    // No scale and address from a failed or unreadable answer: the weighing
    // client keeps asking instead of writing empty settings.
    void lookupFailures() {
        QFETCH(QString, mode);
        QFETCH(QJsonValue, answer);

        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        QVERIFY(mSim->setMode(mode, "lookup"));
        if (!answer.isUndefined())
            QVERIFY(mSim->setAnswer("lookup", answer));

        const auto outcome = watch(mEsb->equipmentLookupByAlprId("17"));
        QTRY_VERIFY(outcome->settled);
        QVERIFY(!outcome->resolved);
        QCOMPARE(outcome->value.weighingId, QString());
        QCOMPARE(outcome->value.localServerIp, QString());
    }

    // Without a valid address the lookup fails at once, with nothing sent.
    void lookupWithoutAddress() {
        mConfig->set(QStringLiteral("esb/url"), QStringLiteral("http://bad host/"));
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);

        const auto outcome = watch(mEsb->equipmentLookupByAlprId("17"));
        QVERIFY(outcome->settled);
        QVERIFY(!outcome->resolved);
        QCOMPARE(mLog->count(QtWarningMsg,
                             "[Backend::ESB] WARN: Invalid ESB url. Cannot perform equipment lookup"),
                 1);
        QVERIFY(mSim->requests().isEmpty());
    }

    // A bus behind Basic authentication gets the credentials of esb/url when it asks
    // for them, the lookup its own account on the same connection; neither shows in
    // the log.
    void credentials() {
        EsbSim sim(mBroker);
        QVERIFY(sim.start({QStringLiteral("--auth"), QStringLiteral("gate-user:s3cr%t pw")}));
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);

        QSignalSpy lastComms(mEsb.get(), &ESB::lastCommsChanged);
        mConfig->set(QStringLiteral("esb/url"),
                     sim.url(QString(), QStringLiteral("gate-user:s3cr%25t%20pw")));
        QTRY_COMPARE(mEsb->state(), ESB::Online);
        const auto lookup = watch(mEsb->equipmentLookupByAlprId("17"));
        QTRY_VERIFY(lookup->settled);
        QVERIFY(lookup->resolved);
        const auto front = watch(mEsb->sendAlprFront(ESB::TruckAlprFront()));
        QTRY_VERIFY(front->settled);
        QVERIFY(front->resolved);
        mConfig->set(QStringLiteral("esb/hbIntervalSec"), 30);
        QTRY_COMPARE(lastComms.count(), 2);
        QCOMPARE(mEsb->state(), ESB::Online);
        QCOMPARE(sim.requests(VersionPath).last().value("user").toString(), QStringLiteral("gate-user"));
        QCOMPARE(sim.requests(QStringLiteral("/weighing")).last().value("user").toString(), LookupUser);
        QCOMPARE(sim.requests(FrontPath).last().value("user").toString(), QStringLiteral("gate-user"));

        // Refused or missing credentials end in a failure, not in a loop of attempts.
        for (const QString& userInfo : {QStringLiteral("gate-user:badpass"), QString()}) {
            mEsb.reset();
            const int failures = mLog->containing("ERROR: Operation failed : (401)").size();
            mConfig->set(QStringLiteral("esb/url"), sim.url(QString(), userInfo));
            mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
            mConfig->set(QStringLiteral("esb/hbIntervalSec"), userInfo.isEmpty() ? 61 : 62);
            QTRY_COMPARE(mEsb->state(), ESB::Error);
            QCOMPARE(mLog->containing("ERROR: Operation failed : (401)").size(), failures + 1);
        }

        for (const QString& secret :
             {QStringLiteral("gate-user"), QStringLiteral("s3cr"), QStringLiteral("badpass")})
            QVERIFY2(mLog->containing(secret).isEmpty(), qPrintable(mLog->containing(secret).join('\n')));
    }

    // A malformed address with credentials fails as such, without showing them.
    void malformedUrlWithCredentials() {
        // The store refuses it; a command-line override is not checked.
        mConfig->addOverrides(
            {{QStringLiteral("esb/url"), QStringLiteral("http://gate-user:s3cret@bad host/")}});
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);

        const auto outcome = watch(mEsb->permissionRequest(ESB::PermissionReq()));
        QTRY_VERIFY(outcome->settled);
        QCOMPARE(outcome->value.code, QStringLiteral("ERROR"));
        QCOMPARE(mLog->count(QtCriticalMsg, "[Backend::ESB] ERROR: Operation failed : (0) Invalid URL"), 1);
        QVERIFY(mLog->containing("s3cret").isEmpty());
        QVERIFY(mLog->containing("gate-user").isEmpty());
    }

    void badSettings_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("line");

        QTest::newRow("negative interval")
            << "esb/hbIntervalSec" << QVariant(-5)
            << "[Backend::ESB] ERROR: Invalid esb/hbIntervalSec : -5. Using 60";
        QTest::newRow("interval too long for a timer")
            << "esb/hbIntervalSec" << QVariant(3000000)
            << "[Backend::ESB] ERROR: Invalid esb/hbIntervalSec : 3000000. Using 60";
        QTest::newRow("interval not a number")
            << "esb/hbIntervalSec" << QVariant("soon")
            << "[Backend::ESB] ERROR: Invalid esb/hbIntervalSec : soon. Using 60";
        QTest::newRow("no time-out")
            << "esb/responseTimeoutMsec" << QVariant(0)
            << "[Backend::ESB] ERROR: Invalid esb/responseTimeoutMsec : 0. Using 5000";
    }

    // A setting that would stall or flood the heartbeat is logged and replaced by
    // its default.
    void badSettings() {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QString, line);

        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        mConfig->addOverrides({{key, value}});
        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        QTRY_COMPARE(mEsb->state(), ESB::Online);
        QVERIFY(mLog->count(QtCriticalMsg, line) >= 1);
    }

    // Without a usable time-out a bus that never answers still ends the heartbeat.
    void heldHeartbeatEndsWithoutTimeoutSetting() {
        mConfig->set(QStringLiteral("esb/responseTimeoutMsec"), -1);
        QVERIFY(mSim->setMode("hold", "version"));
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        QTRY_COMPARE_WITH_TIMEOUT(mEsb->state(), ESB::Error, 10000);
        QCOMPARE(mLog->count(QtCriticalMsg,
                             "[HttpClient] ERROR: Request timed-out (timeout=5000 msec). Aborting."),
                 1);
    }

    // Calls still under way end with the client, without calling back into it.
    void destroyedWithCallsPending() {
        QVERIFY(mSim->setMode("hold"));
        mConfig->set(QStringLiteral("esb/url"), mSim->url());
        mEsb = std::make_unique<ESB>(*mConfig, NoStartHeartbeat);
        const auto permission = watch(mEsb->permissionRequest(ESB::PermissionReq()));
        const auto lookup = watch(mEsb->equipmentLookupByAlprId("17"));
        // The lookup is held once it came back with the credentials the bus asked for.
        const auto held = [this]() {
            const QList<QJsonObject> lookups = mSim->requests(QStringLiteral("/weighing"));
            return !mSim->requests(PermissionPath).isEmpty() && !lookups.isEmpty() &&
                   lookups.last().value("user").toString() == LookupUser;
        };
        QTRY_VERIFY(held());

        mEsb.reset();
        QCoreApplication::processEvents();
        QVERIFY(!permission->settled);
        QVERIFY(!lookup->settled);
    }

private:
    MosquittoBroker mBroker;
    std::unique_ptr<EsbSim> mSim;
    std::unique_ptr<QTemporaryDir> mDir;
    std::unique_ptr<Config> mConfig;
    std::unique_ptr<LogCapture> mLog;
    std::unique_ptr<ESB> mEsb;
};

QTEST_GUILESS_MAIN(TestEsb)
#include "tst_esb.moc"

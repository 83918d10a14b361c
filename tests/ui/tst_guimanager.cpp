#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "app/Logger.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Timeouts.h"
#include "terminal/Engine.h"
#include "terminal/TerminalFixture.h"
#include "transport/MqttMessage.h"
#include "ui/GUIManager.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

// What the card back office is sent for a command, as its client logs it.
QString commandStatus(const QString& id, const QString& command, bool result, const QString& error) {
    return QStringLiteral("[Backend::CardBO] Sending command status : id=%1 command=%2, result=%3, error=%4")
        .arg(id, command, result ? QStringLiteral("OK") : QStringLiteral("FAILED"), error);
}

// Short waits where a case is about what ends them, not about their length:
// a reboot's wait for the broker, and the exit's delay before the loop ends.
const int PowerHoldMsec = 500;
const QString PowerHoldError =
    QStringLiteral("Not sent: the broker was still away after the request waited 0.5 s");
// Long enough for the link to the broker to be back well before a request held
// for it is dropped.
const int PowerHoldForReturnMsec = 2000 + Timeouts::Prompt;
const int ShortExitDelayMsec = 100;

} // namespace

// A whole interface manager over a real terminal hub whose MQTT client never
// connects, with its settings, identity files, database and event log in a
// temporary directory of its own.
class TestGUIManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsInitializing();
    void firstEnglishLanguageLoadsButDoesNotInstall();
    void sameLanguageDoesNothing();
    void passageMessageFollowsLanguage_data();
    void passageMessageFollowsLanguage();
    void configPropertyWritesOnlyChanges();
    void logOnlyChangeReappliesLogger();
    void screenSaverColourLoggedAsWritten();
    void commandsAreAnswered_data();
    void commandsAreAnswered();
    void restartWaitsForPassageToEnd();
    void rebootHeldDuringPassage_data();
    void rebootHeldDuringPassage();
    void powerRequestAnsweredByItsFate_data();
    void powerRequestAnsweredByItsFate();
    void stopWaitsForPassageToEnd_data();
    void stopWaitsForPassageToEnd();
    void technicianFlagPublished();
    void exitRequestEndsLoopAfterDelay();
    void displayOffTimerFollowsOutOfOrder();
    void displayOffZeroLeavesTimerAlone();
    void displayOffLongestIntervalRuns();
    void loginStaysDuringTerminalError();
    void outOfOrderGivesItsReason_data();
    void outOfOrderGivesItsReason();
    void settingsSessionHoldsScreen();
    void passageResultGivesWayWhileLoggedIn_data();
    void passageResultGivesWayWhileLoggedIn();
    void passageScreenOutlastsIdleRequests_data();
    void passageScreenOutlastsIdleRequests();
    void refusedTestResultTimesOut_data();
    void refusedTestResultTimesOut();
    void endingBusyKeepsItsTimeout();
    void zoneOccupancyWhileIdle();

private:
    std::unique_ptr<TerminalFixture> mFixture;
    std::unique_ptr<GUIManager> mManager;
};

void TestGUIManager::initTestCase() {
    // The logger takes over the message output once; a capture made later sees every line.
    manager::Logger::instance();
    qRegisterMetaType<manager::MqttMessage>();
}

void TestGUIManager::init() {
    mFixture = std::make_unique<TerminalFixture>();
    QVERIFY(mFixture->isValid());
    // Nothing listens on the broker port: a broker that another program runs on
    // this machine must not feed the hub device states in the middle of a test.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const int port = closed.serverPort();
    closed.close();
    mFixture->config().set("mqtt/host", "127.0.0.1");
    mFixture->config().set("mqtt/port", port);
    // Keep this test's messages out of the machine's log.
    mFixture->config().addOverrides({{"log/syslog", false}});
    mManager = std::make_unique<GUIManager>(mFixture->config(), mFixture->dirPath() + "/events.ini");
}

void TestGUIManager::cleanup() {
    mManager.reset();
    QLocale::setDefault(QLocale::c());
    mFixture.reset();
}

void TestGUIManager::startsInitializing() {
    // "Busy" comes first; the terminal's first verdict at start then chooses the idle screen.
    QCOMPARE(mManager->terminal().state(), Terminal::Error);
    QCOMPARE(mManager->screen(), QString("OutOfOrder"));
    QCOMPARE(mManager->message(), QString("Initializing"));
    QCOMPARE(mManager->messageTr(), QString("Initializing"));
    QCOMPARE(mManager->language(), QString());
}

void TestGUIManager::firstEnglishLanguageLoadsButDoesNotInstall() {
    LogCapture capture;
    QSignalSpy changed(mManager.get(), &GUIManager::languageChanged);
    mManager->setLanguage("en_US");

    QVERIFY(!capture.containing("Loading translation file : ").isEmpty());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(mManager->language(), QString("en_US"));
    QCOMPARE(QLocale().name(), QString("en_US"));
    QCOMPARE(mFixture->config().get("gui/locale").toString(), QString("en_US"));
    QCOMPARE(QCoreApplication::translate("GUIManager", "Please wait"), QString("Please wait"));
}

void TestGUIManager::sameLanguageDoesNothing() {
    mManager->setLanguage("el_GR");
    QVERIFY(QCoreApplication::translate("GUIManager", "Please wait") != QString("Please wait"));

    LogCapture capture;
    QSignalSpy changed(mManager.get(), &GUIManager::languageChanged);
    QSignalSpy written(&mFixture->config(), &Config::configChanged);
    mManager->setLanguage("el_GR");
    QCOMPARE(changed.count(), 0);
    QCOMPARE(written.count(), 0);
    QVERIFY(capture.containing("Language changed").isEmpty());
}

void TestGUIManager::passageMessageFollowsLanguage_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("message");
    QTest::newRow("greek") << "el_GR" << QString::fromUtf8("Παρακαλώ παραλάβετε την κάρτα σας");
    QTest::newRow("english") << "en_IE"
                             << "Please collect your card";
}

void TestGUIManager::passageMessageFollowsLanguage() {
    QFETCH(QString, language);
    QFETCH(QString, message);
    mManager->setLanguage(language);
    mManager->terminal().session()->setState(Session::WaitCollect);
    QCOMPARE(mManager->screen(), QString("Success"));
    QCOMPARE(mManager->message(), message);
    QCOMPARE(mManager->messageTr(), QString("Please collect your card"));
}

void TestGUIManager::configPropertyWritesOnlyChanges() {
    Config& config = mFixture->config();
    QSignalSpy written(&config, &Config::configChanged);
    QSignalSpy changed(mManager.get(), &GUIManager::displayOffMinChanged);

    mManager->setDisplayOffMin(config.get("gui/displayOffMin").toInt());
    QCOMPARE(written.count(), 0);
    QCOMPARE(changed.count(), 0);

    mManager->setDisplayOffMin(7);
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.first().first().toMap(), QVariantMap({{"gui/displayOffMin", 7}}));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(mManager->displayOffMin(), 7);
}

void TestGUIManager::logOnlyChangeReappliesLogger() {
    LogCapture capture;
    QSignalSpy cursor(mManager.get(), &GUIManager::showCursorChanged);
    QSignalSpy language(mManager.get(), &GUIManager::languageChanged);
    mFixture->config().set("log/level", 1);
    QVERIFY(!QLoggingCategory::defaultCategory()->isInfoEnabled());
    QVERIFY(QLoggingCategory::defaultCategory()->isWarningEnabled());
    mFixture->config().set("log/level", 2);
    QVERIFY(QLoggingCategory::defaultCategory()->isInfoEnabled());
    QCOMPARE(capture.count("[GUIManager] Log configuration changed. Applying."), 1);
    QCOMPARE(cursor.count(), 0);
    QCOMPARE(language.count(), 0);
}

void TestGUIManager::screenSaverColourLoggedAsWritten() {
    LogCapture capture;
    QSignalSpy changed(mManager.get(), &GUIManager::screenSaverBgChanged);
    mFixture->config().set("gui/screenSaverBg", "navy");
    QCOMPARE(capture.count("[GUIManager] Screen-saver background changed : navy"), 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(mManager->screenSaverBg(), QColor("#000080"));
}

void TestGUIManager::commandsAreAnswered_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("boxCount");
    QTest::newRow("reset box") << "resetBox" << true << "" << 0;
    QTest::newRow("unknown") << "formatDisk" << false << "Unknown command" << 5;
    QTest::newRow("wrong case") << "resetbox" << false << "Unknown command" << 5;
}

void TestGUIManager::commandsAreAnswered() {
    QFETCH(QString, command);
    QFETCH(bool, result);
    QFETCH(QString, error);
    QFETCH(int, boxCount);
    StorageBox* box = mManager->terminal().storageBox();
    box->incrCount(5);
    QCOMPARE(box->count(), 5);

    LogCapture capture;
    emit mManager->terminal().cardBO()->commandReceived("42", command);
    QCOMPARE(capture.count(commandStatus("42", command, result, error)), 1);
    QCOMPARE(box->count(), boxCount);
}

void TestGUIManager::restartWaitsForPassageToEnd() {
    mManager->setExitDelayMsec(ShortExitDelayMsec);
    Session* session = mManager->terminal().session();
    session->setState(Session::Idle);
    // The driver has pressed: the passage holds the press and runs to its end.
    session->setButtonPressed(true);
    session->setState(Session::DataCollect);

    LogCapture capture;
    emit mManager->terminal().cardBO()->commandReceived("9", "applicationRestart");
    const QString answer = commandStatus("9", "applicationRestart", true, QString());
    QCOMPARE(capture.count(answer), 0);
    QVERIFY(mManager->message() != QString("Exiting"));
    // From here on no passage begins, and the status says why.
    QCOMPARE(mManager->terminal().guard().mayBeginPassage().reason, QString("terminal stopping"));
    QCOMPARE(mManager->terminal().state(), Terminal::Busy);
    QCOMPARE(mManager->terminal().reason(), Terminal::Stopping);

    session->setState(Session::PostExit);
    QCOMPARE(capture.count(answer), 0);

    session->setState(Session::Idle);
    QCOMPARE(capture.count(answer), 1);
    QCOMPARE(mManager->screen(), QString("Busy"));
    QCOMPARE(mManager->message(), QString("Exiting"));
    QCOMPARE(QGuiApplication::exec(), 0);
}

void TestGUIManager::rebootHeldDuringPassage_data() {
    QTest::addColumn<bool>("passageEnds");
    QTest::newRow("until the passage ends") << true;
    // The passage never ends: the hold runs out and the reboot goes ahead all the same.
    QTest::newRow("until the hold runs out") << false;
}

void TestGUIManager::rebootHeldDuringPassage() {
    QFETCH(bool, passageEnds);
    mManager->setCommandHoldMsec(passageEnds ? GUIManager::CommandHoldMsec : 300);
    Session* session = mManager->terminal().session();
    session->setState(Session::Idle);
    session->setState(Session::DataCollect);
    QSignalSpy rebooting(&mManager->inspector(), &manager::Inspector::systemRebootStarted);
    // No broker here: the reboot, once asked, is dropped and answered so.
    mManager->inspector().setPowerRequestHoldMsec(PowerHoldMsec);
    LogCapture capture;

    emit mManager->terminal().cardBO()->commandReceived("7", "systemReboot");
    const QString answer = commandStatus("7", "systemReboot", false, PowerHoldError);
    QCOMPARE(capture.count("[GUIManager] Holding command systemReboot until the passage ends"), 1);
    QCOMPARE(capture.count(answer), 0);
    QCOMPARE(rebooting.count(), 0);
    QVERIFY(mManager->messageTr() != QString("Rebooting"));

    if (passageEnds)
        session->setState(Session::Idle);
    QTRY_COMPARE_WITH_TIMEOUT(rebooting.count(), 1, Timeouts::Prompt);
    QCOMPARE(mManager->screen(), QString("Busy"));
    QCOMPARE(mManager->messageTr(), QString("Rebooting"));
    QTRY_COMPARE_WITH_TIMEOUT(capture.count(answer), 1, Timeouts::Round);
    // The drop ends the busy screen: with the reason, or with the screen of a
    // passage still under way, which a driver reads and a technician does not.
    if (passageEnds) {
        QCOMPARE(mManager->screen(), QString("NotSent"));
    } else {
        QVERIFY(mManager->screen() != QLatin1String("NotSent"));
        QVERIFY(mManager->messageTr() != QLatin1String("Rebooting"));
    }
    const QStringList ranOut = capture.containing("[GUIManager] WARN: Passage still in progress after ");
    QCOMPARE(ranOut.size(), passageEnds ? 0 : 1);
    if (passageEnds)
        return;

    // The passage itself is left as it was, and its end runs nothing a second time.
    QCOMPARE(session->state(), Session::DataCollect);
    session->setState(Session::Idle);
    QCOMPARE(rebooting.count(), 1);
    QCOMPARE(capture.count(answer), 1);
}

void TestGUIManager::powerRequestAnsweredByItsFate_data() {
    QTest::addColumn<QString>("asker");
    // "broker away", "broker there", "service offline" (the broker there,
    // the supervisor's retained status saying it is gone), "service gone
    // meanwhile" (the supervisor there when the link to the broker went down,
    // and its retained status saying it is gone once the link is back), or
    // "from the start, service there" and "from the start, service silent" (the
    // broker away since the program started, and the supervisor's retained
    // status, or none, on it when the link comes up for the first time).
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("error");
    QTest::newRow("back office, broker away") << "back office"
                                              << "broker away"
                                              << "the broker was still away after the request waited 0.5 s";
    QTest::newRow("back office, broker there") << "back office"
                                               << "broker there"
                                               << "";
    QTest::newRow("back office, service offline")
        << "back office"
        << "service offline"
        << "the device service was still offline after the request waited 0.5 s";
    QTest::newRow("back office, service gone meanwhile")
        << "back office"
        << "service gone meanwhile"
        << QStringLiteral("the device service was still offline after the request waited %1 s")
               .arg(PowerHoldForReturnMsec / 1000.0);
    QTest::newRow("back office, from the start, service there") << "back office"
                                                                << "from the start, service there"
                                                                << "";
    QTest::newRow("back office, from the start, service silent")
        << "back office"
        << "from the start, service silent"
        << QStringLiteral("the device service's status was still unknown after the request waited %1 s")
               .arg(PowerHoldForReturnMsec / 1000.0);
    // The menu's reboot crosses the same hold; it has no one to answer.
    QTest::newRow("menu, broker away") << "menu"
                                       << "broker away"
                                       << "the broker was still away after the request waited 0.5 s";
    QTest::newRow("menu, service offline")
        << "menu"
        << "service offline"
        << "the device service was still offline after the request waited 0.5 s";
}

// A reboot is answered once it has left, or failed once it has been dropped;
// never on receipt. One dropped ends the busy screen that announced it with
// the reason, not with the idle screen and no word.
void TestGUIManager::powerRequestAnsweredByItsFate() {
    QFETCH(QString, asker);
    QFETCH(QString, peer);
    QFETCH(QString, error);
    // The back office's first verdict (no key: not registered) changes the
    // terminal's state, and so its screen: it comes before the request, not
    // in the middle of its busy screen.
    QTRY_COMPARE_WITH_TIMEOUT(mManager->terminal().reason(), QString("Terminal not registered"),
                              Timeouts::Round);
    QCOMPARE(mManager->screen(), QString("InitPage"));
    // Its log lists what it was sent.
    MosquittoBroker broker{MosquittoBroker::Options{true, {}}};
    const QString topic = mFixture->config().get("topics/inspector").toString();
    manager::MqttClient service;
    const auto linkUp = [&] {
        mFixture->config().fromJson(
            QJsonObject{{"mqtt", QJsonObject{{"host", broker.host()}, {"port", int(broker.port())}}}});
        return QTest::qWaitFor([&] { return mManager->mqttClient().isConnected(); }, Timeouts::Round);
    };
    const bool fromTheStart = peer.startsWith("from the start");
    if (peer != "broker away" && !fromTheStart) {
        QVERIFY(broker.start());
        QVERIFY(linkUp());
    }
    const bool goneMeanwhile = peer == "service gone meanwhile";
    if (peer.startsWith("service")) {
        service.setPort(broker.port());
        service.setClientId(QStringLiteral("supervisor"));
        service.connect();
        QTRY_VERIFY_WITH_TIMEOUT(service.isConnected(), Timeouts::Round);
        const QString says = goneMeanwhile ? "online" : "offline";
        QVERIFY(service.publish(goneMeanwhile ? R"({"service":true})" : R"({"service":false})",
                                topic + "/status", 0, true));
        QTRY_COMPARE_WITH_TIMEOUT(mManager->inspector().status(), says, Timeouts::Round);
    }
    mManager->inspector().setPowerRequestHoldMsec(goneMeanwhile || fromTheStart ? PowerHoldForReturnMsec
                                                                                : PowerHoldMsec);
    if (goneMeanwhile) {
        mManager->mqttClient().disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(!mManager->mqttClient().isConnected(), Timeouts::Round);
    }
    LogCapture capture;

    if (asker == "menu")
        mManager->rebootRequest();
    else
        emit mManager->terminal().cardBO()->commandReceived("3", "systemReboot");
    QCOMPARE(mManager->screen(), QString("Busy"));
    QCOMPARE(mManager->messageTr(), QString("Rebooting"));
    const QStringList answers = capture.containing("[Backend::CardBO] Sending command status");
    QVERIFY2(answers.isEmpty(), qPrintable(answers.join('\n')));
    if (goneMeanwhile) {
        // The supervisor goes while the link is down (its will says so), and
        // the link comes back after the request was held for it.
        QTRY_COMPARE_WITH_TIMEOUT(capture.containing("[Inspector] ERROR: Could not send").size(), 1,
                                  Timeouts::Round);
        const auto taken = [&broker] {
            return broker.log().count("Received PUBLISH from supervisor (");
        };
        const int before = taken();
        QVERIFY(service.publish(R"({"service":false})", topic + "/status", 0, true));
        QTRY_VERIFY_WITH_TIMEOUT(taken() > before, Timeouts::Prompt);
        mManager->mqttClient().connect();
        QTRY_VERIFY_WITH_TIMEOUT(mManager->mqttClient().isConnected(), Timeouts::Prompt);
        QTRY_COMPARE_WITH_TIMEOUT(mManager->inspector().status(), QString("offline"), Timeouts::Round);
    }
    if (fromTheStart) {
        // The broker comes up after the request was held, with the supervisor's
        // word on it or none, and the link connects for the first time.
        QTRY_COMPARE_WITH_TIMEOUT(capture.containing("[Inspector] ERROR: Could not send").size(), 1,
                                  Timeouts::Round);
        QVERIFY(broker.start());
        if (peer.endsWith("there")) {
            service.setPort(broker.port());
            service.setClientId(QStringLiteral("supervisor"));
            service.connect();
            QTRY_VERIFY_WITH_TIMEOUT(service.isConnected(), Timeouts::Round);
            QVERIFY(service.publish(R"({"service":true})", topic + "/status", 0, true));
        }
        QVERIFY(linkUp());
    }

    const QString sent = "'" + topic + "/power/reboot/request/1'";
    if (error.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(capture.count(commandStatus("3", "systemReboot", true, "")) == 1,
                                 Timeouts::Round);
        QTRY_COMPARE_WITH_TIMEOUT(broker.log().count(sent), 1, Timeouts::Round);
        // Held for the broker, if it was away, and not dropped.
        QCOMPARE(capture.containing("[Inspector] ERROR").size(), fromTheStart ? 1 : 0);
        // A link that comes up changes the terminal's state, and with it the
        // screen, but never to the reason of a drop.
        if (fromTheStart)
            QVERIFY(mManager->screen() != QLatin1String("NotSent"));
        else
            QCOMPARE(mManager->screen(), QString("Busy"));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(
        capture.containing("[Inspector] ERROR: System reboot request dropped : ").size(), 1,
        PowerHoldForReturnMsec + Timeouts::Round);
    const int answered = capture.count(commandStatus("3", "systemReboot", false, "Not sent: " + error));
    QCOMPARE(answered, asker == "menu" ? 0 : 1);
    QCOMPARE(capture.containing("[Backend::CardBO] Sending command status").size(), answered);
    QCOMPARE(mManager->screen(), QString("NotSent"));
    QCOMPARE(mManager->message(), "System reboot request dropped : " + error);
    QCOMPARE(broker.log().count(sent), 0);
}

void TestGUIManager::stopWaitsForPassageToEnd_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("no passage: at once") << "idle";
    QTest::newRow("once the passage ends") << "passage ends";
    // The passage never ends: the program stops all the same, before the
    // service manager's patience is gone.
    QTest::newRow("once the hold runs out") << "hold runs out";
    QTest::newRow("asked again: at once") << "asked again";
}

void TestGUIManager::stopWaitsForPassageToEnd() {
    QFETCH(QString, how);
    mManager->setStopHoldMsec(how == "hold runs out" ? 300 : GUIManager::StopHoldMsec);
    mManager->setExitDelayMsec(ShortExitDelayMsec);
    Session* session = mManager->terminal().session();
    session->setState(Session::Idle);
    // A passage at its boom holds the driver's press and runs to its end.
    session->setButtonPressed(true);
    if (how != "idle")
        session->setState(Session::Exit);
    LogCapture capture;

    mManager->stopRequest();
    // From here on no passage begins, also in the exit's own delay, no card is
    // taken in, and the status says why.
    QCOMPARE(mManager->terminal().guard().mayBeginPassage().reason, QString("terminal stopping"));
    QCOMPARE(mManager->terminal().guard().mayTakeCard().reason, QString("terminal stopping"));
    QCOMPARE(mManager->terminal().state(), Terminal::Busy);
    QCOMPARE(mManager->terminal().reason(), Terminal::Stopping);
    if (how != "idle") {
        QCOMPARE(capture.containing("[GUIManager] Holding the stop until the passage ends").size(), 1);
        QVERIFY(mManager->message() != QString("Exiting"));
        if (how == "passage ends") {
            session->setState(Session::PostExit);
            QVERIFY(mManager->message() != QString("Exiting"));
            session->setState(Session::Idle);
        } else if (how == "asked again") {
            mManager->stopRequest();
            QCOMPARE(
                capture.count("[GUIManager] WARN: Stop asked again : not waiting for the passage to end"), 1);
        }
    }
    if (how != "hold runs out") {
        QCOMPARE(mManager->screen(), QString("Busy"));
        QCOMPARE(mManager->message(), QString("Exiting"));
    }
    QCOMPARE(QGuiApplication::exec(), 0);
    QCOMPARE(mManager->message(), QString("Exiting"));
    QCOMPARE(capture.containing("[GUIManager] WARN: Passage still in progress after ").size(),
             how == "hold runs out" ? 1 : 0);
    // Cut short, the passage is left as it stands for the terminal's stop to book.
    const bool cut = how == "hold runs out" || how == "asked again";
    QCOMPARE(session->state(), cut ? Session::Exit : Session::Idle);
}

// The status message tells whether a technician is logged in: published as the
// settings session opens and again as it closes.
void TestGUIManager::technicianFlagPublished() {
    MosquittoBroker broker;
    QVERIFY(broker.start());
    const QString base = mFixture->config().get("mqtt/base").toString();
    manager::MqttClient probe;
    probe.setHostname(broker.host());
    probe.setPort(broker.port());
    probe.setClientId(QStringLiteral("technician-probe"));
    QList<manager::MqttMessage> seen;
    connect(&probe, &manager::MqttClient::message, this,
            [&seen](const manager::MqttMessage& message) { seen << message; });
    probe.subscribe(base + "/#");
    probe.connect();
    QTRY_VERIFY_WITH_TIMEOUT(probe.isConnected(), Timeouts::Prompt);
    const auto statusesFrom = [&](int from) {
        QList<QJsonObject> statuses;
        for (int i = from; i < seen.size(); ++i) {
            if (seen.at(i).topic == base + "/status")
                statuses << QJsonDocument::fromJson(seen.at(i).payload).object();
        }
        return statuses;
    };
    // The manager answers requests in order: once the info it is asked for has
    // come, so has everything it published before.
    const auto fence = [&]() {
        const int from = seen.size();
        probe.publish("{}", base + "/info/get");
        return QTest::qWaitFor(
            [&]() {
                for (int i = from; i < seen.size(); ++i) {
                    if (seen.at(i).topic == base + "/info")
                        return true;
                }
                return false;
            },
            Timeouts::Round);
    };

    // A status the hub's own changes published just before the login or the
    // logout may still be on its way; from the first with the new flag on,
    // every status carries it.
    const auto flagSettles = [](const QList<QJsonObject>& statuses, bool technician) {
        const auto first =
            std::find_if(statuses.cbegin(), statuses.cend(), [technician](const QJsonObject& status) {
                return status.value("technician") == QJsonValue(technician);
            });
        const bool settles = first != statuses.cend() &&
                             std::all_of(first, statuses.cend(), [technician](const QJsonObject& status) {
                                 return status.value("technician") == QJsonValue(technician);
                             });
        if (!settles) {
            for (const QJsonObject& status : statuses)
                qWarning().noquote() << QJsonDocument(status).toJson(QJsonDocument::Compact);
        }
        return settles;
    };

    // The manager moves to the test's broker as its settings change.
    mFixture->config().fromJson(
        QJsonObject{{"mqtt", QJsonObject{{"host", broker.host()}, {"port", int(broker.port())}}}});
    QTRY_VERIFY_WITH_TIMEOUT(!statusesFrom(0).isEmpty(), Timeouts::Round);
    QCOMPARE(statusesFrom(0).last().value("technician"), QJsonValue(false));
    QVERIFY(fence());

    int from = seen.size();
    mManager->settingsLoginRequest(mFixture->config().get("gui/settingsPin").toString());
    QVERIFY(mManager->settingsLogin().sessionActive());
    QVERIFY(fence());
    QList<QJsonObject> statuses = statusesFrom(from);
    QVERIFY(flagSettles(statuses, true));
    for (const QJsonObject& status : statuses)
        QCOMPARE(status.value("service"), QJsonValue(true));

    from = seen.size();
    mManager->settingsLogoutRequest();
    QVERIFY(fence());
    statuses = statusesFrom(from);
    QVERIFY(flagSettles(statuses, false));
}

void TestGUIManager::exitRequestEndsLoopAfterDelay() {
    // The loop must not end at once: a timer of half the delay still fires in it.
    bool ranOn = false;
    QTimer::singleShot(GUIManager::ExitDelayMsec / 2, [&ranOn]() { ranOn = true; });
    mManager->exitRequest();
    QCOMPARE(mManager->screen(), QString("Busy"));
    QCOMPARE(mManager->message(), QString("Exiting"));
    QCOMPARE(mManager->screenTimer().interval(), 30000);
    QCOMPARE(QGuiApplication::exec(), 0);
    QVERIFY(ranOn);
}

void TestGUIManager::displayOffTimerFollowsOutOfOrder() {
    mFixture->config().set("gui/displayOffMin", 3);
    const QTimer& timer = mManager->displayOffTimer();

    mManager->setScreen("OutOfOrder");
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), 3 * 60000);

    mManager->setScreen("DispenseScreen");
    QVERIFY(!timer.isActive());

    mManager->setScreen("OutOfOrder");
    QSignalSpy screen(mManager.get(), &GUIManager::screenChanged);
    mManager->setOutOfOrderScreen("Disconnected");
    QCOMPARE(screen.count(), 0);
    QVERIFY(timer.isActive());
    QCOMPARE(mManager->message(), QString("Disconnected"));
}

void TestGUIManager::displayOffZeroLeavesTimerAlone() {
    mFixture->config().set("gui/displayOffMin", 3);
    mManager->setScreen("OutOfOrder");
    QVERIFY(mManager->displayOffTimer().isActive());

    mFixture->config().set("gui/displayOffMin", 0);
    mManager->setScreen("CollectScreen");
    QVERIFY(mManager->displayOffTimer().isActive());
}

// The page allows 86,400 minutes, more milliseconds than an int holds.
void TestGUIManager::displayOffLongestIntervalRuns() {
    mFixture->config().set("gui/displayOffMin", 86400);
    mManager->setScreen("DispenseScreen");
    mManager->setScreen("OutOfOrder");
    QVERIFY(mManager->displayOffTimer().isActive());
    QCOMPARE(mManager->displayOffTimer().interval(), std::numeric_limits<int>::max());
}

void TestGUIManager::loginStaysDuringTerminalError() {
    QTRY_COMPARE_WITH_TIMEOUT(mManager->terminal().state(), Terminal::Error, Timeouts::Prompt);
    mManager->setIdleScreen();
    QCOMPARE(mManager->screen(), QString("OutOfOrder"));

    mManager->setMaintenanceScreen();
    QCOMPARE(mManager->screen(), QString("Login"));
    QCOMPARE(mManager->screenTimer().interval(), 15000);

    // The login screen's own time-out and a second press-and-hold both ask for the idle screen.
    mManager->setMaintenanceScreen();
    QCOMPARE(mManager->screen(), QString("Login"));
    emit mManager->terminal().stateChanged();
    QCOMPARE(mManager->screen(), QString("Login"));
}

// The out-of-order screen gives why: the terminal's own reason, or
// "Disconnected" for as long as the screen the lost link put up stands and the
// link stays lost. Whatever chooses the screen next gives the terminal's
// reason back; a terminal that keeps its screen (stopping) keeps the link's
// reason until the link returns.
void TestGUIManager::outOfOrderGivesItsReason_data() {
    QTest::addColumn<QString>("then");
    QTest::addColumn<QString>("screen");

    QTest::newRow("link return") << "link return"
                                 << "OutOfOrder";
    QTest::newRow("terminal state") << "terminal state"
                                    << "OutOfOrder";
    QTest::newRow("press-and-hold") << "press-and-hold"
                                    << "Login";
    QTest::newRow("terminal stopping, link return") << "terminal stopping"
                                                    << "OutOfOrder";
}

void TestGUIManager::outOfOrderGivesItsReason() {
    QFETCH(QString, then);
    QFETCH(QString, screen);
    Terminal& terminal = mManager->terminal();
    const auto shownReason = [this]() {
        return mManager->property("outOfOrderReason").toString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(terminal.state(), Terminal::Error, Timeouts::Prompt);
    mManager->setIdleScreen();
    QCOMPARE(mManager->screen(), QString("OutOfOrder"));
    QVERIFY(!terminal.reason().isEmpty());
    QCOMPARE(shownReason(), terminal.reason());

    mManager->mqttInterface().onMqttDisconnected();
    QCOMPARE(mManager->screen(), QString("OutOfOrder"));
    QCOMPARE(mManager->message(), QString("Disconnected"));
    QCOMPARE(shownReason(), QString("Disconnected"));

    if (then == QLatin1String("link return")) {
        mManager->mqttInterface().onMqttConnected();
    } else if (then == QLatin1String("terminal state")) {
        emit terminal.stateChanged();
    } else if (then == QLatin1String("press-and-hold")) {
        mManager->setMaintenanceScreen();
    } else {
        terminal.decideStop();
        QCOMPARE(terminal.state(), Terminal::Busy);
        QCOMPARE(mManager->screen(), QString("OutOfOrder"));
        QCOMPARE(shownReason(), QString("Disconnected"));
        mManager->mqttInterface().onMqttConnected();
    }
    QCOMPARE(mManager->screen(), screen);
    QCOMPARE(shownReason(), terminal.reason());

    // A new reason of the terminal's shows at once, the screen staying as it is.
    QSignalSpy changed(mManager.get(), SIGNAL(outOfOrderReasonChanged()));
    QVERIFY(changed.isValid());
    mManager->terminal().decideStop();
    QCOMPARE(shownReason(), QString("Terminal stopping"));
    QCOMPARE(changed.count(), then == QLatin1String("terminal stopping") ? 0 : 1);
}

void TestGUIManager::settingsSessionHoldsScreen() {
    QSignalSpy granted(mManager.get(), &GUIManager::settingsAccessGranted);
    mManager->settingsLoginRequest(mFixture->config().get("gui/settingsPin").toString());
    QCOMPARE(granted.count(), 1);
    mManager->setMaintenanceScreen();
    QCOMPARE(mManager->screen(), QString("Settings"));

    emit mManager->terminal().stateChanged();
    mManager->setOutOfOrderScreen("Disconnected");
    QCOMPARE(mManager->screen(), QString("Settings"));

    mManager->settingsLogoutRequest();
    QVERIFY(mManager->screen() != QString("Settings"));
    const QString log = mFixture->dirPath() + "/events.ini";
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    QVERIFY(content.contains("Maintenance login"));
    QVERIFY(content.contains("Maintenance logout"));
}

// A passage run while a technician is logged in ends on the idle screen as
// with nobody logged in, when its session returns to Idle; a logout before
// that leaves the passage's result to the driver.
void TestGUIManager::passageResultGivesWayWhileLoggedIn_data() {
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("logout");

    const QList<int> entry{Session::DataCollect, Session::WaitUser, Session::Permission, Session::CardProcess,
                           Session::WaitCollect, Session::Exit,     Session::PostExit};
    const QList<int> failed{Session::DataCollect, Session::WaitUser, Session::Permission, Session::Error};
    QTest::newRow("passage done, session idle") << entry << "Success" << false;
    QTest::newRow("passage failed, session idle") << failed << "ErrorScreen" << false;
    QTest::newRow("passage done, logout") << entry << "Success" << true;
    QTest::newRow("passage failed, logout") << failed << "ErrorScreen" << true;
}

void TestGUIManager::passageResultGivesWayWhileLoggedIn() {
    QFETCH(QList<int>, states);
    QFETCH(QString, result);
    QFETCH(bool, logout);
    QTRY_COMPARE_WITH_TIMEOUT(mManager->terminal().state(), Terminal::Error, Timeouts::Prompt);
    mManager->setIdleScreen();
    const QString idle = mManager->screen();
    QCOMPARE(idle, QString("OutOfOrder"));

    mManager->settingsLoginRequest(mFixture->config().get("gui/settingsPin").toString());
    QVERIFY(mManager->settingsLogin().sessionActive());
    mManager->setMaintenanceScreen();
    QCOMPARE(mManager->screen(), QString("Settings"));

    Session* session = mManager->terminal().session();
    session->setState(Session::Idle);
    QCOMPARE(mManager->screen(), QString("Settings"));
    for (int state : states) {
        session->setState(Session::State(state));
        // The engine sends the open as the passage enters Exit, and the boom is read rising.
        if (state == Session::Exit) {
            session->setOpenSent(true);
            session->setBoomReadUp(true);
        }
    }
    QCOMPARE(mManager->screen(), result);

    if (logout) {
        mManager->settingsLogoutRequest();
        QCOMPARE(mManager->screen(), result);
    }
    session->setState(Session::Idle);
    QCOMPARE(mManager->screen(), idle);
    QCOMPARE(mManager->settingsLogin().sessionActive(), !logout);
    if (!logout) {
        QCOMPARE(mManager->message(), QString());
        QCOMPARE(mManager->messageTr(), QString());
        // The technician finds the settings again where they were.
        mManager->setMaintenanceScreen();
        QCOMPARE(mManager->screen(), QString("Settings"));
    }
}

// Whoever asks for the idle screen while a passage holds the lane, the
// passage's own screen stands, on either road: the driver holding the card at
// the entry, the truck under the open boom at the exit. The link's loss shows
// out of order as ever; its return gives the passage its screen back. Once the
// session is free the idle screen comes.
void TestGUIManager::passageScreenOutlastsIdleRequests_data() {
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("trigger");

    const QList<int> entry{Session::DataCollect, Session::Permission, Session::CardProcess,
                           Session::WaitCollect};
    const QList<int> exit{Session::WaitUser, Session::Permission, Session::CardProcess, Session::Exit};
    const QList<int> failed{Session::WaitUser, Session::Permission, Session::Error};
    for (const char* trigger :
         {"link return", "terminal state", "terminal type", "screen time-out", "settings session end"}) {
        QTest::addRow("entry, card held, %s", trigger) << entry << "Success"
                                                       << "Please collect your card" << trigger;
        QTest::addRow("exit, boom up, %s", trigger) << exit << "Success"
                                                    << "Thank you" << trigger;
        QTest::addRow("exit, failed, %s", trigger) << failed << "ErrorScreen"
                                                   << "" << trigger;
    }
}

void TestGUIManager::passageScreenOutlastsIdleRequests() {
    QFETCH(QList<int>, states);
    QFETCH(QString, screen);
    QFETCH(QString, message);
    QFETCH(QString, trigger);
    QTRY_COMPARE_WITH_TIMEOUT(mManager->terminal().state(), Terminal::Error, Timeouts::Prompt);
    mManager->setIdleScreen();
    const QString idle = mManager->screen();
    QCOMPARE(idle, QString("OutOfOrder"));

    Session* session = mManager->terminal().session();
    session->setState(Session::Idle);
    session->setError(QStringLiteral("No booking"));
    for (int state : states) {
        session->setState(Session::State(state));
        if (state == Session::Exit) {
            session->setOpenSent(true);
            session->setBoomReadUp(true);
        }
    }
    const QString shownMessage = screen == QLatin1String("ErrorScreen") ? session->error() : message;
    QCOMPARE(mManager->screen(), screen);
    QCOMPARE(mManager->message(), shownMessage);

    if (trigger == QLatin1String("link return")) {
        mManager->mqttInterface().onMqttDisconnected();
        QCOMPARE(mManager->screen(), QString("OutOfOrder"));
        QCOMPARE(mManager->message(), QString("Disconnected"));
        mManager->mqttInterface().onMqttConnected();
    } else if (trigger == QLatin1String("terminal state")) {
        emit mManager->terminal().stateChanged();
    } else if (trigger == QLatin1String("terminal type")) {
        emit mManager->terminal().typeChanged();
    } else if (trigger == QLatin1String("screen time-out")) {
        // A screen with a time-out over the passage, as the login page or an
        // announced reboot: at its end the idle screen is asked for.
        mManager->setScreen(QStringLiteral("Busy"), 10);
        QTRY_VERIFY_WITH_TIMEOUT(!mManager->screenTimer().isActive(), Timeouts::Prompt);
    } else {
        mManager->settingsLoginRequest(mFixture->config().get("gui/settingsPin").toString());
        QVERIFY(mManager->settingsLogin().sessionActive());
        mManager->settingsLogoutRequest();
    }
    QCOMPARE(mManager->screen(), screen);
    QCOMPARE(mManager->message(), shownMessage);
    if (!message.isEmpty())
        QCOMPARE(mManager->messageTr(), message);

    session->setState(Session::Idle);
    QCOMPARE(mManager->screen(), idle);
    QCOMPARE(mManager->message(), QString());
    QCOMPARE(mManager->messageTr(), QString());
}

// A card test over MQTT refused before the terminal was paused: no change of
// the passage session follows, the result screen times out as a passage's
// result does, logged in or not.
void TestGUIManager::refusedTestResultTimesOut_data() {
    QTest::addColumn<bool>("loggedIn");
    QTest::newRow("nobody logged in") << false;
    QTest::newRow("technician logged in") << true;
}

void TestGUIManager::refusedTestResultTimesOut() {
    QFETCH(bool, loggedIn);
    Terminal& terminal = mManager->terminal();
    // The back office's first answer settles the terminal's reason, and with it the idle screen.
    QTRY_VERIFY_WITH_TIMEOUT(terminal.cardBO()->state() != Backend::CardBO::Init, Timeouts::Prompt);
    mManager->setIdleScreen();
    const QString idle = mManager->screen();
    QVERIFY2(idle == "OutOfOrder" || idle == "InitPage", qPrintable(idle));
    if (loggedIn)
        mManager->settingsLoginRequest(mFixture->config().get("gui/settingsPin").toString());
    QCOMPARE(mManager->settingsLogin().sessionActive(), loggedIn);

    LogCapture capture;
    const QString base = mFixture->config().get("mqtt/base").toString();
    mManager->mqttInterface().onMqttMessage(R"({"mode": "dispense", "numberOfCards": 0})",
                                            (base + "/test/request/5").toUtf8());
    QCOMPARE(capture.count(QtWarningMsg,
                           "[GUIManager] WARN: Test request refused : Invalid number of cards: 0 (1 to 250)"),
             1);
    QCOMPARE(mManager->screen(), QString("ErrorScreen"));
    QVERIFY(mManager->message().startsWith("Failed 0 of 0"));
    QVERIFY(!terminal.isPaused());
    QVERIFY(mManager->screenTimer().isActive());
    QCOMPARE(mManager->screenTimer().interval(), Engine::FailureResetMsec);

    QTRY_COMPARE_WITH_TIMEOUT(mManager->screen(), idle, 3 * Engine::FailureResetMsec);
    QCOMPARE(capture.count("[GUIManager] Screen timeout : ErrorScreen"), 1);
}

void TestGUIManager::endingBusyKeepsItsTimeout() {
    mManager->shutdownRequest();
    QCOMPARE(mManager->screen(), QString("Busy"));
    QCOMPARE(mManager->message(), QString("Shutting down"));
    QVERIFY(mManager->screenTimer().isActive());

    mManager->terminal().session()->setState(Session::Permission);
    QCOMPARE(mManager->screen(), QString("Busy"));
    QCOMPARE(mManager->message(), QString("Please wait"));
    QVERIFY(mManager->screenTimer().isActive());
}

void TestGUIManager::zoneOccupancyWhileIdle() {
    mManager->terminal().session()->setState(Session::Idle);
    mManager->terminal().zone()->setIsOccupied(true);
    QCOMPARE(mManager->screen(), QString("Busy"));
    QCOMPARE(mManager->message(), QString("Please wait"));
    QCOMPARE(mManager->messageTr(), QString("Please wait"));

    mManager->terminal().zone()->setIsOccupied(false);
    QVERIFY(mManager->screen() != QString("Busy"));
    QCOMPARE(mManager->message(), QString());
    QCOMPARE(mManager->messageTr(), QString());
}

QTEST_MAIN(TestGUIManager)
#include "tst_guimanager.moc"

// Whole passages seen from the screen: the interface manager as the program
// builds it, its window loaded from the compiled-in main.qml, its terminal and
// MQTT client on a lane of simulators (terminal/Lane.h). Every screen the
// manager shows during a passage driven by sim/passage.py is recorded with the
// texts of the visible screen item and a picture under build/artefacts; a
// second client on the broker asks the running manager for what a passage must
// refuse, and reads its retained info and status.

#include "QuickTree.h"
#include "app/Logger.h"
#include "terminal/Lane.h"
#include "transport/MqttMessage.h"
#include "ui/GUIManager.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace Lanes;
using manager::MqttMessage;

namespace {

const QString Plate = QStringLiteral("XYZ1234");
const QString Container = QStringLiteral("MSCU7654321");
const QString ExitUid = QStringLiteral("04A1B2C3D4E5F6");
const QString Base = QStringLiteral("deva/ui");
const QString SessionInProgress = QStringLiteral("A session is in progress");

// A card as the entry terminal wrote it.
QString entryCard() {
    const QJsonObject usage{{"type", "entry"},
                            {"usageCounter", 0},
                            {"deviceId", "SN-ENTRY"},
                            {"locationId", LocationId},
                            {"timestamp", "2024-05-02T08:15:00"}};
    const QJsonObject data{
        {"info", QJsonObject{{"version", 0}, {"customsId", CustomsId.toInt()}, {"status", "active"}}},
        {"usageCounter", 1},
        {"usageLog", QJsonArray{usage}}};
    const QJsonObject card{{"uid", ExitUid}, {"template", "ORVAv1"}, {"data", data}};
    return QString::fromUtf8(QJsonDocument(card).toJson(QJsonDocument::Compact));
}

// The English texts a screen always shows (a translated text keeps its English
// line under it); the manager's message comes on top where the screen shows one.
QStringList fixedTexts(const QString& screen) {
    static const QMap<QString, QStringList> texts{
        {"DispenseScreen", {"Front License Plate", "Press button to issue card"}},
        {"CollectScreen", {"Rear License Plate", "Insert your card", "Container Plate"}},
        {"Success", {"License Plate"}},
        {"ErrorScreen", {"Transaction error"}},
        {"OutOfOrder", {"Out-of-order"}},
    };
    return texts.value(screen);
}

bool showsMessage(const QString& screen) {
    return screen == QLatin1String("Busy") || screen == QLatin1String("Success") ||
           screen == QLatin1String("ErrorScreen");
}

// `wanted` appears in `all` in its order, other entries in between.
bool inOrder(const QStringList& all, const QStringList& wanted) {
    int next = 0;
    for (const QString& entry : all) {
        if (next < wanted.size() && entry == wanted.at(next))
            ++next;
    }
    return next == wanted.size();
}

} // namespace

class TestPassageScreens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void entryPassage_data();
    void entryPassage();
    void exitPassage();
    void refusedExitPassage();
    void idleRequestsDuringPassage_data();
    void idleRequestsDuringPassage();
    void linkLostAsThePassageEnds();

private:
    // One screen as it was shown: its name, the manager's texts, what the
    // visible screen item held, and whether it was the only screen visible.
    struct Shown {
        QString screen;
        QString message;
        QString messageTr;
        QStringList texts;
        bool alone = false;
    };

    // The lane prepared for the model, the manager built on its settings and
    // loaded, the probe on the broker; the lane then ready.
    bool start(const QString& model);
    // Records every screen from now on, a picture of each under the prefix.
    void record(const QString& prefix);
    void snapshot();
    // The window as it is now, under artefacts with the recording's prefix.
    void savePicture(const QString& name);
    // A request from outside once the passage is under way; its answer comes to the probe.
    void requestDuringPassage(const QString& command, const QByteArray& payload);
    QJsonObject awaitMessage(const QString& topic);
    // The truck, past the barrier, holds the zone; the neighbour reports it
    // arriving and leaving, and the idle screen returns.
    void truckLeavesZone(const QString& idleScreen);
    // The message the broker keeps on the topic, as a new client receives it; empty for none.
    QJsonObject retainedMessage(const QString& topic);
    void checkScreens();
    // Asks for the idle screen every way it is asked for at once, and notes
    // each answer that differs from the screen shown before.
    void askForIdleScreen();

    LanePeers mPeers;
    std::unique_ptr<LogCapture> mLog;
    std::unique_ptr<Lane> mLane;
    std::unique_ptr<GUIManager> mManager;
    std::unique_ptr<manager::MqttClient> mProbe;
    QQuickWindow* mWindow = nullptr;
    QList<MqttMessage> mMessages;
    QList<Shown> mShown;
    // Every screen name the manager announced, in order.
    QStringList mNames;
    // Every message and every source message the manager set, in order.
    QStringList mMessageTexts;
    QStringList mMessagesTr;
    // The screen and its message the moment the passage's open left, and the
    // moment the boom was first read rising: the driver is told to go once
    // the boom is seen to move, not as it is told to.
    QStringList mAtOpen;
    QStringList mAtRise;
    QString mPrefix;
    QStringList mPictureFailures;
    // What askForIdleScreen found in place of the passage's screen.
    QStringList mReplaced;
    // The source message of each screen askForIdleScreen was asked over.
    QStringList mAskedOver;
};

void TestPassageScreens::initTestCase() {
    // The logger takes over the message output once; a capture made later sees every line.
    manager::Logger::instance();
    qRegisterMetaType<manager::MqttMessage>();
    QVERIFY(mPeers.start());
}

void TestPassageScreens::init() {
    QVERIFY(mPeers.reset());
    mLog = std::make_unique<LogCapture>();
    mLane = std::make_unique<Lane>(mPeers);
}

// The manager goes before the lane whose settings and directory it uses; its
// window, to the last binding, never read an object that was already gone.
void TestPassageScreens::cleanup() {
    // A test that failed with the link lost leaves the broker to the next one.
    mPeers.broker.thaw();
    mProbe.reset();
    mWindow = nullptr;
    mManager.reset();
    const QStringList qmlErrors = mLog->lines(QtWarningMsg).filter(QStringLiteral("qrc:/qml/"));
    mLane.reset();
    mLog.reset();
    mMessages.clear();
    mShown.clear();
    mNames.clear();
    mMessageTexts.clear();
    mMessagesTr.clear();
    mAtOpen.clear();
    mAtRise.clear();
    mPictureFailures.clear();
    mReplaced.clear();
    mAskedOver.clear();
    QVERIFY2(qmlErrors.isEmpty(), qPrintable(qmlErrors.join('\n')));
}

bool TestPassageScreens::start(const QString& model) {
    const auto adjust = [this](Config& config) {
        config.set(QStringLiteral("mqtt/host"), mPeers.broker.host());
        config.set(QStringLiteral("mqtt/port"), mPeers.broker.port());
        // Keep this test's messages out of the machine's log.
        config.set(QStringLiteral("log/syslog"), false);
        // The lane's own diagnostics go through the program's logger.
        config.set(QStringLiteral("log/stderr"), true);
    };
    if (!mLane->prepare(model, adjust))
        return false;

    mProbe = std::make_unique<manager::MqttClient>();
    mProbe->setHostname(mPeers.broker.host());
    mProbe->setPort(mPeers.broker.port());
    mProbe->setClientId(QStringLiteral("screens-probe"));
    connect(mProbe.get(), &manager::MqttClient::message, this,
            [this](const MqttMessage& message) { mMessages << message; });
    mProbe->subscribe(Base + QStringLiteral("/#"));
    mProbe->connect();

    mManager = std::make_unique<GUIManager>(mLane->config(), mLane->fixture().dirPath() + "/events.ini");
    if (!mLane->attach(mManager->terminal()))
        return false;
    mManager->load();
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (auto* quick = qobject_cast<QQuickWindow*>(window))
            mWindow = quick;
    }
    return mWindow && QTest::qWaitForWindowExposed(mWindow) && mLane->ready(*mLog) &&
           QTest::qWaitFor([this]() { return mProbe->isConnected(); }, Timeouts::Prompt);
}

void TestPassageScreens::record(const QString& prefix) {
    mPrefix = prefix;
    // No picture of an earlier run is left to pass for one of this run.
    QDir artefacts(QStringLiteral(GATE_BINARY_DIR "/artefacts"));
    for (const QString& old : artefacts.entryList({"passage-" + prefix + "-*.png"}, QDir::Files))
        artefacts.remove(old);
    // After the window's own reaction, so the visible screen is the new one.
    connect(mManager.get(), &GUIManager::screenChanged, this, [this]() {
        mNames << mManager->screen();
        // The manager names the screen first and its message next, both before
        // the window draws again: the picture waits for the end of the change.
        QTimer::singleShot(0, this, &TestPassageScreens::snapshot);
    });
    connect(mManager.get(), &GUIManager::messageChanged, this,
            [this]() { mMessageTexts << mManager->message(); });
    connect(mManager.get(), &GUIManager::messageTrChanged, this,
            [this]() { mMessagesTr << mManager->messageTr(); });
    // Connected after the manager's own reaction, so this sees its choice.
    const Session* session = mManager->terminal().session();
    connect(session, &Session::openSentChanged, this, [this, session]() {
        if (session->openSent())
            mAtOpen << mManager->screen() + QLatin1String(": ") + mManager->messageTr();
    });
    connect(session, &Session::boomReadUpChanged, this, [this, session]() {
        if (session->boomReadUp())
            mAtRise << mManager->screen() + QLatin1String(": ") + mManager->messageTr();
    });
    mNames << mManager->screen();
    snapshot();
}

// Taken right after the change: a passage moves on faster than a test could poll.
void TestPassageScreens::snapshot() {
    if (!mManager)
        return;
    Shown shown;
    shown.screen = mManager->screen();
    shown.message = mManager->message();
    shown.messageTr = mManager->messageTr();
    QQuickItem* root = mWindow->contentItem();
    QQuickItem* item = findItem(root, shown.screen);
    shown.texts = visibleTexts(item);
    int visible = 0;
    for (const char* name : {"Busy", "CollectScreen", "DispenseScreen", "ErrorScreen", "InitPage", "Login",
                             "OutOfOrder", "Settings", "Success"}) {
        QQuickItem* loader = findItem(root, name);
        if (loader && loader->isVisible())
            ++visible;
    }
    shown.alone = item && item->isVisible() && visible == 1;
    mShown << shown;

    savePicture(QStringLiteral("%1-%2").arg(mShown.size()).arg(shown.screen));
}

void TestPassageScreens::savePicture(const QString& name) {
    QImage picture = mWindow->grabWindow();
    if (picture.isNull())
        picture = mWindow->screen()->grabWindow(mWindow->winId()).toImage();
    const QString dir = QStringLiteral(GATE_BINARY_DIR "/artefacts");
    const QString file = QStringLiteral("%1/passage-%2-%3.png").arg(dir, mPrefix, name);
    if (picture.isNull() || !QDir().mkpath(dir) || !picture.save(file))
        mPictureFailures << file + (picture.isNull() ? " null" : " unsaved");
}

void TestPassageScreens::requestDuringPassage(const QString& command, const QByteArray& payload) {
    Session* session = mLane->session();
    auto sent = std::make_shared<bool>(false);
    connect(session, &Session::stateChanged, this, [this, session, sent, command, payload]() {
        if (*sent || !session->inProgress())
            return;
        *sent = true;
        mProbe->publish(payload, Base + "/" + command + "/request/r1");
    });
}

void TestPassageScreens::truckLeavesZone(const QString& idleScreen) {
    Zone* zone = mManager->terminal().zone();
    QTRY_VERIFY_WITH_TIMEOUT(zone->isOccupied(), Timeouts::Round);
    QCOMPARE(mManager->screen(), QStringLiteral("Busy"));
    QCOMPARE(mManager->messageTr(), QStringLiteral("Please wait"));
    QVERIFY(mPeers.neighbourReports(true));
    QTRY_VERIFY_WITH_TIMEOUT(zone->remoteTerminal()->isOccupied(), Timeouts::Round);
    QVERIFY(mPeers.neighbourReports(false));
    QTRY_VERIFY_WITH_TIMEOUT(!zone->isOccupied(), Timeouts::Round);
    QCOMPARE(mManager->screen(), idleScreen);
    QCOMPARE(mManager->message(), QString());
}

QJsonObject TestPassageScreens::retainedMessage(const QString& topic) {
    manager::MqttClient reader;
    reader.setHostname(mPeers.broker.host());
    reader.setPort(mPeers.broker.port());
    reader.setClientId(QStringLiteral("screens-reader"));
    QJsonObject found;
    connect(&reader, &manager::MqttClient::message, this, [&found, topic](const MqttMessage& message) {
        if (message.topic == topic && message.retain)
            found = QJsonDocument::fromJson(message.payload).object();
    });
    reader.subscribe(topic);
    reader.connect();
    (void)QTest::qWaitFor([&found]() { return !found.isEmpty(); }, Timeouts::Prompt);
    reader.disconnect();
    return found;
}

QJsonObject TestPassageScreens::awaitMessage(const QString& topic) {
    QJsonObject found;
    // An empty object tells the caller nothing came.
    (void)QTest::qWaitFor(
        [&]() {
            for (const MqttMessage& message : mMessages) {
                if (message.topic == topic) {
                    found = QJsonDocument::fromJson(message.payload).object();
                    return true;
                }
            }
            return false;
        },
        Timeouts::Round);
    return found;
}

// Every screen shown was the only one visible and held its texts.
void TestPassageScreens::checkScreens() {
    QTRY_COMPARE_WITH_TIMEOUT(mShown.size(), mNames.size(), Timeouts::Prompt);
    QVERIFY2(mPictureFailures.isEmpty(), qPrintable(mPictureFailures.join(", ")));
    for (const Shown& shown : mShown) {
        const QString what = shown.screen + ": " + shown.texts.join(" | ");
        QVERIFY2(shown.alone, qPrintable(what));
        QStringList wanted = fixedTexts(shown.screen);
        if (showsMessage(shown.screen)) {
            wanted << shown.message;
            // The error screen shows the passage's own text alone.
            if (shown.screen != QLatin1String("ErrorScreen") && shown.messageTr != shown.message)
                wanted << shown.messageTr;
        }
        for (const QString& text : wanted)
            QVERIFY2(shown.texts.contains(text), qPrintable(what + " lacks " + text));
    }
}

// An entry passage with the back office asked, during it, to open the barrier:
// refused, the passage runs on through its screens and its transaction arrives.
// A technician logged in on the settings meanwhile sees the same passage, and
// the driver the idle screen at its end.
void TestPassageScreens::entryPassage_data() {
    QTest::addColumn<bool>("technician");
    QTest::newRow("nobody logged in") << false;
    QTest::newRow("technician logged in") << true;
}

void TestPassageScreens::entryPassage() {
    QFETCH(bool, technician);
    QVERIFY(start(EntryModel));

    // What the manager left on the broker once connected, for any later reader.
    const QJsonObject info = retainedMessage(Base + "/info");
    QCOMPARE(info.value("terminal").toObject().value("serialNum").toString(), DeviceId);
    QCOMPARE(info.value("terminal").toObject().value("type").toString(), Terminal::VendingType);
    QJsonObject status;
    QVERIFY(QTest::qWaitFor(
        [&]() {
            status = retainedMessage(Base + "/status");
            return status.value("state").toString() == QLatin1String("Ready");
        },
        Timeouts::Round));
    QCOMPARE(status.value("service"), QJsonValue(true));
    QCOMPARE(status.value("occupied"), QJsonValue(false));
    QCOMPARE(mManager->screen(), QStringLiteral("DispenseScreen"));
    if (technician) {
        mManager->settingsLoginRequest(mLane->config().get("gui/settingsPin").toString());
        mManager->setMaintenanceScreen();
        QCOMPARE(mManager->screen(), QStringLiteral("Settings"));
    }
    const QString first = mManager->screen();

    mMessages.clear();
    record(technician ? "entry-technician" : "entry");
    const int barrierRequests = mPeers.barrier.requests().size();
    requestDuringPassage("barrier/open", R"({"priority": true})");
    const QList<QJsonObject> steps = mLane->drive({"--road", "entry", "--plate", Plate});
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QCOMPARE(awaitMessage(Base + "/barrier/open/response/r1"),
             (QJsonObject{{"result", false}, {"error", SessionInProgress}}));

    QCOMPARE(mLane->passages().size(), 1);
    const QString uuid = mLane->passages().first();
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(uuid).size(), 1, Timeouts::Round);
    QCOMPARE(mPeers.transactions(uuid).first().value("type").toString(), QStringLiteral("ISSUANCE"));
    QCOMPARE(mLane->results(), QList<bool>{true});
    // Only the passage's own opening reached the barrier.
    int opens = 0;
    for (const QJsonObject& request : mPeers.barrier.requests().mid(barrierRequests)) {
        if (request.value("address").toInt() == 0 &&
            (request.value("value").toInt() == 1 || request.value("values").toArray() == QJsonArray{1}))
            ++opens;
    }
    QCOMPARE(opens, 1);
    QVERIFY(mLane->backToIdle(uuid));
    truckLeavesZone("DispenseScreen");
    if (QTest::currentTestFailed())
        return;

    const QStringList& names = mNames;
    QVERIFY2(inOrder(names, {first, "Busy", "Success", "Busy", "DispenseScreen"}),
             qPrintable(names.join(", ")));
    QVERIFY2(!names.contains("ErrorScreen") && !names.contains("OutOfOrder"), qPrintable(names.join(", ")));
    QCOMPARE(mManager->settingsLogin().sessionActive(), technician);
    QVERIFY2(
        inOrder(mMessagesTr, {"Please wait", "Please collect your card", "Thank you", "Please wait", ""}),
        qPrintable(mMessagesTr.join(", ")));
    QCOMPARE(mAtOpen, QStringList{"Busy: Please wait"});
    QCOMPARE(mAtRise, QStringList{"Success: Thank you"});
    checkScreens();
}

// An exit passage with a card test asked for during it: refused, the card is
// kept and the passage ends with its transaction at the back office.
void TestPassageScreens::exitPassage() {
    QVERIFY(start(ExitModel));
    QCOMPARE(mManager->screen(), QStringLiteral("CollectScreen"));

    record("exit");
    requestDuringPassage("test", R"({"mode": "acceptEject", "numberOfCards": 1})");
    const QList<QJsonObject> steps =
        mLane->drive({"--road", "exit", "--plate", Plate, "--container", Container, "--card", entryCard()});
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    const QJsonObject refused = awaitMessage(Base + "/test/response/r1");
    QCOMPARE(refused.value("result"), QJsonValue(false));
    QCOMPARE(refused.value("error").toString(), SessionInProgress);

    QCOMPARE(mLane->passages().size(), 1);
    const QString uuid = mLane->passages().first();
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(uuid).size(), 1, Timeouts::Round);
    QCOMPARE(mPeers.transactions(uuid).first().value("type").toString(), QStringLiteral("SCAN"));
    QCOMPARE(mLane->results(), QList<bool>{true});
    QVERIFY(!mManager->terminal().isPaused());
    QVERIFY(mLane->backToIdle(uuid));
    truckLeavesZone("CollectScreen");
    if (QTest::currentTestFailed())
        return;

    const QStringList& names = mNames;
    QVERIFY2(inOrder(names, {"CollectScreen", "Busy", "Success", "Busy", "CollectScreen"}),
             qPrintable(names.join(", ")));
    QVERIFY2(!names.contains("ErrorScreen") && !names.contains("OutOfOrder"), qPrintable(names.join(", ")));
    QVERIFY2(inOrder(mMessagesTr, {"Please wait", "Thank you", "Please wait", ""}),
             qPrintable(mMessagesTr.join(", ")));
    QCOMPARE(mAtOpen, QStringList{"Busy: Please wait"});
    QCOMPARE(mAtRise, QStringList{"Success: Thank you"});
    // The refused test never took the screen from the driver.
    QVERIFY2(!mMessageTexts.contains("Insert card"), qPrintable(mMessageTexts.join(", ")));
    checkScreens();
}

// An exit passage that the service bus refuses: the card comes back, the boom
// stays down, and the error screen shows the refusal as the passage worded it
// until the session is free again.
void TestPassageScreens::refusedExitPassage() {
    QVERIFY(mPeers.esb.setAnswer(
        "permission", QJsonObject{{"code", "NO_BOOKING"}, {"descr", "No booking"}, {"cardReturn", true}}));
    // The refused truck backs off the loop during the pause before Idle; a
    // shorter pause would find it still there and start a passage for it anew.
    mLane->setDelays(Engine::Delays());
    QVERIFY(start(ExitModel));
    QCOMPARE(mManager->screen(), QStringLiteral("CollectScreen"));

    record("exit-refused");
    const QList<QJsonObject> steps = mLane->drive({"--road", "exit", "--expect", "refused", "--plate", Plate,
                                                   "--container", Container, "--card", entryCard()});
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QCOMPARE(mLane->results(), QList<bool>{false});
    QCOMPARE(mLane->passages().size(), 1);
    QVERIFY(!mManager->terminal().barrier()->isOpen());
    QVERIFY(mLane->backToIdle(mLane->passages().first()));
    QTRY_COMPARE_WITH_TIMEOUT(mManager->screen(), QStringLiteral("CollectScreen"), Timeouts::Prompt);
    QCOMPARE(mManager->message(), QString());
    if (QTest::currentTestFailed())
        return;

    const QStringList& names = mNames;
    QVERIFY2(inOrder(names, {"CollectScreen", "Busy", "ErrorScreen", "CollectScreen"}),
             qPrintable(names.join(", ")));
    QVERIFY2(!names.contains("Success") && !names.contains("OutOfOrder"), qPrintable(names.join(", ")));
    QTRY_COMPARE_WITH_TIMEOUT(mShown.size(), mNames.size(), Timeouts::Prompt);
    int errors = 0;
    for (const Shown& shown : mShown) {
        if (shown.screen != QLatin1String("ErrorScreen"))
            continue;
        ++errors;
        QCOMPARE(shown.message, QStringLiteral("No booking"));
    }
    QCOMPARE(errors, 1);
    checkScreens();
}

void TestPassageScreens::askForIdleScreen() {
    mAskedOver << mManager->messageTr();
    // The texts only where the screen shows them.
    const auto shown = [this]() {
        const QString screen = mManager->screen();
        if (!showsMessage(screen))
            return screen;
        return screen + QLatin1String(": ") + mManager->message() + QLatin1String(" / ") +
               mManager->messageTr();
    };
    const QString before = shown();
    const auto check = [&](const char* trigger) {
        if (shown() != before)
            mReplaced << QStringLiteral("%1 (%2): %3 in place of %4")
                             .arg(QLatin1String(trigger),
                                  QVariant::fromValue(mManager->terminal().session()->state()).toString(),
                                  shown(), before);
    };
    // The link lost and back: out of order meanwhile, saying why, then the passage's screen.
    mManager->mqttInterface().onMqttDisconnected();
    const QStringList lost = visibleTexts(findItem(mWindow->contentItem(), QStringLiteral("OutOfOrder")));
    if (mManager->screen() != QLatin1String("OutOfOrder") || !lost.contains(QStringLiteral("Disconnected")))
        mReplaced << "link lost: " + shown() + " showing " + lost.join(QLatin1String(" | "));
    if (mAskedOver.size() == 1)
        savePicture(QStringLiteral("link-lost"));
    mManager->mqttInterface().onMqttConnected();
    check("link return");
    emit mManager->terminal().stateChanged();
    check("terminal state");
    emit mManager->terminal().typeChanged();
    check("terminal type");
    mManager->settingsLoginRequest(mLane->config().get("gui/settingsPin").toString());
    mManager->settingsLogoutRequest();
    check("settings session end");
}

// The screen of a passage stands whoever asks for the idle screen at any of
// its steps, on either road, the link's loss and return among them; the
// passage is booked as ever and the idle screen comes once it has ended.
void TestPassageScreens::idleRequestsDuringPassage_data() {
    QTest::addColumn<QString>("road");
    QTest::newRow("entry") << "entry";
    QTest::newRow("exit") << "exit";
}

void TestPassageScreens::idleRequestsDuringPassage() {
    QFETCH(QString, road);
    const bool entry = road == QLatin1String("entry");
    QVERIFY(start(entry ? EntryModel : ExitModel));
    const QString idle = entry ? QStringLiteral("DispenseScreen") : QStringLiteral("CollectScreen");
    QCOMPARE(mManager->screen(), idle);

    record("idle-requests-" + road);
    // Connected after the manager's own reactions: each step's screen is chosen.
    Session* session = mManager->terminal().session();
    connect(session, &Session::stateChanged, this, [this, session]() {
        if (session->inProgress())
            askForIdleScreen();
    });
    connect(session, &Session::boomReadUpChanged, this, [this, session]() {
        if (session->inProgress() && session->boomReadUp())
            askForIdleScreen();
    });
    const QStringList args = entry ? QStringList{"--road", "entry", "--plate", Plate}
                                   : QStringList{"--road",      "exit",    "--plate", Plate,
                                                 "--container", Container, "--card",  entryCard()};
    const QList<QJsonObject> steps = mLane->drive(args);
    QVERIFY(!steps.isEmpty());
    QCOMPARE(steps.last().value("step").toString(), QStringLiteral("done"));
    QCOMPARE(mLane->passages().size(), 1);
    const QString uuid = mLane->passages().first();
    QTRY_COMPARE_WITH_TIMEOUT(mPeers.transactions(uuid).size(), 1, Timeouts::Round);
    QCOMPARE(mPeers.transactions(uuid).first().value("type").toString(),
             entry ? QStringLiteral("ISSUANCE") : QStringLiteral("SCAN"));
    QVERIFY(mLane->backToIdle(uuid));
    truckLeavesZone(idle);
    if (QTest::currentTestFailed())
        return;

    // Asked over the driver's invitation, the wait, the card held out at the
    // entry, and "Thank you" under the open boom.
    const QStringList wanted = entry ? QStringList{"", "Please wait", "Please collect your card", "Thank you"}
                                     : QStringList{"", "Please wait", "Thank you"};
    QVERIFY2(inOrder(mAskedOver, wanted), qPrintable(mAskedOver.join(", ")));
    QVERIFY2(mReplaced.isEmpty(), qPrintable(mReplaced.join('\n')));
    checkScreens();
}

// The link lost as an exit passage ends: the screen never invites a card while
// the link is down, nor while the card acceptance that the Idle state asked for
// has failed and is not yet answered; it does once the acceptance, asked again
// over the link come back, is answered.
void TestPassageScreens::linkLostAsThePassageEnds() {
    Engine::Delays delays = Lane::shortDelays();
    delays.exitTimeoutMsec = 2000;
    mLane->setDelays(delays);
    QVERIFY(start(ExitModel));
    QCOMPARE(mManager->screen(), QStringLiteral("CollectScreen"));
    const QString enabled = QStringLiteral("[CollectEngine] Enabled card auto-accept");
    const QString failed = QStringLiteral("[CollectEngine] Failed to enable card auto-accept");
    record("link-lost");
    // Each invitation shown: whether the link was up, and how the acceptance went last.
    QStringList invitations;
    QObject watcher;
    connect(mManager.get(), &GUIManager::screenChanged, &watcher, [&]() {
        if (mManager->screen() != QLatin1String("CollectScreen"))
            return;
        const QStringList lines = mLog->lines();
        const auto last = std::find_if(lines.crbegin(), lines.crend(), [&](const QString& line) {
            return line.startsWith(enabled) || line.startsWith(failed);
        });
        invitations << QStringLiteral("%1, %2").arg(mManager->mqttClient().isConnected() ? "link up"
                                                                                         : "link down",
                                                    last == lines.crend() ? QString() : *last);
    });

    mLane->gpio().setLevel(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(mLane->session()->state(), Session::WaitUser, PassageMsec);
    QVERIFY(!mLane
                 ->cardControl(
                     {{"cmd", "insert"}, {"card", QJsonDocument::fromJson(entryCard().toUtf8()).object()}})
                 .isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(mLane->session()->boomReadUp(), PassageMsec);
    QVERIFY(mLane->endPassageWithLinkLost());
    QVERIFY(mLane->nextZoneFreed());
    QTRY_COMPARE_WITH_TIMEOUT(mLog->count(failed), 1, Timeouts::Round);
    QTRY_COMPARE_WITH_TIMEOUT(mManager->screen(), QStringLiteral("OutOfOrder"), Timeouts::Round);
    QCOMPARE(mManager->terminal().reason(),
             QStringLiteral("Failed to enable card auto-accept : Not connected"));

    mPeers.broker.thaw();
    QTRY_COMPARE_WITH_TIMEOUT(mManager->screen(), QStringLiteral("CollectScreen"), PassageMsec);
    QCOMPARE(invitations.join(" | "), "link up, " + enabled);
    checkScreens();
}

QTEST_MAIN(TestPassageScreens)
#include "tst_passagescreens.moc"

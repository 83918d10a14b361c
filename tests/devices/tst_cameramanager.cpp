// The camera manager with its listener against simulated plate and container
// cameras on their own loopback addresses: trigger rounds with readings by name,
// retries, time-outs, unknown senders, rebuilds on configuration changes and the
// configuration pushed with the terminal's address.

#include "CameraSim.h"
#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "common/FreePort.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/Timeouts.h"
#include "devices/CameraManager.h"
#include "services/Ethernet.h"
#include "services/IPv4.h"
#include "services/Network.h"
#include "services/ServicesSimulator.h"
#include "transport/MqttClient.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>

#include <memory>
#include <vector>

using manager::CameraManager;
using Readings = CameraManager::Readings;

namespace {

// Long enough for a loaded machine, short enough for a silent camera's wait.
const int ResponseTimeoutMsec = 1500;
// Bounds a whole round and is meant to be reached on failure alone: with one retry and a 1500 ms
// time-out a silent camera is given up after about 1.5 s, far below these 30 s.
const int RoundTimeoutMsec = 30000;

// The outcome of one cameraProcess() call, owned jointly by the test and the callback that fills
// it, so a callback running after the test function has returned still writes to live memory.
struct Round {
    // Tells a round that ended without readings from one that has not ended yet; the readings are
    // empty in both cases.
    bool settled = false;
    Readings readings;
};

} // namespace

// The broker and the camera simulator live for the whole run, while configuration, client, network
// and manager are made anew for a test. No manager exists when a test function starts: it calls
// build() or addressed() itself, after any configuration it wants in force from the first moment.
class TestCameraManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fullRound();
    void generatedTriggerId();
    void namedCameras_data();
    void namedCameras();
    void retries();
    void silentCamera();
    void badJson();
    void noRetriesStillWaitsForData();
    void unknownSender();
    void rebuildOnce();
    void emptiedTableAnnounced();
    void rebuildDuringRun();
    void managerDestroyedDuringRun();
    void managerDestroyedDuringTriggerDelay();
    void postsBeingReadWhenCamerasGo_data();
    void postsBeingReadWhenCamerasGo();
    void serverPortChange();
    void takenPortMovesTheListener();
    void diagnosticsUseOwnRun();
    void diagnosticsLeaveNoReadingsForPassage();
    void camerasSharingHost();
    void configuredCamerasKeepTheirPlace();
    void ownAddressFromEthernetService();

private:
    void build();
    // Tells a plate camera to post to the manager's listener, as the lane's
    // configuration would.
    bool pointAtListener(const QString& name);
    // Waits for the configuration pushed at the build, then gives the terminal the
    // address 127.0.0.1 and waits for the push that tells the cameras where to post.
    bool addressed();
    // Starts a round and returns without waiting for it. An empty name list asks every configured
    // camera. The returned round may already be settled, as it is when the camera table is empty.
    std::shared_ptr<Round> process(const QString& id, const QStringList& names = {});
    // Runs the event loop while it waits, which the manager, its listener and the sockets need to
    // make progress. Returns at once for a round that is already settled.
    bool finished(const std::shared_ptr<Round>& round, int msec = RoundTimeoutMsec) {
        return QTest::qWaitFor([&]() { return round->settled; }, msec);
    }
    QString cameraUrl(const QString& name) const { return mSim.url(name).toString(); }
    QString postUrl(const QString& address, int port, const QString& path) const {
        return QStringLiteral("url=\"http://%1:%2%3\"").arg(address).arg(port).arg(path);
    }
    // Looks at one upload, the count-th from 1, not at any later one. A count of 0 gives false
    // instead of reading before the start of the list, so callers may pass the current number of
    // uploads to mean the newest and keep polling while there is none.
    bool uploadedWith(const QString& name, int count, const QString& text) const {
        const auto uploads = mSim.uploads(name);
        return count >= 1 && uploads.size() >= count &&
               uploads.at(count - 1).value("body").toString().contains(text);
    }

    // Declaration order matters here: the simulator is initialised from the broker, and the
    // manager, built on the configuration, client and network above it, is declared last so that
    // it is destroyed first.
    MosquittoBroker mBroker;
    CameraSim mSim{mBroker};
    CameraSettingsFile mSettings;
    // The listener's port, carried from test to test. build() replaces it when the manager had to
    // move to another one.
    int mPort = 0;
    std::unique_ptr<QTemporaryDir> mConfigDir;
    std::unique_ptr<Config> mConfig;
    std::unique_ptr<manager::MqttClient> mClient;
    std::unique_ptr<manager::Network> mNetwork;
    std::unique_ptr<CameraManager> mManager;
};

void TestCameraManager::initTestCase() {
    // A port found free now can be gone by the time a manager listens on it, so this is a first
    // candidate that build() confirms or replaces.
    mPort = FreePort::find();
    QVERIFY(mPort > 0);
    QVERIFY(mBroker.start());
    // alpr9 is a camera of the lane that the terminal is not configured for.
    QVERIFY(mSim.start({"alpr1=plate@127.0.0.2", "ccr1=container@127.0.0.3", "alpr9=plate@127.0.0.4"}));
    QVERIFY(mSettings.write(CameraSettingsFile::standard()));
}

// Prepares the configuration and leaves the manager unbuilt, so that a test can still change
// settings without causing a rebuild.
void TestCameraManager::init() {
    // The simulator outlives the tests, and several leave a camera silent, failing or sending bad
    // JSON. Without this the next test would inherit that behaviour.
    QVERIFY(mSim.control({{"cmd", "mode"}, {"mode", "normal"}}));
    // A new directory means that gui.conf does not exist yet, so no value set by an earlier test
    // is read back. cleanup() has already dropped the Config that used the previous directory.
    mConfigDir.reset(new QTemporaryDir);
    QVERIFY(mConfigDir->isValid());
    mConfig.reset(new Config(mConfigDir->filePath("gui.conf"), configDefaults()));
    mConfig->set("cameras/alpr1", cameraUrl("alpr1"));
    mConfig->set("cameras/ccr1", cameraUrl("ccr1"));
    mConfig->set("cameras/serverPort", mPort);
    mConfig->set("cameras/responseTimeoutMsec", ResponseTimeoutMsec);
    mConfig->set("cameras/statusIntervalMsec", 0);
    // One retry means two triggers at most for a camera whose trigger fails, and a data wait of 1
    // x 1500 ms for one that never posts.
    mConfig->set("cameras/numberOfRetries", 1);
    mConfig->set("cameras/settingsFile", mSettings.relativePath());
}

// Users go before what they use: the manager was built on the network, client and configuration,
// and the network on the client.
void TestCameraManager::cleanup() {
    mManager.reset();
    mNetwork.reset();
    mClient.reset();
    mConfig.reset();
}

// Builds the manager for the current configuration, replacing any that is left. FreePort::take()
// is given a function that tries one port and reports whether it was won, and the port that worked
// is kept in mPort.
void TestCameraManager::build() {
    // The port was found free at the start of the run: should another process
    // have taken it since, the manager is built anew on another port, which
    // the rest of the run keeps.
    mPort = FreePort::take(quint16(mPort), [this](quint16 port) {
        // The old manager goes first so that its listener has released the port before a new one
        // asks for it. The network follows because the client it refers to is replaced below; this
        // matters on a second attempt and when a test builds twice.
        mManager.reset();
        mNetwork.reset();
        // Written before the manager is constructed, so the listener opens on this port from the
        // start and no port change has to be handled.
        mConfig->set("cameras/serverPort", int(port));
        // The client is left unconnected. Tests that need an address set it on the network object
        // by hand; ownAddressFromEthernetService() connects the client and gets it through the
        // broker.
        mClient.reset(new manager::MqttClient);
        mNetwork.reset(new manager::Network(*mClient, "deva/network", nullptr));
        mManager.reset(new CameraManager(*mConfig, *mClient, *mNetwork));
        // The port counts as won when the listener really holds it; any other value makes this
        // attempt a failure.
        return mManager->listeningPort() == port;
    });
    QVERIFY(mPort > 0);
}

// Needed for a camera outside the terminal's table, to which the manager pushes nothing. Returns
// true when the camera answered the upload in time and without an error.
bool TestCameraManager::pointAtListener(const QString& name) {
    const QString destination = QStringLiteral("http://127.0.0.1:%1").arg(mManager->listeningPort());
    const QByteArray config = QStringLiteral("<config>\n"
                                             " <vezar camera_id=\"109\" name=\"%1\"/>\n"
                                             " <heartbeat url=\"%2/alpr/heartbeat\" enabled=\"true\"/>\n"
                                             " <result url=\"%2/alpr/plate\" enabled=\"true\"/>\n"
                                             "</config>\n")
                                  .arg(name, destination)
                                  .toUtf8();
    // Declared before the reply so that it is destroyed after it. The reply belongs to the caller
    // of post(), hence the unique_ptr.
    QNetworkAccessManager http;
    QNetworkRequest request(QUrl(cameraUrl(name) + QStringLiteral("/local/Vaxreader/alpr.cgi")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/xml"));
    const std::unique_ptr<QNetworkReply> reply(http.post(request, config));
    // The request advances only while the event loop runs, which qWaitFor() takes care of. A
    // time-out ends the expression before the error is looked at, as an unfinished reply can still
    // report NoError.
    return QTest::qWaitFor([&reply]() { return reply->isFinished(); }, Timeouts::Round) &&
           reply->error() == QNetworkReply::NoError;
}

// Leaves the manager built, the cameras told where to post and no push outstanding, so tests can
// count uploads from here. Returns false when either push fails to show up in time.
bool TestCameraManager::addressed() {
    // Uploads of earlier tests stay in the simulator's record, so the pushes are found relative to
    // this count. With 3 uploads already there, the build's push must be number 4 and the one with
    // the address number 5.
    QMap<QString, int> uploads;
    for (const QString& name : {QStringLiteral("alpr1"), QStringLiteral("ccr1")})
        uploads.insert(name, mSim.uploads(name).size());
    build();
    // Read after build(), which may have moved the listener to another port.
    const int port = mConfig->get("cameras/serverPort").toInt();
    // True once the upload 'more' places after the starting count carries the given address for
    // both cameras. Checking the exact place also proves the order of the pushes: an extra one in
    // between would shift them and fail the wait.
    const auto pushed = [&](const QString& address, int more) {
        return QTest::qWaitFor(
            [&]() {
                for (auto it = uploads.cbegin(); it != uploads.cend(); ++it) {
                    // Plate and container cameras post their results to different paths, so the
                    // expected URL depends on the kind of camera.
                    const QString path = it.key().startsWith("alpr") ? "/alpr/plate" : "/ccr/container";
                    if (!uploadedWith(it.key(), it.value() + more, postUrl(address, port, path)))
                        return false;
                }
                return true;
            },
            Timeouts::Round);
    };
    // Before the Ethernet link reports an address, the cameras are told none.
    if (!pushed(QString(), 1))
        return false;
    // Stands in for the report of the Ethernet service, as the client is not connected. It has to
    // follow the first push: set earlier, the address could already be in that upload and the
    // empty one would never be seen.
    mNetwork->ethernet()->ipv4()->setAddress("127.0.0.1");
    return pushed("127.0.0.1", 2);
}

std::shared_ptr<Round> TestCameraManager::process(const QString& id, const QStringList& names) {
    auto round = std::make_shared<Round>();
    // The callback holds its own share of the round, so it may run at any time: before done()
    // returns if the result is already there, from a later event, or while the manager is being
    // destroyed.
    mManager->cameraProcess(id, names).done([round](const Readings& readings) {
        round->settled = true;
        round->readings = readings;
    });
    return round;
}

void TestCameraManager::fullRound() {
    QVERIFY(addressed());
    // Both cameras must have reached ON before the spy below is created, or their own changes of
    // status would be counted along with the one made by hand.
    QTRY_COMPARE(mManager->find("alpr1")->status(), QStringLiteral("ON"));
    QTRY_COMPARE(mManager->find("ccr1")->status(), QStringLiteral("ON"));
    QSignalSpy status(mManager.get(), &CameraManager::cameraStatusChanged);
    // Set on the camera, observed on the manager, which passes the change on as its own signal.
    mManager->find("ccr1")->setStatus("OFF");
    QCOMPARE(status.count(), 1);
    QCOMPARE(mManager->list().size(), 2);
    // Table order, whatever the addresses.
    QCOMPARE(mManager->list().at(0)->type(), QStringLiteral("alpr1"));
    QCOMPARE(mManager->list().at(1)->type(), QStringLiteral("ccr1"));
    QCOMPARE(mManager->camerasIPsList().size(), 2);
    // Names are matched with their letter case, and an unknown name gives null.
    QVERIFY(!mManager->find("ALPR1"));
    QVERIFY(!mManager->find("alpr2"));
    // Taken as a difference later, because the simulator still holds the requests of earlier
    // tests.
    const int alprTriggers = mSim.requests("alpr1", "trigger.cgi").size();

    LogCapture log;
    const auto round = process("session-1");
    QVERIFY(finished(round));

    QCOMPARE(round->readings.keys(), QStringList({"alpr1", "ccr1"}));
    const auto plate = round->readings.value("alpr1");
    const auto container = round->readings.value("ccr1");
    QVERIFY(plate->plate().startsWith("IKA"));
    QCOMPARE(plate->type(), QStringLiteral("alpr1"));
    // A reading leads back to the camera object that produced it, the same one find() returns.
    QCOMPARE(plate->camera(), mManager->find("alpr1"));
    QCOMPARE(plate->ip(), QStringLiteral("127.0.0.2"));
    QVERIFY(container->containerCode().startsWith("MSCU"));
    QCOMPARE(container->camera(), mManager->find("ccr1"));
    QCOMPARE(mManager->find("alpr1")->lastPlate(), plate->plate());
    // For a container camera lastPlate() holds the container code.
    QCOMPARE(mManager->find("ccr1")->lastPlate(), container->containerCode());

    // Exactly one more request: a trigger that succeeds uses up no retry.
    QCOMPARE(mSim.requests("alpr1", "trigger.cgi").size(), alprTriggers + 1);
    for (const QString& name : {QStringLiteral("alpr1"), QStringLiteral("ccr1")}) {
        // The caller's id must reach both cameras unchanged in the trigger's query.
        const QUrlQuery query(mSim.requests(name, "trigger.cgi").last().value("query").toString());
        QCOMPARE(query.queryItemValue("id"), QStringLiteral("session-1"));
    }
    QCOMPARE(log.count("[CameraManager] Received all cameras data. Number of cameras : 2"), 1);
    QCOMPARE(log.count("[CameraManager] Received results from 2 cameras"), 1);
    QCOMPARE(log.count("[CameraManager] Camera 127.0.0.2 data received"), 1);
    QCOMPARE(log.count("[CameraManager] Successful trigger, wait data message : 127.0.0.3"), 1);
}

// With an empty id the manager makes one up, and both cameras of the round get the same.
void TestCameraManager::generatedTriggerId() {
    QVERIFY(addressed());
    const auto round = process(QString());
    QVERIFY(finished(round));
    QCOMPARE(round->readings.size(), 2);
    const QString alpr = QUrlQuery(mSim.requests("alpr1", "trigger.cgi").last().value("query").toString())
                             .queryItemValue("id");
    const QString ccr =
        QUrlQuery(mSim.requests("ccr1", "trigger.cgi").last().value("query").toString()).queryItemValue("id");
    // A UUID written without braces has 32 hexadecimal digits and 4 hyphens, 36 characters; with
    // braces it would be 38.
    QCOMPARE(alpr.size(), 36);
    QVERIFY(!alpr.contains('{'));
    // fromString() gives a null UUID for malformed text, so this checks the form beyond its
    // length.
    QVERIFY(!QUuid::fromString(alpr).isNull());
    QCOMPARE(ccr, alpr);
}

void TestCameraManager::namedCameras_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("readings");
    // The last two columns are the trigger requests the round should add at each camera, so a
    // camera left out is shown to have been left alone and not merely missing from the result.
    QTest::addColumn<int>("alprTriggers");
    QTest::addColumn<int>("ccrTriggers");
    QTest::newRow("front only") << QStringList{"alpr1"} << QStringList{"alpr1"} << 1 << 0;
    // Named in reverse on purpose: the readings are keyed by camera name and come out in name
    // order, not in the order asked for.
    QTest::newRow("both named") << QStringList{"ccr1", "alpr1"} << QStringList{"alpr1", "ccr1"} << 1 << 1;
    // A name that matches no camera is no error to the caller: the round still settles, with empty
    // readings and a warning in the log.
    QTest::newRow("not configured") << QStringList{"alpr2"} << QStringList{} << 0 << 0;
    QTest::newRow("letter case") << QStringList{"CCR1"} << QStringList{} << 0 << 0;
}

void TestCameraManager::namedCameras() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, readings);
    QFETCH(int, alprTriggers);
    QFETCH(int, ccrTriggers);

    QVERIFY(addressed());
    const int alpr = mSim.requests("alpr1", "trigger.cgi").size();
    const int ccr = mSim.requests("ccr1", "trigger.cgi").size();
    LogCapture log;
    const auto round = process("session-2", names);
    // Settles after the trigger delay, in a later turn of the event loop.
    QVERIFY(!round->settled);
    QVERIFY(finished(round));

    QCOMPARE(round->readings.keys(), readings);
    QCOMPARE(mSim.requests("alpr1", "trigger.cgi").size() - alpr, alprTriggers);
    QCOMPARE(mSim.requests("ccr1", "trigger.cgi").size() - ccr, ccrTriggers);
    // The warning belongs to rounds that end with nothing. A round that got what it asked for must
    // not write it.
    QCOMPARE(log.count(QtWarningMsg, "[CameraManager] WARN: No results received from cameras"),
             readings.isEmpty() ? 1 : 0);
}

void TestCameraManager::retries() {
    QVERIFY(addressed());
    // One failure is within the single retry, so this camera recovers on its second trigger. The
    // other camera's 10 failures outlast the two attempts it gets.
    QVERIFY(mSim.setMode("alpr1", "trigger-fails", 1));
    QVERIFY(mSim.setMode("ccr1", "trigger-fails", 10));
    const int alpr = mSim.requests("alpr1", "trigger.cgi").size();
    const int ccr = mSim.requests("ccr1", "trigger.cgi").size();
    LogCapture log;

    const auto round = process("session-3");
    QVERIFY(finished(round));

    QCOMPARE(round->readings.keys(), QStringList{"alpr1"});
    QCOMPARE(mSim.requests("alpr1", "trigger.cgi").size() - alpr, 2);
    // The first attempt and one retry make 2, the same number as for the camera that recovered; 8
    // of the prepared failures are never reached.
    QCOMPARE(mSim.requests("ccr1", "trigger.cgi").size() - ccr, 2);
    // One warning for the camera as a whole, not one for each failed attempt.
    QCOMPARE(log.count(QtWarningMsg, "[CameraManager] WARN: Camera 127.0.0.3 failed: Error"), 1);
    // The number is of cameras that have finished, with or without a reading: it says 2 although
    // the round returns one.
    QCOMPARE(log.count("[CameraManager] Received all cameras data. Number of cameras : 2"), 1);
}

void TestCameraManager::silentCamera() {
    QVERIFY(addressed());
    // The trigger is still answered in this mode but no result is posted, so it is the data wait
    // that fails and not the trigger.
    QVERIFY(mSim.setMode("alpr1", "silent"));
    LogCapture log;

    const auto round = process("session-4");
    // The container camera's reading is in, the plate camera's wait still runs.
    QTRY_COMPARE(log.count("[CameraManager] Camera 127.0.0.3 data received"), 1);
    QVERIFY(finished(round));

    // One camera's time-out costs the round its own reading and nothing else.
    QCOMPARE(round->readings.keys(), QStringList{"ccr1"});
    QCOMPARE(log.count("[DOZCamera] [alpr1] Timeout"), 1);
    QCOMPARE(log.count(QtWarningMsg,
                       "[CameraManager] WARN: Camera 127.0.0.2 data message error : [alpr1] Timeout"),
             1);
}

void TestCameraManager::badJson() {
    QVERIFY(addressed());
    // The camera posts, but the body cannot be parsed. That ends its wait with the parse error,
    // and the other camera's reading is kept.
    QVERIFY(mSim.setMode("ccr1", "bad-json"));
    LogCapture log;
    const auto round = process("session-5");
    QVERIFY(finished(round));
    QCOMPARE(round->readings.keys(), QStringList{"alpr1"});
    QCOMPARE(
        log.count(QtWarningMsg, "[CameraManager] WARN: Camera 127.0.0.3 data message error : Parse Error"),
        1);
    // The fault is logged twice at different levels: once as critical by the camera that parsed
    // the post, once as a warning by the manager that was waiting for it.
    QCOMPARE(log.lines(QtCriticalMsg).filter("[DOZCamera] [ccr1] ERROR: Parse Error").size(), 1);
}

void TestCameraManager::noRetriesStillWaitsForData() {
    // The data wait is the retry count times the time-out: without retries the
    // cameras would get no time at all to post.
    mConfig->set("cameras/numberOfRetries", 0);
    QVERIFY(addressed());
    const auto round = process("session-6");
    QVERIFY(finished(round));
    QCOMPARE(round->readings.keys(), QStringList({"alpr1", "ccr1"}));
}

void TestCameraManager::unknownSender() {
    QVERIFY(addressed());
    // The manager configures the cameras in its table and no others, so this one has to be pointed
    // at the listener by hand.
    QVERIFY(pointAtListener("alpr9"));
    LogCapture log;
    const int posts = mSim.posts("alpr9", "heartbeat").size();
    QVERIFY(mSim.control({{"cmd", "heartbeat"}, {"camera", "alpr9"}}));
    QTRY_COMPARE(mSim.posts("alpr9", "heartbeat").size(), posts + 1);
    QTRY_COMPARE(log.count(QtWarningMsg, "[CameraManager] Unknown peer address : 127.0.0.4"), 1);
    // The sender gets a normal 200 although its post is dropped.
    QCOMPARE(mSim.posts("alpr9", "heartbeat").last().value("status").toInt(), 200);
    // The post must stop at the address check and not be handed on to a camera.
    QVERIFY(log.containing("handleCameraPostMessage").isEmpty());
    QCOMPARE(log.count(QtDebugMsg, "[HttpServer] New connection received from : 127.0.0.4"), 1);

    // One that keeps posting is counted, not written a line a post; nor are
    // its connections.
    for (int i = 0; i < 5; ++i)
        QVERIFY(mSim.control({{"cmd", "heartbeat"}, {"camera", "alpr9"}}));
    // The first heartbeat and the five from the loop make 6. Waiting for all of them first gives
    // the two counts below their meaning.
    QTRY_COMPARE(mSim.posts("alpr9", "heartbeat").size(), posts + 6);
    QCOMPARE(log.containing("Unknown peer address").size(), 1);
    QCOMPARE(log.containing("New connection received from : 127.0.0.4").size(), 1);

    // A heartbeat of a configured camera reaches it.
    QVERIFY(mSim.control({{"cmd", "heartbeat"}, {"camera", "alpr1"}}));
    QTRY_COMPARE(log.count("[DOZCamera] [alpr1] Heartbeat message received"), 1);
    QCOMPARE(mManager->find("alpr1")->serialNumber(), QStringLiteral("SIM-ALPR1-0001"));
}

void TestCameraManager::rebuildOnce() {
    QVERIFY(addressed());
    // A QPointer turns null when its object is deleted, so these two show when the old cameras
    // really go without keeping them alive.
    const QPointer<DOZCamera> oldFront = mManager->find("alpr1");
    const QPointer<DOZCamera> oldBox = mManager->find("ccr1");
    const int uploads = mSim.uploads("alpr1").size();
    QSignalSpy listed(mManager.get(), &CameraManager::camerasIPsChanged);
    // Started after addressed(), so that the initCameras line of the build itself is not counted.
    LogCapture log;

    // Two keys of the group in one notification.
    mConfig->fromJson(
        QJsonObject{{"cameras", QJsonObject{{"numberOfRetries", 2}, {"triggerDelayMsec", 20}}}});

    // Checked without running the event loop: the rebuild is complete when fromJson() returns, and
    // two changed keys have caused one rebuild, not two.
    QCOMPARE(log.count("[CameraManager] initCameras"), 1);
    QCOMPARE(log.count(QtWarningMsg, "[CameraManager] WARN: Configuration changed. Applying."), 1);
    QCOMPARE(listed.count(), 1);
    QVERIFY(mManager->find("alpr1") && mManager->find("alpr1") != oldFront);
    // The old cameras go in the next turn of the event loop.
    QVERIFY(oldFront);
    QTRY_VERIFY(!oldFront && !oldBox);
    QCOMPARE(mManager->list().size(), 2);
    // The new cameras are told the address already known, in their first push. No new report from
    // the Ethernet service is needed.
    QTRY_VERIFY(uploadedWith("alpr1", uploads + 1, postUrl("127.0.0.1", mPort, "/alpr/plate")));

    // A change outside the group leaves the cameras alone.
    mConfig->set("barrier/timeout", 1500);
    QCOMPARE(log.count("[CameraManager] initCameras"), 1);

    const auto round = process("session-7");
    QVERIFY(finished(round));
    QCOMPARE(round->readings.keys(), QStringList({"alpr1", "ccr1"}));
}

void TestCameraManager::emptiedTableAnnounced() {
    QVERIFY(addressed());
    QSignalSpy listed(mManager.get(), &CameraManager::camerasIPsChanged);
    // An empty URL takes a camera out of the table. Both go in one notification, hence one
    // announcement.
    mConfig->fromJson(QJsonObject{{"cameras", QJsonObject{{"alpr1", ""}, {"ccr1", ""}}}});
    QCOMPARE(listed.count(), 1);
    QVERIFY(mManager->list().isEmpty());
    QVERIFY(mManager->camerasIPsList().isEmpty());

    LogCapture log;
    // Resolved before it is returned.
    const auto round = process("session-8");
    QVERIFY(round->settled);
    QVERIFY(round->readings.isEmpty());
    QCOMPARE(log.count(QtWarningMsg, "[CameraManager] WARN: Camera list is empty"), 1);

    // Nothing to announce when the table stays empty.
    mConfig->set("cameras/numberOfRetries", 2);
    QCOMPARE(listed.count(), 1);
}

void TestCameraManager::rebuildDuringRun() {
    // Ten minutes, so a round that ends within the test's wait cannot have ended by time-out. Set
    // before the build, since a change afterwards would rebuild the cameras and add a push.
    mConfig->set("cameras/responseTimeoutMsec", 600000);
    QVERIFY(addressed());
    QVERIFY(mSim.setMode("alpr1", "silent"));
    LogCapture log;
    const auto round = process("session-9");
    // These two waits fix the state the rebuild meets: one reading already in, the other camera
    // triggered and waiting for its data.
    QTRY_COMPARE(log.count("[CameraManager] Camera 127.0.0.3 data received"), 1);
    QTRY_COMPARE(log.count("[DOZCamera] [alpr1] waitTCPDataMessage"), 1);

    // Any change in the camera group rebuilds all cameras, also those whose own entry stays the
    // same. The new entry uses the address of the simulated camera that is otherwise left out.
    mConfig->set("cameras/alpr2", cameraUrl("alpr9"));
    // The deleted camera's wait ends the run, long before its time-out.
    QVERIFY(finished(round, Timeouts::Round));
    // The reading that came in before the rebuild survives the deletion of the camera that made
    // it.
    QCOMPARE(round->readings.keys(), QStringList{"ccr1"});
    QCOMPARE(log.count(QtWarningMsg,
                       "[CameraManager] WARN: Camera 127.0.0.2 data message error : [alpr1] Camera removed"),
             1);
    // The wait must be settled once. A second attempt, from the deleted camera or its timer, would
    // leave one of these lines in the log.
    QVERIFY(log.containing("Cannot resolve").isEmpty());
    QVERIFY(log.containing("Cannot reject").isEmpty());
}

void TestCameraManager::managerDestroyedDuringRun() {
    mConfig->set("cameras/responseTimeoutMsec", 600000);
    QVERIFY(addressed());
    QVERIFY(mSim.setMode("alpr1", "silent"));
    LogCapture log;
    const auto round = process("session-10");
    QTRY_COMPARE(log.count("[DOZCamera] [alpr1] waitTCPDataMessage"), 1);
    QTRY_COMPARE(log.count("[CameraManager] Camera 127.0.0.3 data received"), 1);

    // The destructor itself must settle the round: no event runs between this line and the check
    // below, and the ten-minute time-out is far off.
    mManager.reset();
    QVERIFY(round->settled);
    QCOMPARE(round->readings.keys(), QStringList{"ccr1"});
}

void TestCameraManager::managerDestroyedDuringTriggerDelay() {
    mConfig->set("cameras/triggerDelayMsec", 50);
    QVERIFY(addressed());
    // No event loop turn follows before the manager goes, so the round is caught inside its
    // trigger delay, with no camera asked yet.
    const auto round = process("session-13");
    mManager.reset();
    QVERIFY(round->settled);
    QVERIFY(round->readings.isEmpty());

    // A round of a new manager with the same delay, started later, ends after
    // the destroyed manager's delay has passed: its trigger went nowhere.
    QVERIFY(addressed());
    const auto later = process("session-14");
    QVERIFY(finished(later));
    QCOMPARE(later->readings.keys(), QStringList({"alpr1", "ccr1"}));
    // Looks through every recorded trigger, not just the last, as one sent late by the destroyed
    // manager could stand anywhere in the list.
    for (const QString& name : {QStringLiteral("alpr1"), QStringLiteral("ccr1")}) {
        for (const QJsonObject& request : mSim.requests(name, "trigger.cgi"))
            QVERIFY(QUrlQuery(request.value("query").toString()).queryItemValue("id") != "session-13");
    }
}

// Large posts the listener handed a camera are still being read when the
// camera goes with its manager or with a rebuild: by the time it has gone
// nothing reads them any more, and no result comes from them afterwards.
void TestCameraManager::postsBeingReadWhenCamerasGo_data() {
    // Selects how the camera goes: with its manager, at once, or through a configuration change,
    // in a later turn of the event loop.
    QTest::addColumn<bool>("rebuild");
    QTest::newRow("manager destroyed") << false;
    QTest::newRow("cameras rebuilt") << true;
}

void TestCameraManager::postsBeingReadWhenCamerasGo() {
    QFETCH(bool, rebuild);
    // The posts are handed to the camera object directly, so no address and no push are needed.
    build();
    QPointer<DOZCamera> camera = mManager->find("alpr1");
    QVERIFY(camera);
    // The spy keeps its count after the camera has been deleted, which makes the comparisons at
    // the end possible.
    QSignalSpy finished(camera.data(), &DOZCamera::processDataFinished);
    // Sized at 64 times what the camera reads at once, so that reading cannot be over when
    // handleTCPMessage() returns and is still under way when the camera goes.
    const QByteArray post =
        R"({"plate":"BIG1","image":")" + QByteArray(64 * DOZCamera::ReadAtOnceBytes, 'A') + R"("})";
    for (int i = 0; i < 3; ++i)
        camera->handleTCPMessage(QStringLiteral("/alpr/plate"), post);

    if (rebuild) {
        // Deletion waits for the event loop here, and results may properly arrive during that
        // wait. That is why this branch does not ask for a count of 0.
        mConfig->set("cameras/numberOfRetries", 2);
        QTRY_VERIFY(!camera);
    } else {
        mManager.reset();
        QVERIFY(!camera);
        QCOMPARE(finished.count(), 0);
    }
    // QByteArray shares its data between copies, and isDetached() is true when this is the sole
    // owner. A reader still holding one of the three posts would make it false.
    QVERIFY(post.isDetached());
    const int results = finished.count();
    // Gives anything still queued time to run: a result arriving after the camera has gone would
    // raise the count.
    QTest::qWait(100);
    QCOMPARE(finished.count(), results);
}

void TestCameraManager::serverPortChange() {
    QVERIFY(addressed());
    QSignalSpy port(mManager.get(), &CameraManager::portChanged);
    LogCapture log;

    // Another process may take a port found free before the listener does.
    const int newPort = FreePort::take(0, [this](quint16 free) {
        // Setting the key moves the listener before set() returns, so the next line can tell at
        // once whether this port was won.
        mConfig->set("cameras/serverPort", int(free));
        return mManager->listeningPort() == free;
    });
    QVERIFY(newPort > 0 && newPort != mPort);
    // At least one, since each port that turns out to be taken costs another attempt.
    QVERIFY(port.count() >= 1);
    QCOMPARE(port.last().at(0).toInt(), newPort);
    QCOMPARE(
        log.count(QStringLiteral("[HttpServer] Listening for HTTP requests on : 0.0.0.0:%1").arg(newPort)),
        1);
    // The number of uploads is read again at each try, so this follows the newest push and accepts
    // any number of them, as the port may have changed more than once.
    QTRY_VERIFY(
        uploadedWith("ccr1", mSim.uploads("ccr1").size(), postUrl("127.0.0.1", newPort, "/ccr/container")));
    QTRY_VERIFY(
        uploadedWith("alpr1", mSim.uploads("alpr1").size(), postUrl("127.0.0.1", newPort, "/alpr/plate")));

    const auto round = process("session-11");
    QVERIFY(finished(round));
    QCOMPARE(round->readings.keys(), QStringList({"alpr1", "ccr1"}));

    // An unchanged port does not reopen the listener.
    const int changes = port.count();
    mConfig->set("cameras/numberOfRetries", 2);
    QCOMPARE(port.count(), changes);
}

// The port another process took before the manager is built: the manager is
// built on another, and the cameras post there.
void TestCameraManager::takenPortMovesTheListener() {
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::Any, 0));
    // Makes the occupied port the first one build() tries, so that its fallback has to be used.
    // The port it ends up with stays in mPort for the tests that follow.
    mPort = other.serverPort();
    mConfig->set("cameras/serverPort", mPort);
    QVERIFY(addressed());
    QVERIFY(mPort != other.serverPort());
    QCOMPARE(mManager->listeningPort(), mPort);
    const auto round = process("session-16");
    QVERIFY(finished(round));
    QCOMPARE(round->readings.keys(), QStringList({"alpr1", "ccr1"}));
}

void TestCameraManager::diagnosticsUseOwnRun() {
    QVERIFY(addressed());
    QSignalSpy diagnostics(mManager.get(), &CameraManager::diagnosticsTrigger);
    // Collects the emitted signals as camera name and result, so the checks do not depend on which
    // camera reports first.
    const auto results = [&]() {
        QMap<QString, QString> byName;
        for (const QList<QVariant>& emitted : qAsConst(diagnostics))
            byName.insert(emitted.at(0).toString(), emitted.at(1).toString());
        return byName;
    };

    // This successful run also leaves a last plate in both cameras. A later test that reported
    // such a leftover would show it in place of "Failed".
    mManager->cameraDiagnosticsTrigger();
    QTRY_COMPARE_WITH_TIMEOUT(diagnostics.count(), 2, RoundTimeoutMsec);
    QVERIFY(results().value("alpr1").startsWith("IKA"));
    QVERIFY(results().value("ccr1").startsWith("MSCU"));

    // A dead camera fails its test, whatever an earlier run left behind.
    diagnostics.clear();
    QVERIFY(mSim.setMode("alpr1", "trigger-fails"));
    // Two ways to fail: one camera refuses the trigger, the other finds no plate. Both must be
    // reported with the same word.
    QVERIFY(mSim.setMode("ccr1", "no-plate"));
    mManager->cameraDiagnosticsTrigger();
    QTRY_COMPARE_WITH_TIMEOUT(diagnostics.count(), 2, RoundTimeoutMsec);
    QCOMPARE(results(), (QMap<QString, QString>{{"alpr1", "Failed"}, {"ccr1", "Failed"}}));

    // The spy is emptied so that 2 again means both cameras of this run. With one camera working
    // and one not, the results must be independent of each other.
    diagnostics.clear();
    QVERIFY(mSim.setMode("alpr1", "no-plate"));
    QVERIFY(mSim.setMode("ccr1", "normal"));
    mManager->cameraDiagnosticsTrigger();
    QTRY_COMPARE_WITH_TIMEOUT(diagnostics.count(), 2, RoundTimeoutMsec);
    QCOMPARE(results().value("alpr1"), QStringLiteral("Failed"));
    QVERIFY(results().value("ccr1").startsWith("MSCU"));
}

// A camera test started just before a passage ends while the passage's run
// still waits: its readings are the test's alone, the passage gets only what
// its own run read.
void TestCameraManager::diagnosticsLeaveNoReadingsForPassage() {
    QVERIFY(addressed());
    QVERIFY(mSim.setMode("alpr1", "silent"));
    QSignalSpy diagnostics(mManager.get(), &CameraManager::diagnosticsTrigger);
    LogCapture log;

    mManager->cameraDiagnosticsTrigger();
    // Now the camera test has its container reading and is still waiting for the plate camera, the
    // moment at which a passage could pick up what is not its own.
    QTRY_COMPARE(log.count("[CameraManager] Camera 127.0.0.3 data received"), 1);
    QTRY_COMPARE(log.count("[DOZCamera] [alpr1] waitTCPDataMessage"), 1);
    // The passage asks the plate camera only; the test's wait for it ends first.
    const auto round = process("session-15", {"alpr1"});
    QTRY_COMPARE_WITH_TIMEOUT(diagnostics.count(), 2, RoundTimeoutMsec);
    QVERIFY(finished(round));

    // The container reading belongs to the camera test, and the silent plate camera gave the
    // passage nothing.
    QVERIFY(round->readings.isEmpty());
    // Two waits on the same camera, one for each run: the passage did not join the wait of the
    // camera test.
    QCOMPARE(log.count("[DOZCamera] [alpr1] waitTCPDataMessage"), 2);
    QMap<QString, QString> results;
    for (const QList<QVariant>& emitted : qAsConst(diagnostics))
        results.insert(emitted.at(0).toString(), emitted.at(1).toString());
    QCOMPARE(results.value("alpr1"), QStringLiteral("Failed"));
    QVERIFY(results.value("ccr1").startsWith("MSCU"));
}

void TestCameraManager::camerasSharingHost() {
    // Posts are told apart by the sender's address, so two entries with one host cannot both be
    // served. The later name takes the place: of alpr1, alpr2 and ccr1 the last two remain.
    mConfig->set("cameras/alpr2", cameraUrl("alpr1"));
    LogCapture log;
    build();
    QCOMPARE(mManager->list().size(), 2);
    QVERIFY(!mManager->find("alpr1"));
    QVERIFY(mManager->find("alpr2"));
    QCOMPARE(log.lines(QtWarningMsg).filter("share the address 127.0.0.2").size(), 1);
    // The displaced camera is deleted, not left polling.
    QTRY_COMPARE(mManager->findChildren<DOZCamera*>().size(), 2);
}

// Takes the path that addressed() cuts short: the address travels from the simulated network
// service through the broker and the client to the network object, and from there into the
// cameras' configuration.
void TestCameraManager::ownAddressFromEthernetService() {
    ServicesSimulator services;
    QVERIFY(services.start(mBroker.port()));
    const int uploads = mSim.uploads("alpr1").size();
    build();
    // The push of the build first, so that the pushes cannot cross.
    QTRY_COMPARE(mSim.uploads("alpr1").size(), uploads + 1);
    QTRY_VERIFY(
        uploadedWith("ccr1", mSim.uploads("ccr1").size(), postUrl(QString(), mPort, "/ccr/container")));
    // Must follow build(), which makes a new client. Connecting only after the first push has been
    // seen keeps the address from arriving too early.
    mClient->setHostname(mBroker.host());
    mClient->setPort(mBroker.port());
    mClient->connect();

    // The network service reports the address it leased.
    QTRY_VERIFY_WITH_TIMEOUT(
        uploadedWith("alpr1", mSim.uploads("alpr1").size(), postUrl("192.168.10.20", mPort, "/alpr/plate")),
        Timeouts::Round);
    QTRY_VERIFY(
        uploadedWith("ccr1", mSim.uploads("ccr1").size(), postUrl("192.168.10.20", mPort, "/ccr/container")));

    // Then the address the cameras can reach.
    const QJsonObject ipv4{{"address", "127.0.0.1"},
                           {"netmask", "255.0.0.0"},
                           {"gateway", "127.0.0.1"},
                           {"dns0", "127.0.0.1"},
                           {"dns1", ""}};
    // Changes the state of the simulated service, which then reports the new address by itself;
    // nothing is set on the network object here.
    QVERIFY(mBroker.publish(
        "sim/services/control",
        QJsonDocument(QJsonObject{{"cmd", "ethernet"}, {"state", QJsonObject{{"ipv4", ipv4}}}})
            .toJson(QJsonDocument::Compact)));
    QTRY_VERIFY_WITH_TIMEOUT(
        uploadedWith("alpr1", mSim.uploads("alpr1").size(), postUrl("127.0.0.1", mPort, "/alpr/plate")),
        Timeouts::Round);
    QTRY_VERIFY(
        uploadedWith("ccr1", mSim.uploads("ccr1").size(), postUrl("127.0.0.1", mPort, "/ccr/container")));

    const auto round = process("session-12");
    QVERIFY(finished(round));
    QCOMPARE(round->readings.keys(), QStringList({"alpr1", "ccr1"}));
    mClient->disconnect();
}

// Runs the tests on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCameraManager)
// The listener keeps a place for each configured camera: with every place held
// by an upload from an address of no camera's, each keeping pace, a heartbeat of
// a configured camera still gets in.
void TestCameraManager::configuredCamerasKeepTheirPlace() {
    // Fills the listener to its limit with strangers, then lets a configured camera knock. The
    // round passes when that camera is served at the cost of exactly one of them.
    QVERIFY(addressed());
    LogCapture log;
    // Large enough to keep the uploads unfinished: at 8192 bytes every 100 ms, 2097152 bytes take
    // 256 writes, about 25 s.
    const int bodySize = 2 * 1024 * 1024;
    const QByteArray head =
        "POST /image HTTP/1.1\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n\r\n";
    // Declared before the timer, whose callback refers to it, so the timer is destroyed first.
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    // Bytes every 100 ms from each, well above the listener's floor.
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&crowd]() {
        for (const auto& socket : crowd)
            socket->write(QByteArray(8192, 'A'));
    });
    // Started before the first connection, so early uploads do not fall silent while later ones
    // are still being opened.
    pace.start(100);
    for (int i = 0; i < HttpServer::MaxConnections; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(crowd.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + i))));
        crowd.back()->connectToHost(QHostAddress::LocalHost, quint16(mPort));
        QVERIFY(crowd.back()->waitForConnected(Timeouts::Prompt));
        crowd.back()->write(head + QByteArray(8192, 'A'));
        // The listener takes each before the next knocks.
        QCoreApplication::processEvents();
    }
    // Confirms that every place is really taken. With one still free the heartbeat would get in
    // without showing anything.
    QTRY_COMPARE(log.containing("[HttpServer] New connection received from : 127.0.0.").size(),
                 HttpServer::MaxConnections);

    const int posts = mSim.posts("alpr1", "heartbeat").size();
    QVERIFY(mSim.control({{"cmd", "heartbeat"}, {"camera", "alpr1"}}));
    QTRY_COMPARE(mSim.posts("alpr1", "heartbeat").size(), posts + 1);
    // The uploads keep pace until the heartbeat is through, so none can have made room by being
    // dropped for slowness.
    pace.stop();
    QCOMPARE(mSim.posts("alpr1", "heartbeat").last().value("status").toInt(), 200);
    QCOMPARE(log.count("[DOZCamera] [alpr1] Heartbeat message received"), 1);
    // One connection was closed, and the line names the plate camera's address as the reason.
    QCOMPARE(log.containing("(closed for a connection from 127.0.0.2, ").size(), 1);
}

#include "tst_cameramanager.moc"

#pragma once

// A whole lane for passage tests: a terminal hub built as the program builds it,
// its MQTT client on a broker of the test, and every peer a simulator of sim/:
// card dispenser and reader, barrier controller, cameras, card back office,
// service bus and weighing server, the board's pins as the GPIO stand-in's
// files, and the neighbouring terminal as a second broker whose retained info
// and status the test publishes. The peers that keep nothing of a passage start
// once per test program (LanePeers, reset between tests); the card services,
// the pins, the database and the terminal are new for every test (Lane).

#include "TerminalFixture.h"
#include "backend/CardBoSim.h"
#include "backend/Database.h"
#include "backend/EsbSim.h"
#include "backend/WeighingSim.h"
#include "cards/CardSimulator.h"
#include "common/FreePort.h"
#include "common/LogCapture.h"
#include "common/MosquittoBroker.h"
#include "common/SimulatorProcess.h"
#include "common/Timeouts.h"
#include "devices/BarrierSim.h"
#include "devices/CameraSim.h"
#include "services/Ethernet.h"
#include "services/IPv4.h"
#include "terminal/Engine.h"
#include "terminal/RemoteTerminal.h"
#include "terminal/Zone.h"
#include "transport/HttpFixture.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <functional>
#include <memory>

namespace Lanes {

const QString ApiKey = QStringLiteral("lane-test-key");
const QString DeviceId = QStringLiteral("SN-LANE-1");
const QString CustomsId = QStringLiteral("4711");
const QString LocationId = QStringLiteral("56");
const QString ScaleId = QStringLiteral("SCALE-07");
const QString EntryModel = QStringLiteral("ELR19093");
const QString ExitModel = QStringLiteral("ELG0909");
// A whole passage through simulators on a loaded machine.
const int PassageMsec = 60000;
// The cameras of every lane.
const QStringList Cameras{QStringLiteral("alpr1"), QStringLiteral("alpr2"), QStringLiteral("ccr1")};

} // namespace Lanes

class LanePeers {
public:
    bool start() {
        if (!broker.start() || !neighbour.start() || !certs.make() ||
            !cameraSettings.write(CameraSettingsFile::standard()))
            return false;
        if (!barrier.start(1000) ||
            !cameras.start({"alpr1=plate@127.0.0.2", "alpr2=plate@127.0.0.3", "ccr1=container@127.0.0.4"}) ||
            !cardbo.start(certs.path("server.crt"), certs.path("server.key"), certs.path("ca.crt"),
                          {"--registered", "--api-key", Lanes::ApiKey}) ||
            !esb.start() || !weighing.start())
            return false;
        const QJsonObject info{{"terminal", QJsonObject{{"type", "CARD_COLLECTION_MACHINE"},
                                                        {"serialNum", "SN-NEXT"},
                                                        {"locationName", "Next lane"}}}};
        return neighbour.publish("deva/ui/info", QJsonDocument(info).toJson(QJsonDocument::Compact),
                                 {"-r"}) &&
               neighbourReports(false);
    }

    // Every peer back to its start: modes, answers and the neighbour free.
    bool reset() {
        esb.clearRequests();
        weighing.clearRequests();
        return esb.reset() && weighing.reset() && cardbo.control({{"cmd", "reset"}}) &&
               barrier.control(R"({"cmd":"priority","on":false})") &&
               barrier.control(R"({"cmd":"reply","mode":"normal"})") &&
               cameras.control({{"cmd", "mode"}, {"mode", "normal"}}) && neighbourReports(false);
    }

    bool neighbourReports(bool occupied) {
        const QJsonObject status{
            {"service", true}, {"state", "Ready"}, {"error", ""}, {"occupied", occupied}};
        return neighbour.publish("deva/ui/status", QJsonDocument(status).toJson(QJsonDocument::Compact),
                                 {"-r"});
    }

    // The transactions the back office received, oldest first.
    QList<QJsonObject> transactions(const QString& uuid) const {
        QList<QJsonObject> matching;
        for (const QJsonObject& request : cardbo.requests("/transaction")) {
            const QJsonObject body = request.value("body").toObject();
            if (body.value("transactionUid").toString() == uuid)
                matching.append(body);
        }
        return matching;
    }

    // The error reports the back office received about the card with that uid, oldest first.
    QList<QJsonObject> errorReports(const QString& cardUid) const {
        QList<QJsonObject> matching;
        for (const QJsonObject& request : cardbo.requests("/transaction")) {
            const QJsonObject body = request.value("body").toObject();
            if (body.value("type").toString() == QLatin1String("ERROR_REPORT") &&
                body.value("cardUid").toString() == cardUid)
                matching.append(body);
        }
        return matching;
    }

    // The bodies the service bus (or the weighing server) received on that path.
    static QList<QJsonObject> bodies(const HttpSim& sim, const QString& ending) {
        QList<QJsonObject> all;
        for (const QJsonObject& request : sim.requests(ending))
            all.append(request.value("body").toObject());
        return all;
    }

    MosquittoBroker broker;
    MosquittoBroker neighbour;
    HttpFixture::Certificates certs;
    CameraSettingsFile cameraSettings;
    BarrierSim barrier{broker};
    CameraSim cameras{broker};
    CardBoSim cardbo{broker};
    EsbSim esb{broker};
    WeighingSim weighing{broker};
};

class Lane {
public:
    using Adjust = std::function<void(Config&)>;

    explicit Lane(LanePeers& peers)
        : mPeers(peers) {}

    // The engine's waits at this lane: the pause before a closed passage goes
    // back to Idle and before a failed exit passage offers its card back are
    // short, so that a test waits only for what it checks; the retries, and
    // the bounds the configuration gives, are the program's own.
    static Engine::Delays shortDelays() {
        Engine::Delays delays;
        delays.successResetMsec = 100;
        delays.failureResetMsec = 100;
        delays.returnDelayMsec = 100;
        return delays;
    }
    // For every engine the terminal makes from then on; a test that looks at a
    // closed passage during its pause keeps the program's waits.
    void setDelays(const Engine::Delays& delays) { mDelays = delays; }

    // The card services with the dispenser model, the terminal configured for
    // every peer (then adjusted), connected and started.
    bool start(const QString& model, const Adjust& adjust = {}) { return prepare(model, adjust) && launch(); }

    // The terminal built on the prepared settings, connected and started: what
    // the card services hold by then is what it finds at start.
    bool launch() {
        Terminal& terminal = mFixture->build();
        manager::MqttClient& client = mFixture->client();
        client.setHostname(mPeers.broker.host());
        client.setPort(mPeers.broker.port());
        client.setClientId(QStringLiteral("lane-terminal"));
        if (!attach(terminal))
            return false;
        client.connect();
        terminal.start();
        return true;
    }

    // The card services and the settings for every peer (then adjusted), the
    // terminal not yet built: an interface manager may build it on config().
    bool prepare(const QString& model, const Adjust& adjust = {}) {
        mFixture = std::make_unique<TerminalFixture>();
        mCards = std::make_unique<CardSimulator>(mPeers.broker, QStringLiteral("deva"), model);
        if (!mFixture->isValid() || !mCards->start())
            return false;
        for (const QString& camera : Lanes::Cameras)
            mUploadsBefore[camera] = mPeers.cameras.uploads(camera).size();
        mFixture->writeId("serialnumber", Lanes::DeviceId.toUtf8());
        mFixture->writeId("customsId", Lanes::CustomsId.toUtf8());
        mFixture->writeId("locationId", Lanes::LocationId.toUtf8());
        configure(mFixture->config());
        if (adjust)
            adjust(mFixture->config());
        return connectControl();
    }

    // Follows a terminal built on the prepared settings, whoever built it and
    // whoever connects its MQTT client.
    bool attach(Terminal& terminal) {
        mTerminal = &terminal;
        // The port was found free as the settings were written: should another
        // process have taken it since, the listener moves to another.
        mCameraPort = FreePort::take(mCameraPort, [&](quint16 port) {
            mFixture->config().set(QStringLiteral("cameras/serverPort"), int(port));
            return terminal.cameras()->listeningPort() == port;
        });
        // The terminal announces a new engine before it holds it: the waits
        // follow a turn later, before any timer of the engine has started.
        QObject::connect(
            &terminal, &Terminal::sessionChanged, &terminal,
            [this]() {
                if (mTerminal->engine())
                    mTerminal->engine()->setDelays(mDelays);
            },
            Qt::QueuedConnection);
        if (terminal.engine())
            terminal.engine()->setDelays(mDelays);
        QObject::connect(&terminal, &Terminal::sessionStarted, &terminal,
                         [this]() { mPassages << session()->uuid(); });
        QObject::connect(&terminal, &Terminal::sessionFinished, &terminal,
                         [this](bool result) { mResults << result; });
        terminal.database()->setParam(QStringLiteral("apiKey"), Lanes::ApiKey);
        if (!connectControl())
            return false;
        // The cameras post to the address the Ethernet link reports; no network
        // service runs here to report one. The configuration each camera got
        // when the terminal was built goes first: still under way, it would
        // write the address it began with over this one.
        const bool configured = QTest::qWaitFor(
            [this]() {
                for (const QString& camera : Lanes::Cameras) {
                    if (mPeers.cameras.uploads(camera).size() <= mUploadsBefore.value(camera))
                        return false;
                }
                return true;
            },
            Timeouts::Round);
        if (!configured)
            qWarning("A camera's first configuration did not come");
        terminal.network()->ethernet()->ipv4()->setAddress(QStringLiteral("127.0.0.1"));
        return true;
    }

    // Ready with the session Idle and its action done: a card on the reader
    // (entry) or acceptance on (exit), the cameras told where to post, the
    // board's first poll made and the neighbour followed.
    bool ready(const LogCapture& log) {
        const QString postTo = QStringLiteral("http://127.0.0.1:%1/").arg(mCameraPort);
        const bool reached = QTest::qWaitFor(
            [&]() {
                if (terminal().state() != Terminal::Ready || session()->state() != Session::Idle)
                    return false;
                if (terminal().type() == Terminal::VendingType
                        ? session()->cardId().isEmpty()
                        : !log.count("[CollectEngine] Enabled card auto-accept"))
                    return false;
                for (const QString& camera : Lanes::Cameras) {
                    const QList<QJsonObject> uploads = mPeers.cameras.uploads(camera);
                    if (uploads.isEmpty() || !uploads.last().value("body").toString().contains(postTo))
                        return false;
                }
                return log.count("[Loop] Magnetic Loop state changed : not-occupied") > 0 &&
                       terminal().zone()->remoteTerminal()->state() == RemoteTerminal::Ready;
            },
            Lanes::PassageMsec);
        if (!reached)
            qWarning().noquote() << "Lane not ready:" << Terminal::stateToStr(terminal().state())
                                 << terminal().reason() << Session::stateToStr(session()->state());
        return reached;
    }

    // What the terminal looked like at each change of its state.
    struct Seen {
        Terminal::State state;
        QString reason;
        bool cardInReader;
        bool cardInMouth;
        int boxCount;
    };

    // Records every change of the terminal's state into `seen` while `watcher` lives.
    void watchStates(QObject& watcher, QList<Seen>& seen) {
        Terminal& hub = terminal();
        QObject::connect(&hub, &Terminal::stateChanged, &watcher, [&hub, &seen]() {
            seen.append({hub.state(), hub.reason(), hub.dispenser()->cardInRfid(),
                         hub.dispenser()->cardInMouth(), hub.storageBox()->count()});
        });
    }

    // At every change of the terminal to Ready while `watcher` lives, which of
    // `markers` began the last log line that began with one of them ("" for none).
    void watchReady(QObject& watcher, const LogCapture& log, const QStringList& markers, QStringList& last) {
        Terminal& hub = terminal();
        QObject::connect(&hub, &Terminal::stateChanged, &watcher, [&hub, &log, markers, &last]() {
            if (hub.state() != Terminal::Ready)
                return;
            const QStringList lines = log.lines();
            for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
                for (const QString& marker : markers) {
                    if (line->startsWith(marker)) {
                        last << marker;
                        return;
                    }
                }
            }
            last << QString();
        });
    }

    // The passage under way, its boom read up and its truck still on the loop,
    // ends while the terminal's link to the broker is lost: the broker stops
    // answering (frozen, as it is to a program that stalls past its keep-alive;
    // the services keep their own links) until the terminal gives the link up,
    // the truck leaves the loop, and the exit bound (Engine::Delays::exitTimeoutMsec)
    // closes the boom behind it, the truck's drive past the boom being told to
    // the barrier over the broker. The broker's thaw brings the link back.
    bool endPassageWithLinkLost() {
        const QString uuid = session()->uuid();
        if (!session()->boomReadUp())
            return false;
        mPeers.broker.freeze();
        const manager::MqttClient& link = terminal().mqttClient();
        if (!QTest::qWaitFor([&link]() { return !link.isConnected(); }, Lanes::PassageMsec))
            return false;
        gpio().setLevel(1, 0);
        return backToIdle(uuid);
    }

    // The terminal's link to the broker is lost as in endPassageWithLinkLost(),
    // and held down while the broker answers again: the card services and the
    // test's own client, whose links the freeze may have dropped too, are back
    // to be driven while the terminal hears nothing. bringLinkBack() lets the
    // terminal connect again.
    bool holdLinkLost() {
        mPeers.broker.freeze();
        manager::MqttClient& link = terminal().mqttClient();
        if (!QTest::qWaitFor([&link]() { return !link.isConnected(); }, Lanes::PassageMsec))
            return false;
        link.disconnect();
        mPeers.broker.thaw();
        return QTest::qWaitFor([this]() { return mControl.isConnected(); }, Lanes::PassageMsec);
    }
    void bringLinkBack() { terminal().mqttClient().connect(); }

    // The truck of the passage before reaches the next lane and leaves it: the
    // next zone is free for the next truck.
    bool nextZoneFreed() {
        Zone* zone = terminal().zone();
        return mPeers.neighbourReports(true) &&
               QTest::qWaitFor([zone]() { return zone->remoteTerminal()->isOccupied(); }, Timeouts::Round) &&
               mPeers.neighbourReports(false) &&
               QTest::qWaitFor([zone]() { return !zone->isOccupied(); }, Timeouts::Round);
    }

    // The first change that made the terminal Ready, or -1.
    static int firstReady(const QList<Seen>& seen) {
        for (int i = 0; i < seen.size(); ++i) {
            if (seen.at(i).state == Terminal::Ready)
                return i;
        }
        return -1;
    }

    // sim/passage.py as a child process; its steps, the last one "done" or "failed".
    QList<QJsonObject> drive(const QStringList& arguments) {
        SimulatorProcess driver(QStringLiteral("passage"));
        const QStringList common{"--host",    mPeers.broker.host(),
                                 "--port",    QString::number(mPeers.broker.port()),
                                 "--gpio",    mFixture->gpio().path(),
                                 "--step-ms", "300",
                                 "--wait-s",  "45",
                                 "--json"};
        if (!driver.start(common + arguments))
            return {};
        const auto ended = [&driver]() {
            const QList<QJsonObject>& steps = driver.events();
            if (steps.isEmpty())
                return !driver.isRunning();
            const QString last = steps.last().value("step").toString();
            return last == QLatin1String("done") || last == QLatin1String("failed") || !driver.isRunning();
        };
        if (!QTest::qWaitFor(ended, Lanes::PassageMsec))
            qWarning("sim/passage.py did not finish");
        const QList<QJsonObject>& steps = driver.events();
        // Why it failed, as the script (and the terminal's report) say it.
        if (!steps.isEmpty() && steps.last().value("step").toString() == QLatin1String("failed"))
            qWarning().noquote() << "sim/passage.py failed :"
                                 << QJsonDocument(steps.last()).toJson(QJsonDocument::Compact);
        return steps;
    }

    static QJsonObject step(const QList<QJsonObject>& steps, const QString& name) {
        for (const QJsonObject& step : steps) {
            if (step.value("step").toString() == name)
                return step;
        }
        return QJsonObject();
    }

    // The requests the card services received on topics holding `command`
    // ("card/write", "dispenser/collect"), payloads as JSON.
    QList<QJsonObject> cardRequests(const QString& command) const {
        QList<QJsonObject> matching;
        for (const QJsonObject& request : mCards->process().requests()) {
            if (request.value("topic").toString().contains("/" + command + "/request/"))
                matching.append(
                    QJsonDocument::fromJson(request.value("payload").toString().toUtf8()).object());
        }
        return matching;
    }

    QJsonObject cardControl(const QJsonObject& command) { return mCards->control(mControl, command); }
    QJsonObject dump() { return cardControl({{"cmd", "dump"}}); }

    // The uuid and the result of every passage the terminal started, in order.
    const QStringList& passages() const { return mPassages; }
    const QList<bool>& results() const { return mResults; }

    Terminal& terminal() { return *mTerminal; }
    Session* session() { return mTerminal->session(); }
    GpioFiles& gpio() { return mFixture->gpio(); }
    Config& config() { return mFixture->config(); }
    TerminalFixture& fixture() { return *mFixture; }

    // The passage ended and its session is back in Idle with a new uuid.
    bool backToIdle(const QString& uuid) {
        return QTest::qWaitFor(
            [&]() { return session()->state() == Session::Idle && session()->uuid() != uuid; },
            Lanes::PassageMsec);
    }

private:
    // The test's own client, which drives the card services.
    bool connectControl() {
        if (!mControlStarted) {
            mControl.setHostname(mPeers.broker.host());
            mControl.setPort(mPeers.broker.port());
            mControl.setClientId(QStringLiteral("lane-control"));
            mControl.connect();
            mControlStarted = true;
        }
        return QTest::qWaitFor([this]() { return mControl.isConnected(); }, Timeouts::Prompt);
    }

    void configure(Config& config) {
        mCameraPort = FreePort::find();
        const QVariantMap values{
            {"cameras/alpr1", mPeers.cameras.url("alpr1").toString()},
            {"cameras/alpr2", mPeers.cameras.url("alpr2").toString()},
            {"cameras/ccr1", mPeers.cameras.url("ccr1").toString()},
            {"cameras/serverPort", mCameraPort},
            {"cameras/settingsFile", mPeers.cameraSettings.relativePath()},
            // The configuration exchange with the simulated cameras, one
            // request at a time, outlasts a short bound on a loaded machine.
            {"cameras/responseTimeoutMsec", 10000},
            {"cameras/numberOfRetries", 0},
            {"cameras/statusIntervalMsec", 0},
            {"barrier/url", "tcp://" + mPeers.barrier.url()},
            {"card-bo/url", mPeers.cardbo.url()},
            {"card-bo/rootCA", mPeers.certs.path("ca.crt")},
            {"card-bo/pubCert", mPeers.certs.path("client.crt")},
            {"card-bo/privKey", mPeers.certs.path("client.key")},
            {"card-bo/ignoreSslErrors", false},
            {"esb/url", mPeers.esb.url()},
            {"local/url", mPeers.weighing.url()},
            {"local/scaleId", Lanes::ScaleId},
            {"local/responseTimeoutMsec", 5000},
            {"zone/terminal", QStringLiteral("127.0.0.1:%1/deva/ui").arg(mPeers.neighbour.port())},
            {"terminal/collectTimeoutSec", 30},
        };
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            config.set(it.key(), it.value());
    }

    LanePeers& mPeers;
    Terminal* mTerminal = nullptr;
    Engine::Delays mDelays = shortDelays();
    int mCameraPort = 0;
    // Each camera's uploads before this lane's terminal was built.
    QHash<QString, int> mUploadsBefore;
    QStringList mPassages;
    QList<bool> mResults;
    // Destroyed in reverse: the terminal goes before its card services.
    std::unique_ptr<CardSimulator> mCards;
    manager::MqttClient mControl;
    bool mControlStarted = false;
    std::unique_ptr<TerminalFixture> mFixture;
};

#pragma once

// The program as a process at a lane of simulators: a broker, the barrier
// controller, three cameras, the card back office (registered, with the
// program's API key), the service bus, the weighing server, the system services
// and the card services, the program's settings and identity files in a
// directory of the test's own, and sim/passage.py to drive a truck through. A
// new run of the program in that directory finds the database the last run left.

#include "ProgramProcess.h"
#include "backend/CardBoSim.h"
#include "backend/EsbSim.h"
#include "backend/WeighingSim.h"
#include "cards/CardSimulator.h"
#include "common/MosquittoBroker.h"
#include "common/SimulatorProcess.h"
#include "common/Timeouts.h"
#include "devices/BarrierSim.h"
#include "devices/CameraSim.h"
#include "transport/HttpFixture.h"
#include "transport/MqttClient.h"

#include <QDir>
#include <QJsonObject>
#include <QMap>
#include <QSaveFile>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

namespace ProgramLanes {

const QString ApiKey = QStringLiteral("kill-test-key");
const QString Plate = QStringLiteral("XYZ1234");
const QString EntryModel = QStringLiteral("ELR19093");
const QString ExitModel = QStringLiteral("ELG0909");
// A whole passage through simulators on a loaded machine.
const int PassageMsec = 60000;

} // namespace ProgramLanes

class ProgramLane {
public:
    // The time the barrier's boom takes to open, and again to close.
    explicit ProgramLane(int boomMoveMsec = 1000)
        : mBoomMoveMsec(boomMoveMsec) {}
    ~ProgramLane() { mProgram.reset(); }
    ProgramLane(const ProgramLane&) = delete;
    ProgramLane& operator=(const ProgramLane&) = delete;

    // Before start(): the cameras ask for these credentials ("user:password"),
    // and the program's camera addresses carry them.
    void setCameraCredentials(const QString& credentials) { mCameraCredentials = credentials; }
    // Before start(): settings written over the lane's own.
    void setSettings(const QVariantMap& settings) { mExtraSettings = settings; }
    // Before start(): the port the settings name for the camera listener, in
    // place of one found free.
    void setCameraPort(quint16 port) { mCameraPort = port; }
    // Before startProgram(): further command-line arguments of the program.
    void setProgramArguments(const QStringList& arguments) { mProgramArguments = arguments; }

    // Every peer up, the card dispenser of that model, the settings written.
    bool start(const QString& model = ProgramLanes::EntryModel) {
        if (!mDir.isValid() || !mBroker.start() || !mCerts.make() ||
            !mCameraSettings.write(CameraSettingsFile::standard()))
            return false;
        if (!mBarrier.start(mBoomMoveMsec) ||
            !mCameras.start({"alpr1=plate@127.0.0.2", "alpr2=plate@127.0.0.3", "ccr1=container@127.0.0.4"},
                            mCameraCredentials.isEmpty() ? QStringList()
                                                         : QStringList{"--auth", mCameraCredentials}) ||
            !mCardBo.start(mCerts.path("server.crt"), mCerts.path("server.key"), mCerts.path("ca.crt"),
                           {"--registered", "--api-key", ProgramLanes::ApiKey}) ||
            !mEsb.start() || !mWeighing.start())
            return false;
        mCards = std::make_unique<CardSimulator>(mBroker, QStringLiteral("deva"), model);
        if (!mCards->start())
            return false;
        if (!mServices.start({"--host", mBroker.host(), "--port", QString::number(mBroker.port())}))
            return false;
        mModel = model;
        return announceAddress() && writeSettings();
    }

    // The cameras post to the address the Ethernet link reports; the loopback is
    // reachable here. Again after a restart of the broker, which forgets it.
    bool announceAddress() {
        return mBroker.publish(
            "sim/services/control",
            R"({"cmd":"ethernet","state":{"ipv4":{"address":"127.0.0.1","netmask":"255.0.0.0","gateway":"127.0.0.1","dns0":"127.0.0.1","dns1":""}}})",
            {"-q", "1"});
    }

    // A new run of the program, Ready for a truck. The log of the run before
    // goes to the test's output.
    bool startProgram() {
        if (mProgram)
            qInfo().noquote() << "Program log of the run before:\n" + mProgram->log();
        mProgram = std::make_unique<ProgramProcess>(mDir.path());
        mCameraPort = mProgram->startListening(mBroker.port(), mProgramArguments);
        return mCameraPort != 0 && ready(0);
    }

    // A new run of the program, not waited for: it may stay out of order.
    bool launchProgram() {
        if (mProgram)
            qInfo().noquote() << "Program log of the run before:\n" + mProgram->log();
        mProgram = std::make_unique<ProgramProcess>(mDir.path());
        mCameraPort = mProgram->startListening(mBroker.port(), mProgramArguments);
        return mCameraPort != 0;
    }

    // The requests the card services received on topics holding `command` ("dispenser/dispose").
    int cardRequests(const QString& command) const {
        int count = 0;
        for (const QJsonObject& request : mCards->process().requests()) {
            if (request.value("topic").toString().contains("/" + command + "/request/"))
                ++count;
        }
        return count;
    }

    // The terminal Ready with its Idle action done more often than `before`: a
    // card prepared at the reader (entry), card acceptance on (exit).
    bool ready(int before) {
        const QString idleDone = idleMarker();
        return QTest::qWaitFor(
            [&]() {
                const QString text = mProgram->log();
                const int at = text.lastIndexOf(QStringLiteral("[Terminal] State changed"));
                return at >= 0 && text.indexOf(QStringLiteral("Ready"), at) >= 0 &&
                       text.count(idleDone) > before;
            },
            ProgramLanes::PassageMsec);
    }
    int idleActions() { return mProgram->count(idleMarker()); }

    // The dispenser reports another model; the program changes its engine.
    bool setModel(const QString& model) {
        if (cardControl({{"cmd", "model"}, {"model", model}}).isEmpty())
            return false;
        mModel = model;
        return true;
    }

    // A command to the card simulator, as a driver's hand or the test's; its
    // answer's data, empty when it failed.
    QJsonObject cardControl(const QJsonObject& command) {
        if (!mControl) {
            mControl = std::make_unique<manager::MqttClient>();
            mControl->setHostname(mBroker.host());
            mControl->setPort(mBroker.port());
            mControl->setClientId(QStringLiteral("program-lane-control"));
            mControl->connect();
        }
        if (!QTest::qWaitFor([this]() { return mControl->isConnected(); }, Timeouts::Prompt))
            return QJsonObject();
        return mCards->control(*mControl, command);
    }

    // The level of one of the board's inputs (0 the button, 1 the loop), as
    // the program reads it from its files.
    // Renamed into place, so that the board's poll never reads a half-written file.
    bool setPin(int pin, int level) {
        if (!QDir(path("gpio")).mkpath(QStringLiteral("gpio%1").arg(pin)))
            return false;
        QSaveFile file(path(QStringLiteral("gpio/gpio%1/level").arg(pin)));
        const QByteArray text = QByteArray::number(level) + "\n";
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
    }
    const QString& model() const { return mModel; }

    // sim/passage.py for one truck (entry or exit, as the dispenser's model),
    // started with those further arguments; its steps arrive as it goes.
    std::unique_ptr<SimulatorProcess> startDriver(const QStringList& extra = {}) {
        auto driver = std::make_unique<SimulatorProcess>(QStringLiteral("passage"));
        const QString road =
            mModel == ProgramLanes::EntryModel ? QStringLiteral("entry") : QStringLiteral("exit");
        // Its steps as JSON lines, which SimulatorProcess reads as events.
        const QStringList arguments{"--json"};
        const QStringList lane{"--host",    mBroker.host(),
                               "--port",    QString::number(mBroker.port()),
                               "--gpio",    path("gpio"),
                               "--step-ms", "300",
                               "--wait-s",  "45",
                               "--road",    road,
                               "--plate",   ProgramLanes::Plate};
        if (!driver->start(arguments + lane + extra))
            return nullptr;
        return driver;
    }

    // The driver's last step, once it is "done" or "failed" (empty while it goes on).
    static QString ended(const SimulatorProcess& driver) {
        const QList<QJsonObject>& steps = driver.events();
        const QString last = steps.isEmpty() ? QString() : steps.last().value("step").toString();
        if (last == QLatin1String("done") || last == QLatin1String("failed"))
            return last;
        return driver.isRunning() ? QString() : QStringLiteral("failed");
    }
    static bool waitEnded(const SimulatorProcess& driver) {
        if (!QTest::qWaitFor([&driver]() { return !ended(driver).isEmpty(); }, ProgramLanes::PassageMsec)) {
            qWarning("sim/passage.py did not finish");
            return false;
        }
        if (ended(driver) != QLatin1String("done")) {
            const QList<QJsonObject>& steps = driver.events();
            qWarning().noquote() << "Passage not done:" << (steps.isEmpty() ? QJsonObject() : steps.last());
            return false;
        }
        return true;
    }
    static QJsonObject step(const SimulatorProcess& driver, const QString& name) {
        for (const QJsonObject& step : driver.events()) {
            if (step.value("step").toString() == name)
                return step;
        }
        return QJsonObject();
    }

    // One truck through the lane; true when sim/passage.py says done and the
    // next truck finds the terminal waiting.
    bool drive() {
        const int before = idleActions();
        const std::unique_ptr<SimulatorProcess> driver = startDriver();
        return driver && waitEnded(*driver) && ready(before);
    }

    // The open commands the barrier controller received so far.
    int openCommands() const { return mBarrier.commands(1); }

    // The passage ids the cameras were triggered with, oldest first, once each.
    QStringList triggerIds() const {
        QStringList ids;
        for (const QJsonObject& request :
             mCameras.requests(QStringLiteral("alpr1"), QStringLiteral("trigger.cgi"))) {
            const QString id =
                QUrlQuery(request.value("query").toString()).queryItemValue(QStringLiteral("id"));
            if (!ids.contains(id))
                ids << id;
        }
        return ids;
    }

    // The transactions the back office received with that uuid, oldest first.
    QList<QJsonObject> transactions(const QString& uuid) const {
        QList<QJsonObject> matching;
        for (const QJsonObject& request : mCardBo.requests("/transaction")) {
            const QJsonObject body = request.value("body").toObject();
            if (body.value("transactionUid").toString() == uuid)
                matching.append(body);
        }
        return matching;
    }

    // Every transaction row of the database: uuid to send status.
    QMap<QString, QString> rows() const {
        QMap<QString, QString> found;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
            db.setDatabaseName(path("terminal.db"));
            if (db.open()) {
                QSqlQuery query(db);
                query.exec(QStringLiteral("SELECT uuid, sendStatus FROM Transactions"));
                while (query.next())
                    found.insert(query.value(0).toString(), query.value(1).toString());
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("reader"));
        return found;
    }

    QString path(const QString& name) const { return mDir.filePath(name); }
    ProgramProcess* program() { return mProgram.get(); }
    // The port the program's camera listener took.
    quint16 cameraPort() const { return mCameraPort; }
    MosquittoBroker& broker() { return mBroker; }
    BarrierSim& barrier() { return mBarrier; }
    CardBoSim& cardBo() { return mCardBo; }
    EsbSim& esb() { return mEsb; }
    WeighingSim& weighing() { return mWeighing; }

private:
    QString idleMarker() const {
        return mModel == ProgramLanes::EntryModel
                   ? QStringLiteral("Card prepared")
                   : QStringLiteral("[CollectEngine] Enabled card auto-accept");
    }

    bool writeSettings() {
        for (const char* dir : {"home/.config/deva", "gpio", "system"}) {
            if (!QDir(mDir.path()).mkpath(QString::fromLatin1(dir)))
                return false;
        }
        // The camera addresses go in last: a password percent-encoded in them
        // ("%3F") would read as a place for the next argument.
        QString conf =
            QStringLiteral(
                "[log]\nsyslog=false\n\n"
                "[mqtt]\nhost={brokerHost}\nport={brokerPort}\n\n"
                "[cameras]\nalpr1={alpr1}\nalpr2={alpr2}\nccr1={ccr1}\nserverPort=%4\nsettingsFile=%5\n"
                "statusIntervalMsec=0\n\n"
                "[barrier]\nurl=tcp://%6\n\n"
                "[card-bo]\nurl=%7\nrootCA=%8\npubCert=%9\nprivKey=%10\nignoreSslErrors=false\n\n"
                "[esb]\nurl=%11\n\n"
                "[local]\nurl=%12\nscaleId=SCALE-01\n\n"
                "[terminal]\ndeviceId=%13\ncustomsId=%14\nlocationId=%15\n")
                .arg(QString::number(mCameraPort != 0 ? mCameraPort : FreePort::find()))
                .arg(QDir(QStringLiteral(GATE_BINARY_DIR "/program"))
                         .relativeFilePath(QCoreApplication::applicationDirPath() + "/" +
                                           mCameraSettings.relativePath()),
                     mBarrier.url(), mCardBo.url(), mCerts.path("ca.crt"), mCerts.path("client.crt"),
                     mCerts.path("client.key"), mEsb.url(), mWeighing.url())
                .arg(path("id-serial"), path("id-customs"), path("id-location"));
        for (const QString& camera :
             {QStringLiteral("alpr1"), QStringLiteral("alpr2"), QStringLiteral("ccr1")})
            conf.replace("{" + camera + "}", mCameras.url(camera, mCameraCredentials).toString());
        // The command line names the broker too; the settings name it as well,
        // so that no change of them can take the program to the default port.
        conf.replace(QStringLiteral("{brokerHost}"), mBroker.host())
            .replace(QStringLiteral("{brokerPort}"), QString::number(mBroker.port()));
        return write(path("id-serial"), "SN-KILL-1\n") && write(path("id-customs"), "4711\n") &&
               write(path("id-location"), "56\n") &&
               write(path("home/.config/deva/riva-vuve-vu.conf"),
                     "[General]\napiKey=" + ProgramLanes::ApiKey.toUtf8() + "\n") &&
               write(path("gui.conf"), conf.toUtf8()) && writeExtraSettings();
    }

    bool writeExtraSettings() {
        QSettings settings(path("gui.conf"), QSettings::IniFormat);
        for (auto it = mExtraSettings.cbegin(); it != mExtraSettings.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
        return settings.status() == QSettings::NoError;
    }

    static bool write(const QString& path, const QByteArray& content) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
    }

    int mBoomMoveMsec;
    QString mModel;
    QString mCameraCredentials;
    QVariantMap mExtraSettings;
    QStringList mProgramArguments;
    quint16 mCameraPort = 0;
    QTemporaryDir mDir;
    MosquittoBroker mBroker;
    HttpFixture::Certificates mCerts;
    CameraSettingsFile mCameraSettings;
    BarrierSim mBarrier{mBroker};
    CameraSim mCameras{mBroker};
    CardBoSim mCardBo{mBroker};
    EsbSim mEsb{mBroker};
    WeighingSim mWeighing{mBroker};
    SimulatorProcess mServices{QStringLiteral("services")};
    std::unique_ptr<CardSimulator> mCards;
    std::unique_ptr<manager::MqttClient> mControl;
    std::unique_ptr<ProgramProcess> mProgram;
};

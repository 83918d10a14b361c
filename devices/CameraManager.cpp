#include "devices/CameraManager.h"

#include "app/Assign.h"
#include "app/Config.h"
#include "app/Log.h"
#include "app/Utils.h"
#include "devices/Container.h"
#include "devices/Plate.h"
#include "services/Ethernet.h"
#include "services/IPv4.h"
#include "services/Network.h"
#include "transport/MqttClient.h"

#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <climits>
#include <memory>
#include <utility>

namespace manager {

namespace {

const QString ConfigTopic = QStringLiteral("ui/config");

const LogTag cameraManagerLog("CameraManager");

} // namespace

const QStringList CameraManager::CAMERA_TYPES = {QStringLiteral("alpr1"), QStringLiteral("alpr2"),
                                                 QStringLiteral("ccr1"), QStringLiteral("ccr2")};

CameraManager::CameraManager(Config& config, MqttClient& client, Network& network, QObject* parent)
    : QObject(parent)
    , mConfig(config)
    , mClient(client)
    , mNetwork(network)
    , mUnknownPeers(cameraManagerLog)
    , mUnknownPeer(mUnknownPeers.addKind(QtWarningMsg, QStringLiteral("Unknown peer address : "),
                                         QStringLiteral("Dropped"), QStringLiteral("requests"))) {
    connect(this, &CameraManager::portChanged, &mServer, &HttpServer::listen);
    connect(&mConfig, &Config::configChanged, this, &CameraManager::onConfigChanged);
    initCameras();
    connect(&mServer, &HttpServer::requestReceived, this, &CameraManager::onRequestReceived);
    mIpv4 = mNetwork.ethernet()->ipv4();
    mAddressConnection = connect(mIpv4, &IPv4::addressChanged, mIpv4, [this]() { onAddressChanged(); });
}

CameraManager::~CameraManager() {
    // The address record belongs to the network link, which may outlive us.
    disconnect(mAddressConnection);
    // The cameras end their open triggers as they go, and the runs waiting on them
    // end in this manager's callbacks: that must happen while it is whole, not in
    // QObject's deletion of the children after the members are gone.
    const QList<DOZCamera*> cameras = findChildren<DOZCamera*>(QString(), Qt::FindDirectChildrenOnly);
    mCameras.clear();
    qDeleteAll(cameras);
    // A run still in its trigger delay has no camera to end it; its timer goes
    // with this manager.
    for (const Deferred<QList<DOZCamera::Result>>& run : std::exchange(mDelayedRuns, {}))
        run.resolve({});
}

int CameraManager::setting(const QString& key) const {
    return mConfig.get(key).toInt();
}

// In table order: the cameras are held by address, whose hash order means nothing
// to a reader of the status or the report.
QList<DOZCamera*> CameraManager::list() const {
    QList<DOZCamera*> cameras;
    for (const QString& name : CAMERA_TYPES) {
        if (DOZCamera* camera = find(name))
            cameras.append(camera);
    }
    return cameras;
}

DOZCamera* CameraManager::find(const QString& name) const {
    for (DOZCamera* camera : mCameras) {
        if (camera->type() == name)
            return camera;
    }
    return nullptr;
}

QVariantList CameraManager::camerasIPsList() const {
    QVariantList cameras;
    for (DOZCamera* camera : list())
        cameras.append(QVariant::fromValue(camera));
    return cameras;
}

void CameraManager::setPort(int port) {
    cameraManagerLog.info() << "setPort value : " << port;
    if (!assignIfChanged(mPort, port))
        return;
    emit portChanged(port);
}

int CameraManager::listeningPort() const {
    return mServer.serverPort();
}

// --- Building the cameras ----------------------------------------------------

void CameraManager::initCameras() {
    cameraManagerLog.info() << "initCameras";
    const bool hadCameras = !mCameras.isEmpty();
    for (DOZCamera* camera : qAsConst(mCameras))
        camera->deleteLater();
    mCameras.clear();

    QMap<QString, QUrl> urls;
    for (const QString& name : CAMERA_TYPES)
        urls.insert(name, QUrl(mConfig.get(QStringLiteral("cameras/") + name).toString()));
    setPort(setting(QStringLiteral("cameras/serverPort")));
    const QString settingsFile = mConfig.get(QStringLiteral("cameras/settingsFile")).toString();

    for (const QString& name : CAMERA_TYPES) {
        const QUrl url = urls.value(name);
        if (!url.isValid())
            continue;
        bool isIPv4 = false;
        unsigned int key = QHostAddress(url.host()).toIPv4Address(&isIPv4);
        if (!isIPv4)
            key = 0;

        DOZCamera* camera = createCamera(name, url);
        if (!camera)
            continue;
        camera->setResponseTimeoutMsec(setting(QStringLiteral("cameras/responseTimeoutMsec")));
        camera->setStatusIntervalMsec(setting(QStringLiteral("cameras/statusIntervalMsec")));
        camera->setType(name);
        camera->updateCameraConfiguration(settingsFile, mOwnAddress, mPort);
        connect(camera, &DOZCamera::statusChanged, this, &CameraManager::cameraStatusChanged);

        // Only one camera can be told apart per address; the one configured
        // earlier would otherwise live on, polled but unreachable.
        if (DOZCamera* displaced = mCameras.value(key)) {
            cameraManagerLog.warning()
                << "WARN: Cameras " << Utils::loggable(displaced->type()) << " and " << Utils::loggable(name)
                << " share the address " << url.host() << "; only " << Utils::loggable(name) << " is used";
            displaced->deleteLater();
        }
        mCameras.insert(key, camera);
    }

    // The listener keeps a place for each camera, whatever other addresses send.
    QList<QHostAddress> addresses;
    for (auto camera = mCameras.cbegin(); camera != mCameras.cend(); ++camera) {
        if (camera.key() != 0)
            addresses.append(QHostAddress(camera.key()));
    }
    mServer.setReservedAddresses(addresses);

    // Once per rebuild, also when it left no camera: the interface lists objects
    // that are about to be deleted.
    if (hadCameras || !mCameras.isEmpty())
        emit camerasIPsChanged();
}

DOZCamera* CameraManager::createCamera(const QString& name, const QUrl& url) {
    if (name.contains(QLatin1String("alpr"))) {
        cameraManagerLog.info() << "ALPR camera : " << Config::printable(QString(), url.toDisplayString());
        return new Plate(url, this);
    }
    if (name.contains(QLatin1String("ccr"))) {
        cameraManagerLog.info() << "CCR camera : " << Config::printable(QString(), url.toDisplayString());
        return new Container(url, this);
    }
    return nullptr;
}

void CameraManager::onConfigChanged(const QVariantMap& changes) {
    if (!Config::contains(changes, QStringLiteral("cameras\\/.*")))
        return;
    cameraManagerLog.warning() << "WARN: Configuration changed. Applying.";
    initCameras();
}

void CameraManager::onAddressChanged() {
    cameraManagerLog.info() << "IPv4 address has changed";
    mOwnAddress = mIpv4->address();
    const QString settingsFile = mConfig.get(QStringLiteral("cameras/settingsFile")).toString();
    for (DOZCamera* camera : qAsConst(mCameras))
        camera->updateCameraConfiguration(settingsFile, mOwnAddress, mPort);
}

// --- Posts of the cameras ----------------------------------------------------

void CameraManager::onRequestReceived(const QHostAddress& peer, const HttpServer::Request& request) {
    bool isIPv4 = false;
    const unsigned int key = peer.toIPv4Address(&isIPv4);
    // Key 0 holds a camera whose host is no IPv4 literal: no sender is that camera.
    DOZCamera* camera = isIPv4 && key != 0 ? mCameras.value(key) : nullptr;
    if (!camera) {
        mUnknownPeers.note(mUnknownPeer, peer.toString(), HttpServer::countedText(peer));
        return;
    }
    camera->handleTCPMessage(request.path, request.body);
}

// --- Trigger runs ------------------------------------------------------------

Deferred<QMap<QString, QSharedPointer<DOZReading>>> CameraManager::cameraProcess(const QString& id,
                                                                                 const QStringList& names) {
    cameraManagerLog.info() << "cameraProcess";
    mResults.clear();
    Deferred<Readings> result;
    if (mCameras.isEmpty()) {
        cameraManagerLog.warning() << "WARN: Camera list is empty";
        result.resolve(mResults);
        return result;
    }
    mTriggerId = id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : id;
    cameraTriggerReceived(names).done(this, [this, result](const QList<DOZCamera::Result>& results) {
        cameraManagerLog.info() << "Camera data received, check plates";
        parseCameraResults(results);
        result.resolve(mResults);
    });
    return result;
}

Deferred<QList<DOZCamera::Result>> CameraManager::cameraTriggerReceived(const QStringList& names) {
    cameraManagerLog.info() << "cameraTriggerReceived";
    Deferred<QList<DOZCamera::Result>> run;
    int delay = setting(QStringLiteral("cameras/triggerDelayMsec"));
    // A negative delay would never fire and leave the run open for good.
    if (delay < 0) {
        cameraManagerLog.warning() << "WARN: Negative cameras/triggerDelayMsec " << delay
                                   << "; triggering at once";
        delay = 0;
    }
    const quint64 serial = ++mRunSerial;
    mDelayedRuns.insert(serial, run);
    QTimer::singleShot(delay, this, [this, names, run, serial]() {
        mDelayedRuns.remove(serial);
        runTrigger(names, run);
    });
    return run;
}

void CameraManager::runTrigger(const QStringList& names, const Deferred<QList<DOZCamera::Result>>& run) {
    auto results = std::make_shared<QList<DOZCamera::Result>>();
    QList<Deferred<QString>> markers;

    for (DOZCamera* camera : qAsConst(mCameras)) {
        if (!names.isEmpty() && !names.contains(camera->type()))
            continue;
        Deferred<QString> marker;
        markers.append(marker);
        const int retries = setting(QStringLiteral("cameras/numberOfRetries"));
        const int timeout = setting(QStringLiteral("cameras/responseTimeoutMsec"));
        // The wait covers at least one time-out: with no retries configured the
        // camera would otherwise never be given time to post.
        const int waitMsec = int(qBound<qint64>(0, qint64(qMax(1, retries)) * timeout, INT_MAX));
        const QString host = camera->url().host();
        const QPointer<DOZCamera> guarded(camera);

        Deferred<QString> trigger = camera->startCameraProcess(mTriggerId, retries);
        trigger.fail([host, marker](const QString& error) {
            cameraManagerLog.warning() << "WARN: Camera " << host << " failed: " << error;
            marker.resolve(QString());
        });
        trigger.thenAlias([host, marker, guarded, waitMsec, results](const QString&) {
            cameraManagerLog.info() << "Successful trigger, wait data message : " << host;
            // A trigger resolves only while its camera lives; the guard keeps a
            // deleted one from being touched all the same.
            Deferred<DOZCamera::Result> wait;
            if (guarded)
                wait = guarded->waitTCPDataMessage(waitMsec);
            wait.fail([host, marker](const DOZCamera::Result& result) {
                    cameraManagerLog.warning()
                        << "WARN: Camera " << host << " data message error : " << result.error;
                    marker.resolve(QString());
                })
                .done([host, marker, results](const DOZCamera::Result& result) {
                    cameraManagerLog.info() << "Camera " << host << " data received";
                    results->append(result);
                    marker.resolve(QString());
                });
            if (!guarded)
                wait.reject(DOZCamera::Result{QStringLiteral("Camera removed"), {}});
            return wait;
        });
    }

    if (markers.isEmpty()) {
        run.resolve({});
        return;
    }
    const int count = markers.size();
    Deferred<>::when(markers).done([run, results, count]() {
        cameraManagerLog.info() << "Received all cameras data. Number of cameras : " << count;
        run.resolve(*results);
    });
}

void CameraManager::parseCameraResults(const QList<DOZCamera::Result>& results) {
    const Readings readings = readingsOf(results);
    for (auto it = readings.cbegin(); it != readings.cend(); ++it)
        mResults.insert(it.key(), it.value());
}

CameraManager::Readings CameraManager::readingsOf(const QList<DOZCamera::Result>& results) {
    cameraManagerLog.info() << "parseCameraResults";
    if (results.isEmpty()) {
        cameraManagerLog.warning() << "WARN: No results received from cameras";
        return {};
    }
    cameraManagerLog.info() << "Received results from " << results.size() << " cameras";
    Readings readings;
    for (const DOZCamera::Result& result : results) {
        if (result.reading)
            readings.insert(result.reading->type(), result.reading);
    }
    return readings;
}

void CameraManager::cameraDiagnosticsTrigger() {
    cameraManagerLog.info() << "cameraDiagnosticsTrigger";
    cameraTriggerReceived({}).done(this, [this](const QList<DOZCamera::Result>& results) {
        cameraManagerLog.info() << "Camera data received, print plates";
        // Only this run's readings count, and they stay out of the passages' map:
        // a reading left from an earlier run would let a dead camera pass its test,
        // and a test ending while a passage's run waits would hand the passage a
        // reading taken before its truck came.
        const Readings own = readingsOf(results);
        for (DOZCamera* camera : qAsConst(mCameras)) {
            const QString name = camera->type();
            QString text;
            if (const QSharedPointer<DOZReading> reading = own.value(name)) {
                if (name.contains(QLatin1String("alpr")))
                    text = reading->plate();
                else if (name.contains(QLatin1String("ccr")))
                    text = reading->containerCode();
            }
            if (text.isEmpty() || text == QLatin1String("NONE"))
                text = QStringLiteral("Failed");
            emit diagnosticsTrigger(name, text);
        }
    });
}

// --- Settings over MQTT ------------------------------------------------------

void CameraManager::subscribeToTopics() {
    cameraManagerLog.info() << "subscribeToTopics";
    mClient.subscribe(ConfigTopic, 0);
}

void CameraManager::onMqttMessageReceived(const QByteArray& payload, const QString& topic) {
    if (topic != ConfigTopic)
        return;
    const Utils::JsonPayload read = Utils::readJsonObject(payload);
    if (!read.ok() || read.empty) {
        cameraManagerLog.warning() << "WARN: Ignoring configuration that is not a JSON object";
        return;
    }
    onConfigChanged(read.object.toVariantMap());
}

} // namespace manager

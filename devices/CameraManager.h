#pragma once

#include "deferred/deferreddata.h"
#include "devices/DOZCamera.h"
#include "devices/DOZReading.h"
#include "transport/HttpServer.h"
#include "transport/RefusalLog.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

class Config;
class IPv4;

namespace manager {

class MqttClient;
class Network;

// Owns the terminal's recognition cameras and the HTTP listener they post to.
// Builds the cameras from the group "cameras" and rebuilds them all when a key of
// the group changes, routes every post to its camera by the sender's IPv4
// address, tells the cameras the terminal's own address and the listener's port,
// and triggers all or some cameras together, gathering their readings by camera
// name.
class CameraManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList camerasIPsList READ camerasIPsList NOTIFY camerasIPsChanged)

public:
    using Readings = QMap<QString, QSharedPointer<DOZReading>>;

    // The camera names the configuration may fill.
    static const QStringList CAMERA_TYPES;

    CameraManager(Config& config, MqttClient& client, Network& network, QObject* parent = nullptr);
    ~CameraManager() override;

    // Triggers the named cameras (all when `names` is empty) and resolves with the
    // readings by camera name; cameras without a reading are left out. Never rejects.
    Deferred<QMap<QString, QSharedPointer<DOZReading>>> cameraProcess(const QString& id,
                                                                      const QStringList& names);
    // One trigger run: the results of the cameras that delivered data, in the order
    // of arrival. Never rejects.
    Deferred<QList<DOZCamera::Result>> cameraTriggerReceived(const QStringList& names);

    QList<DOZCamera*> list() const;
    DOZCamera* find(const QString& name) const;
    QVariantList camerasIPsList() const;

    void setPort(int port);
    // The port the listener is bound to; 0 while it listens on none (the
    // configured one could not be opened).
    int listeningPort() const;
    void initCameras();
    void parseCameraResults(const QList<DOZCamera::Result>& results);

    // Settings through MQTT: kept for a configuration topic that nothing subscribes yet.
    void subscribeToTopics();
    void onMqttMessageReceived(const QByteArray& payload, const QString& topic);

public slots:
    void cameraDiagnosticsTrigger();

signals:
    void camerasResultsChanged(QList<DOZCamera::Result> results);
    void portChanged(int port);
    void camerasIPsChanged();
    void cameraStatusChanged();
    void diagnosticsTrigger(QString type, QString res);

private slots:
    void onConfigChanged(const QVariantMap& changes);

private:
    void runTrigger(const QStringList& names, const Deferred<QList<DOZCamera::Result>>& run);
    // One run's readings by camera name, logged as they are read.
    static Readings readingsOf(const QList<DOZCamera::Result>& results);
    void onRequestReceived(const QHostAddress& peer, const HttpServer::Request& request);
    void onAddressChanged();
    DOZCamera* createCamera(const QString& name, const QUrl& url);
    int setting(const QString& key) const;

    Config& mConfig;
    IPv4* mIpv4 = nullptr;
    MqttClient& mClient;
    Network& mNetwork;
    int mPort = 0;
    QHash<unsigned int, DOZCamera*> mCameras;
    // The readings of the runs of cameraProcess; the camera test keeps its own.
    QMap<QString, QSharedPointer<DOZReading>> mResults;
    QString mOwnAddress;
    QString mTriggerId;
    // Runs still waiting for the trigger delay, by a serial number.
    QHash<quint64, Deferred<QList<DOZCamera::Result>>> mDelayedRuns;
    quint64 mRunSerial = 0;
    HttpServer mServer;
    // Posts from addresses that are no camera: one line per address and
    // interval, not one per post.
    RefusalLog mUnknownPeers;
    int mUnknownPeer = 0;
    QMetaObject::Connection mAddressConnection;
};

} // namespace manager

#pragma once

// The camera simulator (sim/cameras.py) for a test: its cameras on their own
// loopback addresses, driven through its MQTT control topic on the test's broker,
// and the calls and posts it reports on its standard output, gathered as JSON
// objects. Also a camera settings file below the application's directory, where
// the cameras look for it.

#include "common/MosquittoBroker.h"
#include "common/SimulatorProcess.h"
#include "common/Timeouts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

class CameraSim {
public:
    explicit CameraSim(const MosquittoBroker& broker)
        : mBroker(broker) {}

    // `cameras` as the simulator takes them ("alpr1=plate@127.0.0.2"); returns once
    // every camera listens and the control topic is subscribed.
    bool start(const QStringList& cameras, const QStringList& extra = {}) {
        QStringList args{QStringLiteral("--host"), mBroker.host(), QStringLiteral("--port"),
                         QString::number(mBroker.port())};
        for (const QString& camera : cameras)
            args << QStringLiteral("--camera") << camera;
        return mProcess.start(args + extra);
    }

    // The camera's base URL, with credentials when given ("user:password", encoded).
    QUrl url(const QString& camera, const QString& credentials = QString()) const {
        for (const QJsonObject& event : events(QStringLiteral("listening"))) {
            if (event.value(QStringLiteral("camera")).toString() != camera)
                continue;
            QUrl url;
            url.setScheme(QStringLiteral("http"));
            url.setHost(event.value(QStringLiteral("address")).toString());
            url.setPort(event.value(QStringLiteral("port")).toInt());
            url.setUserInfo(credentials);
            return url;
        }
        return QUrl();
    }

    // Sends a control command and waits for the simulator to have applied it.
    bool control(QJsonObject command) {
        const int id = ++mControlId;
        command.insert(QStringLiteral("id"), id);
        if (!mBroker.publish(QStringLiteral("sim/cameras/control"),
                             QJsonDocument(command).toJson(QJsonDocument::Compact),
                             {QStringLiteral("-q"), QStringLiteral("1")}))
            return false;
        const auto acknowledged = [this, id]() {
            for (const QJsonObject& event : events(QStringLiteral("control"))) {
                if (event.value(QStringLiteral("id")).toInt() == id)
                    return event;
            }
            return QJsonObject();
        };
        if (!QTest::qWaitFor([&]() { return !acknowledged().isEmpty(); }, Timeouts::Round))
            return false;
        return !acknowledged().contains(QStringLiteral("error"));
    }
    bool setMode(const QString& camera, const QString& mode, int times = 0) {
        QJsonObject command{{QStringLiteral("cmd"), QStringLiteral("mode")},
                            {QStringLiteral("camera"), camera},
                            {QStringLiteral("mode"), mode}};
        if (times > 0)
            command.insert(QStringLiteral("times"), times);
        return control(command);
    }

    // Every event of that kind so far ("request", "post", ...), of one camera when named.
    QList<QJsonObject> events(const QString& kind, const QString& camera = QString()) const {
        QList<QJsonObject> matching;
        for (const QJsonObject& event : mProcess.events()) {
            if (event.value(QStringLiteral("event")).toString() != kind)
                continue;
            if (!camera.isEmpty() && event.value(QStringLiteral("camera")).toString() != camera)
                continue;
            matching.append(event);
        }
        return matching;
    }
    // The camera's calls whose path ends with `file` ("trigger.cgi", "alpr.cgi", ...).
    QList<QJsonObject> requests(const QString& camera, const QString& file,
                                const QString& method = QString()) const {
        QList<QJsonObject> matching;
        for (const QJsonObject& event : events(QStringLiteral("request"), camera)) {
            if (!event.value(QStringLiteral("path")).toString().endsWith(file))
                continue;
            if (!method.isEmpty() && event.value(QStringLiteral("method")).toString() != method)
                continue;
            matching.append(event);
        }
        return matching;
    }
    // The configuration uploads of the camera (POST of its alpr.cgi).
    QList<QJsonObject> uploads(const QString& camera) const {
        return requests(camera, QStringLiteral("alpr.cgi"), QStringLiteral("POST"));
    }
    QList<QJsonObject> posts(const QString& camera, const QString& kind) const {
        QList<QJsonObject> matching;
        for (const QJsonObject& event : events(QStringLiteral("post"), camera)) {
            if (event.value(QStringLiteral("kind")).toString() == kind)
                matching.append(event);
        }
        return matching;
    }

private:
    const MosquittoBroker& mBroker;
    SimulatorProcess mProcess{QStringLiteral("cameras")};
    int mControlId = 0;
};

// A camera settings file in a directory of its own below the application's
// directory; `relativePath` is what the configuration key cameras/settingsFile takes.
class CameraSettingsFile {
public:
    CameraSettingsFile()
        : mDir(QCoreApplication::applicationDirPath() + QStringLiteral("/camera-settings-XXXXXX")) {}

    bool write(const QByteArray& content) {
        QFile file(mDir.filePath(QStringLiteral("cameraSettings.json")));
        return mDir.isValid() && file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(content) == content.size();
    }
    QString relativePath() const {
        return QDir(QCoreApplication::applicationDirPath())
            .relativeFilePath(mDir.filePath(QStringLiteral("cameraSettings.json")));
    }

    // Where the simulated cameras post: their <heartbeat> and <result> elements.
    static QByteArray standard() {
        return R"({
  "alpr": {"heartbeat": {"url_path": "/alpr/heartbeat"}, "result": {"url_path": "/alpr/plate", "enabled": true}},
  "ccr": {"heartbeat": {"url_path": "/ccr/heartbeat"}, "result": {"url_path": "/ccr/container", "enabled": true}}
})";
    }

private:
    QTemporaryDir mDir;
};

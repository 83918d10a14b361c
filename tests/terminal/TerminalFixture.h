#pragma once

// A real terminal hub, built cheaply: the settings in a temporary file, the
// identity files in a folder of a temporary directory that is also the working
// directory (the local database "terminal.db" is made there), the per-user
// settings (the box count, the back office's key) in a folder of that
// directory, so that no other test or copy of this one shares them, an MQTT client
// that never connects unless a test points it at a broker (otherwise messages
// are handed to the links as the client hands them), no camera listener, and
// the stand-in GPIO library's files as the board's pins.

#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "devices/GpioFiles.h"
#include "services/ServicesTest.h"
#include "terminal/Terminal.h"
#include "transport/MqttClient.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

class TerminalFixture {
public:
    TerminalFixture() {
        // The box count and the back office's key live in per-user settings:
        // this fixture's own, never the user's, which other tests write at the
        // same time.
        QCoreApplication::setOrganizationName(QStringLiteral("deva"));
        QCoreApplication::setApplicationName(QStringLiteral("ridu-zuvireva-zu"));
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, mDir.filePath(QStringLiteral("config")));

        mPreviousDir = QDir::currentPath();
        QDir::setCurrent(mDir.path());
        QDir(mDir.path()).mkdir(QStringLiteral("id"));

        mConfig = std::make_unique<Config>(mDir.filePath(QStringLiteral("gui.conf")), configDefaults());
        mConfig->set(QStringLiteral("cameras/serverPort"), 0);
        mConfig->set(QStringLiteral("terminal/deviceId"), idPath(QStringLiteral("serialnumber")));
        mConfig->set(QStringLiteral("terminal/customsId"), idPath(QStringLiteral("customsId")));
        mConfig->set(QStringLiteral("terminal/locationId"), idPath(QStringLiteral("locationId")));
    }

    ~TerminalFixture() {
        mTerminal.reset();
        mConfig.reset();
        QDir::setCurrent(mPreviousDir);
    }

    TerminalFixture(const TerminalFixture&) = delete;
    TerminalFixture& operator=(const TerminalFixture&) = delete;

    bool isValid() const { return mDir.isValid() && mGpio.isValid(); }

    Terminal& build() {
        // The old one closes its database before the new one opens it.
        mTerminal.reset();
        mTerminal = std::make_unique<Terminal>(*mConfig, mClient);
        return *mTerminal;
    }

    // The terminal is gone, as after a crash of the program; build() makes a new
    // one on the same files.
    void destroy() { mTerminal.reset(); }
    bool hasTerminal() const { return mTerminal != nullptr; }

    Terminal& terminal() { return *mTerminal; }
    // Unconnected until a test that runs against a broker connects it.
    manager::MqttClient& client() { return mClient; }
    Config& config() { return *mConfig; }
    GpioFiles& gpio() { return mGpio; }
    QString dirPath() const { return mDir.path(); }
    QString idPath(const QString& name) const { return mDir.filePath(QStringLiteral("id/") + name); }

    // Written in place, as an editor saving over the file does.
    bool writeId(const QString& name, const QByteArray& content) const {
        QFile file(idPath(name));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
    }

    // A new file renamed over the old one, as a careful writer replaces it.
    bool replaceId(const QString& name, const QByteArray& content) const {
        QSaveFile file(idPath(name));
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
    }

    // A message of a device service, as the broker would deliver it.
    void deliver(const QString& topic, const QJsonObject& payload) {
        ::deliver(mClient, topic, QJsonDocument(payload).toJson(QJsonDocument::Compact));
    }

    void dispenserModel(const QString& model) {
        deliver(QStringLiteral("deva/dispenser/info"),
                QJsonObject{{"device", QJsonObject{{"model", model}}}});
    }

    void dispenserStatus(const QJsonObject& device) {
        deliver(QStringLiteral("deva/dispenser/status"), QJsonObject{{"service", true}, {"device", device}});
    }

private:
    QTemporaryDir mDir;
    QString mPreviousDir;
    GpioFiles mGpio;
    manager::MqttClient mClient;
    std::unique_ptr<Config> mConfig;
    std::unique_ptr<Terminal> mTerminal;
};

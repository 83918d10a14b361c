#include "ui/GUIManager.h"

#include "app/Config.h"
#include "app/ConfigDefaults.h"
#include "app/Log.h"
#include "app/Logger.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

namespace {

const LogTag logTag("GUIManager");

constexpr int kExitDelayMsec = 2000;

} // namespace

const QVariantMap GUIManager::Defaults = configDefaults();

GUIManager::GUIManager(Config& config)
    : mConfig(config) {
    Q_INIT_RESOURCE(qml);
    initLog();
    initConfig();
    initMqtt();
}

GUIManager::~GUIManager() = default;

void GUIManager::load() {
    const QUrl main(QStringLiteral("qrc:/qml/main.qml"));
    mEngine.load(main);
    if (mEngine.rootObjects().isEmpty())
        logTag.critical() << "ERROR: Failed to load " << main.toString();
    logTag.info() << "Application started";
}

void GUIManager::exitRequest() {
    // The delay lets the last screen and log lines go out before the loop ends.
    QTimer::singleShot(kExitDelayMsec, this, [] { QCoreApplication::exit(0); });
}

void GUIManager::onConfigChanged(const QVariantMap& changes) {
    if (Config::contains(changes, "log\\/.+")) {
        logTag.info() << "Log configuration changed. Applying.";
        initLog();
    }
    if (Config::contains(changes, "mqtt\\/.+"))
        initMqtt();
}

void GUIManager::onConfigFileChanged() {
    logTag.warning() << "WARN: Configuration file changed!";
    mConfig.print();
}

void GUIManager::initLog() {
    manager::Logger* logger = manager::Logger::instance();
    logger->setLevel(mConfig.get("log/level").toInt());
    logger->setStderr(mConfig.get("log/stderr").toBool());
    logger->setSyslog(mConfig.get("log/syslog").toBool());
    logger->setColor(mConfig.get("log/color").toBool());
}

// The broker keeps a last will on the status topic, so a lost connection shows as
// the service being down.
void GUIManager::initMqtt() {
    disconnect(&mMqtt, nullptr, this, nullptr);
    connect(&mMqtt, &manager::MqttClient::connected, this, &GUIManager::onMqttConnected);
    connect(&mMqtt, &manager::MqttClient::disconnected, this, &GUIManager::onMqttDisconnected);
    connect(&mMqtt, &manager::MqttClient::error, this, &GUIManager::onMqttError);

    const QString base = mConfig.get("mqtt/base").toString();
    mMqtt.setClientId(QStringLiteral("%1_%2")
                          .arg(QCoreApplication::applicationName())
                          .arg(QCoreApplication::applicationPid()));
    mMqtt.setWillMessage(QByteArrayLiteral("{\"service\": false}"));
    mMqtt.setWillTopic(base + "/status");
    mMqtt.setHostname(mConfig.get("mqtt/host").toString());
    mMqtt.setPort(mConfig.get("mqtt/port").toUInt());
    mMqtt.setUsername(mConfig.get("mqtt/username").toString());
    mMqtt.setPassword(mConfig.get("mqtt/password").toString());
    if (mMqtt.isConnected())
        mMqtt.disconnect();
    mMqtt.connect();
}

void GUIManager::onMqttConnected() {
    logTag.info() << "Connected to MQTT broker";
}

void GUIManager::onMqttDisconnected() {
    logTag.warning() << "WARN: Disconnected from MQTT broker";
}

void GUIManager::onMqttError(const QString& error) {
    logTag.critical() << "ERROR: " << error;
}

void GUIManager::initConfig() {
    connect(&mConfig, &Config::configChanged, this, &GUIManager::onConfigChanged);
    connect(&mConfig, &Config::configFileChanged, this, &GUIManager::onConfigFileChanged);
    mConfig.print();
}

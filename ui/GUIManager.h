#pragma once

#include "transport/MqttClient.h"

#include <QObject>
#include <QQmlApplicationEngine>
#include <QVariantMap>

class Config;

// The interface manager: owns the interface engine and the MQTT connection to the
// local broker, sets logging up from the configuration, follows configuration
// changes, shows the main window and ends the run on request.
class GUIManager : public QObject {
    Q_OBJECT
public:
    // The built-in configuration defaults; the table itself belongs to the configuration store.
    static const QVariantMap Defaults;

    explicit GUIManager(Config& config);
    ~GUIManager() override;

    void load();

public slots:
    void exitRequest();

private slots:
    void onConfigChanged(const QVariantMap& changes);
    void onConfigFileChanged();
    void onMqttConnected();
    void onMqttDisconnected();
    void onMqttError(const QString& error);

private:
    void initLog();
    void initConfig();
    void initMqtt();

    QQmlApplicationEngine mEngine;
    manager::MqttClient mMqtt;
    Config& mConfig;
};

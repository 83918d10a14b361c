#pragma once

#include "transport/MqttClient.h"
#include "transport/MqttMessage.h"
#include "ui/Test.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>

class Config;
class Diagnostics;
class SessionManager;
class Terminal;

namespace manager {
class Inspector;
}

// The terminal's own MQTT interface on the local broker: the connection set-up
// with its last will, the retained info, status and configuration messages, and
// the requests under the base topic (configuration, card tests, box reset,
// cameras, barrier), each answered on its reply topic. The screens belong to the
// interface manager, which this class asks for them through its signals.
class MqttInterface : public QObject {
    Q_OBJECT
public:
    // The card counts a technician can ask for on the diagnostics page.
    static constexpr int MinTestCards = 1;
    static constexpr int MaxTestCards = 250;

    MqttInterface(Config& config, manager::MqttClient& client, Terminal& terminal, Diagnostics& diagnostics,
                  SessionManager& login, manager::Inspector& inspector, QObject* parent = nullptr);

    QString baseTopic() const;

public slots:
    void initMqtt();
    void publishInfo();
    void publishStatus();
    void publishConfig();

    void onMqttConnected();
    void onMqttDisconnected();
    void onMqttError(const QString& error);
    void subscribeToTopics();
    void onMqttMessage(const QByteArray& payload, const QByteArray& topic);

signals:
    void idleScreenWanted();
    void outOfOrderScreenWanted(const QString& message);
    // A timeout of 0 shows the screen until something else chooses one.
    void screenWanted(const QString& screen, const QString& message, int timeout);

private:
    void onMessage(const manager::MqttMessage& message);

    void handleConfigSet(const QJsonObject& object);
    void handleTestRequest(const QByteArray& payload, const QByteArray& topic);
    void handleTestCancel(const QByteArray& payload, const QByteArray& topic);
    void handleBoxReset(const QByteArray& payload, const QByteArray& topic);
    void handleCameraTrigger(const QByteArray& payload, const QByteArray& topic);
    void handleBarrierOpen(const QByteArray& payload, const QByteArray& topic);
    void handleBarrierClose(const QByteArray& payload, const QByteArray& topic);

    void publishTestProgress(const Test& test);
    void publishTestFinished(const Test& test);
    void onTestFinished(const Test& test);
    // How long a test's result stays on the driver's screen.
    int resultMsec(bool passed) const;

    // A vehicle is being handled: commands that move the gate or its devices must wait.
    bool passageInProgress() const;
    // At least one of the names is a configured camera.
    bool namesAnyCamera(const QStringList& names) const;
    void reply(const QString& command, const QString& requestId, const QJsonObject& body);
    void replyResult(const QString& command, const QString& requestId, const QString& error = QString());
    void publishRetained(const QString& suffix, const QJsonObject& object);

    QJsonObject cardBoStatus() const;
    QJsonArray camerasStatus() const;
    QJsonObject barrierStatus() const;
    QJsonObject buttonStatus() const;
    QJsonObject loopStatus() const;
    QJsonObject boxStatus() const;
    QJsonObject esbStatus() const;
    QJsonObject zoneStatus() const;

    Config& mConfig;
    manager::MqttClient& mClient;
    Terminal& mTerminal;
    Diagnostics& mDiagnostics;
    SessionManager& mLogin;
    manager::Inspector& mInspector;
};

#pragma once

#include "app/Utils.h"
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
#include <QVector>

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
    // What the out-of-order screen says while the link to the broker is lost.
    static const QString LinkLost;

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
    // A request as the dispatcher hands it on: its payload read once, by the
    // shape its route expects; a payload of any other shape reads as empty.
    struct Request {
        // The reply's command ("barrier/open"); empty for requests without a reply of their own.
        QString command;
        // The last topic level of a command, chosen by the requester.
        QString id;
        QJsonObject object;
        // Each kept to its start: a name too long for any camera is judged and
        // shown without being copied whole.
        QVector<Utils::TextStart> names;
        // Why a refusal handler refuses it.
        QString refusal;
    };
    using Handler = void (MqttInterface::*)(const Request& request);

    enum Payload {
        // The handler needs nothing of it.
        Unread,
        Object,
        // An object of configuration groups: shown masked in the debug log.
        Settings,
        // An array of names.
        Names,
    };

    // One row of the request table: subscribed under the base topic, and run
    // for a topic that holds the filter's text (without its final "/+").
    struct Route {
        const char* filter;
        Payload payload;
        // Logs the request's arrival before anything else, or nullptr.
        Handler log;
        // The answer while a vehicle is being handled (or to a request refused
        // unread), or nullptr when the request is served during a passage too.
        Handler refuse;
        Handler handle;

        QByteArray match() const;
        // The reply's command: the filter between the base and "/request/+".
        QString command() const;
    };

    // In order: subscribed in it, and the first route a topic matches wins.
    static const Route Routes[];
    static const Route* routeFor(const QByteArray& topic);

    void onMessage(const manager::MqttMessage& message);
    void onMessageDropped(const manager::MqttMessage& message);
    void refuse(const Route& route, const QByteArray& topic, const QString& reason);
    static Request readRequest(const Route& route, const QByteArray& payload, const QByteArray& topic);

    void handleInfoGet(const Request& request);
    void handleStatusGet(const Request& request);
    void handleConfigGet(const Request& request);
    void handleConfigSet(const Request& request);
    void refuseTest(const Request& request);
    void handleTestRequest(const Request& request);
    void handleTestCancel(const Request& request);
    void handleBoxReset(const Request& request);
    void logTrigger(const Request& request);
    void refuseTrigger(const Request& request);
    void handleCameraTrigger(const Request& request);
    void logOpen(const Request& request);
    void handleBarrierOpen(const Request& request);
    void logClose(const Request& request);
    void handleBarrierClose(const Request& request);
    // The reply to a command that waits for the passage to end.
    void refuseCommand(const Request& request);

    void publishTestProgress(const Test& test);
    void publishTestFinished(const Test& test);
    void onTestFinished(const Test& test);
    // How long a test's result stays on the driver's screen.
    int resultMsec(bool passed) const;

    // At least one of the names is a configured camera.
    bool namesAnyCamera(const QVector<Utils::TextStart>& names) const;
    void reply(const QString& command, const QString& requestId, const QJsonObject& body);
    void replyResult(const QString& command, const QString& requestId, const QString& error = QString());
    void publishRetained(const QString& suffix, const QJsonObject& object);
    void publish(const QString& suffix, const QJsonObject& object, bool retain);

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

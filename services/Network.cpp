/*
 * Turns the messages under one topic prefix into properties. Each message from the client passes
 * through a routing table, which is filled before the client's signal is connected and the topics
 * are subscribed. A status message supplies the connection state, connectivity, host name and
 * primary connection; an info message is only logged.
 */
#include "services/Network.h"

#include "app/Assign.h"
#include "app/Utils.h"
#include "services/ServiceRoutes.h"
#include "transport/MqttClient.h"

namespace manager {

namespace {
const LogTag networkLog("Network");
} // namespace

Network::Network(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , mClient(client)
    , mTopic(topic)
    , mMonitor(networkLog)
    , mRoutes(serviceRoutes(networkLog)) {
    // Made with the same client and topic, and with this object as its parent, so Qt deletes it
    // along with the link.
    mEthernet = new Ethernet(client, topic, this);

    mRoutes.on("/info", MqttRoutes::State, [this](const QJsonObject& json, const MqttMessage& message) {
        onInfoReceived(json, message.topic);
    });
    mRoutes.on("/status", MqttRoutes::State, [this](const QJsonObject& json, const MqttMessage& message) {
        onStatusReceived(json, message.topic);
    });
    connect(&mClient, &MqttClient::message, this,
            [this](const MqttMessage& message) { mRoutes.route(mTopic, message); });
    connect(&mClient, &MqttClient::connected, this, &Network::refresh);
    connect(&mMonitor, &MonitorTimer::refresh, this, &Network::refresh);

    subscribe();
}

bool Network::isConnected() const {
    return mConnected;
}

QString Network::connectionState() const {
    return mConnectionState;
}

QString Network::connectivity() const {
    return mConnectivity;
}

QString Network::hostname() const {
    return mHostname;
}

Connection* Network::primaryConnection() {
    return &mPrimaryConnection;
}

Ethernet* Network::ethernet() {
    return mEthernet;
}

void Network::setStatus(const QString& status) {
    if (!assignIfChanged(mStatus, status))
        return;
    networkLog.info() << "Status changed : " << Utils::loggable(status);
}

void Network::refresh() {
    networkLog.info() << "Refreshing data";
}

void Network::monitor(int msec) {
    mMonitor.monitor(msec);
}

void Network::subscribe() {
    networkLog.info() << "Subscribing to topics";
    mClient.subscribe(mTopic + "/info", 0);
    mClient.subscribe(mTopic + "/status", 0);
}

void Network::onInfoReceived(const QJsonObject& /*message*/, const QString& topic) {
    networkLog.debug() << "Processing info topic " << Utils::loggable(topic);
}

void Network::onStatusReceived(const QJsonObject& message, const QString& topic) {
    networkLog.debug() << "Processing status topic " << Utils::loggable(topic);

    // A missing or non-string field reads as an empty string, so a status that carries only
    // "hostname" clears the connection state and connectivity rather than keeping their last
    // values.
    setAndNotify(this, mConnectionState, message.value("stateStr").toString(),
                 &Network::connectionStateChanged);
    setAndNotify(this, mConnectivity, message.value("connectivityStr").toString(),
                 &Network::connectivityChanged);
    setAndNotify(this, mHostname, message.value("hostname").toString(), &Network::hostnameChanged);

    // An absent or non-object entry arrives here as an empty map. The signal goes out for each
    // status message, even when the connection is the same as before.
    mPrimaryConnection.fromMap(message.value("primaryConnection").toObject().toVariantMap());
    emit primaryConnectionChanged();
}

} // namespace manager

#include "services/Network.h"

#include "services/ChangeOnly.h"

#include "transport/MqttClient.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

namespace manager {

Network::Network(MqttClient& client, const QString& topic, QObject* parent)
    : QObject(parent)
    , mClient(client)
    , mTopic(topic) {
    mEthernet = new Ethernet(client, topic, this);

    connect(&mClient, &MqttClient::received, this,
            [this](const QByteArray& payload, const QByteArray& topic) {
                onMqttReceived(payload, QString::fromUtf8(topic));
            });
    connect(&mClient, &MqttClient::connected, this, &Network::refresh);
    connect(&mMonitorTimer, &QTimer::timeout, this, &Network::refresh);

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
    if (mStatus == status)
        return;
    qInfo().noquote().nospace() << "[Network] Status changed : " << status;
    mStatus = status;
}

void Network::refresh() {
    qInfo().noquote().nospace() << "[Network] Refreshing data";
}

void Network::monitor(int msec) {
    if (msec == 0) {
        qInfo().noquote().nospace() << "[Network] Monitor stopped";
        mMonitorTimer.stop();
        return;
    }
    qInfo().noquote().nospace() << "[Network] Monitor started : " << msec << " msec(s)";
    mMonitorTimer.setSingleShot(false);
    mMonitorTimer.setInterval(msec);
    mMonitorTimer.start();
    refresh();
}

void Network::subscribe() {
    qInfo().noquote().nospace() << "[Network] Subscribing to topics";
    mClient.subscribe(mTopic + "/info", 0);
    mClient.subscribe(mTopic + "/status", 0);
}

void Network::onMqttReceived(const QByteArray& payload, const QString& topic) {
    if (!topic.contains(mTopic))
        return;

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload.isEmpty() ? "{ }" : payload, &error);
    if (error.error != QJsonParseError::NoError) {
        qCritical().noquote().nospace() << "[Network] Failed to parse JSON message: " << error.errorString();
        return;
    }

    if (topic == mTopic + "/info")
        onInfoReceived(document.object(), topic);
    else if (topic == mTopic + "/status")
        onStatusReceived(document.object(), topic);
}

void Network::onInfoReceived(const QJsonObject& /*message*/, const QString& topic) {
    qDebug().noquote().nospace() << "[Network] Processing info topic " << topic;
}

void Network::onStatusReceived(const QJsonObject& message, const QString& topic) {
    qDebug().noquote().nospace() << "[Network] Processing status topic " << topic;

    if (assignIfChanged(mConnectionState, message.value("stateStr").toString()))
        emit connectionStateChanged();
    if (assignIfChanged(mConnectivity, message.value("connectivityStr").toString()))
        emit connectivityChanged();
    if (assignIfChanged(mHostname, message.value("hostname").toString()))
        emit hostnameChanged();

    mPrimaryConnection.fromMap(message.value("primaryConnection").toObject().toVariantMap());
    emit primaryConnectionChanged();
}

} // namespace manager

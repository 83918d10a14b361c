/*
 * Declares a listener that keeps the last reported network state as plain members and offers them
 * as notifying properties. Messages reach the two private handlers through the routing table, and
 * the status handler fills the members that the getters return.
 */
#pragma once

#include "services/Connection.h"
#include "services/Ethernet.h"
#include "services/MonitorTimer.h"
#include "transport/MqttRoutes.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Follows the board's network manager service: overall state, connectivity,
// host name and primary connection. Only listens; the wired interface's own
// state and settings are handled by the Ethernet link it owns.
class Network : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(QString connectivity READ connectivity NOTIFY connectivityChanged)
    Q_PROPERTY(QString hostname READ hostname NOTIFY hostnameChanged)
    Q_PROPERTY(manager::Connection* primaryConnection READ primaryConnection NOTIFY primaryConnectionChanged)
    Q_PROPERTY(manager::Ethernet* ethernet READ ethernet NOTIFY ethernetChanged)

public:
    Network(MqttClient& client, const QString& topic, QObject* parent);

    bool isConnected() const;
    QString connectionState() const;
    QString connectivity() const;
    QString hostname() const;
    // Points at a member, so the address stays the same for the life of this object: a new status
    // refills the same Connection, and the change signal tells listeners to read it again.
    Connection* primaryConnection();
    Ethernet* ethernet();

    void setStatus(const QString& status);

public slots:
    void refresh();
    void monitor(int msec);

signals:
    void isConnectedChanged();
    void connectionStateChanged();
    void connectivityChanged();
    void hostnameChanged();
    void primaryConnectionChanged();
    void ethernetChanged();

private:
    void subscribe();
    // The topic is passed to the handlers for their log lines only; the routing table has already
    // chosen the handler by it.
    void onInfoReceived(const QJsonObject& message, const QString& topic);
    void onStatusReceived(const QJsonObject& message, const QString& topic);

    // Held by reference, so the client must outlive this link.
    MqttClient& mClient;
    QString mTopic;
    MonitorTimer mMonitor;
    MqttRoutes mRoutes;
    bool mConnected = false;
    QString mStatus;
    QString mConnectionState;
    QString mConnectivity;
    QString mHostname;
    Connection mPrimaryConnection;
    Ethernet* mEthernet = nullptr;
};

} // namespace manager

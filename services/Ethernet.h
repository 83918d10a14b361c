#pragma once

#include "services/IPv4.h"
#include "transport/MqttRoutes.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// The wired interface as the network manager service reports it: name, type,
// state, reason, hardware address and current IPv4 settings, plus the
// configured method and settings, which the settings page edits and `save`
// sends back. The new settings show only once the service reports them.
class Ethernet : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString interface READ interface NOTIFY interfaceChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY reasonChanged)
    Q_PROPERTY(QString mac READ mac NOTIFY macChanged)
    Q_PROPERTY(QString method READ method WRITE setMethod NOTIFY methodChanged)
    Q_PROPERTY(IPv4* ipv4 READ ipv4 NOTIFY ipv4Changed)
    Q_PROPERTY(IPv4* config READ config NOTIFY configChanged)

public:
    // `topic` is the network service's base topic; the link works below it, at "/ethernet".
    Ethernet(MqttClient& client, const QString& topic, QObject* parent);

    QString interface() const;
    QString type() const;
    QString state() const;
    QString reason() const;
    QString mac() const;
    QString method() const;
    void setMethod(const QString& method);
    IPv4* ipv4();
    IPv4* config();

public slots:
    void save();
    void reset();

signals:
    void interfaceChanged();
    void typeChanged();
    void stateChanged();
    void reasonChanged();
    void macChanged();
    void methodChanged();
    void ipv4Changed();
    void configChanged();

private:
    void subscribe();
    void onStateReceived(const QJsonObject& message, const QString& topic);
    void onConfigReceived(const QJsonObject& message, const QString& topic);

    MqttClient& mClient;
    QString mTopic;
    QString mInterface;
    QString mType;
    QString mState;
    QString mReason;
    QString mMac;
    QString mMethod;
    IPv4 mIpv4;
    IPv4 mConfig;
    MqttRoutes mRoutes;
};

} // namespace manager

#pragma once

#include "transport/MqttMessage.h"

#include <QObject>
#include <QString>

namespace manager {

class MosquittoClient;

// One topic filter subscribed through MosquittoClient. The client creates it,
// owns it and releases it (deleteLater) once it is Unsubscribed: after the
// broker confirmed the unsubscription or when the connection ended.
class MosquittoSubscription : public QObject {
    Q_OBJECT
    Q_PROPERTY(SubscriptionState state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString topic READ topic CONSTANT)
    Q_PROPERTY(quint8 qos READ qos NOTIFY qosChanged)

public:
    enum SubscriptionState { Unsubscribed, SubscriptionPending, Subscribed, UnsubscriptionPending, Error };
    Q_ENUM(SubscriptionState)

    QString topic() const { return mTopic; }
    quint8 qos() const { return mQos; }
    SubscriptionState state() const { return mState; }

    // True while the broker may deliver messages for this filter.
    bool isActive() const;

signals:
    void stateChanged(manager::MosquittoSubscription::SubscriptionState state);
    void qosChanged(quint8 qos);
    void messageReceived(const manager::MqttMessage& message);

private:
    friend class MosquittoClient;

    MosquittoSubscription(const QString& topic, quint8 qos, QObject* parent);

    void setState(SubscriptionState state);
    void setQos(quint8 qos);

    const QString mTopic;
    quint8 mQos;
    SubscriptionState mState = Unsubscribed;
};

} // namespace manager

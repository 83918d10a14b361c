/*
 * Holds one filter's state and QoS; both setters store the new value before signalling, so
 * directly connected slots already read it.
 */
#include "transport/MosquittoSubscription.h"

#include "app/Assign.h"

namespace manager {

MosquittoSubscription::MosquittoSubscription(const QString& topic, quint8 qos, QObject* parent)
    : QObject(parent)
    , mTopic(topic)
    , mQos(qos) {}

bool MosquittoSubscription::isActive() const {
    // UnsubscriptionPending counts too: messages can still arrive until the broker confirms.
    return mState == SubscriptionPending || mState == Subscribed || mState == UnsubscriptionPending;
}

void MosquittoSubscription::setState(SubscriptionState state) {
    if (!assignIfChanged(mState, state))
        return;
    emit stateChanged(state);
}

void MosquittoSubscription::setQos(quint8 qos) {
    // Setting the same QoS again, say 1 over 1, emits nothing.
    if (!assignIfChanged(mQos, qos))
        return;
    emit qosChanged(qos);
}

} // namespace manager

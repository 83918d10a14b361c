#include "transport/MosquittoSubscription.h"

namespace manager {

MosquittoSubscription::MosquittoSubscription(const QString& topic, quint8 qos, QObject* parent)
    : QObject(parent)
    , mTopic(topic)
    , mQos(qos) {}

bool MosquittoSubscription::isActive() const {
    return mState == SubscriptionPending || mState == Subscribed || mState == UnsubscriptionPending;
}

void MosquittoSubscription::setState(SubscriptionState state) {
    if (mState == state)
        return;
    mState = state;
    emit stateChanged(state);
}

void MosquittoSubscription::setQos(quint8 qos) {
    if (mQos == qos)
        return;
    mQos = qos;
    emit qosChanged(qos);
}

} // namespace manager

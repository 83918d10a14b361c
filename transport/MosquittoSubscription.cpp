#include "transport/MosquittoSubscription.h"

namespace manager {

MosquittoSubscription::MosquittoSubscription(const QString& topic, quint8 qos, QObject* parent)
    : QObject(parent)
    , m_topic(topic)
    , m_qos(qos) {}

bool MosquittoSubscription::isActive() const {
    return m_state == SubscriptionPending || m_state == Subscribed || m_state == UnsubscriptionPending;
}

void MosquittoSubscription::setState(SubscriptionState state) {
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void MosquittoSubscription::setQos(quint8 qos) {
    if (m_qos == qos)
        return;
    m_qos = qos;
    emit qosChanged(qos);
}

} // namespace manager

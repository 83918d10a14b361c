#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace manager {

// One message as the broker delivered it.
struct MqttMessage {
    QString topic;
    QByteArray payload;
    quint8 qos = 0;
    // Set when the broker sent a stored message on a new subscription; live
    // deliveries carry false.
    bool retain = false;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::MqttMessage)

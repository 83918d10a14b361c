#pragma once

// Small helpers shared by the service links' tests.

#include "transport/MqttClient.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Hands a message to every link built on the client, the way the client does
// for each message that reaches it: raw, then whole.
inline void deliver(manager::MqttClient& client, const QString& topic, const QByteArray& payload) {
    emit client.received(payload, topic.toUtf8());
    emit client.message(manager::MqttMessage{topic, payload, 0, false});
}

inline QStringList startingWith(const QStringList& lines, const QString& prefix) {
    QStringList matching;
    for (const QString& line : lines)
        if (line.startsWith(prefix))
            matching << line;
    return matching;
}

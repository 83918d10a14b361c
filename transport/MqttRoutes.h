#pragma once

#include "app/Log.h"
#include "app/Utils.h"
#include "transport/MqttMessage.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

#include <functional>

namespace manager {

// A link's inbound messages routed by topic: each route is a suffix under the
// link's base topic and a handler. The payload is read by the shared rules first;
// an unreadable one goes to the link's own error line and no handler runs. On
// an event topic an empty message is no event (clearing a retained message sends
// one) and is dropped; on a state topic it reads as an empty object.
class MqttRoutes {
public:
    enum Kind { State, Event };
    using Handler = std::function<void(const QJsonObject& json, const MqttMessage& message)>;
    using ErrorLine = std::function<void(const Utils::JsonPayload& payload, const MqttMessage& message)>;

    MqttRoutes(const LogTag& tag, ErrorLine errorLine);

    void on(const QString& suffix, Kind kind, Handler handler);

    // Reads and routes a message under base. False when no route takes the topic.
    bool route(const QString& base, const MqttMessage& message) const;

private:
    struct Route {
        QString suffix;
        Kind kind;
        Handler handler;
    };

    LogTag mTag;
    ErrorLine mErrorLine;
    QVector<Route> mRoutes;
};

} // namespace manager

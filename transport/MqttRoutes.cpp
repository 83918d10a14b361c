/*
 * Matches what follows the base topic against the registered suffixes in the order they were
 * added. The first equal one decides, so a second route for the same suffix is never reached.
 */
#include "transport/MqttRoutes.h"

namespace manager {

MqttRoutes::MqttRoutes(const LogTag& tag, ErrorLine errorLine)
    : mTag(tag)
    , mErrorLine(std::move(errorLine)) {}

void MqttRoutes::on(const QString& suffix, Kind kind, Handler handler) {
    mRoutes.append(Route{suffix, kind, std::move(handler)});
}

bool MqttRoutes::route(const QString& base, const MqttMessage& message) const {
    if (!message.topic.startsWith(base))
        return false;
    // The prefix test knows no topic levels: under base "a/b", topic "a/bc" leaves "c", which
    // simply matches no suffix.
    const QStringRef suffix = message.topic.midRef(base.size());
    for (const Route& route : mRoutes) {
        if (suffix != route.suffix)
            continue;
        const Utils::JsonPayload payload = Utils::readJsonObject(message.payload);
        if (!payload.ok()) {
            // Still true: the topic was taken, though no handler runs.
            mErrorLine(payload, message);
            return true;
        }
        if (payload.empty && route.kind == Event) {
            mTag.warning() << "WARN: Ignoring empty message on " << Utils::loggable(message.topic);
            return true;
        }
        route.handler(payload.object, message);
        return true;
    }
    return false;
}

} // namespace manager

/*
 * Builds a table whose parse-error handler keeps its own copy of the tag.
 */
#include "services/ServiceRoutes.h"

namespace manager {

MqttRoutes serviceRoutes(const LogTag& tag) {
    return MqttRoutes(tag, [tag](const Utils::JsonPayload& payload, const MqttMessage&) {
        tag.critical() << "Failed to parse JSON message: " << payload.error;
    });
}

} // namespace manager

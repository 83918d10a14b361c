#pragma once

#include "app/Log.h"
#include "transport/MqttRoutes.h"

namespace manager {

// An empty routing table for a service link: an unreadable payload is logged
// under the link's tag with the reason it could not be read.
MqttRoutes serviceRoutes(const LogTag& tag);

} // namespace manager

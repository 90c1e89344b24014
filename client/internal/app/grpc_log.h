#pragma once

#include "pkg/observability/logging/logger.h"

namespace velthorin::app {

// Sends gRPC's own diagnostic lines through `logger` instead of raw lines on standard error.
void RouteGrpcLogs(logging::LoggerPtr logger);

}  // namespace velthorin::app

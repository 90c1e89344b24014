#pragma once

#include "pkg/observability/logging/logger.h"

namespace velthorin::app {

// Sends gRPC's own diagnostic lines through `logger` instead of raw lines on standard error.
void RouteGrpcLogs(logging::LoggerPtr logger);

// Turns off the lock-order checks that the system's build of gRPC's support library runs on
// every lock: a few per cent of the CPU time of each relayed byte, and they only report.
void DisableLockOrderChecks();

}  // namespace velthorin::app

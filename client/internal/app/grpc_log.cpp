#include "client/internal/app/grpc_log.h"

#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>

#include <atomic>
#include <cstring>

namespace velthorin::app {
namespace {

namespace lg = velthorin::logging;

// Never destroyed: gRPC's threads may log while the process exits.
std::atomic<lg::Logger*> g_logger{nullptr};

const char* SeverityName(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return "debug";
    case GPR_LOG_SEVERITY_INFO:
      return "info";
    case GPR_LOG_SEVERITY_ERROR:
      return "error";
  }
  return "unknown";
}

// gRPC's lines describe its transports ("Handshake failed", "Connect failed"): every failure
// they stand for also reaches the program as the failed call, which the program reports in its
// own words. So they are debug records: in the log file always, on the console with --verbose,
// and never a second, raw account of the same failure beside the program's.
void Forward(gpr_log_func_args* args) {
  lg::Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || args == nullptr || args->message == nullptr) return;
  const char* file = args->file != nullptr ? args->file : "";
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  logger->Debug(
      args->message,
      {lg::String("source", "grpc"), lg::String("grpc_severity", SeverityName(args->severity)),
       lg::String("grpc_file", std::string(file) + ":" + std::to_string(args->line))});
}

}  // namespace

void RouteGrpcLogs(logging::LoggerPtr logger) {
  // The reference is kept for the rest of the process on purpose.
  auto* kept = new logging::LoggerPtr(std::move(logger));
  g_logger.store(kept->get(), std::memory_order_release);
  gpr_set_log_function(Forward);
}

void DisableLockOrderChecks() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace velthorin::app

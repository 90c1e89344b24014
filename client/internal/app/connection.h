#pragma once

#include "client/internal/config/config.h"
#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"

namespace velthorin::client {
class TunnelClient;
}  // namespace velthorin::client

namespace velthorin::app {

// The first connection to a tunnel server that may still be starting: connects `client` and
// opens its control stream, up to server_ready_max_retries attempts (at least one)
// server_ready_retry_delay apart, with progress lines that change as the wait grows. Fails with
// "server did not become ready after <n> attempts (last error: <error>)", the last error being
// that of the last failed connect or control-stream attempt.
Status WaitForServerReady(client::TunnelClient& client, const config::Config& config,
                          logging::Logger& logger);

}  // namespace velthorin::app

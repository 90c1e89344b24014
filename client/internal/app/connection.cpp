#include "client/internal/app/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "client/internal/client/client.h"

namespace velthorin::app {
namespace {

namespace lg = velthorin::logging;

// Where the progress wording changes: a server freshly assigned to a tunnel usually needs a few
// attempts; from this attempt on the wait is longer than usual and the user gets a tip.
constexpr int64_t kStillConnectingFrom = 4;
constexpr int64_t kTakingLongerFrom = 11;

}  // namespace

Status WaitForServerReady(client::TunnelClient& client, const config::Config& config,
                          logging::Logger& logger) {
  const int64_t attempts = std::max<int64_t>(config.Connection.ServerReadyMaxRetries, 1);
  const auto delay = config.Connection.ServerReadyRetryDelay;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            start)
        .count();
  };

  if (attempts > 1) {
    logger.Info("Initializing tunnel connection...");
    logger.Info("Note: Server may take 4-5 retries to start up");
  }

  std::optional<Error> last_error;
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    // Taken before the pause, so the line shows the time the earlier attempts took.
    const int64_t seconds = elapsed();
    if (attempt == 1) {
      logger.Info("Establishing connection to tunnel server...");
    } else {
      std::this_thread::sleep_for(delay);
      // Why the wait goes on (connection refused, name not resolved, TLS failure) goes with
      // every progress line, not only into the summary after the last attempt: in the log file,
      // and on the console with --verbose; the console line itself stays as it was.
      const std::vector<lg::Field> cause = {lg::Detail(lg::Err(*last_error, "last_error"))};
      if (attempt < kStillConnectingFrom) {
        logger.Info(fmt::format("Server is starting up... ({}s elapsed, attempt {}/{})", seconds,
                                attempt, attempts),
                    cause);
      } else if (attempt < kTakingLongerFrom) {
        logger.Info(fmt::format("Still connecting... ({}s elapsed, attempt {}/{})", seconds,
                                attempt, attempts),
                    cause);
      } else {
        logger.Info(
            fmt::format("WARNING: Connection taking longer than usual... ({}s elapsed, attempt "
                        "{}/{})",
                        seconds, attempt, attempts),
            cause);
        if (attempt == kTakingLongerFrom) {
          logger.Info("Tip: Check your network connection and firewall settings");
        }
      }
    }

    if (auto st = client.Connect(); !st) {
      logger.Debug("Connection attempt failed", {lg::Int("attempt", attempt), lg::Err(st.error())});
      last_error = std::move(st).error();
      continue;
    }
    // Only the control stream decides the attempt: a server that is still starting may answer
    // the health check before it serves streams, or the other way round.
    if (auto st = client.HealthCheck(); !st) {
      logger.Debug("Health check failed", {lg::Int("attempt", attempt), lg::Err(st.error())});
    }
    if (auto st = client.StartControlStream(); !st) {
      logger.Debug("Control stream establishment in progress",
                   {lg::Int("attempt", attempt), lg::Err(st.error())});
      last_error = std::move(st).error();
      // Closes the connection and the failed stream but keeps the client usable, so that a
      // later success runs its heartbeats and recovery as after a first-attempt success.
      client.resetConnection();
      continue;
    }
    if (attempt == 1) {
      logger.Info("Connected successfully!");
    } else {
      logger.Info(fmt::format("Tunnel server is ready and connected! (took {}s, {} attempts)",
                              elapsed(), attempt));
    }
    return {};
  }

  logger.Error(fmt::format("FAILED: Unable to connect after {} attempts ({}s elapsed)", attempts,
                           elapsed()));
  logger.Error("   Last error: " + last_error->message());
  logger.Error("   Please check:");
  logger.Error("   - Your network connection is stable");
  logger.Error("   - Firewall allows outbound connections to tunnel server");
  logger.Error("   - Server address is correct and reachable");
  return Fail(Wrapf("server did not become ready after {} attempts (last error: {})",
                    *std::move(last_error), attempts));
}

}  // namespace velthorin::app

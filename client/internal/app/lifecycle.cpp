// The running tunnel: the periodic health check, the full reconnection, and the shutdown.
#include "client/internal/app/app.h"
#include "client/internal/app/events.h"
#include "client/internal/client/client.h"
#include "client/internal/status/metrics.h"
#include "pkg/sys/signals.h"

namespace velthorin::app {

namespace lg = velthorin::logging;

void App::runEventLoop(Events& events) {
  Ticker ticker(config_->Connection.HealthCheckInterval, Ticker::Clock::now());
  for (;;) {
    // A signal that came during a check or a reconnection waits here until it is done.
    if (std::optional<int> signo = events.WaitSignalUntil(ticker.next())) {
      handleShutdown(*signo);
      return;
    }
    if (beginCheck()) {
      performHealthCheck();
      endCheck();
    }
    ticker.Taken(Ticker::Clock::now());
  }
}

void App::handleShutdown(int signo) {
  status::Process().SetState(status::TunnelState::kStopping);
  logger_->Info("Received signal: " + sys::SignalName(signo));
  logger_->Info("Executing cleanup before termination...");
  if (auto client = currentClient()) (void)client->Close();
  logger_->Info("Cleanup completed.");
  logger_->Info("Exiting the program.");
}

bool App::beginCheck() {
  std::lock_guard lock(mu_);
  if (stop_signalled_) return false;
  checking_ = true;
  return true;
}

void App::endCheck() {
  std::lock_guard lock(mu_);
  checking_ = false;
}

void App::performHealthCheck() {
  auto client = currentClient();
  if (client->IsControlStreamActive()) {
    auto healthy = client->HealthCheck();
    if (healthy) {
      status::Process().HealthCheck(true);
      logger_->Debug("Health check passed");
      return;
    }
    // A stop closed the client under the check: not the server's fault.
    if (events_->Stopping().IsSet()) return;
    status::Process().HealthCheck(false);
    logger_->Warn("Health check failed, attempting reconnection", {lg::Err(healthy.error())});
  } else {
    logger_->Warn("Control stream is not active, attempting full reconnection");
  }
  reconnect();
}

void App::reconnect() {
  status::Metrics& metrics = status::Process();
  metrics.SetState(status::TunnelState::kReconnecting);
  metrics.FullReconnection();
  (void)currentClient()->Close();
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    const auto delay = attempt * config_->Connection.ReconnectWaitTime;
    logger_->Info("Waiting before reconnection attempt",
                  {lg::Int("attempt", attempt), lg::Int("max_retries", kReconnectAttempts),
                   lg::Duration("delay", delay)});
    // A stop signal cuts the wait short: a supervisor would not wait for the reconnection's
    // attempts (30 seconds in all with the built-in timings) before it kills the process, and
    // the tunnel would stay registered. The loop takes the signal next.
    if (events_->Stopping().WaitFor(delay)) return;

    auto client = client::NewTunnelClient(config_, options_, regInfo_, logger_);
    setClient(client);
    // A stop closes the attempt's client (onStopSignal): its failure is then not the server's.
    auto stopping = [&] { return events_->Stopping().IsSet(); };
    if (auto st = client->Connect(); !st) {
      if (!stopping()) {
        logger_->Warn("Failed to connect to server",
                      {lg::Int("attempt", attempt), lg::Err(st.error())});
      }
    } else if (auto started = client->StartControlStream(); started) {
      logger_->Info("Reconnected successfully", {lg::Int("attempt", attempt)});
      metrics.SetState(status::TunnelState::kConnected);
      return;
    } else if (!stopping()) {
      logger_->Warn("Failed to establish control stream",
                    {lg::Int("attempt", attempt), lg::Err(started.error())});
    }
    (void)client->Close();
    if (stopping()) return;
  }
  logger_->Warn("Reconnection failed, will retry on next health check cycle",
                {lg::Int("retries_exhausted", kReconnectAttempts),
                 lg::Duration("next_retry_in", config_->Connection.HealthCheckInterval)});
}

}  // namespace velthorin::app

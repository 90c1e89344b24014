// The running tunnel: the periodic health check, the full reconnection, the renewal of the
// client certificate, and the shutdown.
#include <algorithm>
#include <optional>
#include <vector>

#include "client/internal/app/app.h"
#include "client/internal/app/events.h"
#include "client/internal/app/renewal.h"
#include "client/internal/client/client.h"
#include "client/internal/registration/registration.h"
#include "client/internal/status/metrics.h"
#include "pkg/sys/signals.h"

namespace velthorin::app {

namespace lg = velthorin::logging;

namespace {

// A fault that fails a health check (the server restarted, the connection broke) usually breaks
// the control stream at the same moment, and the stream's own recovery then takes it up, at
// once and without a wait. The check gives it this long to begin before it reconnects in full.
constexpr std::chrono::milliseconds kRecoveryStartWait{500};
// How often a wait of the full reconnection looks whether the old client's own recovery has
// brought its control stream back.
constexpr std::chrono::milliseconds kRecoveryPoll{20};

// Why a certificate was renewed, as its record says.
constexpr std::string_view kRenewedForItsAge = "two thirds of its validity had passed";
constexpr std::string_view kRenewedForARefusal = "the tunnel server refused it";

// A point of the system clock as a point of the event loop's clock, which does not jump.
Events::Clock::time_point LoopTime(SystemClockPoint t) {
  if (t == SystemClockPoint::max()) return Events::Clock::time_point::max();
  const auto now = Events::Clock::now();
  const auto left = t - std::chrono::system_clock::now();
  if (left <= SystemClockPoint::duration::zero()) return now;
  return now + std::chrono::duration_cast<Events::Clock::duration>(left);
}

void LogRenewed(logging::Logger& logger, std::string_view reason,
                const registration::TunnelServerDetails& details) {
  logger.Info(
      "Client certificate renewed",
      {lg::String("reason", reason), lg::String("serial", details.CertificateSerial),
       lg::Time("expires_at", SystemClockPoint(std::chrono::milliseconds(details.ExpiresAt)))});
}

}  // namespace

Status App::runEventLoop(Events& events) {
  Ticker ticker(config_->Connection.HealthCheckInterval, Ticker::Clock::now());
  for (;;) {
    const auto wake = std::min(ticker.next(), LoopTime(renewalDue()));
    // A signal that came during a check or a reconnection waits here until it is done.
    if (std::optional<int> signo = events.WaitSignalUntil(wake)) {
      handleShutdown(*signo);
      return {};
    }
    const bool tick = Ticker::Clock::now() >= ticker.next();
    Status ended;
    if (beginCheck()) {
      renewIfDue();
      if (tick) ended = performHealthCheck();
      endCheck();
    }
    if (tick) ticker.Taken(Ticker::Clock::now());
    if (!ended) return ended;
  }
}

void App::handleShutdown(int signo) {
  status::Process().SetState(status::TunnelState::kStopping);
  logger_->Info("Received signal: " + sys::SignalName(signo));
  logger_->Info("Executing cleanup before termination...");
  // The current client, and those that a reconnection or a renewal replaced and whose proxied
  // connections still drain.
  closeClients();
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

Status App::performHealthCheck() {
  auto client = currentClient();
  const int64_t starts = client->ControlStreamsStarted();
  // The control stream's own recovery has the fault in hand: a full reconnection now would
  // begin with a wait where the recovery would have taken a restarted server at once. It gets
  // one interval; if it is still at work at the next check, the full reconnection runs beside it.
  auto left_to_recovery = [&] {
    const bool recovering = client->IsRecovering() || client->ControlStreamsStarted() > starts;
    if (!recovering || recovery_deferred_) return false;
    recovery_deferred_ = true;
    logger_->Debug("Control stream recovery in progress, full reconnection deferred");
    return true;
  };
  if (left_to_recovery()) return {};
  if (client->IsControlStreamActive()) {
    auto healthy = client->HealthCheck();
    if (healthy) {
      recovery_deferred_ = false;
      status::Process().HealthCheck(true);
      logger_->Debug("Health check passed");
      return {};
    }
    // A stop closed the client under the check: not the server's fault.
    if (events_->Stopping().IsSet()) return {};
    status::Process().HealthCheck(false);
    const auto until = std::chrono::steady_clock::now() + kRecoveryStartWait;
    while (!client->IsRecovering() && client->ControlStreamsStarted() == starts &&
           std::chrono::steady_clock::now() < until) {
      if (events_->Stopping().WaitFor(kRecoveryPoll)) return {};
    }
    if (left_to_recovery()) return {};
    logger_->Warn("Health check failed, attempting reconnection", {lg::Err(healthy.error())});
  } else {
    logger_->Warn("Control stream is not active, attempting full reconnection");
  }
  recovery_deferred_ = false;
  return reconnect();
}

Status App::reconnect() {
  status::Metrics& metrics = status::Process();
  metrics.SetState(status::TunnelState::kReconnecting);
  metrics.FullReconnection();
  // The old client is let go only once a new one carries the tunnel: the proxied connections on
  // it go on meanwhile, and may outlive the reconnection (Retire). Nor is its own recovery cut
  // short: when it brings the control stream back first, the reconnection has nothing to do.
  const auto old = currentClient();
  const int64_t old_starts = old->ControlStreamsStarted();
  auto recovered_by_itself = [&] {
    return old->ControlStreamsStarted() > old_starts && old->IsControlStreamActive();
  };
  // A stop closes the attempt's client (onStopSignal): its failure is then not the server's.
  auto stopping = [&] { return events_->Stopping().IsSet(); };

  bool refused = certificate_refused_ || old->CertificateRefused();
  std::optional<Error> refusal;
  bool registered_again = false;
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    // Once per reconnection at most: a certificate that the server refuses again right after a
    // new registration waits for the next cycle, so that the service is not asked in a loop.
    if (refused && !registered_again) {
      std::vector<lg::Field> fields;
      if (refusal) fields.push_back(lg::Err(*refusal));
      logger_->Warn(
          "Reconnection failed because of the client certificate, registering the tunnel again",
          fields);
      if (auto st = registerAgain(); !st) return st;
      if (stopping()) return {};
      registered_again = true;
      refused = false;
      certificate_refused_ = false;
    } else {
      const auto delay = attempt * config_->Connection.ReconnectWaitTime;
      logger_->Info("Waiting before reconnection attempt",
                    {lg::Int("attempt", attempt), lg::Int("max_retries", kReconnectAttempts),
                     lg::Duration("delay", delay)});
      // A stop signal cuts the wait short: a supervisor would not wait for the reconnection's
      // attempts (30 seconds in all with the built-in timings) before it kills the process, and
      // the tunnel would stay registered. The loop takes the signal next.
      const auto until = std::chrono::steady_clock::now() + delay;
      while (!recovered_by_itself() && std::chrono::steady_clock::now() < until) {
        const auto left = until - std::chrono::steady_clock::now();
        if (events_->Stopping().WaitFor(std::min<std::chrono::nanoseconds>(kRecoveryPoll, left))) {
          return {};
        }
      }
      if (recovered_by_itself()) {
        setClient(old);
        logger_->Info("Control stream recovered, full reconnection no longer needed",
                      {lg::Int("attempt", attempt)});
        metrics.SetState(status::TunnelState::kConnected);
        return {};
      }
    }

    auto client = makeClient();
    setClient(client);
    if (auto st = client->Connect(); !st) {
      if (!stopping()) {
        logger_->Warn("Failed to connect to server",
                      {lg::Int("attempt", attempt), lg::Err(st.error())});
      }
      if (client->CertificateFailure(st.error())) {
        refused = true;
        refusal = st.error();
      }
    } else {
      // The server ends the old control stream when the new one registers: expected now.
      old->SetBeingReplaced(true);
      if (auto started = client->StartControlStream(); started) {
        logger_->Info("Reconnected successfully", {lg::Int("attempt", attempt)});
        metrics.SetState(status::TunnelState::kConnected);
        old->Retire(client::kRetiredDrainLimit);
        return {};
      } else {
        old->SetBeingReplaced(false);
        if (!stopping()) {
          logger_->Warn("Failed to establish control stream",
                        {lg::Int("attempt", attempt), lg::Err(started.error())});
        }
        if (client->CertificateFailure(started.error())) {
          refused = true;
          refusal = started.error();
        }
      }
    }
    (void)client->Close();
    if (stopping()) return {};
  }
  certificate_refused_ = refused;
  logger_->Warn("Reconnection failed, will retry on next health check cycle",
                {lg::Int("retries_exhausted", kReconnectAttempts),
                 lg::Duration("next_retry_in", config_->Connection.HealthCheckInterval)});
  old->Retire(client::kRetiredDrainLimit);
  return {};
}

SystemClockPoint App::renewalDue() const {
  if (!renewal_.enabled || renewal_.expired) return SystemClockPoint::max();
  return std::min(renewal_.next_try, renewal_.expires_at);
}

void App::renewIfDue() {
  if (!renewal_.enabled || renewal_.expired) return;
  const auto now = std::chrono::system_clock::now();
  if (now >= renewal_.expires_at) {
    // From here the connection that runs carries on with it, and the next one is up to the
    // tunnel server: when it refuses the certificate, the reconnection registers again.
    renewal_.expired = true;
    logger_->Warn(
        "The client certificate has expired and could not be renewed; the tunnel registers again "
        "when its server refuses it",
        {lg::Time("expired_at", renewal_.expires_at)});
    return;
  }
  if (now < renewal_.next_try) return;

  logger_->Info("Renewing the client certificate before it expires",
                {lg::Time("expires_at", renewal_.expires_at)});
  auto details = registerTunnel();
  if (!details) {
    if (events_->Stopping().IsSet()) return;
    ++renewal_.failures;
    const auto delay =
        RenewalRetryDelay(renewal_.failures, config_->Connection.HealthCheckInterval);
    renewal_.next_try = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<SystemClockPoint::duration>(delay);
    logger_->Warn("Failed to renew the client certificate; the tunnel goes on with the current one",
                  {lg::Err(details.error()), lg::Duration("next_retry_in", delay)});
    return;
  }
  adoptRegistration(std::move(*details));
  LogRenewed(*logger_, kRenewedForItsAge, *registration());
  handOver();
}

Status App::registerAgain() {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kReregisterAttempts; ++attempt) {
    if (attempt > 1) {
      const auto delay = (attempt - 1) * config_->Connection.ReconnectWaitTime;
      logger_->Info("Waiting before registering again",
                    {lg::Int("attempt", attempt), lg::Int("max_retries", kReregisterAttempts),
                     lg::Duration("delay", delay)});
      if (events_->Stopping().WaitFor(delay)) return {};
    }
    auto details = registerTunnel();
    if (details) {
      adoptRegistration(std::move(*details));
      LogRenewed(*logger_, kRenewedForARefusal, *registration());
      return {};
    }
    if (events_->Stopping().IsSet()) return {};
    logger_->Warn("Failed to register again",
                  {lg::Int("attempt", attempt), lg::Err(details.error())});
    last = std::move(details).error();
  }
  logger_->Error(
      "Registering the tunnel again failed; exiting so that a supervisor can start the client "
      "afresh",
      {lg::Int("retries_exhausted", kReregisterAttempts), lg::Err(*last)});
  return Fail(Wrap("failed to renew the client certificate", *std::move(last)));
}

void App::handOver() {
  const auto old = currentClient();
  // A tunnel that is down now gets a client with the new certificate from the health check's
  // reconnection.
  if (!old || !old->IsControlStreamActive()) return;
  auto fresh = makeClient();
  auto failed = [&](const Error& error) {
    if (!events_->Stopping().IsSet()) {
      logger_->Warn(
          "Failed to move the tunnel onto a connection with the renewed certificate; the current "
          "connection goes on",
          {lg::Err(error)});
    }
    (void)fresh->Close();
  };
  if (auto st = fresh->Connect(); !st) {
    failed(st.error());
    return;
  }
  old->SetBeingReplaced(true);
  if (auto st = fresh->StartControlStream(); !st) {
    old->SetBeingReplaced(false);
    failed(st.error());
    return;
  }
  setClient(fresh);
  old->Retire(client::kRetiredDrainLimit);
  logger_->Debug("Tunnel moved onto a connection with the renewed certificate");
}

}  // namespace velthorin::app

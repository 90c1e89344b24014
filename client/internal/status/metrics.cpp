/*
 * Maps tunnel states and proxy outcomes to the names the status endpoint shows, and gives the
 * process one shared Metrics through Process(). SetState writes the start time before the state,
 * so the two are read loosely paired. The registration record sits behind a mutex because it holds
 * strings, while Take reads each counter separately with relaxed loads. Rfc3339 formats wall-clock
 * times to the second.
 */
#include "client/internal/status/metrics.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace velthorin::status {

std::string_view StateName(TunnelState state) {
  switch (state) {
    case TunnelState::kRegistering:
      return "registering";
    case TunnelState::kWaitingForServer:
      return "waiting_for_server";
    case TunnelState::kConnected:
      return "connected";
    case TunnelState::kReconnecting:
      return "reconnecting";
    case TunnelState::kStopping:
      return "stopping";
  }
  // A value cast into TunnelState that matches no case falls through to here.
  return "unknown";
}

std::string_view OutcomeName(ProxyOutcome outcome) {
  switch (outcome) {
    case ProxyOutcome::kServed:
      return "served";
    case ProxyOutcome::kFrameOrder:
      return "frame_order_refused";
    case ProxyOutcome::kParseFailed:
      return "parse_failed";
    case ProxyOutcome::kDialFailed:
      return "dial_failed";
    case ProxyOutcome::kTlsFailed:
      return "tls_failed";
    case ProxyOutcome::kStreamFailed:
      return "stream_failed";
    case ProxyOutcome::kDestinationLost:
      return "destination_write_failed";
    case ProxyOutcome::kNotAllowed:
      return "not_allowed";
    case ProxyOutcome::kOverBound:
      return "too_many_connections";
  }
  // A value cast into ProxyOutcome that matches no case falls through to here.
  return "unknown";
}

void Metrics::SetState(TunnelState state) {
  // The time first: a reader that sees the new state sees at most a slightly earlier start.
  if (state_.load() == static_cast<int>(state)) return;
  // Setting the state it already has returns above, so the time that state began is not restarted.
  since_.store(Clock::now().time_since_epoch().count());
  state_.store(static_cast<int>(state));
}

void Metrics::SetRegistration(RegistrationInfo info) {
  std::lock_guard lock(mu_);
  registration_ = std::move(info);
}

RegistrationInfo Metrics::Registration() const {
  std::lock_guard lock(mu_);
  return registration_;
}

Metrics::Snapshot Metrics::Take() const {
  constexpr auto r = std::memory_order_relaxed;
  Snapshot s{};
  s.state = State();
  // The steady clock keeps wall-clock changes out of this figure; a state that began 2.5 s ago
  // gives 2.5.
  s.state_seconds = std::chrono::duration<double>(Clock::now() - StateSince()).count();
  s.active_connections = active_.load(r);
  for (int i = 0; i < kOutcomeCount; ++i) s.outcomes[i] = outcomes_[i].load(r);
  s.bytes_to_destination = to_dest_.load(r);
  s.bytes_from_destination = from_dest_.load(r);
  s.control_stream_recoveries = recoveries_.load(r);
  s.full_reconnections = reconnections_.load(r);
  s.health_checks_passed = checks_passed_.load(r);
  s.health_checks_failed = checks_failed_.load(r);
  s.heartbeats_sent = heartbeats_.load(r);
  return s;
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  // The cast drops fractions of a second, so 10:00:00.9 prints as 10:00:00.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

Metrics& Process() {
  // Built once on first call, thread-safely; every caller gets this same object.
  static Metrics metrics;
  return metrics;
}

}  // namespace velthorin::status

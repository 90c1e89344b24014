#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// What the running tunnel has done, for the status endpoint: the process's one set of counters.
// The data path only increments them, with relaxed atomics; readers take a snapshot whose figures
// may be a moment apart from each other.
namespace velthorin::status {

// Where the application run is.
enum class TunnelState : int {
  kRegistering,
  kWaitingForServer,  // registered; the first connection's readiness wait
  kConnected,
  kReconnecting,  // a full reconnection, or a control stream's recovery
  kStopping,
};
inline constexpr int kStateCount = 5;

// "registering", "waiting_for_server", "connected", "reconnecting", "stopping".
std::string_view StateName(TunnelState state);

// How a proxied connection ended up.
enum class ProxyOutcome : int {
  kServed,           // the relay ran
  kFrameOrder,       // the server's first frame was not DATA
  kParseFailed,      // no destination in the first bytes
  kDialFailed,       // the destination could not be reached
  kTlsFailed,        // TLS to the destination failed
  kStreamFailed,     // the tunnel stream failed before the relay
  kDestinationLost,  // the destination failed the first write, before the relay
  kNotAllowed,       // the destination rules refused it
  kOverBound,        // refused: the bound on connections in flight was reached
};
inline constexpr int kOutcomeCount = 9;

// "served", "frame_order_refused", "parse_failed", "dial_failed", "tls_failed",
// "stream_failed", "destination_write_failed", "not_allowed", "too_many_connections".
std::string_view OutcomeName(ProxyOutcome outcome);

// Set once, when the registration succeeded.
struct RegistrationInfo {
  std::string tunnel_name;
  std::string server;  // host:port of the tunnel server
  std::chrono::system_clock::time_point registered_at{};
  int64_t certificate_expires_ms = 0;  // since the Unix epoch; 0: not known
};

class Metrics {
 public:
  using Clock = std::chrono::steady_clock;

  void SetState(TunnelState state);
  TunnelState State() const { return static_cast<TunnelState>(state_.load()); }
  Clock::time_point StateSince() const { return Clock::time_point(Clock::duration(since_.load())); }

  void ConnectionStarted() { active_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionEnded(ProxyOutcome outcome) {
    active_.fetch_sub(1, std::memory_order_relaxed);
    outcomes_[static_cast<int>(outcome)].fetch_add(1, std::memory_order_relaxed);
  }
  // A connection refused before it was handled: counted by its outcome, never active.
  void ConnectionRefused(ProxyOutcome outcome) {
    outcomes_[static_cast<int>(outcome)].fetch_add(1, std::memory_order_relaxed);
  }
  void BytesToDestination(uint64_t n) { to_dest_.fetch_add(n, std::memory_order_relaxed); }
  void BytesFromDestination(uint64_t n) { from_dest_.fetch_add(n, std::memory_order_relaxed); }
  void ControlStreamRecovered() { recoveries_.fetch_add(1, std::memory_order_relaxed); }
  void FullReconnection() { reconnections_.fetch_add(1, std::memory_order_relaxed); }
  void HealthCheck(bool passed) {
    (passed ? checks_passed_ : checks_failed_).fetch_add(1, std::memory_order_relaxed);
  }
  void HeartbeatSent() { heartbeats_.fetch_add(1, std::memory_order_relaxed); }

  void SetRegistration(RegistrationInfo info);
  RegistrationInfo Registration() const;

  // The figures at one moment.
  struct Snapshot {
    TunnelState state;
    double state_seconds;
    int64_t active_connections;
    std::array<uint64_t, kOutcomeCount> outcomes;
    uint64_t bytes_to_destination, bytes_from_destination;
    uint64_t control_stream_recoveries, full_reconnections;
    uint64_t health_checks_passed, health_checks_failed;
    uint64_t heartbeats_sent;
  };
  Snapshot Take() const;

 private:
  std::atomic<int> state_{static_cast<int>(TunnelState::kRegistering)};
  std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
  std::atomic<int64_t> active_{0};
  std::array<std::atomic<uint64_t>, kOutcomeCount> outcomes_{};
  // Every relay task adds to these at each chunk: a line of their own keeps them from slowing
  // the other counters' readers and writers.
  alignas(64) std::atomic<uint64_t> to_dest_{0};
  std::atomic<uint64_t> from_dest_{0};
  alignas(64) std::atomic<uint64_t> recoveries_{0};
  std::atomic<uint64_t> reconnections_{0};
  std::atomic<uint64_t> checks_passed_{0};
  std::atomic<uint64_t> checks_failed_{0};
  std::atomic<uint64_t> heartbeats_{0};

  mutable std::mutex mu_;
  RegistrationInfo registration_;  // guarded by mu_
};

// The process's counters.
Metrics& Process();

// `t` in UTC to the second, as RFC 3339 writes it ("2026-12-15T10:00:00Z"): the times that the
// status endpoint and the ready file show.
std::string Rfc3339(std::chrono::system_clock::time_point t);

}  // namespace velthorin::status

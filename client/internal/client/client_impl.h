#pragma once

// The inside of TunnelClient, shared by this module's sources (client, control stream, proxy
// handler) and its tests: its settings, the current connection and control stream, and the state
// its tasks share. It brings in gRPC and the generated protocol; include it only from
// .cpp files that make calls.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "client/internal/client/client.h"
#include "client/internal/client/connection.h"
#include "client/internal/client/connection_bound.h"
#include "client/internal/client/control_stream.h"
#include "client/internal/client/dialer.h"
#include "client/internal/registration/registration.h"
#include "pkg/proto/tunnel/v1/tunnel.grpc.pb.h"
#include "pkg/proto/tunnel/v1/tunnel.pb.h"
#include "pkg/sys/sys.h"
#include "pkg/tasks/tasks.h"

namespace velthorin::client {

namespace pb = velthorin::tunnel::v1;

// Proxied connections run on tasks with a small stack: thousands of them may be open at once,
// and what they run (gRPC calls, socket and TLS calls) needs far less than the default.
inline constexpr std::size_t kProxyTaskStack = tasks::kSmallStack;
// After a proxy stream's half-close, how long the server may take to end it before it is
// cancelled. Cancelling at once would discard frames that gRPC has accepted but not yet written.
inline constexpr std::chrono::seconds kProxyEndWait{5};

struct TunnelClient::Impl {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const cli::Options> options;
  std::shared_ptr<const registration::TunnelServerDetails> regInfo;
  logging::LoggerPtr logger;
  // How destinations are reached: their rules and their proxy.
  std::shared_ptr<const DestinationDialer> dialer;

  // The references that Connect and StartControlStream replace while tasks read them. They are
  // published whole under this lock; a task copies the pointer and keeps working with what it
  // took.
  mutable std::mutex mu;
  std::shared_ptr<Connection> conn;        // guarded by mu
  std::shared_ptr<ControlStream> control;  // guarded by mu

  std::mutex controlMu;  // held by the recovery around each restart
  std::atomic<bool> controlActive{false};
  std::atomic<int64_t> activeProxyConns{0};
  // Handler tasks dispatched and not yet ended: unlike activeProxyConns it also counts a task that
  // has started but not yet reached its handler, which a drain must wait for as well.
  std::atomic<int64_t> proxyTasks{0};
  std::atomic<int64_t> totalProxyConns{0};
  std::atomic<bool> reconnecting{false};
  // Whether another client is taking over this one's tunnel (SetBeingReplaced) or has (Retire).
  // Changed under mu, where a control stream's start tests it.
  enum class Handover { kNone, kReplacing, kRetired };
  std::atomic<Handover> handover{Handover::kNone};
  std::atomic<int64_t> controlStarts{0};
  // Nanoseconds of the system clock since the Unix epoch; the largest value when not known.
  std::atomic<int64_t> certificateExpiry{std::numeric_limits<int64_t>::max()};
  std::atomic<bool> certificateRefused{false};
  // Shared by every client of the process; tests give one of their own.
  std::shared_ptr<ConnectionBound> bound = ProcessConnectionBound();
  std::once_flag shutdownOnce;
  tasks::Event shutdownChan;

  // The machine's host name for client ids; tests give one of their own.
  std::function<std::optional<std::string>()> hostname = sys::Hostname;

  // Tests shorten them; the program always uses the constants.
  std::chrono::nanoseconds heartbeat_interval = kHeartbeatInterval;
  std::chrono::nanoseconds proxy_end_wait = kProxyEndWait;
  // From the configuration, or kFirstBytesWait.
  std::chrono::nanoseconds first_bytes_wait = kFirstBytesWait;

  std::shared_ptr<Connection> CurrentConn() const {
    std::lock_guard lock(mu);
    return conn;
  }
  std::shared_ptr<ControlStream> CurrentControl() const {
    std::lock_guard lock(mu);
    return control;
  }
};

// For tests only.
inline void SetHeartbeatIntervalForTesting(TunnelClient& client, std::chrono::nanoseconds d) {
  client.impl().heartbeat_interval = d;
}
inline void SetProxyEndWaitForTesting(TunnelClient& client, std::chrono::nanoseconds d) {
  client.impl().proxy_end_wait = d;
}

}  // namespace velthorin::client

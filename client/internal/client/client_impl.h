#pragma once

// The inside of TunnelClient, shared by this module's sources (client, control stream, proxy
// handler) and its tests. It brings in gRPC and the generated protocol; include it only from
// .cpp files that make calls.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "client/internal/client/client.h"
#include "client/internal/client/grpc_dialer.h"
#include "client/internal/client/proxy_bridge.h"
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

// One gRPC connection to the tunnel server: its channel, the stub that starts calls on it and, with
// a proxy, the bridge that carries it.
//
// gRPC has no "close" for a channel that also ends the calls on it, so the connection keeps the
// context of every call it started and cancels them all when it is closed; after that it starts
// no call and reports the state SHUTDOWN. Releasing the channel lets gRPC drop its transport,
// and stopping the bridge (when a proxy is in use) cuts the transport at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<ProxyBridge> bridge,
             std::shared_ptr<GrpcDialer> dialer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A started call's membership in the connection: while it lives, Close cancels the call's
  // context. It shares the context, so a cancel can never reach a context that is gone,
  // whatever order the call's owner destroys its parts in.
  class CallToken {
   public:
    CallToken() = default;
    CallToken(CallToken&& other) noexcept;
    CallToken& operator=(CallToken&& other) noexcept;
    ~CallToken();

   private:
    friend class Connection;
    CallToken(std::shared_ptr<Connection> conn, std::shared_ptr<grpc::ClientContext> ctx)
        : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
    void Release();
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<grpc::ClientContext> ctx_;
  };

  struct Call {
    // Use it to start the call and then let it go: a stub keeps the channel alive.
    std::shared_ptr<pb::TunnelService::Stub> stub;
    CallToken token;
  };

  // Registers `ctx` and hands out the stub; fails once the connection is closed.
  Result<Call> Begin(std::shared_ptr<grpc::ClientContext> ctx);

  // The channel's connectivity state, without starting a connection; SHUTDOWN once closed.
  grpc_connectivity_state State() const;
  // Returns once the channel is not READY, or after `limit`.
  void WaitWhileReady(std::chrono::milliseconds limit) const;

  void Close();
  bool closed() const;

  // The error of a failed call. When the proxy dial failed, gRPC only saw its byte stream
  // close; the dialer's last error is what explains such a failure.
  Error CallError(const grpc::Status& status) const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;                                   // guarded by mu_
  std::shared_ptr<grpc::Channel> channel_;                // guarded by mu_
  std::shared_ptr<pb::TunnelService::Stub> stub_;         // guarded by mu_
  std::unique_ptr<ProxyBridge> bridge_;                   // guarded by mu_
  std::set<std::shared_ptr<grpc::ClientContext>> calls_;  // guarded by mu_
  const std::shared_ptr<GrpcDialer> dialer_;              // immutable; null without a proxy
};

// The text of a gRPC status as callers see it: "rpc error: code = Unavailable desc = ...".
Error StatusError(const grpc::Status& status);
// Whether gRPC accepts `value` as a (non-binary) metadata value: printable ASCII only. gRPC
// aborts the process on anything else, so outside input is checked before it becomes metadata.
bool ValidMetadataValue(std::string_view value);

// One start of the control stream: the stream, its context and the client id it registered with.
// Its receive and heartbeat tasks and the client share it.
struct TunnelClient::ControlStream {
  std::string client_id;
  const std::shared_ptr<grpc::ClientContext> ctx = std::make_shared<grpc::ClientContext>();
  Connection::CallToken token;
  std::unique_ptr<grpc::ClientReaderWriter<pb::ControlMessage, pb::ControlMessage>> stream;
  // Every write on the stream, and Finish, go through this mutex.
  std::mutex send_mu;
  bool finished = false;  // guarded by send_mu: Finish has run, nothing may be written
  tasks::Event cancelled;
  // The server finished the stream with status OK: its transport is sound, so a recovery need
  // not wait for the channel to let go of it (kTransportSettle).
  std::atomic<bool> ended_by_server{false};
  // When its register message went out; set before its tasks start.
  std::chrono::steady_clock::time_point started_at;
  // The attempt of the recovery that started it; 0 when something else did. A stream that fails
  // before it has lived reconnect_wait_time continues that recovery's count (with its pause)
  // instead of starting a fresh recovery: a server that takes each stream and then refuses it
  // would otherwise get new streams as fast as the client can open them, for ever.
  std::atomic<int> recovery_attempt{0};

  // Ends the stream and wakes its heartbeat task. Any thread, any number of times.
  void Cancel() {
    cancelled.Set();
    ctx->TryCancel();
  }
};

struct TunnelClient::Impl {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const cli::Options> options;
  std::shared_ptr<const registration::TunnelServerDetails> regInfo;
  logging::LoggerPtr logger;

  // The references that Connect and StartControlStream replace while tasks read them. They are
  // published whole under this lock; a task copies the pointer and keeps working with what it
  // took.
  mutable std::mutex mu;
  std::shared_ptr<Connection> conn;        // guarded by mu
  std::shared_ptr<ControlStream> control;  // guarded by mu

  std::mutex controlMu;  // held by the recovery around each restart
  std::atomic<bool> controlActive{false};
  std::atomic<int64_t> activeProxyConns{0};
  std::atomic<int64_t> totalProxyConns{0};
  std::atomic<bool> reconnecting{false};
  std::once_flag shutdownOnce;
  tasks::Event shutdownChan;

  // The machine's host name for client ids; tests give one of their own.
  std::function<std::optional<std::string>()> hostname = sys::Hostname;

  // Tests shorten them; the program always uses the constants.
  std::chrono::nanoseconds heartbeat_interval = kHeartbeatInterval;
  std::chrono::nanoseconds proxy_end_wait = kProxyEndWait;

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

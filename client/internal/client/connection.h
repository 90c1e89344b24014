#pragma once

// One gRPC connection to the tunnel server and the calls started on it. Brings in gRPC: include it
// only from .cpp files that make calls.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "client/internal/client/grpc_dialer.h"
#include "client/internal/client/proxy_bridge.h"
#include "pkg/errors/result.h"
#include "pkg/proto/tunnel/v1/tunnel.grpc.pb.h"

namespace velthorin::client {

namespace pb = velthorin::tunnel::v1;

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

  // Registers `ctx` and hands out the stub; fails once the connection is closed. Close cancels
  // the context and then runs `on_close` (when given), outside the connection's lock, for a call
  // that holds more than its context: a proxied connection also shuts its destination.
  Result<Call> Begin(std::shared_ptr<grpc::ClientContext> ctx,
                     std::function<void()> on_close = nullptr);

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
  bool closed_ = false;                            // guarded by mu_
  std::shared_ptr<grpc::Channel> channel_;         // guarded by mu_
  std::shared_ptr<pb::TunnelService::Stub> stub_;  // guarded by mu_
  std::unique_ptr<ProxyBridge> bridge_;            // guarded by mu_
  // Each started call's context, with what else Close must do for it.
  std::map<std::shared_ptr<grpc::ClientContext>, std::function<void()>> calls_;  // guarded by mu_
  const std::shared_ptr<GrpcDialer> dialer_;  // immutable; null without a proxy
};

// The text of a gRPC status as callers see it: "rpc error: code = Unavailable desc = ...".
Error StatusError(const grpc::Status& status);
// Whether gRPC accepts `value` as a (non-binary) metadata value: printable ASCII only. gRPC
// aborts the process on anything else, so outside input is checked before it becomes metadata.
bool ValidMetadataValue(std::string_view value);

}  // namespace velthorin::client

#pragma once

#include <memory>
#include <string>

#include "client/internal/client/grpc_dialer.h"
#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"

namespace velthorin::client {

// The private local bridge between gRPC and the proxy dialer. gRPC has no public hook for a
// dial function of our own, so its channel targets a Unix-domain socket in a fresh folder that
// only the current user may enter; every connection gRPC opens there is dialed through the proxy
// to the tunnel server by GrpcDialer, and the bytes are relayed both ways. TLS, when used, runs
// end to end inside gRPC, across the bridge.
//
// The bridge belongs to one gRPC connection. Close (or destruction) stops accepting, cuts every
// bridged connection and removes the folder; the tasks that serve connections end on their own
// right after.
class ProxyBridge {
 public:
  // Starts a bridge whose connections are dialed to `target` ("host:port").
  static Result<std::unique_ptr<ProxyBridge>> Start(std::shared_ptr<GrpcDialer> dialer,
                                                    std::string target, logging::LoggerPtr logger);
  ~ProxyBridge();
  ProxyBridge(const ProxyBridge&) = delete;
  ProxyBridge& operator=(const ProxyBridge&) = delete;

  // The gRPC target that reaches the bridge ("unix:/tmp/.../grpc.sock").
  std::string ChannelTarget() const;
  const std::string& SocketPath() const;
  const std::string& Folder() const;
  GrpcDialer& dialer() const;

  void Close();

  struct State;  // shared with the bridge's tasks

 private:
  explicit ProxyBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velthorin::client

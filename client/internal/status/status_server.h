#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/internal/status/metrics.h"
#include "pkg/errors/result.h"

// The status endpoint: a small HTTP/1.1 server that only reads the tunnel's state and counters,
// for supervisors (GET /ready), scrapers (GET /metrics) and people (GET /status).
namespace velthorin::status {

// Where the endpoint listens.
struct Address {
  std::string host;  // without brackets; loopback when the option named none
  int port = 0;
  bool host_given = false;
};

// Reads "[host]:port": ":9090" (loopback), "localhost:9090", "0.0.0.0:9090", "[::1]:9090".
// Errors: "invalid status address \"<text>\": <what is wrong>".
Result<Address> ParseAddress(std::string_view text);

// Whether every address that `host` resolves to is a loopback address; false when it does not
// resolve.
bool IsLoopbackHost(const std::string& host);

// What the endpoint reads besides the counters.
struct Sources {
  std::string version;
  // Whether the current tunnel client's control stream is active: "connected" counts as ready
  // only with it.
  std::function<bool()> control_active;
};

// The bodies the endpoint serves, apart so that they can be checked without a server.
// Connected without an active control stream reads as "reconnecting": the stream is being
// recovered.
TunnelState EffectiveState(const Metrics::Snapshot& snapshot, bool control_active);
std::string RenderReady(const Metrics::Snapshot& snapshot, bool control_active);
std::string RenderMetrics(const Metrics::Snapshot& snapshot, bool control_active,
                          std::string_view version);
std::string RenderStatus(const Metrics::Snapshot& snapshot, bool control_active,
                         const RegistrationInfo& registration, std::string_view version);

class Server {
 public:
  // Binds `address` and serves on a task of its own. Errors: "status endpoint <host:port>:
  // <cause>", for instance "... bind: address already in use".
  static Result<std::unique_ptr<Server>> Start(const Address& address, Sources sources,
                                               Metrics& metrics);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address bound, "host:port".
  const std::string& bound() const { return bound_; }

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::string bound_;
};

}  // namespace velthorin::status

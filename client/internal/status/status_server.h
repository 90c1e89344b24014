#pragma once

#include <chrono>
#include <cstddef>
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

// Which Host values the endpoint answers: a browser sends the name it resolved, so a page of
// another site whose name is rebound to this address names that site. Answered are the loopback
// names and literals (localhost, names under .localhost, 127.0.0.0/8, [::1]), the host given in
// the address, and, when that is a wildcard (0.0.0.0, ::), any address literal and the machine's
// name. Names compare without regard to case; a port is not compared (a forwarded port may
// differ). An absent or empty Host (HTTP/1.0) names no other host.
class HostFilter {
 public:
  HostFilter(const Address& bound, std::string machine_name);
  bool Allows(std::string_view host_header) const;

 private:
  std::string configured_;  // lower case; empty when none was given
  bool wildcard_ = false;
  std::string machine_name_;  // lower case; only for a wildcard
};

// How the endpoint treats its peers, in one place. Tests shorten the times; the program uses the
// defaults.
struct ServerSettings {
  // A connection that has sent nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(3)};
  // The whole request must have arrived this long after its first byte, so that a peer that
  // trickles its bytes cannot hold a connection either.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(3)};
  // The answer must have been taken this long after its first byte was written.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(3)};
  // Connections served at once, each on a task of its own; further ones wait to be accepted.
  // Far more than probes and scrapers need, so that a few slow peers cannot delay them.
  size_t max_connections = 64;
  // A request is a line and a few headers; a larger one is refused.
  size_t max_request_bytes = 16 * 1024;
};

class Server {
 public:
  // Binds `address` and serves on a task of its own; one request per connection. Errors:
  // "status endpoint <host:port>: <cause>", for instance "... bind: address already in use".
  static Result<std::unique_ptr<Server>> Start(const Address& address, Sources sources,
                                               Metrics& metrics,
                                               const ServerSettings& settings = {});
  // Stops listening, ends the connections being served and waits for their tasks.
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

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"

// The development tunnel server: it plays the cloud's tunnel server for tests, benchmarks and
// demonstrations. It serves the tunnel service over gRPC and opens front ports where remote
// clients connect as they would to the real service; each remote connection is pushed to the
// tunnel client as an open_proxy request and relayed over the proxy stream that the client opens
// for it.
namespace velthorin::devserver {

// Mutual TLS for the tunnel service, as PEM text. With all three empty the service runs without
// transport security.
struct TlsConfig {
  std::string cert_pem;       // the server's certificate (chain)
  std::string key_pem;        // its private key
  std::string client_ca_pem;  // the CA that client certificates must be signed by
  bool enabled() const { return !cert_pem.empty(); }
};

// The numbers that shape the server's behaviour, in one place.
inline constexpr int kMaxMessageBytes = 100 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultProxyWait{10'000};
inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultCloseGrace{5'000};
inline constexpr std::chrono::milliseconds kDefaultCloseLinger{1'000};
// Clients ping every 30 s by default; anything down to this interval is accepted.
inline constexpr std::chrono::milliseconds kDefaultMinPingInterval{10'000};
// How long Stop lets calls finish before gRPC cancels them all. gRPC then still waits for every
// handler to return, so no handler may wait for anything that a cancelled call or a shut remote
// socket does not end.
inline constexpr std::chrono::milliseconds kShutdownGrace{2'000};
// A relay reads the remote connection in pieces of this size, one DATA frame each.
inline constexpr std::size_t kRelayChunk = 128 * 1024;
// The largest HTTP/2 frame the server takes, as it announces it: the protocol's maximum.
inline constexpr int kMaxFrameBytes = (1 << 24) - 1;

struct Options {
  // Every port listens on this address; port 0 picks a free port, -1 leaves a front port off.
  std::string host = "127.0.0.1";
  int grpc_port = 0;
  int http_port = 0;
  int socks_port = 0;
  int tls_port = 0;

  TlsConfig tls;

  // The tunnel whose client serves the front ports; empty: the most recently registered one.
  std::string tunnel_name;

  // How long a remote connection waits for the tunnel client's proxy stream.
  std::chrono::milliseconds proxy_wait = kDefaultProxyWait;
  // How long a remote client may take to send its opening (request head, SOCKS5 request, TLS
  // ClientHello).
  std::chrono::milliseconds handshake_timeout = kDefaultHandshakeTimeout;
  // After the server sent CLOSE for a finished remote connection, how long the tunnel client may
  // take to end the proxy stream before the server cancels it.
  std::chrono::milliseconds close_grace = kDefaultCloseGrace;
  // After the tunnel client ended a proxy stream, how long the remote connection may take to
  // finish before it is cut.
  std::chrono::milliseconds close_linger = kDefaultCloseLinger;
  // Keepalive policy: the shortest ping interval tolerated from clients, with or without calls.
  std::chrono::milliseconds min_ping_interval = kDefaultMinPingInterval;
  // Pings that come sooner than that and are forgiven before the connection is closed with "too
  // many pings"; 0 forgives every one. A strict server, as gRPC's defaults make one, forgives 2.
  int max_ping_strikes = 0;
  // Streams one client connection may have open at once (the control stream included); 0 for
  // gRPC's default, which sets no limit.
  int max_concurrent_streams = 0;

  // Test switches in force from the start (each can also be changed while running).
  int refuse_control_streams = 0;
  bool not_serving = false;
  std::string not_serving_message = "server is not serving";
  std::chrono::milliseconds end_control_after{0};  // 0: never
  // Each remote connection's first bytes go to the tunnel client in two DATA frames, the first
  // holding this many of them, as when the opening reaches a server in pieces; 0: one frame.
  std::size_t split_first_bytes = 0;

  logging::LoggerPtr logger;  // nullptr: no logging
};

// What the server holds right now.
struct Stats {
  std::size_t control_streams = 0;   // open Control calls, registered or not
  std::vector<std::string> tunnels;  // registered tunnel names
  std::size_t pending = 0;           // remote connections waiting for their proxy stream
  std::size_t relays = 0;            // paired connections being relayed
  uint64_t remote_connections = 0;   // remote connections accepted since start
};

class Server {
 public:
  // Binds every port and starts serving. Fails when a port cannot be bound or the TLS material
  // is unusable.
  static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();  // Stop()

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends every stream and connection and waits for every task of the server. Idempotent.
  void Stop();

  int grpc_port() const;
  int http_port() const;  // -1 when off
  int socks_port() const;
  int tls_port() const;
  // host:port of the tunnel service, for a client to dial.
  std::string grpc_target() const;

  // Test switches.
  // Refuses (UNAVAILABLE) the next `n` control streams.
  void RefuseControlStreams(int n);
  // Health checks answer NOT_SERVING with `message` while not serving.
  void SetServing(bool serving, std::string message = {});
  // Ends each control stream registered from now on, normally (status OK), `after` its
  // registration; zero turns it off.
  void EndControlStreamsAfter(std::chrono::milliseconds after);
  // Ends every control stream and proxy stream with an error and closes every remote
  // connection, as a network failure would. The server goes on accepting.
  void CloseAllConnections();

  Stats GetStats() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velthorin::devserver

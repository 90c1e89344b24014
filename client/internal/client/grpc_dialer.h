#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/internal/cli/options.h"
#include "pkg/errors/result.h"
#include "pkg/net/net.h"
#include "pkg/observability/logging/logger.h"
#include "pkg/url/url.h"

// The tunnel connection's way through the user's outbound HTTP proxy: a TCP connection to the
// proxy and an HTTP CONNECT exchange that turns it into a byte tunnel to the tunnel server. gRPC
// reaches it through the local bridge in proxy_bridge.h.
namespace velthorin::client {

// Limits of one dial through the proxy. The connect limit also bounds the CONNECT exchange, so a
// proxy that accepts and then never answers cannot hold a dial for ever.
inline constexpr std::chrono::seconds kProxyConnectTimeout{30};
inline constexpr std::chrono::seconds kProxyKeepAlive{30};
inline constexpr std::string_view kTunnelUserAgent = "Velthorin-Tunnel/2.0";
// The proxy's answer is read in pieces of this size (its header block is bounded by
// kMaxConnectResponseHeader, in connect_response.h).
inline constexpr size_t kConnectReaderSize = 4096;

// The connection to the proxy once it has answered 200: a tunnel to the tunnel server. The
// proxy may have sent the server's first bytes in the same segments as its answer; they wait in
// the reader and every read takes them first.
class bufferedConn {
 public:
  bufferedConn(net::Fd conn, std::string reader)
      : Conn(std::move(conn)), reader_(std::move(reader)) {}

  Result<size_t> Read(std::span<char> buf, net::Deadline deadline, const net::Cancels& cancel);
  Status Write(std::string_view data, net::Deadline deadline, const net::Cancels& cancel);
  void Close() { Conn.Reset(); }
  int fd() const { return Conn.get(); }
  // Hands the bytes still waiting in the reader to a caller that moves them itself.
  std::string TakeBuffered();
  // Hands the connection itself over; the wrapper is empty afterwards.
  net::Fd TakeConn() { return std::move(Conn); }

 private:
  net::Fd Conn;         // non-blocking socket to the proxy
  std::string reader_;  // bytes read behind the proxy's answer and not yet consumed
  size_t reader_pos_ = 0;
};

// The dial function for the tunnel connection, bound to one parsed proxy URL. Dials may run on
// several threads at once.
class GrpcDialer {
 public:
  GrpcDialer(url::Url proxy, logging::LoggerPtr logger)
      : proxy_(std::move(proxy)), logger_(std::move(logger)) {}

  // dialViaProxy to `target`, remembering the outcome for LastError.
  Result<bufferedConn> Dial(std::string_view target, const net::Cancels& cancel);

  // The error of the latest failed dial, cleared by the next successful one. gRPC only learns
  // that its byte stream closed, so this is what explains a failed call to the user.
  std::optional<Error> LastError() const;

  const url::Url& proxy() const { return proxy_; }

 private:
  url::Url proxy_;
  logging::LoggerPtr logger_;
  mutable std::mutex mu_;
  std::optional<Error> last_error_;  // guarded by mu_
};

// The dialer for Options.Proxy, or nullptr when no proxy is set (nothing is logged then).
Result<std::shared_ptr<GrpcDialer>> createGRPCDialer(const cli::Options& options,
                                                     const logging::LoggerPtr& logger);

// What a CONNECT dial serves: the tunnel connection, or a destination through the destinations'
// own proxy. It names the dial in the log and the option in the hint of a 407; `check` sees the
// proxy's resolved addresses before they are connected to.
struct ProxyDialUse {
  std::string_view purpose = "gRPC";
  std::string_view option = "--proxy";
  net::AddressCheck check = {};
};

// Opens a TCP connection to the proxy and asks it to CONNECT to `target` ("host:port"). A cancel
// descriptor that becomes ready aborts the dial. `limit` bounds the TCP connect and, separately,
// the CONNECT exchange.
Result<bufferedConn> dialViaProxy(std::string_view target, const url::Url& proxy,
                                  logging::Logger& logger, const net::Cancels& cancel,
                                  std::chrono::nanoseconds limit = kProxyConnectTimeout,
                                  const ProxyDialUse& use = {});

}  // namespace velthorin::client

#include "client/internal/client/grpc_dialer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "client/internal/client/connect_response.h"

namespace velthorin::client {
namespace {

namespace lg = velthorin::logging;

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The target goes into the request line and a header verbatim; it comes from the registration
// service, so nothing in it may end a line or split the request line.
bool SafeTarget(std::string_view target) {
  return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string ConnectRequest(std::string_view target, const url::Url& proxy) {
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: {1}\r\n", target,
                                kTunnelUserAgent);
  if (proxy.user) {
    req += "Proxy-Authorization: Basic " +
           Base64(proxy.user->username + ":" + proxy.user->password) + "\r\n";
  }
  req += "\r\n";
  return req;
}

// Reads the proxy's answer up to the end of its header block and keeps what came after it.
Result<ConnectResponse> ReadResponse(int fd, net::Deadline deadline, const net::Cancels& cancel) {
  ConnectResponseReader reader;
  char piece[kConnectReaderSize];
  for (;;) {
    auto n = net::ReadSome(fd, piece, deadline, cancel);
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) {
      return Fail(Error(reader.empty() ? "EOF" : "unexpected EOF").WithKind(net::kEof));
    }
    if (auto resp = reader.Add(std::string_view(piece, *n))) return *std::move(resp);
  }
}

}  // namespace

Result<size_t> bufferedConn::Read(std::span<char> buf, net::Deadline deadline,
                                  const net::Cancels& cancel) {
  if (reader_pos_ < reader_.size()) {
    size_t n = std::min(buf.size(), reader_.size() - reader_pos_);
    std::copy_n(reader_.data() + reader_pos_, n, buf.data());
    reader_pos_ += n;
    return n;
  }
  return net::ReadSome(Conn.get(), buf, deadline, cancel);
}

Status bufferedConn::Write(std::string_view data, net::Deadline deadline,
                           const net::Cancels& cancel) {
  return net::WriteAll(Conn.get(), data, deadline, cancel);
}

std::string bufferedConn::TakeBuffered() {
  std::string out = reader_.substr(reader_pos_);
  reader_.clear();
  reader_pos_ = 0;
  return out;
}

Result<bufferedConn> dialViaProxy(std::string_view target, const url::Url& proxy,
                                  logging::Logger& logger, const net::Cancels& cancel,
                                  std::chrono::nanoseconds limit, const ProxyDialUse& use) {
  logger.Debug(fmt::format("Dialing {} via proxy", use.purpose),
               {lg::String("target", target), lg::String("proxy", proxy.host)});

  if (!SafeTarget(target)) {
    return Fail(
        Errorf("failed to write CONNECT request: invalid target address {}", Quote(target)));
  }
  auto conn = net::DialTcp(
      proxy.host,
      {.timeout = limit, .keepalive = kProxyKeepAlive, .cancel = cancel, .check = use.check});
  if (!conn) {
    return Fail(Wrapf("failed to connect to proxy {}: {}", std::move(conn).error(), proxy.host));
  }

  std::string request = ConnectRequest(target, proxy);
  if (proxy.user) {
    logger.Debug("Using proxy authentication",
                 {lg::String("username", url::LoggedUserName(*proxy.user))});
  }
  // The exchange gets its own connect-sized limit, counted from the moment the proxy accepted.
  net::Deadline deadline = net::DeadlineAfter(limit);
  if (auto st = net::WriteAll(conn->get(), request, deadline, cancel); !st) {
    return Fail(Wrap("failed to write CONNECT request", std::move(st).error()));
  }
  auto resp = ReadResponse(conn->get(), deadline, cancel);
  if (!resp) return Fail(Wrap("failed to read CONNECT response", std::move(resp).error()));

  switch (resp->code) {
    case 200:
      logger.Debug("Proxy CONNECT established successfully", {lg::String("target", target)});
      return bufferedConn(std::move(*conn), std::move(resp->rest));
    case 403:
      return Fail(Errorf("proxy refused CONNECT to {} (403 Forbidden)", target));
    case 407:
      return Fail(Errorf("proxy authentication required (407). Use {} http://user:pass@{}",
                         use.option, proxy.host));
    default:
      return Fail(Errorf("proxy CONNECT failed: {}", resp->status));
  }
}

Result<bufferedConn> GrpcDialer::Dial(std::string_view target, const net::Cancels& cancel) {
  auto conn = dialViaProxy(target, proxy_, *logger_, cancel);
  std::lock_guard lock(mu_);
  if (conn) {
    last_error_.reset();
  } else {
    last_error_ = conn.error();
  }
  return conn;
}

std::optional<Error> GrpcDialer::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

Result<std::shared_ptr<GrpcDialer>> createGRPCDialer(const cli::Options& options,
                                                     const logging::LoggerPtr& logger) {
  if (options.Proxy.empty()) return std::shared_ptr<GrpcDialer>();
  auto proxy = url::Parse(options.Proxy);
  if (!proxy) return Fail(Wrap("invalid proxy URL for gRPC", std::move(proxy).error()));
  logger->Info("Using HTTP proxy for gRPC tunnel connection",
               {lg::String("proxy", url::MaskProxyUrl(options.Proxy))});
  return std::make_shared<GrpcDialer>(std::move(*proxy), logger);
}

}  // namespace velthorin::client

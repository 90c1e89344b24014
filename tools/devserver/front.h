#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/result.h"

// The front ports: where remote clients connect as they would to the real service. This unit
// reads what each kind of remote client sends first and answers failures in the client's own
// protocol; pairing with a proxy stream and relaying happen in the server.
namespace velthorin::devserver {

enum class FrontKind {
  kHttpProxy,  // an HTTP proxy: absolute-form requests and CONNECT
  kSocks5,     // a SOCKS5 proxy without authentication
  kTls,        // TLS pass-through: the remote client speaks TLS to this port directly
};

// "http", "socks5" or "tls", for logs and flags.
std::string_view FrontKindName(FrontKind kind);

// The opening of one remote connection, as the tunnel client will receive it.
struct FrontRequest {
  int protocol = 0;      // a ProxyProtocol number: HTTP, HTTPS or SOCKS5
  std::string first;     // the payload of the first DATA frame
  std::string leftover;  // bytes read beyond the first message; they follow as the next frame
  std::string target;    // host:port as far as the opening shows it (OpenProxy.target_address)
};

// Status codes for failures the remote client should see (HTTP proxy port). Other kinds map
// them to their own protocol.
inline constexpr int kBadRequest = 400;
inline constexpr int kHeadersTooLarge = 431;
inline constexpr int kBadGateway = 502;
inline constexpr int kGatewayTimeout = 504;

// The largest request head the HTTP proxy port reads before it gives up.
inline constexpr std::size_t kMaxHttpHead = 64 * 1024;
// The largest first TLS record the pass-through port waits for (a record's maximum plaintext
// plus the room TLS allows beyond it).
inline constexpr std::size_t kMaxTlsRecord = 16384 + 2048;

// Reads the opening of a remote connection on `fd` (a receive time limit should be set). SOCKS5
// method negotiation is answered here. On failure the error's kind says how to answer: "status"
// errors carry an HTTP status in `*status` and should be answered with AnswerFailure; others
// ("eof", "timeout", "refused") have been answered already or need no answer.
Result<FrontRequest> ReadFrontRequest(FrontKind kind, int fd, int* status);

// Tells the remote client that its connection failed, in its own protocol, before anything
// else was sent to it: an HTTP error response with `text` as body, a SOCKS5 failure reply, or,
// for TLS pass-through, nothing (the client expects a TLS handshake and just sees the close).
void AnswerFailure(FrontKind kind, int fd, int http_status, std::string_view text);

// A plain request on the HTTP proxy port is relayed to the one destination that its head names,
// and the relay does not parse what follows; a keep-alive client could send its next request,
// perhaps for another host, down the same relay. So the head goes out with "Connection: close"
// in place of the client's Connection and Proxy-Connection headers (hop-by-hop headers that a
// proxy does not forward anyway), and the client opens a new connection for its next request.
// A head asking for a protocol upgrade is left alone. `head` ends with its empty line.
std::string CloseAfterOneRequest(std::string_view head);

// The parts of an HTTP request head that decide how it is proxied; exposed for tests.
struct HttpHead {
  std::string method;
  std::string target;  // host:port of a CONNECT, or the host of an absolute URI or Host header
  bool is_connect = false;
};
Result<HttpHead> ParseHttpHead(std::string_view head);

}  // namespace velthorin::devserver

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"

// Works out where a proxied connection goes from the first bytes that the remote client sent.
// The parsers are pure functions of their input apart from their log records: they keep no
// state, do no I/O and never block, so any number of connections may use them at once.
namespace velthorin::client::protocol {

// The values of tunnel.v1.ProxyProtocol. They are mirrored here so that the parsers, and the
// fuzz build that compiles them, need no generated protobuf code; protocol_test checks them
// against the generated enum. The generated enum converts to int32_t implicitly, so callers pass
// OpenProxy::protocol() as it is.
namespace proxy_protocol {
inline constexpr int32_t PROTOCOL_UNSPECIFIED = 0;
inline constexpr int32_t HTTP = 1;
inline constexpr int32_t HTTPS = 2;
inline constexpr int32_t SOCKS5 = 3;
}  // namespace proxy_protocol

// The largest header block (request line through the empty line) of an HTTP request or a CONNECT
// that the parsers read, as HTTP servers commonly allow; a larger one is refused with "request
// header too large: more than 65536 bytes". Bytes after the header block (a body, the first
// bytes of a tunnelled protocol) do not count. Real request heads are a few KiB.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// The enum name of a ProxyProtocol value, or its decimal digits when it has none.
std::string ProxyProtocolName(int32_t protocol);

struct ParseResult {
  // Where to connect: host ":" port, the host possibly a bracketed IPv6 literal.
  std::string destination;
  // HTTP: the request to write to the destination first. HTTPS and SOCKS5: the reply for the
  // remote client once the destination is connected.
  std::string requestData;
  // HTTPS CONNECT and SOCKS5: the bytes of the payload after the request itself. A client that
  // does not wait for the reply (an optimistic TLS client sends its ClientHello at once) puts
  // its first data here; it belongs to the destination. Empty otherwise. A view into the payload
  // given to the parser, valid as long as that is: a client may send many MiB at once, and they
  // are not copied.
  std::string_view trailing;
};

// Chooses the parser by the protocol that the tunnel server named; the payload is never sniffed
// to choose. Other values fail with "unsupported protocol: <name or number>".
Result<ParseResult> ParseDestination(std::string_view data, int32_t protocol,
                                     logging::Logger& logger);

}  // namespace velthorin::client::protocol

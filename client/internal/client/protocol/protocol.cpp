/*
 * Turns a ProxyProtocol number into its enum name, and hands a payload to the HTTP, HTTPS or
 * SOCKS5 parser that the number selects, so callers never pick a parser themselves.
 */
#include "client/internal/client/protocol/protocol.h"

#include "client/internal/client/protocol/http.h"
#include "client/internal/client/protocol/https.h"
#include "client/internal/client/protocol/socks5.h"

namespace velthorin::client::protocol {

std::string ProxyProtocolName(int32_t protocol) {
  switch (protocol) {
    case proxy_protocol::PROTOCOL_UNSPECIFIED:
      return "PROTOCOL_UNSPECIFIED";
    case proxy_protocol::HTTP:
      return "HTTP";
    case proxy_protocol::HTTPS:
      return "HTTPS";
    case proxy_protocol::SOCKS5:
      return "SOCKS5";
    default:
      // Values without a case, negatives too, come back as decimal text: 7 gives "7" and -1 gives
      // "-1".
      return std::to_string(protocol);
  }
}

Result<ParseResult> ParseDestination(std::string_view data, int32_t protocol,
                                     logging::Logger& logger) {
  switch (protocol) {
    case proxy_protocol::HTTP:
      return ParseHTTP(data, logger);
    case proxy_protocol::HTTPS:
      return ParseHTTPS(data, logger);
    case proxy_protocol::SOCKS5:
      return ParseSOCKS5(data, logger);
    default:
      // This returns before the logger is touched, so an unsupported protocol leaves no records.
      return Fail(Errorf("unsupported protocol: {}", ProxyProtocolName(protocol)));
  }
}

}  // namespace velthorin::client::protocol

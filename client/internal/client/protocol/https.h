#pragma once

#include <string>
#include <string_view>

#include "client/internal/client/protocol/protocol.h"

namespace velthorin::client::protocol {

// The reply that tells the remote client its tunnel is open (39 bytes).
inline constexpr std::string_view kConnectEstablished =
    "HTTP/1.1 200 Connection Established\r\n\r\n";

// An HTTP CONNECT request, or a bare TLS ClientHello when the tunnel server passes TLS on
// untouched. requestData is kConnectEstablished in both cases.
Result<ParseResult> ParseHTTPS(std::string_view data, logging::Logger& logger);

// The server name of a ClientHello, with ":443" appended unless it has a colon. Reads the one
// payload as if it were a single TLS record: a ClientHello cut short is walked as far as it goes.
Result<std::string> extractSNIFromTLS(std::string_view data, logging::Logger& logger);

}  // namespace velthorin::client::protocol

#pragma once

#include <string_view>

#include "client/internal/client/protocol/protocol.h"

namespace velthorin::client::protocol {

// A plain HTTP/1.x request. The destination comes from an absolute-form target, else from the
// first Host line; requestData is the request with its request line rewritten to origin form
// (single spaces, CR LF) and every other byte as the remote client sent it.
Result<ParseResult> ParseHTTP(std::string_view data, logging::Logger& logger);

}  // namespace velthorin::client::protocol

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"

// The HTTP proxy's answer to CONNECT: outside input, read before any byte is trusted.
namespace velthorin::client {

// A header block larger than this is refused: a proxy cannot make the dial hold unbounded memory.
inline constexpr size_t kMaxConnectResponseHeader = 64 * 1024;

struct ConnectResponse {
  int code = 0;
  std::string status;  // the code and reason phrase as the proxy sent them
  std::string rest;    // bytes that came behind the header block
};

// Parses the status line and header fields of an HTTP/1.x answer. `head` ends before the empty
// line; lines end in LF with an optional CR.
Result<ConnectResponse> ParseConnectResponseHead(std::string_view head);

// Collects the answer as it arrives, in pieces of any size.
class ConnectResponseReader {
 public:
  // Adds the next bytes. Returns the answer once its header block is complete (with the bytes
  // behind it in `rest`), an error when it is malformed or exceeds kMaxConnectResponseHeader,
  // and nothing while more bytes are needed.
  std::optional<Result<ConnectResponse>> Add(std::string_view bytes);
  // Whether no byte has arrived yet.
  bool empty() const { return buf_.empty(); }

 private:
  std::string buf_;
  size_t scanned_ = 0;  // the header block's end lies at or after this offset of buf_
};

}  // namespace velthorin::client

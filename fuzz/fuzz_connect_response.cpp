// Feeds arbitrary bytes to the reader of the proxy's answer to CONNECT, once whole and once in
// pieces of the size the first input byte picks: the outcome must not depend on how the bytes
// arrived (the end of the header block may straddle two pieces), and whatever is accepted must
// be a well-formed status with the bytes behind the header block kept exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "client/internal/client/connect_response.h"

namespace {

using velthorin::client::ConnectResponse;
using velthorin::client::ConnectResponseReader;
using Outcome = std::optional<velthorin::Result<ConnectResponse>>;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + bytes[0] % 64;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  ConnectResponseReader whole_reader;
  const Outcome whole = whole_reader.Add(data);

  ConnectResponseReader piece_reader;
  Outcome pieces;
  size_t fed = 0;
  while (fed < data.size() && !pieces) {
    const std::string_view next = data.substr(fed, piece);
    fed += next.size();
    pieces = piece_reader.Add(next);
  }

  if (whole && *whole) {
    const ConnectResponse& r = **whole;
    Check(r.code >= 0 && r.code <= 999);
    char code_text[8];
    std::snprintf(code_text, sizeof code_text, "%03d", r.code);
    Check(std::string_view(r.status).starts_with(code_text));
    Check(data.ends_with(r.rest));
  }
  // Beyond the header cap, a whole buffer may still reach an end that pieces are refused before.
  if (data.size() > velthorin::client::kMaxConnectResponseHeader) return 0;
  Check(whole.has_value() == pieces.has_value());
  if (!whole) return 0;
  Check(whole->has_value() == pieces->has_value());
  if (!*whole) {
    Check(whole->error().message() == pieces->error().message());
    return 0;
  }
  const ConnectResponse& a = **whole;
  const ConnectResponse& b = **pieces;
  Check(a.code == b.code && a.status == b.status);
  // The pieces stop at the one that completes the header block; what was not fed yet follows.
  Check(a.rest == b.rest + std::string(data.substr(fed)));
  return 0;
}

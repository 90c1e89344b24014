#include "pkg/observability/logging/excerpt.h"

#include <fmt/format.h>

namespace velthorin::logging {
namespace {

// A byte that continues a UTF-8 sequence (10xxxxxx), and one that starts a sequence of two or
// more bytes (11xxxxxx); a sequence is at most 4 bytes long.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }
bool IsLead(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0xc0; }
constexpr std::size_t kMaxUtf8Continuations = 3;

}  // namespace

void AppendOmitted(std::string& out, std::size_t omitted) {
  fmt::format_to(std::back_inserter(out), "...(+{} bytes)", omitted);
}

std::string Excerpt(std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return std::string(value);
  std::size_t cut = limit;
  // A character that the limit would tear goes whole into what is left out. Bytes that are no
  // character (continuation bytes without their start) are cut where the limit falls.
  for (std::size_t back = 0; back < kMaxUtf8Continuations && cut > 0 && IsContinuation(value[cut]);
       ++back) {
    --cut;
  }
  if (!IsLead(value[cut])) cut = limit;
  std::string out(value.substr(0, cut));
  AppendOmitted(out, value.size() - cut);
  return out;
}

Field Remote(std::string key, std::string_view value) {
  // Short values, nearly all of them, cost what a String field does.
  if (value.size() <= kRemoteValueLimit) return String(std::move(key), value);
  Field f = String(std::move(key), {});
  f.text = Excerpt(value);
  return f;
}

}  // namespace velthorin::logging

// Feeds arbitrary text to the duration parser. Beyond not crashing, an accepted text must mean
// the same with an explicit "+" in front, and its negation must parse to the negated value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/duration/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = velthorin::duration::Parse(text);
  if (!parsed) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  if (text.empty() || text[0] == '-' || text[0] == '+') return 0;

  auto plus = velthorin::duration::Parse("+" + std::string(text));
  if (!plus || plus->count() != parsed->count()) std::abort();
  auto minus = velthorin::duration::Parse("-" + std::string(text));
  if (!minus || minus->count() != -parsed->count()) std::abort();
  return 0;
}

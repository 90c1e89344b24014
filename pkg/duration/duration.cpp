#include "pkg/duration/duration.h"

#include <array>
#include <cstdint>
#include <limits>

namespace velthorin::duration {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Longer names first where one is the prefix of another ("ms" before "m").
constexpr std::array<Unit, 8> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits of `s` into `value`. Returns false on overflow past kLimit.
bool LeadingInt(std::string_view& s, uint64_t& value) {
  size_t i = 0;
  value = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (value > (kLimit - 1) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading fraction digits. Only the first 19 count (finer than any unit's nanosecond);
// the rest are consumed and dropped, which also keeps `scale` (at most 10^19) within 64 bits.
void LeadingFraction(std::string_view& s, uint64_t& value, uint64_t& scale) {
  constexpr int kMaxDigits = 19;
  size_t i = 0;
  int kept = 0;
  value = 0;
  scale = 1;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (kept == kMaxDigits) continue;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    scale *= 10;
    ++kept;
  }
  s.remove_prefix(i);
}

Error Invalid(std::string_view original) { return Errorf("invalid duration {}", Quote(original)); }

}  // namespace

Result<std::chrono::nanoseconds> Parse(std::string_view text) {
  const std::string_view original = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(original));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(original));

    size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return Fail(Invalid(original));
    bool had_whole = s.size() != before;

    uint64_t frac = 0;
    uint64_t scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, frac, scale);
      had_frac = s.size() != at;
    }
    if (!had_whole && !had_frac) return Fail(Invalid(original));  // "." alone

    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    std::string_view unit_name = s.substr(0, unit_len);
    if (unit_name.empty()) return Fail(Errorf("missing unit in duration {}", Quote(original)));
    uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = u.nanos;
    }
    if (unit == 0) {
      return Fail(Errorf("unknown unit {} in duration {}", Quote(unit_name), Quote(original)));
    }
    s.remove_prefix(unit_len);

    if (whole > kLimit / unit) return Fail(Invalid(original));
    whole *= unit;
    if (frac > 0) {
      // frac < scale, so the share of the fraction stays below one unit; it is truncated to
      // whole nanoseconds. The product fits in 128 bits.
      whole += static_cast<uint64_t>(static_cast<unsigned __int128>(frac) * unit / scale);
      if (whole > kLimit) return Fail(Invalid(original));
    }
    total += whole;
    if (total > kLimit) return Fail(Invalid(original));
  }
  if (!negative && total > kLimit - 1) return Fail(Invalid(original));
  if (negative) {
    // Two's complement negation of the magnitude; kLimit itself becomes the minimum.
    return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace velthorin::duration

#pragma once

#include <chrono>
#include <string_view>

#include "pkg/errors/result.h"

// The duration syntax of configuration values: a signed sequence of decimal numbers, each with
// an optional fraction and a unit suffix, such as "30s", "-1.5h" or "1h2m3.5s". Units are "ns",
// "us" (or "µs"/"μs"), "ms", "s", "m", "h". A number without a unit is refused, except the
// lone "0", which needs no unit to be unambiguous.
namespace velthorin::duration {

// The duration written in `text`, or an error naming the text.
Result<std::chrono::nanoseconds> Parse(std::string_view text);

}  // namespace velthorin::duration

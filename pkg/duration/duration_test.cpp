#include "pkg/duration/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace velthorin::duration {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParsesValidText) {
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"30s", 30s},
      {"5s", 5s},
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"1ms", 1ms},
      {"2m", 2min},
      {"3h", 3h},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"-1.5h", -90min},
      {"+15s", 15s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.000000001s", 1s + 1ns},
      {"0.0000000019s", 1ns},  // fractions of a nanosecond are truncated
      {"100.00000000000000000000ms", 100ms},
      {"0.00000000000000000000000000000000000000000000000000000000000000000051s", 0ns},
      {"1.99999999999999999999999h", 2h - 1ns},
      {"1s1s", 2s},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
  };
  for (const Case& c : cases) {
    Result<std::chrono::nanoseconds> got = Parse(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(DurationTest, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"30", "missing unit in duration \"30\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"00", "missing unit in duration \"00\""},
      {"1s5", "missing unit in duration \"1s5\""},
      {"30x", "unknown unit \"x\" in duration \"30x\""},
      {"30 s", "unknown unit \" s\" in duration \"30 s\""},
      {"30S", "unknown unit \"S\" in duration \"30S\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"--1s", "invalid duration \"--1s\""},
      {" 1s", "invalid duration \" 1s\""},
      {"1s ", "unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
      {"2000000h2000000h", "invalid duration \"2000000h2000000h\""},
  };
  for (const Case& c : cases) {
    Result<std::chrono::nanoseconds> got = Parse(c.text);
    ASSERT_FALSE(got) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace velthorin::duration

/*
 * Checks the devserver flag parser: the three accepted spellings of an option, the exact error
 * message for each kind of mistake, the column layout of the usage text, and which duration and
 * port texts are accepted. The flag rows write into local variables, so each assertion reads what
 * the callbacks stored.
 */
#include "tools/devserver/flags.h"

#include <gtest/gtest.h>

namespace velthorin::devserver {
namespace {

TEST(Flags, ParsesTheThreeSpellingsAndRejectsMistakes) {
  std::string name;
  bool verbose = false;
  std::vector<Flag> flags = {
      {"name", "TEXT", "a name",
       [&](const std::string& v) -> Status {
         // The "bad" value exercises the path where a callback's own error is wrapped with the
         // option's name.
         if (v == "bad") return Fail("not allowed");
         name = v;
         return {};
       }},
      {"verbose", "", "more",
       [&](const std::string&) -> Status {
         verbose = true;
         return {};
       }},
  };
  // Covers a separate value, and a switch given with a single dash.
  ASSERT_TRUE(ParseFlags(flags, {"--name", "a", "-verbose"}));
  EXPECT_EQ(name, "a");
  EXPECT_TRUE(verbose);
  // Only the first '=' splits name from value, so the value keeps its own '='.
  ASSERT_TRUE(ParseFlags(flags, {"--name=b=c"}));
  EXPECT_EQ(name, "b=c");

  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--nope"}, "unknown option --nope"},
      {{"--name"}, "option --name needs a value"},
      {{"--verbose=yes"}, "option --verbose takes no value"},
      {{"stray"}, "unexpected argument stray"},
      {{"--name", "bad"}, "invalid --name: not allowed"},
  };
  for (const auto& c : cases) {
    auto st = ParseFlags(flags, c.args);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // "--name TEXT" is 11 characters and sets the width, so "--verbose" (9) gets two extra spaces
  // before the usual two.
  EXPECT_EQ(FlagUsage(flags),
            "  --name TEXT  a name\n"
            "  --verbose    more\n");
}

TEST(Flags, DurationsAndPorts) {
  using std::chrono::milliseconds;
  struct {
    const char* text;
    // Parsed texts are compared in milliseconds; a negative number marks a text that must fail.
    long long ms;  // -1: invalid
  } durations[] = {{"0", 0},   {"250ms", 250}, {"10s", 10000}, {"2m", 120000}, {"1h", 3600000},
                   {"10", -1}, {"s", -1},      {"-1s", -1},    {"1.5s", -1},   {"", -1}};
  for (const auto& d : durations) {
    auto r = ParseDurationFlag(d.text);
    if (d.ms < 0) {
      EXPECT_FALSE(r) << d.text;
    } else {
      ASSERT_TRUE(r) << d.text;
      EXPECT_EQ(*r, milliseconds(d.ms)) << d.text;
    }
  }
  // value_or(99) makes a failed parse show up as 99 rather than as the expected number.
  EXPECT_EQ(ParsePortFlag("-1").value_or(99), -1);
  EXPECT_EQ(ParsePortFlag("65535").value_or(99), 65535);
  EXPECT_FALSE(ParsePortFlag("65536"));
  EXPECT_FALSE(ParsePortFlag("80x"));
}

}  // namespace
}  // namespace velthorin::devserver

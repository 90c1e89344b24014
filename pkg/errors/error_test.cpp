#include "pkg/errors/error.h"

#include <gtest/gtest.h>

#include "pkg/errors/result.h"

namespace velthorin {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(Errorf("{} is odd", n));
  return n / 2;
}

TEST(ErrorTest, WrapKeepsTextAndCause) {
  Error inner = Error("connection refused").WithKind("dial");
  Error outer = Wrap("failed to dial server", inner);
  EXPECT_EQ(outer.message(), "failed to dial server: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection refused");
  EXPECT_TRUE(outer.Is("dial"));
  EXPECT_FALSE(outer.Is("eof"));

  Error mid = Wrapf("server did not become ready after {} attempts (last error: {})", outer, 24);
  EXPECT_EQ(mid.message(),
            "server did not become ready after 24 attempts (last error: failed to dial server: "
            "connection refused)");
  EXPECT_TRUE(mid.Is("dial"));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> ok = Half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  Result<int> bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "3 is odd");
  Status s = Fail("plain");
  EXPECT_FALSE(s);
  EXPECT_EQ(s.error().message(), "plain");
}

TEST(QuoteTest, EscapesWhatIsNotValidUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain \"q\" \\ \t\x01\x7f", R"("plain \"q\" \\ \t\x01\x7f")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // kept
      {"\xc3", R"("\xc3")"},                                                 // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                                         // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},                                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                 // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                         // past U+10FFFF
      {"\xf5\x80\x80", R"("\xf5\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace velthorin
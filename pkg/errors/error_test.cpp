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

}  // namespace
}  // namespace velthorin

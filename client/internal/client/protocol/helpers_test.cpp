#include "client/internal/client/protocol/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velthorin::client::protocol {
namespace {

using ::testing::ElementsAreArray;

TEST(HelpersTest, SplitLines) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\r\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n\r\n", {"a", "b", ""}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      // Only a CR right before an LF ends a line; others stay.
      {"a\rb\r\r\nc\r", {"a\rb\r", "c\r"}},
      {std::string_view("a\0b\nc", 5), {std::string_view("a\0b", 3), "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_THAT(splitLines(c.in), ElementsAreArray(c.lines));
    EXPECT_EQ(countLines(c.in), c.lines.size());
  }
}

TEST(HelpersTest, SplitOnSpace) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> parts;
  };
  const Case cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"GET / HTTP/1.1", {"GET", "/", "HTTP/1.1"}},
      {"\t GET  \t/x\tHTTP/1.0  extra ", {"GET", "/x", "HTTP/1.0", "extra"}},
      // Only space and tab separate; CR, LF, NUL and bytes above 0x7f are ordinary.
      {"a\rb\nc\x01 \xa0\td", {"a\rb\nc\x01", "\xa0", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_THAT(splitOnSpace(c.in), ElementsAreArray(c.parts));
  }
}

TEST(HelpersTest, StartsWithIgnoreCase) {
  EXPECT_TRUE(startsWithIgnoreCase("Host: x", "host:"));
  EXPECT_TRUE(startsWithIgnoreCase("HOST:", "host:"));
  EXPECT_TRUE(startsWithIgnoreCase("anything", ""));
  EXPECT_FALSE(startsWithIgnoreCase("Hos", "host:"));
  EXPECT_FALSE(startsWithIgnoreCase("Host :", "host:"));
  // ASCII folding only: '@' (0x40) and '`' (0x60) or Latin-1 letters do not match.
  EXPECT_FALSE(startsWithIgnoreCase("@", "`"));
  EXPECT_FALSE(startsWithIgnoreCase("\xc4", "\xe4"));
}

TEST(HelpersTest, TrimSpaceAndColon) {
  EXPECT_EQ(trimSpace(" \t value \t\r\n"), "value");
  // CR and LF are trimmed only from the end.
  EXPECT_EQ(trimSpace("\r\nv"), "\r\nv");
  EXPECT_EQ(trimSpace(" \t\r\n"), "");
  EXPECT_TRUE(containsColon("[::1]"));
  EXPECT_FALSE(containsColon("example.test"));
}

TEST(HelpersTest, TruncateString) {
  EXPECT_EQ(truncateString("abc", 3), "abc");
  EXPECT_EQ(truncateString("abcd", 3), "abc... (truncated)");
  EXPECT_EQ(truncateString("", 0), "");
  EXPECT_EQ(truncateString(std::string(600, 'x'), 500), std::string(500, 'x') + "... (truncated)");
}

TEST(HelpersTest, MaskCredentials) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: ***\r\n\r\n"},
      {"proxy-AUTHORIZATION:\tBearer t\nCOOKIE: a=1; b=2\nx: y",
       "proxy-AUTHORIZATION:\t***\nCOOKIE: ***\nx: y"},
      // Without a trailing line ending, and with blanks before the colon.
      {"Cookie : s=1\r", "Cookie : ***\r"},
      {"Cookie:", "Cookie:***"},
      // A folded continuation carries the rest of the secret.
      {"Authorization: Basic\r\n  dXNlcjpwYXNz\r\nAccept: */*\r\n",
       "Authorization: ***\r\n  ***\r\nAccept: */*\r\n"},
      // Other names are kept, even when they contain a credential name.
      {"Authorization-Info: x\r\nX-Cookie: y\r\nSet-Cookie2: z\r\n  w\r\n",
       "Authorization-Info: x\r\nX-Cookie: y\r\nSet-Cookie2: z\r\n  w\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(maskCredentials(c.in), c.out);
  }
}

// The masked excerpt of a large payload is worked out only as far as it is shown, and shows
// exactly what the whole masked text cut there would.
TEST(HelpersTest, MaskCredentialsPrefixIsTheMaskedTextCutShort) {
  const std::string_view texts[] = {
      "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\nbody",
      "Authorization: Basic\r\n  dXNlcjpwYXNz\r\nCookie:\r\nx: y",
      "Cookie:",
      "no line end at all",
  };
  for (std::string_view text : texts) {
    const std::string whole = maskCredentials(text);
    for (std::size_t limit = 0; limit <= whole.size() + 1; ++limit) {
      SCOPED_TRACE(testing::PrintToString(std::string(text)) + " cut at " + std::to_string(limit));
      std::size_t unread = 99;
      EXPECT_EQ(maskCredentialsPrefix(text, limit, &unread), whole.substr(0, limit));
      EXPECT_EQ(unread > 0, whole.size() > limit);
      EXPECT_LE(unread, text.size());
    }
  }
  std::size_t unread = 0;
  const std::string big = "Cookie: s\r\n" + std::string(1 << 20, 'x');
  EXPECT_EQ(maskCredentialsPrefix(big, 16, &unread), "Cookie: ***\r\nxxx");
  EXPECT_EQ(unread, big.size() - 14);
  const std::string excerpt = maskedExcerpt(big);
  EXPECT_EQ(excerpt.size(), 512 + std::string_view("...(+1048077 bytes)").size());
  EXPECT_TRUE(excerpt.ends_with("x...(+1048077 bytes)")) << excerpt.substr(500);
}

}  // namespace
}  // namespace velthorin::client::protocol

#include "pkg/url/url.h"

#include <gtest/gtest.h>

namespace velthorin::url {
namespace {

struct ParseCase {
  std::string input;
  std::string scheme;
  std::string user;  // "name" or "name:password"; empty for none
  std::string host;
  std::string path;
  std::string query;
  std::string fragment;
  std::string out;  // String() of the result
};

TEST(UrlParse, Components) {
  const ParseCase cases[] = {
      {"http://proxy.corp:3128", "http", "", "proxy.corp:3128", "", "", "",
       "http://proxy.corp:3128"},
      // Scheme is compared in lower case; the host keeps its spelling.
      {"HTTPS://Proxy:8443/", "https", "", "Proxy:8443", "/", "", "", "https://Proxy:8443/"},
      {"http://alice:s%40cret@p:3128", "http", "alice:s@cret", "p:3128", "", "", "",
       "http://alice:s%40cret@p:3128"},
      {"http://alice:@p", "http", "alice:", "p", "", "", "", "http://alice:@p"},
      {"http://alice@p", "http", "alice", "p", "", "", "", "http://alice@p"},
      // The last "@" ends the user information.
      {"http://a@b@p", "http", "a@b", "p", "", "", "", "http://a%40b@p"},
      // A name of letters before ":" is a scheme: this is "proxy.corp:" with an opaque "3128".
      {"proxy.corp:3128", "proxy.corp", "", "", "", "", "", "proxy.corp:3128"},
      {"https://[::1]:8443/a b", "https", "", "[::1]:8443", "/a b", "", "",
       "https://[::1]:8443/a%20b"},
      // An escaped "/" stays one character of a segment.
      {"http://h/a%2Fb", "http", "", "h", "/a/b", "", "", "http://h/a%2Fb"},
      {"http://h/p?x=1&y=a+b#top%20x", "http", "", "h", "/p", "x=1&y=a+b", "top x",
       "http://h/p?x=1&y=a+b#top%20x"},
      {"http://h/p?", "http", "", "h", "/p", "", "", "http://h/p?"},
      {"http:/only/path", "http", "", "", "/only/path", "", "", "http:/only/path"},
      {"http:///p", "http", "", "", "/p", "", "", "http:///p"},
      {"//host/p", "", "", "host", "/p", "", "", "//host/p"},
      {"/rel/x?q", "", "", "", "/rel/x", "q", "", "/rel/x?q"},
      {"http://h%C3%A9/", "http", "", "h\xC3\xA9", "/", "", "", "http://h%C3%A9/"},
      {"", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = Parse(c.input);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    std::string user;
    if (u->user) user = u->user->username + (u->user->has_password ? ":" + u->user->password : "");
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.out);
  }
}

TEST(UrlParse, HostnameAndPort) {
  const struct {
    std::string input, hostname, port;
  } cases[] = {
      {"http://p:3128", "p", "3128"},
      {"http://p", "p", ""},
      {"http://[fe80::1]:80", "fe80::1", "80"},
      {"http://[fe80::1%25en0]", "fe80::1%en0", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.input);
    ASSERT_TRUE(u.has_value()) << c.input;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.input;
    EXPECT_EQ(u->Port(), c.port) << c.input;
  }
}

TEST(UrlParse, Errors) {
  const struct {
    std::string input, error;
  } cases[] = {
      // No scheme, and the first segment holds ":".
      {"10.0.0.1:8080", "parse \"10.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {":8080", "missing protocol scheme"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/a%4", "invalid URL escape \"%4\""},
      {"http://h/a%", "invalid URL escape \"%\""},
      {"http://h/#%x1", "invalid URL escape \"%x1\""},
      {"http://[::1/", "missing ']' in host"},
      {"http://h:port/", "invalid port \":port\" after host"},
      {"http://h%20x/", "invalid URL escape \"%20\""},
      {"http://h x/", "invalid character \" \" in host name"},
      {"http://h/\x01", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.input);
    ASSERT_FALSE(u.has_value()) << c.input;
    EXPECT_NE(u.error().message().find(c.error), std::string::npos)
        << c.input << " gave " << u.error().message();
  }
}

TEST(UrlParse, ErrorTextHidesCredentials) {
  const struct {
    std::string input, shown;
  } cases[] = {
      {"http://alice:top secret@p:3128", "alice:***@"},
      {"http://alice:topsecret@p:port", "alice:***@"},
      // A user name alone is often a token: it is hidden whole.
      {"http://tok3n-secret@p:port", "\"http://***@p:port\""},
      {"tok3n-secret@10.0.0.1:8080", "\"***@10.0.0.1:8080\""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.input);
    ASSERT_FALSE(u.has_value()) << c.input;
    EXPECT_EQ(u.error().message().find("secret"), std::string::npos) << u.error().message();
    EXPECT_NE(u.error().message().find(c.shown), std::string::npos) << u.error().message();
  }
}

TEST(UrlString, EscapesUserInformationAndPath) {
  Url u;
  u.scheme = "http";
  u.user = UserInfo{"alice", "***", true};
  u.host = "proxy:3128";
  EXPECT_EQ(u.String(), "http://alice:%2A%2A%2A@proxy:3128");

  u.user = UserInfo{"a:b/c", "p@ss?", true};
  u.path = "/x y/z?";
  EXPECT_EQ(u.String(), "http://a%3Ab%2Fc:p%40ss%3F@proxy:3128/x%20y/z%3F");
}

// Paths that would read back as something else are written so that they read back unchanged.
TEST(UrlString, AmbiguousPathsReadBackUnchanged) {
  const struct {
    std::string scheme, path, out;
    bool omit_host;
  } cases[] = {
      {"", "a:b:c/d:e", "a%3Ab%3Ac/d:e", false},  // not a scheme
      {"", "//x/y", "/%2Fx/y", false},            // not an authority
      {"http", "//x", "http:/%2Fx", true},
  };
  for (const auto& c : cases) {
    Url u;
    u.scheme = c.scheme;
    u.path = c.path;
    u.omit_host = c.omit_host;
    EXPECT_EQ(u.String(), c.out);
    auto back = Parse(u.String());
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(back->path, c.path);
    EXPECT_TRUE(back->host.empty());
  }
}

TEST(UrlQuery, ParseAndEncode) {
  auto v = ParseQuery("b=x+y&a=2&a=1&c&=e&d=%26%3D");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ((*v)["b"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ((*v)["c"], (std::vector<std::string>{""}));
  EXPECT_EQ((*v)[""], (std::vector<std::string>{"e"}));
  EXPECT_EQ((*v)["d"], (std::vector<std::string>{"&="}));
  // Keys sorted, values in their order, blank as "+", reserved characters escaped.
  EXPECT_EQ(Encode(*v), "=e&a=2&a=1&b=x+y&c=&d=%26%3D");
  EXPECT_EQ(Encode({{"hostname", {"build 7/é"}}}), "hostname=build+7%2F%C3%A9");

  EXPECT_FALSE(ParseQuery("a=%zz").has_value());
  auto semi = ParseQuery("a=1;b=2");
  ASSERT_FALSE(semi.has_value());
  EXPECT_EQ(semi.error().message(), "invalid semicolon separator in query");
}

TEST(UrlQuery, QueryOfUrlSkipsMalformedPairs) {
  auto u = Parse("http://h/?a=1&b=%zz&c=1;d=2&e=x+y");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(Encode(u->Query()), "a=1&e=x+y");
}

TEST(UrlRedact, HidesPasswords) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"http://alice:secret@p:3128", "http://alice:***@p:3128"},
      {"alice:pa@ss@10.0.0.1:8080", "alice:***@10.0.0.1:8080"},
      {"http://p:3128/x", "http://p:3128/x"},
      // Without a password the user name is the credential.
      {"http://tok3n@p:3128", "http://***@p:3128"},
      {"http://tok3n:@p:3128", "http://***@p:3128"},
      {"tok3n@10.0.0.1:8080", "***@10.0.0.1:8080"},
      // In a message the user information begins after a blank or a quote; a text already
      // redacted stays as it is.
      {"parse \"tok3n@p:3128\": first path segment", "parse \"***@p:3128\": first path segment"},
      {"parse \"***@p:3128\": x", "parse \"***@p:3128\": x"},
      {"parse \"http://***@p:3128\": x", "parse \"http://***@p:3128\": x"},
      {"http://@p:3128", "http://@p:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(UrlMaskUserInfo, HidesOnlyAPassword) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"alice:s3cret@h.test:81", "alice:***@h.test:81"},
      {"alice:pa@ss@h.test", "alice:***@h.test"},
      {"bob-t0ken@h.test", "***@h.test"},
      {"bob-t0ken:@h.test", "***@h.test"},
      {":s3cret@h.test", ":***@h.test"},
      {"@h.test", "@h.test"},
      {"[::1]:80", "[::1]:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUserInfo(c.in), c.out) << c.in;
}

TEST(UrlMaskProxyUrl, MasksPassword) {
  const struct {
    std::string in, out;
  } cases[] = {
      // The mask reads as a mask, not as its escaped form; the rest is written out as a URL.
      {"http://alice:secret@proxy:3128", "http://alice:***@proxy:3128"},
      // A user name without a password is often a token: it is masked whole.
      {"http://tok3n@proxy:3128", "http://***@proxy:3128"},
      {"http://tok3n:@proxy:3128", "http://***@proxy:3128"},
      {"http://:s3cret@proxy:3128", "http://:***@proxy:3128"},
      {"tok3n@proxy", "***@proxy"},
      {"tok3n:@proxy:3128", "***@proxy:3128"},
      {"tok3n@proxy:3128", "***@proxy:3128"},
      {"http://al%20ice:s%40c@proxy", "http://al%20ice:***@proxy"},
      {"https://a%3Ab:x@proxy:3128/p%20q", "https://a%3Ab:***@proxy:3128/p%20q"},
      {"HTTP://proxy:3128", "http://proxy:3128"},
      {"10.0.0.1:8080", "10.0.0.1:8080"},
      // Not URLs with user information, but the password must not reach a log all the same.
      {"alice:secret@proxy:3128", "alice:***@proxy:3128"},
      {"http://alice:sec ret@proxy:3128", "http://alice:***@proxy:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskProxyUrl(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velthorin::url

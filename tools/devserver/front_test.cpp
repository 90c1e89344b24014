/*
 * Checks ParseHttpHead on CONNECT, absolute-form and origin-form heads, and CloseAfterOneRequest's
 * rewriting of connection headers. Each case table gives an input head and the exact expected
 * output, covering upper and lower case, bare LF line ends, IPv6 literals and a head with no host.
 */
#include "tools/devserver/front.h"

#include <gtest/gtest.h>

namespace velthorin::devserver {
namespace {

TEST(ParseHttpHead, FindsWhereAProxyRequestGoes) {
  struct Case {
    const char* head;
    bool is_connect;
    const char* target;
  } cases[] = {
      {"CONNECT h.test:443 HTTP/1.1\r\nHost: h.test:443\r\n\r\n", true, "h.test:443"},
      {"connect [::1]:8443 HTTP/1.1\r\n\r\n", true, "[::1]:8443"},
      {"GET http://h.test/a?b HTTP/1.1\r\nHost: other\r\n\r\n", false, "h.test:80"},
      {"GET https://h.test:8443/ HTTP/1.1\r\n\r\n", false, "h.test:8443"},
      {"GET HTTPS://h.test HTTP/1.1\r\n\r\n", false, "h.test:443"},
      {"GET / HTTP/1.1\nhost:\t[::1] \n\n", false, "[::1]:80"},
      {"POST /x HTTP/1.1\r\nHost: h.test:81\r\n\r\n", false, "h.test:81"},
      // No host anywhere: still proxied, the tunnel client decides.
      {"GET / HTTP/1.1\r\n\r\n", false, ""},
  };
  for (const auto& c : cases) {
    auto head = ParseHttpHead(c.head);
    ASSERT_TRUE(head) << c.head;
    EXPECT_EQ(head->is_connect, c.is_connect) << c.head;
    EXPECT_EQ(head->target, c.target) << c.head;
  }
  // Fewer than three words on the request line, or no line at all, is an error.
  EXPECT_FALSE(ParseHttpHead("hello\r\n\r\n"));
  EXPECT_FALSE(ParseHttpHead(""));
}

TEST(CloseAfterOneRequest, ReplacesConnectionHeadersUnlessUpgrading) {
  struct Case {
    const char* head;
    const char* want;
  } cases[] = {
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Connection: Keep-Alive\r\n\r\n",
       "GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"GET / HTTP/1.1\nconnection: keep-alive\nHost: h\n\n",
       "GET / HTTP/1.1\nHost: h\nConnection: close\n\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CloseAfterOneRequest(c.head), c.want);
  }
}

}  // namespace
}  // namespace velthorin::devserver

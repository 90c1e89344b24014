#include "client/internal/client/protocol/first_bytes.h"

#include <gtest/gtest.h>

#include "client/internal/client/protocol/client_hello_test.h"

namespace velthorin::client::protocol {
namespace {

std::string Socks5(std::string_view request) { return std::string(request); }

// The first bytes are complete from the `complete_at`-th byte on, and only from there: fed one
// byte at a time (which also crosses every boundary of a header block's end), and in two pieces
// cut at every place.
TEST(FirstBytesTest, CompleteOnceMoreBytesCannotChangeTheResult) {
  const std::string hello = MakeClientHello("h.test");
  ASSERT_GT(hello.size(), 100u);
  const std::size_t record =
      5 + (static_cast<uint8_t>(hello[3]) << 8 | static_cast<uint8_t>(hello[4]));
  const std::string big_record = std::string("\x16\x03\x01\xff\xff", 5) + std::string(70000, 'x');
  const std::string huge_head = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'x');
  struct Case {
    int32_t protocol;
    std::string payload;
    std::size_t complete_at;
  };
  const Case cases[] = {
      // HTTP: the header block's end, or a request line that no further byte mends.
      {proxy_protocol::HTTP, "GET / HTTP/1.1\r\nHost: h\r\n\r\nbody", 27},
      {proxy_protocol::HTTP, "GET http://h/ HTTP/1.1\nHost: h\n\nbody", 32},
      {proxy_protocol::HTTP, "GET / HTTP/1.1\r\nHost: h\r\n\r", 100},  // never
      {proxy_protocol::HTTP, "\x16\x03\x01", 1},
      {proxy_protocol::HTTP, "GET /\r\nHost: h\r\n\r\n", 7},
      {proxy_protocol::HTTP, huge_head, 65537},
      // CONNECT: its header block's end, or a first line that cannot become a CONNECT line.
      {proxy_protocol::HTTPS, "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n\x16\x03", 35},
      {proxy_protocol::HTTPS, "coNNect h:1\n\n", 13},
      {proxy_protocol::HTTPS, "GET / HTTP/1.1\r\n\r\n", 1},
      {proxy_protocol::HTTPS, "CONNECT\th:443 HTTP/1.1\r\n\r\n", 8},
      {proxy_protocol::HTTPS, "CONNECT   \r\n\r\n", 12},
      // A ClientHello: its first record whole, and no more than the header bound of it.
      {proxy_protocol::HTTPS, hello + "after", record},
      {proxy_protocol::HTTPS, big_record, 65537},
      // SOCKS5: the request's length as its address type gives it.
      {proxy_protocol::SOCKS5,
       Socks5({"\x05\x01\x00\x01\xc0\x00\x02\x0a\x01\xbb"
               "ab",
               12}),
       10},
      {proxy_protocol::SOCKS5, Socks5({"\x05\x01\x00\x03\x06h.test\x00\x50", 13}), 13},
      {proxy_protocol::SOCKS5, Socks5(std::string("\x05\x01\x00\x04", 4) + std::string(18, '\0')),
       22},
      {proxy_protocol::SOCKS5, Socks5({"\x05\x01\x00\x05\x01\x00\x01\x7f", 8}), 7},
      {proxy_protocol::SOCKS5, Socks5({"\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10}), 7},
      {proxy_protocol::SOCKS5, Socks5({"\x05\x01\x00", 3}), 100},  // never
      {proxy_protocol::PROTOCOL_UNSPECIFIED, "GET / HTTP/1.1\r\n", 0},
      {7, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload.substr(0, 40)));
    FirstBytes bytes(c.protocol, "");
    EXPECT_EQ(bytes.Complete(), c.complete_at == 0);
    for (std::size_t i = 0; i < c.payload.size(); ++i) {
      bytes.Append(c.payload.substr(i, 1));
      ASSERT_EQ(bytes.Complete(), i + 1 >= c.complete_at) << "after " << i + 1 << " bytes";
    }
    EXPECT_EQ(bytes.data(), c.payload);
    if (c.payload.size() > 4096) continue;  // one byte at a time has shown it
    for (std::size_t cut = 0; cut <= c.payload.size(); ++cut) {
      FirstBytes two(c.protocol, c.payload.substr(0, cut));
      EXPECT_EQ(two.Complete(), cut >= c.complete_at) << "first piece " << cut;
      two.Append(c.payload.substr(cut));
      EXPECT_EQ(two.Complete(), c.payload.size() >= c.complete_at) << "first piece " << cut;
    }
  }
}

}  // namespace
}  // namespace velthorin::client::protocol

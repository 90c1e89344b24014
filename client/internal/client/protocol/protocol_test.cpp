#include "client/internal/client/protocol/protocol.h"

#include <gtest/gtest.h>

#include "pkg/proto/tunnel/v1/names.h"
#include "pkg/proto/tunnel/v1/tunnel.pb.h"
#include "tests/support/log_capture.h"

namespace velthorin::client::protocol {
namespace {

using velthorin::testing::LogCapture;

namespace v1 = ::velthorin::tunnel::v1;

// The parsers mirror the generated enum to stay free of protobuf code; they must not drift.
static_assert(proxy_protocol::PROTOCOL_UNSPECIFIED == v1::PROTOCOL_UNSPECIFIED);
static_assert(proxy_protocol::HTTP == v1::HTTP);
static_assert(proxy_protocol::HTTPS == v1::HTTPS);
static_assert(proxy_protocol::SOCKS5 == v1::SOCKS5);
static_assert(v1::ProxyProtocol_MIN == 0 && v1::ProxyProtocol_MAX == 3);

TEST(ProxyProtocolTest, NamesMatchTheGeneratedLookUp) {
  for (int32_t p = -2; p <= 9; ++p) EXPECT_EQ(ProxyProtocolName(p), v1::ProxyProtocolName(p));
}

const std::string kHttp = "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n";
const std::string kConnect = "CONNECT h.test:443 HTTP/1.1\r\n\r\n";
const std::string kSocks5 = std::string("\x05\x01\x00\x03\x06h.test\x00\x50", 13);

TEST(ParseDestinationTest, TheNamedProtocolChoosesTheParser) {
  struct Case {
    int32_t protocol;
    const std::string& payload;
    std::string result;  // destination, or the error text
  };
  const Case cases[] = {
      {v1::HTTP, kHttp, "h.test:80"},  // the generated enum passes as it is
      {proxy_protocol::HTTPS, kConnect, "h.test:443"},
      {proxy_protocol::SOCKS5, kSocks5, "h.test:80"},
      // The payload is never sniffed: another protocol's bytes fail in the named parser.
      {proxy_protocol::HTTP, kConnect, "no host found in HTTP request"},
      {proxy_protocol::HTTPS, kHttp, "not a CONNECT request: GET / HTTP/1.1"},
      {proxy_protocol::SOCKS5, kHttp, "unsupported SOCKS version: 0x47 (expected 0x05)"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Result<ParseResult> r = ParseDestination(c.payload, c.protocol, log.logger());
    EXPECT_EQ(r ? r->destination : r.error().message(), c.result);
  }
}

TEST(ParseDestinationTest, UnsupportedProtocolsAreNamedAndNotLogged) {
  const std::pair<int32_t, std::string> cases[] = {
      {proxy_protocol::PROTOCOL_UNSPECIFIED, "unsupported protocol: PROTOCOL_UNSPECIFIED"},
      {7, "unsupported protocol: 7"},
      {-1, "unsupported protocol: -1"},
      {INT32_MIN, "unsupported protocol: -2147483648"},
  };
  for (const auto& [protocol, error] : cases) {
    LogCapture log;
    Result<ParseResult> r = ParseDestination(kHttp, protocol, log.logger());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    EXPECT_TRUE(log.Records().empty());
  }
}

// A header block is read within a bound, as HTTP servers do; what follows it in the same frame
// (a body, a tunnelled protocol's first bytes) is not part of that bound.
TEST(ParseDestinationTest, HeaderBlocksBeyondTheBoundAreRefused) {
  const std::string too_large = "request header too large: more than 65536 bytes";
  // A request whose header block, its empty line included, is exactly `size` bytes long.
  auto request_of = [](std::string head, std::size_t size) {
    head += "X-Fill: ";
    head += std::string(size - head.size() - 4, 'f');
    return head + "\r\n\r\n";
  };
  const std::string body(1 << 20, 'b');
  struct Case {
    int32_t protocol;
    std::string payload;
    std::string result;  // destination, or the error text
  };
  const Case cases[] = {
      {proxy_protocol::HTTP, request_of("GET / HTTP/1.1\r\nHost: h.test\r\n", 65536), "h.test:80"},
      {proxy_protocol::HTTP, request_of("GET / HTTP/1.1\r\nHost: h.test\r\n", 65537), too_large},
      {proxy_protocol::HTTP, "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n" + body, "h.test:80"},
      {proxy_protocol::HTTP, "GET /" + std::string(70000, 'p') + " HTTP/1.1", too_large},
      {proxy_protocol::HTTP, "GET / HTTP/1.1\r\nHost: h.test\r\nX: " + body, too_large},
      {proxy_protocol::HTTPS, request_of("CONNECT h.test:443 HTTP/1.1\r\n", 65536), "h.test:443"},
      {proxy_protocol::HTTPS, request_of("CONNECT h.test:443 HTTP/1.1\r\n", 65537), too_large},
      {proxy_protocol::HTTPS, "CONNECT h.test:443 HTTP/1.1\r\n\r\n" + body, "h.test:443"},
      {proxy_protocol::HTTPS, "CONNECT " + std::string(70000, 't') + ":443 HTTP/1.1\r\n\r\n",
       too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    LogCapture log;
    Result<ParseResult> r = ParseDestination(c.payload, c.protocol, log.logger());
    const std::string got = r ? r->destination : r.error().message();
    EXPECT_TRUE(got == c.result) << got.substr(0, 100);
  }
}

// Whatever the payload holds, its records carry excerpts of it: a field at most a few hundred
// bytes (escaped: a few KiB), the error text too, each cut with a mark of what was left out.
TEST(ParseDestinationTest, RecordsAndErrorsCarryExcerptsOfHugeInput) {
  const std::string fill(60000, '\x01');  // escaped to six bytes each
  // A ClientHello whose server name is 64800 bytes long: an empty session id, one suite, no
  // compression, then the server name extension alone.
  const auto u16 = [](std::size_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
  };
  const std::string name(64800, 'n');
  const std::string entry = std::string(1, '\0') + u16(name.size()) + name;
  const std::string ext = u16(0) + u16(entry.size() + 2) + u16(entry.size()) + entry;
  const std::string sni_hello =
      std::string("\x16\x03\x01\xff\xff\x01\x00\xff\xff\x03\x03", 11) + std::string(32, 'r') +
      std::string("\x00\x00\x02\x13\x01\x01\x00", 7) + u16(ext.size()) + ext;
  struct Case {
    int32_t protocol;
    std::string payload;
  };
  const Case cases[] = {
      {proxy_protocol::HTTP, "GET /" + fill + " HTTP/1.1\r\nHost: h.test\r\n\r\n"},
      {proxy_protocol::HTTP, "GET http://" + fill + "/ HTTP/1.1\r\n\r\n"},
      {proxy_protocol::HTTP, "GET /" + fill + " HTTP/1.1\r\nAccept: */*\r\n\r\n"},  // no host
      {proxy_protocol::HTTP, "GET /" + fill + "\r\nHost: h.test\r\n\r\n"},          // two parts
      {proxy_protocol::HTTPS, "CONNECT " + fill + ":443 HTTP/1.1\r\n\r\n"},
      {proxy_protocol::HTTPS, "CONNECT h:443 HTTP/1.1\r\nX: " + fill + "\r\n\r\n"},
      {proxy_protocol::HTTPS, "CONNECT h:443 HTTP/1.1\r\n\r\n" + std::string(8 << 20, '\x01')},
      {proxy_protocol::HTTPS, "CONNECT " + fill + "\r\n\r\n"},   // two parts
      {proxy_protocol::HTTPS, "CONNEC " + fill + " x\r\n\r\n"},  // not a CONNECT
      {proxy_protocol::HTTPS, "CONNECT" + std::string(60000, ' ') + "\r\n\r\n"},
      {proxy_protocol::HTTPS, sni_hello},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 20));
    LogCapture log;
    Result<ParseResult> r = ParseDestination(c.payload, c.protocol, log.logger());
    EXPECT_LT(log.Text().size(), 24u * 1024);
    // The error's quote of the request is an excerpt too.
    const std::string error = r ? "" : r.error().message();
    EXPECT_LT(error.size(), 1024u) << error.substr(0, 80);
    EXPECT_NE((log.Text() + error).find("...(+"), std::string::npos);
  }
}

}  // namespace
}  // namespace velthorin::client::protocol

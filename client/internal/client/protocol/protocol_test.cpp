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

}  // namespace
}  // namespace velthorin::client::protocol

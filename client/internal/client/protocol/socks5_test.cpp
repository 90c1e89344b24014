/*
 * Exercises ParseSOCKS5 and formatIPv6 through tables of hand-built byte payloads. B, Domain,
 * IPv6Request and Groups assemble requests and addresses so that NUL bytes are easy to write, and
 * each case runs with a fresh LogCapture. The tests check destinations, trailing data, the fixed
 * reply, exact error texts, the three log records with their fields, and address type names. IPv6
 * text is checked against written expectations and against inet_ntop on random addresses.
 */
#include "client/internal/client/protocol/socks5.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "tests/support/log_capture.h"

namespace velthorin::client::protocol {
namespace {

using velthorin::testing::LogCapture;

using ::testing::ElementsAre;

// Bytes from a list of values, so that NULs are easy to write.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The bytes are VER 5, CMD 1, RSV 0, ATYP 3, then the length byte, the name and the port. The name
// must fit in one length byte, so it can be 255 bytes at most.
std::string Domain(const std::string& name, int port_hi, int port_lo) {
  return B({5, 1, 0, 3, static_cast<int>(name.size())}) + name + B({port_hi, port_lo});
}

// addr16 must hold sixteen values to make the 22-byte request.
std::string IPv6Request(std::initializer_list<int> addr16, int port_hi, int port_lo) {
  return B({5, 1, 0, 4}) + B(addr16) + B({port_hi, port_lo});
}

TEST(ParseSOCKS5Test, Destinations) {
  struct Case {
    const char* name;
    std::string payload;
    std::string destination;
    std::string trailing = "";
  };
  // Where no trailing is given it defaults to empty, meaning the request ended exactly at its
  // port.
  const Case cases[] = {
      {"IPv4", B({5, 1, 0, 1, 192, 0, 2, 10, 0x01, 0xbb}), "192.0.2.10:443"},
      {"IPv4, port 0, bytes after the port are the client's data",
       B({5, 1, 0, 1, 10, 0, 0, 1, 0, 0, 0xde, 0xad}), "10.0.0.1:0", B({0xde, 0xad})},
      {"domain with data after it", Domain("h.test", 0, 80) + "GET /", "h.test:80", "GET /"},
      {"domain", Domain("h.test", 0, 80), "h.test:80"},
      {"domain kept as sent", Domain("H.Test\xff", 0xff, 0xff), "H.Test\xff:65535"},
      {"domain with a colon is bracketed", Domain("a:b", 0, 80), "[a:b]:80"},
      {"empty domain", Domain("", 0x1f, 0x90), ":8080"},
      {"IPv6 loopback", IPv6Request({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x1f, 0x90),
       "[::1]:8080"},
      {"IPv4-mapped IPv6 in dotted form",
       IPv6Request({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 10}, 0x01, 0xbb),
       "192.0.2.10:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Result<ParseResult> r = ParseSOCKS5(c.payload, log.logger());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->destination, c.destination);
    // Every success, whatever the address type, carries the same ten-byte reply.
    EXPECT_EQ(r->requestData, B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r->trailing, c.trailing);
  }
}

TEST(ParseSOCKS5Test, Failures) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // Traces: 261 bytes with a 255-byte name fall one short of 255 + 7 = 262. Domain("h.test") is 13
  // bytes, so cutting it to 12 drops the port's low byte. A stray 5 1 0 prefix puts the real VER
  // byte at offset 3, where the address type is read.
  const Case cases[] = {
      {"", "SOCKS5 CONNECT request too short: 0 bytes"},
      {B({5, 1, 0}), "SOCKS5 CONNECT request too short: 3 bytes"},
      // A greeting in front: the request's VER byte is read as the address type.
      {B({5, 1, 0}) + B({5, 1, 0, 1, 192, 0, 2, 10, 0, 80}),
       "unsupported SOCKS5 address type: 0x05"},
      {B({4, 2, 0, 1, 1, 2, 3, 4, 0, 80}), "unsupported SOCKS version: 0x04 (expected 0x05)"},
      {B({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}),
       "unsupported SOCKS command: 0x02 (only CONNECT/0x01 supported)"},
      {B({5, 3, 0, 1, 1, 2, 3, 4, 0, 80}),
       "unsupported SOCKS command: 0x03 (only CONNECT/0x01 supported)"},
      {B({5, 1, 0, 1, 1, 2, 3, 4, 0}), "SOCKS5 IPv4 request too short: 9 bytes"},
      {Domain("h.test", 0, 80).substr(0, 12),
       "SOCKS5 domain request too short: 12 bytes (expected 13)"},
      {B({5, 1, 0, 3, 255}) + std::string(256, 'a'),
       "SOCKS5 domain request too short: 261 bytes (expected 262)"},
      {B({5, 1, 0, 4}) + std::string(17, '\0'), "SOCKS5 IPv6 request too short: 21 bytes"},
      {B({5, 1, 0, 0xfe, 1, 2, 3, 4, 0, 80}), "unsupported SOCKS5 address type: 0xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LogCapture log;
    Result<ParseResult> r = ParseSOCKS5(c.payload, log.logger());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ParseSOCKS5Test, Records) {
  LogCapture log;
  // Thirteen request bytes plus 27 filler bytes give 40, more than the 32 that are hex-dumped.
  std::string payload = Domain("h.test", 0, 80) + std::string(27, '\xab');  // 40 bytes
  ASSERT_TRUE(ParseSOCKS5(payload, log.logger()));
  // The three records come in this order: the debug dump, the info record, then the debug detail.
  EXPECT_THAT(log.Messages(), ElementsAre("Parsing SOCKS5 request", "SOCKS5 CONNECT",
                                          "Extracted SOCKS5 destination"));
  nlohmann::json parsing = log.Find("Parsing SOCKS5 request");
  EXPECT_EQ(parsing["data_len"], 40);
  // The request gives 26 hex characters, padded with "ab" to 64, which is 32 bytes; the last eight
  // filler bytes must not show.
  std::string hex = "0501000306682e746573740050";  // the 13 bytes of the request
  while (hex.size() < 64) hex += "ab";             // then the first 32 bytes end
  EXPECT_EQ(parsing["data_hex"], hex);
  nlohmann::json info = log.Find("SOCKS5 CONNECT");
  EXPECT_EQ(info["level"], "info");
  EXPECT_EQ(info["destination"], "h.test:80");
  EXPECT_EQ(info["address_type"], "Domain");
  nlohmann::json extracted = log.Find("Extracted SOCKS5 destination");
  EXPECT_EQ(extracted["destination"], "h.test:80");
  EXPECT_EQ(extracted["addr"], "h.test");
  EXPECT_EQ(extracted["port"], 80);
}

// The domain case is covered by Records; these two cover the other address types.
TEST(ParseSOCKS5Test, AddressTypeNames) {
  const std::pair<std::string, std::string> cases[] = {
      {B({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}), "IPv4"},
      {IPv6Request({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 80), "IPv6"},
  };
  for (const auto& [payload, name] : cases) {
    LogCapture log;
    ASSERT_TRUE(ParseSOCKS5(payload, log.logger()));
    EXPECT_EQ(log.Find("SOCKS5 CONNECT")["address_type"], name);
  }
}

// Each group is written high byte first, the order in which formatIPv6 reads them.
std::string Groups(std::initializer_list<uint16_t> groups) {
  std::string s;
  for (uint16_t g : groups) {
    s.push_back(static_cast<char>(g >> 8));
    s.push_back(static_cast<char>(g & 0xff));
  }
  return s;
}

TEST(FormatIPv6Test, CanonicalText) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // For 2001 0 0 1 0 0 0 1 the runs have lengths 2 and 3, so the later, longer one becomes "::",
  // giving 2001:0:0:1::1.
  const Case cases[] = {
      {Groups({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {Groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {Groups({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      // A lone zero group stays; of two equal runs the first is shortened; the longest wins.
      {Groups({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {Groups({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {Groups({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
      {Groups({0xABCD, 0x0FED, 0x00a0, 0xf, 0xffff, 0x1000, 1, 0}), "abcd:fed:a0:f:ffff:1000:1:0"},
      {Groups({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x020a}), "192.0.2.10"},
      // Near misses of the IPv4-mapped prefix are plain IPv6.
      {Groups({0, 0, 0, 0, 0, 0xfffe, 0xc000, 0x020a}), "::fffe:c000:20a"},
      {Groups({0, 0, 0, 0, 1, 0xffff, 0xc000, 0x020a}), "::1:ffff:c000:20a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatIPv6(c.bytes), c.text);
  }
}

// The C library's formatter follows the same rules except for addresses whose first 80 bits are
// zero, which it may write with an embedded IPv4 part; compare on everything else.
TEST(FormatIPv6Test, AgreesWithInetNtop) {
  // A fixed seed makes every run test the same 20000 addresses.
  std::mt19937 rng(5952);
  for (int n = 0; n < 20000; ++n) {
    std::string bytes(16, '\0');
    for (int g = 0; g < 8; ++g) {
      if (rng() % 2 == 0) continue;  // many zero groups, to exercise the "::" choice
      // A third of the set groups become 1, and the rest get random 16-bit values, which can
      // themselves be zero.
      uint16_t v = rng() % 3 == 0 ? 1 : static_cast<uint16_t>(rng());
      bytes[2 * g] = static_cast<char>(v >> 8);
      bytes[2 * g + 1] = static_cast<char>(v & 0xff);
    }
    // find_first_not_of returns npos for the all-zero address, so that address is skipped along
    // with every address that starts with ten zero bytes, the mapped form included.
    if (bytes.find_first_not_of('\0') >= 10) continue;
    char buf[INET6_ADDRSTRLEN];
    // INET6_ADDRSTRLEN is large enough for the longest text, so inet_ntop should not fail here.
    ASSERT_NE(inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf), nullptr);
    ASSERT_EQ(formatIPv6(bytes), buf);
  }
}

}  // namespace
}  // namespace velthorin::client::protocol

#include "client/internal/client/protocol/https.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "client/internal/client/protocol/client_hello_test.h"
#include "tests/support/log_capture.h"

namespace velthorin::client::protocol {
namespace {

using velthorin::testing::LogCapture;

using ::testing::ElementsAre;

std::string U16(std::size_t v) {
  return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

std::string Ext(uint16_t type, const std::string& data) {
  return U16(type) + U16(data.size()) + data;
}

// Server name extension data: list length, name type, name length, name.
std::string SniData(const std::string& name, uint8_t name_type = 0) {
  std::string entry = std::string(1, static_cast<char>(name_type)) + U16(name.size()) + name;
  return U16(entry.size()) + entry;
}

// A ClientHello with an empty session id, one cipher suite, one compression method and the given
// extension block, whose length field may claim another size than it has.
std::string Hello(const std::string& extensions, int declared_len = -1) {
  std::string h = "\x16\x03\x01" + U16(0) + "\x01" + std::string("\x00\x00\x00", 3) + "\x03\x03";
  h += std::string(32, 'r');
  h += '\x00';                      // session id length
  h += U16(2) + "\x13\x01";         // cipher suites
  h += std::string("\x01\x00", 2);  // compression methods
  h += U16(declared_len < 0 ? extensions.size() : static_cast<std::size_t>(declared_len));
  return h + extensions;
}

class RealHelloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hello_ = MakeClientHello("h.test");
    ASSERT_GT(hello_.size(), 100u);
    ASSERT_EQ(hello_[0], '\x16');
    // Where the fields lie in this hello, to cut it at each of them.
    s_ = static_cast<uint8_t>(hello_[43]);
    c_ = static_cast<uint8_t>(hello_[44 + s_]) << 8 | static_cast<uint8_t>(hello_[45 + s_]);
    m_ = static_cast<uint8_t>(hello_[46 + s_ + c_]);
    ext_len_at_ = 47 + s_ + c_ + m_;
    std::size_t name = hello_.find("h.test");
    ASSERT_NE(name, std::string::npos);
    name_end_ = name + 6;
  }

  std::string hello_;
  std::size_t s_ = 0, c_ = 0, m_ = 0, ext_len_at_ = 0, name_end_ = 0;
};

TEST_F(RealHelloTest, FindsServerName) {
  LogCapture log;
  Result<std::string> sni = extractSNIFromTLS(hello_, log.logger());
  ASSERT_TRUE(sni) << sni.error().message();
  EXPECT_EQ(*sni, "h.test:443");
  nlohmann::json rec = log.Find("Extracted SNI from TLS");
  EXPECT_EQ(rec["level"], "debug");
  EXPECT_EQ(rec["hostname"], "h.test");
  EXPECT_EQ(rec["sni_list_length"], 9);
}

TEST_F(RealHelloTest, Truncations) {
  const std::string not_found = "SNI extension not found in TLS ClientHello (may be truncated at ";
  struct Case {
    std::size_t len;
    std::string error;  // empty: the name is still found
  };
  const Case cases[] = {
      {0, "TLS ClientHello too short: 0 bytes"},
      {42, "TLS ClientHello too short: 42 bytes"},
      {43, "invalid TLS ClientHello structure"},
      {44, "TLS ClientHello truncated at cipher suites"},
      {45 + s_, "TLS ClientHello truncated at cipher suites"},
      {46 + s_, "TLS ClientHello truncated at compression methods"},
      {46 + s_ + c_, "TLS ClientHello truncated at compression methods"},
      {ext_len_at_, "no TLS extensions found (SNI required)"},
      {ext_len_at_ + 1, "no TLS extensions found (SNI required)"},
      {ext_len_at_ + 2, not_found + std::to_string(ext_len_at_ + 2) + " bytes)"},
      // The server name extension ends with the name: cut one byte short it runs past the end.
      {name_end_ - 1, not_found + std::to_string(name_end_ - 1) + " bytes)"},
      {name_end_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    LogCapture log;
    Result<std::string> sni =
        extractSNIFromTLS(std::string_view(hello_).substr(0, c.len), log.logger());
    if (c.error.empty()) {
      ASSERT_TRUE(sni) << sni.error().message();
      EXPECT_EQ(*sni, "h.test:443");
    } else {
      ASSERT_FALSE(sni);
      EXPECT_EQ(sni.error().message(), c.error);
    }
  }
}

TEST_F(RealHelloTest, TruncatedExtensionBlockIsLoggedAndWalked) {
  LogCapture log;
  ASSERT_TRUE(extractSNIFromTLS(std::string_view(hello_).substr(0, name_end_), log.logger()));
  EXPECT_THAT(log.Messages(), ElementsAre("TLS ClientHello truncated, parsing available extensions",
                                          "Extracted SNI from TLS"));
  nlohmann::json rec = log.Find("TLS ClientHello truncated, parsing available extensions");
  EXPECT_EQ(rec["expected_end"], hello_.size());  // a single-record hello: the block ends it
  EXPECT_EQ(rec["actual_len"], name_end_);
}

TEST(ExtractSNITest, HandMadeExtensionBlocks) {
  const std::string good = Ext(0, SniData("h.test"));
  struct Case {
    const char* name;
    std::string hello;
    std::string result;  // destination, or the error text
  };
  const Case cases[] = {
      {"name after another extension", Hello(Ext(0x0a, std::string("\x00\x02\x00\x1d", 4)) + good),
       "h.test:443"},
      {"name with a colon is kept", Hello(Ext(0, SniData("192.0.2.10:8443"))), "192.0.2.10:8443"},
      {"bytes kept as they are", Hello(Ext(0, SniData("H.Test\xff"))), "H.Test\xff:443"},
      {"empty name", Hello(Ext(0, SniData(""))), ":443"},
      {"data length 4 passed over", Hello(Ext(0, std::string("\x00\x02\x00\x00", 4)) + good),
       "h.test:443"},
      {"name type 1 passed over", Hello(Ext(0, SniData("x.test", 1)) + good), "h.test:443"},
      {"name past the end passed over",
       Hello(Ext(0, U16(3) + std::string(1, '\0') + U16(500)) + good), "h.test:443"},
      {"extension past the end stops the walk", Hello(U16(0x0a) + U16(good.size() + 1) + good),
       "SNI extension not found in TLS ClientHello (may be truncated at 71 bytes)"},
      {"bytes after the declared block are not walked", Hello(Ext(0x0a, "ab") + good, 6),
       "SNI extension not found in TLS ClientHello (may be truncated at 73 bytes)"},
      {"no extensions at all", Hello(""),
       "SNI extension not found in TLS ClientHello (may be truncated at 52 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Result<std::string> sni = extractSNIFromTLS(c.hello, log.logger());
    EXPECT_EQ(sni ? *sni : sni.error().message(), c.result);
  }
}

TEST(ParseHTTPSTest, DirectTls) {
  const std::string hello = MakeClientHello("h.test");
  LogCapture log;
  Result<ParseResult> r = ParseHTTPS(hello, log.logger());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->destination, "h.test:443");
  EXPECT_EQ(r->requestData, "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(r->requestData.size(), 39u);
  EXPECT_THAT(log.Messages(), ElementsAre("Parsing TLS ClientHello for SNI",
                                          "Extracted SNI from TLS", "TLS Direct Connect"));
  EXPECT_EQ(log.Find("Parsing TLS ClientHello for SNI")["data_len"], hello.size());
  nlohmann::json info = log.Find("TLS Direct Connect");
  EXPECT_EQ(info["level"], "info");
  EXPECT_EQ(info["destination"], "h.test:443");
}

TEST(ParseHTTPSTest, DirectTlsFailureKeepsWalkerError) {
  struct Case {
    std::string payload;
    std::string cause;
  };
  const Case cases[] = {
      {"\x16" + std::string(41, 'x'), "TLS ClientHello too short: 42 bytes"},
      {"\x16" + std::string(42, 'x'), "invalid TLS ClientHello structure"},
      {MakeClientHello(""), "SNI extension not found in TLS ClientHello (may be truncated at " +
                                std::to_string(MakeClientHello("").size()) + " bytes)"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Result<ParseResult> r = ParseHTTPS(c.payload, log.logger());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to extract SNI from TLS: " + c.cause);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), c.cause);
  }
}

TEST(ParseHTTPSTest, Connect) {
  struct Case {
    std::string_view payload;
    std::string_view result;    // destination, or the error text
    std::string_view trailing;  // the client's data after the header block
  };
  const Case cases[] = {
      {"CONNECT 192.0.2.10:443 HTTP/1.1\r\nHost: 192.0.2.10:443\r\n\r\n", "192.0.2.10:443", ""},
      {"connect 192.0.2.10:443 HTTP/1.1\r\n\r\n", "192.0.2.10:443", ""},
      {"CoNnEcT h.test", "h.test", ""},  // no port added, no version needed
      // An optimistic client's ClientHello right after the header block is its data.
      {"CONNECT  [::1]:8443\tHTTP/1.1 x\r\n\r\n\x16\x03\x01", "[::1]:8443", "\x16\x03\x01"},
      {"CONNECT h.test:443 HTTP/1.1\nHost: h\n\nab\r\n\r\ncd", "h.test:443", "ab\r\n\r\ncd"},
      {"CONNECT h.test:443 HTTP/1.1\r\nHost: h\r\n", "h.test:443", ""},  // block cut short
      {"", "empty CONNECT request", ""},
      {"\n", "not a CONNECT request: ", ""},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "not a CONNECT request: GET / HTTP/1.1", ""},
      {"CONNECT", "not a CONNECT request: CONNECT", ""},
      {"CONNECT\th.test:443 HTTP/1.1\r\n", "not a CONNECT request: CONNECT\th.test:443 HTTP/1.1",
       ""},
      {"CONNECT    \r\n", "malformed CONNECT request: CONNECT    ", ""},
      // The quoted line is request text too: a credential in it is masked.
      {"Proxy-Authorization: Basic dXNlcjpwYXNz\r\n",
       "not a CONNECT request: Proxy-Authorization: ***", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.payload)));
    LogCapture log;
    Result<ParseResult> r = ParseHTTPS(c.payload, log.logger());
    if (r) {
      EXPECT_EQ(r->destination, c.result);
      EXPECT_EQ(r->requestData, kConnectEstablished);
      EXPECT_EQ(r->trailing, c.trailing);
    } else {
      EXPECT_EQ(r.error().message(), c.result);
    }
  }
}

TEST(ParseHTTPSTest, ConnectRecords) {
  LogCapture log;
  const std::string payload =
      "CONNECT h.test:443 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
  ASSERT_TRUE(ParseHTTPS(payload, log.logger()));
  EXPECT_THAT(log.Messages(),
              ElementsAre("Parsing HTTPS CONNECT request", "First line of CONNECT request",
                          "Split parts", "HTTPS CONNECT", "Extracted destination"));
  nlohmann::json parsing = log.Find("Parsing HTTPS CONNECT request");
  EXPECT_EQ(parsing["data_len"], payload.size());
  EXPECT_EQ(parsing["data"], "CONNECT h.test:443 HTTP/1.1\r\nProxy-Authorization: ***\r\n\r\n");
  EXPECT_EQ(log.Find("First line of CONNECT request")["first_line"], "CONNECT h.test:443 HTTP/1.1");
  nlohmann::json parts = log.Find("Split parts");
  EXPECT_EQ(parts["num_parts"], 3);
  EXPECT_EQ(parts["parts"], nlohmann::json({"CONNECT", "h.test:443", "HTTP/1.1"}));
  EXPECT_EQ(log.Find("HTTPS CONNECT")["level"], "info");
  EXPECT_EQ(log.Find("HTTPS CONNECT")["destination"], "h.test:443");
  EXPECT_EQ(log.Find("Extracted destination")["destination"], "h.test:443");
}

}  // namespace
}  // namespace velthorin::client::protocol

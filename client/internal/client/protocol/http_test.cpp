#include "client/internal/client/protocol/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/internal/client/protocol/helpers.h"
#include "tests/support/log_capture.h"

namespace velthorin::client::protocol {
namespace {

using velthorin::testing::LogCapture;

using ::testing::ElementsAre;

TEST(ParseHTTPTest, FindsDestinationAndRewritesRequestLine) {
  struct Case {
    const char* name;
    std::string_view payload;
    std::string_view destination;
    std::string_view request;  // empty: the payload itself
  };
  const Case cases[] = {
      {"origin form, Host header", "GET / HTTP/1.1\r\nHost: 192.0.2.10\r\n\r\n", "192.0.2.10:80",
       ""},
      {"absolute form wins over Host header",
       "GET http://192.0.2.10:8080/a?b=1 HTTP/1.1\r\nHost: other.test\r\n\r\n", "192.0.2.10:8080",
       "GET /a?b=1 HTTP/1.1\r\nHost: other.test\r\n\r\n"},
      {"https scheme without path gets / and port 80", "GET https://h.test HTTP/1.1\r\n\r\n",
       "h.test:80", "GET / HTTP/1.1\r\n\r\n"},
      {"bare scheme is no absolute form", "GET http:// HTTP/1.1\r\nHost: h.test\r\n\r\n",
       "h.test:80", ""},
      {"upper-case scheme is no absolute form", "GET HTTP://x.test/ HTTP/1.1\r\nHost: h.test\r\n",
       "h.test:80", ""},
      {"bare LF endings kept after the request line", "GET /x HTTP/1.0\nHost: h.test\n\nbody",
       "h.test:80", "GET /x HTTP/1.0\r\nHost: h.test\n\nbody"},
      {"host value trimmed", "GET / HTTP/1.1\nhost:\t  h.test  \r", "h.test:80",
       "GET / HTTP/1.1\r\nhost:\t  h.test  \r"},
      {"IPv6 literal keeps its colon", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "[::1]", ""},
      {"Host with port", "GET / HTTP/1.1\r\nHOST: h.test:8080\r\n\r\n", "h.test:8080", ""},
      {"name and colon alone are passed over", "GET / HTTP/1.1\r\nHost:\r\nHost: h.test\r\n\r\n",
       "h.test:80", ""},
      {"Host line in the body", "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\nHost: h.test",
       "h.test:80", ""},
      {"request line normalised, fourth part dropped",
       "GET  /p\tHTTP/1.1 extra\r\nHost: h.test\r\nAccept: */*\r\n\r\n", "h.test:80",
       "GET /p HTTP/1.1\r\nHost: h.test\r\nAccept: */*\r\n\r\n"},
      {"high bytes pass byte for byte", "G\xc3\xa9T /\xff HTTP/1.1\r\nHost: h\r\n", "h:80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Result<ParseResult> r = ParseHTTP(c.payload, log.logger());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->destination, c.destination);
    EXPECT_EQ(r->requestData, c.request.empty() ? c.payload : c.request);
  }
}

TEST(ParseHTTPTest, Failures) {
  struct Case {
    std::string_view payload;
    std::string_view error;
  };
  const std::string_view misdetected =
      "received TLS ClientHello (0x16) instead of HTTP - protocol misdetection by server";
  const Case cases[] = {
      {"", "empty HTTP request"},
      {"\x16", misdetected},
      {"\x16\x03\x01\x02\x05GET / HTTP/1.1\r\nHost: h\r\n", misdetected},
      {"GET /\r\nHost: h\r\n", "malformed HTTP request line: GET /"},
      {"\n", "malformed HTTP request line: "},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "no host found in HTTP request"},
      // The first Host line ends the search even with an empty value.
      {"GET / HTTP/1.1\r\nHost: \r\nHost: h.test\r\n\r\n", "no host found in HTTP request"},
      {"GET https:// HTTP/1.1\r\nHost: h.test\r\n", "no host found in HTTP request"},
      {"GET http://h.test/x HTTP/1.1", "malformed HTTP request: no line ending found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.payload)));
    LogCapture log;
    Result<ParseResult> r = ParseHTTP(c.payload, log.logger());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ParseHTTPTest, LogsRequestBeforeAddingPort) {
  LogCapture log;
  ASSERT_TRUE(ParseHTTP("GET /p HTTP/1.1\r\nHost: h.test\r\n\r\n", log.logger()));
  EXPECT_THAT(log.Messages(), ElementsAre("HTTP Request"));
  nlohmann::json rec = log.Find("HTTP Request");
  EXPECT_EQ(rec["level"], "info");
  EXPECT_EQ(rec["method"], "GET");
  EXPECT_EQ(rec["path"], "/p");
  EXPECT_EQ(rec["host"], "h.test");
}

TEST(ParseHTTPTest, UserInformationInTheTargetIsMaskedInTheLog) {
  LogCapture log;
  Result<ParseResult> r =
      ParseHTTP("GET http://alice:s3cret@h.test:81/p HTTP/1.1\r\n\r\n", log.logger());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->destination, "alice:s3cret@h.test:81");  // used as the request gave it
  EXPECT_EQ(log.Find("HTTP Request")["host"], "alice:***@h.test:81");
}

// A first line that reads as a credential header is masked in every field taken from it.
TEST(ParseHTTPTest, ACredentialAsTheFirstLineIsMaskedInEveryField) {
  LogCapture found;
  ASSERT_TRUE(ParseHTTP("Authorization: s3cret x\r\nHost: h.test\r\n\r\n", found.logger()));
  EXPECT_EQ(found.Find("HTTP Request")["method"], "Authorization:");
  EXPECT_EQ(found.Find("HTTP Request")["path"], "***");

  LogCapture missing;
  ASSERT_FALSE(ParseHTTP("Proxy-Authorization: s3cret x\r\n\r\n", missing.logger()));
  nlohmann::json rec = missing.Find("No host found in HTTP request");
  EXPECT_EQ(rec["method"], "Proxy-Authorization:");
  EXPECT_EQ(rec["uri"], "***");
  EXPECT_EQ(rec["first_line"], "Proxy-Authorization: ***");
  for (const LogCapture* log : {&found, &missing}) {
    for (const nlohmann::json& r : log->Records()) {
      EXPECT_EQ(r.dump().find("s3cret"), std::string::npos) << r.dump();
    }
  }
}

TEST(ParseHTTPTest, AbsoluteFormWithoutLineEndingLogsThenFails) {
  LogCapture log;
  Result<ParseResult> r = ParseHTTP("GET http://h.test:81 HTTP/1.1", log.logger());
  ASSERT_FALSE(r);
  EXPECT_THAT(log.Messages(), ElementsAre("HTTP Request"));
  EXPECT_EQ(log.Find("HTTP Request")["host"], "h.test:81");
}

TEST(ParseHTTPTest, NoHostRecord) {
  LogCapture log;
  ASSERT_FALSE(ParseHTTP("GET https:///x HTTP/1.1\r\nAccept: */*\r\n\r\nbody", log.logger()));
  EXPECT_THAT(log.Messages(), ElementsAre("No host found in HTTP request"));
  nlohmann::json rec = log.Find("No host found in HTTP request");
  EXPECT_EQ(rec["level"], "error");
  EXPECT_EQ(rec["method"], "GET");
  EXPECT_EQ(rec["uri"], "/x");  // without its scheme
  EXPECT_EQ(rec["first_line"], "GET https:///x HTTP/1.1");
  EXPECT_EQ(rec["num_lines"], 4);
  EXPECT_EQ(rec["full_request"], "GET https:///x HTTP/1.1\r\nAccept: */*\r\n\r\nbody");
}

TEST(ParseHTTPTest, NoHostRecordTruncatesAndMasks) {
  const std::string head = "GET / HTTP/1.1\r\nX: ";
  struct Case {
    std::string payload;
    std::string logged;
  };
  const std::string long600 = head + std::string(600 - head.size(), 'a');
  const std::string long500 = head + std::string(500 - head.size(), 'a');
  const std::string secret = std::string(600, 's');
  const Case cases[] = {
      {long600, long600.substr(0, 500) + "... (truncated)"},
      {long500, long500},
      // Masked first, so a long secret neither shows nor pushes the rest out of the record.
      {"GET / HTTP/1.1\r\nCookie: " + secret + "\r\nAccept: */*\r\n",
       "GET / HTTP/1.1\r\nCookie: ***\r\nAccept: */*\r\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ASSERT_FALSE(ParseHTTP(c.payload, log.logger()));
    EXPECT_EQ(log.Find("No host found in HTTP request")["full_request"], c.logged);
  }
}

}  // namespace
}  // namespace velthorin::client::protocol

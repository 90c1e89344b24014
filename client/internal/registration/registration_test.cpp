// Records, URL building, error mapping, local-server mode and the certificate store; the calls
// over HTTPS are tested against the development server in registration_https_test.cpp.
#include "client/internal/registration/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "pkg/sys/sys.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace velthorin::registration {
namespace {

using nlohmann::json;

using testing::LogCapture;

config::Config TestConfig(std::string cloud_url = "https://cloud.example:8443") {
  config::Config c;
  c.Version = "2.1.2";
  c.CloudURL = std::move(cloud_url);
  c.ClientHostName = "build-7";
  c.CertsDir = "./certs";
  return c;
}

cli::Options TestOptions() {
  cli::Options o;
  o.AuthToken = "k3y";
  o.TunnelName = "qa-lab";
  return o;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(RegistrationJSON, RequestIsCompactWithKeysInOrder) {
  const auto req = buildRegistrationRequest(TestConfig(), TestOptions());
  EXPECT_EQ(ToJSON(req),
            R"({"name":"qa-lab","clientInfo":{"clientVersion":"2.1.2","hostname":"build-7",)"
            R"("osName":"linux","osArch":"amd64"}})");
}

TEST(RegistrationJSON, DetailsDecoding) {
  auto full = ParseTunnelServerDetails(
      R"({"name":"n","address":"h:1","clientCertificate":"C","clientPrivateKey":"K",)"
      R"("caCertificate":"A","certificateSerial":"0a:1b","expiresAt":1767225600000,"extra":[1]})");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->Name, "n");
  EXPECT_EQ(full->Address, "h:1");
  EXPECT_EQ(full->CertificateSerial, "0a:1b");
  EXPECT_EQ(full->ExpiresAt, 1767225600000);
  EXPECT_TRUE(full->HasMTLSCertificates());

  // Absent and null keys leave fields empty; a null body is an empty record.
  for (const char* body : {R"({"address":null,"expiresAt":null})", "null", "{}"}) {
    auto d = ParseTunnelServerDetails(body);
    ASSERT_TRUE(d.has_value()) << body;
    EXPECT_EQ(d->Address, "") << body;
    EXPECT_EQ(d->ExpiresAt, 0) << body;
    EXPECT_FALSE(d->HasMTLSCertificates());
  }
  auto negative = ParseTunnelServerDetails(R"({"expiresAt":-5})");
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->ExpiresAt, -5);

  // expiresAt only as a JSON integer within 64 bits; other shapes and types fail.
  for (const char* body :
       {R"({"expiresAt":"1767225600000"})", R"({"expiresAt":1.5})", R"({"expiresAt":1e3})",
        R"({"expiresAt":9223372036854775808})", R"({"name":5})", R"([1])", "not json",
        "<html></html>", R"({"name":"n"} trailing)", ""}) {
    EXPECT_FALSE(ParseTunnelServerDetails(body).has_value()) << body;
  }
}

// A private key in PEM whose body is pseudo-random, so that any excerpt of it in a text is a
// quote and not chance.
std::string FakePrivateKeyPem() {
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint32_t x = 20240611;
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (int line = 0; line < 16; ++line) {
    for (int i = 0; i < 64; ++i) {
      x = x * 1103515245u + 12345u;
      pem += kBase64[(x >> 16) & 63];
    }
    pem += '\n';
  }
  return pem + "-----END PRIVATE KEY-----\n";
}

// Whether `text` quotes any part of `pem`: its armour, or six characters of its body in a row.
bool QuotesKey(const std::string& text, const std::string& pem) {
  if (text.find("PRIVATE KEY") != std::string::npos) return true;
  for (const std::string& line : testing::SplitLines(pem)) {
    if (line.starts_with("-----")) continue;
    for (size_t i = 0; i + 6 <= line.size(); ++i) {
      if (text.find(line.substr(i, 6)) != std::string::npos) return true;
    }
  }
  return false;
}

// The answer of a successful registration, as the service writes it.
std::string DetailsBody(const std::string& key_pem) {
  nlohmann::ordered_json j;
  j["name"] = "qa-lab";
  j["address"] = "tunnel.example:443";
  j["clientCertificate"] = "-----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----\n";
  j["clientPrivateKey"] = key_pem;
  j["caCertificate"] = "-----BEGIN CERTIFICATE-----\nMIIBca\n-----END CERTIFICATE-----\n";
  j["certificateSerial"] = "0a:1b";
  j["expiresAt"] = 1767225600000;
  return j.dump();
}

// A cut or broken answer: the error names where it broke and what was being read, and quotes
// nothing of the body (a parser's "last read" excerpt would be the key).
TEST(RegistrationJSON, BrokenAnswerNamesTheFieldAndQuotesNothing) {
  const std::string key = FakePrivateKeyPem();
  const std::string body = DetailsBody(key);
  const size_t key_name = body.find(R"("clientPrivateKey")");
  const size_t key_value = body.find(':', key_name) + 1;
  const size_t key_end = body.find(R"(","caCertificate")");
  ASSERT_NE(key_end, std::string::npos);
  auto with = [&](size_t at, std::string_view in) {
    std::string b = body;
    b.insert(at, in);
    return b;
  };
  std::string raw_line_feed = body;
  raw_line_feed.replace(body.find("\\n", key_value), 2, "\n");
  const struct {
    std::string what, text;
    size_t byte;
    std::string want;  // after "invalid JSON at byte <byte>: "
  } cases[] = {
      {"cut before the key's value", body.substr(0, key_value), key_value,
       R"(unexpected end of input, in the value of "clientPrivateKey")"},
      {"cut in the key's armour", body.substr(0, key_value + 12), key_value + 12,
       R"(unexpected end of input, in the value of "clientPrivateKey")"},
      {"cut in the middle of the key", body.substr(0, (key_value + key_end) / 2),
       (key_value + key_end) / 2, R"(unexpected end of input, in the value of "clientPrivateKey")"},
      {"cut before the key's closing quote", body.substr(0, key_end), key_end,
       R"(unexpected end of input, in the value of "clientPrivateKey")"},
      {"cut after the key", body.substr(0, key_end + 1), key_end + 1,
       R"(unexpected end of input, after the value of "clientPrivateKey")"},
      {"cut in the key's name", body.substr(0, key_name + 8), key_name + 8,
       R"(unexpected end of input, after the value of "clientCertificate")"},
      {"a raw line feed in the key", raw_line_feed, body.find("\\n", key_value),
       "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n, in the "
       R"(value of "clientPrivateKey")"},
      {"an unknown escape in the key", with(key_end - 20, "\\q"), key_end - 19,
       R"(invalid string: forbidden character after backslash, in the value of "clientPrivateKey")"},
      {"a byte that is no UTF-8 in the key", with(key_end - 20, "\xff"), key_end - 20,
       R"(invalid string: ill-formed UTF-8 byte, in the value of "clientPrivateKey")"},
      {"something after the answer", body + " x", body.size() + 1,
       "invalid literal; expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = ParseTunnelServerDetails(c.text);
    ASSERT_FALSE(d.has_value());
    const std::string& message = d.error().message();
    EXPECT_FALSE(QuotesKey(message, key)) << "the error quotes the key";
    EXPECT_EQ(message, fmt::format("invalid JSON at byte {}: {}", c.byte, c.want));
  }
}

TEST(RegistrationErrors, ParseHTTPError) {
  const struct {
    int status;
    std::string body, want;
  } cases[] = {
      {401, R"({"error":"invalid key"})", "registration failed: invalid key"},
      {401, R"({"error":""})", R"(request failed with status 401: {"error":""})"},
      {401, R"({"message":"x"})", R"(request failed with status 401: {"message":"x"})"},
      {401, "", "request failed with status 401: "},
      {502, "<html>bad gateway</html>", "request failed with status 502: <html>bad gateway</html>"},
      {204, "", "request failed with status 204: "},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPError(c.status, c.body).message(), c.want);
}

// A failed call's body is quoted for the service's message; one that carries a private key (a
// registration answered with a status other than 200, say) is not.
TEST(RegistrationErrors, BodyWithKeyMaterialIsNotQuoted) {
  const std::string key = FakePrivateKeyPem();
  const std::string details = DetailsBody(key);
  const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----";
  const struct {
    int status;
    std::string body, want;
  } cases[] = {
      {201, details,
       fmt::format("request failed with status 201: (a body of {} bytes that carries a private "
                   "key, not shown)",
                   details.size())},
      {201, details.substr(0, details.size() / 2),
       fmt::format("request failed with status 201: (a body of {} bytes that carries a private "
                   "key, not shown)",
                   details.size() / 2)},
      {500, "<pre>" + rsa + "</pre>",
       fmt::format("request failed with status 500: (a body of {} bytes that carries a private "
                   "key, not shown)",
                   rsa.size() + 11)},
      // The service's message goes out, the key beside it does not.
      {409, json{{"error", "name taken"}, {"clientPrivateKey", rsa}}.dump(),
       "registration failed: name taken"},
      // Words about keys are no key.
      {400, "<p>the private key could not be issued</p>",
       "request failed with status 400: <p>the private key could not be issued</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string message = parseHTTPError(c.status, c.body).message();
    EXPECT_EQ(message, c.want);
    EXPECT_FALSE(QuotesKey(message, key));
  }
}

TEST(RegistrationDeregisterURL, Building) {
  const struct {
    std::string base, name, hostname, want;
  } cases[] = {
      {"https://c.example", "qa-lab", "build-7",
       "https://c.example/api/v2/connect/deregister/name/qa-lab?hostname=build-7"},
      {"https://c.example", "my tunnel", "my host&x=1",
       "https://c.example/api/v2/connect/deregister/name/my%20tunnel?hostname=my+host%26x%3D1"},
      {"https://c.example/", "t", "h",
       "https://c.example//api/v2/connect/deregister/name/t?hostname=h"},
      // The name is one path segment whatever it holds: "?" and "#" do not start the query or
      // the fragment, "%" is not an escape, "/" does not split it.
      {"https://c.example", "a?b=1", "h",
       "https://c.example/api/v2/connect/deregister/name/a%3Fb=1?hostname=h"},
      {"https://c.example", "a#frag", "h",
       "https://c.example/api/v2/connect/deregister/name/a%23frag?hostname=h"},
      {"https://c.example", "a%2Fb", "h",
       "https://c.example/api/v2/connect/deregister/name/a%252Fb?hostname=h"},
      {"https://c.example", "50%off", "h",
       "https://c.example/api/v2/connect/deregister/name/50%25off?hostname=h"},
      {"https://c.example", "a/..", "h",
       "https://c.example/api/v2/connect/deregister/name/a%2F..?hostname=h"},
      // What a path segment may hold goes out as it is.
      {"https://c.example", "a;b,c=d@e:f+g$h&i!j*k~n", "h",
       "https://c.example/api/v2/connect/deregister/name/a;b,c=d@e:f+g$h&i%21j%2Ak~n?hostname=h"},
      {"https://c.example", "t", "",
       "https://c.example/api/v2/connect/deregister/name/t?hostname="},
      // A "hostname" of the base is replaced and the other parameters stay, sorted; the path,
      // appended as text, becomes part of the base's last parameter.
      {"https://c.example/x?z=1&hostname=old&a=2", "t", "new",
       "https://c.example/x?a=2%2Fapi%2Fv2%2Fconnect%2Fderegister%2Fname%2Ft&hostname=new&z=1"},
  };
  for (const auto& c : cases) {
    auto cfg = TestConfig(c.base);
    cfg.ClientHostName = c.hostname;
    auto opts = TestOptions();
    opts.TunnelName = c.name;
    auto got = buildDeregisterURL(cfg, opts);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  // Only the base can make it fail now.
  auto bad = buildDeregisterURL(TestConfig("https://c.example/50%of"), TestOptions());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("invalid URL escape \"%of\""), std::string::npos);
}

TEST(RegistrationLocalServer, RegisterAndDeregisterSendNothing) {
  testing::TempDir dir;
  auto cfg = TestConfig("https://127.0.0.1:1");  // nothing listens: a request would fail
  cfg.CertsDir = dir / "certs";
  for (const auto& [server, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "localhost:8002"}, {"10.1.2.3:9000", "10.1.2.3:9000"}}) {
    LogCapture log;
    auto opts = TestOptions();
    opts.LocalServer = true;
    opts.ServerAddress = server;
    opts.Proxy = "socks5://ignored";  // no HTTP client is made, so nothing checks it

    auto d = Register(cfg, opts, log.logger());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->Name, "qa-lab");
    EXPECT_EQ(d->Address, want);
    EXPECT_FALSE(d->HasMTLSCertificates());
    EXPECT_TRUE(Deregister(cfg, opts, log.logger()).has_value());

    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"Registering tunnel \"qa-lab\"...",
                                        "   Using local server mode", "Deregistering tunnel"}));
    EXPECT_EQ(log.Records()[2]["tunnel_name"], "qa-lab");
  }
  EXPECT_FALSE(sys::Exists(cfg.CertsDir));
}

// ---- Certificate store ----

class CertStore : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  static TunnelServerDetails Details(std::string name = "qa-lab") {
    TunnelServerDetails d;
    d.Name = std::move(name);
    d.ClientCertificate = "CERT-PEM";  // no newline added on disk
    d.ClientPrivateKey = "KEY-PEM\n";
    d.CACertificate = "CA-PEM\n";
    d.CertificateSerial = "0a:1b";
    return d;
  }

  testing::TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST_F(CertStore, WritesThreeFilesWithTheirModes) {
  LogCapture log;
  const std::string dir = tmp_ / "nested/certs";
  ASSERT_TRUE(Details().SaveCertificates(dir, log.logger()).has_value());

  const auto paths = Details().GetCertificatePaths(dir);
  EXPECT_EQ(paths.Certificate, dir + "/qa-lab-client.crt");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(paths.Certificate), 0644u);
  EXPECT_EQ(ModeOf(paths.Key), 0600u);
  EXPECT_EQ(ModeOf(paths.CA), 0644u);
  EXPECT_EQ(testing::ReadFile(paths.Certificate), "CERT-PEM");
  EXPECT_EQ(testing::ReadFile(paths.Key), "KEY-PEM\n");
  EXPECT_EQ(testing::ReadFile(paths.CA), "CA-PEM\n");

  const auto recs = log.Records();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0]["msg"], "Saving mTLS certificates");
  EXPECT_EQ(recs[0]["tunnel_name"], "qa-lab");
  EXPECT_EQ(recs[0]["certs_dir"], dir);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(recs[i]["msg"], "Saved certificate");
  EXPECT_EQ(recs[2]["path"], paths.Key);
  EXPECT_EQ(recs[4]["msg"], "mTLS certificates saved successfully");
  EXPECT_EQ(recs[4]["serial"], "0a:1b");
}

// An existing folder is used as it is; each file is replaced by a new one, so that what was there
// (a key file left readable by others, a link to another file) never shapes the new file.
TEST_F(CertStore, ExistingFolderKeptAndFilesReplaced) {
  const std::string dir = tmp_ / "certs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const auto paths = Details().GetCertificatePaths(dir);
  testing::WriteFile(paths.Key, "an older and longer key text");
  ASSERT_EQ(::chmod(paths.Key.c_str(), 0644), 0);
  const std::string victim = tmp_ / "notes";
  testing::WriteFile(victim, "notes");
  ASSERT_EQ(::symlink(victim.c_str(), paths.CA.c_str()), 0);

  LogCapture log;
  ASSERT_TRUE(Details().SaveCertificates(dir, log.logger()).has_value());
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_EQ(ModeOf(paths.Key), 0600u);
  EXPECT_EQ(testing::ReadFile(paths.Key), "KEY-PEM\n");
  struct stat st;
  ASSERT_EQ(::lstat(paths.CA.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing::ReadFile(paths.CA), "CA-PEM\n");
  EXPECT_EQ(testing::ReadFile(victim), "notes");
  // Nothing but the three files is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);
}

// The new file beside each one has a name of its own, which must fit where the longest file name
// fits.
TEST_F(CertStore, TheLongestFileNamesFit) {
  const auto details = Details(std::string(255 - std::string("-client.crt").size(), 'n'));
  LogCapture log;
  ASSERT_TRUE(details.SaveCertificates(tmp_ / "certs", log.logger()).has_value());
  EXPECT_EQ(testing::ReadFile(details.GetCertificatePaths(tmp_ / "certs").Certificate), "CERT-PEM");
}

// A folder that another user could fill is refused before the key goes into it.
TEST_F(CertStore, FolderThatOthersCanWriteIsRefused) {
  const std::string dir = tmp_ / "certs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  LogCapture log;
  auto st = Details().SaveCertificates(dir, log.logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "unsafe certs folder \"" + dir + "\": it is writable by others (mode 0777)");
  EXPECT_FALSE(sys::Exists(Details().GetCertificatePaths(dir).Key));
}

TEST_F(CertStore, PathsAreJoinedAndCleaned) {
  const auto paths = Details().GetCertificatePaths("./certs");
  EXPECT_EQ(paths.Certificate, "certs/qa-lab-client.crt");
  EXPECT_EQ(paths.Key, "certs/qa-lab-client.key");
  EXPECT_EQ(paths.CA, "certs/qa-lab-ca.crt");
  EXPECT_EQ(Details().GetCertificatePaths("/a//b/../c/").CA, "/a/c/qa-lab-ca.crt");
  // An empty name still gives three distinct files.
  const auto unnamed = Details("").GetCertificatePaths("certs");
  EXPECT_EQ(unnamed.Certificate, "certs/-client.crt");
  EXPECT_EQ(unnamed.Key, "certs/-client.key");
  EXPECT_EQ(unnamed.CA, "certs/-ca.crt");
}

TEST_F(CertStore, NameWithPathSeparatorWritesNothing) {
  for (const char* name : {"../escape", "a\\b", "/abs"}) {
    LogCapture log;
    const std::string dir = tmp_ / "certs";
    auto st = Details(name).SaveCertificates(dir, log.logger());
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_NE(st.error().message().find("path separator"), std::string::npos);
    EXPECT_FALSE(sys::Exists(dir)) << name;
  }
  EXPECT_FALSE(sys::Exists(tmp_ / "escape-client.crt"));
}

TEST_F(CertStore, FolderThatIsAFile) {
  const std::string dir = tmp_ / "certs";
  testing::WriteFile(dir, "not a folder");
  LogCapture log;
  auto st = Details().SaveCertificates(dir, log.logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("failed to create certs directory: "))
      << st.error().message();
  EXPECT_EQ(testing::ReadFile(dir), "not a folder");
}

TEST_F(CertStore, KeyFileThatCannotBeWritten) {
  const std::string dir = tmp_ / "certs";
  const auto paths = Details().GetCertificatePaths(dir);
  ASSERT_TRUE(sys::MkdirAll(paths.Key, 0700).has_value());  // a folder where the key goes

  LogCapture log;
  auto st = Details().SaveCertificates(dir, log.logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("failed to save qa-lab-client.key: open "))
      << st.error().message();
  EXPECT_EQ(testing::ReadFile(paths.Certificate), "CERT-PEM");  // stays
  EXPECT_FALSE(sys::Exists(paths.CA));                          // never written
}

TEST_F(CertStore, ExpiryIsLoggedInLocalTime) {
  testing::ScopedEnv tz("TZ", "IST-5:30");
  for (const auto& [millis, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "1970-01-01T05:30:00+05:30"}, {1767225600000, "2026-01-01T05:30:00+05:30"}}) {
    LogCapture log;
    auto d = Details();
    d.ExpiresAt = millis;
    ASSERT_TRUE(d.SaveCertificates(tmp_ / "certs", log.logger()).has_value());
    EXPECT_EQ(log.Records().back()["expires_at"], want);
  }
  // Values beyond the clock's range are pinned, not overflowed.
  LogCapture log;
  auto d = Details();
  d.ExpiresAt = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(d.SaveCertificates(tmp_ / "certs", log.logger()).has_value());
}

// ---- HTTP client construction ----

TEST(HTTPClientCreate, ProxySettings) {
  const struct {
    std::string proxy;
    std::string error;  // empty: accepted
  } cases[] = {
      {"http://proxy.corp:3128", ""},
      {"HTTPS://proxy.corp", ""},
      {"http://alice:secret@[::1]:3128", ""},
      {"socks5://proxy.corp:1080", "unsupported proxy scheme: socks5 (only http/https supported)"},
      {"proxy.corp:3128", "unsupported proxy scheme: proxy.corp (only http/https supported)"},
      {"10.0.0.1:8080",
       "invalid proxy URL: parse \"10.0.0.1:8080\": first path segment in URL cannot contain "
       "colon"},
      {"/just/a/path", "unsupported proxy scheme:  (only http/https supported)"},
      {"http:///nohost", "proxy URL must include host"},
      // Without "http://" a token in front of the proxy reads as a scheme or breaks the parse;
      // either way the error must not show it.
      {"tok3n:@proxy.corp:3128", "unsupported proxy scheme: *** (only http/https supported)"},
      {"tok3n@proxy.corp:3128",
       "invalid proxy URL: parse \"***@proxy.corp:3128\": first path segment in URL cannot "
       "contain colon"},
      {"https:", "proxy URL must include host"},
      {"ftp:", "unsupported proxy scheme: ftp (only http/https supported)"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto opts = TestOptions();
    opts.Proxy = c.proxy;
    auto client = createHTTPClient(opts, log.logger());
    if (c.error.empty()) {
      ASSERT_TRUE(client.has_value()) << c.proxy << ": " << client.error().message();
      ASSERT_EQ(log.Messages(), std::vector<std::string>{"Using HTTP proxy for registration"});
      EXPECT_EQ(log.Records()[0]["level"], "info");
    } else {
      ASSERT_FALSE(client.has_value()) << c.proxy;
      EXPECT_EQ(client.error().message(), c.error);
      EXPECT_TRUE(log.Messages().empty());
    }
  }
}

TEST(HTTPClientCreate, BadProxyFailsBothCallsBeforeAnyRequest) {
  LogCapture log;
  auto opts = TestOptions();
  opts.Proxy = "socks5://proxy.corp:1080";
  const std::string want =
      "failed to create HTTP client: unsupported proxy scheme: socks5 (only http/https supported)";
  auto d = Register(TestConfig("https://127.0.0.1:1"), opts, log.logger());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), want);
  auto st = Deregister(TestConfig("https://127.0.0.1:1"), opts, log.logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), want);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Registering tunnel \"qa-lab\"...", "Deregistering tunnel"}));
}

TEST(HTTPClientCreate, DirectAndDelegatedVerification) {
  LogCapture log({.with_caller = true});
  auto opts = TestOptions();
  ASSERT_TRUE(createHTTPClient(opts, log.logger()).has_value());
  EXPECT_TRUE(log.Messages().empty());

  opts.DelegateSslValidation = true;
  ASSERT_TRUE(createHTTPClient(opts, log.logger()).has_value());
  ASSERT_EQ(log.Messages(), std::vector<std::string>{
                                "SSL certificate verification disabled for registration requests"});
  EXPECT_EQ(log.Records()[0]["level"], "warn");
  EXPECT_EQ(log.Records()[0].size(), 4u);  // level, ts, caller, msg: no fields
}

}  // namespace
}  // namespace velthorin::registration

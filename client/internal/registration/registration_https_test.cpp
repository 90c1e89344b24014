// Register and Deregister over real HTTPS against the development server's registration API,
// directly and through real squid and tinyproxy processes; and a few answers that only a
// scripted peer can give (a reason phrase of its own, a cut body, silence).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "client/internal/client/tls.h"
#include "client/internal/registration/registration.h"
#include "pkg/sys/sys.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/squid.h"
#include "tests/support/test_support.h"
#include "tests/support/tinyproxy.h"
#include "tools/devserver/registration_api.h"

namespace velthorin::registration {
namespace {

using nlohmann::json;

// The one API key the development service accepts (SetUp starts it with this key), and the bearer
// token Options sends; RegisterFailures' "wrong key" case shows what any other token gets back.
constexpr const char* kKey = "test-key-0123";
// The address the service answers registrations with. Register logs it after "Server: ", and
// loadMTLSConfig takes the server name "tunnel.local" from its host part.
constexpr const char* kTunnelAddress = "tunnel.local:7443";
// A password with characters that must be escaped in a URL.
constexpr const char* kProxyUser = "alice";
// Squid is started with this raw password, while proxy URLs carry the escaped form below. Without
// the escapes, the ":" and "@" would split the URL's user part in the wrong places.
constexpr const char* kProxyPassword = "s3cr3t:p@ss";
constexpr const char* kProxyPasswordEscaped = "s3cr3t%3Ap%40ss";

using testing::LogCapture;
using testing::ScriptedPeer;

using testing::ScopedEnv;

// The development registration service, trusted through SSL_CERT_FILE as a test CA would be.
class RegistrationService : public ::testing::Test {
 protected:
  // Each test gets a fresh service with its own CA. SSL_CERT_FILE points at that CA for as long as
  // trust_ lives. The service must start before its ca() is read, and a failed start stops the
  // test at the ASSERT.
  void SetUp() override {
    devserver::RegistrationAPIOptions o;
    o.api_key = kKey;
    o.tunnel_address = kTunnelAddress;
    auto api = devserver::RegistrationAPI::Start(std::move(o));
    ASSERT_TRUE(api.has_value()) << api.error().message();
    api_ = std::move(*api);
    testing::WriteFile(tmp_ / "ca.crt", api_->ca().cert_pem);
    trust_.emplace("SSL_CERT_FILE", tmp_ / "ca.crt");
  }

  // A new Config on each call, built from the running service's URL. The hostname holds a space so
  // that the deregistration query shows how it is encoded ("build+7").
  config::Config Config() const {
    config::Config c;
    c.Version = "2.1.2";
    c.CloudURL = api_->url();
    c.ClientHostName = "build 7";
    c.CertsDir = tmp_ / "certs";
    return c;
  }
  // An empty proxy, the default, is what every direct-connection test passes; the proxy tests pass
  // a proxy URL instead.
  static cli::Options Options(std::string proxy = "") {
    cli::Options o;
    o.AuthToken = kKey;
    o.TunnelName = "qa-lab";
    o.Proxy = std::move(proxy);
    return o;
  }

  // Members are destroyed in reverse order. trust_ restores SSL_CERT_FILE first, then the service
  // stops, and the temporary folder goes last.
  testing::TempDir tmp_;
  std::unique_ptr<devserver::RegistrationAPI> api_;
  std::optional<ScopedEnv> trust_;
};

// A full round trip: register, store the certificates, build a TLS config from them, then
// deregister. Both calls are checked as the service saw them.
TEST_F(RegistrationService, RegistersStoresCertificatesAndDeregisters) {
  LogCapture log;
  auto details = Register(Config(), Options(), log.logger());
  ASSERT_TRUE(details.has_value()) << details.error().message();
  EXPECT_EQ(details->Name, "qa-lab");
  EXPECT_EQ(details->Address, kTunnelAddress);
  EXPECT_TRUE(details->HasMTLSCertificates());
  EXPECT_NE(details->CertificateSerial, "");
  EXPECT_GT(details->ExpiresAt, 0);

  // Register's own lines, then registerWithServer's three, then those of SaveCertificates, and
  // last Register's debug line. Any new or reordered log line breaks this list.
  EXPECT_EQ(
      log.Messages(),
      (std::vector<std::string>{
          "Registering tunnel \"qa-lab\"...", "Registration successful!",
          std::string("Server: ") + kTunnelAddress, "Security: mTLS enabled",
          "Saving mTLS certificates", "Saved certificate", "Saved certificate", "Saved certificate",
          "mTLS certificates saved successfully", "mTLS certificates saved to disk"}));
  // The last record is Register's "saved to disk" debug line, which carries the certs_dir field.
  EXPECT_EQ(log.Records().back()["certs_dir"], Config().CertsDir);
  const auto paths = details->GetCertificatePaths(Config().CertsDir);
  // The key file on disk must hold exactly the key the answer carried in memory.
  EXPECT_EQ(testing::ReadFile(paths.Key), details->ClientPrivateKey);

  // The issued pair is one the tunnel connection can use.
  auto tls = client::loadMTLSConfig(*details);
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  EXPECT_EQ(tls->server_name, "tunnel.local");

  // What reached the service: the method, the path, the headers the program sets, the body.
  const auto calls = api_->Calls();
  // Nothing else is sent before the register call, so the service has seen exactly one request.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/api/v2/connect/register");
  EXPECT_EQ(calls[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(calls[0].Header("Content-Type"), "application/json");
  // registerWithServer sets only Content-Type and Authorization, so this header comes from the
  // HTTP client itself.
  EXPECT_EQ(calls[0].Header("Accept-Encoding"), "gzip");
  // Written compactly, with keys in insertion order (ordered_json). osName and osArch come from
  // sys::kOsName and sys::kOsArch, so this literal holds only where those are "linux" and "amd64".
  EXPECT_EQ(calls[0].body,
            R"({"name":"qa-lab","clientInfo":{"clientVersion":"2.1.2","hostname":"build 7",)"
            R"("osName":"linux","osArch":"amd64"}})");
  // Header names are compared in lower case. Any header the client adds beyond these six fails the
  // test.
  const std::set<std::string> allowed = {"host",          "user-agent",      "content-type",
                                         "authorization", "accept-encoding", "content-length"};
  for (const auto& [k, v] : calls[0].headers) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(allowed.count(lower)) << "unexpected header " << k;
  }

  LogCapture dlog;
  // Deregister makes its own client, so a second "verification disabled" or proxy line would
  // appear here if those applied.
  ASSERT_TRUE(Deregister(Config(), Options(), dlog.logger()).has_value());
  EXPECT_EQ(dlog.Messages(),
            (std::vector<std::string>{"Deregistering tunnel", "Tunnel deregistered successfully"}));
  const auto d = api_->Calls().back();
  EXPECT_EQ(d.method, "DELETE");
  for (const auto& [k, v] : d.headers) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The DELETE has no body, so it must also carry no Content-Type.
    EXPECT_TRUE(allowed.count(lower) && lower != "content-type") << "unexpected header " << k;
  }
  // The name is a path segment and the hostname a query value; url::Encode writes the space as
  // "+".
  EXPECT_EQ(d.target, "/api/v2/connect/deregister/name/qa-lab?hostname=build+7");
  EXPECT_EQ(d.hostname, "build 7");
  EXPECT_EQ(d.Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(d.Header("Content-Type"), "");
}

// IsSuccessfulDeregistration accepts only 200 and 204. Any other code fails with the status line's
// code and reason phrase, as in "202 Accepted".
TEST_F(RegistrationService, DeregisterAnswers) {
  const struct {
    int status;
    std::string error;  // empty: success
  } cases[] = {
      {200, ""},
      {204, ""},
      {202, "deregistration failed with status: 202 Accepted"},
      {404, "deregistration failed with status: 404 Not Found"},
  };
  // The service keeps the last behaviour set, so each case sets its own. A fresh LogCapture per
  // case keeps the counts from adding up.
  for (const auto& c : cases) {
    devserver::RegistrationBehaviour b;
    b.deregister_status = c.status;
    api_->SetBehaviour(b);
    LogCapture log;
    auto st = Deregister(Config(), Options(), log.logger());
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.status << ": " << st.error().message();
      EXPECT_EQ(log.Count("Tunnel deregistered successfully"), 1u);
    } else {
      ASSERT_FALSE(st.has_value()) << c.status;
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(log.Count("Tunnel deregistered successfully"), 0u);
    }
  }
}

// The service reads back exactly the name that was registered, whatever it holds; a name that
// went into the URL unescaped would deregister another tunnel ("a?b#c" as "a").
TEST_F(RegistrationService, DeregistersExactlyTheRegisteredName) {
  // Each name next to its expected escaped path segment. "%" becomes "%25", so "x%2F.." cannot be
  // read back as a slash. "?" and "#" are escaped so they cannot end the path, while "=" stays as
  // it is.
  const struct {
    std::string name, target;
  } cases[] = {
      {"qa-lab", "qa-lab"},   {"my tunnel", "my%20tunnel"},
      {"a?b#c", "a%3Fb%23c"}, {"x%2F..", "x%252F.."},
      {"50%", "50%25"},       {"a?hostname=x", "a%3Fhostname=x"},
  };
  for (const auto& c : cases) {
    auto opts = Options();
    opts.TunnelName = c.name;
    LogCapture log;
    ASSERT_TRUE(Deregister(Config(), opts, log.logger()).has_value()) << c.name;
    const auto call = api_->Calls().back();
    EXPECT_EQ(call.target, "/api/v2/connect/deregister/name/" + c.target + "?hostname=build+7");
    // call.name is the name after the service decoded it, which must equal the name that was
    // registered.
    EXPECT_EQ(call.name, c.name);
    EXPECT_EQ(call.hostname, "build 7") << c.name;
  }
}

// A service that answers the register call with `status` and `body`; the default empty body gives
// an answer with no body.
devserver::RegistrationBehaviour Failing(int status, std::string body = "") {
  devserver::RegistrationBehaviour b;
  b.register_status = status;
  b.register_body = std::move(body);
  return b;
}

// All cases pass through parseHTTPError. An error field that is present and non-empty gives
// "registration failed: ...". An empty error, no body or non-JSON text quotes the raw body
// instead. 201 counts as a failure because only 200 is a success.
TEST_F(RegistrationService, RegisterFailures) {
  const struct {
    std::string what;
    devserver::RegistrationBehaviour behaviour;
    std::string key;
    std::string error;
  } cases[] = {
      {"wrong key", {}, "wrong", "registration failed: invalid API key"},
      {"401 without body", Failing(401), kKey, "request failed with status 401: "},
      {"401 with empty error", Failing(401, R"({"error":""})"), kKey,
       R"(request failed with status 401: {"error":""})"},
      {"403 HTML", Failing(403, "<html><b>denied</b></html>"), kKey,
       "request failed with status 403: <html><b>denied</b></html>"},
      {"201 with error", Failing(201, R"({"error":"quota exceeded"})"), kKey,
       "registration failed: quota exceeded"},
  };
  for (const auto& c : cases) {
    api_->SetBehaviour(c.behaviour);
    auto opts = Options();
    opts.AuthToken = c.key;
    LogCapture log;
    auto d = Register(Config(), opts, log.logger());
    ASSERT_FALSE(d.has_value()) << c.what;
    EXPECT_EQ(d.error().message(), c.error) << c.what;
    EXPECT_EQ(log.Count("Registration successful!"), 0u) << c.what;
  }
  // Every case fails before SaveCertificates, so the certificates folder is never created.
  EXPECT_FALSE(sys::Exists(Config().CertsDir));
}

// registerWithServer succeeds and logs its three lines before Register checks for certificates. So
// "Registration successful!" appears even though the call fails, and nothing is saved.
TEST_F(RegistrationService, SuccessWithoutCertificatesFails) {
  devserver::RegistrationBehaviour b;
  b.omit_certificates = true;
  api_->SetBehaviour(b);
  LogCapture log;
  auto d = Register(Config(), Options(), log.logger());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "registration failed: server did not provide mTLS certificates");
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "Registering tunnel \"qa-lab\"...", "Registration successful!",
                std::string("Server: ") + kTunnelAddress, "Security: mTLS enabled"}));
  EXPECT_FALSE(sys::Exists(Config().CertsDir));
}

// The answer's name replaces the requested one in the details and names the stored files.
// Deregister still sends options.TunnelName.
TEST_F(RegistrationService, ReturnedNameNamesFilesButNotTheDeregistration) {
  devserver::RegistrationBehaviour b;
  b.answer_name = "svc-name";
  api_->SetBehaviour(b);
  LogCapture log;
  auto d = Register(Config(), Options(), log.logger());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Name, "svc-name");
  EXPECT_TRUE(sys::Exists(Config().CertsDir + "/svc-name-client.key"));
  ASSERT_TRUE(Deregister(Config(), Options(), log.logger()).has_value());
  EXPECT_EQ(api_->Calls().back().name, "qa-lab");
}

// A plain file at the folder's path makes SaveCertificates fail. Register only warns, because the
// connection uses the texts in memory.
TEST_F(RegistrationService, StoreFailureLeavesRegistrationSuccessful) {
  testing::WriteFile(Config().CertsDir, "a file where the folder should be");
  LogCapture log;
  auto d = Register(Config(), Options(), log.logger());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(log.Count("Failed to save mTLS certificates to disk"), 1u);
  EXPECT_EQ(log.Count("mTLS certificates saved to disk"), 0u);
  // The warning is the last record, and its error field carries the store's own message.
  const auto warn = log.Records().back();
  EXPECT_EQ(warn["level"], "warn");
  EXPECT_TRUE(warn["error"].get<std::string>().starts_with("failed to create certs directory: "));
}

TEST_F(RegistrationService, UntrustedCertificateRefusedUnlessVerificationDelegated) {
  // With SSL_CERT_FILE unset, the development CA is unknown, so the TLS handshake fails in Do
  // before any answer arrives.
  trust_.emplace("SSL_CERT_FILE", std::nullopt);  // the system's roots only
  LogCapture log;
  auto d = Register(Config(), Options(), log.logger());
  ASSERT_FALSE(d.has_value());
  // The error text names the method as "Post" (and "Delete" below) and quotes the URL ahead of the
  // TLS reason.
  const std::string prefix = "failed to send request: Post \"" + api_->url() +
                             "/api/v2/connect/register\": SSL certificate problem";
  EXPECT_TRUE(d.error().message().starts_with(prefix)) << d.error().message();
  auto st = Deregister(Config(), Options(), log.logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("failed to send request: Delete \""))
      << st.error().message();

  auto opts = Options();
  // With verification delegated, both calls succeed against the untrusted CA. createHTTPClient
  // warns once for each client, and each operation makes one client.
  opts.DelegateSslValidation = true;
  LogCapture relaxed;
  ASSERT_TRUE(Register(Config(), opts, relaxed.logger()).has_value());
  ASSERT_TRUE(Deregister(Config(), opts, relaxed.logger()).has_value());
  // One warning per client made.
  EXPECT_EQ(relaxed.Count("SSL certificate verification disabled for registration requests"), 2u);
}

TEST_F(RegistrationService, ProxyEnvironmentVariablesNeverApply) {
  // A proxy that would refuse everything: using it would fail the calls.
  std::deque<ScopedEnv> env;  // a deque never moves what it holds
  // If any of these variables were used, every call would go to a closed port and fail. Success,
  // together with no proxy log line, shows they are ignored.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.emplace_back(name, "http://127.0.0.1:1");
  }
  LogCapture log;
  ASSERT_TRUE(Register(Config(), Options(), log.logger()).has_value());
  ASSERT_TRUE(Deregister(Config(), Options(), log.logger()).has_value());
  EXPECT_EQ(log.Count("Using HTTP proxy for registration"), 0u);
}

// ---- Through real proxies ----

class RegistrationThroughProxy : public RegistrationService {
 protected:
  // One CA and one instance of each proxy serve the whole suite. They are kept as released raw
  // pointers in static members and deleted in TearDownTestSuite. An ASSERT here only ends this
  // function, which is why SetUp checks the pointers again.
  static void SetUpTestSuite() {
    auto ca = devserver::NewCa("proxy test CA");
    ASSERT_TRUE(ca.has_value());
    proxy_ca_ = new devserver::CertKey(*ca);
    auto cert = devserver::IssueLocalhostServer(*ca);
    ASSERT_TRUE(cert.has_value());
    testing::SquidOptions opts;
    opts.user = kProxyUser;
    opts.password = kProxyPassword;
    opts.tls_cert_pem = cert->cert_pem;
    opts.tls_key_pem = cert->key_pem;
    std::string why;
    squid_ = testing::Squid::Start(opts, &why).release();
    ASSERT_NE(squid_, nullptr) << why;
    tinyproxy_ = testing::Tinyproxy::Start(&why).release();
    ASSERT_NE(tinyproxy_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    delete squid_;
    delete tinyproxy_;
    delete proxy_ca_;
  }
  // A failed suite setup leaves null pointers, and these checks then fail each test on its own.
  void SetUp() override {
    ASSERT_NE(squid_, nullptr);
    ASSERT_NE(tinyproxy_, nullptr);
    // SSL_CERT_FILE already names tmp_/ca.crt, so rewriting that file is enough to add the proxy's
    // CA.
    RegistrationService::SetUp();
    // Trust both the service's CA and the CA of the squid's TLS port.
    testing::WriteFile(tmp_ / "ca.crt", api_->ca().cert_pem + proxy_ca_->cert_pem);
  }

  // A proxy URL carrying the user and password; the default password is the escaped form.
  static std::string SquidURL(const std::string& scheme, int port,
                              const std::string& password = kProxyPasswordEscaped) {
    return scheme + "://" + kProxyUser + ":" + password + "@localhost:" + std::to_string(port);
  }
  // The tunnel request both proxies log for a call to the service: localhost and the service's
  // port.
  std::string ConnectLine() const { return "CONNECT localhost:" + std::to_string(api_->port()); }

  static inline testing::Squid* squid_ = nullptr;
  static inline testing::Tinyproxy* tinyproxy_ = nullptr;
  static inline devserver::CertKey* proxy_ca_ = nullptr;
};

TEST_F(RegistrationThroughProxy, SquidWithBasicAuthentication) {
  // The second scheme is written in capitals and goes to the proxy's TLS port, so the client must
  // accept the scheme whatever its case.
  for (const auto& [scheme, port] : std::vector<std::pair<std::string, int>>{
           {"http", squid_->port()}, {"HTTPS", squid_->tls_port()}}) {
    SCOPED_TRACE(scheme);
    // Only access-log lines written after this point count for this scheme.
    const size_t before = squid_->AccessLog().size();
    LogCapture log;
    auto d = Register(Config(), Options(SquidURL(scheme, port)), log.logger());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_TRUE(Deregister(Config(), Options(SquidURL(scheme, port)), log.logger()).has_value());
    EXPECT_EQ(log.Count("Using HTTP proxy for registration"), 2u);

    // Squid saw both calls as tunnels of the authenticated user. It writes a CONNECT line only
    // when the tunnel has ended, which may be a moment after the call returned.
    std::string access;
    size_t tunnels = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 50 ms for up to 10 s, because squid writes the CONNECT line only after the
    // tunnel has closed.
    do {
      access = squid_->AccessLog().substr(before);
      tunnels = 0;
      for (const auto& line : testing::SplitLines(access)) {
        if (line.find(ConnectLine()) != std::string::npos &&
            line.find(std::string(" ") + kProxyUser + " ") != std::string::npos) {
          ++tunnels;
        }
      }
      if (tunnels >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(tunnels, 2u) << access;
  }
}

TEST_F(RegistrationThroughProxy, Tinyproxy) {
  // An exemption in the environment does not take the user's proxy away.
  ScopedEnv no_proxy("NO_PROXY", "localhost,127.0.0.1");
  ScopedEnv no_proxy_lower("no_proxy", "localhost,127.0.0.1");
  const std::string proxy = tinyproxy_->Url();
  LogCapture log;
  ASSERT_TRUE(Register(Config(), Options(proxy), log.logger()).has_value());
  ASSERT_TRUE(Deregister(Config(), Options(proxy), log.logger()).has_value());
  size_t tunnels = 0;
  for (const auto& line : testing::SplitLines(tinyproxy_->Log())) {
    // Tinyproxy has no authentication, so any line with the CONNECT target counts.
    tunnels += line.find(ConnectLine()) != std::string::npos;
  }
  EXPECT_EQ(tunnels, 2u) << tinyproxy_->Log();
}

TEST_F(RegistrationThroughProxy, ProxyRefusesWrongCredentials) {
  LogCapture log;
  // The wrong password ("wrong%21") is refused with 407. The error must report the 407 without
  // quoting any part of the password.
  auto d = Register(Config(), Options(SquidURL("http", squid_->port(), "wrong%21")), log.logger());
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().message().starts_with("failed to send request: ")) << d.error().message();
  EXPECT_NE(d.error().message().find("407"), std::string::npos) << d.error().message();
  EXPECT_EQ(d.error().message().find("wrong"), std::string::npos);
  // Without credentials at all.
  auto bare = Register(Config(), Options("http://localhost:" + std::to_string(squid_->port())),
                       log.logger());
  ASSERT_FALSE(bare.has_value());
  EXPECT_NE(bare.error().message().find("407"), std::string::npos) << bare.error().message();
}

TEST_F(RegistrationThroughProxy, CredentialsNeverReachTheLogs) {
  const std::string log_file = tmp_ / "tunnel-qa-lab.log";
  // The application's real logger, with debug output on both the console and the file, so every
  // line the calls write reaches both.
  auto logger = logging::NewMultiLogger(log_file, /*console_debug=*/true, /*file_debug=*/true);
  ASSERT_TRUE(logger.has_value()) << logger.error().message();
  const std::string proxy = SquidURL("http", squid_->port());

  ::testing::internal::CaptureStdout();
  auto d = Register(Config(), Options(proxy), **logger);
  // Both calls must succeed through the proxy while stdout is captured.
  auto st = Deregister(Config(), Options(proxy), **logger);
  // A refused call logs nothing itself, but its error is what the application logs.
  auto refused =
      Register(Config(), Options(SquidURL("http", squid_->port(), "an0ther%3Ap%40ss")), **logger);
  (*logger)->Error("Registration failed", {logging::Err(refused.error())});
  (*logger)->Sync();
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(st.has_value()) << st.error().message();

  const std::string file = testing::ReadFile(log_file).value_or("");
  for (const std::string& out : {console, file}) {
    EXPECT_NE(out.find("Using HTTP proxy for registration"), std::string::npos);
    // The proxy appears with its user and a masked password.
    EXPECT_NE(out.find("alice:***@localhost"), std::string::npos) << out;
    // Neither password may appear in any form: the raw text, the second password, or the escaped
    // text.
    for (const char* secret : {"s3cr3t", "an0ther", kProxyPasswordEscaped}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
    }
  }
}

// ---- A scripted peer over plain HTTP ----

config::Config PeerConfig(const ScriptedPeer& peer, const testing::TempDir& tmp) {
  // The hostname has no space, so the expected request line below has no "+".
  config::Config c;
  c.Version = "2.1.2";
  c.CloudURL = peer.Url();
  c.ClientHostName = "build-7";
  c.CertsDir = tmp / "certs";
  return c;
}

cli::Options PeerOptions() {
  cli::Options o;
  o.AuthToken = kKey;
  o.TunnelName = "qa-lab";
  return o;
}

TEST(RegistrationScriptedPeer, StatusTextIsTheReasonPhraseAsSent) {
  // The peer gives these answers in order, one for each Deregister call. The status text keeps the
  // reason phrase exactly as sent; a status line without one gives the bare code.
  ScriptedPeer peer({"HTTP/1.1 202 Queued For Removal\r\nContent-Length: 0\r\n\r\n",
                     "HTTP/1.0 299\r\n\r\n",
                     "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"});
  testing::TempDir tmp;
  LogCapture log;
  auto st = Deregister(PeerConfig(peer, tmp), PeerOptions(), log.logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "deregistration failed with status: 202 Queued For Removal");
  st = Deregister(PeerConfig(peer, tmp), PeerOptions(), log.logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "deregistration failed with status: 299");
  // Redirects are answers, not followed.
  st = Deregister(PeerConfig(peer, tmp), PeerOptions(), log.logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "deregistration failed with status: 302 Found");
  // Three calls and three requests: a 302 is reported as it is, not followed to another request.
  EXPECT_EQ(peer.Requests().size(), 3u);
  EXPECT_TRUE(peer.Requests()[0].starts_with(
      "DELETE /api/v2/connect/deregister/name/qa-lab?hostname=build-7 HTTP/1.1\r\n"));
}

// The deregistration's body is never read, so a slow one must not hold the shutdown.
TEST(RegistrationScriptedPeer, DeregistrationEndsWithTheAnswersHead) {
  // The head promises 1000 bytes, but the peer sends only a few and holds the connection open.
  // Only a call that ignores the body returns before the 20 s limit.
  ScriptedPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe rest comes later"},
                    ScriptedPeer::Then::kHoldOpen);
  testing::TempDir tmp;
  LogCapture log;
  HTTPClientSettings patient;
  patient.timeout = std::chrono::seconds(20);
  const auto start = std::chrono::steady_clock::now();
  auto st = Deregister(PeerConfig(peer, tmp), PeerOptions(), log.logger(), patient);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(log.Count("Tunnel deregistered successfully"), 1u);
}

TEST(RegistrationScriptedPeer, BrokenAnswers) {
  // First, a complete body that is not JSON. Second, a body cut short of its length, which sets
  // body_error. Third, complete JSON that ParseTunnelServerDetails still refuses.
  ScriptedPeer peer({
      "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nnot json",
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"name\":",
      "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n{\"expiresAt\":\"1767225600000\"}",
  });
  testing::TempDir tmp;
  const auto cfg = PeerConfig(peer, tmp);
  const std::string url = "\"" + peer.Url() + "/api/v2/connect/register\"";
  // The cut body fails while it is read, so its error names the method and URL. The other two fail
  // while the body is parsed.
  const std::string prefixes[] = {
      "failed to parse response: ", "failed to read response: Post " + url + ": ",
      "failed to parse response: "};
  for (const auto& prefix : prefixes) {
    LogCapture log;
    auto d = Register(cfg, PeerOptions(), log.logger());
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().message().starts_with(prefix)) << d.error().message();
    EXPECT_EQ(log.Count("Registration successful!"), 0u);
  }
}

// A registration answer carries the private key: cut short, or with a status other than 200, it
// becomes an error that says what went wrong and quotes none of it.
TEST(RegistrationScriptedPeer, AnAnswerWithTheKeyIsNeverQuoted) {
  const std::string key =
      "-----BEGIN PRIVATE "
      "KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDf4k3-s3cr3t\n"
      "-----END PRIVATE KEY-----\n";
  const std::string body = json{
      {"name", "qa-lab"},
      {"address", "tunnel.example:443"},
      {"clientCertificate", "CERT"},
      {"clientPrivateKey", key},
      {"caCertificate", "CA"}}.dump();
  // Cutting the body inside the key's value makes the parser run out of input there.
  // DescribeInvalidJson then reports the byte as the body's size, which is `cut`, in the value of
  // clientPrivateKey.
  const size_t cut = body.find("f4k3-s3cr3t");
  auto answer = [](std::string_view status, std::string_view content) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\n{}", status, content.size(),
                       content);
  };
  // The 201 answer has no "error" key, so parseHTTPError falls through. CarriesPrivateKey finds
  // the key, and the body is described by its size only.
  ScriptedPeer peer({answer("200 OK", body.substr(0, cut)), answer("201 Created", body)});
  testing::TempDir tmp;
  const std::string want[] = {
      fmt::format("failed to parse response: invalid JSON at byte {}: unexpected end of input, in "
                  "the value of \"clientPrivateKey\"",
                  cut),
      fmt::format("request failed with status 201: (a body of {} bytes that carries a private "
                  "key, not shown)",
                  body.size()),
  };
  for (const std::string& w : want) {
    LogCapture log;
    auto d = Register(PeerConfig(peer, tmp), PeerOptions(), log.logger());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), w);
    // Both the returned error and everything logged must be free of the key.
    for (const std::string& text : {d.error().message(), log.Text()}) {
      EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
      EXPECT_EQ(text.find("MIIEvQ"), std::string::npos);
    }
  }
}

TEST(RegistrationScriptedPeer, TimeLimitCoversTheWholeExchange) {
  // The peer accepts the connection and never answers. Only the 300 ms limit can end the call,
  // well before 5 s.
  ScriptedPeer peer({std::nullopt});  // accepts and never answers
  testing::TempDir tmp;
  LogCapture log;
  HTTPClientSettings quick;
  quick.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto d = Register(PeerConfig(peer, tmp), PeerOptions(), log.logger(), quick);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().message().starts_with("failed to send request: Post \""))
      << d.error().message();
  // The time limit's error comes from Do, so it carries the method and URL ahead of "timed out".
  EXPECT_NE(d.error().message().find("timed out"), std::string::npos) << d.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A stop must not wait for the time limit: a cancelled request ends at once, in any of its
// steps (here, waiting for an answer that never comes).
TEST(RegistrationScriptedPeer, ACancelledRequestEndsAtOnce) {
  ScriptedPeer peer({std::nullopt});
  testing::TempDir tmp;
  LogCapture log;
  tasks::Event stop;
  HTTPClientSettings patient;
  patient.timeout = std::chrono::seconds(60);
  patient.cancel = &stop;
  std::chrono::steady_clock::time_point cancelled;
  // Stop is set only once the peer has the request, so the cancel hits the wait for the answer.
  // The time is measured from that moment, against a 60 s limit.
  std::thread canceller([&] {
    testing::WaitUntil([&] { return !peer.Requests().empty(); });
    cancelled = std::chrono::steady_clock::now();
    stop.Set();
  });
  auto d = Register(PeerConfig(peer, tmp), PeerOptions(), log.logger(), patient);
  const auto took = std::chrono::steady_clock::now() - cancelled;
  canceller.join();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "failed to send request: Post \"" + peer.Url() +
                                     "/api/v2/connect/register\": request cancelled");
  // Cancellation is checked every kCancelCheckPeriod, so the call ends far inside a second.
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST(RegistrationScriptedPeer, KeyCannotAddHeaderLines) {
  // The peer has no answers to give. The request must fail before anything is sent, since the CR
  // LF in the token would start a new header line.
  ScriptedPeer peer({});
  testing::TempDir tmp;
  auto opts = PeerOptions();
  opts.AuthToken = "k3y\r\nX-Injected: 1";
  LogCapture log;
  auto d = Register(PeerConfig(peer, tmp), opts, log.logger());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "failed to send request: Post \"" + peer.Url() +
                                     "/api/v2/connect/register\": invalid header field value "
                                     "for \"Authorization\"");
  // The peer received nothing at all.
  EXPECT_TRUE(peer.Requests().empty());
}

TEST(RegistrationScriptedPeer, ProxyCredentialsGoWithTheFirstConnect) {
  const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  // Each CONNECT gets a 403, so every Register fails. Only the single request the proxy saw is
  // checked.
  ScriptedPeer proxy({refusal, refusal, refusal, refusal});
  testing::TempDir tmp;
  config::Config cfg;
  // The service host is never reached; only the CONNECT line names it.
  cfg.CloudURL = "https://cloud.example:8443";
  cfg.CertsDir = tmp / "certs";
  const std::string host = proxy.Address();
  const struct {
    std::string proxy, authorization;  // empty: no header
  } cases[] = {
      {"http://alice:pa%3Ass@" + host, "Proxy-Authorization: Basic YWxpY2U6cGE6c3M=\r\n"},
      {"http://alice@" + host, "Proxy-Authorization: Basic YWxpY2U6\r\n"},  // "alice:"
      {"http://:pw@" + host, "Proxy-Authorization: Basic OnB3\r\n"},        // ":pw"
      {"http://" + host, ""},
  };
  // Each case must add exactly one request. Credentials therefore go with the first CONNECT,
  // without waiting for a 407 challenge.
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto opts = PeerOptions();
    opts.Proxy = cases[i].proxy;
    LogCapture log;
    EXPECT_FALSE(Register(cfg, opts, log.logger()).has_value());
    ASSERT_EQ(proxy.Requests().size(), i + 1);
    const std::string req = proxy.Requests()[i];
    EXPECT_TRUE(req.starts_with("CONNECT cloud.example:8443 HTTP/1.1\r\n")) << req;
    if (cases[i].authorization.empty()) {
      EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos) << req;
    } else {
      EXPECT_NE(req.find(cases[i].authorization), std::string::npos) << req;
    }
  }
}

// A "%zz" escape fails url::Parse in registerWithServer before any client call. A base without a
// scheme parses, but Do then refuses its scheme.
TEST(RegistrationScriptedPeer, UnusableBaseURL) {
  testing::TempDir tmp;
  config::Config cfg;
  cfg.CertsDir = tmp / "certs";
  LogCapture log;
  for (const auto& [base, error] : std::vector<std::pair<std::string, std::string>>{
           {"https://cloud.example/%zz",
            "failed to create request: parse \"https://cloud.example/%zz/api/v2/connect/"
            "register\": invalid URL escape \"%zz\""},
           {"cloud.example:8443",
            "failed to send request: Post \"cloud.example:8443/api/v2/connect/register\": "
            "unsupported protocol scheme \"cloud.example\""},
       }) {
    cfg.CloudURL = base;
    auto d = Register(cfg, PeerOptions(), log.logger());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), error);
  }
  // Deregister fails one step earlier, in buildDeregisterURL, so its error has a different prefix.
  cfg.CloudURL = "https://cloud.example/%zz";
  auto st = Deregister(cfg, PeerOptions(), log.logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("failed to build URL: parse "))
      << st.error().message();
}

}  // namespace
}  // namespace velthorin::registration

// Real traffic through the tunnel: remote clients (curl, openssl) connect to the development
// server's front ports, the tunnel client relays to origins on this machine, and every byte is
// checked. Over mutual TLS with the certificates of a registration, and in local-server mode.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"
#include "client/internal/client/client_test_util.h"
#include "client/internal/registration/registration.h"
#include "pkg/net/net.h"
#include "pkg/sys/sys.h"
#include "tests/support/fault_relay.h"
#include "tests/support/origin.h"
#include "tests/support/test_support.h"
#include "tools/devserver/registration_api.h"
#include "tools/devserver/server.h"
#include "tools/devserver/testcerts.h"

namespace velthorin::client {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::WaitUntil;
using testutil::ClientSetup;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The large body of the transfer tests; sanitizer builds run many times slower.
constexpr uint64_t kLargeBody = kSanitized ? 64ull << 20 : 1ull << 30;
constexpr uint64_t kSmallBody = 1000;

// One CA for the whole process: origins' certificates come from it and the tunnel client
// trusts it through SSL_CERT_FILE, which the TLS context reads once per process.
struct Pki : testutil::TestPki {
  testing::TempDir dir;
  std::string ca_file = dir / "ca.crt";
  Pki() {
    testing::WriteFile(ca_file, ca.cert_pem);
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  }
};
Pki& SharedPki() {
  static Pki* pki = new Pki();
  return *pki;
}

enum class Mode { kMutualTls, kLocal };

// The development server with its front ports, and a tunnel client serving them.
class Tunnel {
 public:
  // `split_first_bytes`: the development server's switch of that name.
  explicit Tunnel(Mode mode, bool delegate_ssl_validation = false,
                  std::size_t split_first_bytes = 0) {
    Pki& pki = SharedPki();
    devserver::Options o;
    o.logger = server_logs_.shared();
    o.split_first_bytes = split_first_bytes;
    if (mode == Mode::kMutualTls) o.tls = pki.ServerTls();
    auto server = devserver::Server::Start(std::move(o));
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);

    setup_.options->DelegateSslValidation = delegate_ssl_validation;
    if (mode == Mode::kMutualTls) {
      // The registration service issues the client certificate from the same CA.
      devserver::RegistrationAPIOptions api;
      api.api_key = "traffic-key";
      api.tunnel_address = "localhost:" + std::to_string(server_->grpc_port());
      api.ca = pki.ca;
      auto rest = devserver::RegistrationAPI::Start(std::move(api));
      EXPECT_TRUE(rest) << rest.error().message();
      setup_.config->CloudURL = (*rest)->url();
      setup_.config->CertsDir = certs_ / "certs";
      setup_.options->AuthToken = "traffic-key";
      auto details = registration::Register(*setup_.config, *setup_.options, client_logs_.logger());
      EXPECT_TRUE(details) << details.error().message();
      *setup_.details = *details;
      rest_ = std::move(*rest);
    } else {
      setup_.options->LocalServer = true;
      setup_.details->Address = server_->grpc_target();
    }
    client_ = setup_.Make(client_logs_.shared());
    EXPECT_TRUE(client_->Connect());
    EXPECT_TRUE(client_->StartControlStream());
    EXPECT_TRUE(WaitUntil([&] { return !server_->GetStats().tunnels.empty(); }));
  }
  ~Tunnel() {
    client_->Close();
    server_->Stop();
  }

  std::string HttpProxy() const {
    return "http://127.0.0.1:" + std::to_string(server_->http_port());
  }
  std::string Socks() const { return "127.0.0.1:" + std::to_string(server_->socks_port()); }
  int TlsPort() const { return server_->tls_port(); }
  TunnelClient& client() { return *client_; }
  std::shared_ptr<TunnelClient> shared_client() { return client_; }
  // Another client of the same registration, with the same logger.
  std::shared_ptr<TunnelClient> NewClient() { return setup_.Make(client_logs_.shared()); }
  devserver::Server& server() { return *server_; }
  const LogCapture& client_logs() const { return client_logs_; }

 private:
  testing::TempDir certs_;
  LogCapture server_logs_, client_logs_;
  std::unique_ptr<devserver::Server> server_;
  std::unique_ptr<devserver::RegistrationAPI> rest_;
  ClientSetup setup_;
  std::shared_ptr<TunnelClient> client_;
};

testing::ProcessResult RunTool(std::vector<std::string> argv,
                               std::chrono::milliseconds timeout = 300s, std::string input = "") {
  testing::ProcessOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.timeout = timeout;
  o.input = std::move(input);
  return testing::RunProcess(argv, o);
}

// How curl reaches the origin through one of the fronts.
struct Front {
  std::string name;
  std::function<std::vector<std::string>(Tunnel&)> curl_args;
  std::string host;  // the origin's host as the URL names it
};

std::vector<Front> Fronts() {
  return {
      {"HTTP proxy",
       [](Tunnel& t) {
         return std::vector<std::string>{"-x", t.HttpProxy()};
       },
       "127.0.0.1"},
      {"CONNECT",
       [](Tunnel& t) {
         return std::vector<std::string>{"-p", "-x", t.HttpProxy()};
       },
       "127.0.0.1"},
      // The name is resolved by the tunnel client.
      {"SOCKS5",
       [](Tunnel& t) {
         return std::vector<std::string>{"--socks5-hostname", t.Socks()};
       },
       "localhost"},
  };
}

class TrafficTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { SharedPki(); }
};

TEST_P(TrafficTest, EveryFrontCarriesDownloadsAndUploadsByteForByte) {
  Tunnel tunnel(GetParam());
  auto origin = testing::Origin::Start({});
  ASSERT_TRUE(origin) << origin.error().message();
  const int port = (*origin)->port();
  testing::TempDir tmp;
  const std::string upload = tmp / "upload.bin";
  ASSERT_TRUE(testing::WritePatternFile(upload, kLargeBody));
  const std::string large_sha = testing::PatternSha256(kLargeBody);
  // Download rates for the record (not asserted): straight from the origin, then per front.
  auto rate = [](std::chrono::steady_clock::duration took) {
    return static_cast<double>(kLargeBody) / 1e6 / std::chrono::duration<double>(took).count();
  };
  auto start = std::chrono::steady_clock::now();
  auto direct = RunTool({"/usr/bin/curl", "-sS", "--fail", "-o", "/dev/null",
                         fmt::format("http://127.0.0.1:{}/bytes/{}", port, kLargeBody)});
  ASSERT_EQ(direct.status, 0) << direct.err;
  std::cout << fmt::format("[ figures  ] direct download: {:.0f} MB/s\n",
                           rate(std::chrono::steady_clock::now() - start));

  for (const Front& front : Fronts()) {
    SCOPED_TRACE(front.name);
    const std::string base = fmt::format("http://{}:{}", front.host, port);
    std::vector<std::string> curl = {"/usr/bin/curl", "-sS", "--fail"};
    for (auto& a : front.curl_args(tunnel)) curl.push_back(a);

    auto page = RunTool([&] {
      auto a = curl;
      a.push_back(base + "/");
      return a;
    }());
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.out, testing::kOriginPage);

    for (uint64_t size : {kSmallBody, kLargeBody}) {
      SCOPED_TRACE(size);
      const std::string out = tmp / "download.bin";
      start = std::chrono::steady_clock::now();
      auto down = RunTool([&] {
        auto a = curl;
        for (const auto& x : {"-o", out.c_str()}) a.push_back(x);
        a.push_back(fmt::format("{}/bytes/{}", base, size));
        return a;
      }());
      ASSERT_EQ(down.status, 0) << down.err;
      if (size == kLargeBody) {
        std::cout << fmt::format("[ figures  ] download through the {} front: {:.0f} MB/s\n",
                                 front.name, rate(std::chrono::steady_clock::now() - start));
      }
      auto sha = testing::FileSha256(out);
      ASSERT_TRUE(sha);
      EXPECT_EQ(*sha, size == kLargeBody ? large_sha : testing::PatternSha256(size));

      const std::string body = size == kLargeBody ? upload : tmp / "small.bin";
      if (size != kLargeBody) {
        ASSERT_TRUE(testing::WritePatternFile(body, size));
      }
      auto up = RunTool([&] {
        auto a = curl;
        for (const auto& x : {"-T", body.c_str()}) a.push_back(x);
        a.push_back(base + "/digest");
        return a;
      }());
      ASSERT_EQ(up.status, 0) << up.err;
      EXPECT_EQ(up.out,
                fmt::format("{} {}\n",
                            size == kLargeBody ? large_sha : testing::PatternSha256(size), size));
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return tunnel.client().ActiveProxyConns() == 0; }));
}

// The TLS pass-through port hands the remote client's own TLS to the destination that its
// ClientHello names; the server name carries the origin's port here.
TEST_P(TrafficTest, TlsPassThroughReachesTheOriginThatTheServerNameNames) {
  Tunnel tunnel(GetParam());
  Pki& pki = SharedPki();
  auto origin =
      testing::Origin::Start({.cert_pem = pki.server.cert_pem, .key_pem = pki.server.key_pem});
  ASSERT_TRUE(origin) << origin.error().message();
  for (uint64_t size : {kSmallBody, uint64_t{8} << 20}) {
    SCOPED_TRACE(size);
    auto got =
        RunTool({"/usr/bin/openssl", "s_client", "-quiet", "-connect",
                 fmt::format("127.0.0.1:{}", tunnel.TlsPort()), "-servername",
                 fmt::format("localhost:{}", (*origin)->port()), "-CAfile", pki.ca_file,
                 "-verify_return_error"},
                300s, fmt::format("GET /bytes/{} HTTP/1.1\r\nHost: localhost\r\n\r\n", size));
    ASSERT_EQ(got.status, 0) << got.err;
    size_t head = got.out.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << got.out.substr(0, 200);
    EXPECT_EQ(testing::Sha256(std::string_view(got.out).substr(head + 4)),
              testing::PatternSha256(size));
  }
}

// Openings that reached the server in pieces come to the tunnel client in two DATA frames: the
// first holding only 5 bytes of a request head, a SOCKS5 request or a ClientHello. Every front
// still reaches its origin, also with a ClientHello as large as today's browsers send (1.7 KB
// and more, padded here with a long ALPN list).
TEST(SplitFirstBytesTest, EveryFrontReachesItsOriginWhenTheOpeningComesInTwoFrames) {
  Pki& pki = SharedPki();
  Tunnel tunnel(Mode::kLocal, /*delegate_ssl_validation=*/false, /*split_first_bytes=*/5);
  auto origin = testing::Origin::Start({});
  ASSERT_TRUE(origin) << origin.error().message();
  for (const Front& front : Fronts()) {
    SCOPED_TRACE(front.name);
    std::vector<std::string> curl = {"/usr/bin/curl", "-sS", "--fail"};
    for (auto& a : front.curl_args(tunnel)) curl.push_back(a);
    curl.push_back(fmt::format("http://{}:{}/", front.host, (*origin)->port()));
    auto page = RunTool(curl, 60s);
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.out, testing::kOriginPage);
  }

  auto tls_origin =
      testing::Origin::Start({.cert_pem = pki.server.cert_pem, .key_pem = pki.server.key_pem});
  ASSERT_TRUE(tls_origin) << tls_origin.error().message();
  std::string alpn = "http/1.1";
  for (char c = 'a'; c < 'i'; ++c) alpn += "," + std::string(200, c);
  auto got = RunTool({"/usr/bin/openssl", "s_client", "-quiet", "-connect",
                      fmt::format("127.0.0.1:{}", tunnel.TlsPort()), "-servername",
                      fmt::format("localhost:{}", (*tls_origin)->port()), "-alpn", alpn, "-CAfile",
                      pki.ca_file, "-verify_return_error"},
                     60s, "GET /bytes/1000 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(got.status, 0) << got.err;
  size_t head = got.out.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got.out.substr(0, 200);
  EXPECT_EQ(testing::Sha256(std::string_view(got.out).substr(head + 4)),
            testing::PatternSha256(1000));
  auto hello = tunnel.client_logs().With("Parsing TLS ClientHello for SNI");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_GT(hello[0]["data_len"].get<int>(), 1700);
  EXPECT_EQ(tunnel.client_logs().Count("Failed to parse destination"), 0u);
  EXPECT_EQ(tunnel.client_logs().Count("Waiting for the rest of the first bytes"), 4u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TrafficTest, ::testing::Values(Mode::kMutualTls, Mode::kLocal),
                         [](const auto& info) {
                           return info.param == Mode::kMutualTls ? "MutualTls" : "LocalServer";
                         });

// A loopback address where an origin can listen on port 443 (which needs root), different for
// every test process so that parallel tests do not collide.
std::unique_ptr<testing::Origin> OriginOn443(const devserver::CertKey& ca, std::string* host) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    *host = fmt::format("127.0.{}.{}", 1 + (::getpid() + attempt) % 250,
                        2 + (::getpid() / 250 + attempt) % 250);
    // A certificate for the address itself, which is what the client checks.
    auto cert =
        devserver::Issue(ca, {.common_name = *host, .dns_names = {}, .ip_addresses = {*host}});
    if (!cert) return nullptr;
    auto origin = testing::Origin::Start(
        {.cert_pem = cert->cert_pem, .key_pem = cert->key_pem, .host = *host, .port = 443});
    if (origin) return std::move(*origin);
  }
  return nullptr;
}

// A new client takes the tunnel over (a full reconnection, a renewed certificate) while a
// transfer runs on the old one: the old client's control stream ends without a word, new
// connections go to the new client, and the transfer finishes on the old connection, which is
// closed once it has; unless it outlasts the drain limit, which then cuts it.
TEST(HandOverTest, TransfersOnTheOldClientRunOnWithinTheDrainLimit) {
  constexpr const char* kDrainCut =
      "Closing a replaced tunnel connection with proxied connections still open";
  auto origin = testing::Origin::Start({});
  ASSERT_TRUE(origin) << origin.error().message();
  // The destination sends slowly, so that the transfer is still under way on the old client.
  constexpr uint64_t kRate = 4'000'000;
  auto slow = testing::FaultRelay::Start("127.0.0.1", (*origin)->port());
  ASSERT_TRUE(slow) << slow.error().message();
  (*slow)->SetBandwidth(kRate);
  const struct {
    std::string what;
    std::chrono::milliseconds drain_limit;
    uint64_t body;
    bool transfer_completes;
  } cases[] = {
      {"within the limit", 10min, 2 * kRate, true},
      {"beyond the limit", 300ms, 100 * kRate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tunnel tunnel(Mode::kLocal);
    auto old = tunnel.shared_client();
    testing::ProcessResult transfer;
    std::thread download([&] {
      transfer = RunTool({"/usr/bin/curl", "-sS", "--fail", "-x", tunnel.HttpProxy(),
                          fmt::format("http://127.0.0.1:{}/bytes/{}", (*slow)->port(), c.body)});
    });
    ASSERT_TRUE(WaitUntil([&] { return old->ActiveProxyConns() == 1; }));

    auto fresh = tunnel.NewClient();
    ASSERT_TRUE(fresh->Connect());
    old->SetBeingReplaced(true);
    ASSERT_TRUE(fresh->StartControlStream());
    old->Retire(c.drain_limit);
    EXPECT_EQ(old->ActiveProxyConns(), 1);  // still under way on the old client
    ASSERT_TRUE(WaitUntil([&] {
      return tunnel.server().GetStats().tunnels.size() == 1 &&
             tunnel.client_logs().Count("Control stream established") == 2;
    }));
    auto page = RunTool({"/usr/bin/curl", "-sS", "--fail", "-x", tunnel.HttpProxy(),
                         fmt::format("http://127.0.0.1:{}/", (*origin)->port())});
    EXPECT_EQ(page.out, testing::kOriginPage) << page.err;
    EXPECT_EQ(fresh->TotalProxyConns(), 1);

    download.join();
    if (c.transfer_completes) {
      EXPECT_EQ(transfer.status, 0) << transfer.err;
      EXPECT_EQ(testing::Sha256(transfer.out), testing::PatternSha256(c.body));
      EXPECT_EQ(tunnel.client_logs().Count(kDrainCut), 0u);
    } else {
      EXPECT_NE(transfer.status, 0);
      EXPECT_EQ(tunnel.client_logs().Count(kDrainCut), 1u);
    }
    EXPECT_TRUE(WaitUntil([&] { return old->IsClosed(); }));
    EXPECT_EQ(old->TotalProxyConns(), 1);
    EXPECT_TRUE(fresh->IsControlStreamActive());
    EXPECT_FALSE(old->IsControlStreamActive());
    // The server ended the old stream for the new one: expected, so neither reported nor
    // recovered.
    for (const char* quiet :
         {"Another client has taken over the tunnel name: give each client its own --tunnel-name",
          "Control stream disconnected, attempting to reconnect...",
          "Error receiving control message, attempting reconnection", "Failed to send heartbeat"}) {
      EXPECT_EQ(tunnel.client_logs().Count(quiet), 0u) << quiet;
    }
    fresh->Close();
  }
}

TEST(TrafficTlsTest, HttpToPort443IsEncryptedAgainAndVerified) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening on port 443 needs root";
  Pki& pki = SharedPki();
  // The option that turns off verification of the tunnel server leaves this one alone.
  Tunnel tunnel(Mode::kLocal, /*delegate_ssl_validation=*/true);
  std::string trusted_host, untrusted_host;
  auto trusted = OriginOn443(pki.ca, &trusted_host);
  ASSERT_TRUE(trusted);
  auto other_ca = *devserver::NewCa("an unknown CA");
  auto untrusted = OriginOn443(other_ca, &untrusted_host);
  ASSERT_TRUE(untrusted);

  auto ok = RunTool({"/usr/bin/curl", "-sS", "--fail", "-x", tunnel.HttpProxy(),
                     fmt::format("http://{}:443/bytes/{}", trusted_host, 100000)});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(testing::Sha256(ok.out), testing::PatternSha256(100000));
  EXPECT_EQ(trusted->requests(), 1u);
  EXPECT_EQ(tunnel.client_logs().Count("TLS connection established for MITM request"), 1u);

  // The error frame carries the TLS library's reason; the development server shows it to the
  // remote client in its 502 answer.
  auto refused = RunTool({"/usr/bin/curl", "-sS", "-x", tunnel.HttpProxy(),
                          fmt::format("http://{}:443/", untrusted_host)});
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.out.find(fmt::format("tls handshake with {}:443: certificate verify failed",
                                         untrusted_host)),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(untrusted->requests(), 0u);
  auto failed = tunnel.client_logs().With("Failed to establish TLS to destination");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
}

}  // namespace
}  // namespace velthorin::client

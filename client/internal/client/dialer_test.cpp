// The destinations' dialer through a real squid: TLS to the destination runs inside the CONNECT
// tunnel, and plain destinations read what came in behind the proxy's answer first.
#include "client/internal/client/dialer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include <fmt/format.h>

#include "pkg/net/net.h"
#include "tests/support/log_capture.h"
#include "tests/support/origin.h"
#include "tests/support/squid.h"
#include "tests/support/test_support.h"
#include "tools/devserver/testcerts.h"

namespace velthorin::client {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(Destination& d) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = d.Read(buf, net::DeadlineAfter(20s), {});
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

class DialerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The TLS context reads the trusted roots once per process: before any dial.
    ca_ = new devserver::CertKey(*devserver::NewCa("dialer test CA"));
    dir_ = new testing::TempDir();
    testing::WriteFile(*dir_ / "ca.crt", ca_->cert_pem);
    ::setenv("SSL_CERT_FILE", (*dir_ / "ca.crt").c_str(), 1);
  }
  static devserver::CertKey* ca_;
  static testing::TempDir* dir_;
};
devserver::CertKey* DialerTest::ca_ = nullptr;
testing::TempDir* DialerTest::dir_ = nullptr;

TEST_F(DialerTest, TlsRunsInsideTheProxysTunnel) {
  auto cert = devserver::IssueLocalhostServer(*ca_);
  ASSERT_TRUE(cert);
  auto origin = testing::Origin::Start({.cert_pem = cert->cert_pem, .key_pem = cert->key_pem});
  ASSERT_TRUE(origin);
  std::string error;
  auto squid = testing::Squid::Start({}, &error);
  ASSERT_TRUE(squid) << error;

  testing::LogCapture log;
  cli::Options options;
  options.DestinationProxy = squid->Url();
  auto dialer = DestinationDialer::New(options, log.shared());
  ASSERT_TRUE(dialer) << dialer.error().message();
  const std::string dest = fmt::format("127.0.0.1:{}", (*origin)->port());
  auto admission = (*dialer)->Admit(dest);
  ASSERT_TRUE(admission);
  auto conn = (*dialer)->Dial(dest, /*tls=*/true, *admission, 20s);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Write("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_NE(ReadAll(**conn).find(testing::kOriginPage), std::string::npos);
  (*conn)->Close();
  // squid writes its access log line when the tunnel has ended.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return squid->AccessLog().find("CONNECT " + dest) != std::string::npos;
  })) << squid->AccessLog();
  EXPECT_TRUE(log.Logged("Dialing destination via proxy"));
}

TEST_F(DialerTest, BytesThatCameWithTheProxysAnswerAreReadFirst) {
  // A proxy whose answer and the destination's first bytes (a banner) arrive in one segment.
  auto proxy = net::ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(proxy);
  const std::string banner = "220 banner\r\n" + std::string(3000, 'b');
  std::thread server([&] {
    net::Fd peer(::accept(proxy->fd.get(), nullptr, nullptr));
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n" + banner;
    (void)::send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  cli::Options options;
  options.DestinationProxy = fmt::format("http://127.0.0.1:{}", proxy->port);
  testing::LogCapture log;
  auto dialer = DestinationDialer::New(options, log.shared());
  ASSERT_TRUE(dialer);
  const std::string dest = "banner.example:25";
  auto conn = (*dialer)->Dial(dest, /*tls=*/false, *(*dialer)->Admit(dest), 20s);
  server.join();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(ReadAll(**conn), banner);
  // TLS cannot start on a connection where the destination has spoken first.
  std::thread again([&] {
    net::Fd peer(::accept(proxy->fd.get(), nullptr, nullptr));
    char buf[1024];
    (void)::recv(peer.get(), buf, sizeof buf, 0);
    const std::string answer = "HTTP/1.1 200 OK\r\n\r\nnot tls";
    (void)::send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  auto tls = (*dialer)->Dial(dest, /*tls=*/true, *(*dialer)->Admit(dest), 20s);
  again.join();
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message(),
            "tls handshake with banner.example:25: unexpected bytes before the handshake");
}

// A destination without a port is refused as a direct dial refuses it, and the proxy never
// hears of it (it would pick a port of its own, out of the rules' sight).
TEST_F(DialerTest, ADestinationWithoutAPortNeverReachesTheProxy) {
  auto proxy = net::ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(proxy);
  cli::Options options;
  options.DestinationProxy = fmt::format("http://127.0.0.1:{}", proxy->port);
  options.DenyDestinations = {"secret.example"};
  testing::LogCapture log;
  auto dialer = DestinationDialer::New(options, log.shared());
  ASSERT_TRUE(dialer);
  auto admission = (*dialer)->Admit("secret.example");
  ASSERT_TRUE(admission);
  auto conn = (*dialer)->Dial("secret.example", /*tls=*/false, *admission, 5s);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp: address secret.example: missing port in address");
  EXPECT_FALSE(net::WaitFor(proxy->fd.get(), POLLIN, net::DeadlineAfter(10ms), {}));
}

// What the proxy is asked for is the canonical form, whatever spelling the caller passes: the
// CONNECT line and its Host header alike.
TEST_F(DialerTest, TheProxyIsAskedForTheCanonicalForm) {
  auto proxy = net::ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(proxy);
  cli::Options options;
  options.DestinationProxy = fmt::format("http://127.0.0.1:{}", proxy->port);
  testing::LogCapture log;
  auto dialer = DestinationDialer::New(options, log.shared());
  ASSERT_TRUE(dialer);
  const std::pair<std::string, std::string> cases[] = {
      {"Example.TEST.:80", "example.test:80"},
      {"0x7f.1.:8080", "127.0.0.1:8080"},
      {"[::FFFF:7F00:1]:0443", "[::ffff:127.0.0.1]:443"},
  };
  for (const auto& [named, canonical] : cases) {
    SCOPED_TRACE(named);
    std::string request;
    std::thread server([&, fd = proxy->fd.get()] {
      net::Fd peer(::accept(fd, nullptr, nullptr));
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)::send(peer.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    auto admission = (*dialer)->Admit(named);
    ASSERT_TRUE(admission);
    auto conn = (*dialer)->Dial(named, /*tls=*/false, *admission, 20s);
    server.join();
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_TRUE(
        request.starts_with(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", canonical)))
        << request;
  }
}

}  // namespace
}  // namespace velthorin::client

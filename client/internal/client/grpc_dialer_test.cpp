#include "client/internal/client/grpc_dialer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "client/internal/client/proxy_bridge.h"
#include "pkg/tasks/tasks.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/squid.h"

namespace velthorin::client {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;

url::Url ProxyUrl(const std::string& text) {
  auto u = url::Parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

std::string ReadExactly(bufferedConn& c, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    auto r =
        c.Read(std::span(buf, std::min(sizeof buf, n - out.size())), net::DeadlineAfter(5s), {});
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

constexpr const char* kTarget = "tunnel.example:443";

TEST(DialViaProxyTest, SendsTheExactRequestAndKeepsBytesBehindTheAnswer) {
  struct Case {
    std::string userinfo;  // as written in the URL
    std::string auth_line;
    std::string username;  // logged
  };
  const Case cases[] = {
      {"", "", ""},
      // "alice:s3cr@t" in Base64
      {"alice:s3cr%40t@", "Proxy-Authorization: Basic YWxpY2U6czNjckB0\r\n", "alice"},
      // A user name without password still sends the colon: "bob:"; the name alone is the
      // credential (a token, as a rule), so the log masks it.
      {"bob@", "Proxy-Authorization: Basic Ym9iOg==\r\n", "***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    // The answer and the server's first bytes arrive in one segment.
    ScriptedPeer proxy({"HTTP/1.1 200 Connection established\r\n\r\nSERVER-FIRST"},
                       ScriptedPeer::Then::kEcho);
    testing::LogCapture log;
    auto logger = log.shared();
    auto conn =
        dialViaProxy(kTarget, ProxyUrl("http://" + c.userinfo + proxy.Address()), *logger, {});
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(proxy.LastRequest(),
              "CONNECT tunnel.example:443 HTTP/1.1\r\n"
              "Host: tunnel.example:443\r\n"
              "User-Agent: Velthorin-Tunnel/2.0\r\n" +
                  c.auth_line + "\r\n");
    EXPECT_EQ(ReadExactly(*conn, 12), "SERVER-FIRST");
    ASSERT_TRUE(conn->Write("ping", net::DeadlineAfter(5s), {}));
    EXPECT_EQ(ReadExactly(*conn, 4), "ping");

    std::string logs = log.Text();
    EXPECT_NE(
        logs.find(R"("msg":"Dialing gRPC via proxy","target":"tunnel.example:443","proxy":")" +
                  proxy.Address() + "\"}"),
        std::string::npos)
        << logs;
    EXPECT_NE(
        logs.find(
            R"("msg":"Proxy CONNECT established successfully","target":"tunnel.example:443")"),
        std::string::npos);
    if (c.username.empty()) {
      EXPECT_EQ(logs.find("Using proxy authentication"), std::string::npos);
    } else {
      EXPECT_NE(
          logs.find(R"("msg":"Using proxy authentication","username":")" + c.username + "\"}"),
          std::string::npos);
    }
    EXPECT_EQ(logs.find("s3cr"), std::string::npos) << "password in logs";
  }
}

TEST(DialViaProxyTest, AnswersOtherThan200) {
  struct Case {
    std::string reply;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\nVia: 1.1 proxy\n\n", ""},  // bare line feeds
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "proxy refused CONNECT to tunnel.example:443 (403 Forbidden)"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy authentication required (407). Use --proxy http://user:pass@PROXY"},
      {"HTTP/1.1 201 Created\r\n\r\n", "proxy CONNECT failed: 201 Created"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "proxy CONNECT failed: 204 No Content"},
      {"HTTP/1.1 502\r\n\r\n", "proxy CONNECT failed: 502"},
      {"garbage\r\n\r\n", "failed to read CONNECT response: malformed HTTP response \"garbage\""},
      {"HTTP/2.0 200 OK\r\n\r\n",
       "failed to read CONNECT response: malformed HTTP version \"HTTP/2.0\""},
      {"HTTP/0.9 200 OK\r\n\r\n",
       "failed to read CONNECT response: malformed HTTP version \"HTTP/0.9\""},
      {"HTTP/1.1 20x OK\r\n\r\n",
       "failed to read CONNECT response: malformed HTTP status code \"20x\""},
      {"HTTP/1.1 -00 OK\r\n\r\n",
       "failed to read CONNECT response: malformed HTTP status code \"-00\""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
       "failed to read CONNECT response: malformed MIME header line: no colon here"},
      {"HTTP/1.1 200 OK\r\n", "failed to read CONNECT response: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedPeer proxy({c.reply});
    auto logger = logging::NewNopLogger();
    auto conn = dialViaProxy(kTarget, ProxyUrl("http://" + proxy.Address()), *logger, {});
    if (c.error.empty()) {
      // The whole answer was taken in: the tunnel's first read meets the proxy's close, not a
      // leftover header line.
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_TRUE(proxy.LastRequest().starts_with("CONNECT tunnel.example:443 HTTP/1.1\r\n"));
      char buf[64];
      auto n = conn->Read(buf, net::DeadlineAfter(5s), {});
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(std::string_view(buf, *n), "");
      continue;
    }
    ASSERT_FALSE(conn);
    std::string want = c.error;
    if (auto p = want.find("PROXY"); p != std::string::npos) want.replace(p, 5, proxy.Address());
    EXPECT_EQ(conn.error().message(), want);
  }
}

TEST(DialViaProxyTest, ConnectionFailuresAndLimits) {
  auto logger = logging::NewNopLogger();
  int closed_port = testing::FreeTcpPort();
  std::string closed = "127.0.0.1:" + std::to_string(closed_port);

  auto refused = dialViaProxy(kTarget, ProxyUrl("http://" + closed), *logger, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to connect to proxy " + closed + ": dial tcp " +
                                           closed + ": connect: connection refused");

  auto no_port = dialViaProxy(kTarget, ProxyUrl("http://127.0.0.1"), *logger, {});
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(),
            "failed to connect to proxy 127.0.0.1: dial tcp: address 127.0.0.1: missing port in "
            "address");

  // The scheme plays no part: an "https" proxy is spoken to in clear text too.
  ScriptedPeer silent({std::nullopt});
  auto start = std::chrono::steady_clock::now();
  auto held = dialViaProxy(kTarget, ProxyUrl("https://" + silent.Address()), *logger, {}, 200ms);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "failed to read CONNECT response: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(silent.LastRequest().starts_with("CONNECT tunnel.example:443 HTTP/1.1\r\n"));

  // Cancelled once the proxy has the request and the dial is blocked reading the answer.
  net::Signal stop;
  const size_t requests = silent.Requests().size();
  std::atomic<int> dialer{0};
  std::optional<Result<bufferedConn>> cancelled;
  std::thread dial([&] {
    dialer = testing::ThreadId();
    cancelled =
        dialViaProxy(kTarget, ProxyUrl("http://" + silent.Address()), *logger, {stop.AsCancel()});
  });
  EXPECT_TRUE(testing::WaitUntil([&] {
    return silent.Requests().size() > requests && dialer != 0 && testing::IsBlocked(dialer);
  }));
  stop.Raise();
  dial.join();
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(cancelled->error().Is(net::kCancelled));

  // A target that would end the request line is never sent.
  int before = silent.Connections();
  auto injected = dialViaProxy("evil:443\r\nX-Injected: 1", ProxyUrl("http://" + silent.Address()),
                               *logger, {});
  ASSERT_FALSE(injected);
  EXPECT_EQ(silent.Connections(), before);
}

TEST(CreateGRPCDialerTest, BuildsOnlyForAProxyAndLogsItWithoutPassword) {
  testing::LogCapture log;
  auto logger = log.shared();

  cli::Options none;
  auto no_dialer = createGRPCDialer(none, logger);
  ASSERT_TRUE(no_dialer);
  EXPECT_EQ(*no_dialer, nullptr);
  EXPECT_EQ(log.Text(), "");

  cli::Options bad;
  bad.Proxy = "http://[::1";
  auto invalid = createGRPCDialer(bad, logger);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("invalid proxy URL for gRPC: "))
      << invalid.error().message();

  cli::Options with_proxy;
  with_proxy.Proxy = "http://alice:s3cret@proxy.local:3128";
  auto dialer = createGRPCDialer(with_proxy, logger);
  ASSERT_TRUE(dialer);
  ASSERT_NE(*dialer, nullptr);
  EXPECT_EQ((*dialer)->proxy().host, "proxy.local:3128");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"info")"), std::string::npos);
  EXPECT_NE(
      lines[0].find(
          R"("msg":"Using HTTP proxy for gRPC tunnel connection","proxy":"http://alice:***@proxy.local:3128"})"),
      std::string::npos)
      << lines[0];
}

TEST(GrpcDialerTest, RemembersTheLastErrorUntilADialSucceeds) {
  auto logger = logging::NewNopLogger();
  ScriptedPeer forbidding({"HTTP/1.1 403 Forbidden\r\n\r\n"});
  ScriptedPeer good({"HTTP/1.1 200 OK\r\n\r\n"});
  GrpcDialer failing(ProxyUrl("http://" + forbidding.Address()), logger);
  EXPECT_FALSE(failing.LastError());
  EXPECT_FALSE(failing.Dial(kTarget, {}));
  ASSERT_TRUE(failing.LastError());
  EXPECT_EQ(failing.LastError()->message(),
            "proxy refused CONNECT to tunnel.example:443 (403 Forbidden)");

  GrpcDialer ok(ProxyUrl("http://" + good.Address()), logger);
  EXPECT_FALSE(ok.Dial("[bad target]\n", {}));
  ASSERT_TRUE(ok.LastError());
  EXPECT_EQ(ok.LastError()->message(),
            R"(failed to write CONNECT request: invalid target address "[bad target]\n")");
  auto conn = ok.Dial(kTarget, {});
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(good.LastRequest().starts_with("CONNECT tunnel.example:443 HTTP/1.1\r\n"));
  EXPECT_FALSE(ok.LastError());
}

// Connects to the bridge's socket as gRPC would.
net::Fd ConnectUnix(const std::string& path) {
  net::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), a.sun_path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return net::Fd();
  return fd;
}

std::string ReadFd(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

void WaitForTasks(int64_t count) {
  for (int i = 0; i < 500 && tasks::Running() > count; ++i) std::this_thread::sleep_for(10ms);
}

TEST(ProxyBridgeTest, RelaysThroughTheProxyInAPrivateFolderAndCleansUp) {
  int64_t tasks_before = tasks::Running();
  ScriptedPeer proxy({"HTTP/1.1 200 Connection established\r\n\r\nSERVER-FIRST"},
                     ScriptedPeer::Then::kEcho);
  auto logger = logging::NewNopLogger();
  auto dialer = std::make_shared<GrpcDialer>(ProxyUrl("http://" + proxy.Address()), logger);
  auto bridge = ProxyBridge::Start(dialer, kTarget, logger);
  ASSERT_TRUE(bridge) << bridge.error().message();
  std::string folder = (*bridge)->Folder();
  EXPECT_EQ((*bridge)->ChannelTarget(), "unix:" + (*bridge)->SocketPath());

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Two connections at once, each its own tunnel; the server's first bytes come first.
  net::Fd a = ConnectUnix((*bridge)->SocketPath());
  net::Fd b = ConnectUnix((*bridge)->SocketPath());
  ASSERT_TRUE(a.valid() && b.valid());
  EXPECT_EQ(ReadFd(a.get(), 12), "SERVER-FIRST");
  EXPECT_EQ(ReadFd(b.get(), 12), "SERVER-FIRST");
  std::string big(300 * 1024, 'x');
  std::thread writer([&] { ::send(a.get(), big.data(), big.size(), MSG_NOSIGNAL); });
  EXPECT_TRUE(ReadFd(a.get(), big.size()) == big);
  writer.join();
  ASSERT_EQ(::send(b.get(), "hello", 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(ReadFd(b.get(), 5), "hello");
  EXPECT_EQ(proxy.Connections(), 2);

  // Closing cuts the bridged connections and removes the folder; the tasks end.
  (*bridge)->Close();
  char c;
  EXPECT_EQ(::recv(a.get(), &c, 1, 0), 0);
  EXPECT_NE(::access(folder.c_str(), F_OK), 0);
  bridge->reset();
  WaitForTasks(tasks_before);
  EXPECT_EQ(tasks::Running(), tasks_before);
}

TEST(ProxyBridgeTest, AFailedDialClosesGrpcsEndAndIsRemembered) {
  ScriptedPeer proxy({"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"});
  testing::LogCapture log;
  auto logger = log.shared();
  auto dialer = std::make_shared<GrpcDialer>(ProxyUrl("http://" + proxy.Address()), logger);
  auto bridge = ProxyBridge::Start(dialer, kTarget, logger);
  ASSERT_TRUE(bridge);
  net::Fd a = ConnectUnix((*bridge)->SocketPath());
  char c;
  EXPECT_EQ(::recv(a.get(), &c, 1, 0), 0);
  ASSERT_TRUE(dialer->LastError());
  EXPECT_EQ(dialer->LastError()->message(),
            "proxy authentication required (407). Use --proxy http://user:pass@" + proxy.Address());
}

TEST(ProxyBridgeTest, RefusesOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ScriptedPeer proxy({"HTTP/1.1 200 OK\r\n\r\nSERVER-FIRST"}, ScriptedPeer::Then::kEcho);
  auto logger = logging::NewNopLogger();
  auto dialer = std::make_shared<GrpcDialer>(ProxyUrl("http://" + proxy.Address()), logger);
  auto bridge = ProxyBridge::Start(dialer, kTarget, logger);
  ASSERT_TRUE(bridge);
  std::string path = (*bridge)->SocketPath();

  // Exit status of a child running as "nobody": 0 connected and read bytes, 1 could not
  // connect, 2 connected but was cut off.
  auto as_nobody = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::copy(path.begin(), path.end(), a.sun_path);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
      char c;
      ::_exit(::recv(fd, &c, 1, 0) == 1 ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(as_nobody(), 1);  // the 0700 folder keeps them out
  ::chmod((*bridge)->Folder().c_str(), 0755);
  ::chmod(path.c_str(), 0777);
  EXPECT_EQ(as_nobody(), 2);  // and the peer check refuses them if it is ever opened up
  EXPECT_EQ(proxy.Connections(), 0);
}

// An echo server standing in for the tunnel server behind squid.
class EchoServer {
 public:
  EchoServer() {
    auto listener = net::ListenTcp("127.0.0.1", 0);
    EXPECT_TRUE(listener) << listener.error().message();
    if (listener) listener_ = *std::move(listener);
    thread_ = std::thread([this] {
      net::Cancels cancel{stop_.AsCancel()};
      while (net::WaitFor(listener_.fd.get(), POLLIN, net::Deadline::max(), cancel)) {
        net::Fd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        (void)net::WriteAll(c.get(), "SERVER-FIRST", net::Deadline::max(), cancel);
        char buf[4096];
        for (;;) {
          auto n = net::ReadSome(c.get(), buf, net::Deadline::max(), cancel);
          if (!n || *n == 0) break;
          if (!net::WriteAll(c.get(), {buf, *n}, net::Deadline::max(), cancel)) break;
        }
      }
    });
  }
  ~EchoServer() {
    stop_.Raise();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(listener_.port); }

 private:
  net::Listener listener_;
  net::Signal stop_;
  std::thread thread_;
};

TEST(DialViaProxyTest, ThroughSquidWithBasicAuthentication) {
  std::string why;
  auto squid = testing::Squid::Start({.user = "alice", .password = "pa:ss@word"}, &why);
  ASSERT_NE(squid, nullptr) << why;
  EchoServer server;
  auto logger = logging::NewNopLogger();

  auto conn = dialViaProxy(server.Address(), ProxyUrl(squid->Url()), *logger, {});
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(ReadExactly(*conn, 12), "SERVER-FIRST");
  ASSERT_TRUE(conn->Write("through squid", net::DeadlineAfter(5s), {}));
  EXPECT_EQ(ReadExactly(*conn, 13), "through squid");

  std::string want_407 =
      "proxy authentication required (407). Use --proxy http://user:pass@" + squid->Address();
  auto anonymous = dialViaProxy(server.Address(), ProxyUrl(squid->Url(false)), *logger, {});
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(), want_407);
  auto wrong = dialViaProxy(server.Address(), ProxyUrl("http://alice:wrong@" + squid->Address()),
                            *logger, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), want_407);
}

}  // namespace
}  // namespace velthorin::client

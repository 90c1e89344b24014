// Thousands of proxied connections open at once through one tunnel client: every one relays
// byte for byte, and when they end nothing is left over (tasks, threads, descriptors,
// counters). The development server runs as a child process, so what this process holds is the
// tunnel client's (plus the small remote side and echo origin of the test).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"
#include "client/internal/client/client_test_util.h"
#include "pkg/net/net.h"
#include "pkg/sys/sys.h"
#include "tests/support/dev_server.h"
#include "tests/support/origin.h"
#include "tests/support/test_support.h"

namespace velthorin::client {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::WaitUntil;
using testutil::ClientSetup;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// ThreadSanitizer allows about 8000 threads per process; both sanitizers are many times slower.
constexpr int kConnections = 200;
#else
constexpr int kConnections = 2000;
#endif
constexpr size_t kMessage = 4096;
constexpr long kGrpcPoolSlack = 2;

// An echo origin on one thread: whatever a connection sends comes back.
class EchoServer {
 public:
  EchoServer() {
    auto l = net::ListenTcp("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().message();
    if (l) listener_ = std::move(l->fd), port_ = l->port;
    EXPECT_TRUE(net::SetNonBlocking(listener_.get()));
    epoll_ = net::Fd(::epoll_create1(EPOLL_CLOEXEC));
    Watch(listener_.get(), EPOLLIN);
    Watch(stop_.fd(), EPOLLIN);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    stop_.Raise();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  }
  void Loop() {
    std::map<int, std::pair<net::Fd, std::string>> conns;  // fd -> socket, bytes not yet echoed
    std::vector<char> buf(64 * 1024);
    epoll_event events[256];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, 256, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_.fd()) return;
        if (fd == listener_.get()) {
          int c;
          while ((c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >=
                 0) {
            conns[c].first = net::Fd(c);
            Watch(c, EPOLLIN | EPOLLOUT | EPOLLET);
          }
          continue;
        }
        auto it = conns.find(fd);
        if (it == conns.end()) continue;
        std::string& pending = it->second.second;
        bool closed = false;
        for (;;) {
          ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
          if (got > 0) {
            pending.append(buf.data(), static_cast<size_t>(got));
            continue;
          }
          closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        while (!pending.empty()) {
          ssize_t sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
          if (sent <= 0) break;
          pending.erase(0, static_cast<size_t>(sent));
        }
        if (closed) conns.erase(it);
      }
    }
  }

  net::Fd listener_, epoll_;
  net::Signal stop_;
  int port_ = 0;
  std::thread thread_;
};

struct ProcessFigures {
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
};

ProcessFigures Measure() {
  ProcessFigures f;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> f.rss_kib;
    if (key == "Threads:") status >> f.threads;
  }
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++f.fds;
  return f;
}

// A remote client on the HTTP front: CONNECT to `target`, blocking with a time limit.
net::Fd ConnectThrough(int front_port, const std::string& target) {
  auto fd = net::DialTcp("127.0.0.1:" + std::to_string(front_port), {.timeout = 10s});
  if (!fd) return {};
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (!net::WriteAll(fd->get(), req, net::DeadlineAfter(10s), {})) return {};
  return std::move(*fd);
}

bool ReadExactly(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = net::ReadSome(fd, {buf + got, n - got}, net::DeadlineAfter(30s), {});
    if (!r || *r == 0) return false;
    got += *r;
  }
  return true;
}

TEST(ProxyLoadTest, ThousandsOfConcurrentConnectionsRelayAndLeaveNothingBehind) {
  ASSERT_TRUE(sys::RaiseOpenFileLimit());
  std::string error;
  auto server = testing::DevServer::Start(VELTHORIN_DEVSERVER_BIN, {}, &error);
  ASSERT_TRUE(server) << error;
  const int front = server->ports().http;
  EchoServer echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());

  LogCapture logs;
  ClientSetup setup;
  setup.options->LocalServer = true;
  setup.details->Address = testing::DevServer::Address(server->ports().grpc);
  auto client = setup.Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  // Let the control stream settle before the baseline is taken.
  ASSERT_TRUE(WaitUntil([&] { return client->IsControlStreamActive(); }));
  std::this_thread::sleep_for(200ms);
  const int64_t tasks_before = tasks::Running();
  const ProcessFigures before = Measure();

  std::vector<net::Fd> remote(kConnections);
  const std::string reply = "HTTP/1.1 200 Connection Established\r\n\r\n";
  for (int i = 0; i < kConnections; ++i) {
    remote[i] = ConnectThrough(front, target);
    ASSERT_TRUE(remote[i].valid()) << i;
  }
  std::vector<char> buf(kMessage);
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(ReadExactly(remote[i].get(), buf.data(), reply.size())) << i;
    ASSERT_EQ(std::string_view(buf.data(), reply.size()), reply) << i;
  }
  // Every connection is open through the tunnel now.
  ASSERT_TRUE(WaitUntil([&] { return client->ActiveProxyConns() == kConnections; }));
  const ProcessFigures peak = Measure();
  const int64_t tasks_peak = tasks::Running();

  std::vector<char> sent(kMessage), back(kMessage);
  for (int i = 0; i < kConnections; ++i) {
    testing::PatternBytes(static_cast<uint64_t>(i) * kMessage, sent.data(), kMessage);
    ASSERT_TRUE(
        net::WriteAll(remote[i].get(), {sent.data(), kMessage}, net::DeadlineAfter(30s), {}));
    ASSERT_TRUE(ReadExactly(remote[i].get(), back.data(), kMessage)) << i;
    ASSERT_TRUE(sent == back) << i;
  }
  remote.clear();

  EXPECT_TRUE(WaitUntil([&] { return client->ActiveProxyConns() == 0; }, 60s))
      << client->ActiveProxyConns();
  EXPECT_EQ(client->TotalProxyConns(), kConnections);
  EXPECT_TRUE(WaitUntil([&] { return tasks::Running() == tasks_before; }, 30s))
      << tasks::Running() << " tasks, " << tasks_before << " before";
  ProcessFigures after;
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = Measure();
        // gRPC may keep a thread or two of its own pool for later calls.
        return after.fds <= before.fds && after.threads <= before.threads + kGrpcPoolSlack;
      },
      30s))
      << "fds " << after.fds << " (before " << before.fds << "), threads " << after.threads
      << " (before " << before.threads << ")";

  const double per_conn_kib =
      static_cast<double>(peak.rss_kib - before.rss_kib) / static_cast<double>(kConnections);
  std::cout << fmt::format(
      "[ figures  ] {} connections: RSS {} -> {} KiB ({:.1f} KiB per connection), threads {} "
      "-> {}, tasks {} -> {}, descriptors {} -> {}\n",
      kConnections, before.rss_kib, peak.rss_kib, per_conn_kib, before.threads, peak.threads,
      tasks_before, tasks_peak, before.fds, peak.fds);
  client->Close();
}

}  // namespace
}  // namespace velthorin::client

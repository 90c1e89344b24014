// The real client executable under the faults of a bad day: its tunnel server killed and
// restarted again and again, the server's own faults (control streams ended, every connection
// dropped, NOT_SERVING), an outbound proxy that stalls after accepting, a destination that resets,
// and slow peers on either side of a proxied connection. Traffic is checksummed byte by byte: a
// connection that a fault cuts may fail, but no byte may arrive wrong, and the tunnel must come
// back by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "pkg/net/net.h"
#include "tests/e2e/dev_cloud.h"
#include "tests/support/fault_relay.h"
#include "tests/support/origin.h"
#include "tests/support/secrets.h"
#include "tests/support/squid.h"
#include "tests/support/test_support.h"

namespace velthorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WaitUntil;

constexpr auto kLimit = 90s;  // for any one step; sanitized builds on a loaded machine are slow
constexpr const char* kRunning = "Velthorin Tunnel set up successfully";
// Secrets of tests/secrets.txt, which must never show in the client's output or log file.
constexpr const char* kKey = "fault-test-key-3f9a";
constexpr const char* kProxyPassword = "fault-proxy-pw-81b2";
constexpr const char* kSecretHeaders =
    "Authorization: Bearer fault-test-bearer-7d1c\r\nCookie: session=fault-test-cookie-5e2a\r\n";

// --- what the client process holds -------------------------------------------------------------

std::size_t Entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}
std::size_t Fds(int pid) { return Entries(fmt::format("/proc/{}/fd", pid)); }
// What each descriptor refers to ("socket:[123]", a path ...), for failure messages.
std::string FdTargets(int pid) {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    out += " " + it->path().filename().string() + "=" + fs::read_symlink(it->path(), ec).string();
  }
  return out;
}
std::size_t Threads(int pid) { return Entries(fmt::format("/proc/{}/task", pid)); }
// Resident memory in KiB.
long RssKib(int pid) {
  auto status = testing::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return -1;
  const auto at = status->find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status->c_str() + at + 6);
}

// --- checksummed transfers through the HTTP front ----------------------------------------------

enum class Outcome { kOk, kFailed, kCorrupted };

struct TransferOptions {
  // Pauses of the remote client between reads (a slow reader), and how long it reads nothing at
  // the start.
  std::chrono::milliseconds read_pause{0};
  std::chrono::milliseconds stall_first{0};
  std::function<void()> while_stalled;  // runs during the initial stall
  // Runs once, on the reading thread, when this many bytes of the body have arrived (0: never).
  uint64_t midway_at = 0;
  std::function<void()> midway{};
};

// Downloads /bytes/<n> of the origin at `origin_port` through the HTTP proxy front at
// `front_port`, comparing every byte with the pattern.
Outcome Download(int front_port, int origin_port, uint64_t n, const TransferOptions& o = {}) {
  auto fd = net::DialTcp("127.0.0.1:" + std::to_string(front_port), {.timeout = 10s});
  if (!fd) return Outcome::kFailed;
  const std::string req =
      fmt::format("GET http://127.0.0.1:{0}/bytes/{1} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n{2}\r\n",
                  origin_port, n, kSecretHeaders);
  if (!net::WriteAll(fd->get(), req, net::DeadlineAfter(30s), {})) return Outcome::kFailed;
  if (o.stall_first > 0ms) {
    const auto until = Clock::now() + o.stall_first;
    if (o.while_stalled) o.while_stalled();
    std::this_thread::sleep_until(until);
  }
  std::string head;
  std::vector<char> buf(64 * 1024), want(buf.size());
  uint64_t body = 0;
  bool in_body = false;
  for (;;) {
    auto got = net::ReadSome(fd->get(), buf, net::DeadlineAfter(30s), {});
    if (!got || *got == 0) break;
    std::size_t off = 0;
    if (!in_body) {
      head.append(buf.data(), *got);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!head.starts_with("HTTP/1.1 200")) return Outcome::kFailed;
      in_body = true;
      off = *got - (head.size() - end - 4);
    }
    const std::size_t len = *got - off;
    testing::PatternBytes(body, want.data(), len);
    if (std::memcmp(buf.data() + off, want.data(), len) != 0) return Outcome::kCorrupted;
    const uint64_t before = body;
    body += len;
    if (body > n) return Outcome::kCorrupted;
    if (o.midway && o.midway_at > 0 && before < o.midway_at && body >= o.midway_at) o.midway();
    if (o.read_pause > 0ms) std::this_thread::sleep_for(o.read_pause);
  }
  return body == n ? Outcome::kOk : Outcome::kFailed;
}

// Uploads `n` pattern bytes to the origin's /digest through the front; the origin's digest
// must match.
Outcome Upload(int front_port, int origin_port, uint64_t n) {
  auto fd = net::DialTcp("127.0.0.1:" + std::to_string(front_port), {.timeout = 10s});
  if (!fd) return Outcome::kFailed;
  const std::string req = fmt::format(
      "PUT http://127.0.0.1:{0}/digest HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n{2}Content-Length: "
      "{1}\r\n\r\n",
      origin_port, n, kSecretHeaders);
  if (!net::WriteAll(fd->get(), req, net::DeadlineAfter(30s), {})) return Outcome::kFailed;
  std::vector<char> buf(64 * 1024);
  for (uint64_t off = 0; off < n;) {
    const std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), n - off));
    testing::PatternBytes(off, buf.data(), len);
    if (!net::WriteAll(fd->get(), {buf.data(), len}, net::DeadlineAfter(60s), {})) {
      return Outcome::kFailed;
    }
    off += len;
  }
  std::string reply;
  for (;;) {
    auto got = net::ReadSome(fd->get(), buf, net::DeadlineAfter(60s), {});
    if (!got || *got == 0) break;
    reply.append(buf.data(), *got);
  }
  if (!reply.starts_with("HTTP/1.1 200")) return Outcome::kFailed;
  const std::string want = testing::PatternSha256(n) + " " + std::to_string(n) + "\n";
  return reply.ends_with(want) ? Outcome::kOk : Outcome::kCorrupted;
}

// Transfers in a loop on a few threads until stopped, counting outcomes.
class Traffic {
 public:
  Traffic(std::function<int()> front_port, int origin_port, int threads = 3)
      : front_port_(std::move(front_port)), origin_port_(origin_port) {
    for (int i = 0; i < threads; ++i) {
      workers_.emplace_back([this, i] {
        for (uint64_t k = 0; !stop_.load(); ++k) {
          if (paused_.load()) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          busy_.fetch_add(1);
          const uint64_t size = (k % 4 == 0) ? 2 * 1024 * 1024 : 30 * 1024 + k % 1000;
          const Outcome r = (i % 3 == 2) ? Upload(front_port_(), origin_port_, size)
                                         : Download(front_port_(), origin_port_, size);
          (r == Outcome::kOk ? ok_ : r == Outcome::kFailed ? failed_ : corrupted_).fetch_add(1);
          busy_.fetch_sub(1);
          if (r != Outcome::kOk) std::this_thread::sleep_for(50ms);
        }
      });
    }
  }
  ~Traffic() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }
  // Holds new transfers and waits for those under way.
  void Pause() {
    paused_.store(true);
    while (busy_.load() > 0) std::this_thread::sleep_for(10ms);
  }
  void Resume() { paused_.store(false); }
  uint64_t ok() const { return ok_.load(); }
  uint64_t failed() const { return failed_.load(); }
  uint64_t corrupted() const { return corrupted_.load(); }

 private:
  std::function<int()> front_port_;
  int origin_port_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::atomic<int> busy_{0};
  std::atomic<uint64_t> ok_{0}, failed_{0}, corrupted_{0};
  std::vector<std::thread> workers_;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    work_ = root_ + "/work";
    home_ = root_ + "/home";
    for (const std::string& d : {work_, home_}) fs::create_directories(d);
    auto origin = testing::Origin::Start({});
    ASSERT_TRUE(origin) << origin.error().message();
    origin_ = std::move(*origin);
  }

  // A tunnel server on `grpc_port` (0: a free one) with `extra` switches; fails the test when it
  // does not come up.
  static std::unique_ptr<testing::DevServer> Server(int grpc_port,
                                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--grpc-port", std::to_string(grpc_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    auto server = testing::DevServer::Start(VELTHORIN_DEVSERVER_BIN, args, &error);
    EXPECT_TRUE(server) << error;
    return server;
  }

  // The client in local testing mode against the tunnel server at `server`: no registration, so
  // these tests need not wait for the development cloud's fixed port, which other tests hold for
  // long stretches.
  std::unique_ptr<testing::Child> Client(const std::string& name, const std::string& server,
                                         std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--key",         kKey, "--local-server", "--server", server,
                                  "--tunnel-name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = testing::SanitizerEnv();
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = home_;
    return e2e::StartClient(VELTHORIN_CLIENT_BINARY, args, work_, env);
  }

  // Stops the client as Ctrl+C does; it exits in order, and neither its output nor its log file
  // holds a secret.
  void Finish(testing::Child& client, const std::string& name) {
    client.Signal(SIGINT);
    testing::ProcessResult r = client.Wait(kLimit);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testing::SecretsIn(r.out + r.err), std::vector<int>{})
        << "entries of tests/secrets.txt";
    auto log = testing::ReadFile(work_ + "/logs/tunnel-" + name + ".log");
    ASSERT_TRUE(log);
    EXPECT_EQ(testing::SecretsIn(*log), std::vector<int>{}) << "entries of tests/secrets.txt";
  }

  // Waits until `server` has taken up the control stream of `tunnel` (the `n`th time).
  static bool Registered(testing::DevServer& server, const std::string& tunnel, int n = 1) {
    return server.child().WaitForOutput("Tunnel registered\t{\"tunnel_name\": \"" + tunnel + "\"",
                                        kLimit, n);
  }

  testing::TempDir dir_;
  std::string root_, work_, home_;
  std::unique_ptr<testing::Origin> origin_;
};

TEST_F(FaultTest, TwentyKillsAndRestartsOfTheServerWhileTrafficFlows) {
  const int grpc_port = testing::FreeTcpPort();
  const int http_port = testing::FreeTcpPort();
  const std::vector<std::string> fronts{"--http-port", std::to_string(http_port), "--socks-port=-1",
                                        "--tls-port=-1"};
  auto server = Server(grpc_port, fronts);
  ASSERT_TRUE(server);
  auto client = Client("phoenix", testing::DevServer::Address(grpc_port));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
  ASSERT_TRUE(Registered(*server, "phoenix"));
  const int pid = client->pid();

  Traffic traffic([&] { return http_port; }, origin_->port());
  std::vector<std::string> figures;
  std::size_t base_fds = 0, base_threads = 0;
  std::string base_fd_targets;
  for (int cycle = 1; cycle <= 20; ++cycle) {
    SCOPED_TRACE(fmt::format("cycle {}", cycle));
    // Some transfers are under way when the server dies.
    const uint64_t before = traffic.ok();
    ASSERT_TRUE(WaitUntil([&] { return traffic.ok() > before; }, kLimit));
    server->child().Signal(SIGKILL);
    server->child().Wait(kLimit);
    server = Server(grpc_port, fronts);
    ASSERT_TRUE(server);
    // Whichever recovery takes it up, the new server sees the tunnel register, and new
    // connections get through.
    ASSERT_TRUE(Registered(*server, "phoenix")) << client->Out();
    ASSERT_TRUE(WaitUntil(
        [&] { return Download(http_port, origin_->port(), 100 * 1024) == Outcome::kOk; }, kLimit));

    traffic.Pause();
    // Descriptors and threads with no transfer under way, once the client has let go of the
    // dead server's connection.
    const std::size_t fds = Fds(pid), threads = Threads(pid);
    figures.push_back(fmt::format("{}:{}/{}", cycle, fds, threads));
    if (cycle == 2) {  // the first cycles start gRPC's process-wide threads
      base_fds = fds;
      base_threads = threads;
      base_fd_targets = FdTargets(pid);
    }
    traffic.Resume();
  }
  traffic.Stop();
  // Settled: nothing grew over eighteen cycles.
  EXPECT_TRUE(WaitUntil([&] { return Fds(pid) <= base_fds && Threads(pid) <= base_threads; }, 20s))
      << "fds " << Fds(pid) << " (after cycle 2: " << base_fds << "), threads " << Threads(pid)
      << " (after cycle 2: " << base_threads << ")\nnow:" << FdTargets(pid)
      << "\nafter cycle 2:" << base_fd_targets;
  std::string line;
  for (const auto& f : figures) line += " " + f;
  std::cout << "[ figures  ] cycle:fds/threads" << line << "\n"
            << "[ figures  ] transfers ok " << traffic.ok() << ", failed " << traffic.failed()
            << ", corrupted " << traffic.corrupted() << "\n";
  EXPECT_EQ(traffic.corrupted(), 0u);
  EXPECT_GT(traffic.ok(), 20u);
  EXPECT_FALSE(client->Exited());
  Finish(*client, "phoenix");
}

// A client connected to a fresh tunnel server that serves the HTTP front, with transfers running.
struct Rig {
  std::unique_ptr<testing::DevServer> server;
  std::unique_ptr<testing::Child> client;
  int http_port = 0;
};

TEST_F(FaultTest, ServerFaultsAreRiddenOutWithoutACorruptedByte) {
  struct Case {
    std::string what;
    std::vector<std::string> server_args;
    std::function<void(Rig&)> inject;  // injects the fault and waits for its evidence
    std::function<void(Rig&)> lift;    // ends it (may be empty)
    std::string recovered;             // what the client logs once it has come back
    // Whether a transfer under way through the fault must succeed. (A connection that arrives at
    // the moment its control stream ends may still be lost on the server's side.)
    bool transfers_survive;
  };
  const Case cases[] = {
      // The proxy streams are calls of their own: ending the control stream must not touch them.
      {"control streams ended by the server",
       {"--end-control-after", "700ms"},
       [](Rig& r) {
         ASSERT_TRUE(r.client->WaitForOutput("Control stream closed by server", kLimit, 2));
       },
       {},
       "Control stream reconnected successfully",
       true},
      {"every connection dropped",
       {},
       [](Rig& r) {
         r.server->child().Signal(SIGUSR1);
         ASSERT_TRUE(r.client->WaitForOutput("attempting", kLimit)) << r.client->Out();
       },
       {},
       "reconnected successfully",
       false},
      {"health checks answered NOT_SERVING",
       {},
       [](Rig& r) {
         r.server->child().Signal(SIGUSR2);
         ASSERT_TRUE(
             r.client->WaitForOutput("Health check failed, attempting reconnection", kLimit));
       },
       [](Rig& r) { r.server->child().Signal(SIGUSR2); },
       "Reconnected successfully",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.http_port = testing::FreeTcpPort();
    std::vector<std::string> args{"--http-port", std::to_string(r.http_port), "--socks-port=-1",
                                  "--tls-port=-1"};
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    r.server = Server(0, args);
    ASSERT_TRUE(r.server);
    r.client = Client("steady", testing::DevServer::Address(r.server->ports().grpc));
    ASSERT_TRUE(r.client && r.client->WaitForOutput(kRunning, kLimit)) << r.client->Out();
    ASSERT_TRUE(Registered(*r.server, "steady"));

    Traffic traffic([&] { return r.http_port; }, origin_->port());
    ASSERT_TRUE(WaitUntil([&] { return traffic.ok() >= 3; }, kLimit));
    // A slow reader keeps this one under way through the fault.
    std::atomic<int> long_transfer{-1};
    std::thread slow([&] {
      long_transfer.store(static_cast<int>(
          Download(r.http_port, origin_->port(), 16 * 1024 * 1024,
                   {.read_pause = 10ms, .stall_first = 0ms, .while_stalled = {}})));
    });
    c.inject(r);
    if (c.lift) c.lift(r);
    ASSERT_TRUE(r.client->WaitForOutput(c.recovered, kLimit)) << r.client->Out();
    const uint64_t before = traffic.ok();
    ASSERT_TRUE(WaitUntil([&] { return traffic.ok() >= before + 3; }, kLimit));
    traffic.Stop();
    slow.join();
    EXPECT_EQ(traffic.corrupted(), 0u);
    EXPECT_NE(long_transfer.load(), static_cast<int>(Outcome::kCorrupted));
    if (c.transfers_survive) {
      EXPECT_EQ(long_transfer.load(), static_cast<int>(Outcome::kOk));
    }
    EXPECT_EQ(Download(r.http_port, origin_->port(), 1024 * 1024), Outcome::kOk);
    std::cout << "[ figures  ] " << c.what << ": transfers ok " << traffic.ok() << ", failed "
              << traffic.failed() << "\n";
    Finish(*r.client, "steady");
  }
}

// The path to the tunnel server goes silent for longer than a health check waits: the check fails
// and a full reconnection follows, but a transfer under way goes on once the path is back. The
// new connection takes the control stream; the old one is closed once its transfer has ended.
TEST_F(FaultTest, AHealthCheckThatMissesItsDeadlineLeavesTransfersUnderWayAlone) {
  const int http_port = testing::FreeTcpPort();
  auto server =
      Server(0, {"--http-port", std::to_string(http_port), "--socks-port=-1", "--tls-port=-1"});
  ASSERT_TRUE(server);
  auto relay = testing::FaultRelay::Start("127.0.0.1", server->ports().grpc);
  ASSERT_TRUE(relay) << relay.error().message();
  auto client = Client("stalled", (*relay)->Address());
  ASSERT_TRUE(client && client->WaitForOutput(kRunning, kLimit)) << client->Out();
  ASSERT_TRUE(Registered(*server, "stalled"));
  ASSERT_EQ((*relay)->open_connections(), 1);

  constexpr uint64_t kSize = 64ull * 1024 * 1024;
  // A quarter of the way through, the path goes silent until the reconnection has begun.
  TransferOptions stall;
  stall.midway_at = kSize / 4;
  stall.midway = [&] {
    (*relay)->SetPaused(true);
    EXPECT_TRUE(client->WaitForOutput("Health check failed, attempting reconnection", kLimit))
        << client->Out();
    EXPECT_TRUE(
        client->WaitForOutput("Waiting before reconnection attempt\t{\"attempt\": 1,", kLimit));
    (*relay)->SetPaused(false);
  };
  const Outcome outcome = Download(http_port, origin_->port(), kSize, stall);
  EXPECT_EQ(outcome, Outcome::kOk) << client->Out();
  ASSERT_TRUE(client->WaitForOutput("Reconnected successfully", kLimit)) << client->Out();
  ASSERT_TRUE(Registered(*server, "stalled", 2)) << server->Log();
  EXPECT_EQ(Download(http_port, origin_->port(), 1024 * 1024), Outcome::kOk);
  // Only the new connection is left.
  EXPECT_TRUE(WaitUntil([&] { return (*relay)->open_connections() == 1; }, kLimit))
      << (*relay)->open_connections() << " connections open\n"
      << client->Out();
  Finish(*client, "stalled");
  EXPECT_EQ(client->Err(), "");
}

// A machine that wakes after its tunnel server restarted: the control stream's own recovery takes
// the new server at once, and the health check that fell due during the sleep leaves the work to
// it rather than ending it for a full reconnection that begins with a wait.
TEST_F(FaultTest, WakingAfterTheServerRestartedLeavesTheRecoveryToTheControlStream) {
  const int grpc_port = testing::FreeTcpPort();
  const int http_port = testing::FreeTcpPort();
  const std::vector<std::string> fronts{"--http-port", std::to_string(http_port), "--socks-port=-1",
                                        "--tls-port=-1"};
  auto server = Server(grpc_port, fronts);
  ASSERT_TRUE(server);
  auto client = Client("sleeper", testing::DevServer::Address(grpc_port));
  ASSERT_TRUE(client && client->WaitForOutput(kRunning, kLimit)) << client->Out();
  ASSERT_TRUE(Registered(*server, "sleeper"));

  client->Signal(SIGSTOP);
  server->child().Signal(SIGKILL);
  server->child().Wait(kLimit);
  server = Server(grpc_port, fronts);
  ASSERT_TRUE(server);
  // Asleep for longer than a health-check interval: the check is overdue when the client wakes.
  std::this_thread::sleep_for(1500ms);
  const std::size_t woke = client->Out().size();
  client->Signal(SIGCONT);
  ASSERT_TRUE(Registered(*server, "sleeper")) << client->Out();
  EXPECT_TRUE(WaitUntil(
      [&] { return Download(http_port, origin_->port(), 100 * 1024) == Outcome::kOk; }, kLimit));
  ASSERT_TRUE(client->WaitForOutput("Control stream reconnected successfully", kLimit))
      << client->Out();
  const std::string after = client->Out().substr(woke);
  EXPECT_EQ(after.find("attempting full reconnection"), std::string::npos) << after;
  EXPECT_EQ(after.find("Health check failed"), std::string::npos) << after;
  EXPECT_EQ(after.find("\"max_retries\": 3"), std::string::npos) << after;
  Finish(*client, "sleeper");
  EXPECT_EQ(client->Err(), "");
}

// The outbound proxy accepts and then says nothing: the tunnel waits it out and comes back
// through it once it answers again.
TEST_F(FaultTest, AProxyThatStallsAfterAcceptingIsWaitedOut) {
  std::string error;
  auto squid = testing::Squid::Start({.user = "fault-user", .password = kProxyPassword}, &error);
  ASSERT_TRUE(squid) << error;
  auto relay = testing::FaultRelay::Start("127.0.0.1", squid->port());
  ASSERT_TRUE(relay) << relay.error().message();
  const int http_port = testing::FreeTcpPort();
  auto server =
      Server(0, {"--http-port", std::to_string(http_port), "--socks-port=-1", "--tls-port=-1"});
  ASSERT_TRUE(server);
  auto client = Client(
      "patient", "localhost:" + std::to_string(server->ports().grpc),
      {"--proxy", fmt::format("http://fault-user:{}@{}", kProxyPassword, (*relay)->Address())});
  ASSERT_TRUE(client && client->WaitForOutput(kRunning, kLimit)) << client->Out();
  ASSERT_TRUE(Registered(*server, "patient"));
  ASSERT_EQ(Download(http_port, origin_->port(), 100 * 1024), Outcome::kOk)
      << client->Out() << server->Log();

  (*relay)->SetStallAfterAccept(true);
  const uint64_t accepted = (*relay)->accepted();
  (*relay)->ResetAll();
  // The client dials the proxy again and gets no answer.
  ASSERT_TRUE(WaitUntil([&] { return (*relay)->accepted() > accepted; }, kLimit));
  std::this_thread::sleep_for(1500ms);  // a stall longer than a health-check interval
  EXPECT_FALSE(client->Exited());
  (*relay)->SetStallAfterAccept(false);
  ASSERT_TRUE(Registered(*server, "patient", 2)) << client->Out();
  EXPECT_TRUE(WaitUntil(
      [&] { return Download(http_port, origin_->port(), 1024 * 1024) == Outcome::kOk; }, kLimit));
  Finish(*client, "patient");
}

// A destination that resets its connections mid-stream fails those connections alone.
TEST_F(FaultTest, ADestinationThatResetsFailsOnlyItsOwnConnections) {
  auto relay = testing::FaultRelay::Start("127.0.0.1", origin_->port());
  ASSERT_TRUE(relay) << relay.error().message();
  (*relay)->SetResetAfterDown(256 * 1024);
  const int http_port = testing::FreeTcpPort();
  auto server =
      Server(0, {"--http-port", std::to_string(http_port), "--socks-port=-1", "--tls-port=-1"});
  ASSERT_TRUE(server);
  auto client = Client("resets", testing::DevServer::Address(server->ports().grpc));
  ASSERT_TRUE(client && client->WaitForOutput(kRunning, kLimit)) << client->Out();
  ASSERT_TRUE(Registered(*server, "resets"));

  Traffic healthy([&] { return http_port; }, origin_->port());
  int cut = 0;
  for (int i = 0; i < 6; ++i) {
    const Outcome o = Download(http_port, (*relay)->port(), 2 * 1024 * 1024);
    EXPECT_NE(o, Outcome::kCorrupted);
    cut += o == Outcome::kFailed;
  }
  healthy.Stop();
  EXPECT_EQ(cut, 6);
  EXPECT_EQ(healthy.corrupted(), 0u);
  EXPECT_GT(healthy.ok(), 0u);
  // A failure that the resets do not explain has its cause in the server's log.
  EXPECT_EQ((*relay)->resets(), 6u) << server->Log();
  EXPECT_EQ(healthy.failed(), 0u) << server->Log();
  Finish(*client, "resets");
}

// A remote client that reads nothing, or a destination that reads nothing, while the other side
// sends as fast as it can: the tunnel passes the pressure back instead of buffering, so the
// client's memory stays far below the size of the transfer, and every byte arrives once the slow
// side reads again.
TEST_F(FaultTest, ASlowPeerOnEitherSideKeepsTheClientsMemoryBounded) {
  constexpr uint64_t kSize = 256ull * 1024 * 1024;
  [[maybe_unused]] constexpr long kBoundKib = 64 * 1024;
  auto relay = testing::FaultRelay::Start("127.0.0.1", origin_->port());
  ASSERT_TRUE(relay) << relay.error().message();
  const int http_port = testing::FreeTcpPort();
  auto server =
      Server(0, {"--http-port", std::to_string(http_port), "--socks-port=-1", "--tls-port=-1"});
  ASSERT_TRUE(server);
  auto client = Client("slow", testing::DevServer::Address(server->ports().grpc));
  ASSERT_TRUE(client && client->WaitForOutput(kRunning, kLimit)) << client->Out();
  ASSERT_TRUE(Registered(*server, "slow"));
  const int pid = client->pid();
  // Warm: the buffers of one transfer are in place.
  ASSERT_EQ(Download(http_port, origin_->port(), 4 * 1024 * 1024), Outcome::kOk);
  const long base = RssKib(pid);

  // Samples the client's memory for `d`, returning the largest growth seen.
  auto peak_growth = [&](std::chrono::milliseconds d) {
    long peak = 0;
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      peak = std::max(peak, RssKib(pid) - base);
      std::this_thread::sleep_for(50ms);
    }
    return peak;
  };

  long slow_reader = 0;
  EXPECT_EQ(Download(http_port, origin_->port(), kSize,
                     {.stall_first = 3s, .while_stalled = [&] { slow_reader = peak_growth(3s); }}),
            Outcome::kOk);

  (*relay)->SetPaused(true);  // the destination takes nothing
  std::atomic<int> upload{-1};
  std::thread uploader(
      [&] { upload.store(static_cast<int>(Upload(http_port, (*relay)->port(), kSize))); });
  const long slow_destination = peak_growth(3s);
  (*relay)->SetPaused(false);
  uploader.join();
  EXPECT_EQ(upload.load(), static_cast<int>(Outcome::kOk));

  std::cout << "[ figures  ] client RSS " << base / 1024 << " MiB; growth while the remote client "
            << "stalled " << slow_reader / 1024 << " MiB, while the destination stalled "
            << slow_destination / 1024 << " MiB (transfers of " << kSize / (1024 * 1024)
            << " MiB)\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitized client's resident memory is mostly the sanitizer's own (shadow memory, and the
  // quarantine that holds freed blocks back), so the bound holds for the plain build alone.
  EXPECT_LT(slow_reader, kBoundKib);
  EXPECT_LT(slow_destination, kBoundKib);
#endif
  Finish(*client, "slow");
}

}  // namespace
}  // namespace velthorin

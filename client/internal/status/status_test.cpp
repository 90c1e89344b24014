#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "client/internal/status/ready_file.h"
#include "client/internal/status/status_server.h"
#include "pkg/net/net.h"
#include "tests/support/test_support.h"

namespace velthorin::status {
namespace {

TEST(StatusAddressTest, ParsesHostAndPort) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused
    int port;
    bool given;
  };
  for (const Case& c : std::vector<Case>{
           {":9090", "127.0.0.1", 9090, false},
           {"localhost:1", "localhost", 1, true},
           {"0.0.0.0:65535", "0.0.0.0", 65535, true},
           {"[::1]:9090", "::1", 9090, true},
           {"9090", "", 0, false},
           {":0", "", 0, false},
           {":65536", "", 0, false},
           {":90x", "", 0, false},
           {"", "", 0, false},
       }) {
    SCOPED_TRACE(c.text);
    auto got = ParseAddress(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().rfind("invalid status address \"" + c.text + "\": ", 0), 0u)
          << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->host_given, c.given);
  }
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("192.0.2.1"));
}

// The endpoint over real HTTP: readiness follows the state and the control stream, the
// counters show, and nothing but GET on the three paths is served.
TEST(StatusServerTest, ServesReadinessMetricsAndStatus) {
  Metrics metrics;
  std::atomic<bool> active{false};
  const int port = testing::FreeTcpPort();
  auto server =
      Server::Start({"127.0.0.1", port, false}, {"9.8.7", [&] { return active.load(); }}, metrics);
  ASSERT_TRUE(server) << server.error().message();
  httplib::Client http("127.0.0.1", port);

  auto ready = [&] {
    auto res = http.Get("/ready");
    EXPECT_TRUE(res);
    return res ? std::pair{res->status, nlohmann::json::parse(res->body)}
               : std::pair{0, nlohmann::json()};
  };
  auto [code, body] = ready();
  EXPECT_EQ(code, 503);
  EXPECT_EQ(body["state"], "registering");
  EXPECT_EQ(body["ready"], false);

  metrics.SetState(TunnelState::kConnected);
  std::tie(code, body) = ready();
  EXPECT_EQ(code, 503) << "connected without an active control stream is not ready";
  EXPECT_EQ(body["state"], "reconnecting");
  active = true;
  std::tie(code, body) = ready();
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body["state"], "connected");

  metrics.ConnectionStarted();
  metrics.ConnectionStarted();
  metrics.ConnectionEnded(ProxyOutcome::kServed);
  metrics.BytesToDestination(10);
  metrics.BytesFromDestination(2048);
  metrics.HealthCheck(false);
  auto res = http.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {"velthorin_tunnel_up 1\n", "velthorin_tunnel_active_connections 1\n",
                           "velthorin_tunnel_connections_total{outcome=\"served\"} 1\n",
                           "velthorin_tunnel_relayed_bytes_total{direction=\"from_destination\"} "
                           "2048\n",
                           "velthorin_tunnel_health_checks_total{result=\"failed\"} 1\n",
                           "velthorin_tunnel_build_info{version=\"9.8.7\"} 1\n"}) {
    EXPECT_NE(res->body.find(line), std::string::npos) << line << res->body;
  }

  metrics.SetRegistration({"t1", "tunnel.example:443",
                           std::chrono::system_clock::time_point(std::chrono::seconds(1)), 2000});
  res = http.Get("/status");
  ASSERT_TRUE(res);
  auto status = nlohmann::json::parse(res->body);
  EXPECT_EQ(status["tunnel_name"], "t1");
  EXPECT_EQ(status["server"], "tunnel.example:443");
  EXPECT_EQ(status["registered_at"], "1970-01-01T00:00:01Z");
  EXPECT_EQ(status["certificate_expires_at"], "1970-01-01T00:00:02Z");
  EXPECT_EQ(status["connections"]["served"], 1);
  EXPECT_EQ(status["relayed_bytes"]["to_destination"], 10);

  for (const char* path : {"/", "/readyz", "/metrics/x"}) {
    auto r = http.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  auto post = http.Post("/ready", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  auto del = http.Delete("/status");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 404);
}

// One request written as it is, and the whole answer (the endpoint closes the connection after
// it); empty when nothing came within `limit`.
std::string Exchange(int port, std::string_view request,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = net::DeadlineAfter(limit);
  auto fd = net::DialTcp(fmt::format("127.0.0.1:{}", port), {.timeout = limit});
  if (!fd || !net::WriteAll(fd->get(), request, deadline, {})) return "";
  std::string answer;
  char buf[4096];
  for (;;) {
    auto n = net::ReadSome(fd->get(), buf, deadline, {});
    if (!n || *n == 0) break;
    answer.append(buf, *n);
  }
  return answer;
}

TEST(StatusHostTest, OnlyNamesOfTheBoundAddressAreAnswered) {
  const Address loopback{"127.0.0.1", 9090, false};
  const Address named{"Status.Internal", 9090, true};
  const Address any{"0.0.0.0", 9090, true};
  const Address v6{"2001:db8::5", 9090, true};
  const struct {
    const Address& bound;
    std::string host;
    bool answered;
  } cases[] = {
      {loopback, "127.0.0.1:9090", true},
      {loopback, "127.0.0.1", true},
      {loopback, "127.9.9.9", true},
      {loopback, "LocalHost", true},
      {loopback, "app.localhost:1", true},
      {loopback, "[::1]:9090", true},
      {loopback, "[::1]", true},
      {loopback, "[::ffff:127.0.0.1]", true},
      {loopback, "localhost:2222", true},  // a forwarded port
      {loopback, "", true},                // HTTP/1.0
      {loopback, "attacker.example", false},
      {loopback, "attacker.example:9090", false},
      {loopback, "localhost.attacker.example", false},
      {loopback, "127.0.0.1.attacker.example", false},
      {loopback, "localhost.", false},
      // Spellings that a resolver would read as 127.0.0.1 are names to a Host check; a browser
      // writes the address out in dotted form before it sends it.
      {loopback, "2130706433", false},
      {loopback, "127.1", false},
      {loopback, "0x7f.0.0.1", false},
      {loopback, "::1", false},
      {loopback, "[::1", false},
      {loopback, "[::1]x", false},
      {loopback, "localhost:90x", false},
      {loopback, "[fe80::1%25eth0]", false},
      {loopback, "192.0.2.1", false},
      {loopback, "buildbox", false},
      {named, "status.internal", true},
      {named, "STATUS.INTERNAL:9090", true},
      {named, "localhost", true},
      {named, "other.internal", false},
      {named, "status.internal.attacker.example", false},
      {named, "192.0.2.1", false},
      // Bound to every address: reached by any of them, or by the machine's name.
      {any, "192.0.2.1:9090", true},
      {any, "[2001:db8::1]:9090", true},
      {any, "BuildBox:9090", true},
      {any, "attacker.example", false},
      {v6, "[2001:db8::5]:9090", true},
      {v6, "[2001:DB8:0::5]", true},
      {v6, "[2001:db8::6]", false},
      {v6, "2001:db8::5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostFilter(c.bound, "buildbox").Allows(c.host), c.answered)
        << c.bound.host << " asked for " << c.host;
  }
}

// A browser sends the name it resolved as the Host: a page of another site that rebinds its name
// to 127.0.0.1 reads nothing, and names and literals of the endpoint's own address are answered.
TEST(StatusServerTest, RequestsForOtherHostsAreMisdirected) {
  Metrics metrics;
  const int port = testing::FreeTcpPort();
  auto server = Server::Start({"127.0.0.1", port, false}, {"9.8.7", [] { return false; }}, metrics);
  ASSERT_TRUE(server) << server.error().message();
  const struct {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET /ready HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request\r\n"},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1.attacker.example\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request\r\n"},
      {"POST /metrics HTTP/1.1\r\nHost: localhost.attacker.example\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request\r\n"},
      {"GET /ready HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n"},
      {"GET /ready HTTP/1.1\r\nHost: LocalHost\r\n\r\n", "HTTP/1.1 503 Service Unavailable\r\n"},
      {"GET /ready HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n"},
      // Without a Host (HTTP/1.0 probes) the request names no other host.
      {"GET /ready HTTP/1.0\r\n\r\n", "HTTP/1.1 503 Service Unavailable\r\n"},
      {"GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = Exchange(port, c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    if (c.status_line.find(" 421 ") != std::string::npos) {
      EXPECT_TRUE(
          answer.ends_with("\r\n\r\nmisdirected request: this endpoint answers only for "
                           "the names of its own address\n"))
          << answer;
    }
  }
}

// Peers that connect and send nothing, or half a request line, are no reason for a probe to wait:
// each connection is served apart, and a stop does not wait for them either.
TEST(StatusServerTest, SlowPeersDoNotHoldUpAProbe) {
  Metrics metrics;
  const int port = testing::FreeTcpPort();
  auto server = Server::Start({"127.0.0.1", port, false}, {"9.8.7", [] { return false; }}, metrics);
  ASSERT_TRUE(server) << server.error().message();
  std::vector<net::Fd> slow;
  for (int i = 0; i < 20; ++i) {
    auto fd = net::DialTcp(fmt::format("127.0.0.1:{}", port), {.timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(fd) << fd.error().message();
    if (i % 2 == 1) {
      ASSERT_TRUE(
          net::WriteAll(fd->get(), "GET /rea", net::DeadlineAfter(std::chrono::seconds(5)), {}));
    }
    slow.push_back(std::move(*fd));
  }
  for (int probe = 0; probe < 3; ++probe) {
    const std::string answer =
        Exchange(port, "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::chrono::seconds(1));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << "probe " << probe << ": " << answer;
  }
  const auto start = std::chrono::steady_clock::now();
  server->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "the stop waited for the slow peers";
}

// Whether the peer ended the connection within `limit` (its end or a reset, after any answer).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto deadline = net::DeadlineAfter(limit);
  char buf[4096];
  for (;;) {
    auto n = net::ReadSome(fd, buf, deadline, {});
    if (!n) return !n.error().Is(net::kTimeout);
    if (*n == 0) return true;
  }
}

// A peer that sends nothing is let go after the idle time; one that trickles its request, after
// the read time although it keeps sending; one whose request outgrows the cap, at once.
TEST(StatusServerTest, IdleTricklingAndOversizedPeersAreCutOff) {
  using namespace std::chrono_literals;
  Metrics metrics;
  auto start = [&](const ServerSettings& settings) {
    const int port = testing::FreeTcpPort();
    auto server = Server::Start({"127.0.0.1", port, false}, {"9.8.7", [] { return false; }},
                                metrics, settings);
    EXPECT_TRUE(server) << server.error().message();
    return std::pair{server ? std::move(*server) : nullptr, port};
  };
  auto dial = [](int port) {
    auto fd = net::DialTcp(fmt::format("127.0.0.1:{}", port), {.timeout = 5s});
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : net::Fd();
  };
  {
    auto [server, port] = start({.idle_timeout = 200ms, .read_timeout = 500ms});
    ASSERT_TRUE(server);
    const auto began = std::chrono::steady_clock::now();
    net::Fd idle = dial(port);
    EXPECT_TRUE(ClosedWithin(idle.get(), 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 190ms) << "closed before the idle time";

    net::Fd trickle = dial(port);
    ASSERT_TRUE(net::WriteAll(trickle.get(),
                              "GET /ready HTTP/1.1\r\nX-Slow: ", net::DeadlineAfter(5s), {}));
    bool closed = false;
    for (const auto until = net::DeadlineAfter(10s); !closed && net::Clock::now() < until;) {
      closed = !net::WriteAll(trickle.get(), "a", net::DeadlineAfter(1s), {}) ||
               ClosedWithin(trickle.get(), 50ms);
    }
    EXPECT_TRUE(closed) << "a peer that keeps sending a byte now and then holds its connection";
  }
  {
    // At the limit a new connection waits for a place rather than being dropped.
    auto [server, port] = start({.idle_timeout = 300ms, .max_connections = 2});
    ASSERT_TRUE(server);
    const auto began = std::chrono::steady_clock::now();
    net::Fd first = dial(port), second = dial(port);
    EXPECT_TRUE(Exchange(port, "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    .starts_with("HTTP/1.1 503 "));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 290ms) << "served beyond the limit";
  }
  // The read time is far off here: only the cap can end the request.
  auto [server, port] = start({.read_timeout = 60s, .max_request_bytes = 4096});
  ASSERT_TRUE(server);
  net::Fd big = dial(port);
  const std::string pad = "X-Pad: " + std::string(1000, 'a') + "\r\n";
  bool refused = !net::WriteAll(big.get(), "GET /ready HTTP/1.1\r\n", net::DeadlineAfter(5s), {});
  for (int i = 0; i < 64 && !refused; ++i) {
    refused = !net::WriteAll(big.get(), pad, net::DeadlineAfter(5s), {});
  }
  EXPECT_TRUE(ClosedWithin(big.get(), 10s)) << "a request that never ends is read without limit";
}

TEST(StatusServerTest, APortInUseIsRefusedWithItsCause) {
  auto taken = net::ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  Metrics metrics;
  auto server = Server::Start({"127.0.0.1", taken->port, false}, {}, metrics);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "status endpoint 127.0.0.1:" + std::to_string(taken->port) +
                                          ": listen tcp 127.0.0.1:" + std::to_string(taken->port) +
                                          ": bind: address already in use");
}

// What a run of the client leaves when it cannot remove its file (it was killed).
const std::string kEarlierRun =
    R"({"pid":7,"tunnel_name":"old","server":"tunnel.example:443","ready_at":"2026-01-01T00:00:00Z"})"
    "\n";

TEST(ReadyFileTest, WrittenAtomicallyAndStaleOnesRemoved) {
  testing::TempDir dir;
  const std::string path = dir / "ready.json";
  testing::WriteFile(path, kEarlierRun);
  ASSERT_TRUE(PrepareReadyFile(path));
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the stale file must go at start-up";

  const mode_t old = ::umask(077);
  ASSERT_TRUE(WriteReadyFile(path, {42, "t1", "tunnel.example:443",
                                    std::chrono::system_clock::time_point(std::chrono::hours(1))}));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "{\"pid\":42,\"tunnel_name\":\"t1\",\"server\":\"tunnel.example:443\","
            "\"ready_at\":\"1970-01-01T01:00:00Z\"}\n");
  // Nothing but the file is left in the folder.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists();
  EXPECT_EQ(entries, 1);
  RemoveReadyFile(path);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  for (const std::string& bad : {dir / "missing/ready.json", dir.path() + "/", dir.path()}) {
    auto st2 = PrepareReadyFile(bad);
    ASSERT_FALSE(st2) << bad;
    EXPECT_EQ(st2.error().message().rfind("invalid ready file \"" + bad + "\": ", 0), 0u)
        << st2.error().message();
  }
}

// Whatever is at the path at start-up and is not a ready file of an earlier run stays as it is,
// and start-up says why it will not go on.
TEST(ReadyFileTest, StartUpLeavesWhatItDidNotWrite) {
  testing::TempDir dir;
  const std::string path = dir / "ready.json";
  const std::string victim = dir / "notes";
  struct Case {
    std::string what;
    std::function<bool()> plant;  // false: cannot be made here
    std::string why;
  };
  const Case cases[] = {
      {"a link to another file", [&] { return ::symlink(victim.c_str(), path.c_str()) == 0; },
       "it is a symbolic link, not a regular file"},
      {"a dangling link", [&] { return ::symlink("nowhere", path.c_str()) == 0; },
       "it is a symbolic link, not a regular file"},
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; },
       "it is a FIFO, not a regular file"},
      {"a device", [&] { return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; },
       "it is a character device, not a regular file"},
      {"a file that is not JSON",
       [&] {
         testing::WriteFile(path, "notes");
         return true;
       },
       "it is not a ready file of an earlier run"},
      {"JSON of another shape",
       [&] {
         testing::WriteFile(path, R"({"pid":7,"tunnel_name":"old","server":"x:1"})");
         return true;
       },
       "it is not a ready file of an earlier run"},
      {"a ready file padded beyond any that the client writes",
       [&] {
         testing::WriteFile(path, kEarlierRun + std::string(1 << 20, ' '));
         return true;
       },
       "it is not a ready file of an earlier run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    testing::WriteFile(victim, "notes");
    if (!c.plant()) {
      ADD_FAILURE() << "cannot make it: " << std::strerror(errno);
      continue;
    }
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    auto st = PrepareReadyFile(path);
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().message(), "invalid ready file \"" + path + "\": " + c.why);
    }
    struct stat after;
    EXPECT_TRUE(::lstat(path.c_str(), &after) == 0 && after.st_ino == before.st_ino);
    EXPECT_EQ(testing::ReadFile(victim), "notes");
  }
  if (::geteuid() == 0) {
    // Even a ready file is left alone when it is another user's: it is that user's run.
    ::unlink(path.c_str());
    testing::WriteFile(path, kEarlierRun);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto st = PrepareReadyFile(path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "invalid ready file \"" + path + "\": it is owned by another user (uid 65534)");
    EXPECT_EQ(testing::ReadFile(path), kEarlierRun);
  }
}

// The file is written through a file of its own: never through what another user planted at a
// name it could take (the old temporary name was the path, the pid and ".tmp"), never blocking
// on a FIFO there, and never over something that appeared at the path after start-up.
TEST(ReadyFileTest, WriteGoesThroughNothingPlanted) {
  testing::TempDir dir;
  const std::string path = dir / "ready.json";
  const std::string victim = dir / "notes";
  const std::string by_pid = fmt::format("{}.{}.tmp", path, ::getpid());
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ReadyInfo info{42, "t1", "tunnel.example:443", std::chrono::system_clock::now()};

  for (const std::string& planted : {victim, fifo}) {
    SCOPED_TRACE(planted);
    testing::WriteFile(victim, "notes");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(planted.c_str(), by_pid.c_str()), 0);
    ASSERT_TRUE(PrepareReadyFile(path));
    std::atomic<bool> done{false};
    Status written;
    std::thread writer([&] {
      written = WriteReadyFile(path, info);
      done = true;
    });
    if (!testing::WaitUntil([&] { return done.load(); }, std::chrono::seconds(10))) {
      // Blocked in the open of the FIFO: a reader lets it go, so that the test can end.
      int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      testing::WaitUntil([&] { return done.load(); });
      ::close(fd);
      ADD_FAILURE() << "the write blocked on a FIFO";
    }
    writer.join();
    EXPECT_TRUE(written) << (written ? "" : written.error().message());
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(testing::ReadFile(victim), "notes");
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(::lstat(by_pid.c_str(), &st), 0) << "the planted link stays";
    RemoveReadyFile(path);
    ::unlink(by_pid.c_str());
  }

  // Something that appeared at the path after start-up is not replaced.
  ASSERT_TRUE(PrepareReadyFile(path));
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto st = WriteReadyFile(path, info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write ready file " + path + ": something else is there now");
  struct stat link;
  EXPECT_TRUE(::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
  EXPECT_EQ(testing::ReadFile(victim), "notes");
  // Nothing of the attempt is left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += !e.is_fifo();
  EXPECT_EQ(entries, 2);  // the victim and the link
}

// At exit only the file that this run wrote goes: not a file that took its place, and nothing at
// a path the run never wrote.
TEST(ReadyFileTest, RemovesOnlyWhatThisRunWrote) {
  testing::TempDir dir;
  const std::string path = dir / "ready.json";
  testing::WriteFile(path, kEarlierRun);
  RemoveReadyFile(path);
  EXPECT_EQ(testing::ReadFile(path), kEarlierRun) << "never written by this run";

  ASSERT_TRUE(PrepareReadyFile(path));
  ASSERT_TRUE(WriteReadyFile(path, {42, "t1", "s:1", std::chrono::system_clock::now()}));
  const std::string other = dir / "other";
  testing::WriteFile(other, "took its place");
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  RemoveReadyFile(path);
  EXPECT_EQ(testing::ReadFile(path), "took its place");
}

}  // namespace
}  // namespace velthorin::status

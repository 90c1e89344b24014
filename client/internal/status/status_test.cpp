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

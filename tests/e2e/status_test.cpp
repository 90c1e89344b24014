// What the real client executable shows of itself to scripts and supervisors: the ready file and
// the status endpoint, against development servers as child processes, with curl as the remote
// client and as the supervisor, and promtool as the judge of the metrics text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/net/net.h"
#include "tests/e2e/dev_cloud.h"
#include "tests/support/origin.h"
#include "tests/support/test_support.h"

namespace velthorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ProcessResult;
using testing::WaitUntil;

constexpr auto kLimit = 90s;  // for any one step; sanitized builds on a loaded machine are slow
constexpr const char* kRunning = "Velthorin Tunnel set up successfully";
// The ready file of a run that could not remove it (it was killed).
constexpr const char* kEarlierRun =
    R"({"pid":1,"tunnel_name":"old","server":"tunnel.example:443","ready_at":"2026-01-01T00:00:00Z"})"
    "\n";

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

using Answer = e2e::HttpAnswer;
using e2e::Get;

// Waits until /ready answers `code` with `state`; the last answer seen otherwise.

// The value of the sample `name` (labels included, as printed) in a metrics text.
std::optional<double> Sample(const std::string& text, const std::string& name) {
  for (const std::string& line : testing::SplitLines(text)) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    work_ = root_ + "/work";
    home_ = root_ + "/home";
    for (const std::string& d : {work_, home_, root_ + "/cloud"}) fs::create_directories(d);
    cloud_ = std::make_unique<e2e::DevCloud>(root_ + "/cloud");
    ready_ = work_ + "/ready.json";
  }

  std::unique_ptr<testing::Child> Client(std::vector<std::string> args) {
    return e2e::StartClient(VELTHORIN_CLIENT_BINARY, args, work_, cloud_->ClientEnv(home_));
  }

  testing::Origin& origin() {
    if (!origin_) {
      auto started = testing::Origin::Start({});
      EXPECT_TRUE(started) << started.error().message();
      origin_ = std::move(*started);
    }
    return *origin_;
  }

  testing::TempDir dir_;
  std::string root_, work_, home_, ready_;
  std::unique_ptr<e2e::DevCloud> cloud_;
  std::unique_ptr<testing::Origin> origin_;
};

// One run from registration through a full reconnection to a stop: the endpoint answers in every
// state, the ready file exists exactly while the tunnel runs, and the counters agree with the
// traffic that was sent.
TEST_F(StatusTest, ReadyFileAndEndpointFollowTheRun) {
  const int grpc_port = testing::FreeTcpPort();
  const int status_port = testing::FreeTcpPort();
  auto cloud = cloud_->Start({"--tunnel-address", "localhost:" + std::to_string(grpc_port)});
  ASSERT_TRUE(cloud);
  testing::WriteFile(ready_, kEarlierRun);
  auto client = Client({"--key", e2e::kKey, "--tunnel-name", "st", "--ready-file", ready_,
                        "--status-address", fmt::format(":{}", status_port)});
  ASSERT_TRUE(client);

  // Registered, and the tunnel server not up yet.
  EXPECT_EQ(e2e::WaitReady(status_port, 503, "waiting_for_server", kLimit), "waiting_for_server")
      << client->Out();
  EXPECT_FALSE(Exists(ready_)) << "a ready file of an earlier run must go at start-up";
  // ":port" listens on loopback only.
  ProcessResult ss =
      testing::RunProcess({"/usr/bin/ss", "-Hltn", fmt::format("sport = :{}", status_port)}, {});
  EXPECT_NE(ss.out.find(fmt::format("127.0.0.1:{}", status_port)), std::string::npos) << ss.out;
  EXPECT_EQ(testing::SplitLines(ss.out).size(), 1u) << ss.out;

  auto server = cloud_->StartTunnelServer(grpc_port);
  ASSERT_TRUE(server);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
  ASSERT_TRUE(WaitUntil([&] { return Exists(ready_); }, 10s));
  json ready = json::parse(*testing::ReadFile(ready_));
  EXPECT_EQ(ready["pid"], client->pid());
  EXPECT_EQ(ready["tunnel_name"], "st");
  EXPECT_EQ(ready["server"], fmt::format("localhost:{}", grpc_port));
  EXPECT_TRUE(std::regex_match(ready["ready_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << ready.dump();
  EXPECT_EQ(e2e::WaitReady(status_port, 200, "connected", kLimit), "connected");

  // Known traffic: three requests through the CONNECT front. Inside the tunnel they are the
  // same bytes as a request straight to the origin, which curl measures (its counts through a
  // proxy include the CONNECT exchange, which the tunnel does not relay).
  ASSERT_TRUE(server->child().WaitForOutput("Tunnel registered", kLimit));
  const std::string url = fmt::format("http://127.0.0.1:{}/", origin().port());
  const std::vector<std::string> measure = {"-o", "/dev/null", "-w",
                                            "%{size_request} %{size_header} %{size_download}"};
  auto args = measure;
  args.push_back(url);
  ProcessResult direct = e2e::Curl(args);
  ASSERT_EQ(direct.status, 0) << direct.err;
  uint64_t request = 0, header = 0, body = 0;
  std::istringstream(direct.out) >> request >> header >> body;
  const int requests = 3;
  args.insert(args.begin(), {"-p", "-x", testing::DevServer::Address(server->ports().http)});
  for (int i = 0; i < requests; ++i) {
    ProcessResult got = e2e::Curl(args);
    ASSERT_EQ(got.status, 0) << got.err;
  }
  const uint64_t sent = requests * request, received = requests * (header + body);
  std::string metrics;
  ASSERT_TRUE(WaitUntil(
      [&] {
        metrics = Get(status_port, "/metrics").body;
        return Sample(metrics, "velthorin_tunnel_active_connections") == 0.0 &&
               Sample(metrics, "velthorin_tunnel_connections_total{outcome=\"served\"}") ==
                   requests;
      },
      kLimit))
      << metrics;
  testing::WriteFile(root_ + "/metrics.txt", metrics);
  ProcessResult check = testing::RunProcess(
      {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + root_ + "/metrics.txt"}, {});
  EXPECT_EQ(check.status, 0) << check.out << check.err << metrics;
  EXPECT_EQ(Sample(metrics, "velthorin_tunnel_up"), 1.0);
  EXPECT_EQ(Sample(metrics, "velthorin_tunnel_relayed_bytes_total{direction=\"to_destination\"}"),
            static_cast<double>(sent))
      << metrics;
  EXPECT_EQ(Sample(metrics, "velthorin_tunnel_relayed_bytes_total{direction=\"from_destination\"}"),
            static_cast<double>(received))
      << metrics;
  for (const char* zero : {"dial_failed", "parse_failed", "tls_failed", "frame_order_refused"}) {
    EXPECT_EQ(
        Sample(metrics, fmt::format("velthorin_tunnel_connections_total{{outcome=\"{}\"}}", zero)),
        0.0);
  }
  EXPECT_EQ(Sample(metrics, "velthorin_tunnel_build_info{version=\"2.1.2\"}"), 1.0) << metrics;
  json status = json::parse(Get(status_port, "/status").body);
  EXPECT_EQ(status["tunnel_name"], "st");
  EXPECT_EQ(status["server"], fmt::format("localhost:{}", grpc_port));
  EXPECT_TRUE(status["registered_at"].is_string()) << status.dump();
  EXPECT_TRUE(status["certificate_expires_at"].is_string()) << status.dump();
  EXPECT_EQ(status["connections"]["served"], requests);
  EXPECT_EQ(Get(status_port, "/").code, 404);

  // A full reconnection: not ready while it lasts, and the ready file stays (the pid is valid).
  server->child().Signal(SIGUSR2);  // NOT_SERVING from now on
  ASSERT_TRUE(client->WaitForOutput("Health check failed, attempting reconnection", kLimit));
  server->child().Signal(SIGKILL);
  server->child().Wait(kLimit);
  server.reset();
  EXPECT_EQ(e2e::WaitReady(status_port, 503, "reconnecting", kLimit), "reconnecting");
  EXPECT_TRUE(Exists(ready_));
  server = cloud_->StartTunnelServer(grpc_port);
  ASSERT_TRUE(server);
  EXPECT_EQ(e2e::WaitReady(status_port, 200, "connected", kLimit), "connected") << client->Out();
  metrics = Get(status_port, "/metrics").body;
  EXPECT_GE(Sample(metrics, "velthorin_tunnel_reconnections_total"), 1.0) << metrics;
  EXPECT_GE(Sample(metrics, "velthorin_tunnel_health_checks_total{result=\"failed\"}"), 1.0);

  client->Signal(SIGINT);
  EXPECT_EQ(client->Wait(kLimit).status, 0);
  EXPECT_FALSE(Exists(ready_)) << "the ready file must go with the process";
}

// The ready file goes with a SIGTERM as with a SIGINT, and a start that never reaches the
// tunnel server leaves none.
TEST_F(StatusTest, NoReadyFileAfterATerminationOrAFailedStart) {
  {
    auto cloud = cloud_->Start();
    ASSERT_TRUE(cloud);
    auto client = Client({"--key", e2e::kKey, "--tunnel-name", "term", "--ready-file", ready_});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
    ASSERT_TRUE(WaitUntil([&] { return Exists(ready_); }, 10s));
    client->Signal(SIGTERM);
    EXPECT_EQ(client->Wait(kLimit).status, 0);
    EXPECT_FALSE(Exists(ready_));
  }
  auto cloud =
      cloud_->Start({"--tunnel-address", "localhost:" + std::to_string(testing::FreeTcpPort())});
  ASSERT_TRUE(cloud);
  testing::WriteFile(ready_, kEarlierRun);
  auto client = Client({"--key", e2e::kKey, "--tunnel-name", "never", "--ready-file", ready_});
  ASSERT_TRUE(client);
  ProcessResult done = client->Wait(kLimit);
  EXPECT_EQ(done.status, 1) << done.out;
  EXPECT_FALSE(Exists(ready_));
}

// The ready file in a folder that every user can write, where another local user plants what
// would turn it against the user: nothing at the path that the client did not write is removed,
// written through or changed, and start-up says why it will not go on.
TEST_F(StatusTest, ReadyFileInASharedFolder) {
  if (!testing::CanRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv";
  const std::string shared = testing::MakeSharedFolder(root_, "shared");
  const std::string ready = shared + "/ready.json";
  const std::string victim = root_ + "/notes";
  auto as_other = [&](const std::vector<std::string>& argv, const std::string& input = "") {
    testing::ProcessOptions options;
    options.input = input;
    ProcessResult r = testing::RunAsOtherUser(argv, options);
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(argv) << r.err;
  };
  auto reset_victim = [&] {
    testing::WriteFile(victim, "the user's own notes\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  };
  auto expect_victim_untouched = [&] {
    EXPECT_EQ(testing::ReadFile(victim), "the user's own notes\n");
    struct stat st;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  };

  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string why;
  };
  const Case refused[] = {
      {"the other user's link to a file of the user",
       [&] {
         as_other({"/bin/ln", "-s", victim, ready});
       },
       "it is a symbolic link, not a regular file"},
      {"a FIFO",
       [&] {
         as_other({"/usr/bin/mkfifo", ready});
       },
       "it is a FIFO, not a regular file"},
      {"a device, as /dev/null is",
       [&] { ASSERT_EQ(::mknod(ready.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); },
       "it is a character device, not a regular file"},
      {"the other user's ready file",
       [&] {
         as_other({"/usr/bin/tee", ready}, kEarlierRun);
       },
       "it is owned by another user (uid 65534)"},
      {"a file of the user that is not a ready file", [&] { fs::copy_file(victim, ready); },
       "it is not a ready file of an earlier run"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    fs::remove(ready);
    reset_victim();
    c.plant();
    struct stat before;
    ASSERT_EQ(::lstat(ready.c_str(), &before), 0);
    auto client = Client({"--key", e2e::kKey, "--ready-file", ready});
    ASSERT_TRUE(client);
    ProcessResult done = client->Wait(kLimit);
    EXPECT_EQ(done.status, 1) << done.out;
    EXPECT_EQ(done.err,
              fmt::format("Error: invalid ready file {}: {}\n", json(ready).dump(), c.why));
    struct stat after;
    EXPECT_TRUE(::lstat(ready.c_str(), &after) == 0 && after.st_ino == before.st_ino)
        << "the entry must stay as it was";
    expect_victim_untouched();
  }

  // While the client waits for its tunnel server, the other user plants its next files: a link
  // and a FIFO at every name that the client's temporary file could take.
  const int grpc_port = testing::FreeTcpPort();
  auto cloud = cloud_->Start({"--tunnel-address", "localhost:" + std::to_string(grpc_port)});
  ASSERT_TRUE(cloud);
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFOs" : "links");
    fs::remove(ready);
    reset_victim();
    auto client = Client({"--key", e2e::kKey, "--tunnel-name", "shared", "--ready-file", ready});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForOutput("Establishing connection to tunnel server", kLimit))
        << client->Out();
    const std::string planted = fmt::format("{}.{}.tmp", ready, client->pid());
    if (fifo) {
      as_other({"/usr/bin/mkfifo", planted});
    } else {
      as_other({"/bin/ln", "-s", victim, planted});
    }
    auto server = cloud_->StartTunnelServer(grpc_port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
    ASSERT_TRUE(WaitUntil([&] { return Exists(ready); }, 10s)) << client->Out();
    EXPECT_EQ(json::parse(*testing::ReadFile(ready))["pid"], client->pid());
    expect_victim_untouched();
    client->Signal(SIGINT);
    EXPECT_EQ(client->Wait(kLimit).status, 0);
    EXPECT_FALSE(Exists(ready));
    struct stat st;
    EXPECT_EQ(::lstat(planted.c_str(), &st), 0) << "what the other user made stays";
    fs::remove(planted);
  }
}

// Where the endpoint listens, and the start-ups it refuses.
TEST_F(StatusTest, AddressesAndRefusals) {
  auto taken = net::ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  for (const auto& [address, message] : std::vector<std::pair<std::string, std::string>>{
           {fmt::format(":{}", taken->port), "address already in use"},
           {":http", "invalid status address \":http\": the port must be a number from 1 to 65535"},
           {"9090", "invalid status address \"9090\""}}) {
    SCOPED_TRACE(address);
    auto client = Client({"--key", e2e::kKey, "--status-address", address});
    ASSERT_TRUE(client);
    ProcessResult done = client->Wait(kLimit);
    EXPECT_EQ(done.status, 1);
    EXPECT_NE((done.out + done.err).find(message), std::string::npos) << done.out << done.err;
  }

  // A host that is not loopback is bound as given, with a warning.
  auto cloud = cloud_->Start();
  ASSERT_TRUE(cloud);
  const int port = testing::FreeTcpPort();
  auto client = Client({"--key", e2e::kKey, "--tunnel-name", "wide", "--status-address",
                        fmt::format("0.0.0.0:{}", port)});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
  EXPECT_NE(client->Out().find("Status endpoint is not on a loopback address"), std::string::npos)
      << client->Out();
  EXPECT_EQ(e2e::WaitReady(port, 200, "connected", kLimit), "connected");
  ProcessResult ss =
      testing::RunProcess({"/usr/bin/ss", "-Hltn", fmt::format("sport = :{}", port)}, {});
  EXPECT_NE(ss.out.find(fmt::format("0.0.0.0:{}", port)), std::string::npos) << ss.out;
  client->Signal(SIGINT);
  EXPECT_EQ(client->Wait(kLimit).status, 0);
}

// A page of another site that rebinds its name to 127.0.0.1 (curl's --resolve stands in for the
// browser's resolver) reads nothing of the tunnel's state; the loopback names are answered.
TEST_F(StatusTest, AnswersOnlyForTheNamesOfItsAddress) {
  auto cloud = cloud_->Start();
  ASSERT_TRUE(cloud);
  const int port = testing::FreeTcpPort();
  auto client = Client(
      {"--key", e2e::kKey, "--tunnel-name", "hosts", "--status-address", fmt::format(":{}", port)});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
  EXPECT_EQ(e2e::WaitReady(port, 200, "connected", kLimit), "connected");
  for (const char* path : {"/status", "/metrics", "/ready"}) {
    ProcessResult rebound = e2e::Curl({"-o", "-", "-w", "\n%{http_code}", "--resolve",
                                       fmt::format("attacker.example:{}:127.0.0.1", port),
                                       fmt::format("http://attacker.example:{}{}", port, path)});
    EXPECT_EQ(rebound.out,
              "misdirected request: this endpoint answers only for the names of its own "
              "address\n\n421")
        << path << ": " << rebound.err;
  }
  ProcessResult local = e2e::Curl(
      {"-o", "/dev/null", "-w", "%{http_code}", fmt::format("http://localhost:{}/ready", port)});
  EXPECT_EQ(local.out, "200") << local.err;
  client->Signal(SIGINT);
  EXPECT_EQ(client->Wait(kLimit).status, 0);
}

// The README's job script for CI, taken from the README as it stands, with a test script that
// sends a request through the tunnel in place of the browser tests: it passes when the tunnel
// carried the request and stopped cleanly, and fails when the tunnel died during the tests.
TEST_F(StatusTest, ReadmeCiExampleRunsAsWritten) {
  auto readme = testing::ReadFile(VELTHORIN_README);
  ASSERT_TRUE(readme);
  const size_t section = readme->find("## Running it in CI");
  ASSERT_NE(section, std::string::npos);
  const size_t begin = readme->find("```bash\n", section);
  ASSERT_NE(begin, std::string::npos);
  const size_t end = readme->find("```\n", begin + 8);
  ASSERT_NE(end, std::string::npos);
  testing::WriteFile(work_ + "/job.sh", readme->substr(begin + 8, end - begin - 8));
  const std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  fs::create_symlink(VELTHORIN_CLIENT_BINARY, bin + "/velthorin-tunnel");

  auto server = cloud_->Start();
  ASSERT_TRUE(server);
  const std::string page_file = root_ + "/page.html";
  auto env = cloud_->ClientEnv(home_);
  env["PATH"] = bin + ":/usr/bin:/bin";
  env["KEY"] = e2e::kKey;
  env["CI_JOB_ID"] = "42";
  for (bool die : {false, true}) {
    SCOPED_TRACE(die ? "the tunnel dies during the tests" : "a clean run");
    // The tests get the page through the tunnel; in the second run they kill the tunnel first,
    // by the pid in the ready file.
    std::string tests = "#!/bin/sh\nset -e\n[ \"$1\" = ci-42 ]\n";
    if (die) {
      tests += "kill -KILL \"$(sed 's/.*\"pid\":\\([0-9]*\\).*/\\1/' tunnel-ready.json)\"\n";
    }
    tests += fmt::format("curl -sS --max-time 20 -o {} -x {} http://127.0.0.1:{}/\n", page_file,
                         testing::DevServer::Address(server->ports().http), origin().port());
    testing::WriteFile(work_ + "/run-browser-tests.sh", tests);
    fs::permissions(work_ + "/run-browser-tests.sh", fs::perms::owner_all);
    fs::remove(page_file);

    testing::ProcessOptions options;
    options.cwd = work_;
    options.env = env;
    options.timeout = kLimit;
    ProcessResult job = testing::RunProcess({"/bin/bash", work_ + "/job.sh"}, options);
    // A job that was killed for its time leaves its tunnel running: ended here, by its pid. (A
    // tunnel killed with SIGKILL cannot remove its file.)
    if (auto left = testing::ReadFile(work_ + "/tunnel-ready.json"); left && !die) {
      ADD_FAILURE() << "the ready file outlived the job: " << *left;
      ::kill(json::parse(*left)["pid"].get<int>(), SIGKILL);
    }
    if (die) {
      EXPECT_NE(job.status, 0) << job.out << job.err;
      continue;
    }
    EXPECT_EQ(job.status, 0) << job.out << job.err;
    EXPECT_EQ(testing::ReadFile(page_file).value_or(""), testing::kOriginPage);
    EXPECT_NE(job.out.find("Tunnel deregistered successfully"), std::string::npos) << job.out;
  }
}

}  // namespace
}  // namespace velthorin

// The application run of the real client executable, from registration to its stop, against
// development servers as child processes: the development cloud registers the tunnel and issues
// its certificates, tunnel servers speak mutual TLS, curl sends requests through their fronts to
// a local web site, and the test stops, kills, restarts and degrades the servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/dev_cloud.h"
#include "tests/support/origin.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/secrets.h"
#include "tests/support/squid.h"
#include "tests/support/test_support.h"
#include "tests/support/tinyproxy.h"

namespace velthorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::WaitUntil;

constexpr auto kLimit = 90s;  // for any one step; sanitized builds on a loaded machine are slow
// How long a stop may take from the signal to the exit, deregistration included: supervisors
// (docker stop, systemd) kill a process that outlasts their patience, and the cloud then keeps a
// stale registration.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopLimit = 6s;
#else
constexpr auto kStopLimit = 2s;
#endif
constexpr const char* kRunning = "Velthorin Tunnel set up successfully";
constexpr const char* kPage = testing::kOriginPage;
// A proxy token of tests/secrets.txt, passed as the proxy URL's user name.
constexpr const char* kProxyToken = "proxy-token-9c3e";

class AppRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    work_ = root_ + "/work";
    home_ = root_ + "/home";
    for (const std::string& d : {work_, home_, root_ + "/cloud"}) {
      fs::create_directories(d);
    }
    cloud_ = std::make_unique<e2e::DevCloud>(root_ + "/cloud");
  }

  std::unique_ptr<testing::Child> Client(std::vector<std::string> args) {
    return e2e::StartClient(VELTHORIN_CLIENT_BINARY, args, work_, cloud_->ClientEnv(home_));
  }

  // A request for the origin's page through the HTTP front of `server`, once the server has taken
  // up the control stream of `tunnel` (the client may announce itself before the server has read
  // its registration).
  ProcessResult GetThrough(testing::DevServer& server, const std::string& tunnel) {
    if (!server.child().WaitForOutput("Tunnel registered\t{\"tunnel_name\": \"" + tunnel + "\"",
                                      kLimit)) {
      ADD_FAILURE() << "the tunnel server never saw " << tunnel << ":\n" << server.Log();
      return {};
    }
    if (!origin_) {
      auto started = testing::Origin::Start({});
      if (!started) {
        ADD_FAILURE() << started.error().message();
        return {};
      }
      origin_ = std::move(*started);
    }
    return e2e::Curl({"-x", testing::DevServer::Address(server.ports().http),
                      "http://127.0.0.1:" + std::to_string(origin_->port()) + "/"});
  }

  // The client's console lines from the first that contains `from`, in order.
  static std::vector<std::string> LinesFrom(const std::string& out, const std::string& from) {
    std::vector<std::string> lines = testing::SplitLines(out);
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(from) != std::string::npos; });
    return std::vector<std::string>(it, lines.end());
  }

  // Sends SIGTERM and waits for the end, which must come within kStopLimit.
  static ProcessResult StopNow(testing::Child& client) {
    const auto sent = std::chrono::steady_clock::now();
    client.Signal(SIGTERM);
    ProcessResult r = client.Wait(kLimit);
    const auto took = std::chrono::steady_clock::now() - sent;
    RecordProperty(
        "stop_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, kStopLimit)
        << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms\n"
        << r.out;
    return r;
  }

  testing::TempDir dir_;
  std::string root_, work_, home_;
  std::unique_ptr<e2e::DevCloud> cloud_;
  std::unique_ptr<testing::Origin> origin_;
};

// Whether `line` is a console record of `level` with the message `msg` (and maybe fields).
bool IsRecord(const std::string& line, const std::string& level, const std::string& msg) {
  const std::string tail = "m" + level + "\x1b[0m\t" + msg;
  const size_t at = line.find(tail);
  return at != std::string::npos &&
         (at + tail.size() == line.size() || line[at + tail.size()] == '\t');
}

// Whether the console output `out` holds info records with the messages `msgs` in this order;
// other lines may come in between.
::testing::AssertionResult InfoRecordsInOrder(const std::string& out,
                                              const std::vector<std::string>& msgs) {
  size_t next = 0;
  for (const std::string& line : testing::SplitLines(out)) {
    if (next < msgs.size() && IsRecord(line, "INFO", msgs[next])) ++next;
  }
  if (next < msgs.size()) {
    return ::testing::AssertionFailure() << "no \"" << msgs[next] << "\" in order in:\n" << out;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(AppRunTest, FullPathThenAStopSignal) {
  // A hang-up (the terminal or the ssh session that started it closed) is a stop like the others.
  for (auto [signo, name] : {std::pair<int, std::string>{SIGINT, "interrupt"},
                             {SIGTERM, "terminated"},
                             {SIGHUP, "hangup"}}) {
    SCOPED_TRACE(name);
    auto server = cloud_->Start();
    ASSERT_TRUE(server);
    auto client = Client({"--key", e2e::kKey, "--tunnel-name", "full-" + name});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out() << client->Err();

    // The registration's certificates, the key readable by the owner alone.
    mode_t mask = ::umask(0);
    ::umask(mask);
    const std::string certs = work_ + "/certs/full-" + name;
    for (auto [file, mode] :
         {std::pair{"-client.crt", 0644}, {"-client.key", 0600}, {"-ca.crt", 0644}}) {
      struct stat st;
      ASSERT_EQ(::stat((certs + file).c_str(), &st), 0) << certs + file;
      EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(mode & ~mask)) << file;
    }
    EXPECT_NE(server->Log().find("security\": \"mutual TLS"), std::string::npos);

    ProcessResult got = GetThrough(*server, "full-" + name);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, kPage);

    client->Signal(signo);
    ProcessResult r = client->Wait(kLimit);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> tail = LinesFrom(r.out, "Received signal: ");
    // The last lines of the output: no "Application stopped gracefully" after them.
    ASSERT_EQ(tail.size(), 6u) << r.out;
    EXPECT_TRUE(IsRecord(tail[0], "INFO", "Received signal: " + name)) << tail[0];
    EXPECT_TRUE(IsRecord(tail[1], "INFO", "Executing cleanup before termination..."));
    EXPECT_TRUE(IsRecord(tail[2], "INFO", "Cleanup completed."));
    EXPECT_TRUE(IsRecord(tail[3], "INFO", "Exiting the program."));
    EXPECT_TRUE(IsRecord(tail[4], "INFO", "Deregistering tunnel")) << tail[4];
    EXPECT_TRUE(IsRecord(tail[5], "INFO", "Tunnel deregistered successfully"));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        server->child().WaitForOutput("Deregistered tunnel\t{\"name\": \"full-" + name, kLimit))
        << server->Log();
  }
}

TEST_F(AppRunTest, ReadinessWaitsForAServerThatStartsLate) {
  const int grpc_port = testing::FreeTcpPort();
  auto cloud = cloud_->Start({"--tunnel-address", "localhost:" + std::to_string(grpc_port)});
  ASSERT_TRUE(cloud);
  auto client = Client({"--key", e2e::kKey, "--tunnel-name", "late"});
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      client->WaitForOutput("Tip: Check your network connection and firewall settings", kLimit))
      << client->Out();
  auto server = cloud_->StartTunnelServer(grpc_port);
  ASSERT_TRUE(server);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();

  const std::string out = client->Out();
  EXPECT_EQ(testing::CountOf(out, "Initializing tunnel connection..."), 1);
  EXPECT_EQ(testing::CountOf(out, "Note: Server may take 4-5 retries to start up"), 1);
  EXPECT_EQ(testing::CountOf(out, "Establishing connection to tunnel server..."), 1);
  EXPECT_EQ(testing::CountOf(out, "Server is starting up... ("), 2);
  EXPECT_EQ(testing::CountOf(out, "Still connecting... ("), 7);
  // Each progress line says why the wait goes on (here, nothing listens yet) in the log file;
  // the console line stays as it was.
  EXPECT_NE(out.find("s elapsed, attempt 2/24)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("last_error"), std::string::npos) << out;
  const std::string log = testing::ReadFile(work_ + "/logs/tunnel-late.log").value_or("");
  EXPECT_NE(log.find("attempt 2/24)\",\"last_error\":\"failed to open control stream: "),
            std::string::npos)
      << log;
  EXPECT_NE(out.find("WARNING: Connection taking longer than usual... ("), std::string::npos);
  EXPECT_NE(out.find("s elapsed, attempt 11/24)\n"), std::string::npos);
  EXPECT_EQ(testing::CountOf(out, "Tip: Check your network"), 1);
  EXPECT_NE(out.find("Tunnel server is ready and connected! (took "), std::string::npos);
  EXPECT_EQ(out.find("Connected successfully!"), std::string::npos);
  // Failed attempts are debug records: in the log file, not on the console.
  EXPECT_EQ(out.find("Connection attempt failed"), std::string::npos);
  EXPECT_NE(testing::ReadFile(work_ + "/logs/tunnel-late.log")
                ->find("Control stream establishment in progress"),
            std::string::npos);

  ProcessResult got = GetThrough(*server, "late");
  EXPECT_EQ(got.out, kPage) << got.err;
  client->Signal(SIGINT);
  EXPECT_EQ(client->Wait(kLimit).status, 0);
}

TEST_F(AppRunTest, ReadinessGivesUpOnAServerThatNeverComes) {
  auto cloud =
      cloud_->Start({"--tunnel-address", "localhost:" + std::to_string(testing::FreeTcpPort())});
  ASSERT_TRUE(cloud);
  auto client = Client({"--key", e2e::kKey, "--tunnel-name", "never"});
  ASSERT_TRUE(client);
  ProcessResult r = client->Wait(kLimit);
  EXPECT_EQ(r.status, 1) << r.out;
  std::vector<std::string> tail = LinesFrom(r.out, "FAILED: Unable to connect after 24 attempts (");
  ASSERT_EQ(tail.size(), 9u) << r.out;
  EXPECT_TRUE(tail[0].find("\x1b[31mERROR") != std::string::npos) << tail[0];
  EXPECT_TRUE(
      IsRecord(tail[1].substr(0, tail[1].find("Last error: ") + 12), "ERROR", "   Last error: "))
      << tail[1];
  EXPECT_TRUE(IsRecord(tail[2], "ERROR", "   Please check:"));
  EXPECT_TRUE(IsRecord(tail[3], "ERROR", "   - Your network connection is stable"));
  EXPECT_TRUE(
      IsRecord(tail[4], "ERROR", "   - Firewall allows outbound connections to tunnel server"));
  EXPECT_TRUE(IsRecord(tail[5], "ERROR", "   - Server address is correct and reachable"));
  EXPECT_TRUE(IsRecord(tail[6], "INFO", "Deregistering tunnel"));
  EXPECT_TRUE(IsRecord(tail[7], "INFO", "Tunnel deregistered successfully"));
  EXPECT_NE(tail[8].find("ERROR\x1b[0m\tApplication failed\t{\"error\": \"connection failed: "
                         "server did not become ready after 24 attempts (last error: failed to "
                         "open control stream: "),
            std::string::npos)
      << tail[8];
  EXPECT_NE(tail[1].find("failed to open control stream: "), std::string::npos) << tail[1];
  EXPECT_TRUE(cloud->child().WaitForOutput("Deregistered tunnel\t{\"name\": \"never\"", kLimit));
}

// Between readiness attempts, and during one that a silent server holds in its handshake.
TEST_F(AppRunTest, ASignalDuringTheReadinessWaitStopsAtOnce) {
  testing::ScriptedPeer silent({}, testing::ScriptedPeer::Then::kHoldOpen);
  const struct {
    std::string what, tunnel_address;
    std::function<bool(testing::Child&)> ready_to_stop;
  } cases[] = {
      {"a refused server", "localhost:" + std::to_string(testing::FreeTcpPort()),
       [](testing::Child& c) { return c.WaitForOutput("Server is starting up... (", kLimit); }},
      {"a silent server", silent.Address(),
       [&](testing::Child&) {
         return WaitUntil([&] { return silent.Connections() > 0; }, kLimit);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cloud = cloud_->Start({"--tunnel-address", c.tunnel_address});
    ASSERT_TRUE(cloud);
    auto client = Client({"--key", e2e::kKey, "--tunnel-name", "impatient"});
    ASSERT_TRUE(client);
    ASSERT_TRUE(c.ready_to_stop(*client)) << client->Out();
    ProcessResult r = StopNow(*client);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> tail = LinesFrom(r.out, "Received signal during connection: ");
    // Readiness lines of the abandoned connection task may come in between.
    std::vector<std::string> ours;
    for (const std::string& l : tail) {
      if (l.find("Server is starting up") == std::string::npos &&
          l.find("Still connecting") == std::string::npos) {
        ours.push_back(l);
      }
    }
    ASSERT_EQ(ours.size(), 5u) << r.out;
    EXPECT_TRUE(IsRecord(ours[0], "INFO", "Received signal during connection: terminated"));
    EXPECT_TRUE(IsRecord(ours[1], "INFO", "Cancelling connection and cleaning up..."));
    EXPECT_TRUE(IsRecord(ours[2], "INFO", "Deregistering tunnel"));
    EXPECT_TRUE(IsRecord(ours[3], "INFO", "Tunnel deregistered successfully"));
    EXPECT_TRUE(IsRecord(ours[4], "INFO", "Application stopped gracefully"));
    EXPECT_TRUE(
        cloud->child().WaitForOutput("Deregistered tunnel\t{\"name\": \"impatient\"", kLimit));
  }
}

// A cloud that takes the registration's connection and never answers would hold the stop for the
// request's whole time limit. The stop cancels the request; nothing was registered, so nothing is
// deregistered, and the stop is an orderly one.
TEST_F(AppRunTest, ASignalDuringAStalledRegistrationStopsAtOnce) {
  testing::ScriptedPeer stalled({}, testing::ScriptedPeer::Then::kHoldOpen,
                                VELTHORIN_DEV_CLOUD_PORT);
  auto client = Client({"--key", e2e::kKey, "--tunnel-name", "stalled"});
  ASSERT_TRUE(client);
  ASSERT_TRUE(WaitUntil([&] { return stalled.Connections() > 0; }, kLimit)) << client->Out();
  ProcessResult r = StopNow(*client);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(InfoRecordsInOrder(
      r.out, {"Registering tunnel \"stalled\"...", "Received signal during connection: terminated",
              "Cancelling connection and cleaning up...", "Application stopped gracefully"}));
  EXPECT_EQ(r.out.find("Deregistering"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
}

// During a full reconnection that fails, the stop cuts its waits short instead of waiting for its
// three attempts.
TEST_F(AppRunTest, ASignalDuringAFailingReconnectionStopsAtOnce) {
  // Where the server was: nothing (the attempts fail at once, the stop comes during a wait), or
  // a peer that takes the connection and never answers (the stop comes while an attempt waits
  // for its TLS handshake, which gRPC would give many seconds).
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "a silent server" : "no server");
    const int grpc_port = testing::FreeTcpPort();
    auto cloud = cloud_->Start({"--tunnel-address", "localhost:" + std::to_string(grpc_port)});
    auto server = cloud_->StartTunnelServer(grpc_port);
    ASSERT_TRUE(cloud && server);
    const std::string name = silent ? "moving-silent" : "moving";
    auto client = Client({"--key", e2e::kKey, "--tunnel-name", name});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
    server->child().Signal(SIGKILL);
    server->child().Wait(kLimit);
    std::unique_ptr<testing::ScriptedPeer> peer;
    if (silent) {
      peer = std::make_unique<testing::ScriptedPeer>(std::vector<std::optional<std::string>>{},
                                                     testing::ScriptedPeer::Then::kHoldOpen,
                                                     grpc_port);
    }
    ASSERT_TRUE(
        client->WaitForOutput("Waiting before reconnection attempt\t{\"attempt\": 1,", kLimit))
        << client->Out();
    if (peer) {
      // The old client is closed by now: a new connection is the reconnection's attempt.
      const int before = peer->Connections();
      ASSERT_TRUE(WaitUntil([&] { return peer->Connections() > before; }, kLimit));
    }

    ProcessResult r = StopNow(*client);
    EXPECT_EQ(r.status, 0) << r.out;
    // The closed client's own control-stream recovery may still log its last attempt in
    // between.
    EXPECT_TRUE(InfoRecordsInOrder(
        r.out, {"Received signal: terminated", "Executing cleanup before termination...",
                "Cleanup completed.", "Exiting the program.", "Deregistering tunnel",
                "Tunnel deregistered successfully"}));
    EXPECT_EQ(r.out.find("Application stopped gracefully"), std::string::npos) << r.out;
    // The attempts that the stop cut short are not reported as failures.
    EXPECT_EQ(r.out.find("Reconnection failed"), std::string::npos) << r.out;
    for (const std::string& l : LinesFrom(r.out, "Received signal: ")) {
      EXPECT_EQ(l.find("Failed to connect to server"), std::string::npos) << r.out;
      EXPECT_EQ(l.find("Failed to establish control stream"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(
        cloud->child().WaitForOutput("Deregistered tunnel\t{\"name\": \"" + name + "\"", kLimit));
  }
}

// A failing health check starts a full reconnection; with the server gone its three attempts
// fail, the next tick starts over, and once the server is back the tunnel carries traffic again.
TEST_F(AppRunTest, HealthCheckFailureReconnectsUntilTheServerIsBack) {
  const int grpc_port = testing::FreeTcpPort();
  auto cloud = cloud_->Start({"--tunnel-address", "localhost:" + std::to_string(grpc_port)});
  auto server = cloud_->StartTunnelServer(grpc_port);
  ASSERT_TRUE(cloud && server);
  auto client = Client({"--key", e2e::kKey, "--tunnel-name", "healthy"});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();

  server->child().Signal(SIGUSR2);  // NOT_SERVING from now on
  ASSERT_TRUE(client->WaitForOutput("Health check failed, attempting reconnection", kLimit))
      << client->Out();
  // The first attempt waits half a second; the server is gone before it.
  server->child().Signal(SIGKILL);
  server->child().Wait(kLimit);
  server.reset();
  ASSERT_TRUE(
      client->WaitForOutput("Reconnection failed, will retry on next health check cycle", kLimit))
      << client->Out();
  std::string out = client->Out();
  for (auto [attempt, delay] : {std::pair{1, "0.5"}, {2, "1"}, {3, "1.5"}}) {
    EXPECT_NE(out.find(fmt::format("Waiting before reconnection attempt\t{{\"attempt\": {}, "
                                   "\"max_retries\": 3, \"delay\": {}}}",
                                   attempt, delay)),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find(fmt::format("Failed to establish control stream\t{{\"attempt\": {}, ", attempt)),
        std::string::npos);
  }
  EXPECT_NE(out.find("Reconnection failed, will retry on next health check cycle\t{"
                     "\"retries_exhausted\": 3, \"next_retry_in\": 1}"),
            std::string::npos);

  ASSERT_TRUE(
      client->WaitForOutput("Control stream is not active, attempting full reconnection", kLimit));
  server = cloud_->StartTunnelServer(grpc_port);
  ASSERT_TRUE(server);
  ASSERT_TRUE(client->WaitForOutput("Reconnected successfully", kLimit)) << client->Out();
  ProcessResult got = GetThrough(*server, "healthy");
  EXPECT_EQ(got.out, kPage) << got.err;

  client->Signal(SIGTERM);
  EXPECT_EQ(client->Wait(kLimit).status, 0);
}

// Whether /ready says `code` in `state`, waiting for it; the last answer otherwise.

// Certificates that live six seconds: before each one expires the client registers again and
// moves its tunnel onto a connection with the new certificate, while curl's requests go on being
// served and /ready says connected.
TEST_F(AppRunTest, ShortLivedCertificatesAreRenewedWhileTrafficFlows) {
  auto server = cloud_->Start({"--client-cert-validity", "6s"});
  ASSERT_TRUE(server);
  const int status_port = testing::FreeTcpPort();
  auto client = Client({"--key", e2e::kKey, "--tunnel-name", "renewing", "--status-address",
                        fmt::format(":{}", status_port)});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
  const std::string cert_file = work_ + "/certs/renewing-client.crt";
  const std::optional<std::string> first_cert = testing::ReadFile(cert_file);
  ASSERT_TRUE(first_cert);
  ASSERT_EQ(GetThrough(*server, "renewing").out, kPage);

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::string> failures;
  std::thread traffic([&] {
    while (!stop.load()) {
      ProcessResult got = e2e::Curl({"-x", testing::DevServer::Address(server->ports().http),
                                     "http://127.0.0.1:" + std::to_string(origin_->port()) + "/"});
      if (got.out == kPage) {
        served.fetch_add(1);
      } else {
        failures.push_back(fmt::format("status {}: {} {}", got.status, got.out, got.err));
      }
    }
  });
  // Two renewals, the second one of a certificate that was itself renewed; each is a new
  // registration whose new connection takes the tunnel over from the old.
  const bool renewed =
      client->WaitForOutput("Client certificate renewed", kLimit, 2) &&
      server->child().WaitForOutput("Control stream replaced by a newer one", kLimit, 2);
  stop.store(true);
  traffic.join();
  ASSERT_TRUE(renewed) << client->Out();
  EXPECT_EQ(failures, std::vector<std::string>{}) << client->Out();
  EXPECT_GT(served.load(), 0);
  EXPECT_NE(testing::ReadFile(cert_file), first_cert) << "the stored certificate is the first one";
  EXPECT_GE(testing::CountOf(server->Log(), "Registered tunnel\t"), 3) << server->Log();
  const std::string out = client->Out();
  EXPECT_EQ(out.find("Health check failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to"), std::string::npos) << out;
  EXPECT_NE(out.find("Client certificate renewed\t{\"reason\": \"two thirds of its validity had "
                     "passed\", \"serial\": \""),
            std::string::npos)
      << out;
  EXPECT_EQ(e2e::WaitReady(status_port, 200, "connected", kLimit), "connected");
  EXPECT_EQ(GetThrough(*server, "renewing").out, kPage);
  client->Signal(SIGTERM);
  ProcessResult r = client->Wait(kLimit);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// A certificate that the service will not renew expires while its connection still carries the
// tunnel. Once that connection is lost, the tunnel server refuses the expired certificate and the
// client registers again: with a service that registers it, the tunnel comes back; with one that
// goes on refusing, the client exits with status 1 after its attempts, so that a supervisor can
// start it afresh.
TEST_F(AppRunTest, AnExpiredCertificateRefusedOnReconnectionIsReplacedOrTheClientExits) {
  const std::vector<std::string> refusing = {"--client-cert-validity",
                                             "3s",
                                             "--register-status-after",
                                             "1",  // the first registration
                                             "--register-status",
                                             "503",
                                             "--register-body",
                                             R"({"error":"renewals are paused"})"};
  for (const bool service_recovers : {true, false}) {
    SCOPED_TRACE(service_recovers ? "a service that registers again" : "a service that refuses");
    const int grpc_port = testing::FreeTcpPort();
    const std::string tunnel_address = "localhost:" + std::to_string(grpc_port);
    std::vector<std::string> args = {"--tunnel-address", tunnel_address};
    args.insert(args.end(), refusing.begin(), refusing.end());
    auto cloud = cloud_->Start(args);
    auto server = cloud_->StartTunnelServer(grpc_port);
    ASSERT_TRUE(cloud && server);
    const int status_port = testing::FreeTcpPort();
    auto client = Client({"--key", e2e::kKey, "--tunnel-name", "expiring", "--status-address",
                          fmt::format(":{}", status_port)});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
    ASSERT_TRUE(client->WaitForOutput("Failed to renew the client certificate", kLimit))
        << client->Out();
    ASSERT_TRUE(client->WaitForOutput("The client certificate has expired", kLimit))
        << client->Out();
    // The open connection carries on with it.
    EXPECT_EQ(GetThrough(*server, "expiring").out, kPage);
    EXPECT_EQ(e2e::WaitReady(status_port, 200, "connected", kLimit), "connected");

    if (service_recovers) {
      cloud.reset();
      cloud = cloud_->Start({"--tunnel-address", tunnel_address});
      ASSERT_TRUE(cloud);
    }
    server->child().Signal(SIGKILL);
    server->child().Wait(kLimit);
    server = cloud_->StartTunnelServer(grpc_port);
    ASSERT_TRUE(server);
    ASSERT_TRUE(client->WaitForOutput(
        "Reconnection failed because of the client certificate, registering the tunnel again",
        kLimit))
        << client->Out();

    if (service_recovers) {
      ASSERT_TRUE(client->WaitForOutput(
          "Client certificate renewed\t{\"reason\": \"the tunnel server refused it\"", kLimit))
          << client->Out();
      EXPECT_EQ(GetThrough(*server, "expiring").out, kPage) << client->Out();
      EXPECT_EQ(e2e::WaitReady(status_port, 200, "connected", kLimit), "connected");
      client->Signal(SIGTERM);
      ProcessResult r = client->Wait(kLimit);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      continue;
    }
    ProcessResult r = client->Wait(kLimit);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        InfoRecordsInOrder(r.out, {"Deregistering tunnel", "Tunnel deregistered successfully"}));
    EXPECT_NE(r.out.find("ERROR\x1b[0m\tRegistering the tunnel again failed"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("ERROR\x1b[0m\tApplication failed\t{\"error\": \"failed to renew the "
                         "client certificate: registration failed: renewals are paused\"}"),
              std::string::npos)
        << r.out;
    // The renewal before the expiry, and the three attempts after the refusal.
    EXPECT_GE(testing::CountOf(cloud->Log(), "Answered a registration with a failure"), 4)
        << cloud->Log();
  }
}

// Behind an SSL-inspecting proxy the user delegates certificate checks: the registration skips
// verification (no trusted CA here at all) and the tunnel connection goes without transport
// security, to the same tunnel port that serves mutual TLS, as in the demo's setup.
TEST_F(AppRunTest, DelegatedSslValidationCarriesTrafficEndToEnd) {
  auto server = cloud_->Start();
  ASSERT_TRUE(server);
  auto env = cloud_->ClientEnv(home_);
  env.erase("SSL_CERT_FILE");
  auto client = e2e::StartClient(
      VELTHORIN_CLIENT_BINARY,
      {"--key", e2e::kKey, "--tunnel-name", "inspected", "--delegate-ssl-validation"}, work_, env);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out() << server->Log();
  ProcessResult got = GetThrough(*server, "inspected");
  EXPECT_EQ(got.out, kPage) << got.err;
  client->Signal(SIGTERM);
  ProcessResult r = client->Wait(kLimit);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Connected successfully!"), std::string::npos) << r.out;
  EXPECT_TRUE(
      server->child().WaitForOutput("Deregistered tunnel\t{\"name\": \"inspected\"", kLimit));
}

// Two clients with one tunnel name take the tunnel from each other for ever; each says once, at
// Warn and with the server's text, that another client took the name, and goes on recovering.
TEST_F(AppRunTest, TwoClientsWithOneTunnelNameSayThatTheyTakeItFromEachOther) {
  auto server = cloud_->Start();
  ASSERT_TRUE(server);
  auto first = Client({"--key", e2e::kKey, "--tunnel-name", "twin"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->WaitForOutput(kRunning, kLimit)) << first->Out();
  auto second = Client({"--key", e2e::kKey, "--tunnel-name", "twin"});
  ASSERT_TRUE(second);
  // Several takeovers each way.
  ASSERT_TRUE(server->child().WaitForOutput("Control stream replaced by a newer one", kLimit, 6))
      << server->Log();
  const std::string warning =
      "WARN\x1b[0m\tAnother client has taken over the tunnel name: give each client its own "
      "--tunnel-name\t{\"tunnel_name\": \"twin\", \"message\": \"replaced by a newer control "
      "stream for tunnel twin\"}";
  ASSERT_TRUE(first->WaitForOutput(warning, kLimit)) << first->Out();
  ASSERT_TRUE(second->WaitForOutput(warning, kLimit)) << second->Out();
  ASSERT_TRUE(first->WaitForOutput("Control stream reconnected successfully", kLimit, 2));
  for (testing::Child* c : {first.get(), second.get()}) {
    c->Signal(SIGTERM);
    ProcessResult r = c->Wait(kLimit);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testing::CountOf(r.out, "Another client has taken over the tunnel name"), 1) << r.out;
  }
}

// A tunnel server that dies and comes back on its address is taken up again with no help.
TEST_F(AppRunTest, AKilledServerThatComesBackCarriesTrafficAgain) {
  const int grpc_port = testing::FreeTcpPort();
  auto cloud = cloud_->Start({"--tunnel-address", "localhost:" + std::to_string(grpc_port)});
  auto server = cloud_->StartTunnelServer(grpc_port);
  ASSERT_TRUE(cloud && server);
  auto client = Client({"--key", e2e::kKey, "--tunnel-name", "phoenix"});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
  EXPECT_EQ(GetThrough(*server, "phoenix").out, kPage);

  server->child().Signal(SIGKILL);
  server->child().Wait(kLimit);
  server = cloud_->StartTunnelServer(grpc_port);
  ASSERT_TRUE(server);
  // Whichever recovery takes it up, the new server sees the tunnel register again.
  ProcessResult got = GetThrough(*server, "phoenix");
  EXPECT_EQ(got.out, kPage) << got.err;

  client->Signal(SIGINT);
  EXPECT_EQ(client->Wait(kLimit).status, 0);
}

TEST_F(AppRunTest, RegistrationFailuresEndTheRunWithNothingToDeregister) {
  struct Case {
    std::string what;
    std::vector<std::string> cloud;  // switches of the development cloud; none: no cloud
    std::vector<std::string> args;
    std::string error;  // the start of the "error" field of "Application failed"
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  const Case cases[] = {
      {"a wrong key",
       {"--http-port=-1"},
       {"--key", "wrong"},
       "registration failed: registration failed: invalid API key"},
      {"no cloud service", {}, {"--key", e2e::kKey}, "registration failed: "},
      {"a proxy that refuses",
       {"--http-port=-1"},
       {"--key", e2e::kKey, "--proxy", refused},
       "registration failed: "},
      // Words that look like an orderly stop do not make a failure one.
      {"an error that quotes a stop",
       {"--register-status", "500", "--register-body",
        R"({"error":"interrupted by signal: interrupt"})"},
       {"--key", e2e::kKey},
       "registration failed: registration failed: interrupted by signal: interrupt\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<testing::DevServer> cloud;
    if (!c.cloud.empty()) {
      cloud = cloud_->Start(c.cloud);
      ASSERT_TRUE(cloud);
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--tunnel-name", "refused"});
    auto client = Client(args);
    ASSERT_TRUE(client);
    ProcessResult r = client->Wait(kLimit);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("ERROR\x1b[0m\tApplication failed\t{\"error\": \"" + c.error),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Deregistering"), std::string::npos);
    EXPECT_EQ(r.out.find("Application stopped gracefully"), std::string::npos);
    if (cloud) {
      EXPECT_EQ(cloud->Log().find("Deregistered tunnel"), std::string::npos);
    }
  }
}

// With a proxy, each connection has a private bridge: a folder with a Unix-domain socket in the
// temporary folder. The process must take it away on every way out, also when a stop signal
// ends the readiness wait while an attempt holds its bridge; the process exits without running
// destructors, so what is not closed on the way out stays behind.
TEST_F(AppRunTest, WithAProxyNothingIsLeftInTheTemporaryFolder) {
  std::string error;
  auto proxy = testing::Tinyproxy::Start(&error);
  ASSERT_TRUE(proxy) << error;
  // A tunnel server that takes the connection and never answers: a readiness attempt then
  // waits in the TLS handshake with its bridge in place.
  testing::ScriptedPeer silent({}, testing::ScriptedPeer::Then::kHoldOpen);
  const std::string refused = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());

  auto entries = [](const std::string& folder) {
    std::string names;
    for (const auto& e : fs::directory_iterator(folder))
      names += e.path().filename().string() + " ";
    return names;
  };
  struct Case {
    std::string what;
    std::string tunnel_address;  // empty: the development cloud's own tunnel service
    // Brings the client to its end, given its temporary folder.
    std::function<void(testing::Child&, const std::string&)> end;
    int status;
  };
  const Case cases[] = {
      {"a stop signal during the readiness wait", silent.Address(),
       [&](testing::Child& client, const std::string& tmp) {
         ASSERT_TRUE(
             WaitUntil([&] { return silent.Connections() > 0 && !entries(tmp).empty(); }, kLimit))
             << client.Out();
         client.Signal(SIGINT);
       },
       0},
      {"a stop signal while running", "",
       [&](testing::Child& client, const std::string& tmp) {
         ASSERT_TRUE(client.WaitForOutput(kRunning, kLimit)) << client.Out();
         EXPECT_NE(entries(tmp), "") << "the bridge is not in the temporary folder";
         client.Signal(SIGTERM);
       },
       0},
      {"the readiness wait gives up", refused, [](testing::Child&, const std::string&) {}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tmp = root_ + "/tmp" + std::to_string(++n);
    fs::create_directories(tmp);
    std::vector<std::string> extra;
    if (!c.tunnel_address.empty()) extra = {"--tunnel-address", c.tunnel_address};
    auto cloud = cloud_->Start(extra);
    ASSERT_TRUE(cloud);
    auto env = cloud_->ClientEnv(home_);
    env["TMPDIR"] = tmp;
    // A token as the proxy's user name (tinyproxy asks for no credentials): it is a secret of
    // tests/secrets.txt, so it must show nowhere the client writes.
    const std::string name = "bridge" + std::to_string(n);
    const std::string proxy_url = "http://" + std::string(kProxyToken) + "@" +
                                  proxy->Url().substr(std::string_view("http://").size());
    auto client = e2e::StartClient(
        VELTHORIN_CLIENT_BINARY, {"--key", e2e::kKey, "--tunnel-name", name, "--proxy", proxy_url},
        work_, env);
    ASSERT_TRUE(client);
    c.end(*client, tmp);
    ProcessResult r = client->Wait(kLimit);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(entries(tmp), "") << r.out;
    EXPECT_EQ(testing::SecretsIn(r.out + r.err), std::vector<int>{})
        << "entries of tests/secrets.txt";
    EXPECT_EQ(
        testing::SecretsIn(
            testing::ReadFile(work_ + "/logs/tunnel-" + name + ".log").value_or("no log file")),
        std::vector<int>{})
        << "entries of tests/secrets.txt";
  }
}

TEST_F(AppRunTest, ThroughSquidWithBasicCredentials) {
  const std::string password = "s3cret-Pa55";
  std::string error;
  auto squid = testing::Squid::Start({.user = "tunnel-user", .password = password}, &error);
  ASSERT_TRUE(squid) << error;
  auto cloud = cloud_->Start();
  ASSERT_TRUE(cloud);
  auto client = Client({"--key", e2e::kKey, "--tunnel-name", "squid", "--proxy", squid->Url(true)});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out();
  ProcessResult got = GetThrough(*cloud, "squid");
  EXPECT_EQ(got.out, kPage) << got.err;
  client->Signal(SIGINT);
  ProcessResult r = client->Wait(kLimit);
  EXPECT_EQ(r.status, 0) << r.out;

  // Registration, tunnel and deregistration all went through squid.
  const std::string rest = "CONNECT localhost:" + std::to_string(cloud->ports().rest);
  const std::string grpc = "CONNECT localhost:" + std::to_string(cloud->ports().grpc);
  for (int i = 0; i < 200 && testing::CountOf(squid->AccessLog(), rest) < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(testing::CountOf(squid->AccessLog(), rest), 2) << squid->AccessLog();
  EXPECT_GE(testing::CountOf(squid->AccessLog(), grpc), 1) << squid->AccessLog();
  EXPECT_NE(squid->AccessLog().find("tunnel-user"), std::string::npos);

  // The password appears nowhere the client writes.
  EXPECT_EQ(r.out.find(password), std::string::npos);
  EXPECT_EQ(r.err.find(password), std::string::npos);
  EXPECT_EQ(testing::ReadFile(work_ + "/logs/tunnel-squid.log")->find(password), std::string::npos);
  // The mask reads as one, in the registration's and the tunnel's records alike.
  for (const char* record :
       {"Using HTTP proxy for registration", "Using HTTP proxy for gRPC tunnel connection"}) {
    EXPECT_NE(r.out.find(std::string(record) + "\t{\"proxy\": \"http://tunnel-user:***@"),
              std::string::npos)
        << record << "\n"
        << r.out;
  }
  EXPECT_EQ(r.out.find("%2A%2A%2A"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velthorin

// The tunnel client against the development tunnel server, in this process over real sockets:
// mutual TLS with the certificates of a registration, local-server mode, squid with Basic
// authentication, and the control stream's recovery from the faults the server can inject.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"
#include "client/internal/client/client_test_util.h"
#include "client/internal/registration/registration.h"
#include "tests/support/squid.h"
#include "tests/support/test_support.h"
#include "tools/devserver/registration_api.h"
#include "tools/devserver/server.h"
#include "tools/devserver/testcerts.h"

namespace velthorin::client {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::WaitUntil;
using testutil::ClientSetup;
using testutil::TestPki;

// A development tunnel server with its records kept; only the tunnel service listens.
class DevServer {
 public:
  explicit DevServer(devserver::TlsConfig tls = {}) : tls_(std::move(tls)) { Start(0); }

  void Stop() { server_.reset(); }
  // Serves again on the same port.
  void Restart() { Start(port_); }

  devserver::Server& server() { return *server_; }
  const LogCapture& logs() const { return logs_; }
  int port() const { return port_; }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

  // The client ids of the tunnels registered so far, in order.
  std::vector<std::string> RegisteredClientIds() const {
    std::vector<std::string> ids;
    for (const auto& r : logs_.With("Tunnel registered")) ids.push_back(r["client_id"]);
    return ids;
  }

 private:
  void Start(int port) {
    devserver::Options o;
    o.grpc_port = port;
    o.http_port = o.socks_port = o.tls_port = -1;
    o.tls = tls_;
    o.logger = logs_.shared();
    auto started = devserver::Server::Start(std::move(o));
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    port_ = server_->grpc_port();
  }

  devserver::TlsConfig tls_;
  LogCapture logs_;
  std::unique_ptr<devserver::Server> server_;
  int port_ = 0;
};

ClientSetup LocalSetup(const DevServer& server) {
  ClientSetup setup;
  setup.options->LocalServer = true;
  setup.details->Address = server.Target();
  return setup;
}

std::string CurrentClientId(TunnelClient& client) {
  auto control = client.impl().CurrentControl();
  return control ? control->client_id : "";
}

constexpr const char* kGiveUp =
    "Failed to reconnect control stream after quick retries, deferring to event loop for full "
    "reconnection";

TEST(DevServerTest, MutualTlsWithTheCertificatesOfARegistration) {
  TestPki pki;
  DevServer server(pki.ServerTls());

  // The development registration service issues the client certificate from the same CA and
  // names the tunnel server; its HTTPS is trusted as a test CA would be.
  testing::TempDir tmp;
  devserver::RegistrationAPIOptions api_options;
  api_options.api_key = "test-key";
  api_options.tunnel_address = "localhost:" + std::to_string(server.port());
  api_options.ca = pki.ca;
  auto api = devserver::RegistrationAPI::Start(std::move(api_options));
  ASSERT_TRUE(api) << api.error().message();
  testing::WriteFile(tmp / "ca.crt", pki.ca.cert_pem);

  ClientSetup setup;
  setup.config->CloudURL = (*api)->url();
  setup.config->CertsDir = tmp / "certs";
  setup.options->AuthToken = "test-key";
  LogCapture logs;
  {
    ScopedEnv trust("SSL_CERT_FILE", tmp / "ca.crt");
    auto details = registration::Register(*setup.config, *setup.options, logs.logger());
    ASSERT_TRUE(details) << details.error().message();
    ASSERT_TRUE(details->HasMTLSCertificates());
    *setup.details = *details;
  }

  auto client = setup.Make(logs.shared());
  SetHeartbeatIntervalForTesting(*client, 20ms);
  ASSERT_TRUE(client->Connect());
  EXPECT_EQ(logs.Count("mTLS configured"), 1u);
  ASSERT_TRUE(client->HealthCheck());
  ASSERT_TRUE(client->StartControlStream());

  // The server saw register first, with the tunnel's name, the client id of the stream, the
  // configured version and the three protocols; then heartbeats 1, 2, 3.
  ASSERT_TRUE(WaitUntil([&] { return server.logs().Count("Heartbeat received") >= 3; }));
  EXPECT_EQ(server.logs().Count("First control message is not register"), 0u);
  auto registered = server.logs().With("Tunnel registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["tunnel_name"], "qa-lab");
  EXPECT_EQ(registered[0]["client_id"], CurrentClientId(*client));
  EXPECT_EQ(registered[0]["version"], "2.1.2");
  EXPECT_EQ(registered[0]["protocols"], nlohmann::json({"HTTP", "HTTPS", "SOCKS5"}));
  auto heartbeats = server.logs().With("Heartbeat received");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(heartbeats[i]["sequence"], i + 1);
  client->Close();

  // The same registration against servers whose certificate does not verify, and with a client
  // certificate that the server refuses.
  auto other_ca = *devserver::NewCa("another CA");
  devserver::CertSpec elsewhere;
  elsewhere.common_name = "other.example";
  elsewhere.dns_names = {"other.example"};
  devserver::CertSpec expired_server;
  expired_server.common_name = "localhost";
  expired_server.dns_names = {"localhost"};
  expired_server.ip_addresses = {"127.0.0.1"};
  expired_server.not_before_offset = -std::chrono::hours(48);
  expired_server.not_after_offset = -std::chrono::hours(24);
  devserver::CertSpec expired_client = expired_server;
  expired_client.common_name = "qa-lab";
  expired_client.usage = devserver::CertUsage::kClient;
  struct Case {
    std::string name;
    devserver::CertKey server_cert;
    std::optional<devserver::CertKey> client_cert;  // none: the registration's
    std::string cause;                              // what the error must name
  };
  const Case cases[] = {
      {"issued by another CA",
       *devserver::IssueLocalhostServer(other_ca),
       {},
       "certificate verify failed"},
      {"not valid for the host",
       *devserver::Issue(pki.ca, elsewhere),
       {},
       "Peer name localhost is not in peer certificate"},
      {"expired server certificate",
       *devserver::Issue(pki.ca, expired_server),
       {},
       "certificate verify failed"},
      // Loaded whatever this machine's clock says; the server refuses it by closing the
      // connection after the handshake, which says nothing of the certificate.
      {"expired client certificate", pki.server, *devserver::Issue(pki.ca, expired_client),
       "Socket closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevServer untrusted(pki.ServerTls(c.server_cert));
    ClientSetup other = setup;
    other.details = std::make_shared<registration::TunnelServerDetails>(*setup.details);
    other.details->Address = "localhost:" + std::to_string(untrusted.port());
    if (c.client_cert) {
      other.details->ClientCertificate = c.client_cert->cert_pem;
      other.details->ClientPrivateKey = c.client_cert->key_pem;
    }
    auto refused = other.Make(logs.shared());
    ASSERT_TRUE(refused->Connect());
    auto health = refused->HealthCheck();
    ASSERT_FALSE(health);
    EXPECT_TRUE(health.error().message().starts_with("rpc error: code = Unavailable desc = "))
        << health.error().message();
    EXPECT_NE(health.error().message().find(c.cause), std::string::npos)
        << health.error().message();
    auto started = refused->StartControlStream();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with(
        "failed to open control stream: rpc error: code = Unavailable desc = "))
        << started.error().message();
    // Registering again can cure each of these: a new certificate, or the CA and address of a
    // server that changed. A server that only closes the connection is taken for one that
    // refuses the certificate once the certificate has expired as far as the client can tell.
    EXPECT_EQ(refused->CertificateFailure(started.error()), !c.client_cert);
    refused->SetCertificateExpiry(std::chrono::system_clock::now() - 1s);
    EXPECT_TRUE(refused->CertificateFailure(started.error()));
    EXPECT_EQ(untrusted.logs().Count("Tunnel registered"), 0u);
    refused->Close();
  }
}

TEST(DevServerTest, LocalServerModeConnectsWithoutTls) {
  DevServer server;
  LogCapture logs;
  ClientSetup setup;
  setup.options->LocalServer = true;
  setup.options->ServerAddress = server.Target();
  auto details = registration::Register(*setup.config, *setup.options, logs.logger());
  ASSERT_TRUE(details) << details.error().message();
  *setup.details = *details;
  auto client = setup.Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  EXPECT_EQ(logs.With("TLS verification disabled").at(0)["level"], "warn");
  ASSERT_TRUE(client->HealthCheck());
  ASSERT_TRUE(client->StartControlStream());
  EXPECT_TRUE(WaitUntil([&] { return server.logs().Count("Tunnel registered") == 1; }));

  server.server().SetServing(false, "draining");
  auto health = client->HealthCheck();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "server not healthy: draining");
  client->Close();
}

TEST(DevServerTest, ThroughSquidWithBasicAuthentication) {
  std::string why;
  auto squid = testing::Squid::Start({.user = "alice", .password = "s3cr:et"}, &why);
  ASSERT_NE(squid, nullptr) << why;
  TestPki pki;
  DevServer server(pki.ServerTls());
  std::string target = "localhost:" + std::to_string(server.port());

  LogCapture logs;
  ClientSetup setup;
  pki.Register(setup, server.port());
  setup.options->Proxy = squid->Url();
  auto client = setup.Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->HealthCheck());
  ASSERT_TRUE(client->StartControlStream());
  EXPECT_TRUE(WaitUntil([&] { return server.logs().Count("Tunnel registered") == 1; }));
  EXPECT_EQ(logs.With("Using HTTP proxy for gRPC tunnel connection").at(0)["proxy"],
            "http://alice:***@" + squid->Address());
  EXPECT_EQ(logs.With("Dialing gRPC via proxy").at(0)["proxy"], squid->Address());
  EXPECT_EQ(logs.With("Using proxy authentication").at(0)["username"], "alice");
  EXPECT_EQ(logs.With("Proxy CONNECT established successfully").at(0)["target"], target);
  EXPECT_EQ(logs.Text().find("s3cr"), std::string::npos) << "password in the log";
  client->Close();
  // squid logs a tunnel when it ends.
  EXPECT_TRUE(WaitUntil([&] {
    return squid->AccessLog().find("CONNECT " + target) != std::string::npos;
  })) << squid->AccessLog();

  // A call that fails because the dial failed is explained by the dialer's error.
  ClientSetup wrong = setup;
  wrong.options = std::make_shared<cli::Options>(*setup.options);
  wrong.options->Proxy = "http://alice:wrong@" + squid->Address();
  auto refused = wrong.Make(logs.shared());
  ASSERT_TRUE(refused->Connect());
  auto started = refused->StartControlStream();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "failed to open control stream: rpc error: code = Unavailable desc = connection "
            "error: proxy authentication required (407). Use --proxy http://user:pass@" +
                squid->Address());
  refused->Close();
}

TEST(DevServerTest, AStreamEndedByTheServerIsReplacedAtOnceWithANewClientId) {
  DevServer server;
  server.server().EndControlStreamsAfter(1ms);
  LogCapture logs;
  auto client = LocalSetup(server).Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  ASSERT_TRUE(
      WaitUntil([&] { return logs.Count("Control stream reconnected successfully") >= 1; }));
  server.server().EndControlStreamsAfter(0ms);

  EXPECT_EQ(logs.With("Control stream closed by server").at(0)["level"], "warn");
  // The stream that the application started was replaced by the first attempt of a recovery,
  // without a pause before it. (Streams that the recovery started and the server ended as
  // quickly continue its count, with pauses.)
  for (const auto& r : logs.Records()) {
    ASSERT_NE(r["msg"], "Waiting before reconnection attempt");
    if (r["msg"] == "Control stream reconnected successfully") {
      EXPECT_EQ(r["attempt"], 1);
      break;
    }
  }
  // The client counts a restart as done once its register message is sent; the server records
  // it a moment later.
  ASSERT_TRUE(WaitUntil([&] { return server.RegisteredClientIds().size() >= 2; }));
  auto ids = server.RegisteredClientIds();
  EXPECT_NE(ids[0], ids[1]);
  // Once the server stops ending streams, the last one stays: the server takes up the client's
  // current id, and the stream is still active after that.
  ASSERT_TRUE(WaitUntil([&] {
    return client->IsControlStreamActive() &&
           server.RegisteredClientIds().back() == CurrentClientId(*client);
  })) << server.logs().Text();
  EXPECT_TRUE(client->IsControlStreamActive());
  client->Close();
}

// The stream that a recovery starts can fail before that recovery has ended; its own task then
// finds a recovery running and leaves it alone. The recovery must take it up, or the tunnel stays
// without a control stream until the next health check.
TEST(DevServerTest, AStreamThatFailsBeforeItsRecoveryEndsIsTakenUp) {
  DevServer server;
  server.server().EndControlStreamsAfter(50ms);
  std::atomic<bool> held{false};
  LogCapture* captured = nullptr;
  LogCapture logs({.on_write = [&](std::string_view record) {
    // The first recovery has started its stream and is about to end: hold it there until the
    // server has ended that stream too and the stream's task has found the recovery running.
    if (record.find(R"("msg":"Control stream reconnected successfully")") == std::string::npos ||
        held.exchange(true)) {
      return;
    }
    EXPECT_TRUE(
        WaitUntil([&] { return captured->Logged("Reconnection already in progress, skipping"); }));
    server.server().EndControlStreamsAfter(0ms);
  }});
  captured = &logs;
  auto client = LocalSetup(server).Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());

  // Streams 1 and 2 ended by the server; the third one, which the same recovery task started
  // after the second, stays.
  ASSERT_TRUE(WaitUntil([&] {
    return client->IsControlStreamActive() && server.RegisteredClientIds().size() == 3 &&
           server.RegisteredClientIds().back() == CurrentClientId(*client) &&
           logs.Count("Control stream reconnected successfully") == 2;
  })) << logs.Text();
  EXPECT_EQ(logs.Count("Control stream closed by server"), 2u);
  client->Close();
}

// An overloaded server takes each control stream and refuses it at once. Each refused stream
// continues the recovery that started it, so the server sees one stream per pause, and after the
// last attempt none until the application's full reconnection.
TEST(DevServerTest, AServerThatRefusesEveryStreamGetsOneStreamPerPauseAndThenNone) {
  DevServer server;
  server.server().RefuseControlStreams(1000);
  LogCapture logs;
  auto setup = LocalSetup(server);
  setup.config->Connection.ReconnectWaitTime = 200ms;
  auto client = setup.Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  // A recovery, as the task of a failed stream runs it. Each attempt opens one stream, whether
  // its start already sees the refusal or the stream's receive task does.
  client->attemptControlStreamReconnection();

  ASSERT_TRUE(WaitUntil([&] { return logs.Count(kGiveUp) == 1; }, 60s))
      << server.logs().Count("Refusing control stream (test switch)") << " streams";
  auto attempts = logs.With("Reconnecting control stream");
  ASSERT_EQ(attempts.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempts[i]["attempt"], i + 1);
  EXPECT_EQ(logs.Count("Waiting before reconnection attempt"), 9u);
  // One stream per attempt; then nothing more comes.
  auto refused = [&] { return server.logs().Count("Refusing control stream (test switch)"); };
  ASSERT_TRUE(WaitUntil([&] { return refused() == 10u; })) << refused();
  std::this_thread::sleep_for(5 * setup.config->Connection.ReconnectWaitTime);
  EXPECT_EQ(refused(), 10u);
  EXPECT_FALSE(client->IsControlStreamActive());
  client->Close();
}

TEST(DevServerTest, AKilledServerIsReconnectedWithAFreshConnectionWhenItComesBack) {
  DevServer server;
  LogCapture logs;
  auto setup = LocalSetup(server);
  setup.config->Connection.ReconnectWaitTime = 300ms;
  auto client = setup.Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  ASSERT_TRUE(WaitUntil([&] { return server.logs().Count("Tunnel registered") == 1; }));
  auto first_conn = client->impl().CurrentConn();

  server.Stop();
  ASSERT_TRUE(WaitUntil([&] {
    return logs.Count("gRPC connection unhealthy, attempting full reconnection") >= 1;
  })) << logs.Text();
  server.Restart();

  // Stopping, the server first ends its streams and may still take a call or two, so the client
  // can go through more than one recovery; it ends up on a fresh connection, registered again
  // with the restarted server.
  ASSERT_TRUE(WaitUntil([&] {
    auto ids = server.RegisteredClientIds();
    return client->IsControlStreamActive() && ids.size() >= 2 &&
           ids.back() == CurrentClientId(*client) &&
           logs.Count("Control stream reconnected successfully") >= 1;
  })) << logs.Text()
      << server.logs().Text();
  EXPECT_NE(client->impl().CurrentConn(), first_conn);
  EXPECT_TRUE(first_conn->closed());
  EXPECT_GE(logs.Count("Error receiving control message, attempting reconnection"), 1u);
  auto failed = logs.With("Failed to reconnect control stream");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(failed[0]["attempt"], 1);
  EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with(
      "failed to open control stream: rpc error: code = "))
      << failed[0];
  auto waiting = logs.With("Waiting before reconnection attempt");
  ASSERT_GE(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["attempt"], 2);
  EXPECT_EQ(waiting[0]["delay"], 0.3);
  client->Close();
}

TEST(DevServerTest, TenFailedAttemptsLeaveTheStreamInactive) {
  DevServer server;
  LogCapture logs;
  auto client = LocalSetup(server).Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  ASSERT_TRUE(WaitUntil([&] { return server.logs().Count("Tunnel registered") == 1; }));
  server.Stop();

  ASSERT_TRUE(WaitUntil([&] { return logs.Count(kGiveUp) == 1; }, 60s));
  auto record = logs.With(kGiveUp)[0];
  EXPECT_EQ(record["level"], "error");
  EXPECT_EQ(record["max_retries"], 10);
  // A stopping server may still take a call, which the first recovery then wins at once; the
  // recovery that gives up is the last one.
  auto attempts = logs.With("Reconnecting control stream");
  size_t early_successes = logs.Count("Control stream reconnected successfully");
  ASSERT_EQ(attempts.size(), 10u + early_successes);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(attempts[early_successes + i]["attempt"], i + 1);
    EXPECT_EQ(attempts[early_successes + i]["max_retries"], 10);
  }
  EXPECT_EQ(logs.Count("Waiting before reconnection attempt"), 9u);
  EXPECT_EQ(logs.Count("Failed to reconnect control stream"), 10u);
  EXPECT_FALSE(client->IsControlStreamActive());
  EXPECT_FALSE(client->impl().reconnecting.load());
  client->Close();
}

TEST(DevServerTest, CloseDuringARecoveryLetsItsPauseRunOutAndStopsIt) {
  DevServer server;
  LogCapture logs;
  auto setup = LocalSetup(server);
  setup.config->Connection.ReconnectWaitTime = 2s;
  auto client = setup.Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  ASSERT_TRUE(WaitUntil([&] { return server.logs().Count("Tunnel registered") == 1; }));
  server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("Waiting before reconnection attempt") == 1; }));

  // Close must not wait for the pause; the limit leaves room for a slow, loaded machine
  // (ThreadSanitizer on two busy cores) while staying well short of the pause.
  auto start = std::chrono::steady_clock::now();
  const size_t connections = logs.Count("gRPC connection established");
  client->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "Close waited for the recovery";
  ASSERT_TRUE(WaitUntil(
      [&] { return logs.Count("Shutdown requested, stopping reconnection attempts") == 1; }));
  // The attempt after the pause failed on the closed connection; no new one was made for it.
  EXPECT_EQ(logs.Count("gRPC connection established"), connections);
  // The attempt after the pause still ran (a stopping server may have let an earlier recovery
  // win at once); the one after it stopped.
  EXPECT_EQ(logs.Count("Reconnecting control stream"),
            2u + logs.Count("Control stream reconnected successfully"));
  EXPECT_EQ(logs.Count(kGiveUp), 0u);
  EXPECT_FALSE(client->impl().reconnecting.load());
  EXPECT_TRUE(client->impl().CurrentConn()->closed());
}

TEST(DevServerTest, ABrokenNetworkMakesOneRecoveryEvenWithHeartbeatsInFlight) {
  DevServer server;
  LogCapture logs;
  auto client = LocalSetup(server).Make(logs.shared());
  // Heartbeats back to back, so that one is on its way when the connection breaks.
  SetHeartbeatIntervalForTesting(*client, 1ms);
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  ASSERT_TRUE(WaitUntil([&] { return server.logs().Count("Heartbeat received") >= 5; }));

  server.server().CloseAllConnections();
  ASSERT_TRUE(
      WaitUntil([&] { return logs.Count("Control stream reconnected successfully") == 1; }));
  // Heartbeats that were in flight on the broken stream fail within their first round; wait until
  // the new stream's heartbeats have gone round a few times, so that any second recovery they
  // caused would have been logged.
  const size_t sent = logs.Count("Heartbeat sent");
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("Heartbeat sent") >= sent + 5; }));
  EXPECT_EQ(logs.Count("Control stream disconnected, attempting to reconnect..."), 1u);
  EXPECT_EQ(logs.With("Control stream reconnected successfully")[0]["attempt"], 1);
  EXPECT_TRUE(client->IsControlStreamActive());
  client->Close();
  // The new stream counts its heartbeats from 1 again.
  uint64_t previous = 0;
  bool restarted = false;
  for (const auto& r : logs.With("Heartbeat sent")) {
    uint64_t seq = r["sequence"];
    if (seq <= previous) {
      EXPECT_EQ(seq, 1u);
      restarted = true;
    }
    previous = seq;
  }
  EXPECT_TRUE(restarted);
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(DevServerTest, CloseEndsBothTasksAndTheConnectionAndLeavesNothingBehind) {
  std::string why;
  auto squid = testing::Squid::Start({}, &why);
  ASSERT_NE(squid, nullptr) << why;
  TestPki pki;
  DevServer server(pki.ServerTls());

  // One life of a client: connected (directly, or through squid and the bridge), control stream
  // and heartbeats running, then closed twice.
  auto cycle = [&](bool proxied, LogCapture& logs) {
    ClientSetup setup;
    pki.Register(setup, server.port());
    if (proxied) setup.options->Proxy = squid->Url();
    auto client = setup.Make(logs.shared());
    SetHeartbeatIntervalForTesting(*client, 10ms);
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(client->StartControlStream());
    ASSERT_TRUE(WaitUntil([&] { return logs.Count("Heartbeat sent") >= 2; }));
    EXPECT_TRUE(client->Close());
    EXPECT_TRUE(client->Close());
    EXPECT_FALSE(client->IsControlStreamActive());
  };
  // Threads that served a task wait this long for another; then they too must be gone.
  tasks::SetIdlePeriod(200ms);
  auto settled = [](int64_t tasks, size_t threads, size_t fds) {
    return WaitUntil(
        [&] {
          return tasks::Running() <= tasks && CountEntries("/proc/self/task") <= threads &&
                 CountEntries("/proc/self/fd") <= fds;
        },
        10s);
  };

  {
    // gRPC starts process-wide threads of its own on first use; they are not ours to count.
    LogCapture warm;
    cycle(false, warm);
    cycle(true, warm);
  }
  // The server's own tasks count too; measure once its streams are gone and the threads that
  // wind down after them have ended: the same counts over 20 looks in a row.
  ASSERT_TRUE(WaitUntil([&] { return server.server().GetStats().control_streams == 0; }));
  auto counts = [] {
    return std::tuple(tasks::Running(), CountEntries("/proc/self/task"),
                      CountEntries("/proc/self/fd"));
  };
  auto last = counts();
  int same = 0;
  ASSERT_TRUE(WaitUntil([&] {
    auto now = counts();
    same = now == last ? same + 1 : 0;
    last = now;
    return same >= 20;
  }));
  const auto [tasks, threads, fds] = last;

  for (bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "through squid" : "direct");
    LogCapture logs;
    cycle(proxied, logs);
    EXPECT_TRUE(settled(tasks, threads, fds))
        << "tasks " << tasks::Running() << " (before " << tasks << "), threads "
        << CountEntries("/proc/self/task") << " (before " << threads << "), fds "
        << CountEntries("/proc/self/fd") << " (before " << fds << ")";
    EXPECT_EQ(logs.Count("Tunnel client connection closed"), 1u);
    // Neither task ran a recovery on the way out, and no heartbeat failed.
    EXPECT_EQ(logs.Count("Control stream disconnected, attempting to reconnect..."), 0u);
    EXPECT_EQ(logs.Count("Failed to send heartbeat"), 0u);
  }
  // The server saw every stream end.
  EXPECT_TRUE(WaitUntil([&] { return server.server().GetStats().control_streams == 0; }));
}

}  // namespace
}  // namespace velthorin::client

// The tunnel client against a recording gRPC server in the same process, for what goes over the
// wire and for the parts that need no server at all. The scenarios against the development
// server are in client_component_test.cpp.

#include "client/internal/client/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <thread>

#include "client/internal/client/client_impl.h"
#include "client/internal/client/client_test_util.h"
#include "client/internal/client/recording_server.h"
#include "pkg/sys/sys.h"
#include "tests/support/squid.h"
#include "tools/devserver/testcerts.h"

namespace velthorin::client {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::WaitUntil;
using testutil::ClientSetup;
using testutil::RecordingServer;
using testutil::TestPki;

// A client in local-server mode (no TLS) for `server`.
ClientSetup LocalSetup(const RecordingServer& server) {
  // LocalServer selects the mode without TLS, and the address points the client at the recording
  // server in this process; the other settings keep ClientSetup's short timings and tunnel name
  // "qa-lab".
  ClientSetup setup;
  setup.options->LocalServer = true;
  setup.details->Address = server.Address();
  return setup;
}

// Returns an empty string when the key is absent, so a missing header and an empty one compare the
// same in the assertions.
std::string Metadata(const testutil::RecordedStream& s, const std::string& key) {
  auto it = s.metadata.find(key);
  return it == s.metadata.end() ? "" : it->second;
}

// GenerateClientID joins its four parts with dashes, and a missing host name becomes "unknown":
// ("qa-lab", nullopt, 4242, 17) gives "qa-lab-unknown-4242-17".
TEST(GenerateClientIDTest, JoinsNameHostProcessAndTime) {
  EXPECT_EQ(GenerateClientID("qa-lab", std::string("BUILD7"), 4242, 17), "qa-lab-BUILD7-4242-17");
  EXPECT_EQ(GenerateClientID("qa-lab", std::nullopt, 4242, 17), "qa-lab-unknown-4242-17");
  // The one-argument form takes the host name and process id from the running process, so the
  // expected prefix is rebuilt from the same sys calls, and only the last field is left to check.
  std::string prefix = "qa-lab-" + sys::Hostname().value_or("unknown") + "-" +
                       std::to_string(sys::ProcessId()) + "-";
  std::string id = GenerateClientID("qa-lab");
  ASSERT_TRUE(id.starts_with(prefix)) << id;
  // stoll reads the leading digits after the prefix, and the bound checks only that the last field
  // is a large number, not its exact value.
  EXPECT_GT(std::stoll(id.substr(prefix.size())), 1'600'000'000'000'000'000LL);
}

TEST(ControlStreamTest, RegistersFirstThenSendsHeartbeatsWithSequencesFromOne) {
  RecordingServer server;
  LogCapture logs;
  auto setup = LocalSetup(server);
  auto client = setup.Make(logs.shared());
  // A 30 ms interval makes the three heartbeats read below arrive quickly.
  SetHeartbeatIntervalForTesting(*client, 30ms);
  // before and after bracket the whole run in milliseconds of the system clock, so a heartbeat
  // timestamp in any other unit or clock would fall outside the range checked in the loop.
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  EXPECT_TRUE(client->IsControlStreamActive());

  // Waits until the first recorded stream holds four messages, which are read below as the
  // register at index 0 and heartbeats at indices 1 to 3.
  auto rec = server.service().WaitFor(0, 4);
  ASSERT_TRUE(rec);
  std::string client_id = Metadata(*rec, "client-id");
  EXPECT_EQ(Metadata(*rec, "tunnel-name"), "qa-lab");
  EXPECT_TRUE(client_id.starts_with("qa-lab-" + sys::Hostname().value_or("unknown") + "-" +
                                    std::to_string(sys::ProcessId()) + "-"))
      << client_id;

  // The register must be the first message on the stream, before any heartbeat.
  const auto& reg = rec->messages[0];
  ASSERT_TRUE(reg.has_register_());
  EXPECT_EQ(reg.client_id(), client_id);
  EXPECT_EQ(reg.register_().tunnel_name(), "qa-lab");
  // The version comes from the configuration that SmallTimings fills in.
  EXPECT_EQ(reg.register_().version(), "2.1.2");
  EXPECT_TRUE(reg.register_().metadata().empty());
  // supported_protocols goes out packed: field 2, length 3, bytes 01 02 03.
  EXPECT_NE(reg.register_().SerializeAsString().find(std::string("\x12\x03\x01\x02\x03", 5)),
            std::string::npos);

  int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Sequences start at 1 and rise by one per heartbeat, so message i must carry sequence i.
  for (uint64_t i = 1; i <= 3; ++i) {
    const auto& hb = rec->messages[i];
    ASSERT_TRUE(hb.has_heartbeat());
    EXPECT_EQ(hb.client_id(), client_id);
    EXPECT_EQ(hb.heartbeat().sequence(), i);
    EXPECT_GE(hb.heartbeat().timestamp(), before);
    EXPECT_LE(hb.heartbeat().timestamp(), after);
  }

  // The stream start logs exactly one "established" record, at debug level, carrying the same
  // client id that was sent as metadata.
  auto established = logs.With("Control stream established");
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0]["level"], "debug");
  EXPECT_EQ(established[0]["tunnel_name"], "qa-lab");
  EXPECT_EQ(established[0]["client_id"], client_id);
  // Heartbeat responses are logged by the stream's receive task, so the test polls for them
  // instead of expecting them already present.
  EXPECT_TRUE(WaitUntil([&] { return logs.Count("Received heartbeat response") >= 1; }));
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("Heartbeat sent") >= 3; }));
  auto sent = logs.With("Heartbeat sent");
  EXPECT_EQ(sent[0]["sequence"], 1);
  // In LocalServer mode the connection logs a warning that TLS verification is off.
  EXPECT_EQ(logs.With("TLS verification disabled").at(0)["level"], "warn");
  EXPECT_EQ(logs.With("gRPC connection established").at(0)["address"], server.Address());

  // Close must end the control stream both in the client's state and on the server.
  client->Close();
  EXPECT_FALSE(client->IsControlStreamActive());
  EXPECT_TRUE(server.service().WaitEnded(0));
}

TEST(ControlStreamTest, OnlyOneRecoveryRunsAtATime) {
  // Both tasks of a stream finding it broken at once: the second one skips.
  auto server = std::make_unique<RecordingServer>();
  LogCapture logs;
  auto client = LocalSetup(*server).Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  // Taken before the server stops, so both threads below pass the same broken stream.
  auto stream = client->impl().CurrentControl();
  ASSERT_TRUE(WaitUntil([&] { return server->service().StreamCount() == 1; }));
  // Without a server every attempt fails, so a recovery lasts at least nine pauses.
  server->Stop();
  // Plain threads call the recovery directly, standing in for a stream's receive and heartbeat
  // tasks finding the same failure.
  std::thread receive_task([&] { client->attemptControlStreamReconnection(stream); });
  std::thread heartbeat_task([&] { client->attemptControlStreamReconnection(stream); });
  receive_task.join();
  heartbeat_task.join();
  // The stream's own receive task found the failure as well; all of them end in one recovery.
  ASSERT_TRUE(WaitUntil([&] { return !client->impl().reconnecting.load(); }));
  // Of at least three attempts on one stream, exactly one announces a recovery and the others log
  // one of the two skip messages.
  EXPECT_EQ(logs.Count("Control stream disconnected, attempting to reconnect..."), 1u);
  EXPECT_GE(logs.Count("Reconnection already in progress, skipping") +
                logs.Count("Another task started the reconnection first, skipping"),
            2u);
  client->Close();
}

// A receive task that ends on a fault would leave a tunnel that sends heartbeats and passes
// health checks while nobody reads the server's requests any more.
TEST(ControlStreamTest, AFaultInTheReceiveTaskRestartsTheStream) {
  RecordingServer server;
  // fault_on makes the logging of that message raise an "injected fault", so the fault hits the
  // receive task while it handles a heartbeat response.
  LogCapture logs({.fault_on = "Received heartbeat response"});
  auto client = LocalSetup(server).Make(logs.shared());
  // A short interval brings a heartbeat response, and with it the fault, soon after the start.
  SetHeartbeatIntervalForTesting(*client, 20ms);
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  ASSERT_TRUE(WaitUntil([&] { return logs.Logged("Control stream reconnected successfully"); }))
      << "no recovery after the fault";
  // The faulted stream is ended, and heartbeats flow on the new one.
  ASSERT_TRUE(server.service().WaitEnded(0));
  // The stream at index 1 is the replacement, and it must carry heartbeats of its own.
  ASSERT_TRUE(server.service().WaitFor(1, 3)) << "no heartbeats on the new stream";
  EXPECT_TRUE(client->IsControlStreamActive());

  auto panic = logs.With("Panic in control stream handler");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(panic[0]["level"], "error");
  EXPECT_EQ(panic[0]["panic"], "injected fault");
  // The fault must be logged before the recovery starts, and exactly one recovery may follow it.
  std::vector<std::string> messages = logs.Messages();
  auto fault = std::find(messages.begin(), messages.end(), "Panic in control stream handler");
  auto recovery = std::find(messages.begin(), messages.end(),
                            "Control stream disconnected, attempting to reconnect...");
  EXPECT_LT(fault, recovery);
  EXPECT_EQ(logs.Count("Control stream disconnected, attempting to reconnect..."), 1u);
  client->Close();
}

// handleControlMessage is called directly, with no connection, so only the dispatch on the
// message's payload is tested.
TEST(ControlStreamTest, HandlesEachKindOfServerMessage) {
  LogCapture logs;
  ClientSetup setup;
  auto client = setup.Make(logs.shared());
  struct Case {
    std::function<void(pb::ControlMessage&)> fill;
    std::string error;  // empty: handled
  };
  // CloseProxy, Register, Metrics and an empty message are refused with an error naming the full
  // type (or "<no payload>"). Heartbeat, error and open_proxy are handled.
  const Case cases[] = {
      {[](auto& m) { m.mutable_close_proxy()->set_connection_id("c1"); },
       "unhandled control message type: velthorin.tunnel.v1.CloseProxy"},
      {[](auto& m) { m.mutable_register_(); },
       "unhandled control message type: velthorin.tunnel.v1.Register"},
      {[](auto& m) { m.mutable_metrics(); },
       "unhandled control message type: velthorin.tunnel.v1.Metrics"},
      {[](auto&) {}, "unhandled control message type: <no payload>"},
      {[](auto& m) { m.mutable_heartbeat()->set_sequence(18446744073709551615u); }, ""},
      {[](auto& m) {
         m.mutable_error()->set_code("QUOTA");
         m.mutable_error()->set_message("too many connections");
       },
       ""},
      {[](auto& m) {
         m.mutable_open_proxy()->set_connection_id("conn-7");
         m.mutable_open_proxy()->set_protocol(pb::HTTPS);
       },
       ""},
  };
  for (const auto& c : cases) {
    pb::ControlMessage msg;
    c.fill(msg);
    // The result carries an error whose message is compared word for word when the case expects a
    // failure.
    auto handled = client->handleControlMessage(msg);
    if (c.error.empty()) {
      EXPECT_TRUE(handled) << handled.error().message();
    } else {
      ASSERT_FALSE(handled);
      EXPECT_EQ(handled.error().message(), c.error);
    }
  }
  auto hb = logs.With("Received heartbeat response").at(0);
  EXPECT_EQ(hb["level"], "debug");
  EXPECT_EQ(hb["sequence"], 18446744073709551615u);
  auto err = logs.With("Error from server").at(0);
  EXPECT_EQ(err["level"], "error");
  EXPECT_EQ(err["code"], "QUOTA");
  EXPECT_EQ(err["message"], "too many connections");
  auto open = logs.With("Received OpenProxy").at(0);
  EXPECT_EQ(open["connection_id"], "conn-7");
  // The protocol is logged by its enum name, not its number.
  EXPECT_EQ(open["protocol"], "HTTPS");
  // The open_proxy request is handed to a task of its own.
  EXPECT_TRUE(WaitUntil([&] {
    auto opening = logs.With("Opening proxy stream");
    return opening.size() == 1 && opening[0]["connection_id"] == "conn-7";
  }));
}

// gRPC aborts the process on metadata outside printable ASCII; the client id carries the tunnel
// name and the machine's host name.
TEST(ControlStreamTest, RefusesMetadataThatGrpcCannotCarry) {
  RecordingServer server;
  struct Case {
    std::string tunnel_name;
    std::optional<std::string> host;
  };
  // Each case puts bytes outside printable ASCII in either the tunnel name or the host name.
  const Case cases[] = {{"qa\nlab", "build7"}, {"qa-lab", "h\xc3\xa9st"}, {"qa-lab", "b\x01"}};
  for (const Case& c : cases) {
    // Every case has a host, so the dereference holds.
    SCOPED_TRACE(c.tunnel_name + " on " + *c.host);
    LogCapture logs;
    auto setup = LocalSetup(server);
    setup.options->TunnelName = c.tunnel_name;
    auto client = setup.Make(logs.shared());
    // The hook captures c by reference, which stays valid because the client is closed within the
    // same iteration.
    client->impl().hostname = [&] { return c.host; };
    ASSERT_TRUE(client->Connect());
    auto started = client->StartControlStream();
    // The start must fail on the client's side: the server records no stream and the client
    // reports no active control stream.
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with("failed to open control stream: "))
        << started.error().message();
    EXPECT_FALSE(client->IsControlStreamActive());
    EXPECT_EQ(server.service().StreamCount(), 0u);
    client->Close();
  }
}

// A log output that runs `hook` (once) on the first record that holds `trigger`, on the thread
// that logs it: a way to act at an exact point of another task's work.
class HookOutput : public logging::MemoryOutput {
 public:
  HookOutput(std::string trigger, std::function<void()> hook)
      : trigger_(std::move(trigger)), hook_(std::move(hook)) {}
  Status Write(std::string_view record) override {
    // exchange(true) returns the earlier value, so only the first matching record runs the hook,
    // even when several threads write at once. The hook runs before the record is stored.
    if (record.find(trigger_) != std::string_view::npos && !fired_.exchange(true)) hook_();
    return logging::MemoryOutput::Write(record);
  }

 private:
  std::string trigger_;
  std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

// resetConnection (as Close) takes the stream away right after its register went out; the start
// must not mark a stream active that is no longer there.
TEST(ControlStreamTest, AStreamTakenAwayWhileItStartsStaysInactive) {
  RecordingServer server;
  std::shared_ptr<TunnelClient> client;
  // Captures client by reference because the pointer is assigned only after the logger is built;
  // it is set before any record is written.
  auto out = std::make_shared<HookOutput>("Control stream established",
                                          [&client] { client->resetConnection(); });
  // One JSON sink at debug level, so the debug "Control stream established" record reaches the
  // hook.
  client =
      LocalSetup(server).Make(std::make_shared<logging::Logger>(std::vector<logging::SinkConfig>{
          {out, logging::Encoding::kJson, logging::Level::kDebug, false}}));
  ASSERT_TRUE(client->Connect());
  // The hook runs resetConnection inside this call, on this thread, between the register going out
  // and the stream being marked active.
  auto started = client->StartControlStream();
  EXPECT_FALSE(client->IsControlStreamActive());
  EXPECT_FALSE(started);
  EXPECT_EQ(client->impl().CurrentControl(), nullptr);
  client->Close();
}

TEST(ControlStreamTest, ResetConnectionLeavesTheRecordUsable) {
  RecordingServer server;
  LogCapture logs;
  auto client = LocalSetup(server).Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  // resetConnection drops the connection and stream without closing the client: no "closed" record
  // is logged, and Connect works again afterwards.
  client->resetConnection();
  EXPECT_FALSE(client->IsControlStreamActive());
  EXPECT_TRUE(server.service().WaitEnded(0));
  EXPECT_EQ(logs.Count("Tunnel client connection closed"), 0u);
  // The cancelled stream's receive task does not start a recovery on the record it left.
  ASSERT_TRUE(client->StartControlStream().error().message().starts_with(
      "failed to open control stream: "));

  // A fresh Connect and start open a second stream, index 1 on the server.
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  EXPECT_TRUE(client->IsControlStreamActive());
  EXPECT_TRUE(server.service().WaitFor(1, 1));
  client->Close();
}

// Only SERVING passes. Every other status gives "server not healthy: " followed by the server's
// message, so an empty message leaves the trailing space.
TEST(HealthCheckTest, ReportsTheServersAnswer) {
  RecordingServer server;
  LogCapture logs;
  auto client = LocalSetup(server).Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  struct Case {
    pb::HealthCheckResponse::ServingStatus status;
    std::string message;
    std::string error;  // empty: healthy
  };
  const Case cases[] = {
      {pb::HealthCheckResponse::SERVING, "", ""},
      {pb::HealthCheckResponse::NOT_SERVING, "draining", "server not healthy: draining"},
      {pb::HealthCheckResponse::UNKNOWN, "", "server not healthy: "},
      {pb::HealthCheckResponse::SERVICE_UNKNOWN, "no such service",
       "server not healthy: no such service"},
  };
  for (const auto& c : cases) {
    server.service().SetHealth(c.status, c.message);
    auto health = client->HealthCheck();
    if (c.error.empty()) {
      EXPECT_TRUE(health) << health.error().message();
    } else {
      ASSERT_FALSE(health);
      EXPECT_EQ(health.error().message(), c.error);
    }
  }
  client->Close();
}

// Connect succeeds with nothing listening, and the failure surfaces only at the health check,
// which must give up within kHealthCheckTimeout plus a second of slack.
TEST(ConnectTest, SucceedsWithoutAServerAndTheHealthCheckFailsInTime) {
  LogCapture logs;
  ClientSetup setup;
  setup.options->LocalServer = true;
  // A free port, so no server answers there.
  setup.details->Address = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  auto client = setup.Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  auto start = std::chrono::steady_clock::now();
  auto health = client->HealthCheck();
  ASSERT_FALSE(health);
  EXPECT_LE(std::chrono::steady_clock::now() - start, kHealthCheckTimeout + 1s);
  EXPECT_TRUE(health.error().message().starts_with("rpc error: code = Unavailable desc = "))
      << health.error().message();
  client->Close();
}

// Every case ends in plaintext HTTP/2 to the insecure server; the cases differ in which warning
// explains why TLS is off.
TEST(ConnectTest, ChoosesTransportSecurity) {
  TestPki pki;
  RecordingServer insecure;
  struct Case {
    std::string name;
    bool local_server = false;
    bool delegate = false;
    bool drop_key = false;
    std::string warning;
  };
  const Case cases[] = {
      {"local server", true, false, false, "TLS verification disabled"},
      {"delegated validation", false, true, false, "TLS verification disabled"},
      {"missing key", false, false, true,
       "No client certificates found, using insecure connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ClientSetup setup;
    // Register fills in mutual TLS details aimed at the insecure server's port. Each case then
    // removes TLS by a different route: local server, delegated validation or a missing key.
    pki.Register(setup, insecure.port());
    setup.options->LocalServer = c.local_server;
    setup.options->DelegateSslValidation = c.delegate;
    if (c.drop_key) setup.details->ClientPrivateKey.clear();
    auto client = setup.Make(logs.shared());
    ASSERT_TRUE(client->Connect());
    EXPECT_TRUE(client->HealthCheck());  // plain HTTP/2 reaches the insecure server
    auto warnings = logs.With(c.warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"], "warn");
    // None of these routes may configure mutual TLS.
    EXPECT_EQ(logs.Count("mTLS configured"), 0u);
    client->Close();
  }
}

// Which failed connections the client takes for its certificate's fault, from what gRPC says
// and from when the certificate runs out.
TEST(CertificateFailureTest, TheHandshakesWordsOrAnExpiredCertificate) {
  TestPki pki;
  // The expiry matters only for an ambiguous "Socket closed". Handshake alerts and load failures
  // count whatever the expiry, and refused connections and deadlines never count.
  const auto past = std::chrono::system_clock::now() - 1min;
  const auto future = std::chrono::system_clock::now() + 1h;
  const std::string handshake =
      "rpc error: code = Unavailable desc = failed to connect to all addresses; last error: "
      "UNKNOWN: ipv4:127.0.0.1:4433: Ssl handshake failed: SSL_ERROR_SSL: error:0A000415:SSL "
      "routines::";
  const struct {
    std::string what, error;
    std::chrono::system_clock::time_point expiry;
    bool failure;
  } cases[] = {
      {"the server's alert", handshake + "sslv3 alert certificate expired", future, true},
      {"an unknown CA", handshake + "tlsv1 alert unknown ca", future, true},
      {"the server's certificate", handshake + "certificate verify failed", future, true},
      {"a certificate that would not load",
       "failed to load mTLS config: failed to load client certificate: private key does not "
       "match public key",
       future, true},
      {"closed, before the expiry", "rpc error: code = Unavailable desc = Socket closed", future,
       false},
      {"closed, after the expiry", "rpc error: code = Unavailable desc = Socket closed", past,
       true},
      {"refused, after the expiry",
       "rpc error: code = Unavailable desc = failed to connect to all addresses; last error: "
       "UNKNOWN: ipv4:127.0.0.1:4433: Failed to connect to remote host: Connection refused",
       past, false},
      {"no answer, after the expiry", "rpc error: code = DeadlineExceeded desc = Deadline Exceeded",
       past, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientSetup setup;
    pki.Register(setup, 4433);
    auto client = setup.Make(logging::NewNopLogger());
    // Sets the expiry the client weighs against an ambiguous error message.
    client->SetCertificateExpiry(c.expiry);
    EXPECT_EQ(client->CertificateFailure(Error(c.error)), c.failure);
    // Without mutual TLS no certificate is in play.
    setup.options->LocalServer = true;
    EXPECT_FALSE(client->CertificateFailure(Error(c.error)));
    setup.options->LocalServer = false;
  }
}

TEST(ConnectTest, FailuresKeepTheEarlierConnection) {
  TestPki pki;
  LogCapture logs;
  ClientSetup setup;
  pki.Register(setup, 1);
  auto other_client = *devserver::IssueClient(pki.ca, "someone else");
  // A key from another certificate of the same CA, so the key and certificate do not match when
  // they are loaded.
  setup.details->ClientPrivateKey = other_client.key_pem;  // not the certificate's key
  auto client = setup.Make(logs.shared());
  auto bad_key = client->Connect();
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().message().starts_with(
      "failed to load mTLS config: failed to load client certificate: "))
      << bad_key.error().message();
  // The failed Connect must not leave a connection behind.
  EXPECT_EQ(client->impl().CurrentConn(), nullptr);

  ClientSetup proxied;
  proxied.options->LocalServer = true;
  // The unclosed bracket around the IPv6 host makes the proxy URL invalid, so creating the dialer
  // fails.
  proxied.options->Proxy = "http://[::1";
  auto client2 = proxied.Make(logs.shared());
  auto bad_proxy = client2->Connect();
  ASSERT_FALSE(bad_proxy);
  EXPECT_TRUE(bad_proxy.error().message().starts_with(
      "failed to create gRPC dialer: invalid proxy URL for gRPC: "))
      << bad_proxy.error().message();
}

TEST(ConnectTest, IgnoresProxyEnvironmentVariables) {
  RecordingServer server;
  // Every proxy variable points at a port with nothing listening, so the health check can pass
  // only if the client ignores them.
  std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  std::deque<testing::ScopedEnv> env;  // a deque never moves what it holds
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY"}) {
    env.emplace_back(name, nowhere);
  }
  LogCapture logs;
  auto client = LocalSetup(server).Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  auto health = client->HealthCheck();
  // Restores the variables before the assertion, right after the one call that depends on them.
  env.clear();
  EXPECT_TRUE(health) << health.error().message();
  client->Close();
}

TEST(CloseTest, OnANeverConnectedRecordSetsTheSignalAndLogs) {
  LogCapture logs;
  ClientSetup setup;
  auto client = setup.Make(logs.shared());
  // Close succeeds every time, but the "closed" record is logged only once.
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(client->impl().shutdownChan.IsSet());
  EXPECT_FALSE(client->IsControlStreamActive());
  auto closed = logs.With("Tunnel client connection closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["level"], "debug");
}

// The process ends without destructors, so a connection made after Close would leave its proxy
// bridge in the temporary folder.
TEST(CloseTest, AClosedClientMakesNoConnection) {
  testing::TempDir tmp;
  // TMPDIR points at an empty folder, so any bridge file the client leaves there can be seen.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  RecordingServer server;
  LogCapture logs;
  auto setup = LocalSetup(server);
  setup.options->Proxy = "http://127.0.0.1:1";  // the bridge dials only when gRPC connects
  auto client = setup.Make(logs.shared());
  ASSERT_TRUE(client->Connect());
  // Connect alone already leaves a bridge file in the temporary folder.
  EXPECT_FALSE(std::filesystem::is_empty(tmp.path())) << "no bridge in the temporary folder";
  client->Close();
  // Close must remove the bridge file.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // A closed client refuses to connect, with this exact message, and creates no new bridge.
  auto again = client->Connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tunnel client is closed");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace velthorin::client

// A tunnel server that silently stops answering: the process stopped (SIGSTOP) or the network
// paused (the fault relay holding every byte). Nothing is closed, so only the client's own
// keepalive, scaled down through its configuration, can notice; it must, and one recovery must
// follow once the peer answers again. Under a strict ping policy (pings sooner than the server
// allows are punished) as well as a lenient one.
#include <gtest/gtest.h>
#include <signal.h>

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"
#include "client/internal/client/client_test_util.h"
#include "tests/support/dev_server.h"
#include "tests/support/fault_relay.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace velthorin::client {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;
using testutil::ClientSetup;

// The built-in 30 s keepalive, 15 s for its answer and 30 s heartbeats, scaled down.
constexpr auto kKeepAlive = 400ms;
constexpr auto kKeepAliveTimeout = 400ms;
constexpr auto kHeartbeat = 400ms;

constexpr const char* kLost = "Control stream disconnected, attempting to reconnect...";
constexpr const char* kRecovered = "Control stream reconnected successfully";

struct Case {
  std::string name;
  std::vector<std::string> policy;  // switches of the tunnel server
  bool stop_process;                // else: pause the relay
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SilentPeerTest : public ::testing::TestWithParam<Case> {};

TEST_P(SilentPeerTest, KeepaliveNoticesAndOneRecoveryFollows) {
  const Case& c = GetParam();
  std::vector<std::string> args{"--http-port=-1", "--socks-port=-1", "--tls-port=-1", "--verbose"};
  args.insert(args.end(), c.policy.begin(), c.policy.end());
  std::string error;
  auto server = testing::DevServer::Start(VELTHORIN_DEVSERVER_BIN, args, &error);
  ASSERT_TRUE(server) << error;
  auto relay = testing::FaultRelay::Start("127.0.0.1", server->ports().grpc);
  ASSERT_TRUE(relay) << relay.error().message();

  ClientSetup setup;
  setup.options->LocalServer = true;
  setup.details->Address = (*relay)->Address();
  setup.config->Connection.KeepAliveTime = kKeepAlive;
  setup.config->Connection.KeepAliveTimeout = kKeepAliveTimeout;
  setup.config->Connection.ReconnectWaitTime = 100ms;
  testing::LogCapture logs;
  auto client = setup.Make(logs.shared());
  SetHeartbeatIntervalForTesting(*client, kHeartbeat);
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->StartControlStream());
  auto registered = [&](int n) {
    return server->child().WaitForOutput("Tunnel registered", 30s, n);
  };
  ASSERT_TRUE(registered(1)) << server->Log();

  // A healthy peer keeps the stream: the pings are within the policy.
  ASSERT_TRUE(server->child().WaitForOutput("Heartbeat received", 30s, 4)) << server->Log();
  EXPECT_EQ(logs.Count(kLost), 0u) << logs.Text();

  if (c.stop_process) {
    server->child().Signal(SIGSTOP);
  } else {
    (*relay)->SetPaused(true);
  }
  ASSERT_TRUE(WaitUntil([&] { return logs.Count(kLost) >= 1; }, 30s)) << logs.Text();
  EXPECT_FALSE(client->IsControlStreamActive());
  if (c.stop_process) {
    server->child().Signal(SIGCONT);
  } else {
    (*relay)->SetPaused(false);
  }

  ASSERT_TRUE(WaitUntil([&] { return logs.Count(kRecovered) >= 1; }, 30s)) << logs.Text();
  ASSERT_TRUE(registered(2)) << server->Log();
  // The new stream lives on: its heartbeats get through for several keepalive periods.
  const int seen = testing::CountOf(server->Log(), "Heartbeat received");
  ASSERT_TRUE(server->child().WaitForOutput("Heartbeat received", 30s, seen + 4));
  EXPECT_TRUE(client->IsControlStreamActive());
  EXPECT_EQ(logs.Count(kLost), 1u) << logs.Text();
  EXPECT_EQ(logs.Count(kRecovered), 1u) << logs.Text();
  EXPECT_EQ(testing::CountOf(server->Log(), "Tunnel registered"), 2) << server->Log();
  client->Close();
}

// Strict: pings no sooner than the client's own interval, and two strikes; lenient: anything.
const std::vector<std::string> kStrict{"--min-ping-interval", "400ms", "--max-ping-strikes", "2"};
const std::vector<std::string> kLenient{"--min-ping-interval", "10ms"};

INSTANTIATE_TEST_SUITE_P(Faults, SilentPeerTest,
                         ::testing::Values(Case{"StoppedServerStrict", kStrict, true},
                                           Case{"StoppedServerLenient", kLenient, true},
                                           Case{"PausedRelayStrict", kStrict, false},
                                           Case{"PausedRelayLenient", kLenient, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velthorin::client

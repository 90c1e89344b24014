// More connections at once than the client executable may serve: curl clients through the
// development server's HTTP front to an origin that holds their requests open, with the bound on
// connections in flight set small. The pushes over the bound are refused in the remote client's
// own terms (the server's 502 with the client's ERROR text) and counted, the connections within
// it carry on, and the places come back when they end.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/dev_cloud.h"
#include "tests/support/origin.h"
#include "tests/support/test_support.h"

namespace velthorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::WaitUntil;

constexpr auto kLimit = 90s;  // for any one step; sanitized builds on a loaded machine are slow
constexpr const char* kRunning = "Velthorin Tunnel set up successfully";
constexpr int kBound = 5;

class OverloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    for (const char* d : {"/work", "/home"}) fs::create_directories(root_ + d);
    auto origin = testing::Origin::Start({});
    ASSERT_TRUE(origin) << origin.error().message();
    origin_ = std::move(*origin);
    std::string error;
    server_ = testing::DevServer::Start(
        VELTHORIN_DEVSERVER_BIN,
        {"--grpc-port=0", "--http-port=0", "--socks-port=-1", "--tls-port=-1"}, &error);
    ASSERT_TRUE(server_) << error;
  }

  // A curl client through the HTTP front, running until the origin answers it: the body and
  // then the HTTP status on standard output.
  std::unique_ptr<testing::Child> Request(const std::string& path) {
    testing::ProcessOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}};
    return testing::Child::Start({"/usr/bin/curl", "-sS", "--max-time", "60", "-w", "%{http_code}",
                                  "-x", fmt::format("http://127.0.0.1:{}", server_->ports().http),
                                  fmt::format("http://127.0.0.1:{}{}", origin_->port(), path)},
                                 options);
  }

  // The client's /status, or null when it does not answer.
  json Status() {
    testing::ProcessResult r = e2e::Curl({fmt::format("http://127.0.0.1:{}/status", status_port_)});
    return r.status == 0 ? json::parse(r.out, nullptr, false) : json();
  }
  int64_t Refused() {
    json s = Status();
    return s.is_object() ? s["connections"].value("too_many_connections", int64_t{-1}) : -1;
  }
  int64_t Active() {
    json s = Status();
    return s.is_object() ? s.value("active_connections", int64_t{-1}) : -1;
  }

  testing::TempDir dir_;
  std::string root_;
  std::unique_ptr<testing::Origin> origin_;
  std::unique_ptr<testing::DevServer> server_;
  int status_port_ = testing::FreeTcpPort();
};

TEST_F(OverloadTest, PushesOverTheBoundAreRefusedWhileTheHeldOnesGoOn) {
  auto env = testing::SanitizerEnv();
  env["PATH"] = "/usr/bin:/bin";
  env["HOME"] = root_ + "/home";
  env["MAX_CONNECTIONS"] = std::to_string(kBound);
  auto client =
      e2e::StartClient(VELTHORIN_CLIENT_BINARY,
                       {"--key", "overload-key", "--local-server", "--server",
                        testing::DevServer::Address(server_->ports().grpc), "--tunnel-name",
                        "burst", "--status-address", fmt::format(":{}", status_port_)},
                       root_ + "/work", env);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput(kRunning, kLimit)) << client->Out() << client->Err();
  ASSERT_TRUE(server_->child().WaitForOutput("Tunnel registered", kLimit));

  // The bound's worth of connections, held open at the origin.
  std::vector<std::unique_ptr<testing::Child>> held;
  for (int i = 0; i < kBound; ++i) held.push_back(Request("/hold"));
  ASSERT_TRUE(WaitUntil([&] { return origin_->held() == kBound; }, kLimit)) << origin_->held();

  // A burst over it: every push is answered at once with the reason, none reaches the origin.
  const std::string reason =
      fmt::format("too many connections in flight: {} (max-connections)", kBound);
  std::vector<std::unique_ptr<testing::Child>> over;
  for (int i = 0; i < 8; ++i) over.push_back(Request("/hold"));
  for (auto& c : over) {
    testing::ProcessResult r = c->Wait(kLimit);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("502")) << r.out;
    EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
  }
  EXPECT_EQ(Refused(), 8);
  EXPECT_EQ(Active(), kBound);
  EXPECT_EQ(origin_->held(), kBound);

  // The held connections were never disturbed: they get their answers.
  origin_->ReleaseHeld();
  for (auto& c : held) {
    testing::ProcessResult r = c->Wait(kLimit);
    EXPECT_EQ(r.out, std::string(testing::kOriginPage) + "200") << r.err;
  }

  // Every place came back: the whole bound can be held again, and only the push beyond it is
  // refused.
  ASSERT_TRUE(WaitUntil([&] { return Active() == 0; }, kLimit)) << Active();
  held.clear();
  for (int i = 0; i < kBound; ++i) held.push_back(Request("/hold"));
  ASSERT_TRUE(WaitUntil([&] { return origin_->held() == kBound; }, kLimit)) << origin_->held();
  testing::ProcessResult beyond = Request("/hold")->Wait(kLimit);
  EXPECT_NE(beyond.out.find(reason), std::string::npos) << beyond.out;
  EXPECT_EQ(Refused(), 9);
  origin_->ReleaseHeld();
  for (auto& c : held) EXPECT_TRUE(c->Wait(kLimit).out.ends_with("200"));

  client->Signal(SIGINT);
  EXPECT_EQ(client->Wait(kLimit).status, 0);
  // The bound in force is said once at start-up; the refusals are said at most once per
  // period, not once each.
  auto log = testing::ReadFile(root_ + "/work/logs/tunnel-burst.log");
  ASSERT_TRUE(log);
  std::vector<json> bounds, refusals;
  for (const std::string& line : testing::SplitLines(*log)) {
    json record = json::parse(line, nullptr, false);
    if (record["msg"] == "Connections in flight bounded") bounds.push_back(record);
    if (record["msg"] == "Too many connections in flight, refusing new ones") {
      refusals.push_back(record);
    }
  }
  ASSERT_EQ(bounds.size(), 1u) << *log;
  EXPECT_EQ(bounds[0]["level"], "info");
  EXPECT_EQ(bounds[0]["max_connections"], kBound);
  EXPECT_EQ(bounds[0]["from"], "max-connections");
  ASSERT_GE(refusals.size(), 1u) << *log;
  EXPECT_LE(refusals.size(), 3u) << *log;
  EXPECT_EQ(refusals[0]["level"], "warn");
  EXPECT_EQ(refusals[0]["max_connections"], kBound);
}

}  // namespace
}  // namespace velthorin

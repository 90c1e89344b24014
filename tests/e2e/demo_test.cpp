// scripts/demo as a user runs it, on the executables of this build: every front carries its
// request, and the tunnel stops as Ctrl+C stops it.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "tests/e2e/dev_cloud.h"
#include "tests/support/test_support.h"

namespace velthorin {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 180s;
constexpr const char* kPage = "Hello from the private network!";

std::unique_ptr<testing::Child> StartDemo(std::vector<std::string> args) {
  args.insert(args.begin(), {VELTHORIN_DEMO, "--build-dir", VELTHORIN_BUILD_DIR});
  testing::ProcessOptions options;
  options.env = testing::SanitizerEnv();
  options.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  if (const char* home = std::getenv("HOME")) options.env["HOME"] = home;
  return testing::Child::Start(args, options);
}

class DemoTest : public ::testing::Test {
 protected:
  testing::PortHold hold_{VELTHORIN_DEV_CLOUD_PORT};  // the demo's cloud port
};

TEST_F(DemoTest, EveryFrontCarriesItsRequestAndTheTunnelStopsCleanly) {
  auto demo = StartDemo({});
  ASSERT_TRUE(demo);
  testing::ProcessResult r = demo->Wait(kLimit);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testing::CountOf(r.out, std::string("\n") + kPage + "\n"), 4) << r.out;
  for (const char* seen : {"curl -sS -x http://127.0.0.1:", "curl -sS -p -x http://127.0.0.1:",
                           "curl -sS --socks5-hostname 127.0.0.1:", "openssl s_client -quiet",
                           "Velthorin Tunnel is now running!", "Received signal: interrupt",
                           "Tunnel deregistered successfully", "(exit status 0)",
                           "Deregistered tunnel\t{\"name\": \"demo\"",
                           "Done: every front carried its request through the tunnel"}) {
    EXPECT_NE(r.out.find(seen), std::string::npos) << seen << "\n" << r.out;
  }
}

TEST_F(DemoTest, KeepRunningUntilCtrlC) {
  auto demo = StartDemo({"--keep-running"});
  ASSERT_TRUE(demo);
  ASSERT_TRUE(demo->WaitForOutput("Press Ctrl+C to stop.", kLimit)) << demo->Out() << demo->Err();
  // The first command it offers works as printed.
  std::smatch m;
  const std::string out = demo->Out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\n  curl -x (\\S+) (\\S+)\n"))) << out;
  testing::ProcessResult got = e2e::Curl({"-x", m[1].str(), m[2].str()});
  EXPECT_EQ(got.out, std::string(kPage) + "\n") << got.err;

  demo->Signal(SIGINT);
  testing::ProcessResult r = demo->Wait(kLimit);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Tunnel deregistered successfully"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velthorin

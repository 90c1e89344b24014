// The velthorin-devserver executable as other tests and scripts use it: a child process found
// through its ports file, driven by signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/proto/tunnel/v1/tunnel.grpc.pb.h"
#include "tests/support/test_support.h"
#include "tools/devserver/testcerts.h"
#include "tools/devserver/testclient.h"

namespace velthorin::devserver {
namespace {

namespace fs = std::filesystem;
namespace pb = velthorin::tunnel::v1;
using namespace std::chrono_literals;

// Starts the development server with `args`, its outputs collected; killed by its pid when the
// test ends early.
std::unique_ptr<velthorin::testing::Child> Spawn(const std::vector<std::string>& args) {
  // argv[0] is the binary path given by the build macro; the test's own arguments follow it.
  std::vector<std::string> argv{VELTHORIN_DEVSERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  velthorin::testing::ProcessOptions o;
  o.env = velthorin::testing::SanitizerEnv();
  return velthorin::testing::Child::Start(argv, o);
}

// If the file cannot be opened, the result is an empty string, and the caller's sscanf count check
// then fails.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The 5 s deadline makes a hung server fail the call rather than block the test; the status goes
// out through `st`, and the response is returned even when the call failed.
pb::HealthCheckResponse Health(pb::TunnelService::Stub& stub, grpc::Status* st) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  pb::HealthCheckResponse resp;
  *st = stub.HealthCheck(&ctx, pb::HealthCheckRequest(), &resp);
  return resp;
}

TEST(DevServerBinary, ListensReportsItsPortsAndObeysSignals) {
  // A fixed directory, so the stale ports file is removed first: after that, its existence means
  // this run's server wrote it.
  fs::path dir = fs::current_path() / "main_test_run";
  fs::create_directories(dir);
  fs::path ports = dir / "ports.json";
  fs::remove(ports);
  // With HTTP switched off by -1 and no --rest-port, both ports are expected back as -1.
  auto server = Spawn({"--ports-file", ports.string(), "--not-serving", "--not-serving-message",
                       "down for the test", "--http-port=-1"});
  ASSERT_NE(server, nullptr);
  velthorin::testing::WaitUntil([&] { return fs::exists(ports); }, 20s);
  int grpc = 0, http = 0, socks = 0, tls = 0, rest = 0;
  // The format is literal JSON, so keys must come in this order with no spaces; a return of 5
  // means all five numbers were parsed.
  ASSERT_EQ(
      std::sscanf(ReadFile(ports).c_str(), R"({"grpc":%d,"http":%d,"socks":%d,"tls":%d,"rest":%d})",
                  &grpc, &http, &socks, &tls, &rest),
      5)
      << server->Out() << server->Err();
  EXPECT_GT(grpc, 0);
  EXPECT_EQ(http, -1);
  EXPECT_GT(socks, 0);
  EXPECT_GT(tls, 0);
  EXPECT_EQ(rest, -1);

  // Plain credentials, because this run is given no TLS or CA flags.
  auto stub = pb::TunnelService::NewStub(
      testclient::NewChannel("127.0.0.1:" + std::to_string(grpc), nullptr));
  grpc::Status st;
  auto resp = Health(*stub, &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.status(), pb::HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(resp.message(), "down for the test");

  // The switch takes effect asynchronously, so the test polls up to 200 times 10 ms, plus the RPC
  // time, for SERVING.
  server->Signal(SIGUSR2);
  bool serving = false;
  for (int i = 0; i < 200 && !serving; ++i) {
    serving = Health(*stub, &st).status() == pb::HealthCheckResponse::SERVING;
    if (!serving) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(serving);

  server->Signal(SIGTERM);
  // A clean SIGTERM shutdown exits with 0; the log lines are searched in stdout and stderr
  // together, so it does not matter which stream the server writes them to.
  auto ended = server->Wait(10s);
  EXPECT_EQ(ended.status, 0);
  const std::string out = ended.out + ended.err;
  EXPECT_NE(out.find("Tunnel service listening"), std::string::npos) << out;
  // The SOCKS listener's log line carries the port that the ports file reported.
  EXPECT_NE(out.find("127.0.0.1:" + std::to_string(socks)), std::string::npos) << out;
  EXPECT_NE(out.find("Development tunnel server stopped"), std::string::npos) << out;
  // The failed-assertion paths return before this point and leave the directory behind; the next
  // run's removal of the ports file copes with that.
  fs::remove_all(dir);
}

// Started with the registration API, the tunnel service takes a certificate from the API's CA
// and requires client certificates from it.
TEST(DevServerBinary, RegistrationApiSharesItsCaWithTheTunnelService) {
  velthorin::testing::TempDir dir;
  // The CA is made in-process and written out, so the child and the test trust and sign with the
  // same key.
  auto ca = NewCa("Shared CA").value();
  velthorin::testing::WriteFile(dir / "ca.pem", ca.cert_pem);
  velthorin::testing::WriteFile(dir / "ca.key", ca.key_pem);
  std::string ports = dir / "ports.json";
  // Port 0 asks for any free port, and a REST port needs --api-key, as the exit-status cases
  // check.
  auto server = Spawn({"--ports-file", ports, "--rest-port", "0", "--api-key", "k3y", "--ca-cert",
                       dir / "ca.pem", "--ca-key", dir / "ca.key"});
  ASSERT_NE(server, nullptr);
  velthorin::testing::WaitUntil([&] { return fs::exists(ports); }, 20s);
  int grpc = 0, http = 0, socks = 0, tls = 0, rest = 0;
  ASSERT_EQ(
      std::sscanf(ReadFile(ports).c_str(), R"({"grpc":%d,"http":%d,"socks":%d,"tls":%d,"rest":%d})",
                  &grpc, &http, &socks, &tls, &rest),
      5)
      << server->Out() << server->Err();
  EXPECT_GT(rest, 0);

  // A client certificate signed by the shared CA, so the tunnel service should accept it over
  // mutual TLS.
  auto client = IssueClient(ca, "tunnel-a").value();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ca.cert_pem;
  ssl.pem_private_key = client.key_pem;
  ssl.pem_cert_chain = client.cert_pem;
  std::string target = "localhost:" + std::to_string(grpc);
  grpc::Status st;
  auto stub = pb::TunnelService::NewStub(testclient::NewChannel(target, grpc::SslCredentials(ssl)));
  EXPECT_EQ(Health(*stub, &st).status(), pb::HealthCheckResponse::SERVING) << st.error_message();
  // Over TLS only a certificate of that CA gets in; clients without transport security
  // (delegate-ssl-validation mode) are served on the same port.
  grpc::SslCredentialsOptions anonymous;
  anonymous.pem_root_certs = ca.cert_pem;
  auto no_cert =
      pb::TunnelService::NewStub(testclient::NewChannel(target, grpc::SslCredentials(anonymous)));
  Health(*no_cert, &st);
  // Without a client certificate the TLS handshake fails, and gRPC reports a connection it cannot
  // set up as UNAVAILABLE.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  auto plain = pb::TunnelService::NewStub(testclient::NewChannel(target, nullptr));
  EXPECT_EQ(Health(*plain, &st).status(), pb::HealthCheckResponse::SERVING) << st.error_message();

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(10s).status, 0);
}

TEST(DevServerBinary, CommandLineExitStatuses) {
  // Each case gives the arguments, the exit status expected (0 for help, 2 for usage errors) and
  // text expected in the combined output.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "--end-control-after DURATION"},
      {{"--help"}, 0, "--rest-port N"},
      {{"--help"}, 0, "--split-first-bytes N"},
      {{"--split-first-bytes", "half"}, 2, "invalid --split-first-bytes"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--proxy-wait", "soon"}, 2, "invalid --proxy-wait"},
      {{"--tls-cert", "x.pem"}, 2, "--tls-cert, --tls-key and --client-ca go together"},
      {{"--tls-cert", "/nonexistent/c", "--tls-key", "k", "--client-ca", "ca"},
       2,
       "cannot read /nonexistent/c"},
      {{"--rest-port", "0"}, 2, "--rest-port needs --api-key"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VELTHORIN_DEVSERVER_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    velthorin::testing::ProcessOptions options;
    options.timeout = 10s;
    // The timeout keeps a binary that starts serving instead of exiting from hanging the test.
    auto r = velthorin::testing::RunProcess(argv, options);
    // --help appears in three cases, and each one checks a different line of the help text.
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace velthorin::devserver

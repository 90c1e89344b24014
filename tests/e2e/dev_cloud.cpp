#include "tests/e2e/dev_cloud.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "tools/devserver/testcerts.h"

namespace velthorin::e2e {

DevCloud::DevCloud(const std::string& folder)
    : hold_(VELTHORIN_DEV_CLOUD_PORT),
      folder_(folder),
      ca_file_(folder + "/ca.pem"),
      ca_key_file_(folder + "/ca.key"),
      server_cert_file_(folder + "/server.pem"),
      server_key_file_(folder + "/server.key") {
  auto ca = devserver::NewCa("End-to-end test CA");
  auto server =
      ca ? devserver::IssueLocalhostServer(*ca) : Result<devserver::CertKey>(Fail("no CA"));
  if (!ca || !server) {
    ADD_FAILURE() << "cannot make the test certificates";
    return;
  }
  testing::WriteFile(ca_file_, ca->cert_pem);
  testing::WriteFile(ca_key_file_, ca->key_pem);
  testing::WriteFile(server_cert_file_, server->cert_pem);
  testing::WriteFile(server_key_file_, server->key_pem);
}

std::unique_ptr<testing::DevServer> DevCloud::Start(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--rest-port", std::to_string(VELTHORIN_DEV_CLOUD_PORT),
                                "--api-key",   kKey,
                                "--ca-cert",   ca_file_,
                                "--ca-key",    ca_key_file_};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string error;
  auto server = testing::DevServer::Start(VELTHORIN_DEVSERVER_BIN, args, &error);
  EXPECT_TRUE(server) << error;
  return server;
}

std::unique_ptr<testing::DevServer> DevCloud::StartTunnelServer(
    int grpc_port, const std::vector<std::string>& extra) {
  std::vector<std::string> args{
      "--grpc-port", std::to_string(grpc_port), "--tls-cert",  server_cert_file_,
      "--tls-key",   server_key_file_,          "--client-ca", ca_file_};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string error;
  auto server = testing::DevServer::Start(VELTHORIN_DEVSERVER_BIN, args, &error);
  EXPECT_TRUE(server) << error;
  return server;
}

std::map<std::string, std::string> DevCloud::ClientEnv(const std::string& home) const {
  auto env = testing::SanitizerEnv();
  env["PATH"] = "/usr/bin:/bin";
  env["HOME"] = home;
  env["SSL_CERT_FILE"] = ca_file_;
  return env;
}

testing::ProcessResult Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  return testing::RunProcess(argv, options);
}

HttpAnswer Get(int port, const std::string& path) {
  testing::ProcessResult r =
      Curl({"-o", "-", "-w", "\n%{http_code}", fmt::format("http://127.0.0.1:{}{}", port, path)});
  HttpAnswer a;
  const size_t nl = r.out.rfind('\n');
  if (r.status != 0 || nl == std::string::npos) return a;
  a.code = std::stoi(r.out.substr(nl + 1));
  a.body = r.out.substr(0, nl);
  return a;
}

std::string WaitReady(int port, int code, const std::string& state,
                      std::chrono::milliseconds limit) {
  HttpAnswer a;
  const bool seen = testing::WaitUntil(
      [&] {
        a = Get(port, "/ready");
        if (a.code == code && a.body.find("\"state\":\"" + state + "\"") != std::string::npos) {
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // each look is a curl process
        return false;
      },
      limit);
  return seen ? state : fmt::format("{} {}", a.code, a.body);
}

std::unique_ptr<testing::Child> StartClient(const std::string& exe,
                                            const std::vector<std::string>& args,
                                            const std::string& cwd,
                                            const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.cwd = cwd;
  options.env = env;
  auto child = testing::Child::Start(argv, options);
  EXPECT_TRUE(child) << "cannot start " << exe;
  return child;
}

}  // namespace velthorin::e2e

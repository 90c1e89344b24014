#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/dev_server.h"
#include "tests/support/test_support.h"

// The cloud side of the end-to-end tests: development servers that play the registration
// service on the port built into the development and test executables, and tunnel servers that
// trust the certificates it issues.
namespace velthorin::e2e {

// The bearer key that the development cloud accepts.
inline constexpr const char* kKey = "e2e-key";

class DevCloud {
 public:
  // Takes the hold on the cloud port (waiting while another test has it) and makes a CA in
  // `folder`.
  explicit DevCloud(const std::string& folder);

  // A development server that serves the registration API on the cloud port with the CA, and a
  // tunnel service with mutual TLS from it; `extra` adds switches (--tunnel-address,
  // --register-status, ...). Fails the calling test when it does not come up.
  std::unique_ptr<testing::DevServer> Start(const std::vector<std::string>& extra = {});
  // A tunnel server alone (no registration API) on `grpc_port`, trusting the CA's clients.
  std::unique_ptr<testing::DevServer> StartTunnelServer(int grpc_port,
                                                        const std::vector<std::string>& extra = {});

  // What the client's environment needs: the CA trusted for the registration API, a home
  // folder, the sanitizer settings.
  std::map<std::string, std::string> ClientEnv(const std::string& home) const;
  const std::string& ca_file() const { return ca_file_; }
  // The localhost certificate and key that the tunnel servers use, for other local servers.
  const std::string& server_cert_file() const { return server_cert_file_; }
  const std::string& server_key_file() const { return server_key_file_; }

 private:
  testing::PortHold hold_;
  std::string folder_;
  std::string ca_file_, ca_key_file_, server_cert_file_, server_key_file_;
};

// Runs curl with `args` (fails after 30 s).
testing::ProcessResult Curl(const std::vector<std::string>& args);

// An HTTP answer, from curl; code 0 when nothing answered.
struct HttpAnswer {
  int code = 0;
  std::string body;
};
// GET http://127.0.0.1:<port><path>, as a supervisor or a scraper would ask the status endpoint.
HttpAnswer Get(int port, const std::string& path);
// Asks /ready at `port` until it answers `code` with `state`, for at most `limit`; returns `state`
// then, otherwise the last answer ("<code> <body>") for the test's message.
std::string WaitReady(int port, int code, const std::string& state,
                      std::chrono::milliseconds limit);

// Starts a client executable in `cwd`; fails the calling test when it cannot be started.
std::unique_ptr<testing::Child> StartClient(const std::string& exe,
                                            const std::vector<std::string>& args,
                                            const std::string& cwd,
                                            const std::map<std::string, std::string>& env);

}  // namespace velthorin::e2e

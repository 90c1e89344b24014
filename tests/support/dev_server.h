#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

// The development tunnel server (velthorin-devserver) as a child process of a test: started on
// free ports (unless the arguments fix some), found through its ports file, driven by signals,
// ended by its pid.
namespace velthorin::testing {

// A port that is off reads -1.
struct DevServerPorts {
  int grpc = -1;
  int http = -1;
  int socks = -1;
  int tls = -1;
  int rest = -1;
};

class DevServer {
 public:
  // Starts `binary` with `args` and waits until every port listens; nullptr (with the reason
  // and the server's output in `error`) when it does not come up.
  static std::unique_ptr<DevServer> Start(const std::string& binary,
                                          const std::vector<std::string>& args, std::string* error);
  // Stops it (SIGTERM, then SIGKILL) unless it has ended already.
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  const DevServerPorts& ports() const { return ports_; }
  // Its log lines so far (standard output and error).
  std::string Log() const { return child_->Out() + child_->Err(); }
  Child& child() { return *child_; }

  // "127.0.0.1:<port>" of a front or the tunnel service.
  static std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }

 private:
  DevServer() = default;
  TempDir dir_;
  std::unique_ptr<Child> child_;
  DevServerPorts ports_;
};

}  // namespace velthorin::testing

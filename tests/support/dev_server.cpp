/*
 * Runs a development server binary as a child process and learns its ports from a ports file in
 * the server's own temporary directory. Start polls that file until it parses into all five ports,
 * and returns nullptr with a reason if the child exits or the start limit passes first. The
 * destructor sends SIGTERM to a child that is still running.
 */
#include "tests/support/dev_server.h"

#include <signal.h>

#include <cstdio>
#include <thread>

namespace velthorin::testing {
namespace {

using namespace std::chrono_literals;

// Generous: a sanitized server starts slowly on a loaded machine.
constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kStopLimit{20};

}  // namespace

std::unique_ptr<DevServer> DevServer::Start(const std::string& binary,
                                            const std::vector<std::string>& args,
                                            std::string* error) {
  std::unique_ptr<DevServer> s(new DevServer());
  // Each server gets its own directory, so servers started side by side never read each other's
  // ports file.
  const std::string ports_file = s->dir_ / "ports.json";
  std::vector<std::string> argv{binary, "--ports-file", ports_file};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = SanitizerEnv();
  options.env["PATH"] = "/usr/bin:/bin";
  s->child_ = Child::Start(argv, options);
  if (!s->child_) {
    *error = "cannot start " + binary;
    return nullptr;
  }
  // The server writes the file (through a rename) once every port listens.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    if (auto json = ReadFile(ports_file)) {
      DevServerPorts& p = s->ports_;
      // All five fields must match in this exact key order. A partial or differently ordered file
      // gives fewer than 5 matches, and polling simply continues.
      if (std::sscanf(json->c_str(), R"({"grpc":%d,"http":%d,"socks":%d,"tls":%d,"rest":%d})",
                      &p.grpc, &p.http, &p.socks, &p.tls, &p.rest) == 5) {
        return s;
      }
    }
    // The file is checked before exit, so a server that wrote its ports and then ended still
    // counts as started.
    if (s->child_->Exited() || std::chrono::steady_clock::now() > deadline) {
      *error = "the development server did not come up:\n" + s->Log();
      return nullptr;
    }
    // At a 10 ms interval, the 60 s limit allows about 6000 reads.
    std::this_thread::sleep_for(10ms);
  }
}

DevServer::~DevServer() {
  // Nothing to stop if the child never started or has already ended.
  if (!child_ || child_->Exited()) return;
  child_->Signal(SIGTERM);
  child_->Wait(kStopLimit);
}

}  // namespace velthorin::testing

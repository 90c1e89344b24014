#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/test_support.h"

// A real tinyproxy for tests, as an outbound HTTP proxy without authentication: started from a
// generated configuration in a temporary folder on a free loopback port and ended by its pid.
namespace velthorin::testing {

class Tinyproxy {
 public:
  // Starts tinyproxy and waits until it accepts connections; nullptr (with the reason in
  // `error`) when it cannot be started.
  static std::unique_ptr<Tinyproxy> Start(std::string* error);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Url() const;
  // tinyproxy's log so far (CONNECT requests are logged with their target).
  std::string Log() const;

 private:
  Tinyproxy() = default;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velthorin::testing

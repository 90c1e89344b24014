#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/test_support.h"

// A real squid for tests, as the outbound HTTP proxy between the program and its peers: started
// from a generated configuration in a temporary folder on a free loopback port, optionally with
// Basic authentication (basic_ncsa_auth over an htpasswd file), and ended by its pid.
namespace velthorin::testing {

struct SquidOptions {
  // Basic authentication is required when `user` is set.
  std::string user;
  std::string password;
  // With a certificate and its key (PEM), squid also takes proxy connections over TLS on a
  // second port.
  std::string tls_cert_pem = {};
  std::string tls_key_pem = {};
};

class Squid {
 public:
  // Starts squid and waits until it accepts connections; nullptr (with the reason in `error`)
  // when it cannot be started.
  static std::unique_ptr<Squid> Start(const SquidOptions& options, std::string* error);
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  int port() const { return port_; }
  // The TLS port, or 0 without a certificate.
  int tls_port() const { return tls_port_; }
  // "127.0.0.1:<port>"
  std::string Address() const;
  // "http://127.0.0.1:<port>", with the configured credentials (percent-encoded) when asked.
  std::string Url(bool with_credentials = true) const;
  // squid's access log so far (one line per request, CONNECTs included).
  std::string AccessLog() const;

 private:
  Squid() = default;
  TempDir dir_;
  SquidOptions options_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
  std::string service_;  // squid's service name, which names its shared memory
};

}  // namespace velthorin::testing

#pragma once

// Helpers shared by the tunnel client's tests: a client with timings made small and the
// certificates of a registration. The logger that keeps its records and waiting for a condition
// are in tests/support.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"
#include "client/internal/registration/registration.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tools/devserver/server.h"
#include "tools/devserver/testcerts.h"

namespace velthorin::client::testutil {

using namespace std::chrono_literals;

inline std::shared_ptr<config::Config> SmallTimings() {
  auto c = std::make_shared<config::Config>();
  c->Version = "2.1.2";
  c->Connection.KeepAliveTime = 30s;
  c->Connection.KeepAliveTimeout = 15s;
  c->Connection.HealthCheckInterval = 30s;
  c->Connection.ReconnectWaitTime = 20ms;
  c->Connection.ServerReadyMaxRetries = 1;
  c->Connection.ServerReadyRetryDelay = 10ms;
  c->Connection.FirstBytesWait = 500ms;
  return c;
}

struct ClientSetup {
  std::shared_ptr<config::Config> config = SmallTimings();
  std::shared_ptr<cli::Options> options = std::make_shared<cli::Options>();
  std::shared_ptr<registration::TunnelServerDetails> details =
      std::make_shared<registration::TunnelServerDetails>();

  ClientSetup() { options->TunnelName = "qa-lab"; }

  std::shared_ptr<TunnelClient> Make(const logging::LoggerPtr& logger) const {
    return NewTunnelClient(config, options, details, logger);
  }
};

// A CA made on the spot with the certificates of a tunnel server on localhost and of a
// registration's client.
struct TestPki {
  devserver::CertKey ca = *devserver::NewCa("velthorin test CA");
  devserver::CertKey server = *devserver::IssueLocalhostServer(ca);
  devserver::CertKey client = *devserver::IssueClient(ca, "qa-lab");

  // The development server's mutual TLS with `cert`, accepting clients of this CA.
  devserver::TlsConfig ServerTls(const devserver::CertKey& cert) const {
    return {cert.cert_pem, cert.key_pem, ca.cert_pem};
  }
  devserver::TlsConfig ServerTls() const { return ServerTls(server); }

  // A registration's certificates, as the service would issue them, for a server on localhost.
  void Register(ClientSetup& setup, int port) const {
    setup.details->Address = "localhost:" + std::to_string(port);
    setup.details->ClientCertificate = client.cert_pem;
    setup.details->ClientPrivateKey = client.key_pem;
    setup.details->CACertificate = ca.cert_pem;
  }
};

}  // namespace velthorin::client::testutil

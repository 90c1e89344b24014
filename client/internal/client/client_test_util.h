#pragma once

// Helpers shared by the tunnel client's tests: a client with timings made small. The logger that
// keeps its records and waiting for a condition are in tests/support.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"
#include "client/internal/registration/registration.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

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

}  // namespace velthorin::client::testutil

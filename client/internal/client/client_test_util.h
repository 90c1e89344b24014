#pragma once

// Helpers shared by the tunnel client's tests: a logger that keeps its records, waiting for a
// condition, and a client with timings made small.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"
#include "client/internal/registration/registration.h"
#include "pkg/observability/logging/logger.h"

namespace velthorin::client::testutil {

using namespace std::chrono_literals;

// A memory output that throws, once, on the first record containing `trigger`: a fault injected
// into whatever task logs that record.
class FaultyOutput : public logging::MemoryOutput {
 public:
  explicit FaultyOutput(std::string trigger) : trigger_(std::move(trigger)) {}
  Status Write(std::string_view record) override {
    if (!trigger_.empty() && record.find(trigger_) != std::string_view::npos &&
        !fired_.exchange(true)) {
      throw std::runtime_error("injected fault");
    }
    return logging::MemoryOutput::Write(record);
  }

 private:
  std::string trigger_;
  std::atomic<bool> fired_{false};
};

// The records of a test's logger, parsed.
class Logs {
 public:
  explicit Logs(std::string fault_on = "")
      : out_(std::make_shared<FaultyOutput>(std::move(fault_on))),
        logger_(std::make_shared<logging::Logger>(std::vector<logging::SinkConfig>{
            {out_, logging::Encoding::kJson, logging::Level::kDebug, false}})) {}

  const logging::LoggerPtr& logger() const { return logger_; }

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : out_->Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The records with this message.
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
  size_t Count(const std::string& msg) const { return With(msg).size(); }
  std::string Text() const { return out_->Text(); }

 private:
  std::shared_ptr<logging::MemoryOutput> out_;
  logging::LoggerPtr logger_;
};

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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

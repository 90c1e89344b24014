#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/observability/logging/logger.h"

namespace velthorin::testing {

// A logger whose records (JSON, every level) stay in memory for a test to read back. With
// `fault_on`, the first record whose text holds it throws instead of being kept: a fault injected
// into whatever task logs that record. With `on_write`, every record is first handed to it on the
// thread that logs it: a test can hold that thread at a chosen point (the logger takes no lock of
// its own, so other threads go on logging meanwhile).
class LogCapture {
 public:
  struct Options {
    std::string fault_on{};    // empty: no fault
    bool with_caller = false;  // records carry the "caller" field
    std::function<void(std::string_view record)> on_write{};
  };
  LogCapture() : LogCapture(Options{}) {}
  explicit LogCapture(Options options);

  // The logger, for code that takes a reference.
  logging::Logger& logger() const { return *logger_; }
  // The logger, for code that shares its ownership.
  const logging::LoggerPtr& shared() const { return logger_; }

  std::string Text() const;
  std::vector<std::string> Lines() const;
  std::vector<nlohmann::json> Records() const;
  // The records' messages in order.
  std::vector<std::string> Messages() const;
  // The records with this message, in order.
  std::vector<nlohmann::json> With(std::string_view msg) const;
  size_t Count(std::string_view msg) const { return With(msg).size(); }
  bool Logged(std::string_view msg) const { return Count(msg) > 0; }
  // The first record with this message; a null JSON value when there is none.
  nlohmann::json Find(std::string_view msg) const;

 private:
  class Output;
  std::shared_ptr<Output> out_;
  logging::LoggerPtr logger_;
};

}  // namespace velthorin::testing

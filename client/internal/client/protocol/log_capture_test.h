#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/observability/logging/logger.h"

namespace velthorin::client::protocol {

// A logger that keeps every record, debug included, as parsed JSON for the tests to inspect.
class LogCapture {
 public:
  LogCapture()
      : out_(std::make_shared<logging::MemoryOutput>()),
        logger_(std::vector<logging::SinkConfig>{
            {out_, logging::Encoding::kJson, logging::Level::kDebug, false}}) {}

  logging::Logger& logger() { return logger_; }

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> records;
    for (const std::string& line : out_->Lines()) records.push_back(nlohmann::json::parse(line));
    return records;
  }

  // The records' messages in order, for checking which records were written.
  std::vector<std::string> Messages() const {
    std::vector<std::string> msgs;
    for (const nlohmann::json& r : Records()) msgs.push_back(r["msg"].get<std::string>());
    return msgs;
  }

  // The first record with this message; a null JSON value when there is none.
  nlohmann::json Find(std::string_view msg) const {
    for (const nlohmann::json& r : Records()) {
      if (r["msg"] == msg) return r;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<logging::MemoryOutput> out_;
  logging::Logger logger_;
};

}  // namespace velthorin::client::protocol

#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/observability/logging/logger.h"

namespace velthorin::testing {

// A logger whose records (JSON, every level) stay in memory for a test to read back.
struct MemLog {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log{std::vector<logging::SinkConfig>{
      {out, logging::Encoding::kJson, logging::Level::kDebug, true}}};

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> r;
    for (const auto& line : out->Lines()) r.push_back(nlohmann::json::parse(line));
    return r;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> m;
    for (const auto& r : Records()) m.push_back(r["msg"]);
    return m;
  }
  int Count(const std::string& msg) const {
    int n = 0;
    for (const auto& m : Messages()) n += m == msg;
    return n;
  }
};

}  // namespace velthorin::testing

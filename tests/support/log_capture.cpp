/*
 * Backs LogCapture with a memory output that the logger writes JSON records into at debug level.
 * Every reading method parses the kept lines again, so each call sees the records logged up to
 * that moment. The output hands each record to the optional callback first. It then throws on the
 * first record that holds the fault text, and otherwise keeps the record through the base memory
 * output.
 */
#include "tests/support/log_capture.h"

#include <stdexcept>

namespace velthorin::testing {

class LogCapture::Output : public logging::MemoryOutput {
 public:
  Output(std::string fault_on, std::function<void(std::string_view)> on_write)
      : fault_on_(std::move(fault_on)), on_write_(std::move(on_write)) {}
  velthorin::Status Write(std::string_view record) override {
    if (on_write_) on_write_(record);
    // The exchange lets the throw fire once even when several threads log matching records at the
    // same time, and the record that throws is never kept.
    if (!fault_on_.empty() && record.find(fault_on_) != std::string_view::npos &&
        !fired_.exchange(true)) {
      throw std::runtime_error("injected fault");
    }
    return logging::MemoryOutput::Write(record);
  }

 private:
  const std::string fault_on_;
  const std::function<void(std::string_view)> on_write_;
  std::atomic<bool> fired_{false};
};

LogCapture::LogCapture(Options options)
    : out_(std::make_shared<Output>(std::move(options.fault_on), std::move(options.on_write))),
      logger_(std::make_shared<logging::Logger>(std::vector<logging::SinkConfig>{
          {out_, logging::Encoding::kJson, logging::Level::kDebug, options.with_caller}})) {}

std::string LogCapture::Text() const { return out_->Text(); }

std::vector<std::string> LogCapture::Lines() const { return out_->Lines(); }

std::vector<nlohmann::json> LogCapture::Records() const {
  std::vector<nlohmann::json> records;
  for (const std::string& line : out_->Lines()) records.push_back(nlohmann::json::parse(line));
  return records;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> msgs;
  for (const nlohmann::json& r : Records()) msgs.push_back(r.value("msg", ""));
  return msgs;
}

std::vector<nlohmann::json> LogCapture::With(std::string_view msg) const {
  std::vector<nlohmann::json> out;
  // Records() returns a fresh vector, so moving its elements out takes nothing from what the
  // capture holds.
  for (nlohmann::json& r : Records()) {
    if (r.value("msg", "") == msg) out.push_back(std::move(r));
  }
  return out;
}

nlohmann::json LogCapture::Find(std::string_view msg) const {
  for (nlohmann::json& r : Records()) {
    if (r.value("msg", "") == msg) return r;
  }
  return nullptr;
}

}  // namespace velthorin::testing

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/observability/logging/logger.h"

namespace velthorin::logging {

// What the console may hold that it has not yet taken. A write to standard output waits for as
// long as the reader does not read (a terminal paused with Ctrl+S, a log collector whose pipe is
// full), and every connection logs a line there: so the lines go through this buffer, written by
// a task of their own, and a line that finds it full is dropped and counted. A console that keeps
// reading takes lines far faster than the tunnel makes them; this holds a burst beyond that (some
// five thousand info lines: a few thousand connections opening at once) while a console that is
// not read costs no more memory than this.
inline constexpr std::size_t kConsoleBufferBytes = 1024 * 1024;

// How long the end of the process waits for the console to take what it holds: a console that
// is not read must not keep the process from ending, and the log file has every line anyway.
inline constexpr std::chrono::seconds kConsoleFlushBound{1};

// An output that never makes its caller wait for the console: records are queued, up to a
// bound, and written to `target` in order by a writer task of its own, started with the first
// record. A record that finds the queue full is dropped and counted; once the console has taken
// everything queued after a drop, the drop handler hears how many were lost (so does a record
// whose write to `target` failed). Write never fails.
class ConsoleOutput : public Output {
 public:
  // `name` names the writer task and the stream in reports ("stdout").
  ConsoleOutput(std::string name, std::shared_ptr<Output> target,
                std::size_t buffer_bytes = kConsoleBufferBytes);
  // Waits (up to kConsoleFlushBound) for the queue to be written. A writer task still waiting
  // for the console ends once its write returns.
  ~ConsoleOutput() override;
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  Status Write(std::string_view record) override;
  // Returns once everything queued has been written, or at `deadline`.
  void Sync(std::chrono::steady_clock::time_point deadline) override;

  // Called on the writer task with the number of records lost, once the console has taken all
  // that was queued after them; it may log (records it writes here are queued as usual).
  void OnDrained(std::function<void(uint64_t dropped)> handler);
  // Called on the writer task with the error of the first write to `target` that fails after
  // one that did not (or after the start); later failures of the same run are only counted.
  void OnFailure(std::function<void(const Error&)> handler);

  const std::string& name() const { return name_; }

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);

  const std::string name_;
  std::shared_ptr<State> state_;  // shared with the writer task, which may outlive this object
};

}  // namespace velthorin::logging

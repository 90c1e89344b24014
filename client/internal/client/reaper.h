#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace velthorin::client {

// Timers for the ends of proxied connections: a call whose end takes too long (a server that
// neither ends a stream after the half-close nor reads what was sent to it) is cancelled when its
// timer is due. One task serves every connection of the process, and ends when it has had
// nothing to do for a while.
class Reaper {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, uint64_t>;

  // The process's reaper; never destroyed, since tasks may use it until the process exits.
  static Reaper& Get();

  // Runs `due` on the reaper's task at `when`, unless disarmed before. Without a task to run it
  // (no thread to spare) `due` runs at once, on the caller's task: an unbounded wait is worse than
  // a cut-short end.
  Key Arm(Clock::time_point when, std::function<void()> due);
  void Disarm(const Key& key);

 private:
  Reaper() = default;
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> timers_;  // guarded by mu_
  uint64_t next_id_ = 0;                         // guarded by mu_
  bool running_ = false;                         // guarded by mu_
  // When the task wakes next on its own; max while it is not running.
  Clock::time_point wake_at_ = Clock::time_point::max();  // guarded by mu_
};

}  // namespace velthorin::client

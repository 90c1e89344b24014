#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velthorin::tasks {

// A one-shot event: set once, never cleared; tested without blocking or waited for with a limit.
class Event {
 public:
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // Waits until the event is set or `timeout` has passed; returns whether it is set.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// Called with the fault's text when a task's body throws.
using FaultHandler = std::function<void(std::string_view what)>;

// Starts `body` on a thread of its own, named `name` (shown by debuggers and `top -H`). An
// exception escaping `body` is the task's unexpected fault: it goes to `on_fault` and ends this
// task alone. The task owns what `body` captures; capture shared_ptrs so that callers may return
// while the task runs.
void Go(std::string name, std::function<void()> body, FaultHandler on_fault = nullptr);

// The number of tasks started by Go that have not yet ended (for leak checks in tests).
int64_t Running();

}  // namespace velthorin::tasks

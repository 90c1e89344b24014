#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"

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

// The text of a caught fault: an exception's what(), or "unknown fault".
std::string FaultText(std::exception_ptr fault);

// Called with the fault's text when a task's body throws.
using FaultHandler = std::function<void(std::string_view what)>;

// Stack sizes. The system default (8 MiB of address space per thread) is far more than a task
// that relays bytes needs; with thousands of proxied connections the small stack keeps the
// address space and the kernel's per-thread bookkeeping down. Sanitizers grow every frame, so
// their builds get more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSmallStack = 1024 * 1024;
#else
inline constexpr std::size_t kSmallStack = 256 * 1024;
#endif
inline constexpr std::size_t kDefaultStack = 0;  // the system's default

// How long a thread that has finished its task waits for another before it ends.
inline constexpr std::chrono::seconds kDefaultIdlePeriod{10};

// Starts `body` on a thread, named `name` (shown by debuggers and `top -H`), with a stack of
// `stack_bytes` (kDefaultStack: the system's default): one that finished an earlier task with the
// same stack size and has waited for less than the idle period, or a new one when none waits.
// An exception escaping `body` is the task's unexpected fault: it goes to `on_fault` and ends
// this task alone. The task owns what `body` captures; capture shared_ptrs so that callers may
// return while the task runs.
//
// Fails, without running `body`, when the system cannot create another thread (a process or
// user limit, or memory): "failed to start task <name>: <reason>".
[[nodiscard]] Status Go(std::string name, std::function<void()> body,
                        FaultHandler on_fault = nullptr, std::size_t stack_bytes = kDefaultStack);

// The number of tasks started by Go that have not yet ended (for leak checks in tests).
int64_t Running();

// Sets the idle period (kDefaultIdlePeriod unless set), for threads waiting now and later.
void SetIdlePeriod(std::chrono::nanoseconds period);
// Threads started by Go that have not ended: those running a task and those waiting for one.
int64_t Threads();

}  // namespace velthorin::tasks

#include "pkg/tasks/tasks.h"

#include <pthread.h>

#include <exception>
#include <thread>

namespace velthorin::tasks {
namespace {

std::atomic<int64_t> g_running{0};

std::string FaultText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

void Event::Set() {
  {
    std::lock_guard lock(mu_);
    set_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool Event::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return set_.load(std::memory_order_acquire); });
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_.load(std::memory_order_acquire); });
}

void Go(std::string name, std::function<void()> body, FaultHandler on_fault) {
  g_running.fetch_add(1);
  std::thread([name = std::move(name), body = std::move(body),
               on_fault = std::move(on_fault)]() mutable {
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (...) {
      std::string what = FaultText(std::current_exception());
      if (on_fault) {
        try {
          on_fault(what);
        } catch (...) {
        }
      }
    }
    body = nullptr;  // release what the task owned before it counts as ended
    g_running.fetch_sub(1);
  }).detach();
}

int64_t Running() { return g_running.load(); }

}  // namespace velthorin::tasks

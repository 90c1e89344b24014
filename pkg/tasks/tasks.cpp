#include "pkg/tasks/tasks.h"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace velthorin::tasks {
namespace {

std::atomic<int64_t> g_running{0};

struct Start {
  std::string name;
  std::function<void()> body;
  FaultHandler on_fault;
};

void* Run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->body();
  } catch (...) {
    std::string what = FaultText(std::current_exception());
    if (start->on_fault) {
      try {
        start->on_fault(what);
      } catch (...) {
      }
    }
  }
  start.reset();  // release what the task owned before it counts as ended
  g_running.fetch_sub(1);
  return nullptr;
}

}  // namespace

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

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

Status Go(std::string name, std::function<void()> body, FaultHandler on_fault,
          std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return Fail(Errorf("failed to start task {}: {}", name, ErrnoText(rc)));
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes != kDefaultStack) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
      pthread_attr_destroy(&attr);
      return Fail(Errorf("failed to start task {}: {}", name, ErrnoText(rc)));
    }
  }
  auto start = std::make_unique<Start>(Start{name, std::move(body), std::move(on_fault)});
  g_running.fetch_add(1);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, Run, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_running.fetch_sub(1);
    return Fail(Errorf("failed to start task {}: {}", name, ErrnoText(rc)));
  }
  start.release();  // the thread owns it now
  return {};
}

int64_t Running() { return g_running.load(); }

}  // namespace velthorin::tasks

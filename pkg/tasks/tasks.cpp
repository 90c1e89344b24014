#include "pkg/tasks/tasks.h"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

namespace velthorin::tasks {
namespace {

std::atomic<int64_t> g_running{0};

struct Job {
  std::string name;
  std::function<void()> body;
  FaultHandler on_fault;
};

// Threads that have finished a task wait here for the next one with the same stack size, for
// the idle period, and then end. Starting a task on a waiting thread costs a wake-up instead of
// a thread's creation (its stack's mapping, the kernel's bookkeeping). There is no cap: with no
// thread waiting a new one starts, so nothing that would run without the reuse waits for a
// thread.
struct Worker {
  std::size_t stack_bytes;
  std::unique_ptr<Job> job;  // guarded by Pool::mu; set to hand the worker its next task
  std::condition_variable wake;
  std::string name;  // the thread's current name, to skip renaming it to the same
  Worker* prev = nullptr;
  Worker* next = nullptr;
};

struct Pool {
  std::mutex mu;
  // Waiting workers, the most recently parked last: it is handed the next task (its stack is
  // the likeliest to be in cache), and the ones at the front, idle the longest, end first.
  Worker* head = nullptr;
  Worker* tail = nullptr;
  std::chrono::nanoseconds idle_period = kDefaultIdlePeriod;  // guarded by mu
  int64_t threads = 0;                                        // guarded by mu
  std::chrono::steady_clock::time_point last_trim;            // guarded by mu

  void Push(Worker* w) {
    w->prev = tail;
    w->next = nullptr;
    (tail ? tail->next : head) = w;
    tail = w;
  }
  void Remove(Worker* w) {
    (w->prev ? w->prev->next : head) = w->next;
    (w->next ? w->next->prev : tail) = w->prev;
    w->prev = w->next = nullptr;
  }
  Worker* TakeWaiting(std::size_t stack_bytes) {
    for (Worker* w = tail; w != nullptr; w = w->prev) {
      if (w->stack_bytes == stack_bytes) {
        Remove(w);
        return w;
      }
    }
    return nullptr;
  }
};

// Returning free memory walks the whole heap; threads of one burst end within moments.
constexpr std::chrono::seconds kTrimSpacing{1};

// Never destroyed: waiting threads may still use it while the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

void RunJob(Worker& w, std::unique_ptr<Job> job) {
  if (job->name != w.name) {
    w.name = std::move(job->name);
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), w.name.substr(0, 15).c_str());
  }
  try {
    job->body();
  } catch (...) {
    std::string what = FaultText(std::current_exception());
    if (job->on_fault) {
      try {
        job->on_fault(what);
      } catch (...) {
      }
    }
  }
  job.reset();  // release what the task owned before it counts as ended
  g_running.fetch_sub(1);
}

void* WorkerMain(void* arg) {
  std::unique_ptr<Worker> w(static_cast<Worker*>(arg));
  Pool& pool = ThePool();
  std::unique_ptr<Job> job;
  {
    std::lock_guard lock(pool.mu);
    job = std::move(w->job);
  }
  for (;;) {
    RunJob(*w, std::move(job));
    std::unique_lock lock(pool.mu);
    pool.Push(w.get());
    const auto parked = std::chrono::steady_clock::now();
    while (!w->job) {
      // The period is read on every wake-up: a change applies to threads already waiting.
      if (w->wake.wait_until(lock, parked + pool.idle_period) == std::cv_status::timeout &&
          !w->job) {
        pool.Remove(w.get());
        --pool.threads;
        // Threads end when work has dropped for the idle period: what their tasks freed is
        // free in the allocator, which keeps it unless asked. Once per burst of ends is enough.
        const auto now = std::chrono::steady_clock::now();
        const bool trim = now - pool.last_trim >= kTrimSpacing;
        if (trim) pool.last_trim = now;
        lock.unlock();
        if (trim) malloc_trim(0);
        return nullptr;
      }
    }
    job = std::move(w->job);  // Go has taken the worker off the list
  }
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
  auto job = std::make_unique<Job>(Job{std::move(name), std::move(body), std::move(on_fault)});
  Pool& pool = ThePool();
  g_running.fetch_add(1);
  {
    std::lock_guard lock(pool.mu);
    if (Worker* w = pool.TakeWaiting(stack_bytes)) {
      w->job = std::move(job);
      w->wake.notify_one();
      return {};
    }
  }

  auto fail = [&](int rc) {
    g_running.fetch_sub(1);
    return Fail(Errorf("failed to start task {}: {}", job->name, ErrnoText(rc)));
  };
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(rc);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes != kDefaultStack) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
      pthread_attr_destroy(&attr);
      return fail(rc);
    }
  }
  auto w = std::make_unique<Worker>();
  w->stack_bytes = stack_bytes;
  w->job = std::move(job);
  {
    std::lock_guard lock(pool.mu);
    ++pool.threads;
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, WorkerMain, w.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      std::lock_guard lock(pool.mu);
      --pool.threads;
    }
    job = std::move(w->job);
    return fail(rc);
  }
  w.release();  // the thread owns it now
  return {};
}

void SetIdlePeriod(std::chrono::nanoseconds period) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  pool.idle_period = period;
  // Waiting threads look at the new period when they next wake; wake them now so that a
  // shorter period takes effect at once.
  for (Worker* w = pool.head; w != nullptr; w = w->next) w->wake.notify_one();
}

int64_t Threads() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  return pool.threads;
}

int64_t Running() { return g_running.load(); }

}  // namespace velthorin::tasks

#include "pkg/observability/logging/console_output.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/tasks/tasks.h"

namespace velthorin::logging {

struct ConsoleOutput::State {
  State(std::shared_ptr<Output> t, std::size_t b) : target(std::move(t)), bound(b) {}

  const std::shared_ptr<Output> target;
  const std::size_t bound;

  std::mutex mu;
  std::condition_variable work;  // the writer waits here for records, or for the stop
  std::condition_variable idle;  // Sync waits here for the queue to be written
  // All below guarded by mu.
  std::deque<std::string> queue;
  std::size_t held_bytes = 0;  // queued, or taken by the writer and not yet written
  uint64_t dropped = 0;        // lost since the last report
  bool started = false;
  bool direct = false;  // no writer task: records go straight to the target
  bool busy = false;    // the writer is writing records it took, or runs a handler
  bool stop = false;
  std::thread::id writer;  // the writer task's thread while it runs
  std::function<void(uint64_t)> on_drained;
  std::function<void(const Error&)> on_failure;
};

ConsoleOutput::ConsoleOutput(std::string name, std::shared_ptr<Output> target,
                             std::size_t buffer_bytes)
    : name_(std::move(name)), state_(std::make_shared<State>(std::move(target), buffer_bytes)) {}

ConsoleOutput::~ConsoleOutput() {
  Sync(std::chrono::steady_clock::now() + kConsoleFlushBound);
  std::function<void(uint64_t)> drained;
  std::function<void(const Error&)> failure;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    drained = std::move(state_->on_drained);
    failure = std::move(state_->on_failure);
    state_->on_drained = nullptr;
    state_->on_failure = nullptr;
  }
  state_->work.notify_all();
}

Status ConsoleOutput::Write(std::string_view record) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    if (!s.started) {
      s.started = true;
      std::shared_ptr<State> shared = state_;
      Status go = tasks::Go(
          "console-" + name_, [shared] { Run(shared); },
          [shared](std::string_view) {
            // Whatever broke the writer, the console gets its records straight from now on;
            // those it held are lost.
            std::lock_guard fault_lock(shared->mu);
            shared->direct = true;
            shared->dropped += shared->queue.size();
            shared->queue.clear();
            shared->held_bytes = 0;
            shared->busy = false;
            shared->writer = {};
            shared->idle.notify_all();
          },
          tasks::kSmallStack);
      if (!go) s.direct = true;
    }
    if (!s.direct) {
      // A record larger than the whole buffer still goes out when nothing else is held.
      if (s.held_bytes > 0 && s.held_bytes + record.size() > s.bound) {
        ++s.dropped;
        return {};
      }
      s.queue.emplace_back(record);
      s.held_bytes += record.size();
      lock.unlock();
      s.work.notify_one();
      return {};
    }
  }
  return s.target->Write(record);
}

void ConsoleOutput::Sync(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    // On the writer task (a handler that logs, or that dropped the last owner) this would wait
    // for itself.
    if (s.writer == std::this_thread::get_id()) return;
    s.idle.wait_until(lock, deadline, [&] { return s.queue.empty() && !s.busy; });
  }
  s.target->Sync(deadline);
}

void ConsoleOutput::OnDrained(std::function<void(uint64_t)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_drained = std::move(handler);
}

void ConsoleOutput::OnFailure(std::function<void(const Error&)> handler) {
  std::lock_guard lock(state_->mu);
  state_->on_failure = std::move(handler);
}

void ConsoleOutput::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  bool failing = false;  // the last write to the target failed
  std::unique_lock lock(s.mu);
  s.writer = std::this_thread::get_id();
  for (;;) {
    s.work.wait(lock, [&] { return s.stop || !s.queue.empty(); });
    if (s.queue.empty()) break;
    std::deque<std::string> batch;
    batch.swap(s.queue);
    s.busy = true;
    std::function<void(const Error&)> on_failure = s.on_failure;
    lock.unlock();

    // The records stay counted in held_bytes until written, so that a console that does not
    // read holds no more than the bound, this batch included.
    std::size_t bytes = 0;
    uint64_t failed = 0;
    for (const std::string& record : batch) {
      bytes += record.size();
      Status st = s.target->Write(record);
      if (st) {
        failing = false;
        continue;
      }
      ++failed;
      if (!failing && on_failure) on_failure(st.error());
      failing = true;
    }
    batch.clear();

    lock.lock();
    s.held_bytes -= bytes;
    s.dropped += failed;
    if (s.queue.empty() && s.dropped > 0 && !failing && s.on_drained) {
      const uint64_t dropped = std::exchange(s.dropped, 0);
      std::function<void(uint64_t)> on_drained = s.on_drained;
      lock.unlock();
      on_drained(dropped);
      on_drained = nullptr;
      lock.lock();
    }
    s.busy = false;
    s.idle.notify_all();
  }
  s.writer = {};
  s.idle.notify_all();
}

}  // namespace velthorin::logging

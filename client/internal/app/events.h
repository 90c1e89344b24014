#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <variant>

#include "pkg/errors/result.h"
#include "pkg/tasks/tasks.h"

namespace velthorin::app {

// What the main task of a run waits for: a stop signal and the first connection's result. Each
// slot holds at most one value, so that a sender never blocks: a signal that arrives while one
// is pending is dropped, and the connection task can deliver its result and end even when
// nobody takes it any more. Shared by the run, the signal listener and the connection task.
class Events {
 public:
  using Clock = std::chrono::steady_clock;

  void PostSignal(int signo) {
    {
      std::lock_guard lock(mu_);
      if (stop_signal_ == 0) stop_signal_ = signo;
      if (signal_) return;
      signal_ = signo;
    }
    stopping_.Set();
    cv_.notify_all();
  }

  // Set by the first stop signal and never cleared (the signal's slot is emptied when the run
  // takes it): what the run's waits and requests watch to end early.
  const tasks::Event& Stopping() const { return stopping_; }
  // The first stop signal, or 0 before it.
  int StopSignal() const {
    std::lock_guard lock(mu_);
    return stop_signal_;
  }

  void PostConnected(Status result) {
    {
      std::lock_guard lock(mu_);
      if (connected_) return;
      connected_ = std::move(result);
    }
    cv_.notify_all();
  }

  // Waits for a signal or the connection's result, and takes it; a signal first when both are
  // there.
  std::variant<int, Status> WaitSignalOrConnected() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signal_ || connected_; });
    if (signal_) return *std::exchange(signal_, std::nullopt);
    return *std::exchange(connected_, std::nullopt);
  }

  // Waits until `deadline` for a signal, and takes it.
  std::optional<int> WaitSignalUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return signal_.has_value(); });
    return std::exchange(signal_, std::nullopt);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> signal_;        // guarded by mu_
  std::optional<Status> connected_;  // guarded by mu_
  int stop_signal_ = 0;              // guarded by mu_
  tasks::Event stopping_;
};

// The schedule of the periodic health check. The first tick falls due one period after the
// start; ticks that fall due while a check runs are not queued up: afterwards at most one is
// waiting, and the later ones keep to the original beat.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // A period that is not positive never ticks.
  Ticker(std::chrono::nanoseconds period, Clock::time_point start)
      : period_(period), next_(period.count() > 0 ? start + period : Clock::time_point::max()) {}

  Clock::time_point next() const { return next_; }

  // The tick due at next() was taken and its work ended at `now`.
  void Taken(Clock::time_point now) {
    if (next_ == Clock::time_point::max()) return;
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_) * period_;
  }

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

}  // namespace velthorin::app

#include "client/internal/client/reaper.h"

#include "pkg/tasks/tasks.h"

namespace velthorin::client {
namespace {

// How long an idle reaper task waits for the next timer before it ends.
constexpr std::chrono::seconds kReaperLinger{1};

}  // namespace

Reaper& Reaper::Get() {
  static Reaper* reaper = new Reaper();
  return *reaper;
}

Reaper::Key Reaper::Arm(Clock::time_point when, std::function<void()> due) {
  std::unique_lock lock(mu_);
  Key key{when, next_id_++};
  if (!running_) {
    running_ = true;
    auto started = tasks::Go(
        "proxy-reaper", [this] { Run(); }, nullptr, tasks::kSmallStack);
    if (!started) {
      running_ = false;
      lock.unlock();
      due();
      return key;
    }
  } else if (when < wake_at_) {
    // Every connection arms a timer as it ends, and nearly all are disarmed long before they are
    // due: the task is woken only when it would otherwise wake too late.
    cv_.notify_one();
  }
  timers_.emplace(key, std::move(due));
  return key;
}

void Reaper::Disarm(const Key& key) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = timers_.find(key);
    if (it == timers_.end()) return;
    dropped = std::move(it->second);
    timers_.erase(it);
  }
  // `dropped` goes here, outside the lock: what it holds may take locks of its own.
}

void Reaper::Run() {
  std::unique_lock lock(mu_);
  Clock::time_point idle_until = Clock::now() + kReaperLinger;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (timers_.empty()) {
      if (now >= idle_until) break;
      wake_at_ = idle_until;
    } else {
      auto first = timers_.begin();
      if (first->first.first <= now) {
        std::function<void()> due = std::move(first->second);
        timers_.erase(first);
        lock.unlock();
        due();
        due = nullptr;
        lock.lock();
        continue;
      }
      // A copy: the timer may be disarmed, and its node freed, while this task waits.
      wake_at_ = first->first.first;
      idle_until = now + kReaperLinger;
    }
    cv_.wait_until(lock, wake_at_);
  }
  running_ = false;
  wake_at_ = Clock::time_point::max();
}

}  // namespace velthorin::client

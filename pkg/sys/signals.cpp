#include "pkg/sys/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <mutex>

#include "pkg/tasks/tasks.h"

namespace velthorin::sys {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The terminal or the ssh session that started the program has closed: a stop like the
  // others, so the tunnel is deregistered rather than left behind.
  sigaddset(&set, SIGHUP);
  return set;
}

struct Listener {
  std::mutex mu;
  bool started = false;                 // guarded by mu
  int next_id = 1;                      // guarded by mu
  int active_id = 0;                    // guarded by mu; 0: no subscription
  SignalSubscription::Deliver deliver;  // guarded by mu
};

Listener& TheListener() {
  static auto* l = new Listener();  // never destroyed: the listening task outlives main
  return *l;
}

// The default effect of a signal nobody listens to: ends the process as the signal would have.
[[noreturn]] void DieOf(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);  // not reached: the signal is fatal once unblocked
}

void Listen() {
  const sigset_t set = StopSignals();
  Listener& l = TheListener();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    // The lock is held while delivering, so that Cancel returning means no delivery runs.
    std::lock_guard lock(l.mu);
    if (l.active_id == 0) DieOf(signo);
    l.deliver(signo);
  }
}

}  // namespace

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return ::strsignal(signo);
  }
}

void TakeOverStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A shell starts background commands with SIGINT ignored, and an ignored signal is discarded
  // even while blocked: the program would never hear its stop. Blocked, the default action
  // cannot run either, so sigwait alone sees them. An ignored SIGHUP stays ignored: that is what
  // a user who starts the program with nohup asks for.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
}

Result<std::unique_ptr<SignalSubscription>> SignalSubscription::Subscribe(Deliver deliver) {
  TakeOverStopSignals();
  Listener& l = TheListener();
  std::lock_guard lock(l.mu);
  if (!l.started) {
    if (auto st = tasks::Go("signals", Listen); !st) return Fail(std::move(st).error());
    l.started = true;
  }
  const int id = l.next_id++;
  l.active_id = id;
  l.deliver = std::move(deliver);
  return std::unique_ptr<SignalSubscription>(new SignalSubscription(id));
}

void SignalSubscription::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  Listener& l = TheListener();
  std::lock_guard lock(l.mu);
  if (l.active_id != id_) return;  // a later subscription took over
  l.active_id = 0;
  l.deliver = nullptr;
}

}  // namespace velthorin::sys

#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/result.h"

// Stop signals (interrupt, termination, hang-up) as messages to the program rather than code
// that runs inside a signal handler.
namespace velthorin::sys {

// "interrupt" for SIGINT, "terminated" for SIGTERM, "hangup" for SIGHUP, the system's
// description otherwise.
std::string SignalName(int signo);

// Takes the stop signals away from asynchronous delivery: blocks SIGINT, SIGTERM and SIGHUP in
// the calling thread, a mask that every thread started afterwards inherits, so the kernel keeps
// them pending until the listening task takes them with sigwait; an inherited "ignore" of SIGINT
// and SIGTERM is undone, as a program that waits for them must hear them, while one of SIGHUP
// (nohup) is kept. Also ignores SIGPIPE: a peer that
// went away or a closed standard output must be an error of the write, not the death of the
// process. Call first thing in main, before any thread exists; calling it again does nothing.
void TakeOverStopSignals();

// A subscription to SIGINT, SIGTERM and SIGHUP. The signals are handed, one at a time, to `deliver`
// on the listening task (an ordinary thread, so `deliver` may lock and log). While no subscription
// is active a stop signal has its default effect and ends the process.
class SignalSubscription {
 public:
  using Deliver = std::function<void(int signo)>;

  // Fails only when the listening task cannot be started.
  static Result<std::unique_ptr<SignalSubscription>> Subscribe(Deliver deliver);
  ~SignalSubscription() { Cancel(); }
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Stops the delivery; once it returns, `deliver` is not running and is not called again.
  void Cancel();

 private:
  explicit SignalSubscription(int id) : id_(id) {}
  int id_;
  bool cancelled_ = false;
};

}  // namespace velthorin::sys

/*
 * Sends stop signals to the test process itself with kill. Checks cover delivery in order to a
 * subscriber, death by the default action once no subscription is active, inherited ignores, and
 * the SIGPIPE setting. Tests that end the process or change its dispositions run as death tests.
 */
#include "pkg/sys/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velthorin::sys {
namespace {

using namespace std::chrono_literals;

// Signals received by a subscription, waited for by the test.
struct Received {
  // The listening task calls Add and the test thread waits in WaitFor; the mutex guards the
  // vector.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> signals;

  void Add(int signo) {
    std::lock_guard lock(mu);
    signals.push_back(signo);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return signals.size() >= n; });
  }
};

TEST(Signals, StopSignalsReachTheSubscriberAsMessages) {
  ::signal(SIGHUP, SIG_DFL);  // as from a terminal, also when the tests run under nohup
  TakeOverStopSignals();
  auto received = std::make_shared<Received>();
  auto sub = SignalSubscription::Subscribe([received](int s) { received->Add(s); });
  ASSERT_TRUE(sub) << sub.error().message();

  // Waiting after each kill keeps one signal pending at a time, so the asserted order is the order
  // sent.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(received->WaitFor(1));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(received->WaitFor(2));
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(received->WaitFor(3));
  EXPECT_EQ(received->signals, (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  (*sub)->Cancel();
}

TEST(Signals, WithoutASubscriptionAStopSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Cancelling leaves no active subscription, so the listening task lets SIGTERM take its default
  // effect and kill the child.
  EXPECT_EXIT(
      {
        TakeOverStopSignals();
        auto sub = SignalSubscription::Subscribe([](int) {});
        (*sub)->Cancel();
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(10s);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// Started with nohup, the program is asked to outlive its terminal.
TEST(Signals, AnInheritedIgnoreOfHangUpIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGINT, SIG_IGN);
        TakeOverStopSignals();
        struct sigaction hup {};
        ::sigaction(SIGHUP, nullptr, &hup);
        struct sigaction intr {};
        ::sigaction(SIGINT, nullptr, &intr);
        std::_Exit(hup.sa_handler == SIG_IGN && intr.sa_handler == SIG_DFL ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Signals, AWriteToAClosedPipeIsAnErrorNotADeath) {
  TakeOverStopSignals();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With SIGPIPE ignored, writing to a pipe whose reader is closed fails with EPIPE instead of
  // ending the process.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace velthorin::sys

#include "pkg/tasks/tasks.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velthorin::tasks {
namespace {

using namespace std::chrono_literals;

TEST(TasksTest, FaultIsReportedAndEndsOnlyThatTask) {
  auto fault_seen = std::make_shared<Event>();
  auto text = std::make_shared<std::string>();
  auto done = std::make_shared<Event>();
  ASSERT_TRUE(Go(
      "faulty", [] { throw std::runtime_error("boom"); },
      [fault_seen, text](std::string_view what) {
        *text = what;
        fault_seen->Set();
      }));
  ASSERT_TRUE(Go(
      "healthy", [done] { done->Set(); }, nullptr, kSmallStack));
  ASSERT_TRUE(fault_seen->WaitFor(5s));
  EXPECT_EQ(*text, "boom");
  EXPECT_TRUE(done->WaitFor(5s));
  for (int i = 0; i < 500 && Running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Running(), 0);
}

TEST(TasksTest, StartFailureIsAnErrorAndRunsNothing) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  int64_t before = Running();
  // A stack below the system's minimum cannot be had, like a thread beyond the process limit.
  Status st = Go(
      "no-room", [ran] { ran->store(true); }, nullptr, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to start task no-room: "))
      << st.error().message();
  EXPECT_EQ(Running(), before);
  EXPECT_FALSE(ran->load());
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

size_t SystemThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of tasks that all wait at once, twice: the second burst runs on the threads of the
// first, each under its own name; once idle for the period, the threads end.
TEST(TasksTest, ThreadsAreReusedAndEndAfterTheIdlePeriod) {
  constexpr int kBurst = 16;
  SetIdlePeriod(300ms);
  ASSERT_TRUE(WaitUntil([] { return Threads() == 0; }));  // earlier tests' threads are gone

  std::mutex mu;
  std::set<pid_t> ids[2];
  std::vector<std::string> names;
  auto burst = [&](int round) {
    auto release = std::make_shared<Event>();
    auto started = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(Go(
          "burst-" + std::to_string(round),
          [&, round, release, started] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
              std::lock_guard lock(mu);
              ids[round].insert(::gettid());
              names.push_back(name);
            }
            started->fetch_add(1);
            release->Wait();
          },
          nullptr, kSmallStack));
    }
    ASSERT_TRUE(WaitUntil([&] { return started->load() == kBurst; }));
    EXPECT_EQ(Threads(), kBurst);
    release->Set();
    ASSERT_TRUE(WaitUntil([] { return Running() == 0; }));
  };
  burst(0);
  burst(1);
  EXPECT_EQ(ids[1], ids[0]) << "the second burst started threads of its own";
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], i < kBurst ? "burst-0" : "burst-1") << i;
  }
  EXPECT_EQ(Threads(), kBurst);  // waiting for more work
  // Counted while they wait: a sanitizer's own thread, started with the first, counts in both.
  const size_t waiting = SystemThreads();

  EXPECT_TRUE(WaitUntil([] { return Threads() == 0; }, 3s)) << Threads() << " threads left";
  EXPECT_TRUE(WaitUntil([&] { return SystemThreads() <= waiting - kBurst; }, 3s))
      << SystemThreads() << " threads, " << waiting << " with the burst's waiting";
  SetIdlePeriod(kDefaultIdlePeriod);
}

TEST(TasksTest, EventWaitsWithLimit) {
  Event e;
  EXPECT_FALSE(e.WaitFor(10ms));
  std::thread t([&] { e.Set(); });
  EXPECT_TRUE(e.WaitFor(5s));
  EXPECT_TRUE(e.IsSet());
  t.join();
}

}  // namespace
}  // namespace velthorin::tasks

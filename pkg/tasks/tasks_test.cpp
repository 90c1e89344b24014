#include "pkg/tasks/tasks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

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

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
  Go(
      "faulty", [] { throw std::runtime_error("boom"); },
      [fault_seen, text](std::string_view what) {
        *text = what;
        fault_seen->Set();
      });
  Go("healthy", [done] { done->Set(); });
  ASSERT_TRUE(fault_seen->WaitFor(5s));
  EXPECT_EQ(*text, "boom");
  EXPECT_TRUE(done->WaitFor(5s));
  for (int i = 0; i < 500 && Running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Running(), 0);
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

/*
 * Checks the default bound's arithmetic, the parser's range and exact error text, that racing
 * threads never hold more places than the bound and that every place comes back, and the refusal
 * log period and queue limit.
 */
#include "client/internal/client/connection_bound.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velthorin::client {
namespace {

using namespace std::chrono_literals;

TEST(DefaultMaxConnectionsTest, TheLowerOfWhatDescriptorsAndMemoryAllow) {
  struct Case {
    const char* what;
    uint64_t open_files;
    uint64_t memory;
    int64_t want;
  };
  // The container case: 128 MiB minus 32 MiB at rest leaves 96 MiB, and 96 MiB / 400 KiB = 245,
  // far below the (65536 - 64) / 2 that descriptors allow. In the fourth case, both values are
  // under their at-rest amounts, so both limits are 0 and the floor of 1 applies.
  const Case cases[] = {
      {"descriptors are the limit", 20000, 24ull << 30, (20000 - 64) / 2},
      {"a 128 MiB container", 65536, 128ull << 20, (96ull << 20) / (400 * 1024)},
      {"the usual soft limit", 1024, 8ull << 30, (1024 - 64) / 2},
      {"too little of either still serves one", 10, 10ull << 20, 1},
      {"no limits at all", UINT64_MAX, UINT64_MAX, kMaxConnectionsCeiling},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultMaxConnections(c.open_files, c.memory), c.want) << c.what;
  }
}

TEST(ParseMaxConnectionsTest, WholeNumbersFromOneToTheCeiling) {
  EXPECT_EQ(ParseMaxConnections("1").value_or(0), 1);
  EXPECT_EQ(ParseMaxConnections("1000000").value_or(0), 1000000);
  for (const char* bad :
       {"", "0", "-3", "+5", " 5", "5 ", "5k", "1e3", "1000001", "99999999999999999999"}) {
    auto got = ParseMaxConnections(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), fmt::format("invalid max-connections \"{}\": it must be a "
                                                 "whole number from 1 to 1000000",
                                                 bad));
  }
}

// Threads racing for places never hold more than the bound together, and every place comes
// back.
TEST(ConnectionBoundTest, NeverMoreInFlightThanTheBound) {
  // Eight threads compete for three places.
  auto bound = std::make_shared<ConnectionBound>(3);
  std::atomic<int> holding{0}, most{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto place = ConnectionBound::TryTake(bound);
        if (!place) {
          refused.fetch_add(1);
          continue;
        }
        const int now = holding.fetch_add(1) + 1;
        // Raises most to now only while now is larger; a failed exchange reloads seen.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Keeps the place held a while so that other threads race against it.
        std::this_thread::yield();
        // The place is destroyed only at the end of the iteration, after this, so holding never
        // counts more than the places actually taken.
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // Shows that the bound was actually reached during the race.
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(bound->in_flight(), 0);

  // A place moved into a task's capture is given back once, when the last owner lets go.
  auto place = ConnectionBound::TryTake(bound);
  ASSERT_TRUE(place);
  // The Place inside the optional is left empty by the move, so resetting the optional gives
  // nothing back.
  auto held = std::make_shared<ConnectionBound::Place>(std::move(*place));
  place.reset();
  EXPECT_EQ(bound->in_flight(), 1);
  held.reset();
  EXPECT_EQ(bound->in_flight(), 0);
}

TEST(ConnectionBoundTest, RefusalsAreReportedAtMostOncePerPeriod) {
  ConnectionBound bound(1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bound.NoteRefusal(t0), 1u);  // the first is told at once
  EXPECT_EQ(bound.NoteRefusal(t0 + 1s), 0u);
  EXPECT_EQ(bound.NoteRefusal(t0 + kRefusalLogPeriod - 1ms), 0u);
  // The next record tells how many came since the last one, itself included.
  EXPECT_EQ(bound.NoteRefusal(t0 + kRefusalLogPeriod), 3u);
  EXPECT_EQ(bound.NoteRefusal(t0 + kRefusalLogPeriod + 1s), 0u);

  // None is ended in between, so the next one past kMaxRefusalsWaiting must fail.
  for (int i = 0; i < kMaxRefusalsWaiting; ++i) ASSERT_TRUE(bound.TryBeginRefusal()) << i;
  EXPECT_FALSE(bound.TryBeginRefusal());
  bound.EndRefusal();
  EXPECT_TRUE(bound.TryBeginRefusal());
}

}  // namespace
}  // namespace velthorin::client

// The parts of the run that a real executable cannot show quickly: how the result of the run
// becomes the exit status, and the beat of the health check.
#include <gtest/gtest.h>

#include "client/internal/app/app.h"
#include "client/internal/app/events.h"

namespace velthorin::app {
namespace {

using namespace std::chrono_literals;

TEST(ExitStatusOf, AnOrderlyStopIsToldByItsKindNotItsWords) {
  struct Case {
    const char* what;
    Status result;
    int status;
    std::string record;
  };
  const Case cases[] = {
      {"the event loop ended", {}, 0, ""},
      {"a signal during the first connection",
       Fail(Error("interrupted by signal: interrupt").WithKind(std::string(kInterruptedBySignal))),
       0, "Application stopped gracefully"},
      {"a registration error that quotes the words",
       Fail(Wrap("registration failed",
                 Error("registration failed with status 500: interrupted by signal: interrupt"))),
       1,
       "Application failed\t{\"error\": \"registration failed: registration failed with status "
       "500: interrupted by signal: interrupt\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = std::make_shared<logging::MemoryOutput>();
    logging::Logger logger({{out, logging::Encoding::kConsole, logging::Level::kDebug}});
    EXPECT_EQ(ExitStatusOf(c.result, logger), c.status);
    if (c.record.empty()) {
      EXPECT_EQ(out->Text(), "");
    } else {
      ASSERT_EQ(out->Lines().size(), 1u);
      EXPECT_TRUE(out->Lines()[0].ends_with(c.record)) << out->Lines()[0];
    }
  }
}

TEST(Ticker, TicksThatFallDueDuringACheckAreNotQueuedUp) {
  const auto t0 = Ticker::Clock::time_point() + 1h;
  Ticker ticker(30s, t0);
  EXPECT_EQ(ticker.next(), t0 + 30s);
  ticker.Taken(t0 + 31s);  // a quick check
  EXPECT_EQ(ticker.next(), t0 + 60s);
  // A reconnection that took 100 s: one tick waits (due at 120 s), the rest keep the beat.
  ticker.Taken(t0 + 160s);
  EXPECT_EQ(ticker.next(), t0 + 150s);
  ticker.Taken(t0 + 151s);
  EXPECT_EQ(ticker.next(), t0 + 180s);

  Ticker never(0s, t0);
  EXPECT_EQ(never.next(), Ticker::Clock::time_point::max());
}

}  // namespace
}  // namespace velthorin::app

// The parts of the run that a real executable cannot show quickly: how the result of the run
// becomes the exit status, and the beat of the health check.
#include <gtest/gtest.h>

#include "client/internal/app/app.h"
#include "client/internal/app/events.h"
#include "client/internal/app/renewal.h"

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

// When a certificate is renewed and when this machine takes it for expired, for a clock that is
// right and for clocks that are off by less or more than the certificate lives.
TEST(PlanCertificate, RenewsAtTwoThirdsOfTheLifeLeftWhateverTheClock) {
  const SystemClock::time_point t0 = SystemClock::time_point() + 24h * 20000;
  const struct {
    const char* what;
    SystemClock::duration not_before, not_after;  // from t0
    SystemClock::duration received;               // by this clock, from t0
    SystemClock::duration renew_at, expires_at;   // from the moment received
  } cases[] = {
      {"a day, received when issued", 0h, 24h, 0h, 16h, 24h},
      // Issued with its start put back an hour, as services do: the life left counts.
      {"six seconds, its start put back an hour", -1h, 6s, 0s, 4s, 6s},
      {"received with an hour of it gone (or a clock an hour fast)", 0h, 24h, 1h, 55200s,
       23h},  // two thirds of 23 h
      // This clock is off by more than the certificate lives: its whole window counts, from
      // the moment it came.
      {"a clock a day fast", 0h, 24h, 25h, 16h, 24h},
      {"a clock an hour slow", 0h, 24h, -1h, 16h, 24h},
      // A certificate that makes no sense is not renewed in a loop.
      {"no window at all", 0h, 0h, 1h, 1s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto received = t0 + c.received;
    const CertificatePlan plan = PlanCertificate(t0 + c.not_before, t0 + c.not_after, received);
    EXPECT_EQ(plan.renew_at - received, c.renew_at);
    EXPECT_EQ(plan.expires_at - received, c.expires_at);
  }
}

TEST(RenewalRetryDelay, DoublesFromTheIntervalUpToTheCap) {
  EXPECT_EQ(RenewalRetryDelay(1, 30s), 30s);
  EXPECT_EQ(RenewalRetryDelay(2, 30s), 60s);
  EXPECT_EQ(RenewalRetryDelay(4, 30s), 240s);
  EXPECT_EQ(RenewalRetryDelay(6, 30s), kRenewalRetryCap);
  EXPECT_EQ(RenewalRetryDelay(1000, 30s), kRenewalRetryCap);
  EXPECT_EQ(RenewalRetryDelay(1, 1s), 1s);
}

}  // namespace
}  // namespace velthorin::app

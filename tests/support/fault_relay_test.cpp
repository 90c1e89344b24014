// The fault relay between a raw socket and the test origin: byte-exact in both directions under
// latency and a bandwidth cap, and each fault seen from the peers as a bad network shows it.
#include "tests/support/fault_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pkg/net/net.h"
#include "tests/support/origin.h"
#include "tests/support/test_support.h"

namespace velthorin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reply {
  std::string data;
  int error = 0;  // errno of the read that ended it; 0 at an orderly end
  bool timed_out = false;
};

// Connects to `port`, sends `request` and reads until the end, an error or `limit`.
Reply Exchange(int port, const std::string& request, std::chrono::milliseconds limit = 20s) {
  Reply r;
  auto fd = net::DialTcp("127.0.0.1:" + std::to_string(port), {.timeout = 5s});
  if (!fd) {
    r.error = -1;
    return r;
  }
  if (!net::WriteAll(fd->get(), request, net::DeadlineAfter(limit), {})) {
    r.error = errno;
    return r;
  }
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    pollfd p{fd->get(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      r.timed_out = true;
      return r;
    }
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) return r;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      r.error = errno;
      return r;
    }
    r.data.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Get(uint64_t n) {
  return "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: origin\r\n\r\n";
}
std::string Body(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}
std::string Pattern(uint64_t n) {
  std::string out(n, '\0');
  PatternBytes(0, out.data(), n);
  return out;
}

class FaultRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto origin = Origin::Start({});
    ASSERT_TRUE(origin) << origin.error().message();
    origin_ = std::move(*origin);
    auto relay = FaultRelay::Start("127.0.0.1", origin_->port());
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = std::move(*relay);
  }

  std::unique_ptr<Origin> origin_;
  std::unique_ptr<FaultRelay> relay_;
};

TEST_F(FaultRelayTest, CarriesBothDirectionsExactlyUnderLatencyAndABandwidthCap) {
  constexpr uint64_t kSize = 600 * 1024;
  const std::string upload = Pattern(kSize);
  const std::string put =
      "PUT /digest HTTP/1.1\r\nHost: origin\r\nContent-Length: " + std::to_string(kSize) +
      "\r\n\r\n" + upload;

  Reply plain = Exchange(relay_->port(), Get(kSize));
  EXPECT_EQ(Body(plain.data), upload);

  relay_->SetLatency(100ms);
  relay_->SetBandwidth(2 * 1024 * 1024);
  const auto start = Clock::now();
  Reply down = Exchange(relay_->port(), Get(kSize));
  // At 2 MiB/s the body alone takes 0.29 s, and the latency comes on top.
  EXPECT_GE(Clock::now() - start, 350ms);
  EXPECT_EQ(down.error, 0);
  EXPECT_EQ(Body(down.data), upload);
  Reply up = Exchange(relay_->port(), put);
  EXPECT_EQ(Body(up.data), Sha256(upload) + " " + std::to_string(kSize) + "\n");
}

// A delaying link holds what its sender sends during the delay: each piece is due one delay
// after it arrived, so a burst arrives one delay late as a whole. The default queue would carry
// a queue's worth per delay (32 delays for this burst).
TEST(FaultRelayQueueTest, AQueueOfItsOwnCarriesABurstInOneDelay) {
  constexpr uint64_t kSize = 8 * 1024 * 1024;
  auto origin = Origin::Start({});
  ASSERT_TRUE(origin) << origin.error().message();
  auto relay = FaultRelay::Start("127.0.0.1", (*origin)->port(), 2 * kSize);
  ASSERT_TRUE(relay) << relay.error().message();
  (*relay)->SetLatency(200ms);
  const auto start = Clock::now();
  Reply r = Exchange((*relay)->port(), Get(kSize));
  const auto took = Clock::now() - start;
  EXPECT_EQ(Body(r.data), Pattern(kSize));
  EXPECT_GE(took, 400ms);  // the request's delay and the answer's
  EXPECT_LT(took, 1500ms);
}

TEST_F(FaultRelayTest, AStallAfterAcceptingHoldsNewConnectionsUntilItEnds) {
  relay_->SetStallAfterAccept(true);
  Reply held = Exchange(relay_->port(), Get(10), 300ms);
  EXPECT_TRUE(held.timed_out);
  EXPECT_EQ(held.data, "");
  EXPECT_EQ(origin_->requests(), 0u);

  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    relay_->SetStallAfterAccept(false);
  });
  Reply freed = Exchange(relay_->port(), Get(10));
  later.join();
  EXPECT_EQ(Body(freed.data), Pattern(10));
}

TEST_F(FaultRelayTest, APauseSilencesOpenConnectionsUntilResumed) {
  relay_->SetBandwidth(256 * 1024);
  std::thread pauser([&] {
    std::this_thread::sleep_for(100ms);
    relay_->SetPaused(true);
    std::this_thread::sleep_for(400ms);
    relay_->SetPaused(false);
  });
  const auto start = Clock::now();
  Reply r = Exchange(relay_->port(), Get(200 * 1024));
  pauser.join();
  // 0.8 s at the cap, plus the pause.
  EXPECT_GE(Clock::now() - start, 1100ms);
  EXPECT_EQ(Body(r.data), Pattern(200 * 1024));
}

TEST_F(FaultRelayTest, ResetsDropsAndCounts) {
  // Mid-stream: the reader gets a reset after about the set number of bytes.
  relay_->SetResetAfterDown(100 * 1024);
  Reply cut = Exchange(relay_->port(), Get(1024 * 1024));
  EXPECT_EQ(cut.error, ECONNRESET);
  // What the reader had not read yet when the reset came is lost with it, so only the whole
  // answer is ruled out.
  EXPECT_LT(cut.data.size(), 1024u * 1024);
  EXPECT_EQ(relay_->resets(), 1u);
  relay_->SetResetAfterDown(0);
  // The cut connection's task may outlive the reader's end: were it still counted open, the
  // reset below could come before the next connection is open and miss it.
  ASSERT_TRUE(WaitUntil([&] { return relay_->open_connections() == 0; }, 5s));

  // On demand, for every open connection.
  relay_->SetPaused(true);
  std::thread resetter([&] {
    while (relay_->open_connections() == 0) std::this_thread::sleep_for(5ms);
    relay_->ResetAll();
  });
  Reply now = Exchange(relay_->port(), Get(10));
  resetter.join();
  EXPECT_EQ(now.error, ECONNRESET);
  relay_->SetPaused(false);

  // One direction dropped: the request never arrives, so no answer comes.
  relay_->SetDropped(FaultRelay::Direction::kUp, true);
  Reply dropped = Exchange(relay_->port(), Get(10), 300ms);
  EXPECT_TRUE(dropped.timed_out);
  EXPECT_EQ(dropped.data, "");
  relay_->SetDropped(FaultRelay::Direction::kUp, false);
  relay_->SetDropped(FaultRelay::Direction::kDown, true);
  Reply deaf = Exchange(relay_->port(), Get(10));
  EXPECT_EQ(deaf.data, "");  // the origin answered and closed; nothing came through
  EXPECT_EQ(deaf.error, 0);
  EXPECT_EQ(relay_->accepted(), 4u);
}

}  // namespace
}  // namespace velthorin::testing

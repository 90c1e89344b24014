#include "pkg/observability/logging/console_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "tests/support/test_support.h"

namespace velthorin::logging {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A console nobody reads: a pipe already full (of '#'), whose reading end the test holds and
// reads only when it says so.
class UnreadConsole {
 public:
  UnreadConsole() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    const std::string filler(4096, '#');
    while (::write(fds_[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, 0);  // the console's writes wait, as on a terminal
  }
  ~UnreadConsole() { ::close(fds_[0]); }
  // The writing end, for the output to own.
  std::shared_ptr<Output> Target() { return FdOutput(fds_[1], true); }
  // What the console got so far, without the filler.
  std::string Read() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '#') out += buf[i];
      }
    }
    return out;
  }
  // Reads until `done` holds for all read so far (or 10 s pass).
  std::string ReadUntil(const std::function<bool(const std::string&)>& done) {
    std::string all;
    testing::WaitUntil([&] {
      all += Read();
      return done(all);
    });
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Line(int i) { return fmt::format("line {:04d} {}\n", i, std::string(80, '.')); }

TEST(ConsoleOutputTest, AFullBufferDropsAndCountsAndTheConsoleHearsHowManyOnceItReads) {
  UnreadConsole console;
  ConsoleOutput out("stdout", console.Target(), /*buffer_bytes=*/2048);
  std::atomic<uint64_t> reported{0};
  std::atomic<int> reports{0};
  out.OnDrained([&](uint64_t dropped) {
    reported = dropped;
    ++reports;
    // What the report logs goes out behind the lines it follows.
    (void)out.Write("report\n");
  });

  // None of these waits for the console, which takes nothing.
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i) EXPECT_TRUE(out.Write(Line(i)));
  EXPECT_EQ(reports.load(), 0);

  const std::string got =
      console.ReadUntil([](const std::string& all) { return all.ends_with("report\n"); });
  ASSERT_TRUE(got.ends_with("report\n")) << got;
  EXPECT_EQ(reports.load(), 1);
  // Whole lines, in order, without a gap: the first ones were taken, the rest dropped.
  const std::vector<std::string> lines = testing::SplitLines(got);
  const int taken = static_cast<int>(lines.size()) - 1;
  for (int i = 0; i < taken; ++i) ASSERT_EQ(lines[i] + "\n", Line(i));
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, kLines);
  EXPECT_EQ(reported.load(), static_cast<uint64_t>(kLines - taken));

  // A console that keeps up loses nothing, and hears no report.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(out.Write(Line(i)));
    EXPECT_EQ(console.ReadUntil([](const std::string& all) { return all.ends_with("\n"); }),
              Line(i));
  }
  EXPECT_EQ(reports.load(), 1);
}

TEST(ConsoleOutputTest, SyncWritesWhatIsQueuedButGivesUpOnAConsoleThatIsNotRead) {
  UnreadConsole console;
  auto out = std::make_unique<ConsoleOutput>("stdout", console.Target(), 64 * 1024);
  auto write = [&](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
      text += Line(i);
      EXPECT_TRUE(out->Write(Line(i)));
    }
    return text;
  };
  // The writer waits for the console with these in hand.
  std::string all = write(0, 100);
  auto started = Steady::now();
  out->Sync(started + 200ms);
  auto took = Steady::now() - started;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);

  // Once the console reads, Sync returns as soon as all is written.
  std::string got;
  std::thread reader([&] {
    got = console.ReadUntil([&](const std::string& s) { return s.size() >= all.size(); });
  });
  started = Steady::now();
  out->Sync(started + 20s);
  EXPECT_LT(Steady::now() - started, 20s);
  reader.join();
  EXPECT_EQ(got, all);

  // The end of the process waits no longer than the bound for a console that stopped again.
  all = write(100, 200);
  started = Steady::now();
  out.reset();
  took = Steady::now() - started;
  EXPECT_GE(took, kConsoleFlushBound);
  EXPECT_LT(took, kConsoleFlushBound + 4s);
  // The writer task still has them: once the console reads, they all arrive.
  EXPECT_EQ(console.ReadUntil([&](const std::string& s) { return s.size() >= all.size(); }), all);
}

// An output that fails while `failing` is set.
class Flaky : public MemoryOutput {
 public:
  Status Write(std::string_view record) override {
    if (failing) return Fail("write: input/output error");
    return MemoryOutput::Write(record);
  }
  std::atomic<bool> failing{true};
};

TEST(ConsoleOutputTest, AFailingConsoleIsToldOnceAndItsLostLinesCounted) {
  auto target = std::make_shared<Flaky>();
  ConsoleOutput out("stdout", target);
  std::atomic<int> failures{0};
  std::atomic<uint64_t> dropped{0};
  out.OnFailure([&](const Error& e) {
    EXPECT_EQ(e.message(), "write: input/output error");
    ++failures;
  });
  out.OnDrained([&](uint64_t n) { dropped = n; });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(out.Write(Line(i)));
  out.Sync(Steady::now() + 10s);
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(dropped.load(), 0u);  // nothing reached the console yet

  target->failing = false;
  EXPECT_TRUE(out.Write(Line(5)));
  EXPECT_TRUE(testing::WaitUntil([&] { return dropped.load() == 5; })) << dropped.load();
  EXPECT_EQ(target->Text(), Line(5));
  EXPECT_EQ(failures.load(), 1);
}

}  // namespace
}  // namespace velthorin::logging

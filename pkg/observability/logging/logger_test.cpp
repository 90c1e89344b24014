/*
 * Tests the logging encoders and the Logger by comparing their output with exact expected text.
 * The encoder tests cover field kinds in both formats, record layout, local-time offsets, JSON
 * string escaping and duration formatting. The Logger tests cover callers, per-sink levels, detail
 * fields, failing writes and concurrent writers. Output that depends on time is pinned by the Zone
 * guard, which sets TZ for one test and restores it. Disk failures come from /dev/full and from
 * FileSizeLimit, which lowers the process's file size limit.
 */
#include "pkg/observability/logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace velthorin::logging {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2024-01-02T03:04:05.678 UTC
const Clock::time_point kTs = Clock::time_point(1704164645678ms);

// Sets the local time zone for one test.
class Zone {
 public:
  // Keeps the previous TZ only if it was set, so the destructor can choose between restoring and
  // unsetting; tzset makes the encoders' local time follow the new zone at once.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts TZ back as it was, absence included, and calls tzset again so later tests see the old
  // zone.
  ~Zone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset at construction.
  std::optional<std::string> saved_;
};

// Each case pairs one field with its compact file form and its console form, which adds a space
// after each colon and comma; a Time field keeps milliseconds (".678") only on the console.
TEST(EncoderTest, EveryFieldKindInBothFormats) {
  Zone utc("UTC");
  Error inner("connection refused");
  // Wrap joins the outer text and the inner error with ": ", as the Err case expects.
  Error err = Wrap("failed to dial server", inner);
  struct Case {
    Field field;
    std::string json;     // in the file format
    std::string console;  // in the console's spaced object
  };
  // INT64_MIN and UINT64_MAX check both ends of the integer ranges; the Bytes value is built with
  // an explicit length of 3 so its NUL byte is kept.
  const Case cases[] = {
      {String("host", "example.com"), R"("host":"example.com")", R"("host": "example.com")"},
      {Int("n", -42), R"("n":-42)", R"("n": -42)"},
      {Int("min", INT64_MIN), R"("min":-9223372036854775808)", R"("min": -9223372036854775808)"},
      {Uint("u", UINT64_MAX), R"("u":18446744073709551615)", R"("u": 18446744073709551615)"},
      {Bool("ok", true), R"("ok":true)", R"("ok": true)"},
      {Bool("ok", false), R"("ok":false)", R"("ok": false)"},
      {Duration("next_retry_in", 10s), R"("next_retry_in":10)", R"("next_retry_in": 10)"},
      {Duration("wait", 1500ms), R"("wait":1.5)", R"("wait": 1.5)"},
      {Time("at", kTs), R"("at":"2024-01-02T03:04:05Z")", R"("at": "2024-01-02T03:04:05.678Z")"},
      {Strings("protocols", {"HTTP", "SOCKS5"}), R"("protocols":["HTTP","SOCKS5"])",
       R"("protocols": ["HTTP", "SOCKS5"])"},
      {Strings("none", {}), R"("none":[])", R"("none": [])"},
      {Bytes("data", std::string_view("a\0b", 3)), R"("data":"a\u0000b")", R"("data": "a\u0000b")"},
      {Err(err), R"("error":"failed to dial server: connection refused")",
       R"("error": "failed to dial server: connection refused")"},
      {Err(&inner, "cause"), R"("cause":"connection refused")", R"("cause": "connection refused")"},
      {Panic("boom"), R"("panic":"boom")", R"("panic": "boom")"},
      {Json("value", R"({"a":1})"), R"("value":{"a":1})", R"("value": {"a":1})"},
      {String("quote\"key", "v"), R"("quote\"key":"v")", R"("quote\"key": "v")"},
  };
  for (const Case& c : cases) {
    // With an empty caller the JSON record has no "caller" key: level, ts and msg, then the field
    // after a comma.
    EXPECT_EQ(EncodeJson(Level::kInfo, kTs, "", "m", {c.field}),
              R"({"level":"info","ts":"2024-01-02T03:04:05Z","msg":"m",)" + c.json + "}\n");
    // Console record: timestamp, coloured level, message and field object, tab-separated on one
    // line.
    EXPECT_EQ(EncodeConsole(Level::kInfo, kTs, "m", {c.field}),
              "2024-01-02T03:04:05.678Z\t\x1b[34mINFO\x1b[0m\tm\t{" + c.console + "}\n");
  }
}

TEST(EncoderTest, RecordLayout) {
  Zone utc("UTC");
  // The nullptr Err encodes to nothing, so each record shows two fields.
  const std::vector<Field> fields = {String("tunnel_name", "t"), Int("attempt", 2),
                                     Err(static_cast<const Error*>(nullptr))};
  EXPECT_EQ(EncodeJson(Level::kWarn, kTs, "app/app.cpp:77", "Reconnecting", fields),
            R"({"level":"warn","ts":"2024-01-02T03:04:05Z","caller":"app/app.cpp:77",)"
            R"("msg":"Reconnecting","tunnel_name":"t","attempt":2})"
            "\n");
  EXPECT_EQ(EncodeConsole(Level::kWarn, kTs, "Reconnecting", fields),
            "2024-01-02T03:04:05.678Z\t\x1b[33mWARN\x1b[0m\tReconnecting\t"
            R"({"tunnel_name": "t", "attempt": 2})"
            "\n");
  // No fields (an absent error is no field): no tab and no object. The console message is
  // verbatim, line breaks included; the file escapes it.
  const std::vector<Field> absent = {Err(static_cast<const Error*>(nullptr))};
  // With no fields the line ends right after the message, with no trailing tab.
  EXPECT_EQ(EncodeConsole(Level::kError, kTs, "two\nlines \"q\"", absent),
            "2024-01-02T03:04:05.678Z\t\x1b[31mERROR\x1b[0m\ttwo\nlines \"q\"\n");
  EXPECT_EQ(EncodeJson(Level::kError, kTs, "", "two\nlines \"q\"", absent),
            R"({"level":"error","ts":"2024-01-02T03:04:05Z","msg":"two\nlines \"q\""})"
            "\n");
  // An empty field vector behaves like the absent-error case; debug has a colour of its own.
  EXPECT_EQ(EncodeConsole(Level::kDebug, kTs, "d", {}),
            "2024-01-02T03:04:05.678Z\t\x1b[35mDEBUG\x1b[0m\td\n");
  EXPECT_EQ(EncodeJson(Level::kDebug, kTs, "", "d", {}),
            R"({"level":"debug","ts":"2024-01-02T03:04:05Z","msg":"d"})"
            "\n");
}

// kTs is shown in local time: the console gets "Z" or a ±HHMM offset with milliseconds, the file a
// ±HH:MM offset without them. E.g. 03:04:05 UTC in IST-5:30 becomes 08:34:05+05:30, and in MST7 it
// falls on the previous day, 20:04:05 on 2024-01-01.
TEST(EncoderTest, LocalTimeWithOffsets) {
  struct Case {
    const char* tz;
    std::string console;
    std::string file;
  };
  const Case cases[] = {
      {"UTC", "2024-01-02T03:04:05.678Z", "2024-01-02T03:04:05Z"},
      {"IST-5:30", "2024-01-02T08:34:05.678+0530", "2024-01-02T08:34:05+05:30"},
      {"MST7", "2024-01-01T20:04:05.678-0700", "2024-01-01T20:04:05-07:00"},
  };
  for (const Case& c : cases) {
    // The Zone lives for one loop iteration, so each case sets and restores TZ in turn.
    Zone zone(c.tz);
    // Only the timestamp and the tab that follows it are compared: size()+1 characters.
    EXPECT_EQ(EncodeConsole(Level::kInfo, kTs, "m", {}).substr(0, c.console.size() + 1),
              c.console + "\t");
    EXPECT_EQ(EncodeJson(Level::kInfo, kTs, "", "m", {}),
              R"({"level":"info","ts":")" + c.file + R"(","msg":"m"})" + "\n");
  }
  Zone utc("UTC");
  // A whole second still shows ".000": the console's milliseconds have a fixed width, so the first
  // 24 characters are always the timestamp with "Z".
  EXPECT_EQ(EncodeConsole(Level::kInfo, Clock::time_point(1704164645000ms), "m", {}).substr(0, 24),
            "2024-01-02T03:04:05.000Z");
}

TEST(EncoderTest, JsonStringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // U+FFFD itself is valid
      {"a\xffz", R"("a\ufffdz")"},                            // stray byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong encoding
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Seconds are exact decimals without an exponent and without trailing zeros; the int64 ends must
// come out exact too, including min, whose magnitude no positive int64 can hold.
TEST(EncoderTest, DurationsAsShortestExactSeconds) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  const Case cases[] = {
      {5s, "5"},
      {10s, "10"},
      {1500ms, "1.5"},
      {100ms, "0.1"},
      {1ns, "0.000000001"},
      {0ns, "0"},
      {-2250ms, "-2.25"},
      {-1ns, "-0.000000001"},
      {std::chrono::nanoseconds::max(), "9223372036.854775807"},
      {std::chrono::nanoseconds::min(), "-9223372036.854775808"},
  };
  // The nanosecond count is printed on failure to tell the cases apart.
  for (const Case& c : cases) EXPECT_EQ(FormatSeconds(c.d), c.text) << c.d.count();
}

TEST(LoggerTest, CallerIsFolderFileAndLine) {
  // Only the last folder and the file name are kept; a bare file name stays as it is.
  EXPECT_EQ(CallerOf({"/src/client/internal/app/ui.cpp", 12}), "app/ui.cpp:12");
  EXPECT_EQ(CallerOf({"ui.cpp", 3}), "ui.cpp:3");

  auto out = std::make_shared<MemoryOutput>();
  Logger logger({{out, Encoding::kJson, Level::kDebug, true}});
  // Info's default SourceLocation::current() records the line of the call, so that call must stay
  // on the very next line.
  int line = __LINE__ + 1;
  logger.Info("here");
  // The caller appears because this sink is JSON with with_caller set; the expected path holds
  // only while this file sits in a folder named logging.
  EXPECT_NE(out->Text().find("\"caller\":\"logging/logger_test.cpp:" + std::to_string(line) + "\""),
            std::string::npos)
      << out->Text();
}

TEST(LoggerTest, EachSinkKeepsItsOwnLevel) {
  auto console = std::make_shared<MemoryOutput>();
  auto file = std::make_shared<MemoryOutput>();
  // Both sinks set with_caller, yet the console text must not contain "caller", since only the
  // JSON encoding shows it.
  Logger logger({{console, Encoding::kConsole, Level::kInfo, true},
                 {file, Encoding::kJson, Level::kDebug, true}});
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  // The console at kInfo drops Debug and keeps three lines; the file at kDebug keeps all four.
  ASSERT_EQ(console->Lines().size(), 3u);
  EXPECT_EQ(console->Text().find("caller"), std::string::npos);
  EXPECT_NE(console->Lines()[0].find("\x1b[34mINFO\x1b[0m\ti"), std::string::npos);
  ASSERT_EQ(file->Lines().size(), 4u);
  EXPECT_NE(file->Lines()[0].find("\"level\":\"debug\""), std::string::npos);
  EXPECT_TRUE(logger.Enabled(Level::kDebug));
  // Enabled is false for kDebug when the only sink's minimum is kInfo, and the nop logger reports
  // even kError as disabled.
  EXPECT_FALSE(Logger({{console, Encoding::kConsole, Level::kInfo, false}}).Enabled(Level::kDebug));
  EXPECT_FALSE(NewNopLogger()->Enabled(Level::kError));

  // A detail field goes only to the sinks that take debug records.
  logger.Info("why", {String("a", "1"), Detail(String("cause", "refused"))});
  EXPECT_NE(console->Lines().back().find("\twhy\t{\"a\": \"1\"}"), std::string::npos)
      << console->Lines().back();
  EXPECT_NE(file->Lines().back().find("\"a\":\"1\",\"cause\":\"refused\""), std::string::npos)
      << file->Lines().back();
}

TEST(LoggerTest, FailedWriteIsReportedOnStandardErrorAndOtherSinksGoOn) {
  Zone utc("UTC");
  // Every write to /dev/full fails with "no space left on device", so the first sink fails on its
  // first record.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto good = std::make_shared<MemoryOutput>();
  Logger logger({{FdOutput(full, true), Encoding::kJson, Level::kInfo, true},
                 {good, Encoding::kJson, Level::kInfo, true}});
  ::testing::internal::CaptureStderr();
  logger.Info("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  // One report line: local time with an optional fraction, the UTC zone set by Zone, "write error:
  // " and the write's error text.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC write error: )"
                      R"(write: no space left on device\n)")))
      << err;
  // The failing sink does not keep the record from the other sink.
  EXPECT_EQ(good->Lines().size(), 1u);
}

// The file size limit stands in for a disk that fills up: a write that crosses it is cut short
// and the next one fails ("file too large"), and lifting it frees the disk again.
class FileSizeLimit {
 public:
  // saved_ keeps both the soft and the hard limit; only the soft one is lowered, so Lift can raise
  // it again.
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Crossing the limit also raises SIGXFSZ, which would end the test.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { Lift(); }
  // lifted_ makes an explicit Lift followed by the destructor restore the limit and the handler
  // once only.
  void Lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool lifted_ = false;
};

TEST(LoggerTest, AFileThatStopsTakingRecordsIsReportedOnceAndKeepsWholeRecords) {
  Zone utc("UTC");
  testing::TempDir dir;
  const std::string path = dir / "t.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Logger logger({{FdOutput(fd, true), Encoding::kJson, Level::kDebug, false}});
  testing::StderrCapture err;
  auto big = [&] { logger.Info("big", {String("pad", std::string(200, 'x'))}); };
  big();
  // The size of one "big" record, read from the file after the first write, sets the limit below.
  const std::size_t big_size = testing::ReadFile(path)->size();

  // Room for 2.5 big records: the one already written, one more that fits, and a third that
  // crosses the limit half-way.
  FileSizeLimit full(2 * big_size + big_size / 2);
  big();  // fits
  big();  // cut short half-way
  big();  // fails
  // A record that fits into what is left is no recovery yet, and the record cut short above must
  // not take it for its end.
  logger.Info("small");
  big();
  big();
  // Four records are lost: the big one cut short (taken back out of the file), the one that failed
  // and the two after "small"; "small" fits into the half record of room left and is written.
  constexpr int kLost = 4;
  full.Lift();
  // Short records are no proof that the file takes what it lost; the recovery is told once it
  // does, and writing has gone on for a while without failing.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        // Each try writes a short record and a big one; the wait ends once the recovery report
        // shows on standard error, or after 10 s.
        logger.Info("after");
        big();
        return testing::CountOf(err.Text(), " write recovered: ") > 0;
      },
      10s))
      << err.Text();

  const std::string errors = err.Text();
  // The whole failing stretch gives exactly one error report, followed by one recovery report with
  // the count.
  EXPECT_EQ(testing::CountOf(errors, " write error: "), 1) << errors;
  EXPECT_TRUE(std::regex_match(
      errors, std::regex(R"(\S+ \S+ \+0000 UTC write error: write: file too large\n)"
                         R"(\S+ \S+ \+0000 UTC write recovered: )" +
                         std::to_string(kLost) + " records lost\n")))
      << errors;
  const std::vector<std::string> lines = testing::SplitLines(*testing::ReadFile(path));
  ASSERT_GE(lines.size(), 4u);
  // Every line must parse as JSON, so no piece of the record that was cut short may remain.
  for (const std::string& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  // Expected order: two big records, then "small", then the first "after" written once the limit
  // was lifted.
  EXPECT_NE(lines[0].find("\"msg\":\"big\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"msg\":\"big\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"msg\":\"small\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("\"msg\":\"after\""), std::string::npos) << lines[3];
}

TEST(LoggerTest, FileLoggerOpensForAppendOrReportsTheError) {
  // The folder does not exist, so opening fails; the message is "open <path>: " followed by the
  // system error's text.
  Result<LoggerPtr> missing = NewMultiLogger("/nonexistent-folder/x.log", false, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent-folder/x.log: no such file or directory");
}

TEST(LoggerTest, ConcurrentRecordsStayWhole) {
  auto out = std::make_shared<MemoryOutput>();
  auto logger = std::make_shared<Logger>(
      std::vector<SinkConfig>{{out, Encoding::kJson, Level::kDebug, true}});
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  // 8 threads each write 200 records with a 300-byte pad; a record mixed with another would break
  // the line count or the pattern below.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([logger, t] {
      for (int i = 0; i < kRecords; ++i) {
        logger->Info("Record", {Int("task", t), Int("i", i), String("pad", std::string(300, 'x'))});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  // regex_match must match the whole line, so a record that was split or merged with another
  // fails.
  const std::regex whole(R"(\{"level":"info",.*"msg":"Record","task":\d,"i":\d+,"pad":"x{300}"\})");
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace velthorin::logging

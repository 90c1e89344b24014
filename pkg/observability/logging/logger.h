#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/errors/result.h"

namespace velthorin::logging {

// Where a logging statement stands. SourceLocation is not available to clang 14 (the fuzz
// build), while these builtins are, in both compilers.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file_name() const { return file; }
  unsigned line_number() const { return line; }
};

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// One named value of a record. Build fields with the functions below.
struct Field {
  enum class Kind { kString, kInt, kUint, kBool, kDuration, kTime, kStrings, kAny, kSkip };
  std::string key;
  Kind kind = Kind::kSkip;
  std::string text;  // kString (also errors and byte strings), kAny (already JSON or text)
  int64_t i = 0;     // kInt, kDuration (nanoseconds)
  uint64_t u = 0;    // kUint
  bool b = false;    // kBool, kAny: true when `text` is already JSON
  std::chrono::system_clock::time_point t;  // kTime
  std::vector<std::string> list;            // kStrings
  // Shown only by sinks that take debug records (the log file, the console with --verbose): a
  // record's console line stays as it is for the user who did not ask for details.
  bool detail = false;
};

Field String(std::string key, std::string_view value);
Field Int(std::string key, int64_t value);
Field Uint(std::string key, uint64_t value);
Field Bool(std::string key, bool value);
// Written as seconds in shortest form: 5 s as 5, 1.5 s as 1.5.
Field Duration(std::string key, std::chrono::nanoseconds value);
Field Time(std::string key, std::chrono::system_clock::time_point value);
Field Strings(std::string key, std::vector<std::string> value);
// A byte string, written as a JSON string of its bytes.
Field Bytes(std::string key, std::string_view value);
// The error's text under `key` (normally "error").
Field Err(const Error& error, std::string key = "error");
// An absent error (nullptr) writes no field at all.
Field Err(const Error* error, std::string key = "error");
// `field` marked as a detail (see Field::detail).
Field Detail(Field field);
// A caught fault, under "panic": its text.
Field Panic(std::string_view what);
// Any other value, already encoded as JSON.
Field Json(std::string key, std::string json);

// Where a sink's encoded records go. Implementations must be safe for concurrent use.
class Output {
 public:
  virtual ~Output() = default;
  // Writes one whole record; an error is reported on standard error by the logger.
  virtual Status Write(std::string_view record) = 0;
  // Lets what was written reach its place: a file's data the disk, a console's queued lines the
  // console. What waits for a reader gives up at `deadline`.
  virtual void Sync(std::chrono::steady_clock::time_point /*deadline*/) {}
};

// A file descriptor output (standard output, or a log file it owns). A record that a failing
// write cuts short is taken back out of a file it owns (truncated away), so that the file keeps
// whole records only; where that cannot be done, the next record starts with a line feed, so
// that it is not glued to the piece.
std::shared_ptr<Output> FdOutput(int fd, bool owned);

// Collects records in memory; for tests.
class MemoryOutput : public Output {
 public:
  Status Write(std::string_view record) override;
  std::string Text() const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

enum class Encoding { kConsole, kJson };

struct SinkConfig {
  std::shared_ptr<Output> output;
  Encoding encoding = Encoding::kConsole;
  Level min_level = Level::kInfo;
  bool with_caller = false;  // only the JSON encoding shows it
};

// The structured, levelled logger shared by every part of the program. Safe for concurrent use:
// each record reaches each sink as one write of the whole encoded record.
//
// A sink whose writes fail (a full disk, an I/O error) is reported on `errors` twice: with the
// error when its writes begin to fail, and with the number of records it lost once they work
// again; the records in between are only counted.
class Logger {
 public:
  // `errors` takes those reports; nullptr: standard error, written directly.
  explicit Logger(std::vector<SinkConfig> sinks, std::shared_ptr<Output> errors = nullptr);

  void Debug(std::string_view msg, std::vector<Field> fields = {},
             SourceLocation loc = SourceLocation::current()) {
    Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::vector<Field> fields = {},
            SourceLocation loc = SourceLocation::current()) {
    Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::vector<Field> fields = {},
            SourceLocation loc = SourceLocation::current()) {
    Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::vector<Field> fields = {},
             SourceLocation loc = SourceLocation::current()) {
    Log(Level::kError, msg, fields, loc);
  }

  void Log(Level level, std::string_view msg, const std::vector<Field>& fields,
           const SourceLocation& loc);
  bool Enabled(Level level) const;

  // Flushes the operating system's buffers of file outputs and writes what the console still
  // holds, waiting for a console that is not read for a bounded time only (kConsoleFlushBound).
  void Sync();

 private:
  // Whether a sink's writes fail, how many records it lost since they began to, the shortest of
  // them, and when the last failed.
  struct WriteState {
    std::mutex mu;
    std::atomic<bool> failing{false};                   // written under mu, read without it too
    uint64_t lost = 0;                                  // guarded by mu
    std::size_t shortest_lost = 0;                      // guarded by mu
    std::chrono::steady_clock::time_point last_failed;  // guarded by mu
  };

  std::vector<SinkConfig> sinks_;
  std::shared_ptr<Output> errors_;
  std::unique_ptr<WriteState[]> write_states_;  // one per sink
};

using LoggerPtr = std::shared_ptr<Logger>;

// Console sink alone, on standard output; debug records only when `debug`. Standard output and
// the reports of failed writes on standard error go through a ConsoleOutput each
// (console_output.h): the program never waits for a console that does not read, and a console
// that missed lines hears how many once it reads again ("Console output was not read: lines
// were dropped", also in the log file).
// `console_buffer_bytes` bounds what each console output holds (0: kConsoleBufferBytes).
LoggerPtr NewConsoleLogger(bool debug, std::size_t console_buffer_bytes = 0);
// Console sink (as above) plus a JSON sink appending to `filename` (created 0644), each with its
// own minimum level; records carry their source position. Fails when the file cannot be opened.
Result<LoggerPtr> NewMultiLogger(const std::string& filename, bool console_debug, bool file_debug,
                                 std::size_t console_buffer_bytes = 0);
// A logger that drops every record.
LoggerPtr NewNopLogger();

// Encoders, exposed for tests and for tools that want the same formats.
std::string EncodeConsole(Level level, std::chrono::system_clock::time_point ts,
                          std::string_view msg, const std::vector<Field>& fields);
std::string EncodeJson(Level level, std::chrono::system_clock::time_point ts,
                       std::string_view caller, std::string_view msg,
                       const std::vector<Field>& fields);
// "folder/file.cpp:123" from a source location.
std::string CallerOf(const SourceLocation& loc);
// Appends `text` as a JSON string literal: standard escapes, other control characters as
// \u00XX, invalid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);
// Seconds as an exact decimal in shortest form ("5", "1.5", "0.000000001", "-2.25").
std::string FormatSeconds(std::chrono::nanoseconds d);

}  // namespace velthorin::logging

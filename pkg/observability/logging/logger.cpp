#include "pkg/observability/logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "pkg/observability/logging/console_output.h"
#include "pkg/sys/sys.h"

namespace velthorin::logging {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kEsc = "\x1b";

// Writes that succeed between failures are no recovery yet: a full disk still takes a record
// that fits into what its last block has left, and a failing device may fail now and then. A
// sink counts as working again once it takes a record at least as long as the shortest it lost,
// and its writes have gone on for this long without failing: a disk that fills up, or a device
// that fails on and off, is told once, not once every few records.
constexpr std::chrono::seconds kWriteRecoveryQuiet{1};

constexpr std::string_view kConsoleDropped = "Console output was not read: lines were dropped";

std::string_view LevelUpper(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string_view LevelLower(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

std::string_view LevelColour(Level level) {
  switch (level) {
    case Level::kDebug:
      return "[35m";
    case Level::kInfo:
      return "[34m";
    case Level::kWarn:
      return "[33m";
    case Level::kError:
      return "[31m";
  }
  return "[34m";
}

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime ToLocal(Clock::time_point ts) {
  auto since = ts.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalTime lt;
  lt.nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  localtime_r(&t, &lt.tm);
  return lt;
}

void AppendDateTime(std::string& out, const std::tm& tm) {
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Zone offset as "+hhmm" (console) or "+hh:mm" (RFC 3339), "Z" for UTC.
void AppendZone(std::string& out, const std::tm& tm, bool colon) {
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{}{:02d}{}{:02d}", sign, off / 3600, colon ? ":" : "",
                 (off % 3600) / 60);
}

// The local calendar time of one second, as the records show it. Converting and formatting it
// costs more than the rest of a record, and records come many to the second, so the last
// second's text is kept for all threads.
struct SecondText {
  std::time_t secs = -1;
  // The zone that the C library had set up (tzset) when the text was made: a change of zone
  // within the second must not keep the old offset.
  long zone_offset = 0;
  const char* zone_name = nullptr;
  std::tm tm{};
  std::string date_time;  // "2006-01-02T15:04:05"
};

// Appends the date and time to the second and gives the calendar fields (for the zone).
std::tm AppendLocalSecond(std::string& out, Clock::time_point ts) {
  static std::mutex mu;
  static SecondText* last = new SecondText();  // never destroyed: tasks log until exit
  const auto secs = std::chrono::floor<std::chrono::seconds>(ts.time_since_epoch());
  const auto t = static_cast<std::time_t>(secs.count());
  std::lock_guard lock(mu);
  if (last->secs != t || last->zone_offset != ::timezone || last->zone_name != ::tzname[0]) {
    localtime_r(&t, &last->tm);
    last->secs = t;
    last->zone_offset = ::timezone;
    last->zone_name = ::tzname[0];
    last->date_time.clear();
    AppendDateTime(last->date_time, last->tm);
  }
  out += last->date_time;
  return last->tm;
}

std::string ConsoleTime(Clock::time_point ts) {
  std::string out;
  const std::tm tm = AppendLocalSecond(out, ts);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          ts - std::chrono::floor<std::chrono::seconds>(ts))
                          .count();
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  AppendZone(out, tm, false);
  return out;
}

std::string Rfc3339Time(Clock::time_point ts) {
  std::string out;
  const std::tm tm = AppendLocalSecond(out, ts);
  AppendZone(out, tm, true);
  return out;
}

// The time as the write-error line shows it: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string ErrorLineTime(Clock::time_point ts) {
  LocalTime lt = ToLocal(ts);
  long off = lt.tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::string frac;
  if (lt.nanos != 0) {
    frac = fmt::format(".{:09d}", lt.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {}{:02d}{:02d} {}",
                     lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour,
                     lt.tm.tm_min, lt.tm.tm_sec, frac, sign, off / 3600, (off % 3600) / 60,
                     lt.tm.tm_zone ? lt.tm.tm_zone : "");
}

void AppendField(std::string& out, const Field& f, Encoding enc) {
  switch (f.kind) {
    case Field::Kind::kString:
      AppendJsonString(out, f.text);
      break;
    case Field::Kind::kInt:
      out += std::to_string(f.i);
      break;
    case Field::Kind::kUint:
      out += std::to_string(f.u);
      break;
    case Field::Kind::kBool:
      out += f.b ? "true" : "false";
      break;
    case Field::Kind::kDuration:
      out += FormatSeconds(std::chrono::nanoseconds(f.i));
      break;
    case Field::Kind::kTime:
      AppendJsonString(out, enc == Encoding::kConsole ? ConsoleTime(f.t) : Rfc3339Time(f.t));
      break;
    case Field::Kind::kStrings: {
      out += '[';
      for (size_t i = 0; i < f.list.size(); ++i) {
        if (i > 0) out += enc == Encoding::kConsole ? ", " : ",";
        AppendJsonString(out, f.list[i]);
      }
      out += ']';
      break;
    }
    case Field::Kind::kAny:
      if (f.b) {
        out += f.text;
      } else {
        AppendJsonString(out, f.text);
      }
      break;
    case Field::Kind::kSkip:
      break;
  }
}

// Appends the fields as `"k": v, "k2": v2` (console) or `"k":v,"k2":v2` (JSON); returns whether
// any field was written.
bool AppendFields(std::string& out, const std::vector<Field>& fields, Encoding enc, bool first) {
  bool wrote = false;
  for (const Field& f : fields) {
    if (f.kind == Field::Kind::kSkip) continue;
    if (!first) out += enc == Encoding::kConsole ? ", " : ",";
    first = false;
    AppendJsonString(out, f.key);
    out += enc == Encoding::kConsole ? ": " : ":";
    AppendField(out, f, enc);
    wrote = true;
  }
  return wrote;
}

class FdOutputImpl : public Output {
 public:
  FdOutputImpl(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdOutputImpl() override {
    if (owned_) ::close(fd_);
  }
  Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    std::string joined;
    std::string_view rest = record;
    const size_t lead = cut_ ? 1 : 0;
    if (cut_) {
      joined.reserve(record.size() + 1);
      joined.append("\n").append(record);
      rest = joined;
    }
    size_t done = 0;
    while (done < rest.size()) {
      ssize_t n = ::write(fd_, rest.data() + done, rest.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        if (done >= lead) {
          cut_ = false;
          EndCutRecord(done - lead);
        }
        return Fail(fmt::format("write: {}", ErrnoText(err)));
      }
      done += static_cast<size_t>(n);
    }
    cut_ = false;
    return {};
  }
  void Sync(std::chrono::steady_clock::time_point) override {
    if (owned_) ::fsync(fd_);
  }

 private:
  // The first `written` bytes of a record reached the descriptor and the rest did not (a disk
  // that filled up in between). In a file of our own the piece is cut off again: the file ends
  // after its last whole record, every line of it stays a record, and the size given back is
  // what a later record may use. Elsewhere (a console, a file that will not shrink) the next
  // record starts with a line feed: the piece stays a line of its own, never glued to a record.
  void EndCutRecord(size_t written) {
    if (written == 0) return;
    if (owned_) {
      // With O_APPEND the offset is the end of what this write added, and this lock keeps the
      // program's other records out of the file meanwhile.
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end >= static_cast<off_t>(written) &&
          ::ftruncate(fd_, end - static_cast<off_t>(written)) == 0) {
        return;
      }
    }
    cut_ = true;
  }

  std::mutex mu_;  // keeps records of concurrent tasks whole
  int fd_;
  bool owned_;
  bool cut_ = false;  // guarded by mu_: the last record was cut short and is still there
};

// A logger whose standard output, and whose reports of failed writes on standard error, go
// through a ConsoleOutput each, wired to report what they lose: lines a console missed, once it
// reads again (a record through the logger, so the log file has it too), and the first failed
// write of standard output on standard error. Standard error has nowhere to report its own
// failures: they are only counted.
LoggerPtr WithConsoles(std::vector<SinkConfig> sinks, std::size_t buffer_bytes) {
  if (buffer_bytes == 0) buffer_bytes = kConsoleBufferBytes;
  auto out =
      std::make_shared<ConsoleOutput>("stdout", FdOutput(STDOUT_FILENO, false), buffer_bytes);
  auto err =
      std::make_shared<ConsoleOutput>("stderr", FdOutput(STDERR_FILENO, false), buffer_bytes);
  sinks.front().output = out;
  auto logger = std::make_shared<Logger>(std::move(sinks), err);
  const std::weak_ptr<Logger> weak = logger;
  for (ConsoleOutput* console : {out.get(), err.get()}) {
    console->OnDrained([weak, stream = console->name()](uint64_t dropped) {
      if (LoggerPtr l = weak.lock()) {
        l->Warn(kConsoleDropped, {String("stream", stream), Uint("dropped_lines", dropped)});
      }
    });
  }
  out->OnFailure([to = std::weak_ptr<Output>(err)](const Error& error) {
    if (std::shared_ptr<Output> e = to.lock()) {
      (void)e->Write(
          fmt::format("{} write error: {}\n", ErrorLineTime(Clock::now()), error.message()));
    }
  });
  return logger;
}

Field Make(std::string key, Field::Kind kind) {
  Field f;
  f.key = std::move(key);
  f.kind = kind;
  return f;
}

}  // namespace

Field String(std::string key, std::string_view value) {
  Field f = Make(std::move(key), Field::Kind::kString);
  f.text.assign(value);
  return f;
}
Field Int(std::string key, int64_t value) {
  Field f = Make(std::move(key), Field::Kind::kInt);
  f.i = value;
  return f;
}
Field Uint(std::string key, uint64_t value) {
  Field f = Make(std::move(key), Field::Kind::kUint);
  f.u = value;
  return f;
}
Field Bool(std::string key, bool value) {
  Field f = Make(std::move(key), Field::Kind::kBool);
  f.b = value;
  return f;
}
Field Duration(std::string key, std::chrono::nanoseconds value) {
  Field f = Make(std::move(key), Field::Kind::kDuration);
  f.i = value.count();
  return f;
}
Field Time(std::string key, std::chrono::system_clock::time_point value) {
  Field f = Make(std::move(key), Field::Kind::kTime);
  f.t = value;
  return f;
}
Field Strings(std::string key, std::vector<std::string> value) {
  Field f = Make(std::move(key), Field::Kind::kStrings);
  f.list = std::move(value);
  return f;
}
Field Bytes(std::string key, std::string_view value) { return String(std::move(key), value); }
Field Err(const Error& error, std::string key) { return String(std::move(key), error.message()); }
Field Err(const Error* error, std::string key) {
  if (error == nullptr) return Make(std::move(key), Field::Kind::kSkip);
  return Err(*error, std::move(key));
}
Field Panic(std::string_view what) { return String("panic", what); }
Field Json(std::string key, std::string json) {
  Field f = Make(std::move(key), Field::Kind::kAny);
  f.text = std::move(json);
  f.b = true;
  return f;
}

std::shared_ptr<Output> FdOutput(int fd, bool owned) {
  return std::make_shared<FdOutputImpl>(fd, owned);
}

Status MemoryOutput::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  text_.append(record);
  return {};
}

std::string MemoryOutput::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> MemoryOutput::Lines() const {
  std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Most text needs no escaping: take it in runs rather than byte by byte.
    size_t plain = i;
    while (plain < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(text.substr(i));
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u00{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string FormatSeconds(std::chrono::nanoseconds d) {
  // Exact decimal arithmetic on the nanosecond count: going through a double would round
  // long durations (beyond about 104 days) to a neighbouring value.
  int64_t n = d.count();
  uint64_t magnitude = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  out += std::to_string(magnitude / 1'000'000'000);
  uint64_t frac = magnitude % 1'000'000'000;
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

std::string CallerOf(const SourceLocation& loc) {
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line_number());
}

std::string EncodeConsole(Level level, Clock::time_point ts, std::string_view msg,
                          const std::vector<Field>& fields) {
  std::string out = ConsoleTime(ts);
  out += '\t';
  out.append(kEsc).append(LevelColour(level)).append(LevelUpper(level));
  out.append(kEsc).append("[0m");
  out += '\t';
  out.append(msg);
  std::string obj = "{";
  if (AppendFields(obj, fields, Encoding::kConsole, true)) {
    obj += '}';
    out += '\t';
    out += obj;
  }
  out += '\n';
  return out;
}

std::string EncodeJson(Level level, Clock::time_point ts, std::string_view caller,
                       std::string_view msg, const std::vector<Field>& fields) {
  std::string out = "{\"level\":";
  AppendJsonString(out, LevelLower(level));
  out += ",\"ts\":";
  AppendJsonString(out, Rfc3339Time(ts));
  if (!caller.empty()) {
    out += ",\"caller\":";
    AppendJsonString(out, caller);
  }
  out += ",\"msg\":";
  AppendJsonString(out, msg);
  AppendFields(out, fields, Encoding::kJson, false);
  out += "}\n";
  return out;
}

Logger::Logger(std::vector<SinkConfig> sinks, std::shared_ptr<Output> errors)
    : sinks_(std::move(sinks)),
      errors_(errors ? std::move(errors) : FdOutput(STDERR_FILENO, false)),
      write_states_(std::make_unique<WriteState[]>(sinks_.size())) {}

bool Logger::Enabled(Level level) const {
  for (const SinkConfig& s : sinks_) {
    if (level >= s.min_level) return true;
  }
  return false;
}

Field Detail(Field field) {
  field.detail = true;
  return field;
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Field>& all_fields,
                 const SourceLocation& loc) {
  Clock::time_point ts = Clock::now();
  const bool has_detail =
      std::any_of(all_fields.begin(), all_fields.end(), [](const Field& f) { return f.detail; });
  std::vector<Field> plain;
  if (has_detail) {
    std::copy_if(all_fields.begin(), all_fields.end(), std::back_inserter(plain),
                 [](const Field& f) { return !f.detail; });
  }
  for (size_t i = 0; i < sinks_.size(); ++i) {
    const SinkConfig& s = sinks_[i];
    if (level < s.min_level) continue;
    const std::vector<Field>& fields =
        has_detail && s.min_level > Level::kDebug ? plain : all_fields;
    std::string record =
        s.encoding == Encoding::kConsole
            ? EncodeConsole(level, ts, msg, fields)
            : EncodeJson(level, ts, s.with_caller ? CallerOf(loc) : "", msg, fields);
    // The state is noted after the write, not across it: an output keeps its own order, and
    // one that waits (a test's) must not hold up the writes of other tasks.
    const Status st = s.output->Write(record);
    WriteState& w = write_states_[i];
    if (st && !w.failing.load(std::memory_order_relaxed)) continue;  // the usual case, lock-free
    std::string report;
    {
      std::lock_guard lock(w.mu);
      const auto now = std::chrono::steady_clock::now();
      if (!st) {
        if (!w.failing.load(std::memory_order_relaxed)) {
          report = fmt::format("{} write error: {}\n", ErrorLineTime(ts), st.error().message());
          w.failing.store(true, std::memory_order_relaxed);
          w.shortest_lost = record.size();
        }
        ++w.lost;
        w.shortest_lost = std::min(w.shortest_lost, record.size());
        w.last_failed = now;
      } else if (w.failing.load(std::memory_order_relaxed) && record.size() >= w.shortest_lost &&
                 now - w.last_failed >= kWriteRecoveryQuiet) {
        report = fmt::format("{} write recovered: {} records lost\n", ErrorLineTime(ts), w.lost);
        w.failing.store(false, std::memory_order_relaxed);
        w.lost = 0;
      }
    }
    if (!report.empty()) (void)errors_->Write(report);
  }
}

void Logger::Sync() {
  const auto deadline = std::chrono::steady_clock::now() + kConsoleFlushBound;
  for (const SinkConfig& s : sinks_) s.output->Sync(deadline);
  errors_->Sync(deadline);
}

LoggerPtr NewConsoleLogger(bool debug, std::size_t console_buffer_bytes) {
  return WithConsoles({{nullptr, Encoding::kConsole, debug ? Level::kDebug : Level::kInfo, false}},
                      console_buffer_bytes);
}

Result<LoggerPtr> NewMultiLogger(const std::string& filename, bool console_debug, bool file_debug,
                                 std::size_t console_buffer_bytes) {
  // Never through a symbolic link: whoever could plant one would choose the file that the
  // records, remote input among them, are appended to.
  Result<int> opened = sys::OpenAppend(filename, 0644);
  if (!opened) return Fail(std::move(opened).error());
  const int fd = *opened;
  return WithConsoles(
      {{nullptr, Encoding::kConsole, console_debug ? Level::kDebug : Level::kInfo, true},
       {FdOutput(fd, true), Encoding::kJson, file_debug ? Level::kDebug : Level::kInfo, true}},
      console_buffer_bytes);
}

LoggerPtr NewNopLogger() { return std::make_shared<Logger>(std::vector<SinkConfig>{}); }

}  // namespace velthorin::logging

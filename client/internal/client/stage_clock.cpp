#include "client/internal/client/stage_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace velthorin::client {
namespace {

// Opened once; -1 when the variable is unset or the file cannot be opened.
int TimingsFd() {
  static const int fd = [] {
    const char* path = std::getenv("VELTHORIN_BENCH_TIMINGS");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }();
  return fd;
}

}  // namespace

bool StageClock::Enabled() { return TimingsFd() >= 0; }

void StageClock::Write(std::string_view connection_id) const {
  if (!Enabled()) return;
  std::string line(connection_id);
  for (const Clock::time_point& at : at_) {
    if (at == Clock::time_point{}) return;
    fmt::format_to(std::back_inserter(line), " {}",
                   std::chrono::duration_cast<std::chrono::microseconds>(at - arrived_).count());
  }
  line += '\n';
  // One write to a file opened for appending: lines of concurrent connections do not mix.
  (void)!::write(TimingsFd(), line.data(), line.size());
}

}  // namespace velthorin::client

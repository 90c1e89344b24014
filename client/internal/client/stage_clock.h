#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace velthorin::client {

// Where a new proxied connection's time goes inside this client, for the benchmark. With the
// environment variable VELTHORIN_BENCH_TIMINGS naming a file, each connection that reached its
// reply appends one line to it:
//
//   <connection id> <OPEN sent> <first DATA in> <destination dialled> <reply sent>
//
// each in microseconds since the client received the server's open_proxy. "First DATA in" is when
// the first bytes were complete: their last DATA frame, when they came in more than one. The
// client's own share is the last figure less the wait for them (the second less the first),
// which is the server's and the network's. Without the variable nothing is measured or written.
class StageClock {
 public:
  enum Stage { kOpenSent, kFirstData, kDialled, kReplySent, kStages };

  using Clock = std::chrono::steady_clock;
  explicit StageClock(Clock::time_point arrived) : arrived_(arrived) {}

  static bool Enabled();
  void Mark(Stage stage) {
    if (Enabled()) at_[stage] = Clock::now();
  }
  // Appends the line once every stage has been marked.
  void Write(std::string_view connection_id) const;

 private:
  Clock::time_point arrived_;
  Clock::time_point at_[kStages] = {};
};

}  // namespace velthorin::client

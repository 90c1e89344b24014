#pragma once

// How many proxied connections may be in flight at once. Every connection holds two threads, a
// socket and a stream, so without a bound a burst of pushes grows the process until the kernel
// (or a container's memory limit) kills it, taking every other connection and the tunnel along.
// Over the bound, a push is refused with an ERROR frame instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"

namespace velthorin::client {

// What one connection costs, as a memory control group charges it (process and kernel): its two
// threads, its destination socket, its stream and its relay. Measured with the client alone in a
// memory group and connections through the development server: 112 KiB for one held open
// without traffic (62 KiB of it resident in the process), 384-403 KiB for one that downloads at
// full speed (its relay buffer and the stream's messages filled). The bound takes the busy
// figure, so that connections that all carry data at once still fit.
inline constexpr uint64_t kMemoryPerConnection = 400 * 1024;
// The process at rest (libraries, gRPC, the logger: about 25 MiB resident), with room to spare.
inline constexpr uint64_t kMemoryAtRest = 32ull << 20;
// The destination's socket and the event that ends the relay; the stream shares the one
// connection to the tunnel server.
inline constexpr uint64_t kDescriptorsPerConnection = 2;
// Left for everything else: the log file, the status endpoint, gRPC's own, name resolution.
inline constexpr uint64_t kDescriptorsAtRest = 64;
// The largest value that --max-connections takes: far beyond what the threads of any machine
// allow, and small enough that no count of connections overflows.
inline constexpr int64_t kMaxConnectionsCeiling = 1'000'000;

// A refusal is a call of its own to the server, OPEN then ERROR, for about a round trip; no
// thread. At most this many calls run at once (a few KiB each) ...
inline constexpr int64_t kMaxRefusalCalls = 256;
// ... and a burst waits for them in a queue of this many (a connection id each). Beyond it, a push
// is dropped unanswered and the server gives up on it by itself: refusing is never what
// exhausts the process.
inline constexpr int64_t kMaxRefusalsWaiting = 4096;
// A refused call that the server does not end is cut off after this long.
inline constexpr std::chrono::seconds kRefusalDeadline{5};
// Refusals are logged at most this often, each record with the number refused since the last
// one: a flood of pushes must not become a flood of log records.
inline constexpr std::chrono::seconds kRefusalLogPeriod{10};

// The bound for a process that may have `open_files` descriptors and `memory_bytes` of memory:
// the lower of what each allows, and at least 1.
int64_t DefaultMaxConnections(uint64_t open_files, uint64_t memory_bytes);

// The value of --max-connections: a whole number from 1 to kMaxConnectionsCeiling. Errors:
// "invalid max-connections \"...\": ...".
Result<int64_t> ParseMaxConnections(std::string_view text);

// The text of the ERROR frame that refuses a push: "too many connections in flight: <max>
// (max-connections)".
std::string OverBoundText(int64_t max);

// The connections in flight and the refusals in flight of a process. All tunnel clients of a run
// share one: a full reconnection makes a new client while the old one's connections end, and
// together they must stay within the bound. Every method is safe from any thread.
class ConnectionBound {
 public:
  static constexpr int64_t kUnbounded = INT64_MAX;

  // One connection's place, given back when it is destroyed.
  class Place {
   public:
    Place(Place&& other) noexcept : bound_(std::move(other.bound_)) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class ConnectionBound;
    explicit Place(std::shared_ptr<ConnectionBound> bound) : bound_(std::move(bound)) {}
    std::shared_ptr<ConnectionBound> bound_;
  };

  explicit ConnectionBound(int64_t max = kUnbounded) : max_(max) {}

  void SetMax(int64_t max) { max_.store(max, std::memory_order_relaxed); }
  int64_t max() const { return max_.load(std::memory_order_relaxed); }
  int64_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

  // A place for one more connection, or nothing when max() are in flight.
  static std::optional<Place> TryTake(const std::shared_ptr<ConnectionBound>& bound);

  // A place for one more refusal, waiting or in flight (kMaxRefusalsWaiting at most), given back
  // by EndRefusal.
  bool TryBeginRefusal();
  void EndRefusal();
  int64_t refusals_in_flight() const { return refusals_.load(std::memory_order_relaxed); }

  // Counts one refusal. Returns the number of refusals to report when a log record is due at
  // `now` (the first refusal, then at most one record per kRefusalLogPeriod), 0 otherwise.
  uint64_t NoteRefusal(std::chrono::steady_clock::time_point now);

 private:
  std::atomic<int64_t> max_;
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> refusals_{0};
  std::atomic<uint64_t> unreported_{0};
  std::atomic<std::chrono::steady_clock::rep> next_record_{
      std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
};

// The process's bound: unbounded until start-up sets it.
const std::shared_ptr<ConnectionBound>& ProcessConnectionBound();

}  // namespace velthorin::client

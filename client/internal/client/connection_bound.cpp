/*
 * Sizes the process-wide cap on proxied connections and keeps its counters without locks. TryTake
 * and TryBeginRefusal use compare-exchange loops that increment only while under their limit; a
 * Place gives its slot back when destroyed, and EndRefusal gives back a refusal slot. NoteRefusal
 * counts every refusal but lets a single caller per log period collect the total, by moving
 * next_record_ forward.
 */
#include "client/internal/client/connection_bound.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace velthorin::client {

int64_t DefaultMaxConnections(uint64_t open_files, uint64_t memory_bytes) {
  // Example: 1024 descriptors give (1024 - 64) / 2 = 480; below the 64 at rest this is 0.
  const uint64_t by_files = open_files > kDescriptorsAtRest
                                ? (open_files - kDescriptorsAtRest) / kDescriptorsPerConnection
                                : 0;
  const uint64_t by_memory =
      memory_bytes > kMemoryAtRest ? (memory_bytes - kMemoryAtRest) / kMemoryPerConnection : 0;
  const uint64_t n = std::min({by_files, by_memory, static_cast<uint64_t>(kMaxConnectionsCeiling)});
  // Both limits at zero still allow one connection.
  return std::max<int64_t>(1, static_cast<int64_t>(n));
}

Result<int64_t> ParseMaxConnections(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check rejects trailing text such as "5 " or "5k"; from_chars takes no leading space or
  // '+', and reports an out-of-range value as an error.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 ||
      n > kMaxConnectionsCeiling) {
    return Fail(Errorf("invalid max-connections {}: it must be a whole number from 1 to {}",
                       Quote(text), kMaxConnectionsCeiling));
  }
  return n;
}

std::string OverBoundText(int64_t max) {
  return fmt::format("too many connections in flight: {} (max-connections)", max);
}

ConnectionBound::Place::~Place() {
  // A moved-from Place has no bound, so each place is given back exactly once.
  if (bound_) bound_->in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<ConnectionBound::Place> ConnectionBound::TryTake(
    const std::shared_ptr<ConnectionBound>& bound) {
  int64_t n = bound->in_flight_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads n, so the limit is checked again against the current count;
    // lowering max only refuses new places.
    if (n >= bound->max()) return std::nullopt;
  } while (!bound->in_flight_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return Place(bound);
}

bool ConnectionBound::TryBeginRefusal() {
  int64_t n = refusals_.load(std::memory_order_relaxed);
  do {
    if (n >= kMaxRefusalsWaiting) return false;
  } while (!refusals_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void ConnectionBound::EndRefusal() { refusals_.fetch_sub(1, std::memory_order_relaxed); }

uint64_t ConnectionBound::NoteRefusal(std::chrono::steady_clock::time_point now) {
  unreported_.fetch_add(1, std::memory_order_relaxed);
  const auto at = now.time_since_epoch().count();
  auto due = next_record_.load(std::memory_order_relaxed);
  // next_record_ starts at the clock's minimum, so the first refusal is always due.
  if (at < due) return 0;
  const auto next =
      (now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRefusalLogPeriod))
          .time_since_epoch()
          .count();
  // Of refusals at the same moment, one takes the record and reports them all.
  if (!next_record_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return 0;
  // Takes the whole count, this refusal included, and starts it again from zero.
  return unreported_.exchange(0, std::memory_order_relaxed);
}

const std::shared_ptr<ConnectionBound>& ProcessConnectionBound() {
  // Never destroyed: connections may still end while the process exits.
  static auto* bound = new std::shared_ptr<ConnectionBound>(std::make_shared<ConnectionBound>());
  return *bound;
}

}  // namespace velthorin::client

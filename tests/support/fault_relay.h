#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/result.h"

// A TCP relay for fault tests: it listens on a free loopback port, and forwards each accepted
// connection to a fixed target, while the test injects the faults of a bad network at run time:
// a stall after accepting, a pause of every connection, a reset mid-stream, a bandwidth cap,
// added latency, and one direction dropped. The kernel here has no queueing discipline that could
// add latency or loss, so they come from this relay.
//
// Each connection has one thread that moves both directions with non-blocking sockets; at most
// the queue size (kQueueBytes unless given) waits in the relay per direction, so a slow side
// pushes back on the other as a real network does. A delaying link must hold what the sender
// sends during the delay: a queue smaller than bandwidth times latency caps the bandwidth. Every
// setting is read again at least every few milliseconds, so a change takes effect on open
// connections too.
namespace velthorin::testing {

class FaultRelay {
 public:
  enum class Direction { kUp, kDown };  // up: from the accepted side to the target

  // Bytes that wait in the relay per direction of a connection, at most, unless Start is given
  // another size.
  static constexpr std::size_t kQueueBytes = 256 * 1024;

  // Listens on 127.0.0.1 (a free port) and forwards to `host`:`port`; at most `queue_bytes`
  // wait per direction of a connection.
  static Result<std::unique_ptr<FaultRelay>> Start(const std::string& host, int port,
                                                   std::size_t queue_bytes = kQueueBytes);
  ~FaultRelay();  // closes the listener and every connection, and waits for their threads
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // New connections are accepted and then left alone (nothing read, nothing forwarded, no
  // connection to the target) until the stall ends; connections already stalled then go on.
  void SetStallAfterAccept(bool on) { stall_.store(on); }
  // Open and new connections neither read nor write while paused: both peers hear nothing, and
  // what they send waits in socket buffers.
  void SetPaused(bool on) { paused_.store(on); }
  // What arrives in `d` is read and thrown away.
  void SetDropped(Direction d, bool on) { (d == Direction::kUp ? drop_up_ : drop_down_).store(on); }
  // Each direction of each connection carries at most this many bytes a second; 0: no cap.
  void SetBandwidth(uint64_t bytes_per_second) { bandwidth_.store(bytes_per_second); }
  // What is read is written this much later (both directions).
  void SetLatency(std::chrono::milliseconds d) { latency_ms_.store(d.count()); }
  // A connection is reset (RST to both peers) once it has carried this many bytes downwards; 0:
  // never. Applies to open connections too.
  void SetResetAfterDown(uint64_t bytes) { reset_after_down_.store(bytes); }
  // Resets every open connection now.
  void ResetAll() { reset_epoch_.fetch_add(1); }

  uint64_t accepted() const { return accepted_.load(); }
  int open_connections() const { return open_.load(); }
  uint64_t resets() const { return resets_.load(); }

  struct Conn;

 private:
  FaultRelay() = default;
  void AcceptLoop();
  void Serve(int client_fd);

  std::string host_;
  int target_port_ = 0;
  std::size_t queue_bytes_ = kQueueBytes;
  int port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};  // written once to wake every loop on destruction
  std::atomic<bool> stopping_{false};

  std::atomic<bool> stall_{false}, paused_{false}, drop_up_{false}, drop_down_{false};
  std::atomic<uint64_t> bandwidth_{0}, reset_after_down_{0};
  std::atomic<int64_t> latency_ms_{0};
  std::atomic<uint64_t> reset_epoch_{0};

  std::atomic<uint64_t> accepted_{0}, resets_{0};
  std::atomic<int> open_{0};

  struct Threads;
  std::unique_ptr<Threads> threads_;
};

}  // namespace velthorin::testing

#include "tests/support/fault_relay.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/net/net.h"

namespace velthorin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 256 * 1024;
// Reads of one direction per round at most, so that the other direction gets its turn.
constexpr int kReadsPerRound = 8;
// Buffers kept for reuse per direction.
constexpr std::size_t kSpareBuffers = 16;
// The longest a loop waits before it looks at the settings again.
constexpr auto kRecheck = 10ms;
constexpr auto kDialLimit = 5s;

// Closes with a reset instead of an orderly end.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

struct Chunk {
  Clock::time_point due;
  std::unique_ptr<char[]> data;  // kReadChunk bytes, the first `size` of them read
  std::size_t size = 0;
  std::size_t off = 0;
};

// One direction of a connection.
struct Flow {
  int src = -1, dst = -1;
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  bool src_eof = false;
  bool dst_shut = false;
  uint64_t carried = 0;
  // Token bucket of the bandwidth cap.
  double allowance = 0;
  Clock::time_point refilled = Clock::now();
  // Buffers of chunks already written, for the next reads: a new buffer of this size costs an
  // allocation and fresh pages, which at loopback speeds cost more than the copies themselves.
  std::vector<std::unique_ptr<char[]>> spare;

  std::unique_ptr<char[]> Buffer() {
    if (spare.empty()) return std::make_unique_for_overwrite<char[]>(kReadChunk);
    auto b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void Recycle(std::unique_ptr<char[]> b) {
    if (spare.size() < kSpareBuffers) spare.push_back(std::move(b));
  }
};

}  // namespace

struct FaultRelay::Threads {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // guarded by mu
  std::thread acceptor;
  net::Signal stop;
};

Result<std::unique_ptr<FaultRelay>> FaultRelay::Start(const std::string& host, int port,
                                                      std::size_t queue_bytes) {
  auto listener = net::ListenTcp("127.0.0.1", 0);
  if (!listener) return Fail(std::move(listener).error());
  std::unique_ptr<FaultRelay> r(new FaultRelay());
  r->host_ = host;
  r->target_port_ = port;
  r->queue_bytes_ = std::max<std::size_t>(queue_bytes, 1);
  r->port_ = listener->port;
  r->listen_fd_ = listener->fd.release();
  r->threads_ = std::make_unique<Threads>();
  if (!r->threads_->stop.valid()) return Fail(Error("no descriptor for the relay's stop signal"));
  r->threads_->acceptor = std::thread([relay = r.get()] { relay->AcceptLoop(); });
  return r;
}

FaultRelay::~FaultRelay() {
  stopping_.store(true);
  threads_->stop.Raise();
  if (threads_->acceptor.joinable()) threads_->acceptor.join();
  ::close(listen_fd_);
  std::unique_lock lock(threads_->mu);
  threads_->cv.wait(lock, [&] { return threads_->running == 0; });
}

void FaultRelay::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {threads_->stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_.load()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    {
      std::lock_guard lock(threads_->mu);
      ++threads_->running;
    }
    // Detached: a long soak accepts thousands of connections, and each thread ends by itself;
    // the destructor waits for the count to reach zero.
    std::thread([this, fd] {
      Serve(fd);
      std::lock_guard lock(threads_->mu);
      if (--threads_->running == 0) threads_->cv.notify_all();
    }).detach();
  }
}

void FaultRelay::Serve(int client_fd) {
  // Taken before the connection counts as open: whoever sees it open and then resets all
  // connections must reach it.
  const uint64_t epoch = reset_epoch_.load();
  open_.fetch_add(1);
  struct Open {
    std::atomic<int>& n;
    ~Open() { n.fetch_sub(1); }
  } open{open_};
  const int stop_fd = threads_->stop.fd();
  auto wait = [&](std::chrono::milliseconds d) {
    pollfd p{stop_fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
  };
  while (stall_.load() && !stopping_.load()) wait(kRecheck);
  if (stopping_.load()) {
    ::close(client_fd);
    return;
  }
  auto target = net::DialTcp(host_ + ":" + std::to_string(target_port_),
                             {.timeout = kDialLimit, .cancel = {threads_->stop.AsCancel()}});
  if (!target) {
    Reset(client_fd);
    return;
  }
  const int target_fd = target->release();
  // The relay writes what is due at once, as a link delivers it: Nagle's wait for an
  // acknowledgement would add a delay of the relay's own to small writes.
  for (int fd : {client_fd, target_fd}) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  Flow up, down;
  up.src = down.dst = client_fd;
  up.dst = down.src = target_fd;
  bool reset = false;

  for (;;) {
    if (stopping_.load()) break;
    const uint64_t reset_after = reset_after_down_.load();
    if (reset_epoch_.load() != epoch || (reset_after > 0 && down.carried >= reset_after)) {
      reset = true;
      break;
    }
    if (up.dst_shut && down.dst_shut) break;
    if (paused_.load()) {
      wait(kRecheck);
      continue;
    }
    const auto now = Clock::now();
    const uint64_t bandwidth = bandwidth_.load();
    const auto latency = std::chrono::milliseconds(latency_ms_.load());
    // To the nanosecond: a delay rounded up to whole milliseconds at every hop would add a
    // millisecond of the relay's own to each.
    std::chrono::nanoseconds timeout = kRecheck;

    // What each flow wants this round: to read, when it has room; to write, when its head is due
    // and the cap allows.
    auto plan = [&](Flow& f, short& src_events, short& dst_events) {
      if (!f.src_eof && f.queued < queue_bytes_) src_events |= POLLIN;
      if (bandwidth > 0) {
        const double seconds = std::chrono::duration<double>(now - f.refilled).count();
        // At most a twentieth of a second's worth in a burst.
        f.allowance = std::min(f.allowance + seconds * static_cast<double>(bandwidth),
                               std::max(static_cast<double>(bandwidth) / 20, 1.0));
        f.refilled = now;
      }
      if (f.queue.empty()) return;
      if (f.queue.front().due > now) {
        timeout = std::min(timeout, std::chrono::nanoseconds(f.queue.front().due - now));
      } else if (bandwidth > 0 && f.allowance < 1) {
        timeout = std::min<std::chrono::nanoseconds>(timeout, 1ms);
      } else {
        dst_events |= POLLOUT;
      }
    };
    short client_events = 0, target_events = 0;
    plan(up, client_events, target_events);
    plan(down, target_events, client_events);

    pollfd fds[3] = {
        {client_fd, client_events, 0}, {target_fd, target_events, 0}, {stop_fd, POLLIN, 0}};
    const timespec limit{static_cast<time_t>(timeout.count() / 1'000'000'000),
                         static_cast<long>(timeout.count() % 1'000'000'000)};
    if (::ppoll(fds, 3, &limit, nullptr) < 0 && errno != EINTR) break;
    bool progress = false;

    // Reads, then writes, of one flow; false when a peer failed (the connection is then reset).
    // Writing stops once the flow has carried `stop_at` bytes (0: no stop), for the reset after
    // a number of bytes.
    auto move = [&](Flow& f, short src_revents, short dst_revents, bool dropped, uint64_t stop_at) {
      for (int i = 0; i < kReadsPerRound && (src_revents & (POLLIN | POLLHUP | POLLERR)) &&
                      !f.src_eof && f.queued < queue_bytes_;
           ++i) {
        const std::size_t room = std::min(kReadChunk, queue_bytes_ - f.queued);
        auto data = f.Buffer();
        ssize_t n = ::read(f.src, data.get(), room);
        if (n <= 0) {
          f.Recycle(std::move(data));
          if (n == 0) {
            progress = true;
            f.src_eof = true;
          } else if (errno != EAGAIN && errno != EINTR) {
            return false;
          }
          break;
        }
        progress = true;
        const auto got = static_cast<std::size_t>(n);
        if (dropped) {
          f.Recycle(std::move(data));
        } else {
          // Each piece is due by its own arrival: a link delays every byte by the same time.
          f.queue.push_back({Clock::now() + latency, std::move(data), got});
          f.queued += got;
        }
        if (got < room) break;  // nothing more to read now
      }
      if (dst_revents & (POLLOUT | POLLERR)) {
        // Every piece that is due, until the socket or the cap says no.
        while (!f.queue.empty() && f.queue.front().due <= Clock::now() &&
               !(bandwidth > 0 && f.allowance < 1) && !(stop_at > 0 && f.carried >= stop_at)) {
          Chunk& c = f.queue.front();
          std::size_t n = c.size - c.off;
          if (bandwidth > 0) n = std::min(n, static_cast<std::size_t>(f.allowance));
          ssize_t w = ::send(f.dst, c.data.get() + c.off, n, MSG_NOSIGNAL);
          if (w <= 0) {
            if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
            break;
          }
          progress = true;
          const auto sent = static_cast<std::size_t>(w);
          c.off += sent;
          f.queued -= sent;
          f.carried += sent;
          if (bandwidth > 0) f.allowance -= static_cast<double>(sent);
          if (c.off == c.size) {
            f.Recycle(std::move(c.data));
            f.queue.pop_front();
          }
          if (sent < n) break;  // the socket is full
        }
      }
      if (f.src_eof && f.queue.empty() && !f.dst_shut) {
        ::shutdown(f.dst, SHUT_WR);
        f.dst_shut = true;
        progress = true;
      }
      return true;
    };
    if (!move(up, fds[0].revents, fds[1].revents, drop_up_.load(), 0) ||
        !move(down, fds[1].revents, fds[0].revents, drop_down_.load(), reset_after)) {
      reset = true;
      break;
    }
    // A peer that hung up keeps poll() ready while this side does not read it (its queue is
    // full): do not spin on it.
    if (!progress && (fds[0].revents | fds[1].revents) != 0) wait(1ms);
  }
  if (reset) {
    resets_.fetch_add(1);
    Reset(client_fd);
    Reset(target_fd);
  } else {
    ::close(client_fd);
    ::close(target_fd);
  }
}

}  // namespace velthorin::testing

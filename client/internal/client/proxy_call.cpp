#include "client/internal/client/proxy_call.h"

#include <condition_variable>
#include <optional>

#include "client/internal/client/client_impl.h"

namespace velthorin::client {

TunnelClient::ProxyCall::ProxyCall(std::string id, std::chrono::nanoseconds end_wait)
    : id(std::move(id)), end_wait_(end_wait) {}

bool TunnelClient::ProxyCall::Send(const pb::ProxyFrame& frame) {
  std::lock_guard lock(send_mu_);
  return !writes_done_ && stream->Write(frame);
}

bool TunnelClient::ProxyCall::SendLast(const pb::ProxyFrame& frame) {
  std::lock_guard lock(send_mu_);
  if (writes_done_) return false;
  writes_done_ = true;
  return stream->Write(frame, grpc::WriteOptions().set_last_message());
}

bool TunnelClient::ProxyCall::SetDestination(std::shared_ptr<Destination> dest) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      dest_ = std::move(dest);
      return true;
    }
  }
  dest->Abort();
  return false;
}

void TunnelClient::ProxyCall::Cancel() {
  std::shared_ptr<Destination> dest;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    dest = dest_;
  }
  // The destination first: a relay task blocked writing to it, or the handler reading it, waits
  // on its socket, which no stream cancel reaches.
  if (dest) dest->Abort();
  ctx->TryCancel();
}

void TunnelClient::ProxyCall::Ending() {
  std::call_once(timer_once_, [this] {
    const auto due = Reaper::Clock::now() +
                     std::chrono::duration_cast<Reaper::Clock::duration>(kCloseGrace + end_wait_);
    timer_ = Reaper::Get().Arm(due, [weak = weak_from_this()] {
      if (auto call = weak.lock()) call->Cancel();
    });
  });
}

void TunnelClient::ProxyCall::WatchStatus() {
  if (watching_.exchange(true)) return;
  // Without a thread to spare the call goes unwatched: the destination itself, the client's Close
  // and a reconnection still end it.
  (void)tasks::Go(
      "proxy-watch",
      [self = shared_from_this()] {
        if (!self->Finish().ok()) self->Cancel();
      },
      nullptr, kProxyTaskStack);
}

const grpc::Status& TunnelClient::ProxyCall::Finish() {
  // gRPC reports a clean end only once every frame has been read, and a failed call at once, also
  // while another task reads or writes the stream.
  std::call_once(finish_once_, [this] {
    status_ = stream->Finish();
    finished_.store(true);
  });
  return status_;
}

namespace {

// A wait for the rest of the first bytes, shared by the handler and the task that reads for it.
// The task reads one frame at a time and hands it over, and reads the next only when the handler
// asks for it: no frame of the relay is ever taken.
struct RestReader {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<pb::ProxyFrame> frame;  // guarded by mu: read, not yet taken
  bool ended = false;                   // guarded by mu: the stream has ended
  bool next = false;                    // guarded by mu: the handler wants another frame
  bool stop = false;                    // guarded by mu: the handler wants no more
  bool reading = false;                 // guarded by mu: the task is in a read
  bool done = false;                    // guarded by mu: the task has ended
};

}  // namespace

TunnelClient::ProxyCall::Rest TunnelClient::ProxyCall::ReceiveRest(
    protocol::FirstBytes& bytes, std::chrono::nanoseconds wait, pb::ProxyFrame::FrameType* other) {
  auto rr = std::make_shared<RestReader>();
  auto started = tasks::Go(
      "proxy-first-bytes",
      [rr, self = shared_from_this()] {
        std::unique_lock lock(rr->mu);
        bool abandoned = false;
        while (!rr->stop) {
          rr->reading = true;
          lock.unlock();
          pb::ProxyFrame frame;
          const bool read = self->stream->Read(&frame);
          lock.lock();
          rr->reading = false;
          if (rr->stop) {
            // The handler stopped waiting during this read: this task is the stream's reader
            // until End, which waits for it.
            abandoned = true;
            self->left_readable = read;
            break;
          }
          if (!read) {
            rr->ended = true;
            break;
          }
          rr->frame = std::move(frame);
          rr->cv.notify_all();
          rr->cv.wait(lock, [&] { return rr->next || rr->stop; });
          rr->next = false;
        }
        rr->done = true;
        rr->cv.notify_all();
        lock.unlock();
        if (abandoned) self->reader_done.Set();
      },
      nullptr, kProxyTaskStack);
  if (!started) return Rest::kEnded;

  std::unique_lock lock(rr->mu);
  // Every way out, a fault included, stops the task; one in a read is left to End.
  struct Stop {
    TunnelClient::ProxyCall& call;
    RestReader& rr;
    std::unique_lock<std::mutex>& lock;
    ~Stop() {
      if (!lock.owns_lock()) lock.lock();
      rr.stop = true;
      rr.cv.notify_all();
      if (rr.reading) {
        call.relay_started = true;
        return;
      }
      rr.cv.wait(lock, [&] { return rr.done; });
    }
  } stop{*this, *rr, lock};

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  for (;;) {
    if (!rr->cv.wait_until(lock, deadline, [&] { return rr->frame.has_value() || rr->ended; })) {
      return Rest::kTimedOut;
    }
    if (!rr->frame) return Rest::kEnded;
    pb::ProxyFrame frame = std::move(*rr->frame);
    rr->frame.reset();
    switch (frame.type()) {
      case pb::ProxyFrame::DATA:
        bytes.Append(frame.payload());
        if (bytes.Complete()) return Rest::kComplete;
        break;
      case pb::ProxyFrame::CLOSE:
      case pb::ProxyFrame::ERROR:
        *other = frame.type();
        return Rest::kOtherFrame;
      default:
        break;
    }
    rr->next = true;
    rr->cv.notify_all();
  }
}

void TunnelClient::ProxyCall::Drain() {
  pb::ProxyFrame ignored;
  while (stream->Read(&ignored)) {
  }
}

const grpc::Status& TunnelClient::ProxyCall::DrainAndFinish() {
  Drain();
  return Finish();
}

const grpc::Status& TunnelClient::ProxyCall::End() {
  Ending();
  std::shared_ptr<Destination> dest;
  {
    std::lock_guard lock(mu_);
    dest = std::move(dest_);
  }
  if (dest) dest->Close();
  {
    // A call that has already ended (its status is in) takes nothing more.
    std::lock_guard lock(send_mu_);
    if (!writes_done_ && !finished_.load()) {
      writes_done_ = true;
      stream->WritesDone();
    }
  }
  // The server has read every frame once it ends the stream; cancelling before that could drop
  // frames that gRPC has taken but not yet written.
  // The handler drains the stream itself rather than the relay task: one thread instead of two
  // then waits for the server's end, and the relay task's thread is free for the next
  // connection.
  if (relay_started) reader_done.Wait();
  if (!relay_started || left_readable) Drain();
  ctx->TryCancel();
  const grpc::Status& status = Finish();
  Reaper::Get().Disarm(*timer_);
  return status;
}

}  // namespace velthorin::client

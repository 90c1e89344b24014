#include "client/internal/client/refusal.h"

#include <grpcpp/alarm.h>

#include <deque>
#include <mutex>
#include <optional>

#include "client/internal/client/connection_bound.h"

namespace velthorin::client {

namespace lg = velthorin::logging;

namespace {

// A refusal not yet begun: what its call needs, a few dozen bytes.
struct PendingRefusal {
  std::shared_ptr<ConnectionBound> bound;
  std::shared_ptr<Connection> conn;
  std::string tunnel_name, id, text;
};

// One refused connection's call: OPEN, then ERROR together with the half-close, reading (and
// dropping) whatever the server sends until the stream ends, then the call's status.
struct RefusalCall {
  enum Op { kWritten, kRead, kFinished };
  struct Tag {
    RefusalCall* call;
    Op op;
  };

  explicit RefusalCall(PendingRefusal& p) : bound(std::move(p.bound)) {
    open.set_connection_id(p.id);
    open.set_type(pb::ProxyFrame::OPEN);
    error.set_connection_id(p.id);
    error.set_type(pb::ProxyFrame::ERROR);
    error.set_payload(std::move(p.text));
  }

  Tag written{this, kWritten}, read{this, kRead}, finished{this, kFinished};
  const std::shared_ptr<ConnectionBound> bound;
  const std::shared_ptr<grpc::ClientContext> ctx = std::make_shared<grpc::ClientContext>();
  Connection::CallToken token;
  // Lives in the call's arena, so it goes before the context that holds the call.
  std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::ProxyFrame, pb::ProxyFrame>> stream;
  pb::ProxyFrame open, error, in;
  grpc::Status status;
  bool error_sent = false, writing = false, reading = false, finishing = false;
};

// The refusals of the process, on one completion queue of their own, driven by one task that runs
// while any of them waits or is in flight: however many pushes are refused at once, refusing costs
// one thread. The control stream's task queues a refusal and wakes the task with an alarm; every
// gRPC operation of the calls happens on the task (ThreadSanitizer cannot see the completion
// queue's own ordering). gRPC's callback calls would need no task of ours, but their shared queue
// is torn down with the last channel that used it, and a call still on it then brings the process
// down.
class Refusals {
 public:
  static Refusals& Process() {
    static auto* refusals = new Refusals;  // never destroyed: its task may outlive main
    return *refusals;
  }

  // Queues the refusal; false, with nothing queued, when no task can drive the queue.
  bool Queue(PendingRefusal refusal) {
    std::lock_guard lock(mu_);
    if (!queue_) {
      auto queue = std::make_shared<Driven>();
      if (!tasks::Go("refusals", [this, queue] { Pump(*queue); })) return false;
      queue_ = std::move(queue);
    }
    Driven& q = *queue_;
    q.waiting.push_back(std::move(refusal));
    ++q.refusals;
    if (!q.alarm_set) {
      q.alarm.Set(&q.cq, gpr_now(GPR_CLOCK_MONOTONIC), &q.wake);
      q.alarm_set = true;
    }
    return true;
  }

 private:
  // A completion queue with its task, the alarm that wakes the task and the refusals it has.
  struct Driven {
    grpc::CompletionQueue cq;
    grpc::Alarm alarm;
    int wake = 0;  // its address marks the alarm's completions
    // Guarded by Refusals::mu_:
    std::deque<PendingRefusal> waiting;  // not yet begun
    int64_t refusals = 0;                // waiting or in flight
    bool alarm_set = false;
  };

  Refusals() = default;

  void Pump(Driven& q) {
    int64_t calls = 0;  // in flight
    void* tag = nullptr;
    bool ok = false;
    while (q.cq.Next(&tag, &ok)) {
      if (tag == &q.wake) {
        std::lock_guard lock(mu_);
        q.alarm_set = false;
        ShutDownWhenIdle(q);
      } else if (Step(*static_cast<RefusalCall::Tag*>(tag), ok)) {
        --calls;
        Ended(q);
      }
      // Begins the waiting ones while there is room.
      while (calls < kMaxRefusalCalls) {
        std::optional<PendingRefusal> next;
        {
          std::lock_guard lock(mu_);
          if (q.waiting.empty()) break;
          next = std::move(q.waiting.front());
          q.waiting.pop_front();
        }
        if (Begin(*next, q.cq)) {
          ++calls;
        } else {
          Ended(q);
        }
      }
    }
  }

  // Begins the call of a waiting refusal; false when its connection has closed meanwhile.
  static bool Begin(PendingRefusal& p, grpc::CompletionQueue& cq) {
    auto call = std::make_unique<RefusalCall>(p);
    RefusalCall& c = *call;
    c.ctx->AddMetadata("tunnel-name", p.tunnel_name);
    c.ctx->AddMetadata("connection-id", p.id);
    c.ctx->set_initial_metadata_corked(true);  // the headers leave together with the OPEN frame
    c.ctx->set_deadline(std::chrono::system_clock::now() + kRefusalDeadline);
    auto begun = p.conn->Begin(c.ctx);
    if (!begun) {
      c.bound->EndRefusal();
      return false;
    }
    c.token = std::move(begun->token);
    c.stream = begun->stub->PrepareAsyncProxy(c.ctx.get(), &cq);
    c.stream->StartCall(nullptr);  // corked: nothing goes out before the first write
    c.stream->Write(c.open, &c.written);
    c.stream->Read(&c.in, &c.read);
    c.writing = c.reading = true;
    call.release();  // owned by the queue until its status is in
    return true;
  }

  // One finished operation of a call; true when the call has ended (and is deleted).
  static bool Step(const RefusalCall::Tag& tag, bool ok) {
    RefusalCall& c = *tag.call;
    switch (tag.op) {
      case RefusalCall::kWritten:
        c.writing = false;
        if (ok && !c.error_sent) {
          c.error_sent = true;
          c.stream->WriteLast(c.error, grpc::WriteOptions(), &c.written);
          c.writing = true;
        }
        break;
      case RefusalCall::kRead:
        c.reading = false;
        if (ok) {
          c.stream->Read(&c.in, &c.read);
          c.reading = true;
        }
        break;
      case RefusalCall::kFinished: {
        std::shared_ptr<ConnectionBound> bound = c.bound;
        delete &c;
        bound->EndRefusal();
        return true;
      }
    }
    if (!c.writing && !c.reading && !c.finishing) {
      c.finishing = true;
      c.stream->Finish(&c.status, &c.finished);
    }
    return false;
  }

  void Ended(Driven& q) {
    std::lock_guard lock(mu_);
    --q.refusals;
    ShutDownWhenIdle(q);
  }

  // With no refusal left and no wake on its way, the queue is shut down: its task ends once the
  // queue is drained, and the next refusal starts a queue and a task of its own. With mu_ held.
  void ShutDownWhenIdle(Driven& q) {
    if (q.refusals > 0 || q.alarm_set || queue_.get() != &q) return;
    q.cq.Shutdown();
    queue_.reset();
  }

  std::mutex mu_;
  std::shared_ptr<Driven> queue_;  // guarded by mu_: the queue that takes new refusals
};

}  // namespace

void RefuseOverBound(TunnelClient::Impl& s, const pb::OpenProxy& request) {
  const std::shared_ptr<ConnectionBound>& bound = s.bound;
  status::Process().ConnectionRefused(status::ProxyOutcome::kOverBound);
  if (uint64_t refused = bound->NoteRefusal(std::chrono::steady_clock::now()); refused > 0) {
    s.logger->Warn("Too many connections in flight, refusing new ones",
                   {lg::Int("max_connections", bound->max()), lg::Uint("refused", refused)});
  }

  const std::string& id = request.connection_id();
  // Both become metadata, which gRPC takes only as printable ASCII.
  if (!ValidMetadataValue(id) || !ValidMetadataValue(s.options->TunnelName)) return;
  auto conn = s.CurrentConn();
  if (!conn || !bound->TryBeginRefusal()) return;
  if (!Refusals::Process().Queue(
          {bound, std::move(conn), s.options->TunnelName, id, OverBoundText(bound->max())})) {
    bound->EndRefusal();
  }
}

}  // namespace velthorin::client

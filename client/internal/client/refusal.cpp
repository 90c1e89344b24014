#include "client/internal/client/refusal.h"

#include <mutex>

#include "client/internal/client/connection_bound.h"

namespace velthorin::client {

namespace lg = velthorin::logging;

namespace {

// One refused connection's call: OPEN, then ERROR together with the half-close, reading (and
// dropping) whatever the server sends until the stream ends, then the call's status.
struct RefusalCall {
  enum Op { kWritten, kRead, kFinished };
  struct Tag {
    RefusalCall* call;
    Op op;
  };

  RefusalCall(std::shared_ptr<ConnectionBound> b, const std::string& id, std::string text)
      : bound(std::move(b)) {
    open.set_connection_id(id);
    open.set_type(pb::ProxyFrame::OPEN);
    error.set_connection_id(id);
    error.set_type(pb::ProxyFrame::ERROR);
    error.set_payload(std::move(text));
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

// The refusal calls of the process, on one completion queue of their own, driven by one task that
// runs while any of them is in flight: however many pushes are refused at once, refusing costs one
// thread. gRPC's callback calls would need none of our own, but their shared queue is torn down
// with the last channel that used it, and a call still on it then brings the process down.
class Refusals {
 public:
  static Refusals& Process() {
    static auto* refusals = new Refusals;  // never destroyed: its task may outlive main
    return *refusals;
  }

  // Starts the call on `conn`; false, with nothing started, when the connection is closed or no
  // task can drive the queue.
  bool Start(std::unique_ptr<RefusalCall> call, Connection& conn, const std::string& tunnel_name,
             const std::string& id) {
    RefusalCall& c = *call;
    c.ctx->AddMetadata("tunnel-name", tunnel_name);
    c.ctx->AddMetadata("connection-id", id);
    c.ctx->set_initial_metadata_corked(true);  // the headers leave together with the OPEN frame
    c.ctx->set_deadline(std::chrono::system_clock::now() + kRefusalDeadline);

    std::lock_guard lock(mu_);
    if (!cq_) {
      auto cq = std::make_shared<grpc::CompletionQueue>();
      if (!tasks::Go("refusals", [this, cq] { Pump(*cq); })) return false;
      cq_ = std::move(cq);
    }
    auto begun = conn.Begin(c.ctx);
    if (!begun) {
      EndOne();
      return false;
    }
    c.token = std::move(begun->token);
    c.stream = begun->stub->PrepareAsyncProxy(c.ctx.get(), cq_.get());
    c.stream->StartCall(nullptr);  // corked: nothing goes out before the first write
    c.stream->Write(c.open, &c.written);
    c.stream->Read(&c.in, &c.read);
    c.writing = c.reading = true;
    ++calls_;
    call.release();  // owned by the queue until its status is in
    return true;
  }

 private:
  Refusals() = default;

  void Pump(grpc::CompletionQueue& cq) {
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
      std::lock_guard lock(mu_);
      Step(*static_cast<RefusalCall::Tag*>(tag), ok);
    }
  }

  // One finished operation of a call. Called with mu_ held, which also orders each call's
  // operations after its start on the receive task.
  void Step(const RefusalCall::Tag& tag, bool ok) {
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
        --calls_;
        EndOne();
        return;
      }
    }
    if (!c.writing && !c.reading && !c.finishing) {
      c.finishing = true;
      c.stream->Finish(&c.status, &c.finished);
    }
  }

  // With no call left, the queue is shut down; its task ends once the queue is drained, and the
  // next refusal starts a queue and a task of its own. With mu_ held.
  void EndOne() {
    if (calls_ > 0 || !cq_) return;
    cq_->Shutdown();
    cq_.reset();
  }

  std::mutex mu_;
  std::shared_ptr<grpc::CompletionQueue> cq_;  // guarded by mu_: the running task's queue
  int64_t calls_ = 0;                          // guarded by mu_: calls on cq_ not yet ended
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
  auto call = std::make_unique<RefusalCall>(bound, id, OverBoundText(bound->max()));
  if (!Refusals::Process().Start(std::move(call), *conn, s.options->TunnelName, id)) {
    bound->EndRefusal();
  }
}

}  // namespace velthorin::client

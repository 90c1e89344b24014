#include "client/internal/client/refusal.h"

#include <atomic>

#include "client/internal/client/connection_bound.h"

namespace velthorin::client {

namespace lg = velthorin::logging;

namespace {

// One refused connection's call: OPEN, then ERROR together with the half-close, reading (and
// dropping) whatever the server sends until it ends the stream. Owns itself from Start on and is
// deleted by its last reaction; reactions run on gRPC's threads and never block.
class Refusal final : public grpc::ClientBidiReactor<pb::ProxyFrame, pb::ProxyFrame> {
 public:
  Refusal(std::shared_ptr<ConnectionBound> bound, const std::string& id, std::string text)
      : bound_(std::move(bound)) {
    open_.set_connection_id(id);
    open_.set_type(pb::ProxyFrame::OPEN);
    error_.set_connection_id(id);
    error_.set_type(pb::ProxyFrame::ERROR);
    error_.set_payload(std::move(text));
  }

  // Starts the call on `conn`; false (and nothing started) when the connection is closed. On
  // success the refusal owns itself.
  bool Start(Connection& conn, const std::string& tunnel_name, const std::string& id) {
    ctx_->AddMetadata("tunnel-name", tunnel_name);
    ctx_->AddMetadata("connection-id", id);
    ctx_->set_initial_metadata_corked(true);  // the headers leave together with the OPEN frame
    ctx_->set_deadline(std::chrono::system_clock::now() + kRefusalDeadline);
    auto call = conn.Begin(ctx_);
    if (!call) return false;
    token_ = std::move(call->token);
    call->stub->async()->Proxy(ctx_.get(), this);
    // Held until everything is started: a call that fails at once must not end (and delete this)
    // inside StartCall.
    AddHold();
    StartWrite(&open_);
    StartRead(&in_);
    StartCall();
    RemoveHold();
    return true;
  }

  void OnWriteDone(bool ok) override {
    if (ok && !error_sent_.exchange(true)) StartWriteLast(&error_, grpc::WriteOptions());
  }
  void OnReadDone(bool ok) override {
    if (ok) StartRead(&in_);
  }
  void OnDone(const grpc::Status& /*status*/) override {
    token_ = {};
    bound_->EndRefusal();
    delete this;
  }

 private:
  const std::shared_ptr<ConnectionBound> bound_;
  const std::shared_ptr<grpc::ClientContext> ctx_ = std::make_shared<grpc::ClientContext>();
  Connection::CallToken token_;
  pb::ProxyFrame open_, error_, in_;
  std::atomic<bool> error_sent_{false};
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
  auto* refusal = new Refusal(bound, id, OverBoundText(bound->max()));
  if (!refusal->Start(*conn, s.options->TunnelName, id)) {
    delete refusal;
    bound->EndRefusal();
  }
}

}  // namespace velthorin::client

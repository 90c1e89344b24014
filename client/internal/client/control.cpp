// The control stream: its start, the receive task with the dispatch of the server's messages,
// the heartbeat task, and the quick recovery of a broken stream.

#include <atomic>
#include <thread>
#include <vector>

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"
#include "client/internal/client/refusal.h"
#include "pkg/observability/logging/excerpt.h"
#include "pkg/proto/tunnel/v1/names.h"

namespace velthorin::client {

namespace lg = velthorin::logging;

namespace {

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The full protobuf name of the payload's message type, for "unhandled control message type: ...".
std::string PayloadTypeName(const pb::ControlMessage& msg) {
  switch (msg.payload_case()) {
    case pb::ControlMessage::kRegister:
      return msg.register_().GetDescriptor()->full_name();
    case pb::ControlMessage::kOpenProxy:
      return msg.open_proxy().GetDescriptor()->full_name();
    case pb::ControlMessage::kCloseProxy:
      return msg.close_proxy().GetDescriptor()->full_name();
    case pb::ControlMessage::kHeartbeat:
      return msg.heartbeat().GetDescriptor()->full_name();
    case pb::ControlMessage::kError:
      return msg.error().GetDescriptor()->full_name();
    case pb::ControlMessage::kMetrics:
      return msg.metrics().GetDescriptor()->full_name();
    case pb::ControlMessage::PAYLOAD_NOT_SET:
      break;
  }
  return "<no payload>";
}

// A stream that failed marks the control stream inactive only while it is still the current
// one: a task of a stream that a recovery has already replaced must not touch the new stream's
// flag.
void MarkFailed(TunnelClient::Impl& s, const std::shared_ptr<TunnelClient::ControlStream>& cs) {
  std::lock_guard lock(s.mu);
  if (s.control == cs) s.controlActive.store(false);
}

// Whether another client is taking this one's tunnel over: the end of its control stream is then
// expected, and nothing follows it.
bool HandedOver(const TunnelClient::Impl& s) {
  return s.handover.load() != TunnelClient::Impl::Handover::kNone;
}

// A tunnel server ends a control stream with ABORTED when a newer stream registered the same
// tunnel name: another client has taken the tunnel over. Two clients with one name then take it
// from each other at every recovery, for ever, and without this record each only sees its stream
// fail. Said once per process at Warn (the takeovers that follow are the same story) and at
// Debug after that.
void LogTakeover(TunnelClient::Impl& s, const grpc::Status& status) {
  static std::atomic<bool> warned{false};
  const std::vector<logging::Field> fields = {lg::String("tunnel_name", s.options->TunnelName),
                                              lg::String("message", status.error_message())};
  constexpr std::string_view kMessage =
      "Another client has taken over the tunnel name: give each client its own --tunnel-name";
  if (!warned.exchange(true)) {
    s.logger->Warn(kMessage, fields);
  } else {
    s.logger->Debug(kMessage, fields);
  }
}

// The record of a fault in the receive task: one the task recovers from, or one that escapes it.
void LogReceiveFault(logging::Logger& logger, std::string_view what) {
  logger.Error("Panic in control stream handler", {lg::Panic(what)});
}

// Open failures (no transport, a closed connection, a cancelled start) versus a call that was
// set up and then refused its first message.
bool NeverOpened(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAVAILABLE ||
         status.error_code() == grpc::StatusCode::CANCELLED;
}

}  // namespace

Status TunnelClient::StartControlStream() {
  Impl& s = *impl_;
  const std::string& tunnel_name = s.options->TunnelName;

  auto cs = std::make_shared<ControlStream>();
  cs->client_id = GenerateClientID(tunnel_name, s.hostname(), sys::ProcessId(), UnixNanos());
  std::shared_ptr<Connection> conn;
  {
    // The client's current control stream is now this one. The previous one is not cancelled
    // here: the recovery has done that already, and a new client has none.
    std::lock_guard lock(s.mu);
    if (HandedOver(s)) {
      return Fail(Wrap("failed to open control stream",
                       Error("the tunnel is being handed over to a new connection")));
    }
    s.control = cs;
    conn = s.conn;
  }
  if (!conn) return Fail(Wrap("failed to open control stream", Error("not connected")));
  // The client id holds the tunnel name and the host name; neither is ours to trust.
  if (!ValidMetadataValue(tunnel_name)) {
    return Fail(Wrap("failed to open control stream",
                     Error("tunnel name is not valid as gRPC metadata (printable ASCII only)")));
  }
  if (!ValidMetadataValue(cs->client_id)) {
    return Fail(Wrap("failed to open control stream",
                     Errorf("client id {} is not valid as gRPC metadata (printable ASCII only)",
                            Quote(cs->client_id))));
  }
  cs->ctx->AddMetadata("tunnel-name", tunnel_name);
  cs->ctx->AddMetadata("client-id", cs->client_id);

  auto call = conn->Begin(cs->ctx);
  if (!call) return Fail(Wrap("failed to open control stream", std::move(call).error()));
  cs->token = std::move(call->token);
  // Waits until the transport is up (or has failed) and the call's headers went out.
  cs->stream = call->stub->Control(cs->ctx.get());
  call->stub.reset();

  pb::ControlMessage reg;
  reg.set_client_id(cs->client_id);
  pb::Register* r = reg.mutable_register_();
  r->set_tunnel_name(tunnel_name);
  r->add_supported_protocols(pb::HTTP);
  r->add_supported_protocols(pb::HTTPS);
  r->add_supported_protocols(pb::SOCKS5);
  r->set_version(s.config->Version);
  bool sent;
  {
    std::lock_guard lock(cs->send_mu);
    sent = cs->stream->Write(reg);
    if (!sent) {
      // The synchronous stream reports a call that could not be set up only here, at its first
      // message; Finish gives the reason.
      grpc::Status status = cs->stream->Finish();
      cs->finished = true;
      Error cause = conn->CallError(status);
      if (NeverOpened(status)) return Fail(Wrap("failed to open control stream", cause));
      return Fail(Wrap("failed to send register message", cause));
    }
  }

  s.logger->Debug("Control stream established",
                  {lg::String("tunnel_name", tunnel_name), lg::String("client_id", cs->client_id)});
  cs->started_at = std::chrono::steady_clock::now();
  {
    // Close or resetConnection may have taken the stream away while its register went out, or a
    // hand-over to another client may have begun; the flag must then stay as they left it.
    std::lock_guard lock(s.mu);
    if (s.control != cs || HandedOver(s)) {
      cs->Cancel();
      return Fail(
          Wrap("failed to open control stream", Error("the stream was closed while it started")));
    }
    s.controlActive.store(true);
    s.controlStarts.fetch_add(1);
  }

  auto self = shared_from_this();
  // A stream without its receive task would leave the tunnel deaf while it looks alive, so a
  // receive task that cannot be started fails the start and ends the stream.
  auto recv = tasks::Go(
      "control-recv", [self, cs] { self->handleControlStream(cs); },
      [logger = s.logger](std::string_view what) { LogReceiveFault(*logger, what); });
  if (!recv) {
    MarkFailed(s, cs);
    cs->Cancel();
    return Fail(Wrap("failed to open control stream", std::move(recv).error()));
  }
  // Without heartbeats the stream still carries requests; a server that ends it for their lack
  // is taken up by the recovery.
  auto heartbeat = tasks::Go(
      "heartbeat", [self, cs] { self->sendHeartbeats(cs); },
      [logger = s.logger](std::string_view what) {
        logger->Error("Panic in heartbeat sender", {lg::Panic(what)});
      });
  if (!heartbeat) s.logger->Error("Failed to start heartbeat sender", {lg::Err(heartbeat.error())});
  return {};
}

void TunnelClient::handleControlStream(std::shared_ptr<ControlStream> cs) {
  Impl& s = *impl_;
  // A fault while reading or dispatching ends the stream as a failed receive does. Were only
  // this task to end, the stream would stay open with its heartbeats going: a tunnel that passes
  // every health check while nobody reads the server's requests.
  bool faulted = false;
  try {
    for (;;) {
      pb::ControlMessage msg;
      if (!cs->stream->Read(&msg)) break;
      if (auto handled = handleControlMessage(msg); !handled) {
        s.logger->Error("Error handling control message", {lg::Err(handled.error())});
      }
    }
  } catch (...) {
    faulted = true;
    // Also stops the stream's heartbeats, and lets Finish below return at once.
    cs->Cancel();
    LogReceiveFault(*s.logger, tasks::FaultText(std::current_exception()));
  }

  grpc::Status status;
  {
    std::lock_guard lock(cs->send_mu);
    status = cs->stream->Finish();
    cs->finished = true;
  }
  cs->read_ended.Set();
  if (faulted) {
    MarkFailed(s, cs);
    if (s.shutdownChan.IsSet()) return;
    attemptControlStreamReconnection(cs);
    return;
  }
  // The server ends the stream once another client's stream has taken the tunnel over.
  if (HandedOver(s)) {
    MarkFailed(s, cs);
    return;
  }
  if (status.ok()) {
    // The server finished the stream: the end of stream, not an error.
    s.logger->Warn("Control stream closed by server");
    cs->ended_by_server.store(true);
    MarkFailed(s, cs);
    if (s.shutdownChan.IsSet()) return;
    attemptControlStreamReconnection(cs);
    return;
  }
  MarkFailed(s, cs);
  if (s.shutdownChan.IsSet()) return;
  if (status.error_code() == grpc::StatusCode::ABORTED) LogTakeover(s, status);
  Error error = StatusError(status);
  if (auto conn = s.CurrentConn()) error = conn->CallError(status);
  s.logger->Warn("Error receiving control message, attempting reconnection", {lg::Err(error)});
  attemptControlStreamReconnection(cs);
}

Status TunnelClient::handleControlMessage(const pb::ControlMessage& msg) {
  Impl& s = *impl_;
  switch (msg.payload_case()) {
    case pb::ControlMessage::kOpenProxy: {
      const pb::OpenProxy& req = msg.open_proxy();
      const auto arrived = std::chrono::steady_clock::now();
      // No stream is opened for it: the id would go into its metadata and every record. The
      // server learns of it as of any connection whose stream never comes.
      if (req.connection_id().size() > kMaxConnectionIdBytes) {
        s.logger->Warn(
            "Refused OpenProxy with an overlong connection id",
            {lg::String("connection_id", lg::Excerpt(req.connection_id(), kMaxConnectionIdBytes)),
             lg::Uint("length", req.connection_id().size()),
             lg::String("protocol", pb::ProxyProtocolName(req.protocol()))});
        return {};
      }
      s.logger->Debug("Received OpenProxy",
                      {lg::String("connection_id", req.connection_id()),
                       lg::String("protocol", pb::ProxyProtocolName(req.protocol()))});
      // Over the bound the push is refused here, before it costs a thread.
      auto place = ConnectionBound::TryTake(s.bound);
      if (!place) {
        RefuseOverBound(s, req);
        return {};
      }
      auto self = shared_from_this();
      // The place goes back when the task has ended, or with the task that could not start.
      auto held = std::make_shared<ConnectionBound::Place>(std::move(*place));
      s.proxyTasks.fetch_add(1);
      auto started = tasks::Go(
          "proxy-conn",
          [self, req, arrived, held] {
            struct Counted {  // down again however the handler ends
              std::atomic<int64_t>& tasks;
              ~Counted() { tasks.fetch_sub(1); }
            } counted{self->impl_->proxyTasks};
            self->handleProxyConnection(req, arrived);
          },
          [logger = s.logger, id = req.connection_id()](std::string_view what) {
            logger->Error("Panic in proxy connection handler",
                          {lg::String("connection_id", id), lg::Panic(what)});
          },
          kProxyTaskStack);
      // The server gives up on a connection whose proxy stream never comes; the control stream
      // goes on serving the others.
      if (!started) {
        s.proxyTasks.fetch_sub(1);
        s.logger->Error(
            "Failed to start proxy connection handler",
            {lg::String("connection_id", req.connection_id()), lg::Err(started.error())});
      }
      return {};
    }
    case pb::ControlMessage::kHeartbeat:
      s.logger->Debug("Received heartbeat response",
                      {lg::Uint("sequence", msg.heartbeat().sequence())});
      return {};
    case pb::ControlMessage::kError:
      s.logger->Error("Error from server", {lg::Remote("code", msg.error().code()),
                                            lg::Remote("message", msg.error().message())});
      return {};
    default:
      return Fail(Errorf("unhandled control message type: {}", PayloadTypeName(msg)));
  }
}

void TunnelClient::sendHeartbeats(std::shared_ptr<ControlStream> cs) {
  Impl& s = *impl_;
  const auto interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(s.heartbeat_interval);
  auto next = std::chrono::steady_clock::now() + interval;
  uint64_t sequence = 0;
  for (;;) {
    if (s.shutdownChan.IsSet()) return;
    // The stream's cancellation also stands for the shutdown signal: Close cancels the current
    // stream right after setting the signal.
    if (cs->cancelled.WaitFor(next - std::chrono::steady_clock::now())) return;
    if (s.shutdownChan.IsSet()) return;
    // A ticker: the next tick stays on the grid, and ticks missed by a slow send are dropped.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;

    ++sequence;
    pb::ControlMessage hb;
    hb.set_client_id(cs->client_id);
    hb.mutable_heartbeat()->set_timestamp(UnixMillis());
    hb.mutable_heartbeat()->set_sequence(sequence);
    bool sent;
    {
      std::lock_guard lock(cs->send_mu);
      sent = !cs->finished && cs->stream->Write(hb);
    }
    if (sent) {
      status::Process().HeartbeatSent();
      s.logger->Debug("Heartbeat sent", {lg::Uint("sequence", sequence)});
      continue;
    }
    if (HandedOver(s)) {
      MarkFailed(s, cs);
      return;
    }
    s.logger->Error("Failed to send heartbeat", {lg::Err(Error("the control stream has ended"))});
    MarkFailed(s, cs);
    if (s.shutdownChan.IsSet()) return;
    attemptControlStreamReconnection(cs);
    return;
  }
}

void TunnelClient::attemptControlStreamReconnection(const std::shared_ptr<ControlStream>& failed) {
  Impl& s = *impl_;
  // A stream started by a recovery can fail before that recovery has ended; its own task then
  // found the recovery still running and left it alone. Such a stream is taken up again here,
  // instead of staying down until the application's next health check.
  std::shared_ptr<ControlStream> target = failed;
  for (;;) {
    std::shared_ptr<ControlStream> restarted = recoverControlStream(target);
    if (!restarted || s.controlActive.load() || s.shutdownChan.IsSet() ||
        s.CurrentControl() != restarted) {
      return;
    }
    target = std::move(restarted);
  }
}

std::shared_ptr<TunnelClient::ControlStream> TunnelClient::recoverControlStream(
    const std::shared_ptr<ControlStream>& failed) {
  Impl& s = *impl_;
  if (s.reconnecting.load()) {
    s.logger->Debug("Reconnection already in progress, skipping");
    return nullptr;
  }
  if (s.shutdownChan.IsSet()) {
    s.logger->Debug("Shutdown in progress, skipping reconnection");
    return nullptr;
  }
  if (HandedOver(s)) {
    s.logger->Debug("Tunnel handed over to a new connection, skipping reconnection");
    return nullptr;
  }
  bool expected = false;
  if (!s.reconnecting.compare_exchange_strong(expected, true)) {
    s.logger->Debug("Another task started the reconnection first, skipping");
    return nullptr;
  }
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{s.reconnecting};

  if (failed && failed != s.CurrentControl()) {
    // Its stream was replaced while this task was on its way here; the new one is healthy as far
    // as anyone knows, and restarting it would only break it.
    s.logger->Debug("Control stream already replaced, skipping reconnection");
    return nullptr;
  }

  // How long the failed stream lived is taken now, before any wait of the recovery's own.
  const auto delay = s.config->Connection.ReconnectWaitTime;
  int first_attempt = 1;
  if (const int previous = failed ? failed->recovery_attempt.load() : 0;
      previous > 0 && std::chrono::steady_clock::now() - failed->started_at < delay) {
    // Started by a recovery and failed soon after: that recovery goes on where it left off.
    first_attempt = previous + 1;
  }

  s.logger->Warn("Control stream disconnected, attempting to reconnect...");
  if (auto current = s.CurrentControl()) current->Cancel();
  if (!failed || !failed->ended_by_server.load()) {
    if (auto conn = s.CurrentConn()) conn->WaitWhileReady(kTransportSettle);
  }

  for (int attempt = first_attempt; attempt <= kMaxControlStreamRetries; ++attempt) {
    if (s.shutdownChan.IsSet()) {
      s.logger->Info("Shutdown requested, stopping reconnection attempts");
      return nullptr;
    }
    if (attempt > 1) {
      s.logger->Info("Waiting before reconnection attempt",
                     {lg::Int("attempt", attempt), lg::Duration("delay", delay)});
      std::this_thread::sleep_for(delay);  // not cut short by the shutdown signal
    }
    if (HandedOver(s)) {
      s.logger->Debug("Tunnel handed over to a new connection, stopping reconnection attempts");
      return nullptr;
    }
    s.logger->Info("Reconnecting control stream",
                   {lg::Int("attempt", attempt), lg::Int("max_retries", kMaxControlStreamRetries)});
    Status started;
    {
      std::lock_guard lock(s.controlMu);
      started = StartControlStream();
    }
    if (started) {
      status::Process().ControlStreamRecovered();
      s.logger->Info("Control stream reconnected successfully", {lg::Int("attempt", attempt)});
      std::shared_ptr<ControlStream> restarted = s.CurrentControl();
      if (restarted) restarted->recovery_attempt.store(attempt);
      return restarted;
    }
    s.logger->Warn("Failed to reconnect control stream",
                   {lg::Int("attempt", attempt), lg::Err(started.error())});
    if (CertificateFailure(started.error())) {
      // No number of restarts gets past a refused certificate; the event loop registers the
      // tunnel again at its next check.
      s.certificateRefused.store(true);
      s.logger->Warn(
          "Control stream recovery stopped: the client certificate is not accepted, deferring to "
          "event loop for a new registration",
          {lg::Int("attempt", attempt)});
      return nullptr;
    }

    auto conn = s.CurrentConn();
    grpc_connectivity_state state = conn ? conn->State() : GRPC_CHANNEL_SHUTDOWN;
    if (state == GRPC_CHANNEL_SHUTDOWN || state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      // Close during the pause closed the connection; a new one would only be closed again.
      if (s.shutdownChan.IsSet()) {
        s.logger->Info("Shutdown requested, stopping reconnection attempts");
        return nullptr;
      }
      s.logger->Info("gRPC connection unhealthy, attempting full reconnection");
      if (conn) conn->Close();
      // Connect makes nothing on a closed record, and Close takes a connection made before it.
      if (auto connected = Connect(); !connected) {
        s.logger->Warn("Failed to reconnect gRPC connection",
                       {lg::Int("attempt", attempt), lg::Err(connected.error())});
      }
    }
  }
  s.logger->Error(
      "Failed to reconnect control stream after quick retries, deferring to event loop for full "
      "reconnection",
      {lg::Int("max_retries", kMaxControlStreamRetries)});
  return nullptr;
}

}  // namespace velthorin::client

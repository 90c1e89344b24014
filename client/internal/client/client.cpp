#include "client/internal/client/client.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>

#include "client/internal/client/client_impl.h"
#include "client/internal/client/tls.h"
#include "pkg/sys/sys.h"

namespace velthorin::client {

namespace lg = velthorin::logging;

namespace {

int Millis(std::chrono::nanoseconds d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Channel behaviour, in one place.
grpc::ChannelArguments ChannelArgs(const config::ConnConfig& conn) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  if (conn.KeepAliveTime.count() > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(conn.KeepAliveTime));
  }
  if (conn.KeepAliveTimeout.count() > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(conn.KeepAliveTimeout));
  }
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // gRPC stops pinging after two pings without data by default, which would end keepalive on
  // an idle connection.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Only the user's proxy option may route the tunnel, never proxy environment variables.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Each connection gets transports of its own: a fresh connection after a failure must not
  // pick up a transport of the failed one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

// How often a retired connection looks whether its proxied connections have ended.
constexpr std::chrono::milliseconds kDrainPoll{100};

// What a failed handshake says when a certificate is its cause: this client's check of the
// server's ("certificate verify failed", "Peer name ... is not in peer certificate"), or the
// server's alert about the client's ("alert certificate expired", "alert bad certificate",
// "alert unknown ca", with TLS 1.2), or a certificate that would not load here.
bool NamesACertificate(std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  if (text.find("failed to load mTLS config") != npos) return true;
  if (text.find("is not in peer certificate") != npos) return true;
  const bool handshake =
      text.find("Ssl handshake failed") != npos || text.find("Handshake failed") != npos;
  return handshake && (text.find("certificate") != npos || text.find("unknown ca") != npos);
}

// How a connection shows that the server closed it: with TLS 1.3 a server that refuses the
// client certificate does it after the handshake, and nothing more reaches the client.
bool ClosedByThePeer(std::string_view text) {
  for (std::string_view closed :
       {"Socket closed", "Connection reset", "Broken pipe", "End of TCP stream"}) {
    if (text.find(closed) != std::string_view::npos) return true;
  }
  return false;
}

int64_t UnixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- TunnelClient -----------------------------------------------------------------------------

std::shared_ptr<TunnelClient> NewTunnelClient(
    std::shared_ptr<const config::Config> config, std::shared_ptr<const cli::Options> options,
    std::shared_ptr<const registration::TunnelServerDetails> regInfo, logging::LoggerPtr logger) {
  auto impl = std::make_unique<TunnelClient::Impl>();
  impl->config = std::move(config);
  impl->options = std::move(options);
  impl->regInfo = std::move(regInfo);
  impl->logger = std::move(logger);
  if (impl->config->Connection.FirstBytesWait > std::chrono::nanoseconds::zero()) {
    impl->first_bytes_wait = impl->config->Connection.FirstBytesWait;
  }
  auto dialer = DestinationDialer::New(*impl->options, impl->logger);
  if (!dialer) {
    // Start-up has checked these options already; should they still not parse, nothing is
    // reached rather than everything.
    impl->logger->Error("Invalid destination options; every destination is refused",
                        {logging::Err(dialer.error())});
    cli::Options refuse_all;
    refuse_all.DenyDestinations = {"*"};
    dialer = DestinationDialer::New(refuse_all, impl->logger);
  }
  impl->dialer = std::move(*dialer);
  return std::shared_ptr<TunnelClient>(new TunnelClient(std::move(impl)));
}

TunnelClient::TunnelClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TunnelClient::~TunnelClient() = default;

Status TunnelClient::Connect() {
  Impl& s = *impl_;
  const cli::Options& options = *s.options;
  const std::string& target = s.regInfo->Address;
  // A closed client stays closed: a connection made now would outlive Close, and with a proxy
  // its bridge would stay in the temporary folder.
  if (s.shutdownChan.IsSet()) return Fail("tunnel client is closed");

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (options.DelegateSslValidation || options.LocalServer) {
    creds = grpc::InsecureChannelCredentials();
    s.logger->Warn("TLS verification disabled");
  } else if (s.regInfo->HasMTLSCertificates()) {
    auto mtls = loadMTLSConfig(*s.regInfo);
    if (!mtls) return Fail(Wrap("failed to load mTLS config", std::move(mtls).error()));
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = mtls->root_certs_pem;
    ssl.pem_private_key = mtls->private_key_pem;
    ssl.pem_cert_chain = mtls->cert_chain_pem;
    // The server name comes from the channel's authority, which is `target` (also through the
    // proxy bridge), so the name check needs no override.
    creds = grpc::SslCredentials(ssl);
    s.logger->Debug("mTLS configured");
  } else {
    creds = grpc::InsecureChannelCredentials();
    s.logger->Warn("No client certificates found, using insecure connection");
  }

  auto dialer = createGRPCDialer(options, s.logger);
  if (!dialer) return Fail(Wrap("failed to create gRPC dialer", std::move(dialer).error()));

  grpc::ChannelArguments args = ChannelArgs(s.config->Connection);
  std::string channel_target = target;
  {
    // From the test of the shutdown signal to the publication of the connection, under the
    // lock that Close takes after setting the signal: either Close finds the new connection and
    // closes it, or no connection (and no bridge) is made. Close returns only after either, so
    // a process that exits right after Close leaves no bridge behind. Nothing here waits on the
    // network.
    std::lock_guard lock(s.mu);
    if (s.shutdownChan.IsSet()) return Fail("tunnel client is closed");
    std::unique_ptr<ProxyBridge> bridge;
    if (*dialer) {
      auto started = ProxyBridge::Start(*dialer, target, s.logger);
      if (!started) return Fail(Wrap("failed to create gRPC dialer", std::move(started).error()));
      bridge = std::move(*started);
      channel_target = bridge->ChannelTarget();
      // The tunnel server's own name travels as the authority and drives the TLS name check.
      args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target);
    }

    auto channel = grpc::CreateCustomChannel(channel_target, creds, args);
    if (!channel) return Fail(Wrap("failed to dial server", Error("no channel created")));
    s.conn = std::make_shared<Connection>(std::move(channel), std::move(bridge), *dialer);
  }
  s.logger->Debug("gRPC connection established", {lg::String("address", target)});
  return {};
}

Status TunnelClient::HealthCheck() {
  auto conn = impl_->CurrentConn();
  if (!conn) return Fail("tunnel client is not connected");
  auto ctx = std::make_shared<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kHealthCheckTimeout);
  auto call = conn->Begin(ctx);
  if (!call) return Fail(std::move(call).error());
  pb::HealthCheckRequest request;
  pb::HealthCheckResponse response;
  grpc::Status status = call->stub->HealthCheck(ctx.get(), request, &response);
  if (!status.ok()) return Fail(conn->CallError(status));
  if (response.status() != pb::HealthCheckResponse::SERVING) {
    return Fail(Errorf("server not healthy: {}", response.message()));
  }
  return {};
}

Status TunnelClient::Close() {
  std::call_once(impl_->shutdownOnce, [this] {
    impl_->shutdownChan.Set();
    resetConnection();
    impl_->logger->Debug("Tunnel client connection closed");
  });
  return {};
}

void TunnelClient::resetConnection() {
  Impl& s = *impl_;
  std::shared_ptr<ControlStream> control;
  std::shared_ptr<Connection> conn;
  {
    // Under the lock that a start holds when it sets the flag for its stream: the flag cannot
    // be set again for the stream taken here.
    std::lock_guard lock(s.mu);
    s.controlActive.store(false);
    control = std::move(s.control);
    conn = s.conn;
  }
  if (control) control->Cancel();
  if (conn) conn->Close();
}

bool TunnelClient::IsControlStreamActive() const { return impl_->controlActive.load(); }

void TunnelClient::SetBeingReplaced(bool on) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.handover.load() == Impl::Handover::kRetired) return;
  s.handover.store(on ? Impl::Handover::kReplacing : Impl::Handover::kNone);
}

void TunnelClient::Retire(std::chrono::nanoseconds drain_limit) {
  Impl& s = *impl_;
  std::shared_ptr<ControlStream> control;
  {
    std::lock_guard lock(s.mu);
    s.handover.store(Impl::Handover::kRetired);
    s.controlActive.store(false);
    control = std::move(s.control);
  }
  auto self = shared_from_this();
  auto started = tasks::Go(
      "drain", [self, control, drain_limit] { self->drainThenClose(control, drain_limit); },
      [self, control](std::string_view what) {
        self->impl_->logger->Error("Panic in connection drain", {lg::Panic(what)});
        if (control) control->Cancel();
        (void)self->Close();
      });
  if (!started) {
    if (control) control->Cancel();
    (void)Close();
  }
}

void TunnelClient::drainThenClose(const std::shared_ptr<ControlStream>& control,
                                  std::chrono::nanoseconds drain_limit) {
  Impl& s = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + drain_limit;
  // The server ends the old stream once the new one has registered, but what it pushed on the
  // old one before that is still on its way: cancelled now, those pushes would be lost, and their
  // remote clients with them. So the stream is read to its end first (each push is served on this
  // connection like the others), for a bounded time.
  if (control) {
    (void)control->read_ended.WaitFor(kHandoverGrace);
    control->Cancel();
  }
  for (;;) {
    if (s.shutdownChan.IsSet()) return;  // closed by its owner meanwhile
    const int64_t open = s.proxyTasks.load();
    auto conn = s.CurrentConn();
    // Only a connection that is shut down carries nothing any more. One that the server asked to
    // go away (a graceful restart) reads idle or connecting while the streams on its old
    // transport go on; those on a transport that failed end by themselves, and open falls.
    if (open == 0 || !conn || conn->State() == GRPC_CHANNEL_SHUTDOWN) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      s.logger->Warn(
          "Closing a replaced tunnel connection with proxied connections still open",
          {lg::Int("active_connections", open), lg::Duration("drain_limit", drain_limit)});
      break;
    }
    s.shutdownChan.WaitFor(std::min<std::chrono::nanoseconds>(kDrainPoll, deadline - now));
  }
  (void)Close();
}

bool TunnelClient::IsClosed() const { return impl_->shutdownChan.IsSet(); }

bool TunnelClient::IsRecovering() const { return impl_->reconnecting.load(); }

int64_t TunnelClient::ControlStreamsStarted() const { return impl_->controlStarts.load(); }

void TunnelClient::SetCertificateExpiry(std::chrono::system_clock::time_point at) {
  impl_->certificateExpiry.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

bool TunnelClient::CertificateFailure(const Error& error) const {
  const Impl& s = *impl_;
  if (s.options->DelegateSslValidation || s.options->LocalServer ||
      !s.regInfo->HasMTLSCertificates()) {
    return false;
  }
  const std::string& text = error.message();
  if (NamesACertificate(text)) return true;
  return ClosedByThePeer(text) && UnixNanosNow() >= s.certificateExpiry.load();
}

bool TunnelClient::CertificateRefused() const { return impl_->certificateRefused.load(); }

std::string TunnelClient::getServerName() const { return client::getServerName(*impl_->regInfo); }

int64_t TunnelClient::ActiveProxyConns() const { return impl_->activeProxyConns.load(); }
int64_t TunnelClient::TotalProxyConns() const { return impl_->totalProxyConns.load(); }

std::string GenerateClientID(std::string_view tunnel_name, const std::optional<std::string>& host,
                             int pid, int64_t unix_nanos) {
  return fmt::format("{}-{}-{}-{}", tunnel_name, host.value_or("unknown"), pid, unix_nanos);
}

std::string GenerateClientID(std::string_view tunnel_name) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return GenerateClientID(tunnel_name, sys::Hostname(), sys::ProcessId(), now);
}

}  // namespace velthorin::client

/*
 * Wraps one gRPC channel so that closing it also ends every call started on it. Begin records each
 * call's context, with an optional hook, in a map guarded by mu_, and hands back the stub with a
 * CallToken that shares both the connection and the context. Releasing the token removes that
 * entry. Close runs once: under the lock it cancels every recorded context, collects their hooks
 * and moves out the channel, stub and bridge; it then runs the hooks and closes the bridge after
 * the lock is released. CallError prefers the proxy dialer's last error for failures that gRPC
 * only sees as a lost transport.
 */
#include "client/internal/client/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace velthorin::client {

namespace {

// Indexed by the numeric value of grpc::StatusCode, whose codes run 0 to 16 in this order.
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

std::string CodeName(grpc::StatusCode code) {
  auto i = static_cast<size_t>(code);
  // A value beyond the table, such as 20, prints as "Code(20)" rather than indexing past the
  // array.
  return i < kCodeNames.size() ? kCodeNames[i] : fmt::format("Code({})", i);
}

}  // namespace

Connection::Connection(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<ProxyBridge> bridge,
                       std::shared_ptr<GrpcDialer> dialer)
    : channel_(std::move(channel)),
      stub_(pb::TunnelService::NewStub(channel_)),
      bridge_(std::move(bridge)),
      dialer_(std::move(dialer)) {}

// Tokens hold the connection by shared_ptr, so this runs only after every token has let go; by
// then the registry is empty and Close only cuts the bridge and channel.
Connection::~Connection() { Close(); }

Connection::CallToken::CallToken(CallToken&& other) noexcept
    : conn_(std::move(other.conn_)), ctx_(std::move(other.ctx_)) {}

Connection::CallToken& Connection::CallToken::operator=(CallToken&& other) noexcept {
  if (this != &other) {
    // The target's own context leaves the registry before it takes over the other token's.
    Release();
    conn_ = std::move(other.conn_);
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

Connection::CallToken::~CallToken() { Release(); }

void Connection::CallToken::Release() {
  // A default or moved-from token has no connection and does nothing.
  if (!conn_) return;
  {
    std::lock_guard lock(conn_->mu_);
    conn_->calls_.erase(ctx_);
  }
  // The lock's scope ends first because this reset can drop the last reference and destroy the
  // connection, mutex included.
  conn_.reset();
  ctx_.reset();
}

Result<Connection::Call> Connection::Begin(std::shared_ptr<grpc::ClientContext> ctx,
                                           std::function<void()> on_close) {
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insert, so no context can register after Close has swept
  // the registry.
  if (closed_) {
    return Fail(
        StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "the client connection is closed")));
  }
  calls_.emplace(ctx, std::move(on_close));
  // shared_from_this requires the connection to be owned by a shared_ptr.
  return Call{stub_, CallToken(shared_from_this(), std::move(ctx))};
}

grpc_connectivity_state Connection::State() const {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return GRPC_CHANNEL_SHUTDOWN;
    channel = channel_;
  }
  // The state is read outside the lock; false asks gRPC not to start connecting.
  return channel->GetState(false);
}

void Connection::WaitWhileReady(std::chrono::milliseconds limit) const {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    channel = channel_;
  }
  const auto deadline = std::chrono::system_clock::now() + limit;
  // Re-checks after every change; WaitForStateChange returns false once the deadline passes.
  while (channel->GetState(false) == GRPC_CHANNEL_READY) {
    if (!channel->WaitForStateChange(GRPC_CHANNEL_READY, deadline)) return;
  }
}

bool Connection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Connection::Close() {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<pb::TunnelService::Stub> stub;
  std::unique_ptr<ProxyBridge> bridge;
  // Run without the lock: what they release may end a call, whose token takes it.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    // A second Close, including the destructor's after an explicit one, returns here.
    if (closed_) return;
    closed_ = true;
    // The registry shares each context, so every one here is alive.
    for (const auto& [ctx, on_close] : calls_) {
      ctx->TryCancel();
      if (on_close) hooks.push_back(on_close);
    }
    // Leaves the members null; State and WaitWhileReady test closed_ before touching channel_.
    channel = std::move(channel_);
    stub = std::move(stub_);
    bridge = std::move(bridge_);
  }
  for (const auto& hook : hooks) hook();
  if (bridge) bridge->Close();
  // The channel goes when the last stub or call that holds it does.
}

Error Connection::CallError(const grpc::Status& status) const {
  auto code = status.error_code();
  // Only a proxied connection has a dialer, and only these two codes stand for a stream that
  // simply vanished.
  if (dialer_ &&
      (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    if (auto dial = dialer_->LastError()) {
      return Wrapf("rpc error: code = {} desc = connection error: {}", *dial, CodeName(code));
    }
  }
  return StatusError(status);
}

Error StatusError(const grpc::Status& status) {
  return Errorf("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                status.error_message());
}

bool ValidMetadataValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7e;
  });
}

}  // namespace velthorin::client

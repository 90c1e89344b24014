#pragma once

// One start of the control stream. Brings in gRPC: include it only from .cpp files that make calls.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "client/internal/client/client.h"
#include "client/internal/client/connection.h"
#include "pkg/proto/tunnel/v1/tunnel.pb.h"
#include "pkg/tasks/tasks.h"

namespace velthorin::client {

// One start of the control stream: the stream, its context and the client id it registered with.
// Its receive and heartbeat tasks and the client share it.
struct TunnelClient::ControlStream {
  std::string client_id;
  const std::shared_ptr<grpc::ClientContext> ctx = std::make_shared<grpc::ClientContext>();
  Connection::CallToken token;
  std::unique_ptr<grpc::ClientReaderWriter<pb::ControlMessage, pb::ControlMessage>> stream;
  // Every write on the stream, and Finish, go through this mutex.
  std::mutex send_mu;
  bool finished = false;  // guarded by send_mu: Finish has run, nothing may be written
  tasks::Event cancelled;
  // The server finished the stream with status OK: its transport is sound, so a recovery need
  // not wait for the channel to let go of it (kTransportSettle).
  std::atomic<bool> ended_by_server{false};
  // When its register message went out; set before its tasks start.
  std::chrono::steady_clock::time_point started_at;
  // The attempt of the recovery that started it; 0 when something else did. A stream that fails
  // before it has lived reconnect_wait_time continues that recovery's count (with its pause)
  // instead of starting a fresh recovery: a server that takes each stream and then refuses it
  // would otherwise get new streams as fast as the client can open them, for ever.
  std::atomic<int> recovery_attempt{0};
  // Set once the receive task has read the stream to its end: every push the server sent on it
  // has been dispatched.
  tasks::Event read_ended;

  // Ends the stream and wakes its heartbeat task. Any thread, any number of times.
  void Cancel() {
    cancelled.Set();
    ctx->TryCancel();
  }
};

}  // namespace velthorin::client

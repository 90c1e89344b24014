#pragma once

// A small tunnel server for the client's tests that records exactly what arrives: the metadata
// and every message of each control stream. Scenario behaviour (refusals, faults, TLS with
// registration certificates) is the development server's job; this one is for checking bytes.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/proto/tunnel/v1/tunnel.grpc.pb.h"

namespace velthorin::client::testutil {

namespace pb = velthorin::tunnel::v1;

struct RecordedStream {
  std::multimap<std::string, std::string> metadata;
  std::vector<pb::ControlMessage> messages;
  bool ended = false;
};

class RecordingService final : public pb::TunnelService::Service {
 public:
  grpc::Status Control(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<pb::ControlMessage, pb::ControlMessage>* stream) override {
    auto rec = std::make_shared<RecordedStream>();
    for (const auto& [k, v] : ctx->client_metadata()) {
      rec->metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    size_t index;
    {
      std::lock_guard lock(mu_);
      streams_.push_back(rec);
      index = streams_.size();
    }
    cv_.notify_all();
    pb::ControlMessage msg;
    while (stream->Read(&msg)) {
      bool end_now;
      {
        std::lock_guard lock(mu_);
        rec->messages.push_back(msg);
        end_now = static_cast<int>(index) <= end_first_streams.load();
      }
      cv_.notify_all();
      if (msg.has_heartbeat()) {
        pb::ControlMessage reply;
        reply.set_client_id(msg.client_id());
        reply.mutable_heartbeat()->set_sequence(msg.heartbeat().sequence());
        stream->Write(reply);
      }
      if (end_now) break;  // finishes the stream normally, right after its first message
    }
    {
      std::lock_guard lock(mu_);
      rec->ended = true;
    }
    cv_.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status HealthCheck(grpc::ServerContext*, const pb::HealthCheckRequest*,
                           pb::HealthCheckResponse* response) override {
    std::lock_guard lock(mu_);
    response->set_status(health_status_);
    response->set_message(health_message_);
    return grpc::Status::OK;
  }

  void SetHealth(pb::HealthCheckResponse::ServingStatus status, std::string message) {
    std::lock_guard lock(mu_);
    health_status_ = status;
    health_message_ = std::move(message);
  }

  // A copy of stream `i` (from 0) once it has at least `messages` messages, or nothing after
  // `limit`.
  std::optional<RecordedStream> WaitFor(
      size_t i, size_t messages, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, limit, [&] {
      return streams_.size() > i && streams_[i]->messages.size() >= messages;
    });
    if (!ok) return std::nullopt;
    return *streams_[i];
  }
  // Waits until stream `i` has ended on the server's side.
  bool WaitEnded(size_t i, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return streams_.size() > i && streams_[i]->ended; });
  }
  size_t StreamCount() {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

  // The first N control streams are finished by the server right after their first message.
  std::atomic<int> end_first_streams{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<RecordedStream>> streams_;  // guarded by mu_
  pb::HealthCheckResponse::ServingStatus health_status_ = pb::HealthCheckResponse::SERVING;
  std::string health_message_;
};

// Serves a RecordingService on 127.0.0.1; Stop ends every call at once, as a killed server would.
class RecordingServer {
 public:
  explicit RecordingServer(
      std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials(),
      int port = 0)
      : creds_(std::move(creds)) {
    Start(port);
  }
  ~RecordingServer() { Stop(); }

  // Starts again on the same port (after Stop), with a fresh service: gRPC registers a service
  // with one server only.
  void Restart() {
    service_ = std::make_unique<RecordingService>();
    Start(port_);
  }

  void Stop() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  RecordingService& service() { return *service_; }

 private:
  void Start(int port) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds_, &port_);
    // The client pings every 30 s without calls; tolerate it as the real server does.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
  }

  std::shared_ptr<grpc::ServerCredentials> creds_;
  std::unique_ptr<RecordingService> service_ = std::make_unique<RecordingService>();
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace velthorin::client::testutil

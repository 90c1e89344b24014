#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/proto/tunnel/v1/tunnel.grpc.pb.h"

// A small tunnel client on the generated stub, for tests and benchmarks of the development
// server: it holds a control stream, receives open_proxy requests and serves them on proxy
// streams the way the real client does, with a destination chosen by the test.
namespace velthorin::devserver::testclient {

namespace pb = velthorin::tunnel::v1;

// One Proxy call. Sends are serialized; Read belongs to one thread at a time.
class ProxyCall {
 public:
  ProxyCall(pb::TunnelService::Stub& stub, const std::string& tunnel_name,
            const std::string& connection_id);
  bool Send(pb::ProxyFrame::FrameType type, std::string_view payload = {});
  bool Read(pb::ProxyFrame* frame) { return stream_->Read(frame); }
  // Half-closes the sending side; later sends fail. Idempotent.
  void WritesDone();
  void Cancel() { ctx_.TryCancel(); }
  grpc::Status Finish() { return stream_->Finish(); }
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::ProxyFrame, pb::ProxyFrame>> stream_;
  std::mutex send_mu_;
  bool writes_done_ = false;  // guarded by send_mu_
};

// Serves one proxied connection once its first DATA frame has arrived.
using ProxyHandler =
    std::function<void(const pb::OpenProxy& open, const std::string& first, ProxyCall& call)>;

class TestClient {
 public:
  TestClient(std::shared_ptr<grpc::Channel> channel, std::string tunnel_name);
  ~TestClient();

  // Opens the control stream with its metadata and sends register. With a handler, every
  // open_proxy is served on a thread of its own; without, messages queue for NextMessage.
  // Returns false when the stream could not be started.
  bool Start(ProxyHandler handler = nullptr, std::string client_id = {});
  std::optional<pb::ControlMessage> NextMessage(std::chrono::milliseconds timeout);
  bool Send(const pb::ControlMessage& msg);
  // Waits for the control stream to end (by the server) and returns its status.
  std::optional<grpc::Status> WaitEnd(std::chrono::milliseconds timeout);
  // Cancels the control stream and waits for every proxy thread.
  void Stop();

  pb::TunnelService::Stub& stub() { return *stub_; }
  const std::string& client_id() const { return client_id_; }

 private:
  void ReadLoop();

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::TunnelService::Stub> stub_;
  std::string tunnel_name_;
  std::string client_id_;
  ProxyHandler handler_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::ControlMessage, pb::ControlMessage>> stream_;
  std::mutex send_mu_;
  std::thread reader_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pb::ControlMessage> messages_;  // guarded by mu_
  std::optional<grpc::Status> end_;          // guarded by mu_
  std::vector<std::thread> workers_;         // guarded by mu_
  std::vector<ProxyCall*> calls_;            // guarded by mu_: proxy calls being served
  bool stopping_ = false;                    // guarded by mu_
  bool started_ = false;
};

// The proxy handler of the real client in miniature: answers HTTPS and SOCKS5 like the tunnel
// client does (the 200 reply, the SOCKS5 success reply; for a bare ClientHello the 200 reply
// and then the ClientHello to the destination), connects to `port` on 127.0.0.1 whatever the
// request names, and relays until either side ends, then sends CLOSE.
ProxyHandler RelayTo(int port);

// Answers like RelayTo but echoes every DATA frame back instead of dialling anything.
ProxyHandler Echo();

inline constexpr std::string_view kConnectionEstablished =
    "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kSocksSuccess{"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10};

// Channel for tests: no proxy from the environment, the server's message limits.
std::shared_ptr<grpc::Channel> NewChannel(const std::string& target,
                                          std::shared_ptr<grpc::ChannelCredentials> creds,
                                          grpc::ChannelArguments args = {});

}  // namespace velthorin::devserver::testclient

#include "tools/devserver/testclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "tools/devserver/server.h"
#include "tools/devserver/socket.h"

namespace velthorin::devserver::testclient {
namespace {

// How long the relay lets the other direction finish after one has ended, as the real client.
constexpr std::chrono::milliseconds kRelayGrace{200};
// How long a finished call waits for the server to end the stream before cancelling it.
constexpr std::chrono::milliseconds kServerEndWait{5000};

int ConnectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answer the real client gives once its destination is connected, if any.
std::string_view AnswerFor(const pb::OpenProxy& open) {
  if (open.protocol() == pb::HTTPS) return kConnectionEstablished;
  if (open.protocol() == pb::SOCKS5) return kSocksSuccess;
  return {};
}

// Both directions between a proxy call and a socket until one ends, then at most kRelayGrace
// for the other, then CLOSE.
void Relay(ProxyCall& call, int fd) {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  auto end = [&] {
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
  };
  std::thread to_socket([&] {
    pb::ProxyFrame frame;
    while (call.Read(&frame)) {
      if (frame.type() == pb::ProxyFrame::DATA && !frame.payload().empty()) {
        if (!WriteAll(fd, frame.payload())) break;
      } else if (frame.type() == pb::ProxyFrame::CLOSE || frame.type() == pb::ProxyFrame::ERROR) {
        break;
      }
    }
    end();
  });
  std::thread to_stream([&] {
    std::string buf(kRelayChunk, '\0');
    for (;;) {
      long n = ReadSome(fd, buf.data(), buf.size());
      if (n <= 0 || !call.Send(pb::ProxyFrame::DATA, std::string_view(buf.data(), n))) break;
    }
    end();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended >= 1; });
    cv.wait_for(lock, kRelayGrace, [&] { return ended >= 2; });
  }
  call.Send(pb::ProxyFrame::CLOSE);
  call.WritesDone();
  ShutdownBoth(fd);
  {
    // The server ends the stream once it has read our CLOSE; only a server that does not
    // gets cancelled.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kServerEndWait, [&] { return ended >= 2; })) call.Cancel();
  }
  to_socket.join();
  to_stream.join();
}

// Ends a call the way that loses nothing: half-close, let the server finish the stream (it
// still reads what was sent before), and cancel only a server that does not.
void EndCall(ProxyCall& call) {
  call.WritesDone();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kServerEndWait, [&] { return done; })) call.Cancel();
  });
  pb::ProxyFrame frame;
  while (call.Read(&frame)) {
  }
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  guard.join();
  call.Finish();
}

}  // namespace

ProxyCall::ProxyCall(pb::TunnelService::Stub& stub, const std::string& tunnel_name,
                     const std::string& connection_id)
    : id_(connection_id) {
  ctx_.AddMetadata("tunnel-name", tunnel_name);
  ctx_.AddMetadata("connection-id", connection_id);
  stream_ = stub.Proxy(&ctx_);
}

bool ProxyCall::Send(pb::ProxyFrame::FrameType type, std::string_view payload) {
  pb::ProxyFrame frame;
  frame.set_connection_id(id_);
  frame.set_type(type);
  frame.set_payload(std::string(payload));
  std::lock_guard lock(send_mu_);
  return !writes_done_ && stream_->Write(frame);
}

void ProxyCall::WritesDone() {
  std::lock_guard lock(send_mu_);
  if (writes_done_) return;
  writes_done_ = true;
  stream_->WritesDone();
}

TestClient::TestClient(std::shared_ptr<grpc::Channel> channel, std::string tunnel_name)
    : channel_(std::move(channel)),
      stub_(pb::TunnelService::NewStub(channel_)),
      tunnel_name_(std::move(tunnel_name)) {}

TestClient::~TestClient() { Stop(); }

bool TestClient::Start(ProxyHandler handler, std::string client_id) {
  handler_ = std::move(handler);
  if (client_id.empty()) client_id = "test-" + std::to_string(std::random_device{}());
  client_id_ = client_id;
  ctx_.AddMetadata("tunnel-name", tunnel_name_);
  ctx_.AddMetadata("client-id", client_id_);
  stream_ = stub_->Control(&ctx_);
  pb::ControlMessage reg;
  reg.set_client_id(client_id_);
  reg.mutable_register_()->set_tunnel_name(tunnel_name_);
  for (auto p : {pb::HTTP, pb::HTTPS, pb::SOCKS5}) {
    reg.mutable_register_()->add_supported_protocols(p);
  }
  reg.mutable_register_()->set_version("test");
  bool ok = Send(reg);
  started_ = true;
  reader_ = std::thread([this] { ReadLoop(); });
  return ok;
}

bool TestClient::Send(const pb::ControlMessage& msg) {
  std::lock_guard lock(send_mu_);
  return stream_->Write(msg);
}

void TestClient::ReadLoop() {
  pb::ControlMessage msg;
  while (stream_->Read(&msg)) {
    if (handler_ && msg.has_open_proxy()) {
      pb::OpenProxy open = msg.open_proxy();
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, open] {
        ProxyCall call(*stub_, tunnel_name_, open.connection_id());
        {
          std::lock_guard lock(mu_);
          if (stopping_) call.Cancel();
          calls_.push_back(&call);
        }
        pb::ProxyFrame first;
        if (call.Send(pb::ProxyFrame::OPEN) && call.Read(&first) &&
            first.type() == pb::ProxyFrame::DATA) {
          handler_(open, first.payload(), call);
        }
        EndCall(call);
        std::lock_guard lock(mu_);
        std::erase(calls_, &call);
      });
      continue;
    }
    std::lock_guard lock(mu_);
    messages_.push_back(msg);
    cv_.notify_all();
  }
  grpc::Status status;
  {
    std::lock_guard lock(send_mu_);
    status = stream_->Finish();
  }
  std::lock_guard lock(mu_);
  end_ = status;
  cv_.notify_all();
}

std::optional<pb::ControlMessage> TestClient::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty() || end_.has_value(); })) {
    return std::nullopt;
  }
  if (messages_.empty()) return std::nullopt;
  auto msg = std::move(messages_.front());
  messages_.pop_front();
  return msg;
}

std::optional<grpc::Status> TestClient::WaitEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return end_.has_value(); });
  return end_;
}

void TestClient::Stop() {
  if (!started_) return;
  started_ = false;
  ctx_.TryCancel();
  reader_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto* call : calls_) call->Cancel();
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

ProxyHandler RelayTo(int port) {
  return [port](const pb::OpenProxy& open, const std::string& first, ProxyCall& call) {
    int fd = ConnectLocal(port);
    if (fd < 0) {
      call.Send(pb::ProxyFrame::ERROR, std::string("dial failed: ") + strerror(errno));
      return;
    }
    bool direct_tls = !first.empty() && first[0] == 0x16;
    std::string_view answer = AnswerFor(open);
    if (!answer.empty()) call.Send(pb::ProxyFrame::DATA, answer);
    if (open.protocol() == pb::HTTP || (open.protocol() == pb::HTTPS && direct_tls)) {
      (void)WriteAll(fd, first);
    }
    Relay(call, fd);
    ::close(fd);
  };
}

ProxyHandler Echo() {
  return [](const pb::OpenProxy& open, const std::string&, ProxyCall& call) {
    std::string_view answer = AnswerFor(open);
    if (!answer.empty()) call.Send(pb::ProxyFrame::DATA, answer);
    pb::ProxyFrame frame;
    while (call.Read(&frame)) {
      if (frame.type() == pb::ProxyFrame::DATA && !frame.payload().empty()) {
        if (!call.Send(pb::ProxyFrame::DATA, frame.payload())) break;
      } else if (frame.type() == pb::ProxyFrame::CLOSE || frame.type() == pb::ProxyFrame::ERROR) {
        break;
      }
    }
    call.Send(pb::ProxyFrame::CLOSE);
  };
}

std::shared_ptr<grpc::Channel> NewChannel(const std::string& target,
                                          std::shared_ptr<grpc::ChannelCredentials> creds,
                                          grpc::ChannelArguments args) {
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  return grpc::CreateCustomChannel(target, creds ? creds : grpc::InsecureChannelCredentials(),
                                   args);
}

}  // namespace velthorin::devserver::testclient

#include "tools/devserver/server.h"

#include <fcntl.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "pkg/proto/tunnel/v1/names.h"
#include "pkg/proto/tunnel/v1/tunnel.grpc.pb.h"
#include "pkg/sys/sys.h"
#include "pkg/tasks/tasks.h"
#include "tools/devserver/front.h"
#include "tools/devserver/socket.h"

namespace velthorin::devserver {

namespace pb = velthorin::tunnel::v1;
using Clock = std::chrono::steady_clock;
using logging::Duration;
using logging::Err;
using logging::Int;
using logging::String;
using logging::Uint;

namespace {

using ProxyStream = grpc::ServerReaderWriter<pb::ProxyFrame, pb::ProxyFrame>;

// Counts the server's own tasks so that Stop can wait until every one has finished.
class TaskGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  // The last thing a task does with the server; the notify happens under the lock so that a
  // waiter cannot destroy the group before it returns.
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

std::string Metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md, const char* key) {
  auto it = md.find(key);
  if (it == md.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

std::string NewConnectionId() {
  std::array<std::byte, 12> bytes{};
  if (!sys::SecureRandom(bytes)) {
    // Ids need to be unique, not secret; a seeded generator will do if the system source fails.
    thread_local std::mt19937_64 gen(std::random_device{}());
    for (auto& b : bytes) b = static_cast<std::byte>(gen());
  }
  std::string id;
  for (auto b : bytes) id += fmt::format("{:02x}", static_cast<unsigned>(b));
  return id;
}

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string PayloadName(const pb::ControlMessage& msg) {
  switch (msg.payload_case()) {
    case pb::ControlMessage::kRegister:
      return "register";
    case pb::ControlMessage::kOpenProxy:
      return "open_proxy";
    case pb::ControlMessage::kCloseProxy:
      return "close_proxy";
    case pb::ControlMessage::kHeartbeat:
      return "heartbeat";
    case pb::ControlMessage::kError:
      return "error";
    case pb::ControlMessage::kMetrics:
      return "metrics";
    case pb::ControlMessage::PAYLOAD_NOT_SET:
      break;
  }
  return "none";
}

// After answering a request that was not read to its end: closing with unread input would
// reset the connection and could destroy the answer before the client reads it, so the rest is
// read and dropped for a moment first.
void DrainBeforeClose(int fd) {
  constexpr std::chrono::milliseconds kDrainTime{200};
  constexpr std::size_t kDrainLimit = 1 << 20;
  ShutdownWrite(fd);
  SetRecvTimeout(fd, kDrainTime);
  std::array<char, 16384> buf;
  std::size_t total = 0;
  auto deadline = Clock::now() + kDrainTime;
  long n;
  while (total < kDrainLimit && Clock::now() < deadline &&
         (n = ReadSome(fd, buf.data(), buf.size())) > 0) {
    total += static_cast<std::size_t>(n);
  }
}

// Checks the TLS material up front, so that a wrong file gives a clear error at start rather
// than failed handshakes later.
Status ValidateTls(const TlsConfig& tls) {
  if (tls.cert_pem.empty() || tls.key_pem.empty() || tls.client_ca_pem.empty()) {
    return Fail("TLS needs the server certificate, its key and the client CA together");
  }
  auto read_cert = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return cert;
  };
  X509* cert = read_cert(tls.cert_pem);
  X509* ca = read_cert(tls.client_ca_pem);
  BIO* bio = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  Status result;
  if (cert == nullptr) {
    result = Fail("the server certificate is not a PEM certificate");
  } else if (key == nullptr) {
    result = Fail("the server key is not a PEM private key");
  } else if (X509_check_private_key(cert, key) != 1) {
    result = Fail("the server key does not match the server certificate");
  } else if (ca == nullptr) {
    result = Fail("the client CA is not a PEM certificate");
  }
  ERR_clear_error();
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  return result;
}

}  // namespace

class ControlLoop;
struct ControlCall;

// What other threads know of one Control call: they queue messages and ask for its end, and the
// control loop, which alone touches the call itself, carries both out.
struct ControlSession : std::enable_shared_from_this<ControlSession> {
  std::string tunnel_name;
  std::string client_id;
  std::string peer;
  Clock::time_point opened = Clock::now();
  tasks::Event ended;  // set once the call is finishing: nothing more goes out
  ControlLoop* loop = nullptr;

  std::mutex mu;
  std::deque<pb::ControlMessage> queue;  // guarded by mu: messages waiting to be written
  bool finishing = false;                // guarded by mu
  grpc::Status status;                   // guarded by mu: what the call finishes with

  ControlCall* call = nullptr;  // control loop thread only; null once the call is gone

  // Queues a message; false when the call is already finishing.
  bool Send(pb::ControlMessage msg);
  // Finishes the call with `s` once queued messages are out. Later calls change nothing.
  void End(grpc::Status s);
};

// What a remote client's connection is while it waits for its proxy stream, and after.
struct RemoteConn {
  enum class State { kPending, kClaimed, kCancelled, kTimedOut };

  std::string id;
  FrontKind kind = FrontKind::kHttpProxy;
  FrontRequest req;
  net::Fd fd;
  std::string peer;
  std::string tunnel_name;
  Clock::time_point since = Clock::now();
  State state = State::kPending;  // guarded by Server::Impl::mu
  tasks::Event resolved;          // set when the state leaves kPending
};

// One paired connection: a Proxy call and the remote connection it relays.
struct Relay {
  std::shared_ptr<RemoteConn> conn;
  grpc::ServerContext* ctx = nullptr;
  ProxyStream* stream = nullptr;

  std::mutex write_mu;
  bool writable = true;  // guarded by write_mu: sends on the stream, one at a time
  std::mutex ctx_mu;
  bool ctx_valid = true;  // guarded by ctx_mu: ctx may be cancelled from other threads

  std::atomic<uint64_t> to_remote{0};
  std::atomic<uint64_t> to_client{0};
  tasks::Event client_ended;  // the handler has stopped reading the stream
  tasks::Event reader_done;   // the remote reader has finished

  bool Write(const pb::ProxyFrame& frame) {
    std::lock_guard lock(write_mu);
    if (!writable) return false;
    if (!stream->Write(frame)) writable = false;
    return writable;
  }
  void Cancel() {
    std::lock_guard lock(ctx_mu);
    if (ctx_valid) ctx->TryCancel();
  }
  // Called by the handler before it returns, when nobody else can be sending any more.
  void Detach() {
    {
      std::lock_guard lock(write_mu);
      writable = false;
    }
    std::lock_guard lock(ctx_mu);
    ctx_valid = false;
  }
};

struct Server::Impl {
  class Service;

  // Out of line, where Service and ControlLoop are complete.
  explicit Impl(Options o);
  ~Impl();

  struct Front {
    FrontKind kind;
    net::Listener listener;
  };

  Options opts;
  logging::LoggerPtr log;
  std::unique_ptr<Service> service;
  std::unique_ptr<ControlLoop> control_loop;  // outlives grpc_server, whose calls it drives
  std::unique_ptr<grpc::Server> grpc_server;
  int grpc_port = 0;
  // With TLS the tunnel port is this server's own listener, and each connection goes to gRPC by
  // its first byte: a TLS record to mutual TLS, anything else (the HTTP/2 client preface of a
  // client without transport security, as in delegate-ssl-validation mode) to plaintext. A
  // tunnel server serves both on the same address.
  std::optional<net::Listener> tunnel_listener;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> tls_acceptor;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> plaintext_acceptor;
  std::vector<Front> fronts;
  TaskGroup tasks;
  std::once_flag stop_once;

  std::atomic<int> refuse{0};
  std::atomic<int64_t> end_after_ms{0};

  mutable std::mutex mu;
  bool stopping = false;                                       // guarded by mu
  bool serving = true;                                         // guarded by mu
  std::string not_serving_message;                             // guarded by mu
  std::set<std::shared_ptr<ControlSession>> controls;          // guarded by mu
  std::vector<std::shared_ptr<ControlSession>> registered;     // guarded by mu, oldest first
  std::set<int> opening;                                       // guarded by mu
  std::map<std::string, std::shared_ptr<RemoteConn>> pending;  // guarded by mu
  std::set<std::shared_ptr<Relay>> relays;                     // guarded by mu
  uint64_t remote_total = 0;                                   // guarded by mu

  int PortOf(FrontKind kind) const {
    for (const auto& f : fronts) {
      if (f.kind == kind) return f.listener.port;
    }
    return -1;
  }

  // Runs `body` as a task of this server; Stop waits for it. False when the system has no
  // thread to give: `body` then never runs.
  bool Spawn(std::string name, std::function<void()> body) {
    tasks.Add();
    auto run = [this, name, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        log->Error("Unexpected fault in server task",
                   {String("task", name), logging::Panic(e.what())});
      } catch (...) {
        log->Error("Unexpected fault in server task",
                   {String("task", name), logging::Panic("unknown fault")});
      }
      tasks.Done();
    };
    if (auto started = tasks::Go(name, std::move(run), nullptr, tasks::kSmallStack); !started) {
      tasks.Done();
      log->Error("Failed to start a server task",
                 {String("task", name), logging::Err(started.error())});
      return false;
    }
    return true;
  }

  // --- control streams ---

  bool AddControl(const std::shared_ptr<ControlSession>& s) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    controls.insert(s);
    return true;
  }

  void RemoveControl(const std::shared_ptr<ControlSession>& s) {
    std::lock_guard lock(mu);
    controls.erase(s);
    std::erase(registered, s);
  }

  bool TakeRefusal() {
    int n = refuse.load();
    while (n > 0) {
      if (refuse.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  // Makes `s` the tunnel that new remote connections go to, and only then logs "Tunnel
  // registered" with `fields`: whoever waits for that record may send traffic at once.
  void RegisterTunnel(const std::shared_ptr<ControlSession>& s,
                      std::vector<logging::Field> fields) {
    std::shared_ptr<ControlSession> older;
    {
      std::lock_guard lock(mu);
      for (auto it = registered.begin(); it != registered.end(); ++it) {
        if ((*it)->tunnel_name == s->tunnel_name) {
          older = *it;
          registered.erase(it);
          break;
        }
      }
      registered.push_back(s);
    }
    log->Info("Tunnel registered", std::move(fields));
    if (older) {
      log->Info("Control stream replaced by a newer one",
                {String("tunnel_name", s->tunnel_name), String("old_client_id", older->client_id),
                 String("client_id", s->client_id)});
      older->End(grpc::Status(grpc::StatusCode::ABORTED,
                              "replaced by a newer control stream for tunnel " + s->tunnel_name));
    }
    std::chrono::milliseconds after(end_after_ms.load());
    if (after.count() > 0) {
      Spawn("ctl-timer", [this, s, after] {
        if (s->ended.WaitFor(after)) return;
        log->Info("Ending control stream (test switch)",
                  {String("tunnel_name", s->tunnel_name), String("client_id", s->client_id),
                   Duration("after", after)});
        s->End(grpc::Status::OK);
      });
    }
  }

  std::shared_ptr<ControlSession> PickTunnelLocked() const {
    for (auto it = registered.rbegin(); it != registered.rend(); ++it) {
      if ((*it)->ended.IsSet()) continue;
      if (opts.tunnel_name.empty() || (*it)->tunnel_name == opts.tunnel_name) return *it;
    }
    return nullptr;
  }

  // --- front ports ---

  void AcceptLoop(Front* front) {
    std::string kind(FrontKindName(front->kind));
    for (;;) {
      std::string peer;
      auto conn = Accept(front->listener.fd.get(), &peer);
      if (!conn) {
        if (conn.error().Is("closed")) return;
        log->Warn("Failed to accept a remote connection",
                  {String("front", kind), Err(conn.error())});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      auto fd = std::make_shared<net::Fd>(std::move(*conn));
      FrontKind k = front->kind;
      Spawn("front-" + kind, [this, k, fd, peer] { ServeRemote(k, std::move(*fd), peer); });
    }
  }

  void AcceptTunnelConnections() {
    for (;;) {
      auto conn = Accept(tunnel_listener->fd.get(), nullptr);
      if (!conn) {
        if (conn.error().Is("closed")) return;
        log->Warn("Failed to accept a tunnel connection", {Err(conn.error())});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      auto fd = std::make_shared<net::Fd>(std::move(*conn));
      Spawn("tunnel-route", [this, fd] { RouteTunnelConnection(std::move(*fd)); });
    }
  }

  // Hands the connection to gRPC with the transport security its first byte asks for; the byte
  // is only peeked at, so gRPC reads the connection from its start.
  void RouteTunnelConnection(net::Fd fd) {
    constexpr unsigned char kTlsHandshakeRecord = 0x16;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      opening.insert(fd.get());
    }
    SetRecvTimeout(fd.get(), opts.handshake_timeout);
    unsigned char first = 0;
    ssize_t n;
    do {
      n = ::recv(fd.get(), &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    SetRecvTimeout(fd.get(), std::chrono::milliseconds(0));
    {
      std::lock_guard lock(mu);
      opening.erase(fd.get());
      if (stopping) return;
    }
    if (n != 1) return;  // closed, silent past the handshake limit, or stopped
    // gRPC takes the descriptor as it is, and a blocking one would stall its poller threads.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) return;
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = tunnel_listener->fd.get();
    params.fd = fd.release();  // gRPC's from here on, also when it refuses it
    (first == kTlsHandshakeRecord ? tls_acceptor : plaintext_acceptor)
        ->HandleNewConnection(&params);
  }

  void ServeRemote(FrontKind kind, net::Fd fd, const std::string& peer) {
    std::string front(FrontKindName(kind));
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      opening.insert(fd.get());
    }
    SetRecvTimeout(fd.get(), opts.handshake_timeout);
    int status = 0;
    auto req = ReadFrontRequest(kind, fd.get(), &status);
    {
      std::lock_guard lock(mu);
      opening.erase(fd.get());
    }
    if (!req) {
      if (req.error().Is("status")) {
        AnswerFailure(kind, fd.get(), status, req.error().message());
        DrainBeforeClose(fd.get());
      }
      log->Debug("Remote connection failed before its request was complete",
                 {String("front", front), String("remote", peer), Err(req.error())});
      return;
    }
    SetRecvTimeout(fd.get(), std::chrono::milliseconds(0));

    auto conn = std::make_shared<RemoteConn>();
    conn->id = NewConnectionId();
    conn->kind = kind;
    conn->req = *std::move(req);
    conn->peer = peer;
    int raw_fd = fd.get();
    conn->fd = std::move(fd);

    std::shared_ptr<ControlSession> session;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      session = PickTunnelLocked();
      if (session) {
        conn->tunnel_name = session->tunnel_name;
        pending[conn->id] = conn;
        ++remote_total;
      }
    }
    if (!session) {
      log->Warn("No tunnel for remote connection", {String("front", front), String("remote", peer),
                                                    String("tunnel_name", opts.tunnel_name)});
      AnswerFailure(kind, raw_fd, kBadGateway, "no tunnel is connected");
      return;
    }

    pb::ControlMessage msg;
    msg.set_client_id(session->client_id);
    auto* open = msg.mutable_open_proxy();
    open->set_connection_id(conn->id);
    open->set_protocol(static_cast<pb::ProxyProtocol>(conn->req.protocol));
    open->set_target_address(conn->req.target);
    std::string protocol = pb::ProxyProtocolName(conn->req.protocol);
    if (!session->Send(std::move(msg))) {
      if (Unpend(conn) == RemoteConn::State::kTimedOut) {
        log->Warn("Control stream closed before the connection could be announced",
                  {String("connection_id", conn->id), String("tunnel_name", conn->tunnel_name)});
        AnswerFailure(kind, raw_fd, kBadGateway, "the tunnel's control stream has closed");
      }
      return;
    }
    log->Info("Remote connection announced",
              {String("connection_id", conn->id), String("front", front),
               String("protocol", protocol), String("remote", peer),
               String("target", conn->req.target), String("tunnel_name", conn->tunnel_name)});

    conn->resolved.WaitFor(opts.proxy_wait);
    if (Unpend(conn) == RemoteConn::State::kTimedOut) {
      log->Warn("No proxy stream for remote connection",
                {String("connection_id", conn->id), Duration("waited", opts.proxy_wait)});
      AnswerFailure(
          kind, raw_fd, kGatewayTimeout,
          fmt::format("the tunnel client opened no proxy stream for connection {}", conn->id));
    }
  }

  // Takes a connection out of the waiting list unless someone else resolved it first; returns
  // its final state. kTimedOut means the caller still owns the remote connection.
  RemoteConn::State Unpend(const std::shared_ptr<RemoteConn>& conn) {
    std::lock_guard lock(mu);
    if (conn->state == RemoteConn::State::kPending) {
      pending.erase(conn->id);
      conn->state = RemoteConn::State::kTimedOut;
    }
    return conn->state;
  }

  // --- proxy streams ---

  grpc::Status ServeProxy(grpc::ServerContext* ctx, ProxyStream* stream) {
    std::string id = Metadata(ctx->client_metadata(), "connection-id");
    if (id.empty()) {
      log->Warn("Proxy stream without connection-id", {String("peer", ctx->peer())});
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "missing connection-id metadata");
    }
    auto relay = std::make_shared<Relay>();
    relay->ctx = ctx;
    relay->stream = stream;
    {
      std::lock_guard lock(mu);
      if (stopping) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping");
      auto it = pending.find(id);
      if (it != pending.end()) {
        relay->conn = it->second;
        pending.erase(it);
        relay->conn->state = RemoteConn::State::kClaimed;
        relays.insert(relay);
      }
    }
    if (!relay->conn) {
      log->Warn("Proxy stream for an unknown connection", {String("connection_id", id)});
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown or expired connection-id " + id);
    }
    RemoteConn& conn = *relay->conn;
    conn.resolved.Set();
    auto paired = Clock::now();
    log->Debug("Proxy stream paired",
               {String("connection_id", id), Duration("waited", paired - conn.since)});

    std::string reason;
    grpc::Status result = RunRelay(relay, &reason);

    {
      std::lock_guard lock(mu);
      relays.erase(relay);
    }
    conn.fd.Reset();
    log->Info("Remote connection closed",
              {String("connection_id", id), String("front", std::string(FrontKindName(conn.kind))),
               Uint("bytes_to_remote", relay->to_remote.load()),
               Uint("bytes_to_client", relay->to_client.load()),
               Duration("duration", Clock::now() - paired), String("reason", reason)});
    return result;
  }

  grpc::Status RunRelay(const std::shared_ptr<Relay>& rp, std::string* reason) {
    Relay& r = *rp;
    RemoteConn& conn = *r.conn;
    int fd = conn.fd.get();

    pb::ProxyFrame frame;
    if (!r.stream->Read(&frame)) {
      *reason = "proxy stream ended before its OPEN frame";
      AnswerFailure(conn.kind, fd, kBadGateway, "the tunnel client ended the proxy stream");
      ShutdownBoth(fd);
      return grpc::Status::OK;
    }
    if (frame.type() != pb::ProxyFrame::OPEN) {
      *reason = "first frame was " + pb::FrameTypeName(frame.type());
      AnswerFailure(conn.kind, fd, kBadGateway, "the tunnel client did not open the proxy stream");
      ShutdownBoth(fd);
      return grpc::Status(
          grpc::StatusCode::INVALID_ARGUMENT,
          "the first proxy frame must be OPEN, got " + pb::FrameTypeName(frame.type()));
    }

    pb::ProxyFrame data;
    data.set_connection_id(conn.id);
    data.set_type(pb::ProxyFrame::DATA);
    const std::size_t split = opts.split_first_bytes;
    const bool in_two = split > 0 && conn.req.first.size() > split;
    data.set_payload(in_two ? conn.req.first.substr(0, split) : conn.req.first);
    bool sent = r.Write(data);
    if (sent && in_two) {
      data.set_payload(conn.req.first.substr(split));
      sent = r.Write(data);
      log->Debug("Sent the first bytes in two frames",
                 {String("connection_id", conn.id), Uint("first_frame", split),
                  Uint("second_frame", conn.req.first.size() - split)});
    }
    if (sent && !conn.req.leftover.empty()) {
      data.set_payload(conn.req.leftover);
      sent = r.Write(data);
    }
    if (!sent) {
      *reason = "failed to send the first bytes";
      AnswerFailure(conn.kind, fd, kBadGateway, "the proxy stream failed");
      ShutdownBoth(fd);
      return grpc::Status::OK;
    }
    r.to_client += conn.req.first.size() + conn.req.leftover.size();
    // This handler waits for the remote reader before it returns, and the gRPC server's stop
    // waits for every handler: a reader that never ran must not be waited for.
    if (!Spawn("relay-remote", [this, rp] { PumpRemote(rp); })) {
      *reason = "the server could not start the remote reader";
      AnswerFailure(conn.kind, fd, kBadGateway, "the server could not relay the connection");
      ShutdownBoth(fd);
      r.Detach();
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "the server could not relay the connection");
    }

    // For TLS pass-through the remote client speaks TLS itself: the tunnel client's
    // "200 Connection Established" is meant for an HTTP proxy client and must not reach it.
    bool swallow_reply = conn.kind == FrontKind::kTls;
    bool answered = false;
    *reason = "the tunnel client ended the proxy stream";
    while (r.stream->Read(&frame)) {
      if (frame.type() == pb::ProxyFrame::DATA) {
        const std::string& payload = frame.payload();
        if (payload.empty()) continue;
        if (swallow_reply) {
          swallow_reply = false;
          if (payload.starts_with("HTTP/")) {
            log->Debug("Dropped the tunnel client's reply on the TLS pass-through port",
                       {String("connection_id", conn.id)});
            continue;
          }
        }
        if (auto st = WriteAll(fd, payload); !st) {
          *reason = "writing to the remote connection failed: " + st.error().message();
          break;
        }
        answered = true;
        r.to_remote += payload.size();
      } else if (frame.type() == pb::ProxyFrame::CLOSE) {
        *reason = "the tunnel client sent CLOSE";
        break;
      } else if (frame.type() == pb::ProxyFrame::ERROR) {
        *reason = "the tunnel client sent ERROR: " + frame.payload();
        log->Warn("Tunnel client reported an error for a connection",
                  {String("connection_id", conn.id), String("error", frame.payload())});
        if (!answered) AnswerFailure(conn.kind, fd, kBadGateway, frame.payload());
        answered = true;
        break;
      }
      // OPEN frames and unknown types in mid-stream carry nothing for the remote client.
    }
    if (!answered) {
      AnswerFailure(conn.kind, fd, kBadGateway, "the tunnel client closed the connection");
    }

    // The tunnel client is done sending. Let the remote client see the end of the data, and
    // give it a moment to finish on its side before the connection is cut.
    r.client_ended.Set();
    ShutdownWrite(fd);
    if (!r.reader_done.WaitFor(opts.close_linger)) {
      ShutdownBoth(fd);
      r.Cancel();  // a send blocked on a stalled stream must return
      r.reader_done.Wait();
    }
    r.Detach();
    return grpc::Status::OK;
  }

  // Remote connection -> proxy stream, one DATA frame per read.
  void PumpRemote(const std::shared_ptr<Relay>& rp) {
    Relay& r = *rp;
    const RemoteConn& conn = *r.conn;
    int fd = conn.fd.get();
    // The handler waits for this reader's end on every way out of it; a reader that ends on a
    // fault also ends the connection, which could no longer carry the remote client's bytes.
    struct End {
      Relay& r;
      int fd;
      ~End() {
        if (std::uncaught_exceptions() > 0) {
          ShutdownBoth(fd);
          r.Cancel();
        }
        r.reader_done.Set();
      }
    } end{r, fd};
    std::string buf(kRelayChunk, '\0');
    pb::ProxyFrame frame;
    frame.set_connection_id(conn.id);
    for (;;) {
      long n = ReadSome(fd, buf.data(), buf.size());
      if (n > 0) {
        frame.set_type(pb::ProxyFrame::DATA);
        frame.set_payload(buf.data(), static_cast<std::size_t>(n));
        if (!r.Write(frame)) break;
        r.to_client += static_cast<uint64_t>(n);
        continue;
      }
      if (r.client_ended.IsSet()) break;  // the handler is closing; nothing left to tell
      if (n == 0) {
        frame.set_type(pb::ProxyFrame::CLOSE);
        frame.clear_payload();
        log->Debug("Remote client ended its connection", {String("connection_id", conn.id)});
      } else {
        std::string why = strerror(errno);
        frame.set_type(pb::ProxyFrame::ERROR);
        frame.set_payload("remote connection failed: " + why);
        log->Debug("Remote connection failed",
                   {String("connection_id", conn.id), String("error", why)});
      }
      r.Write(frame);
      if (!r.client_ended.WaitFor(opts.close_grace)) {
        log->Warn("Tunnel client kept the proxy stream open after CLOSE; cancelling it",
                  {String("connection_id", conn.id), Duration("grace", opts.close_grace)});
        r.Cancel();
      }
      break;
    }
  }

  // --- switches and shutdown ---

  void DropAll(const grpc::Status& status) {
    std::vector<std::shared_ptr<ControlSession>> sessions;
    {
      std::lock_guard lock(mu);
      sessions.assign(controls.begin(), controls.end());
      for (const auto& r : relays) {
        r->Cancel();
        ShutdownBoth(r->conn->fd.get());
      }
      for (int fd : opening) ShutdownBoth(fd);
      for (auto& [id, conn] : pending) {
        conn->state = RemoteConn::State::kCancelled;
        conn->resolved.Set();
      }
      pending.clear();
    }
    for (const auto& s : sessions) s->End(status);
  }

  void Stop();
};

// One Control call as the control loop drives it. At most one read and one write are
// outstanding at a time, and the call is deleted once gRPC reports it done and no operation is
// outstanding.
struct ControlCall {
  enum class Op { kRequested, kRead, kWrite, kFinish, kDone };
  struct Tag {
    ControlCall* call;
    Op op;
  };

  explicit ControlCall(std::shared_ptr<ControlSession> s) : session(std::move(s)) {}

  grpc::ServerContext ctx;
  grpc::ServerAsyncReaderWriter<pb::ControlMessage, pb::ControlMessage> stream{&ctx};
  std::shared_ptr<ControlSession> session;
  pb::ControlMessage in;
  pb::ControlMessage out;
  Tag requested_tag{this, Op::kRequested};
  Tag read_tag{this, Op::kRead};
  Tag write_tag{this, Op::kWrite};
  Tag finish_tag{this, Op::kFinish};
  Tag done_tag{this, Op::kDone};
  int outstanding = 0;
  bool registered = false;
  bool writing = false;
  bool finish_sent = false;
  bool done = false;
};

// Control streams run on gRPC's completion-queue API, driven by this one thread. Unlike the
// synchronous API, it lets the server end a stream normally (status OK) while a read is still
// pending, which is how "end control streams after a time" reaches clients as an end of stream
// rather than an error. Every gRPC operation on these calls happens on this thread; other
// threads queue work on a session and wake the loop.
class ControlLoop {
 public:
  ControlLoop(Server::Impl* impl, std::unique_ptr<grpc::ServerCompletionQueue> cq)
      : impl_(impl), cq_(std::move(cq)) {}

  void Run();
  // Has the loop look at the session's queue and end request.
  void Wake(const std::shared_ptr<ControlSession>& session);
  // After the gRPC server has shut down: no more wakes; the loop drains and returns.
  void Close();
  // For a queue that was never run: shuts it down and takes what is left.
  void Drain();

 private:
  void RequestNext();
  void OnRequested(ControlCall* c, bool ok);
  void OnRead(ControlCall* c, bool ok);
  void Pump(ControlCall* c);
  void StartRead(ControlCall* c);
  void MaybeDelete(ControlCall* c);
  // Once the queue is shut down no operation may start on it.
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Server::Impl* impl_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  grpc::Alarm alarm_;
  int wake_tag_ = 0;  // its address marks the alarm's completions

  std::mutex mu_;
  bool alarm_set_ = false;                              // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
  std::vector<std::shared_ptr<ControlSession>> dirty_;  // guarded by mu_
};

bool ControlSession::Send(pb::ControlMessage msg) {
  {
    std::lock_guard lock(mu);
    if (finishing) return false;
    queue.push_back(std::move(msg));
  }
  loop->Wake(shared_from_this());
  return true;
}

void ControlSession::End(grpc::Status s) {
  {
    std::lock_guard lock(mu);
    if (finishing) return;
    finishing = true;
    status = std::move(s);
  }
  ended.Set();
  loop->Wake(shared_from_this());
}

class Server::Impl::Service final
    : public pb::TunnelService::WithAsyncMethod_Control<pb::TunnelService::Service> {
 public:
  explicit Service(Impl* impl) : impl_(impl) {}

  grpc::Status Proxy(grpc::ServerContext* ctx, ProxyStream* stream) override {
    return impl_->ServeProxy(ctx, stream);
  }

  grpc::Status HealthCheck(grpc::ServerContext*, const pb::HealthCheckRequest*,
                           pb::HealthCheckResponse* resp) override {
    std::lock_guard lock(impl_->mu);
    if (impl_->serving) {
      resp->set_status(pb::HealthCheckResponse::SERVING);
    } else {
      resp->set_status(pb::HealthCheckResponse::NOT_SERVING);
      resp->set_message(impl_->not_serving_message);
    }
    impl_->log->Debug("Health check answered",
                      {String("status", pb::ServingStatusName(resp->status()))});
    return grpc::Status::OK;
  }

 private:
  Impl* impl_;
};

void ControlLoop::Run() {
  RequestNext();
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) {
    if (tag == &wake_tag_) {
      std::vector<std::shared_ptr<ControlSession>> dirty;
      {
        std::lock_guard lock(mu_);
        alarm_set_ = false;
        dirty.swap(dirty_);
      }
      for (const auto& session : dirty) {
        if (session->call != nullptr) Pump(session->call);
      }
      continue;
    }
    auto* t = static_cast<ControlCall::Tag*>(tag);
    ControlCall* c = t->call;
    switch (t->op) {
      case ControlCall::Op::kRequested:
        OnRequested(c, ok);
        continue;  // a call that never started is deleted there
      case ControlCall::Op::kRead:
        --c->outstanding;
        OnRead(c, ok);
        break;
      case ControlCall::Op::kWrite:
        --c->outstanding;
        c->writing = false;
        if (!ok) {
          // The call is broken; what is still queued can never arrive.
          {
            std::lock_guard lock(c->session->mu);
            c->session->queue.clear();
          }
          c->session->End(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
        }
        Pump(c);
        break;
      case ControlCall::Op::kFinish:
        --c->outstanding;
        break;
      case ControlCall::Op::kDone:
        c->done = true;
        // A cancelled call needs no Finish; the session just stops taking messages.
        c->session->End(grpc::Status::CANCELLED);
        break;
    }
    MaybeDelete(c);
  }
}

void ControlLoop::Wake(const std::shared_ptr<ControlSession>& session) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  dirty_.push_back(session);
  if (!alarm_set_) {
    alarm_set_ = true;
    alarm_.Set(cq_.get(), gpr_now(GPR_CLOCK_MONOTONIC), &wake_tag_);
  }
}

void ControlLoop::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cq_->Shutdown();
}

void ControlLoop::Drain() {
  Close();
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) {
  }
}

void ControlLoop::RequestNext() {
  if (Closed()) return;
  auto session = std::make_shared<ControlSession>();
  session->loop = this;
  auto* c = new ControlCall(std::move(session));
  c->ctx.AsyncNotifyWhenDone(&c->done_tag);
  impl_->service->RequestControl(&c->ctx, &c->stream, cq_.get(), cq_.get(), &c->requested_tag);
}

void ControlLoop::OnRequested(ControlCall* c, bool ok) {
  if (!ok) {
    // The server is shutting down: this call never started, so gRPC reports nothing more.
    delete c;
    return;
  }
  RequestNext();
  c->session->call = c;
  auto& s = *c->session;
  s.tunnel_name = Metadata(c->ctx.client_metadata(), "tunnel-name");
  s.client_id = Metadata(c->ctx.client_metadata(), "client-id");
  s.peer = c->ctx.peer();
  auto& log = impl_->log;
  if (!impl_->AddControl(c->session)) {
    s.End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
  } else if (s.tunnel_name.empty() || s.client_id.empty()) {
    log->Warn("Control stream without tunnel-name or client-id metadata", {String("peer", s.peer)});
    s.End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                       "missing tunnel-name or client-id metadata"));
  } else if (impl_->TakeRefusal()) {
    log->Info("Refusing control stream (test switch)",
              {String("tunnel_name", s.tunnel_name), String("client_id", s.client_id),
               Int("refusals_left", impl_->refuse.load())});
    s.End(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                       "control stream refused by the server (test switch)"));
  } else {
    log->Debug("Control stream opened", {String("tunnel_name", s.tunnel_name),
                                         String("client_id", s.client_id), String("peer", s.peer)});
    StartRead(c);
  }
  Pump(c);
}

void ControlLoop::StartRead(ControlCall* c) {
  if (Closed()) return;
  ++c->outstanding;
  c->stream.Read(&c->in, &c->read_tag);
}

void ControlLoop::OnRead(ControlCall* c, bool ok) {
  auto& s = *c->session;
  auto& log = impl_->log;
  if (!ok) {
    // The client half-closed, or the call broke; either way the stream is over.
    s.End(grpc::Status::OK);
    return;
  }
  if (!c->registered) {
    c->registered = true;
    if (!c->in.has_register_()) {
      log->Warn("First control message is not register",
                {String("tunnel_name", s.tunnel_name), String("payload", PayloadName(c->in))});
      s.End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                         "the first control message must carry register"));
      return;
    }
    std::vector<std::string> protocols;
    for (int p : c->in.register_().supported_protocols()) {
      protocols.push_back(pb::ProxyProtocolName(p));
    }
    impl_->RegisterTunnel(c->session,
                          {String("tunnel_name", s.tunnel_name), String("client_id", s.client_id),
                           String("version", c->in.register_().version()),
                           logging::Strings("protocols", std::move(protocols))});
  } else if (c->in.has_heartbeat()) {
    log->Debug("Heartbeat received", {String("tunnel_name", s.tunnel_name),
                                      Uint("sequence", c->in.heartbeat().sequence())});
    pb::ControlMessage reply;
    reply.set_client_id(s.client_id);
    reply.mutable_heartbeat()->set_sequence(c->in.heartbeat().sequence());
    reply.mutable_heartbeat()->set_timestamp(UnixMillis());
    s.Send(std::move(reply));
  } else {
    log->Debug("Ignoring control message",
               {String("tunnel_name", s.tunnel_name), String("payload", PayloadName(c->in))});
  }
  bool finishing;
  {
    std::lock_guard lock(s.mu);
    finishing = s.finishing;
  }
  if (!finishing) StartRead(c);
}

// Starts the next write, or the finish once nothing is left to write.
void ControlLoop::Pump(ControlCall* c) {
  if (c->writing || c->finish_sent || c->done || Closed()) return;
  grpc::Status status;
  {
    auto& s = *c->session;
    std::lock_guard lock(s.mu);
    if (!s.queue.empty()) {
      c->out = std::move(s.queue.front());
      s.queue.pop_front();
      c->writing = true;
    } else if (s.finishing) {
      c->finish_sent = true;
      status = s.status;
    } else {
      return;
    }
  }
  ++c->outstanding;
  if (c->writing) {
    c->stream.Write(c->out, &c->write_tag);
  } else {
    c->stream.Finish(status, &c->finish_tag);
  }
}

void ControlLoop::MaybeDelete(ControlCall* c) {
  if (!c->done || c->outstanding > 0) return;
  auto session = c->session;
  session->call = nullptr;
  impl_->RemoveControl(session);
  impl_->log->Debug(
      "Control stream closed",
      {String("tunnel_name", session->tunnel_name), String("client_id", session->client_id),
       Duration("duration", Clock::now() - session->opened)});
  delete c;
}

Server::Impl::Impl(Options o) : opts(std::move(o)) {
  log = opts.logger ? opts.logger : logging::NewNopLogger();
  refuse.store(opts.refuse_control_streams);
  end_after_ms.store(opts.end_control_after.count());
  serving = !opts.not_serving;
  not_serving_message = opts.not_serving_message;
}

Server::Impl::~Impl() = default;

void Server::Impl::Stop() {
  std::call_once(stop_once, [this] {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    log->Info("Stopping the development tunnel server");
    for (auto& f : fronts) ShutdownBoth(f.listener.fd.get());
    if (tunnel_listener) ShutdownBoth(tunnel_listener->fd.get());
    DropAll(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
    if (grpc_server) {
      grpc_server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
      grpc_server->Wait();
    }
    // The control loop ends once its queue has given back every outstanding operation.
    if (control_loop) control_loop->Close();
    tasks.Wait();
    fronts.clear();
    log->Info("Development tunnel server stopped");
  });
}

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  const Options& opts = impl->opts;
  if (opts.tls.enabled() || !opts.tls.key_pem.empty() || !opts.tls.client_ca_pem.empty()) {
    if (auto st = ValidateTls(opts.tls); !st) return Fail(Wrap("invalid TLS material", st.error()));
  }

  // Front ports first: a port that cannot be bound fails the start before anything runs.
  const std::pair<FrontKind, int> ports[] = {{FrontKind::kHttpProxy, opts.http_port},
                                             {FrontKind::kSocks5, opts.socks_port},
                                             {FrontKind::kTls, opts.tls_port}};
  for (const auto& [kind, port] : ports) {
    if (port < 0) continue;
    auto listener = net::ListenTcp(opts.host, port);
    if (!listener) {
      return Fail(Wrap(fmt::format("failed to open the {} front port", FrontKindName(kind)),
                       listener.error()));
    }
    impl->fronts.push_back({kind, *std::move(listener)});
  }

  impl->service = std::make_unique<Impl::Service>(impl.get());
  std::string address = net::JoinHostPort(opts.host, opts.grpc_port);
  grpc::ServerBuilder builder;
  if (opts.tls.enabled()) {
    auto listener = net::ListenTcp(opts.host, opts.grpc_port);
    if (!listener) return Fail(Wrap("failed to open the tunnel service port", listener.error()));
    impl->grpc_port = listener->port;
    impl->tunnel_listener = *std::move(listener);
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = opts.tls.client_ca_pem;
    ssl.pem_key_cert_pairs.push_back({opts.tls.key_pem, opts.tls.cert_pem});
    using Type = grpc::ServerBuilder::experimental_type::ExternalConnectionType;
    impl->tls_acceptor = builder.experimental().AddExternalConnectionAcceptor(
        Type::FROM_FD, grpc::SslServerCredentials(ssl));
    impl->plaintext_acceptor = builder.experimental().AddExternalConnectionAcceptor(
        Type::FROM_FD, grpc::InsecureServerCredentials());
  } else {
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &impl->grpc_port);
  }
  builder.RegisterService(impl->service.get());
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  // Clients keep their connection alive with pings, also while no call is open; a server that
  // counted those as abuse would close the connection with "too many pings" (unless told to be
  // strict, for tests of that policy).
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(opts.min_ping_interval.count()));
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, opts.max_ping_strikes);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Receive windows as a cloud server tuned for long links sets them, for tunnel clients far
  // away (downloads are the client's sends, which this server's receive window paces). BDP
  // probing is what grows the windows with the link's bandwidth times delay: this gRPC (1.51)
  // starts at 4 MiB after the first probe and doubles per probe up to 32 MiB. An initial window
  // (GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES) is not set: this gRPC leaves the connection's window
  // at 64 KiB with it, which starves a transfer whose probing is off, and replaces it at the
  // first probe when probing is on. Large frames from the start cost less per byte than 16 KiB
  // ones; with probing on gRPC raises the frame size to the window later anyway.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, kMaxFrameBytes);
  // A tunnel server may cap the streams of one connection; a client then waits, silently, for
  // a stream to end before it can open the next one.
  if (opts.max_concurrent_streams > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, opts.max_concurrent_streams);
  }
  impl->control_loop = std::make_unique<ControlLoop>(impl.get(), builder.AddCompletionQueue());
  impl->grpc_server = builder.BuildAndStart();
  if (!impl->grpc_server || impl->grpc_port == 0) {
    impl->grpc_server.reset();
    impl->control_loop->Drain();
    return Fail(Errorf("failed to start the tunnel service on {}", address));
  }

  Impl* p = impl.get();
  p->Spawn("control-loop", [p] { p->control_loop->Run(); });
  if (p->tunnel_listener) p->Spawn("accept-tunnel", [p] { p->AcceptTunnelConnections(); });
  p->log->Info("Tunnel service listening",
               {String("address", net::JoinHostPort(opts.host, p->grpc_port)),
                String("security", opts.tls.enabled() ? "mutual TLS, and none for clients "
                                                        "without transport security"
                                                      : "none")});
  for (auto& front : p->fronts) {
    p->log->Info("Front port listening",
                 {String("front", std::string(FrontKindName(front.kind))),
                  String("address", net::JoinHostPort(opts.host, front.listener.port))});
    Impl::Front* f = &front;
    p->Spawn("accept-" + std::string(FrontKindName(front.kind)), [p, f] { p->AcceptLoop(f); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

void Server::Stop() { impl_->Stop(); }

int Server::grpc_port() const { return impl_->grpc_port; }
int Server::http_port() const { return impl_->PortOf(FrontKind::kHttpProxy); }
int Server::socks_port() const { return impl_->PortOf(FrontKind::kSocks5); }
int Server::tls_port() const { return impl_->PortOf(FrontKind::kTls); }
std::string Server::grpc_target() const {
  return net::JoinHostPort(impl_->opts.host, impl_->grpc_port);
}

void Server::RefuseControlStreams(int n) { impl_->refuse.store(n); }

void Server::SetServing(bool serving, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->serving = serving;
  if (!serving) {
    impl_->not_serving_message =
        message.empty() ? impl_->opts.not_serving_message : std::move(message);
  }
  impl_->log->Info("Health status changed (test switch)",
                   {String("status", serving ? "SERVING" : "NOT_SERVING")});
}

void Server::EndControlStreamsAfter(std::chrono::milliseconds after) {
  impl_->end_after_ms.store(after.count());
}

void Server::CloseAllConnections() {
  impl_->log->Info("Closing all connections (test switch)");
  impl_->DropAll(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                              "connections closed by the server (test switch)"));
}

Stats Server::GetStats() const {
  std::lock_guard lock(impl_->mu);
  Stats s;
  s.control_streams = impl_->controls.size();
  for (const auto& r : impl_->registered) s.tunnels.push_back(r->tunnel_name);
  s.pending = impl_->pending.size();
  s.relays = impl_->relays.size();
  s.remote_connections = impl_->remote_total;
  return s;
}

}  // namespace velthorin::devserver

// The proxy connection handler and the relay against a tunnel server whose Proxy streams follow
// a script and record every frame, with destinations that the tests hold in their hands.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "client/internal/client/client.h"
#include "client/internal/client/client_impl.h"
#include "client/internal/client/client_test_util.h"
#include "client/internal/client/protocol/client_hello_test.h"
#include "pkg/net/net.h"
#include "pkg/proto/tunnel/v1/names.h"
#include "tests/support/fault_relay.h"
#include "tests/support/origin.h"
#include "tests/support/test_support.h"

namespace velthorin::client {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::WaitUntil;
using testutil::ClientSetup;
using ServerStream = grpc::ServerReaderWriter<pb::ProxyFrame, pb::ProxyFrame>;

constexpr std::string_view kConnectReply = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kSocksReply{"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10};

// What the server saw of one Proxy stream.
struct Recorded {
  std::multimap<std::string, std::string> metadata;
  std::optional<pb::ProxyFrame> open;                          // the first frame
  std::vector<pb::ProxyFrame> frames;                          // every frame after it
  std::vector<std::chrono::steady_clock::time_point> arrived;  // when each of them arrived
  bool ended = false;      // the client's sending side has ended
  bool cancelled = false;  // ... by a cancel rather than a half-close
};

// One Proxy stream on the server's side while its script runs: the script sends, a reader
// records.
class Session {
 public:
  Session(grpc::ServerContext* ctx, ServerStream* stream) : ctx_(ctx), stream_(stream) {}

  bool Send(pb::ProxyFrame::FrameType type, std::string_view payload = {}) {
    pb::ProxyFrame f;
    f.set_connection_id("c-1");
    f.set_type(type);
    f.set_payload(std::string(payload));
    return stream_->Write(f);
  }
  void Cancel() { ctx_->TryCancel(); }
  // Waits until the client has sent `n` frames after the open frame.
  bool WaitFrames(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return rec_.frames.size() >= n || rec_.ended; }) &&
           rec_.frames.size() >= n;
  }

  // Runs by the service: records until the client's side ends.
  void ReadAll() {
    pb::ProxyFrame f;
    bool first = true;
    while (stream_->Read(&f)) {
      std::lock_guard lock(mu_);
      if (first) {
        rec_.open = f;
        first = false;
      } else {
        rec_.frames.push_back(f);
        rec_.arrived.push_back(std::chrono::steady_clock::now());
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    rec_.ended = true;
    rec_.cancelled = ctx_->IsCancelled();
    cv_.notify_all();
  }
  bool WaitOpen() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return rec_.open.has_value() || rec_.ended; }) &&
           rec_.open.has_value();
  }
  Recorded Result() {
    std::lock_guard lock(mu_);
    return rec_;
  }
  void SetMetadata(std::multimap<std::string, std::string> md) { rec_.metadata = std::move(md); }

 private:
  grpc::ServerContext* ctx_;
  ServerStream* stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  Recorded rec_;  // guarded by mu_
};

using Script = std::function<void(Session&)>;

// A tunnel service whose Proxy streams run the next script. After the client's half-close it
// ends the stream at once, or, with `hold`, keeps it open until the client cancels it.
class ScriptedService final : public pb::TunnelService::Service {
 public:
  grpc::Status Proxy(grpc::ServerContext* ctx, ServerStream* stream) override {
    started.fetch_add(1);
    Session session(ctx, stream);
    std::multimap<std::string, std::string> md;
    for (const auto& [k, v] : ctx->client_metadata()) {
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    session.SetMetadata(std::move(md));
    std::thread reader([&] { session.ReadAll(); });
    Script script;
    {
      std::lock_guard lock(mu_);
      script = scripts_.empty() ? Script() : scripts_.front();
      if (!scripts_.empty()) scripts_.pop_front();
    }
    if (session.WaitOpen() && script) script(session);
    reader.join();
    if (hold) {
      for (int i = 0; i < 2000 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(5ms);
    }
    Recorded rec = session.Result();
    rec.cancelled = rec.cancelled || ctx->IsCancelled();
    {
      std::lock_guard lock(mu_);
      recorded_.push_back(std::move(rec));
    }
    cv_.notify_all();
    return grpc::Status::OK;
  }

  void Push(Script s) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(s));
  }
  std::optional<Recorded> WaitRecorded(size_t i) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return recorded_.size() > i; })) return std::nullopt;
    return recorded_[i];
  }

  std::atomic<bool> hold{false};
  std::atomic<int> started{0};  // Proxy streams that reached the service

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Script> scripts_;      // guarded by mu_
  std::vector<Recorded> recorded_;  // guarded by mu_
};

// A destination in the test's hands: a listener whose accepted connection the test reads and
// writes.
class Dest {
 public:
  Dest() {
    auto l = net::ListenTcp("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().message();
    if (l) fd_ = std::move(l->fd), port_ = l->port;
  }
  int port() const { return port_; }
  // Whether a connection has come in (accepted or waiting to be).
  bool Connected() {
    std::lock_guard lock(mu_);
    return conn_.valid() || net::WaitFor(fd_.get(), POLLIN, net::DeadlineAfter(1ms), {});
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The accepted connection (waits for it). The test's threads take turns on it, ordered by
  // what passes through the tunnel, which ThreadSanitizer cannot see; the lock shows it.
  int Conn() {
    std::lock_guard lock(mu_);
    if (!conn_.valid()) {
      auto ready = net::WaitFor(fd_.get(), POLLIN, net::DeadlineAfter(10s), {});
      if (ready) conn_ = net::Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    return conn_.get();
  }
  // Reads until `n` bytes have come or the stream ends.
  std::string Read(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      auto ready = net::WaitFor(Conn(), POLLIN, net::DeadlineAfter(10s), {});
      if (!ready) break;
      ssize_t got = ::recv(Conn(), buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  void Write(std::string_view data) {
    ASSERT_TRUE(net::WriteAll(Conn(), data, net::DeadlineAfter(10s), {}));
  }
  // Reads and drops what arrives until the client's end of the connection (a FIN or a reset)
  // shows, or `deadline` passes; whether it showed.
  bool WaitEnd(net::Deadline deadline) {
    char buf[65536];
    for (;;) {
      if (!net::WaitFor(Conn(), POLLIN, deadline, {})) return false;
      if (::recv(Conn(), buf, sizeof buf, 0) <= 0) return true;
    }
  }
  void CloseCleanly() {
    Conn();
    std::lock_guard lock(mu_);
    conn_.Reset();
  }
  void Reset() {
    linger l{1, 0};  // an RST instead of a FIN
    ::setsockopt(Conn(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    std::lock_guard lock(mu_);
    conn_.Reset();
  }

 private:
  net::Fd fd_;
  std::mutex mu_;
  net::Fd conn_;  // guarded by mu_
  int port_ = 0;
};

pb::OpenProxy Request(int32_t protocol, std::string id = "c-1") {
  pb::OpenProxy req;
  req.set_connection_id(std::move(id));
  req.set_protocol(static_cast<pb::ProxyProtocol>(protocol));
  return req;
}

class ProxyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    if (max_streams_ > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, max_streams_);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    setup_.options->LocalServer = true;
    setup_.details->Address = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (client_) client_->Close();
    server_->Shutdown(std::chrono::system_clock::now());
    // Every task of the tunnel client has ended: relay tasks, lookups, the reaper.
    EXPECT_TRUE(WaitUntil([] { return tasks::Running() == 0; }, 15s)) << tasks::Running();
  }

  TunnelClient& Client(const logging::LoggerPtr& logger) {
    client_ = setup_.Make(logger);
    SetProxyEndWaitForTesting(*client_, 300ms);
    EXPECT_TRUE(client_->Connect());
    return *client_;
  }

  // Serves one OpenProxy request to the end, as the control stream's task would.
  Recorded Serve(TunnelClient& client, int32_t protocol, Script script, size_t index = 0) {
    service_.Push(std::move(script));
    client.handleProxyConnection(Request(protocol));
    auto rec = service_.WaitRecorded(index);
    EXPECT_TRUE(rec);
    return rec.value_or(Recorded{});
  }

  // Serves `service` on a server of its own instead of the scripted one, and points the clients
  // made from now on at it.
  std::unique_ptr<grpc::Server> ServeInstead(grpc::Service& service) {
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    setup_.details->Address = "127.0.0.1:" + std::to_string(port);
    return server;
  }

  static Script FirstData(std::string payload) {
    return [payload](Session& s) { s.Send(pb::ProxyFrame::DATA, payload); };
  }

  int max_streams_ = 0;  // the server's stream limit per connection; 0: none
  ScriptedService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  ClientSetup setup_;
  std::shared_ptr<TunnelClient> client_;
};

std::string Socks5To(int port) {
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  return req;
}

// A destination that writes without pause until its connection fails.
std::thread Flood(Dest& dest) {
  return std::thread([&dest] {
    const std::string chunk(64 * 1024, 'y');
    while (net::WriteAll(dest.Conn(), chunk, net::DeadlineAfter(10s), {})) {
    }
  });
}

std::string Socks5ToName(std::string_view host, int port) {
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  return req;
}

// The frames as "TYPE:payload" lines, to compare in one go.
std::vector<std::string> Describe(const std::vector<pb::ProxyFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(pb::FrameTypeName(f.type()) + ":" + f.payload());
  return out;
}

TEST_F(ProxyHandlerTest, OutcomesBeforeTheRelay) {
  int closed_port = testing::FreeTcpPort();
  const std::string refused =
      fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed_port);
  struct Case {
    std::string name;
    int32_t protocol;
    Script script;
    std::vector<std::string> frames;  // what the server sees after the open frame
    std::string record;               // the handler's record of the outcome
  };
  const Case cases[] = {
      {"first frame is CLOSE",
       pb::HTTP,
       [](Session& s) { s.Send(pb::ProxyFrame::CLOSE); },
       {},
       "Expected DATA frame, got"},
      {"stream ends before the first frame",
       pb::HTTP,
       [](Session& s) { s.Cancel(); },
       {},
       "Failed to receive initial frame"},
      {"empty HTTP request",
       pb::HTTP,
       FirstData(""),
       {"ERROR:Failed to parse destination: empty HTTP request"},
       "Failed to parse destination"},
      {"empty SOCKS5 request",
       pb::SOCKS5,
       FirstData(""),
       {"ERROR:Failed to parse destination: SOCKS5 CONNECT request too short: 0 bytes"},
       "Failed to parse destination"},
      {"unsupported protocol",
       pb::PROTOCOL_UNSPECIFIED,
       FirstData("GET / HTTP/1.1\r\n\r\n"),
       {"ERROR:Failed to parse destination: unsupported protocol: PROTOCOL_UNSPECIFIED"},
       "Failed to parse destination"},
      // SOCKS5 answers success only once connected: a refusal gives the error frame alone.
      {"SOCKS5 destination refuses",
       pb::SOCKS5,
       FirstData(Socks5To(closed_port)),
       {"ERROR:" + refused},
       "Failed to connect to destination"},
      {"HTTP destination refuses",
       pb::HTTP,
       FirstData(fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\n\r\n", closed_port)),
       {"ERROR:" + refused},
       "Failed to connect to destination"},
      // The resolver would stop at the NUL and dial 127.0.0.1, not the name that was logged.
      {"host name with a NUL byte",
       pb::SOCKS5,
       FirstData(Socks5ToName(std::string("127.0.0.1\0.example", 18), closed_port)),
       {"ERROR:dial tcp: lookup \"127.0.0.1\\x00.example\": host name holds a control "
        "character"},
       "Failed to connect to destination"},
      {"host with an empty label",
       pb::SOCKS5,
       FirstData(Socks5ToName("app..example", closed_port)),
       {"ERROR:invalid destination host \"app..example\": it has an empty label"},
       "Invalid destination"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TunnelClient& client = Client(logs.shared());
    Recorded rec = Serve(client, c.protocol, c.script, index++);
    ASSERT_TRUE(rec.open);
    EXPECT_EQ(Describe(rec.frames), c.frames);
    EXPECT_TRUE(rec.ended);
    EXPECT_EQ(logs.Count(c.record), 1u) << logs.Text();
    EXPECT_EQ(client.ActiveProxyConns(), 0);
    EXPECT_EQ(client.TotalProxyConns(), 1);
    client.Close();
  }
}

TEST_F(ProxyHandlerTest, StreamMetadataOpenFrameAndRecords) {
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  Recorded rec = Serve(client, pb::HTTP, [](Session& s) { s.Send(pb::ProxyFrame::CLOSE); });
  EXPECT_EQ(rec.metadata.count("tunnel-name"), 1u);
  EXPECT_EQ(rec.metadata.find("tunnel-name")->second, "qa-lab");
  EXPECT_EQ(rec.metadata.find("connection-id")->second, "c-1");
  ASSERT_TRUE(rec.open);
  EXPECT_EQ(rec.open->type(), pb::ProxyFrame::OPEN);
  EXPECT_EQ(rec.open->connection_id(), "c-1");
  EXPECT_TRUE(rec.open->payload().empty());
  // The client ended its side with a half-close and waited for the server's end.
  EXPECT_TRUE(rec.ended);
  EXPECT_FALSE(rec.cancelled);

  auto opening = logs.With("Opening proxy stream");
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(opening[0]["level"], "debug");
  EXPECT_EQ(opening[0]["protocol"], "HTTP");
  auto got = logs.With("Expected DATA frame, got");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["level"], "error");
  EXPECT_EQ(got[0]["type"], "CLOSE");
  EXPECT_EQ(got[0]["connection_id"], "c-1");
}

TEST_F(ProxyHandlerTest, ConnectRelaysBothWaysUntilTheServerCloses) {
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  Dest dest;
  std::thread remote_side([&] {
    // The optimistic client's bytes after the header block reach the destination first.
    EXPECT_EQ(dest.Read(5), "hello");
    dest.Write("world");
  });
  Recorded rec = Serve(client, pb::HTTPS, [&](Session& s) {
    s.Send(pb::ProxyFrame::DATA, "CONNECT " + dest.Address() + " HTTP/1.1\r\nHost: x\r\n\r\nhello");
    ASSERT_TRUE(s.WaitFrames(2));      // the reply, then "world"
    s.Send(pb::ProxyFrame::DATA, "");  // ignored
    s.Send(pb::ProxyFrame::OPEN, "");  // ignored
    s.Send(pb::ProxyFrame::DATA, "more");
    EXPECT_EQ(dest.Read(4), "more");
    s.Send(pb::ProxyFrame::CLOSE);
  });
  remote_side.join();
  EXPECT_EQ(Describe(rec.frames), (std::vector<std::string>{"DATA:" + std::string(kConnectReply),
                                                            "DATA:world", "CLOSE:"}));
  EXPECT_TRUE(rec.ended);
  EXPECT_FALSE(rec.cancelled);
  EXPECT_EQ(logs.Count("CLOSE frame received"), 1u);
  EXPECT_EQ(logs.Count("Sent 200 Connection Established to client"), 1u);
  auto closed = logs.With("Proxy connection closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["bytes_sent"], 5);
  EXPECT_EQ(closed[0]["bytes_recv"], 4);
  // The destination was closed by the handler.
  EXPECT_EQ(dest.Read(1), "");
}

TEST_F(ProxyHandlerTest, DestinationEndsCleanlyAfterSendingMoreThanOneFrame) {
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  Dest dest;
  std::string body(300000, '\0');
  testing::PatternBytes(0, body.data(), body.size());
  std::thread remote_side([&] {
    dest.Write(body);
    dest.CloseCleanly();  // the last bytes and the end of stream together
  });
  Recorded rec = Serve(client, pb::SOCKS5, FirstData(Socks5To(dest.port())));
  remote_side.join();
  ASSERT_GE(rec.frames.size(), 4u);
  EXPECT_EQ(Describe({rec.frames.front()}),
            std::vector<std::string>{"DATA:" + std::string(kSocksReply)});
  EXPECT_EQ(rec.frames.back().type(), pb::ProxyFrame::CLOSE);
  std::string relayed;
  for (size_t i = 1; i + 1 < rec.frames.size(); ++i) {
    EXPECT_EQ(rec.frames[i].type(), pb::ProxyFrame::DATA);
    EXPECT_LE(rec.frames[i].payload().size(), 131072u);
    relayed += rec.frames[i].payload();
  }
  EXPECT_TRUE(relayed == body) << relayed.size();
  EXPECT_EQ(logs.Count("Destination connection closed"), 0u);  // a clean end is not logged
  auto closed = logs.With("Proxy connection closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["bytes_sent"], 300000);
}

TEST_F(ProxyHandlerTest, DestinationResetAndErrorFrameEndTheRelay) {
  {
    LogCapture logs;
    TunnelClient& client = Client(logs.shared());
    Dest dest;
    Recorded rec = Serve(client, pb::SOCKS5, [&](Session& s) {
      s.Send(pb::ProxyFrame::DATA, Socks5To(dest.port()));
      dest.Write("partial");
      ASSERT_TRUE(s.WaitFrames(2));
      dest.Reset();
    });
    EXPECT_EQ(Describe(rec.frames), (std::vector<std::string>{"DATA:" + std::string(kSocksReply),
                                                              "DATA:partial", "CLOSE:"}));
    auto closed = logs.With("Destination connection closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["level"], "debug");
    EXPECT_EQ(closed[0]["reason"], "read: connection reset by peer");
    client_->Close();
  }
  {
    LogCapture logs;
    TunnelClient& client = Client(logs.shared());
    Dest dest;
    Recorded rec = Serve(
        client, pb::SOCKS5,
        [&](Session& s) {
          s.Send(pb::ProxyFrame::DATA, Socks5To(dest.port()));
          ASSERT_TRUE(s.WaitFrames(1));
          s.Send(pb::ProxyFrame::ERROR, "remote client went away");
        },
        1);
    EXPECT_EQ(Describe(rec.frames),
              (std::vector<std::string>{"DATA:" + std::string(kSocksReply), "CLOSE:"}));
    auto error = logs.With("ERROR frame received");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0]["level"], "error");
    EXPECT_EQ(error[0]["error"], "remote client went away");
  }
}

TEST_F(ProxyHandlerTest, DirectTlsAndPlainHttpReachTheDestination) {
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  Dest tls_dest;
  // A ClientHello whose server name carries the destination's port.
  const std::string hello = protocol::MakeClientHello(tls_dest.Address());
  ASSERT_FALSE(hello.empty());
  std::thread tls_side([&] {
    EXPECT_TRUE(tls_dest.Read(hello.size()) == hello);
    tls_dest.CloseCleanly();
  });
  Recorded rec = Serve(client, pb::HTTPS, FirstData(hello));
  tls_side.join();
  EXPECT_EQ(Describe(rec.frames),
            (std::vector<std::string>{"DATA:" + std::string(kConnectReply), "CLOSE:"}));
  EXPECT_EQ(logs.Count("Sent 200 Connection Established to client (direct TLS)"), 1u);
  EXPECT_EQ(logs.Count("Forwarded TLS ClientHello to destination"), 1u);

  Dest http_dest;
  const std::string rewritten = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nA: b\r\n\r\n";
  std::thread http_side([&] {
    EXPECT_EQ(http_dest.Read(rewritten.size()), rewritten);
    http_dest.Write("HTTP/1.1 204 No Content\r\n\r\n");
    http_dest.CloseCleanly();
  });
  rec = Serve(client, pb::HTTP,
              FirstData(fmt::format("GET http://127.0.0.1:{}/x HTTP/1.1\r\nHost: "
                                    "127.0.0.1\r\nA: b\r\n\r\n",
                                    http_dest.port())),
              1);
  http_side.join();
  // No reply of the client's own: the destination's answer is all the server sees.
  EXPECT_EQ(Describe(rec.frames),
            (std::vector<std::string>{"DATA:HTTP/1.1 204 No Content\r\n\r\n", "CLOSE:"}));
}

TEST_F(ProxyHandlerTest, UserInformationOfADestinationIsMaskedInRecords) {
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  int closed_port = testing::FreeTcpPort();
  Recorded rec = Serve(
      client, pb::HTTP,
      FirstData(fmt::format("GET http://qa:s3cr3t@127.0.0.1:{}/ HTTP/1.1\r\n\r\n", closed_port)));
  ASSERT_EQ(rec.frames.size(), 1u);
  EXPECT_EQ(rec.frames[0].type(), pb::ProxyFrame::ERROR);
  auto proxying = logs.With("Proxying request");
  ASSERT_EQ(proxying.size(), 1u);
  EXPECT_EQ(proxying[0]["destination"], fmt::format("qa:***@127.0.0.1:{}", closed_port));
  EXPECT_EQ(logs.Text().find("s3cr3t"), std::string::npos) << logs.Text();
}

// A destination that the rules refuse gets one ERROR frame and a Warn record naming the rule,
// whichever way it is dialled, and its listener never sees a connection.
TEST_F(ProxyHandlerTest, ARefusedDestinationIsAnsweredAndNeverDialled) {
  Dest dest;
  setup_.options->DenyDestinations = {"127.0.0.0/8", "::1"};
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  struct Case {
    int32_t protocol;
    std::string payload;
    std::string destination, rule;
    bool at_address;  // refused at a resolved address rather than as named
  };
  const Case cases[] = {
      {pb::SOCKS5, Socks5To(dest.port()), dest.Address(), "deny 127.0.0.0/8", false},
      // The TLS branch of a decrypted request to port 443.
      {pb::HTTP, "GET / HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n", "127.0.0.1:443",
       "deny 127.0.0.0/8", false},
      {pb::HTTPS, fmt::format("CONNECT localhost:{} HTTP/1.1\r\n\r\n", dest.port()),
       fmt::format("localhost:{}", dest.port()), "", true},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    Recorded rec = Serve(client, c.protocol, FirstData(c.payload), index++);
    EXPECT_EQ(Describe(rec.frames),
              std::vector<std::string>{"ERROR:destination not allowed: " + c.destination});
    auto warn = logs.With("Destination not allowed");
    ASSERT_EQ(warn.size(), index);
    EXPECT_EQ(warn.back()["level"], "warn");
    EXPECT_EQ(warn.back()["connection_id"], "c-1");
    EXPECT_EQ(warn.back()["destination"], c.destination);
    if (c.at_address) {
      EXPECT_TRUE(warn.back()["rule"] == "deny 127.0.0.0/8" || warn.back()["rule"] == "deny ::1");
      EXPECT_TRUE(warn.back().contains("address")) << warn.back().dump();
    } else {
      EXPECT_EQ(warn.back()["rule"], c.rule);
    }
  }
  EXPECT_FALSE(logs.Logged("Failed to connect to destination"));
  EXPECT_EQ(client.ActiveProxyConns(), 0);
  EXPECT_FALSE(dest.Connected());
}

TEST_F(ProxyHandlerTest, AFaultInTheHandlerClosesEverythingAndSparesTheRest) {
  LogCapture logs({.fault_on = "Proxying request"});  // the first such record throws
  TunnelClient& client = Client(logs.shared());
  Dest dest;
  Recorded rec = Serve(client, pb::SOCKS5, FirstData(Socks5To(dest.port())));
  EXPECT_TRUE(rec.frames.empty());
  EXPECT_TRUE(rec.ended);
  auto panic = logs.With("Panic in proxy connection handler");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(panic[0]["connection_id"], "c-1");
  EXPECT_EQ(panic[0]["panic"], "injected fault");
  EXPECT_EQ(client.ActiveProxyConns(), 0);

  // The next connection is served as usual.
  std::thread remote_side([&] {
    dest.Write("ok");
    dest.CloseCleanly();
  });
  rec = Serve(client, pb::SOCKS5, FirstData(Socks5To(dest.port())), 1);
  remote_side.join();
  EXPECT_EQ(Describe(rec.frames),
            (std::vector<std::string>{"DATA:" + std::string(kSocksReply), "DATA:ok", "CLOSE:"}));
  EXPECT_EQ(client.TotalProxyConns(), 2);
  EXPECT_EQ(client.ActiveProxyConns(), 0);
}

TEST_F(ProxyHandlerTest, AServerThatNeverEndsTheStreamIsCancelledAfterTheWait) {
  service_.hold = true;
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  Recorded rec = Serve(client, pb::HTTP, FirstData(""));
  EXPECT_EQ(rec.frames.size(), 1u);  // the error frame
  EXPECT_TRUE(rec.cancelled);
  EXPECT_EQ(client.ActiveProxyConns(), 0);
}

// Pushes over the bound on connections in flight cost no task each: their streams carry the OPEN
// frame and the ERROR frame with the half-close, and end when the server ends them or the
// connection closes; one task drives all the refusals, and a burst waits for its turn.
TEST_F(ProxyHandlerTest, PushesOverTheBoundAreRefusedOnStreamsOfTheirOwn) {
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  auto bound = std::make_shared<ConnectionBound>(1);
  client.impl().bound = bound;
  auto taken = ConnectionBound::TryTake(bound);  // the one place, held by a connection
  ASSERT_TRUE(taken);
  auto refused = [] {
    return status::Process().Take().outcomes[static_cast<int>(status::ProxyOutcome::kOverBound)];
  };
  const uint64_t refused_before = refused();
  const int64_t tasks_before = tasks::Running();
  auto push = [&](const std::string& id) {
    pb::ControlMessage msg;
    *msg.mutable_open_proxy() = Request(pb::HTTP, id);
    EXPECT_TRUE(client.handleControlMessage(msg));
  };

  push("over-1");
  std::optional<Recorded> rec = service_.WaitRecorded(0);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->open);
  EXPECT_EQ(rec->open->type(), pb::ProxyFrame::OPEN);
  EXPECT_EQ(rec->open->connection_id(), "over-1");
  EXPECT_EQ(rec->metadata.find("connection-id")->second, "over-1");
  EXPECT_EQ(
      Describe(rec->frames),
      (std::vector<std::string>{"ERROR:too many connections in flight: 1 (max-connections)"}));
  EXPECT_TRUE(rec->ended);
  EXPECT_FALSE(rec->cancelled);  // half-closed, not cut off
  EXPECT_TRUE(WaitUntil([&] { return bound->refusals_in_flight() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return tasks::Running() == tasks_before; })) << tasks::Running();
  EXPECT_EQ(refused(), refused_before + 1);
  EXPECT_EQ(logs.Count("Too many connections in flight, refusing new ones"), 1u);

  // A burst beyond the calls that run at once waits for them, and every push is answered.
  const int burst = static_cast<int>(kMaxRefusalCalls) + 44;
  for (int i = 0; i < burst; ++i) push("burst-" + std::to_string(i));
  ASSERT_TRUE(service_.WaitRecorded(burst));
  for (int i = 1; i <= burst; ++i) {
    rec = service_.WaitRecorded(i);
    ASSERT_TRUE(rec && rec->open) << i;
    EXPECT_EQ(Describe(rec->frames).size(), 1u) << rec->open->connection_id();
  }
  EXPECT_TRUE(WaitUntil([&] { return bound->refusals_in_flight() == 0; }));

  // Refusals that the server keeps open share one task, and end with the connection.
  service_.hold = true;
  for (const char* id : {"held-1", "held-2", "held-3"}) push(id);
  ASSERT_TRUE(WaitUntil([&] { return service_.started.load() == burst + 4; }));
  EXPECT_EQ(bound->refusals_in_flight(), 3);
  EXPECT_EQ(tasks::Running(), tasks_before + 1);
  client.Close();
  EXPECT_TRUE(WaitUntil([&] { return bound->refusals_in_flight() == 0; }));
  for (int i = burst + 1; i <= burst + 3; ++i) {
    rec = service_.WaitRecorded(i);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->cancelled);
  }
  EXPECT_EQ(refused(), refused_before + 4 + burst);
  // Said once for all: the later ones came within the period.
  EXPECT_EQ(logs.Count("Too many connections in flight, refusing new ones"), 1u);
  EXPECT_EQ(bound->in_flight(), 1);  // the held place is untouched
}

// A server that sends its frames and ends the call at once, with frames the client has not read.
class EarlyEndService final : public pb::TunnelService::Service {
 public:
  explicit EarlyEndService(std::vector<pb::ProxyFrame> frames) : frames_(std::move(frames)) {}
  grpc::Status Proxy(grpc::ServerContext*, ServerStream* stream) override {
    pb::ProxyFrame open;
    stream->Read(&open);
    for (const auto& f : frames_) stream->Write(f);
    ended.Set();
    return grpc::Status::OK;
  }
  tasks::Event ended;

 private:
  std::vector<pb::ProxyFrame> frames_;
};

TEST_F(ProxyHandlerTest, AServerThatEndsTheCallDuringTheDialDoesNotHoldTheHandler) {
  // A destination whose accept queue is full: the client's connection attempt is answered only
  // when the test frees the queue, long after the server has ended the call.
  auto dest = net::ListenTcp("127.0.0.1", 0, /*backlog=*/0);
  ASSERT_TRUE(dest);
  auto filler = net::DialTcp("127.0.0.1:" + std::to_string(dest->port), {.timeout = 5s});
  ASSERT_TRUE(filler);
  auto frame = [](pb::ProxyFrame::FrameType type, std::string payload) {
    pb::ProxyFrame f;
    f.set_type(type);
    f.set_payload(std::move(payload));
    return f;
  };
  EarlyEndService service({frame(pb::ProxyFrame::DATA, Socks5To(dest->port)),
                           frame(pb::ProxyFrame::DATA, "sent while the client dials"),
                           frame(pb::ProxyFrame::CLOSE, "")});
  auto server = ServeInstead(service);

  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  std::thread freer([&] {
    service.ended.WaitFor(10s);
    std::this_thread::sleep_for(100ms);
    net::Fd accepted(::accept4(dest->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  });
  client.handleProxyConnection(Request(pb::SOCKS5));  // returns: the test would hang otherwise
  freer.join();
  // The SOCKS5 reply found the call over: the outcome in which sending the reply fails.
  auto failed = logs.With("Failed to send connection response");
  ASSERT_EQ(failed.size(), 1u) << logs.Text();
  EXPECT_EQ(failed[0]["protocol"], "SOCKS5");
  EXPECT_EQ(client.ActiveProxyConns(), 0);
  server->Shutdown(std::chrono::system_clock::now());
}

// A destination that accepts and never reads, while the server pushes far more than the socket
// buffers and the stream's window hold: the relay task is stuck writing to the destination and the
// handler is waiting for it to send. Every way of ending the call must still reach both. (A
// server's cancel of the one stream is not among them: gRPC delivers it behind the frames queued
// ahead of it, which only a destination that reads again lets through.)
TEST_F(ProxyHandlerTest, AStalledDestinationIsReleasedWhenTheCallEnds) {
  enum class Ender { kTransportDrops, kClientCloses, kConnectionReset };
  for (Ender ender : {Ender::kTransportDrops, Ender::kClientCloses, Ender::kConnectionReset}) {
    SCOPED_TRACE(static_cast<int>(ender));
    LogCapture logs;
    // The tunnel connection runs through a relay that can cut it.
    auto network = testing::FaultRelay::Start("127.0.0.1", port_);
    ASSERT_TRUE(network);
    setup_.details->Address = (*network)->Address();
    TunnelClient& client = Client(logs.shared());
    const int64_t baseline = tasks::Running();
    Dest dest;
    tasks::Event stalled;
    service_.Push([&](Session& s) {
      s.Send(pb::ProxyFrame::DATA, Socks5To(dest.port()));
      if (!s.WaitFrames(1)) return;  // the SOCKS5 reply
      std::atomic<uint64_t> pushed{0};
      std::thread pusher([&] {
        const std::string chunk(64 * 1024, 'x');
        while (s.Send(pb::ProxyFrame::DATA, chunk)) pushed += chunk.size();
      });
      // Stalled: well beyond what socket buffers take, and no progress for a while.
      for (uint64_t seen = 0; pushed.load() < (4u << 20) || pushed.load() != seen;) {
        seen = pushed.load();
        std::this_thread::sleep_for(300ms);
      }
      stalled.Set();
      pusher.join();
    });
    tasks::Event handled;
    std::thread handler([&] {
      client.handleProxyConnection(Request(pb::SOCKS5));
      handled.Set();
    });
    ASSERT_TRUE(stalled.WaitFor(60s));
    const net::Deadline within = net::DeadlineAfter(1s);
    if (ender == Ender::kTransportDrops) (*network)->ResetAll();
    if (ender == Ender::kClientCloses) client.Close();
    if (ender == Ender::kConnectionReset) client.resetConnection();
    // Nothing reads the destination before the handler is done: reading would end the stall.
    EXPECT_TRUE(handled.WaitFor(within - net::Clock::now())) << logs.Text();
    EXPECT_EQ(client.ActiveProxyConns(), 0);
    EXPECT_TRUE(dest.WaitEnd(net::DeadlineAfter(1s)));  // a FIN or a reset
    // Whatever happened, a reset from the destination frees the tasks for the next case.
    dest.Reset();
    handler.join();
    EXPECT_TRUE(WaitUntil([&] { return tasks::Running() <= baseline; }, 5s)) << tasks::Running();
    client.Close();
  }
}

// Once the server has sent CLOSE, the destination's side gets its grace and no more, also when it
// always has data ready; the close frame goes out.
TEST_F(ProxyHandlerTest, TheGraceAfterTheServersCloseBindsADestinationThatNeverPauses) {
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  Dest dest;
  std::thread source = Flood(dest);
  std::chrono::steady_clock::time_point closed_at;
  Recorded rec = Serve(client, pb::SOCKS5, [&](Session& s) {
    s.Send(pb::ProxyFrame::DATA, Socks5To(dest.port()));
    ASSERT_TRUE(s.WaitFrames(4));  // the reply, then the destination's bytes flowing
    closed_at = std::chrono::steady_clock::now();
    s.Send(pb::ProxyFrame::CLOSE);
  });
  dest.Reset();
  source.join();
  ASSERT_FALSE(rec.frames.empty());
  EXPECT_EQ(rec.frames.back().type(), pb::ProxyFrame::CLOSE);
  std::chrono::steady_clock::time_point last_data = closed_at;
  for (size_t i = 0; i < rec.frames.size(); ++i) {
    if (rec.frames[i].type() == pb::ProxyFrame::DATA) {
      last_data = std::max(last_data, rec.arrived[i]);
    }
  }
  // The grace is 200 ms; what is on its way when it ends may still arrive.
  EXPECT_LT(last_data - closed_at, 400ms);
}

TEST_F(ProxyHandlerTest, RecordsOfAStreamThatEndedSayHowItEnded) {
  {
    // A server that ends the stream cleanly before it sends the first bytes.
    EarlyEndService service({});
    auto server = ServeInstead(service);
    LogCapture logs;
    TunnelClient& client = Client(logs.shared());
    client.handleProxyConnection(Request(pb::HTTP));
    auto failed = logs.With("Failed to receive initial frame");
    ASSERT_EQ(failed.size(), 1u) << logs.Text();
    EXPECT_EQ(failed[0]["error"], "the server ended the proxy stream");
    client.Close();
    server->Shutdown(std::chrono::system_clock::now());
    setup_.details->Address = "127.0.0.1:" + std::to_string(port_);
  }
  {
    // A server that cancels the stream while the destination's bytes flow: the failed send
    // names the stream's status.
    LogCapture logs;
    TunnelClient& client = Client(logs.shared());
    Dest dest;
    std::thread source = Flood(dest);
    Serve(client, pb::SOCKS5, [&](Session& s) {
      s.Send(pb::ProxyFrame::DATA, Socks5To(dest.port()));
      ASSERT_TRUE(s.WaitFrames(3));
      s.Cancel();
    });
    dest.Reset();
    source.join();
    auto failed = logs.With("Error sending to proxy stream");
    ASSERT_EQ(failed.size(), 1u) << logs.Text();
    EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with("rpc error: code = Canceled"))
        << failed[0]["error"];
  }
}

// A remote client's first bytes that reached the server in pieces come in several DATA frames:
// the handler joins them before it parses, and only the bytes after the request go on.
TEST_F(ProxyHandlerTest, FirstBytesInSeveralFramesAreJoinedBeforeTheParse) {
  Dest dest;
  const std::string socks = Socks5To(dest.port());
  const std::string hello = protocol::MakeClientHello(dest.Address());
  ASSERT_GT(hello.size(), 100u);
  const std::string get =
      fmt::format("GET /x HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n", dest.Address());
  const std::string connect = fmt::format("CONNECT {} HTTP/1.1\r\nHost: x\r\n", dest.Address());
  struct Case {
    std::string name;
    int32_t protocol;
    std::vector<std::string> pieces;
    std::string reply;        // the client's first frame after OPEN, before the destination's
    std::string destination;  // what the destination receives
  };
  const Case cases[] = {
      {"SOCKS5 request",
       pb::SOCKS5,
       {socks.substr(0, 3), socks.substr(3) + "early"},
       "DATA:" + std::string(kSocksReply),
       "early"},
      // An empty frame and a byte at a time carry nothing of their own.
      {"SOCKS5 request in many frames",
       pb::SOCKS5,
       {socks.substr(0, 1), "", socks.substr(1, 1), socks.substr(2, 5), socks.substr(7)},
       "DATA:" + std::string(kSocksReply),
       ""},
      {"HTTP header block", pb::HTTP, {get.substr(0, 20), get.substr(20)}, "", get},
      // The rest of the CONNECT head is no data of the tunnel; what follows it is.
      {"CONNECT head",
       pb::HTTPS,
       {connect, "\r\nhello"},
       "DATA:" + std::string(kConnectReply),
       "hello"},
      {"ClientHello",
       pb::HTTPS,
       {hello.substr(0, 5), hello.substr(5, 150), hello.substr(155)},
       "DATA:" + std::string(kConnectReply),
       hello},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TunnelClient& client = Client(logs.shared());
    std::thread dest_side([&] {
      EXPECT_TRUE(dest.Read(c.destination.size()) == c.destination);
      dest.CloseCleanly();
    });
    Recorded rec = Serve(
        client, c.protocol,
        [&](Session& s) {
          for (const auto& piece : c.pieces) s.Send(pb::ProxyFrame::DATA, piece);
        },
        index++);
    dest_side.join();
    EXPECT_EQ(logs.Count("Failed to parse destination"), 0u) << logs.Text();
    std::vector<std::string> want = {"CLOSE:"};
    if (!c.reply.empty()) want.insert(want.begin(), c.reply);
    EXPECT_EQ(Describe(rec.frames), want);
    client.Close();
  }
}

// First bytes that stay incomplete end with the parser's own error: after the wait for the rest,
// once the stream ends, or once another frame than DATA comes, and not at once.
TEST_F(ProxyHandlerTest, FirstBytesThatStayIncompleteEndWithTheParsersError) {
  const std::string greeting("\x05\x01\x00", 3);
  const std::string too_short = "SOCKS5 CONNECT request too short: 3 bytes";
  std::unique_ptr<LogCapture> logs;  // the current case's
  struct Case {
    std::string name;
    int32_t protocol;
    Script script;
    std::chrono::milliseconds wait;  // for the rest of the first bytes
    bool waits;                      // the handler waits for all of it
    std::vector<std::string> frames;
    std::string error;  // of the record "Failed to parse destination"
  };
  const Case cases[] = {
      {"nothing more comes",
       pb::SOCKS5,
       FirstData(greeting),
       400ms,
       true,
       {"ERROR:Failed to parse destination: " + too_short},
       too_short},
      {"the remote client closes",
       pb::SOCKS5,
       [&](Session& s) {
         s.Send(pb::ProxyFrame::DATA, greeting);
         s.Send(pb::ProxyFrame::CLOSE);
       },
       20s,
       false,
       {"ERROR:Failed to parse destination: " + too_short},
       too_short},
      // Nothing can go back on a stream that has ended.
      {"the stream ends",
       pb::SOCKS5,
       [&](Session& s) {
         s.Send(pb::ProxyFrame::DATA, greeting);
         EXPECT_TRUE(
             WaitUntil([&] { return logs->Logged("Waiting for the rest of the first bytes"); }));
         s.Cancel();
       },
       20s,
       false,
       {},
       too_short},
      // A head that would parse but never ends is no request.
      {"a header block without its end",
       pb::HTTP,
       FirstData("GET / HTTP/1.1\r\nHost: 192.0.2.10\r\n"),
       400ms,
       true,
       {"ERROR:Failed to parse destination: first bytes incomplete after 0.4s"},
       "first bytes incomplete after 0.4s"},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup_.config->Connection.FirstBytesWait = c.wait;
    logs = std::make_unique<LogCapture>();
    TunnelClient& client = Client(logs->shared());
    const auto start = std::chrono::steady_clock::now();
    Recorded rec = Serve(client, c.protocol, c.script, index++);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(Describe(rec.frames), c.frames);
    auto failed = logs->With("Failed to parse destination");
    ASSERT_EQ(failed.size(), 1u) << logs->Text();
    EXPECT_EQ(failed[0]["error"], c.error);
    if (c.waits) {
      EXPECT_GE(took, c.wait);
    } else {
      EXPECT_LT(took, 10s);
    }
    EXPECT_EQ(client.ActiveProxyConns(), 0);
    client.Close();
  }

  // A head that would parse, and then the remote client is gone: nothing is dialled, as for a
  // first frame that is not DATA.
  LogCapture closed;
  TunnelClient& client = Client(closed.shared());
  Recorded rec = Serve(
      client, pb::HTTP,
      [](Session& s) {
        s.Send(pb::ProxyFrame::DATA, "GET / HTTP/1.1\r\nHost: 192.0.2.10\r\n");
        s.Send(pb::ProxyFrame::CLOSE);
      },
      index);
  EXPECT_TRUE(rec.frames.empty());
  auto got = closed.With("Expected DATA frame, got");
  ASSERT_EQ(got.size(), 1u) << closed.Text();
  EXPECT_EQ(got[0]["type"], "CLOSE");
  EXPECT_FALSE(closed.Logged("Proxying request"));
}

// One large first frame costs the log a few KiB: its header block is refused past the bound and
// the records carry excerpts. Frames that add up past the bound are refused the same way.
TEST_F(ProxyHandlerTest, FirstBytesBeyondTheHeaderBoundAreRefusedAndLoggedInExcerpts) {
  const std::string refused =
      "ERROR:Failed to parse destination: request header too large: more than 65536 bytes";
  const std::string huge = "CONNECT h.test:443 HTTP/1.1\r\nX: " + std::string(24 << 20, '\x01');
  const std::string part = "GET / HTTP/1.1\r\nX: " + std::string(40000, 'x');
  struct Case {
    std::string name;
    int32_t protocol;
    Script script;
  };
  const Case cases[] = {
      {"one frame of 24 MiB", pb::HTTPS, FirstData(huge)},
      {"frames that add up", pb::HTTP,
       [&](Session& s) {
         s.Send(pb::ProxyFrame::DATA, part);
         s.Send(pb::ProxyFrame::DATA, std::string(40000, 'y'));
       }},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TunnelClient& client = Client(logs.shared());
    Recorded rec = Serve(client, c.protocol, c.script, index++);
    EXPECT_EQ(Describe(rec.frames), std::vector<std::string>{refused});
    EXPECT_LT(logs.Text().size(), 64u * 1024);
    client.Close();
  }
}

// Connection ids come from the server; one far longer than any real id is refused before a
// stream is opened for it, and logged as an excerpt.
TEST_F(ProxyHandlerTest, AnOverlongConnectionIdIsRefusedWithoutAStream) {
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  auto open_proxy = [](std::string id) {
    pb::ControlMessage msg;
    msg.mutable_open_proxy()->set_connection_id(std::move(id));
    msg.mutable_open_proxy()->set_protocol(pb::HTTP);
    return msg;
  };
  const std::string overlong(1 << 20, 'i');
  ASSERT_TRUE(client.handleControlMessage(open_proxy(overlong)));
  EXPECT_EQ(tasks::Running(), 0);  // no handler was started
  auto refused = logs.With("Refused OpenProxy with an overlong connection id");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["level"], "warn");
  EXPECT_EQ(refused[0]["length"], overlong.size());
  EXPECT_EQ(refused[0]["connection_id"],
            std::string(128, 'i') + fmt::format("...(+{} bytes)", overlong.size() - 128));
  EXPECT_LT(logs.Text().size(), 2048u);

  // The longest id that is taken.
  service_.Push([](Session& s) { s.Send(pb::ProxyFrame::CLOSE); });
  ASSERT_TRUE(client.handleControlMessage(open_proxy(std::string(128, 'k'))));
  auto rec = service_.WaitRecorded(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->metadata.find("connection-id")->second, std::string(128, 'k'));
  EXPECT_EQ(service_.started.load(), 1);
}

class ProxyStreamLimitTest : public ProxyHandlerTest {
 protected:
  void SetUp() override {
    max_streams_ = 1;
    ProxyHandlerTest::SetUp();
  }
};

// A server that caps the streams of a connection makes further connections wait, without an
// error, until a stream ends.
TEST_F(ProxyStreamLimitTest, AConnectionBeyondTheServersLimitWaitsForAFreeStream) {
  LogCapture logs;
  TunnelClient& client = Client(logs.shared());
  tasks::Event release;
  service_.Push([&](Session& s) {
    release.WaitFor(20s);
    s.Send(pb::ProxyFrame::CLOSE);
  });
  service_.Push([](Session& s) { s.Send(pb::ProxyFrame::CLOSE); });
  auto serve = [&](const char* id) { client.handleProxyConnection(Request(pb::HTTP, id)); };
  std::thread first(serve, "c-1");
  ASSERT_TRUE(WaitUntil([&] { return service_.started.load() == 1; }));
  std::thread second(serve, "c-2");
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("Opening proxy stream") == 2; }));
  // Nothing to wait on for an absence: give the second stream a moment to (not) arrive.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service_.started.load(), 1);
  EXPECT_EQ(client.ActiveProxyConns(), 2);
  release.Set();
  first.join();
  second.join();
  EXPECT_EQ(service_.started.load(), 2);
  EXPECT_EQ(logs.Count("Expected DATA frame, got"), 2u);
}

}  // namespace
}  // namespace velthorin::client

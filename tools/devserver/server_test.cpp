/*
 * Exercises the development tunnel server end to end: each test starts a Server through the
 * DevServerTest fixture, registers test tunnel clients from testclient, and drives the front ports
 * with raw sockets or a real curl process against small local Origin web servers. The fixture
 * records the number of running tasks before each test. At teardown it drops the clients, stops
 * the server and waits for that number to come back, so every test also checks that Stop leaves no
 * task behind. Recorder wraps a proxy handler to capture each open_proxy request's protocol, first
 * bytes and target before handing the call on. File-scope helpers cover connecting, reading to the
 * end, counting descriptors, running curl, the SOCKS5 or CONNECT handshake and the echo round
 * trip, and the test groups share them.
 */
#include "tools/devserver/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "pkg/tasks/tasks.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tools/devserver/socket.h"
#include "tools/devserver/testcerts.h"
#include "tools/devserver/testclient.h"

namespace velthorin::devserver {
namespace {

namespace fs = std::filesystem;
namespace pb = velthorin::tunnel::v1;
using namespace std::chrono_literals;
using testclient::Echo;
using testclient::NewChannel;
using testclient::ProxyCall;
using testclient::ProxyHandler;
using testclient::RelayTo;
using testclient::TestClient;
using testing::WaitUntil;

// ---------------------------------------------------------------------------------------------
// Peers and helpers

struct Certs {
  // The test CA with a localhost server certificate and a client certificate it issued, plus a
  // second CA whose client certificate has the same name, so only the issuer tells the two clients
  // apart.
  CertKey ca, server, client, other_ca, foreign_client;
};

// Builds the certificate set on the first call; the function-local static makes every later call,
// from any test in the process, return that same set.
const Certs& TestCertsOnce() {
  static const Certs certs = [] {
    Certs c;
    c.ca = NewCa("Devserver Test CA").value();
    c.server = IssueLocalhostServer(c.ca).value();
    c.client = IssueClient(c.ca, "tunnel-client").value();
    c.other_ca = NewCa("Someone Else's CA").value();
    c.foreign_client = IssueClient(c.other_ca, "tunnel-client").value();
    return c;
  }();
  return certs;
}

// Dials `port` on the loopback address with a blocking connect. A failed connect closes the socket
// and returns -1, so callers can test fd >= 0.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Everything the peer sends until it closes (or `limit` passes).
std::string ReadAll(int fd, std::chrono::milliseconds limit = 10s) {
  // The loop stops at the first read that returns zero or less, so the result is whatever arrived
  // before that; the receive timeout bounds how long a silent peer can hold the caller.
  SetRecvTimeout(fd, limit);
  std::string out;
  char buf[65536];
  for (;;) {
    long n = ReadSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Counts this process's open descriptors by listing /proc/self/fd; tests only compare two counts
// taken the same way, so whatever the listing itself opens cancels out.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Pairs each open descriptor with its link target for the failure message when descriptors are
// left over; the error_code overload gives an empty target for an unreadable link instead of
// throwing.
std::string FdList() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + "->" + fs::read_symlink(e.path(), ec).string() + " ";
  }
  return out;
}

// Exit status, -1 until a run fills it, and the combined output of one curl run.
struct CommandResult {
  int exit_code = -1;
  std::string out;
};

// Runs a real program with its standard output captured.
// Runs curl with `args` (no shell) and gives its exit status and what it printed, standard
// output then standard error. A missing curl fails the test rather than passing for a failure.
CommandResult RunCurl(const std::vector<std::string>& args) {
  // Looked up once per process; the EXPECT_NE marks the test failed when curl is absent.
  static const std::string curl = testing::FindProgram("curl");
  EXPECT_NE(curl, "") << "curl is not installed (scripts/setup)";
  // -sS keeps curl silent except for errors, and --max-time 20 ends a transfer before the 30 s
  // process timeout, so a hang shows up as curl's own error message.
  std::vector<std::string> argv{curl, "-sS", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions o;
  o.timeout = 30s;
  // Standard error is appended after standard output, so a test that compares r.out for equality
  // also fails on any error text curl printed.
  auto p = testing::RunProcess(argv, o);
  return {p.status, p.out + p.err};
}

// A tiny web server, plain or TLS, answering every request with its name and request line. It
// keeps connections alive unless a request asks it to close.
class Origin {
 public:
  // With a certificate, builds a server TLS context from the PEM text in memory. The context takes
  // its own references to the certificate and key, so the local copies and BIOs can be freed right
  // away. It then listens on a free loopback port and starts the accept thread.
  explicit Origin(std::string name, const CertKey* tls = nullptr) : name_(std::move(name)) {
    if (tls != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(cb);
      BIO_free(kb);
    }
    // Port 0 lets the kernel choose; port() reports the chosen one.
    listener_ = net::ListenTcp("127.0.0.1", 0).value();
    thread_ = std::thread([this] { Loop(); });
  }
  // Shutting the listener makes the blocked Accept in Loop fail, which ends the accept thread.
  // conns_ is walked only after that join because Loop is its only writer. Each connection thread
  // ends when its peer stops sending or its 20 s receive timeout passes.
  ~Origin() {
    ShutdownBoth(listener_.fd.get());
    thread_.join();
    for (auto& t : conns_) t.join();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  int port() const { return listener_.port; }

 private:
  // Accepts until the listener fails. Each connection gets its own thread, which owns the released
  // descriptor and closes it.
  void Loop() {
    for (;;) {
      auto c = Accept(listener_.fd.get(), nullptr);
      if (!c) return;
      conns_.emplace_back([this, fd = c->release()] { Serve(fd); });
    }
  }
  // Serves one connection: an optional TLS handshake, then a loop that cuts request heads at the
  // blank line and answers each one. Request bodies are never read, so it only suits requests
  // without a body, like curl's GETs.
  void Serve(int fd) {
    SetRecvTimeout(fd, 20s);
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    std::string buf;
    char chunk[4096];
    // Keeps answering on the same connection until a head asks to close or the peer stops sending;
    // bytes after one head stay in buf for the next.
    for (bool open = true; open;) {
      std::size_t end;
      // Reads until buf holds a whole head; a read of zero or less leaves end at npos, which ends
      // the connection just below.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        int n = ssl ? SSL_read(ssl, chunk, sizeof chunk)
                    : static_cast<int>(ReadSome(fd, chunk, sizeof chunk));
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      if (end == std::string::npos) break;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      // Only a header after a CRLF matches, never the request line, and the lowered copy makes the
      // match ignore case. A head with 'Connection: Close' sets open to false, adds 'Connection:
      // close' to the reply and ends the loop after answering.
      open = lower.find("\r\nconnection: close") == std::string::npos;
      // The body names the origin and echoes the request line, for example 'plain: GET /socks
      // HTTP/1.1\n'. Tests compare curl's output with it to see which origin answered and which
      // request form arrived.
      std::string body = name_ + ": " + head.substr(0, head.find("\r\n")) + "\n";
      std::string resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}",
                                     body.size(), open ? "" : "Connection: close\r\n", body);
      if (ssl != nullptr) {
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
      } else {
        (void)WriteAll(fd, resp);
      }
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }

  std::string name_;
  SSL_CTX* ctx_ = nullptr;
  net::Listener listener_;
  std::thread thread_;
  std::vector<std::thread> conns_;  // only touched by the accept thread until it is joined
};

// Records what each proxied connection's opening looked like, then hands over.
class Recorder {
 public:
  // One record per proxied connection: the protocol and target from the open_proxy request and the
  // first bytes the handler was given.
  struct Seen {
    pb::ProxyProtocol protocol;
    std::string first;
    std::string target;
  };
  // Handlers can run on several threads at once, hence the mutex. The record is pushed under the
  // lock, and the lock is released before the handler chosen by `pick` runs, so a long relay does
  // not hold up the recording of other connections.
  ProxyHandler Wrap(std::function<ProxyHandler(const pb::OpenProxy&)> pick) {
    return [this, pick](const pb::OpenProxy& open, const std::string& first, ProxyCall& call) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({open.protocol(), first, open.target_address()});
      }
      pick(open)(open, first, call);
    };
  }
  // Copies the records under the lock, so callers get a snapshot they can index while further
  // connections are recorded.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

enum class Transport { kInsecure, kMutualTls };

class DevServerTest : public ::testing::Test {
 protected:
  // The task count taken before any server exists is the baseline that TearDown waits for.
  void SetUp() override { tasks_before_ = tasks::Running(); }

  // Clients are dropped first so their streams end before Stop. The server is then stopped and
  // destroyed, and the task count must fall back to the baseline within 2 s.
  void TearDown() override {
    clients_.clear();
    if (server_) server_->Stop();
    server_.reset();
    // Every task of the server has ended: no thread outlives Stop.
    EXPECT_TRUE(WaitUntil([&] { return tasks::Running() == tasks_before_; }, 2s))
        << tasks::Running() - tasks_before_ << " server tasks still running";
  }

  // Each call replaces the log capture and the server. In mutual-TLS mode the server gets the test
  // CA's localhost certificate and key, with the same CA checking client certificates. The
  // transport is remembered so that Creds and Channel dial with matching credentials.
  Server& Start(Options opts = {}, Transport transport = Transport::kInsecure,
                testing::LogCapture::Options log_options = {}) {
    logs_ = std::make_unique<testing::LogCapture>(std::move(log_options));
    opts.logger = logs_->shared();
    if (transport == Transport::kMutualTls) {
      const auto& c = TestCertsOnce();
      opts.tls = {c.server.cert_pem, c.server.key_pem, c.ca.cert_pem};
    }
    auto s = Server::Start(std::move(opts));
    EXPECT_TRUE(s) << s.error().message();
    server_ = *std::move(s);
    transport_ = transport;
    return *server_;
  }

  // Credentials that match the server's transport: insecure, or TLS that trusts the test CA and
  // presents `client`, by default the CA-issued tunnel-client certificate.
  std::shared_ptr<grpc::ChannelCredentials> Creds(const CertKey* client = nullptr) {
    if (transport_ == Transport::kInsecure) return grpc::InsecureChannelCredentials();
    const auto& c = TestCertsOnce();
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = c.ca.cert_pem;
    if (client == nullptr) client = &c.client;
    ssl.pem_private_key = client->key_pem;
    ssl.pem_cert_chain = client->cert_pem;
    return grpc::SslCredentials(ssl);
  }

  std::shared_ptr<grpc::Channel> Channel(grpc::ChannelArguments args = {}) {
    return NewChannel(server_->grpc_target(), Creds(), std::move(args));
  }

  // Starts a TestClient for `tunnel`, keeps it in clients_ until TearDown, and waits until the
  // server lists the tunnel, so a test can send remote connections right after this returns.
  TestClient& Client(const std::string& tunnel = "t1", ProxyHandler handler = nullptr) {
    clients_.push_back(std::make_unique<TestClient>(Channel(), tunnel));
    EXPECT_TRUE(clients_.back()->Start(std::move(handler)));
    EXPECT_TRUE(WaitUntil([&] {
      auto t = server_->GetStats().tunnels;
      return std::find(t.begin(), t.end(), tunnel) != t.end();
    }));
    return *clients_.back();
  }

  bool Logged(std::string_view msg) const { return logs_->Logged(msg); }

  std::unique_ptr<Server> server_;
  std::vector<std::unique_ptr<TestClient>> clients_;
  std::unique_ptr<testing::LogCapture> logs_;
  Transport transport_ = Transport::kInsecure;
  int64_t tasks_before_ = 0;
};

// One HealthCheck call with a 5 s deadline. The status goes to *status, and the response is
// returned even when the call failed, with its fields left at their defaults.
pb::HealthCheckResponse Health(pb::TunnelService::Stub& stub, grpc::Status* status) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  pb::HealthCheckResponse resp;
  *status = stub.HealthCheck(&ctx, pb::HealthCheckRequest(), &resp);
  return resp;
}

// ---------------------------------------------------------------------------------------------
// Health checks, control streams and their test switches

TEST_F(DevServerTest, HealthCheckFollowsTheServingSwitch) {
  Start();
  auto stub = pb::TunnelService::NewStub(Channel());
  grpc::Status st;
  EXPECT_EQ(Health(*stub, &st).status(), pb::HealthCheckResponse::SERVING);
  ASSERT_TRUE(st.ok()) << st.error_message();

  // Not serving changes only the health answer, and the message given here must come back word for
  // word.
  server_->SetServing(false, "maintenance window");
  auto resp = Health(*stub, &st);
  EXPECT_EQ(resp.status(), pb::HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(resp.message(), "maintenance window");

  // Serving again with no message; the same stub and channel see SERVING once more.
  server_->SetServing(true);
  EXPECT_EQ(Health(*stub, &st).status(), pb::HealthCheckResponse::SERVING);
}

TEST_F(DevServerTest, ControlStreamRegistersAndEchoesHeartbeats) {
  Start();
  TestClient& client = Client("alpha");
  EXPECT_EQ(server_->GetStats().tunnels, std::vector<std::string>{"alpha"});

  // A heartbeat carries the registered client's id; the server answers with the same sequence
  // number.
  pb::ControlMessage hb;
  hb.set_client_id(client.client_id());
  hb.mutable_heartbeat()->set_sequence(7);
  hb.mutable_heartbeat()->set_timestamp(1);
  ASSERT_TRUE(client.Send(hb));
  auto reply = client.NextMessage(5s);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->has_heartbeat());
  EXPECT_EQ(reply->heartbeat().sequence(), 7u);
  // The reply's timestamp is not the 1 that was sent but a much larger value set by the server.
  EXPECT_GT(reply->heartbeat().timestamp(), 1'600'000'000'000);
  EXPECT_TRUE(Logged("Tunnel registered"));
}

// Whoever waits for "Tunnel registered" may send traffic at once: by then the tunnel must take
// remote connections.
TEST_F(DevServerTest, ATunnelIsListedWhenItsRegistrationIsLogged) {
  // The hook runs while the log record is written, so GetStats there shows what the server had
  // done when it logged. The pointer is atomic and checked for null because the hook can run on a
  // server thread before Start has returned.
  std::atomic<Server*> server{nullptr};
  std::atomic<int> listed{-1};  // tunnels listed when the record was written
  testing::LogCapture::Options log_options;
  log_options.on_write = [&](std::string_view record) {
    if (record.find("Tunnel registered") != std::string_view::npos && server.load() != nullptr) {
      listed = static_cast<int>(server.load()->GetStats().tunnels.size());
    }
  };
  server = &Start({}, Transport::kInsecure, std::move(log_options));
  Client("alpha");
  // listed stays -1 until the hook has seen the registration record.
  ASSERT_TRUE(WaitUntil([&] { return listed.load() >= 0; }));
  EXPECT_EQ(listed.load(), 1);
}

TEST_F(DevServerTest, ControlStreamWithoutMetadataOrRegisterIsRejected) {
  Start();
  auto stub = pb::TunnelService::NewStub(Channel());
  struct Case {
    const char* what;
    bool metadata;
    bool send_register;
  } cases[] = {{"no metadata", false, true}, {"heartbeat first", true, false}};
  // Each case has its own context and stream; reading until the end drains whatever the server
  // sent before the INVALID_ARGUMENT status.
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    if (c.metadata) {
      ctx.AddMetadata("tunnel-name", "t");
      ctx.AddMetadata("client-id", "c");
    }
    auto stream = stub->Control(&ctx);
    pb::ControlMessage msg;
    if (c.send_register) {
      msg.mutable_register_()->set_tunnel_name("t");
    } else {
      msg.mutable_heartbeat()->set_sequence(1);
    }
    stream->Write(msg);
    while (stream->Read(&msg)) {
    }
    auto st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.what;
  }
  // Neither stream may leave a tunnel behind, not even the one that sent a register message.
  EXPECT_TRUE(server_->GetStats().tunnels.empty());
}

TEST_F(DevServerTest, NewerControlStreamReplacesTheOlder) {
  Start();
  auto http = std::make_unique<Origin>("plain");
  TestClient& older = Client("same");
  // The same tunnel name registers twice: the first stream ends with ABORTED and the name is
  // listed only once.
  TestClient& newer = Client("same", RelayTo(http->port()));
  auto end = older.WaitEnd(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(server_->GetStats().tunnels, std::vector<std::string>{"same"});

  // Connections now go to the newer stream.
  auto r = RunCurl({"-x", fmt::format("http://127.0.0.1:{}", server_->http_port()),
                    fmt::format("http://127.0.0.1:{}/x", http->port())});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("plain: GET"), std::string::npos) << r.out;
  // WaitEnd(0ms) checks without waiting, so the newer stream must still be open after serving the
  // request.
  EXPECT_FALSE(newer.WaitEnd(0ms));
}

TEST_F(DevServerTest, RefusesTheFirstControlStreamsWhenTold) {
  Options opts;
  opts.refuse_control_streams = 2;
  Start(opts);
  // Options sets two refusals, so the first two control streams each end with UNAVAILABLE.
  for (int i = 0; i < 2; ++i) {
    TestClient refused(Channel(), "r");
    refused.Start();
    auto end = refused.WaitEnd(5s);
    ASSERT_TRUE(end) << i;
    EXPECT_EQ(end->error_code(), grpc::StatusCode::UNAVAILABLE) << i;
  }
  Client("r");  // the third one stays
  // The switch can also be set while running; here it refuses the next stream, which has another
  // tunnel name.
  server_->RefuseControlStreams(1);
  TestClient refused(Channel(), "r2");
  refused.Start();
  auto end = refused.WaitEnd(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(DevServerTest, EndsControlStreamsNormallyAfterTheSetTime) {
  Options opts;
  opts.end_control_after = 200ms;
  Start(opts);
  auto begin = std::chrono::steady_clock::now();
  TestClient& client = Client("short");
  auto end = client.WaitEnd(5s);
  ASSERT_TRUE(end);
  // A normal end of stream, which the tunnel client tells apart from a failure.
  EXPECT_TRUE(end->ok()) << end->error_message();
  // begin is taken before registration, so the stream must have lasted at least its 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  EXPECT_TRUE(WaitUntil([&] { return server_->GetStats().control_streams == 0; }));

  // Zero turns the switch off for streams registered from now on, so a new stream must outlive 400
  // ms.
  server_->EndControlStreamsAfter(0ms);
  TestClient& lasting = Client("long");
  EXPECT_FALSE(lasting.WaitEnd(400ms));
}

// ---------------------------------------------------------------------------------------------
// Front ports with real curl as the remote client

class FrontPortTest : public DevServerTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(FrontPortTest, CurlReachesTheOriginThroughEveryFrontPort) {
  Start({}, GetParam());
  const auto& certs = TestCertsOnce();
  Origin http("plain");
  Origin https("tls", &certs.server);
  // Per process: ctest runs test processes side by side in this folder, each with its own CA.
  fs::path ca_file = fs::current_path() / fmt::format("devserver_test_ca_{}.pem", getpid());
  // curl trusts the TLS origin's localhost certificate through --cacert with this file.
  std::ofstream(ca_file) << certs.ca.cert_pem;

  // The stand-in client dials the port the opening names; the TLS pass-through port names
  // none, so that goes to the TLS origin.
  Recorder rec;
  Client("web", rec.Wrap([&](const pb::OpenProxy& open) {
    const std::string& target = open.target_address();
    auto colon = target.rfind(':');
    return RelayTo(colon == std::string::npos ? https.port() : std::stoi(target.substr(colon + 1)));
  }));

  // Each case holds the curl arguments and the exact body expected back. It also holds what the
  // Recorder must see: the protocol, a prefix of the first bytes given to the tunnel client, and
  // the target, which is empty when the opening names none.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string want_body;
    pb::ProxyProtocol protocol;
    std::string first_prefix;
    std::string target;
  } cases[] = {
      {"absolute-form request on the HTTP proxy port",
       {"-x", fmt::format("http://127.0.0.1:{}", server_->http_port()),
        fmt::format("http://127.0.0.1:{}/plain", http.port())},
       fmt::format("plain: GET http://127.0.0.1:{}/plain HTTP/1.1", http.port()),
       pb::HTTP,
       fmt::format("GET http://127.0.0.1:{}/plain HTTP/1.1\r\n", http.port()),
       fmt::format("127.0.0.1:{}", http.port())},
      {"CONNECT on the HTTP proxy port",
       {"-x", fmt::format("http://127.0.0.1:{}", server_->http_port()), "--cacert",
        ca_file.string(), fmt::format("https://localhost:{}/connect", https.port())},
       "tls: GET /connect HTTP/1.1",
       pb::HTTPS,
       fmt::format("CONNECT localhost:{} HTTP/1.1\r\n", https.port()),
       fmt::format("localhost:{}", https.port())},
      {"SOCKS5 port",
       {"--socks5-hostname", fmt::format("127.0.0.1:{}", server_->socks_port()),
        fmt::format("http://localhost:{}/socks", http.port())},
       "plain: GET /socks HTTP/1.1",
       pb::SOCKS5,
       std::string("\x05\x01\x00\x03\x09localhost", 14) + char(http.port() >> 8) +
           char(http.port() & 0xff),
       fmt::format("localhost:{}", http.port())},
      {"TLS pass-through port",
       {"--cacert", ca_file.string(), "--connect-to",
        fmt::format("localhost:443:127.0.0.1:{}", server_->tls_port()), "https://localhost/tls"},
       "tls: GET /tls HTTP/1.1",
       pb::HTTPS,
       "\x16\x03",
       ""},
  };
  // Comparing with the earlier record count requires each curl run to add exactly one proxied
  // connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t before = rec.seen().size();
    auto r = RunCurl(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Origin bodies already end in a newline and want_body leaves it out, so the output must equal
    // the body plus that newline, with no curl error text.
    EXPECT_EQ(r.out, c.want_body + "\n");
    auto seen = rec.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().protocol, c.protocol);
    EXPECT_TRUE(seen.back().first.starts_with(c.first_prefix))
        << ::testing::PrintToString(seen.back().first.substr(0, 80));
    EXPECT_EQ(seen.back().target, c.target);
  }
  // The SOCKS5 request travels alone, the greeting stays behind; a CONNECT head travels
  // without what follows it.
  auto seen = rec.seen();
  // Indexes follow the case order, 1 being CONNECT and 2 SOCKS5: the SOCKS5 first bytes are
  // exactly the 14-byte prefix from its case plus the two port bytes.
  EXPECT_EQ(seen[2].first.size(), 14u + 2u);
  EXPECT_TRUE(seen[1].first.ends_with("\r\n\r\n"));

  // One curl, two hosts through the HTTP proxy port: each request reaches its own host, not
  // the first one's over a reused connection.
  Origin other("other");
  auto r = RunCurl({"-x", fmt::format("http://127.0.0.1:{}", server_->http_port()),
                    fmt::format("http://127.0.0.1:{}/one", http.port()),
                    fmt::format("http://127.0.0.1:{}/two", other.port())});
  // Each line must come from its own origin; a second request sent over the first host's
  // connection would show 'plain' twice.
  EXPECT_EQ(r.out, fmt::format("plain: GET http://127.0.0.1:{}/one HTTP/1.1\n"
                               "other: GET http://127.0.0.1:{}/two HTTP/1.1\n",
                               http.port(), other.port()));
  EXPECT_TRUE(WaitUntil([&] { return server_->GetStats().relays == 0; }));
  // Four connections from the cases plus two from the two-host run, one remote connection per
  // request.
  EXPECT_EQ(server_->GetStats().remote_connections, 6u);
  fs::remove(ca_file);
}

// Runs the front-port test once for each transport of the tunnel service, named Insecure and
// MutualTls.
INSTANTIATE_TEST_SUITE_P(Transports, FrontPortTest,
                         ::testing::Values(Transport::kInsecure, Transport::kMutualTls),
                         [](const auto& info) {
                           return info.param == Transport::kInsecure ? "Insecure" : "MutualTls";
                         });

TEST_F(DevServerTest, RemoteClientsHearOfFailuresInTheirOwnProtocol) {
  Options opts;
  // A short proxy_wait keeps the 504 case near the end of the test quick.
  opts.proxy_wait = 300ms;
  Start(opts);

  // No tunnel yet.
  auto r =
      RunCurl({"-w", " %{http_code}", "-x",
               fmt::format("http://127.0.0.1:{}", server_->http_port()), "http://192.0.2.10/"});
  EXPECT_EQ(r.out, "no tunnel is connected\n 502");
  r = RunCurl(
      {"--socks5-hostname", fmt::format("127.0.0.1:{}", server_->socks_port()), "http://h.test/"});
  // curl's code for a proxy that refused the connection (97), with the SOCKS5 failure reply.
  EXPECT_EQ(r.exit_code, 97) << r.out;
  EXPECT_NE(r.out.find("SOCKS5"), std::string::npos) << r.out;

  // The tunnel client reports an error for the connection.
  const std::string dial_error = "dial tcp 192.0.2.10:80: connect: connection refused";
  // Every proxy request is answered with an ERROR frame carrying a dial error, which each front
  // port must report in its own protocol.
  TestClient& client = Client("t", [&](const pb::OpenProxy&, const std::string&, ProxyCall& call) {
    call.Send(pb::ProxyFrame::ERROR, dial_error);
  });
  // Raw bytes for each front port and the prefix expected back; an empty prefix matches any reply,
  // so the TLS case only checks that the connection ends.
  struct Case {
    const char* what;
    int port;
    std::string send;
    std::string want;
  } cases[] = {
      {"HTTP proxy", server_->http_port(), "GET http://192.0.2.10/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway"},
      {"SOCKS5", server_->socks_port(),
       std::string("\x05\x01\x00\x05\x01\x00\x01\xc0\x00\x02\x0a\x00\x50", 13),
       std::string("\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
      {"TLS pass-through", server_->tls_port(), std::string("\x16\x03\x01\x00\x01\x01", 6), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = ConnectTo(c.port);
    ASSERT_TRUE(WriteAll(fd, c.send));
    std::string got = ReadAll(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.want)) << ::testing::PrintToString(got);
    // Only the HTTP reply carries the tunnel client's error text, in its body.
    if (c.port == server_->http_port()) {
      EXPECT_NE(got.find(dial_error), std::string::npos) << got;
    }
  }
  // Stopping and dropping the client ends its control stream, so the next Client call registers
  // the name again from scratch.
  client.Stop();
  clients_.clear();
  ASSERT_TRUE(WaitUntil([&] { return server_->GetStats().control_streams == 0; }));

  // A tunnel client that never opens the proxy stream: the remote client is not left waiting.
  TestClient& silent = Client("t");
  int fd = ConnectTo(server_->http_port());
  ASSERT_TRUE(WriteAll(fd, "GET http://192.0.2.10/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto open = silent.NextMessage(5s);
  ASSERT_TRUE(open && open->has_open_proxy());
  EXPECT_EQ(open->open_proxy().protocol(), pb::HTTP);
  std::string got = ReadAll(fd);
  ::close(fd);
  // After the 300 ms proxy_wait the server answers 504 and takes the connection out of pending.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 504 Gateway Timeout")) << got;
  EXPECT_EQ(server_->GetStats().pending, 0u);
  // Too late: the connection is gone.
  ProxyCall late(silent.stub(), "t", open->open_proxy().connection_id());
  late.Send(pb::ProxyFrame::OPEN);
  pb::ProxyFrame frame;
  EXPECT_FALSE(late.Read(&frame));
  EXPECT_EQ(late.Finish().error_code(), grpc::StatusCode::NOT_FOUND);
}

// The switch that makes an opening arrive in pieces: its first N bytes in one DATA frame, the
// rest in the next, and an opening no longer than N in one frame.
TEST_F(DevServerTest, SplitFirstBytesSendsTheOpeningInTwoFrames) {
  Options opts;
  opts.split_first_bytes = 6;
  Start(opts);
  std::mutex mu;
  std::vector<std::vector<std::string>> frames;  // guarded by mu: each connection's first frames
  // Records the first frame and, when it holds exactly the 6 split bytes, the frame after it; the
  // ERROR frame then ends each connection.
  Client("t", [&](const pb::OpenProxy&, const std::string& first, ProxyCall& call) {
    std::vector<std::string> got{first};
    pb::ProxyFrame next;
    if (first.size() == 6 && call.Read(&next)) got.push_back(next.payload());
    {
      std::lock_guard lock(mu);
      frames.push_back(got);
    }
    call.Send(pb::ProxyFrame::ERROR, "recorded");
  });
  const std::string socks("\x05\x01\x00\x01\xc0\x00\x02\x0a\x00\x50", 10);
  const std::string get = "GET http://192.0.2.10/ HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string tiny("\x16\x03\x01\x00\x00", 5);  // an empty TLS record, shorter than 6
  struct Case {
    int port;
    std::string send;
    std::vector<std::string> frames;
  } cases[] = {
      {server_->socks_port(),
       std::string("\x05\x01\x00", 3) + socks,
       {socks.substr(0, 6), socks.substr(6)}},
      {server_->http_port(),
       get,
       {"GET ht", "tp://192.0.2.10/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}},
      {server_->tls_port(), tiny, {tiny}},
  };
  // frames is read under mu both before and after, because the handler appends to it on another
  // thread.
  for (const auto& c : cases) {
    std::size_t before;
    {
      std::lock_guard lock(mu);
      before = frames.size();
    }
    int fd = ConnectTo(c.port);
    ASSERT_TRUE(WriteAll(fd, c.send));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return frames.size() > before;
    }));
    ::close(fd);
    std::lock_guard lock(mu);
    EXPECT_EQ(frames.back(), c.frames);
  }
}

TEST_F(DevServerTest, MalformedOpeningsAreAnsweredAndClosed) {
  Options opts;
  // A 300 ms handshake timeout makes the silent-client case end quickly.
  opts.handshake_timeout = 300ms;
  Start(opts);
  struct Case {
    const char* what;
    int port;
    std::string send;
    std::string want;
  } cases[] = {
      {"oversized head", server_->http_port(), "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'),
       "HTTP/1.1 431 "},
      {"not a request line", server_->http_port(), "hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"SOCKS5 without a usable method", server_->socks_port(), std::string("\x05\x01\x02", 3),
       std::string("\x05\xff", 2)},
      {"SOCKS4", server_->socks_port(), std::string("\x04\x01\x00\x50", 4), ""},
      {"silent client", server_->http_port(), "GET / HTTP/1.1\r\n", ""},
  };
  // Each case expects a reply that starts with the given prefix, or no reply at all when the
  // prefix is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = ConnectTo(c.port);
    ASSERT_GE(fd, 0);
    (void)WriteAll(fd, c.send);
    std::string got = ReadAll(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.want)) << ::testing::PrintToString(got.substr(0, 60));
    // Ties the two checks together: a case with a prefix must receive bytes, and a case without
    // one must receive nothing.
    EXPECT_EQ(got.empty(), c.want.empty());
  }
  // None of these openings got far enough to count as an accepted remote connection.
  EXPECT_EQ(server_->GetStats().remote_connections, 0u);
}

// ---------------------------------------------------------------------------------------------
// Relaying

// One remote client of the load test: opens a tunnel through the HTTP proxy port (CONNECT) or
// the SOCKS5 port, sends `size` random bytes, half-closes, and reads the echo to its end.
struct LoadResult {
  // Stays false until the whole echo matched what was sent; error then says why.
  bool ok = false;
  std::string error;
};

// Opens a tunnel either by SOCKS5 (greeting, then a request naming echo.test) or by CONNECT.
// Replies are read with ReadExact at their expected length, so no echoed data is taken in by
// mistake.
bool Handshake(int fd, bool socks, std::string* error) {
  if (socks) {
    std::string got(2, '\0');
    if (!WriteAll(fd, std::string("\x05\x01\x00", 3)) || !ReadExact(fd, got.data(), 2) ||
        got != std::string("\x05\x00", 2)) {
      *error = "SOCKS5 greeting failed";
      return false;
    }
    std::string req =
        std::string("\x05\x01\x00\x03\x09", 5) + "echo.test" + std::string("\x00\x07", 2);
    std::string reply(10, '\0');
    if (!WriteAll(fd, req) || !ReadExact(fd, reply.data(), 10) ||
        reply != testclient::kSocksSuccess) {
      *error = "SOCKS5 request failed";
      return false;
    }
    return true;
  }
  // The reply is read at the exact length of the expected text and must equal it.
  if (!WriteAll(fd, "CONNECT echo.test:7 HTTP/1.1\r\nHost: echo.test:7\r\n\r\n")) return false;
  std::string reply(testclient::kConnectionEstablished.size(), '\0');
  if (!ReadExact(fd, reply.data(), reply.size()) || reply != testclient::kConnectionEstablished) {
    *error = "CONNECT failed: " + reply;
    return false;
  }
  return true;
}

// Writes and reads together through poll, so neither side's buffer fills up and stalls the other.
// Once everything is sent it half-closes, then reads until the peer closes and compares all it
// received with what it sent. Any 20 s without readiness fails with the byte count so far.
LoadResult EchoRoundTrip(int fd, const std::string& data) {
  LoadResult r;
  std::string got;
  std::size_t sent = 0;
  bool write_closed = false;
  char buf[65536];
  for (;;) {
    // POLLOUT is dropped after the half-close; a socket that stays writable would otherwise wake
    // poll again at once.
    pollfd p{fd, static_cast<short>(POLLIN | (write_closed ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, 20000) <= 0) {
      r.error = "timed out with " + std::to_string(got.size()) + " bytes back";
      return r;
    }
    if (p.revents & POLLOUT) {
      // At most 32 KiB per turn, without blocking; MSG_NOSIGNAL makes a closed peer an error
      // return instead of SIGPIPE.
      ssize_t w = ::send(fd, data.data() + sent, std::min<std::size_t>(data.size() - sent, 32768),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += static_cast<std::size_t>(w);
      if (sent == data.size()) {
        ShutdownWrite(fd);  // the half-close: everything sent must still come back
        write_closed = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // Zero bytes means the peer closed its side, so the echo is complete.
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      // EAGAIN means the readiness was for another event, such as POLLHUP without data; any other
      // error ends the round trip.
      if (n < 0 && errno != EAGAIN) {
        r.error = std::string("read failed: ") + strerror(errno);
        return r;
      }
    }
  }
  r.ok = got == data;
  if (!r.ok) {
    r.error = fmt::format("echo differs: sent {} bytes, got {}", data.size(), got.size());
  }
  return r;
}

TEST_F(DevServerTest, RelaysTwoHundredConcurrentConnectionsByteExact) {
  Start();
  Client("load", Echo());
  constexpr int kConnections = 200;
  std::atomic<std::size_t> relays_when_all_open{0};
  // The completion runs once, when all 200 threads have finished their handshakes, so the relay
  // count read then shows how many connections were open and paired together.
  std::barrier all_open(kConnections,
                        [&]() noexcept { relays_when_all_open = server_->GetStats().relays; });
  std::vector<LoadResult> results(kConnections);
  std::atomic<uint64_t> total_bytes{0};
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      // Seeded with the index, so each connection's size and bytes are the same on every run.
      std::mt19937 gen(static_cast<unsigned>(i));
      // From a single byte to more than one relay chunk, so frames split and join.
      std::size_t size = i == 0 ? 1 : 1 + gen() % (192 * 1024);
      std::string data(size, '\0');
      for (auto& ch : data) ch = static_cast<char>(gen());
      total_bytes += size;
      // Even indexes use CONNECT on the HTTP port and odd ones SOCKS5, matching the socks flag
      // given to Handshake.
      int fd = ConnectTo(i % 2 == 0 ? server_->http_port() : server_->socks_port());
      SetRecvTimeout(fd, 20s);
      std::string error;
      bool ok = fd >= 0 && Handshake(fd, i % 2 == 1, &error);
      // Every thread arrives, even after a failed handshake, so the barrier never waits for a
      // thread that gave up.
      all_open.arrive_and_wait();
      if (ok) {
        results[i] = EchoRoundTrip(fd, data);
      } else {
        results[i].error = error;
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  auto elapsed = std::chrono::steady_clock::now() - begin;
  int failed = 0;
  for (int i = 0; i < kConnections; ++i) {
    // Only the first five failures are printed, while failed still counts them all.
    if (!results[i].ok && failed++ < 5)
      ADD_FAILURE() << "connection " << i << ": " << results[i].error;
  }
  EXPECT_EQ(failed, 0);
  // All were open and paired at the same time.
  EXPECT_EQ(relays_when_all_open.load(), static_cast<std::size_t>(kConnections));
  EXPECT_TRUE(WaitUntil([&] { return server_->GetStats().relays == 0; }));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The timing is recorded as a test property and printed, not checked against a limit.
  RecordProperty("elapsed_ms", static_cast<int>(ms));
  std::printf("200 concurrent relays, %llu bytes each way, in %lld ms\n",
              static_cast<unsigned long long>(total_bytes.load()), static_cast<long long>(ms));
}

TEST_F(DevServerTest, LargeFramesArriveWholeBeforeTheServerSideClose) {
  Start();
  const std::string big(6 * 1024 * 1024 + 3, 'z');  // beyond gRPC's default 4 MiB limit
  // Sends the CONNECT success text, the large payload as a single DATA frame, and CLOSE right
  // after; the remote client must get all of it before its connection ends.
  Client("big", [&](const pb::OpenProxy&, const std::string&, ProxyCall& call) {
    call.Send(pb::ProxyFrame::DATA, testclient::kConnectionEstablished);
    call.Send(pb::ProxyFrame::DATA, big);
    call.Send(pb::ProxyFrame::CLOSE);
  });
  int fd = ConnectTo(server_->http_port());
  ASSERT_TRUE(WriteAll(fd, "CONNECT big.test:1 HTTP/1.1\r\n\r\n"));
  std::string got = ReadAll(fd);
  ::close(fd);
  // Equal sizes show that nothing was cut short by the large frame or by the CLOSE that followed
  // it.
  EXPECT_EQ(got.size(), testclient::kConnectionEstablished.size() + big.size());
  EXPECT_TRUE(got.ends_with(big.substr(0, 1000)));
}

TEST_F(DevServerTest, CloseAllConnectionsDropsEverythingAndKeepsServing) {
  Start();
  TestClient& client = Client("t", Echo());
  int fd = ConnectTo(server_->http_port());
  std::string err;
  ASSERT_TRUE(Handshake(fd, false, &err)) << err;
  // Waiting for the relay count makes the close hit a live relay, not a pending connection.
  ASSERT_TRUE(WaitUntil([&] { return server_->GetStats().relays == 1; }));

  server_->CloseAllConnections();
  // The remote client sees its connection end with no data.
  EXPECT_EQ(ReadAll(fd, 5s), "");
  ::close(fd);
  auto end = client.WaitEnd(5s);
  ASSERT_TRUE(end);
  // The tunnel client sees UNAVAILABLE, as a network failure would give it.
  EXPECT_EQ(end->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(WaitUntil([&] {
    auto s = server_->GetStats();
    return s.relays == 0 && s.control_streams == 0 && s.tunnels.empty();
  }));

  // New streams and connections work as before.
  Client("t", Echo());
  fd = ConnectTo(server_->socks_port());
  ASSERT_TRUE(Handshake(fd, true, &err)) << err;
  EXPECT_TRUE(EchoRoundTrip(fd, "again").ok);
  ::close(fd);
}

TEST_F(DevServerTest, StopEndsEveryConnectionAndLeaksNothing) {
  {
    // gRPC sets up process-wide resources on first use; count descriptors after that.
    Start();
    Client("warm");
    clients_.clear();
    server_->Stop();
  }
  // The baseline is taken after the warm-up server has stopped; the second server must get back to
  // this count.
  int fds_before = OpenFds();
  Start();
  // Remote connections go to the latest tunnel: first one that never answers, then one that
  // echoes.
  Client("silent");
  int waiting = ConnectTo(server_->tls_port());  // waits for a stream that never comes
  // Sending this opening leaves the connection pending, because the silent tunnel never opens a
  // proxy stream.
  ASSERT_TRUE(WriteAll(waiting, std::string("\x16\x03\x01\x00\x01\x01", 6)));
  ASSERT_TRUE(WaitUntil([&] { return server_->GetStats().pending == 1; }));
  // Registered later, so with tunnel_name empty the next connections go to this echoing tunnel.
  Client("t", Echo());
  int relaying = ConnectTo(server_->http_port());
  std::string err;
  ASSERT_TRUE(Handshake(relaying, false, &err)) << err;
  int opening = ConnectTo(server_->socks_port());  // sends nothing
  // One relay and one pending connection; the SOCKS5 socket that sent nothing counts as neither.
  ASSERT_TRUE(WaitUntil([&] {
    auto s = server_->GetStats();
    return s.relays == 1 && s.pending == 1;
  }));

  auto begin = std::chrono::steady_clock::now();
  server_->Stop();
  // Stop returns within 3 s, kShutdownGrace of 2 s plus margin, despite the pending connection,
  // the relay and the unfinished opening.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  for (int fd : {relaying, opening, waiting}) {
    // Each remote socket sees an orderly end with no bytes.
    EXPECT_EQ(ReadAll(fd, 2s), "");
    ::close(fd);
  }
  clients_.clear();
  server_.reset();
  // Descriptors may close a little after the server is destroyed, so the count is polled for up to
  // 5 s.
  EXPECT_TRUE(WaitUntil([&] { return OpenFds() <= fds_before; }, 5s))
      << OpenFds() - fds_before << " descriptors more than before: " << FdList();
}

// A relay's handler waits for its remote reader before it returns, and gRPC's stop waits for
// every handler: a reader that ends on a fault must still end its relay, or the server can never
// stop.
TEST_F(DevServerTest, AFaultInARelaysReaderEndsTheRelayAndStopStillReturns) {
  Start({}, Transport::kInsecure, {.fault_on = "Remote client ended its connection"});
  Client("t", Echo());
  int fd = ConnectTo(server_->http_port());
  std::string err;
  ASSERT_TRUE(Handshake(fd, false, &err)) << err;
  ShutdownWrite(fd);  // the reader logs the remote client's end, and the fault strikes there
  EXPECT_EQ(ReadAll(fd), "");
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return server_->GetStats().relays == 0; }));
  // The fault is reported exactly once, and the relay still ended above.
  EXPECT_EQ(logs_->Count("Unexpected fault in server task"), 1u);

  std::atomic<bool> stopped{false};
  // Stop runs on its own thread so that a hang shows up as a failure instead of blocking the test.
  std::thread stopper([&] {
    server_->Stop();
    stopped = true;
  });
  if (!WaitUntil([&] { return stopped.load(); })) {
    ADD_FAILURE() << "Stop did not return";
    // Still stopping: the fixture must not wait for it as well.
    stopper.detach();
    (void)server_.release();
    return;
  }
  stopper.join();
}

// ---------------------------------------------------------------------------------------------
// Transport: mutual TLS and keepalive

TEST_F(DevServerTest, MutualTlsTakesOnlyClientsOfItsCaAndPlaintextSharesThePort) {
  Start({}, Transport::kMutualTls);
  const auto& c = TestCertsOnce();
  struct Case {
    const char* what;
    const CertKey* client;
    bool ok;
  } cases[] = {
      {"client certificate of the server's CA", &c.client, true},
      {"client certificate of another CA", &c.foreign_client, false},
      {"no client certificate", nullptr, false},
  };
  // Each case dials with the test CA as trust root and, when given, a client certificate; only the
  // client issued by the server's CA may finish the health check.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = c.ca.cert_pem;
    if (k.client != nullptr) {
      ssl.pem_private_key = k.client->key_pem;
      ssl.pem_cert_chain = k.client->cert_pem;
    }
    auto stub =
        pb::TunnelService::NewStub(NewChannel(server_->grpc_target(), grpc::SslCredentials(ssl)));
    grpc::Status st;
    auto resp = Health(*stub, &st);
    EXPECT_EQ(st.ok(), k.ok) << st.error_message();
    if (k.ok) {
      EXPECT_EQ(resp.status(), pb::HealthCheckResponse::SERVING);
    }
  }
  // A client without transport security (delegate-ssl-validation mode) is served on the same
  // port, as a tunnel server serves it, and a mutual-TLS client still works after it.
  auto plain = pb::TunnelService::NewStub(NewChannel(server_->grpc_target(), nullptr));
  grpc::Status st;
  auto resp = Health(*plain, &st);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.status(), pb::HealthCheckResponse::SERVING);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = c.ca.cert_pem;
  ssl.pem_private_key = c.client.key_pem;
  ssl.pem_cert_chain = c.client.cert_pem;
  // A fresh mutual-TLS channel after the plaintext call shows that the port still takes both kinds
  // of client.
  auto tls =
      pb::TunnelService::NewStub(NewChannel(server_->grpc_target(), grpc::SslCredentials(ssl)));
  Health(*tls, &st);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST_F(DevServerTest, StartFailsOnBadTlsMaterialOrBusyPort) {
  const auto& c = TestCertsOnce();
  struct Case {
    const char* what;
    TlsConfig tls;
    const char* error;
  } cases[] = {
      {"key of another certificate",
       {c.server.cert_pem, c.client.key_pem, c.ca.cert_pem},
       "invalid TLS material: the server key does not match the server certificate"},
      {"no client CA",
       {c.server.cert_pem, c.server.key_pem, ""},
       "invalid TLS material: TLS needs the server certificate, its key and the client CA "
       "together"},
      {"garbage certificate",
       {"junk", c.server.key_pem, c.ca.cert_pem},
       "invalid TLS material: the server certificate is not a PEM certificate"},
  };
  // Each bad TlsConfig must make Start fail with exactly this message; the ports are left at 0, so
  // binding alone would have succeeded.
  for (const auto& k : cases) {
    Options opts;
    opts.tls = k.tls;
    auto s = Server::Start(opts);
    ASSERT_FALSE(s) << k.what;
    EXPECT_EQ(s.error().message(), k.error);
  }
  // The test keeps this listener open, so its port is taken and the SOCKS5 front port cannot bind
  // there.
  net::Listener busy = net::ListenTcp("127.0.0.1", 0).value();
  Options opts;
  opts.socks_port = busy.port;
  auto s = Server::Start(opts);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to open the socks5 front port: "))
      << s.error().message();
}

TEST_F(DevServerTest, FrequentKeepalivePingsWithoutCallsKeepTheConnection) {
  // The same policy as with the default 30 s client pings, scaled down.
  Options opts;
  opts.min_ping_interval = 100ms;
  Start(opts);
  grpc::ChannelArguments args;
  // The client pings every 200 ms, twice the server's 100 ms minimum, with no call open and no
  // limit on pings without data.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 200);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto channel = Channel(args);
  auto stub = pb::TunnelService::NewStub(channel);
  grpc::Status st;
  Health(*stub, &st);
  ASSERT_TRUE(st.ok());
  // About ten pings with no call open; a server that punished them would end the connection,
  // and the channel would leave READY.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    // Checked every 50 ms for 2 s: any drop out of READY means the server closed the connection
    // because of the pings.
    ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
    std::this_thread::sleep_for(50ms);
  }
  // A last call on the same channel confirms that it still works.
  Health(*stub, &st);
  EXPECT_TRUE(st.ok());
}

}  // namespace
}  // namespace velthorin::devserver

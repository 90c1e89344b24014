#include "client/internal/client/proxy_bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/net/net.h"
#include "pkg/sys/sys.h"
#include "pkg/tasks/tasks.h"

namespace velthorin::client {

namespace lg = velthorin::logging;

struct ProxyBridge::State {
  std::shared_ptr<GrpcDialer> dialer;
  std::string target;
  logging::LoggerPtr logger;
  std::string folder;
  std::string socket_path;
  net::Signal stop;
  std::atomic<bool> closed{false};
};

namespace {

constexpr const char* kSocketName = "/grpc.sock";
constexpr size_t kRelayBuffer = 64 * 1024;
constexpr int kListenBacklog = 64;
// After an accept error other than a vanished peer (for instance too many open files) the
// listener stays readable; this pause keeps the accept task from spinning on it.
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(100);

// One direction of a bridged connection.
struct Pipe {
  int from = -1;
  int to = -1;
  std::string buf = {};
  size_t off = 0;
  bool eof = false;   // `from` ended
  bool shut = false;  // `to` has been half-closed after everything was written
  size_t pending() const { return buf.size() - off; }
};

// Moves what it can in one direction; false when the connection failed.
bool Step(Pipe& p, short from_revents, short to_revents) {
  if (p.pending() == 0 && !p.eof && from_revents != 0) {
    p.buf.resize(kRelayBuffer);
    p.off = 0;
    ssize_t n = ::recv(p.from, p.buf.data(), p.buf.size(), 0);
    if (n > 0) {
      p.buf.resize(static_cast<size_t>(n));
      to_revents |= POLLOUT;  // try at once; EAGAIN only means waiting for the next poll
    } else {
      p.buf.clear();
      if (n == 0) {
        p.eof = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
  }
  if (p.pending() > 0 && to_revents != 0) {
    ssize_t n = ::send(p.to, p.buf.data() + p.off, p.pending(), MSG_NOSIGNAL);
    if (n > 0) {
      p.off += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  if (p.eof && p.pending() == 0 && !p.shut) {
    ::shutdown(p.to, SHUT_WR);
    p.shut = true;
  }
  return true;
}

// Relays between gRPC's end of the bridge and the tunnel through the proxy until both
// directions have ended, one fails, or the bridge stops. Bytes that the proxy sent behind its
// answer go to gRPC first.
void Relay(int grpc_fd, bufferedConn& conn, const net::Signal& stop) {
  Pipe up{grpc_fd, conn.fd()};
  Pipe down{conn.fd(), grpc_fd};
  down.buf = conn.TakeBuffered();
  for (;;) {
    short grpc_events = 0, proxy_events = 0;
    if (!up.eof && up.pending() == 0) grpc_events |= POLLIN;
    if (down.pending() > 0) grpc_events |= POLLOUT;
    if (!down.eof && down.pending() == 0) proxy_events |= POLLIN;
    if (up.pending() > 0) proxy_events |= POLLOUT;
    // A descriptor with nothing to wait for is left out, so that a hang-up on it cannot make
    // poll return again and again.
    pollfd fds[3] = {{grpc_events ? grpc_fd : -1, grpc_events, 0},
                     {proxy_events ? conn.fd() : -1, proxy_events, 0},
                     {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    if (!Step(up, fds[0].revents, fds[1].revents)) return;
    if (!Step(down, fds[1].revents, fds[0].revents)) return;
    if (up.shut && down.shut) return;
  }
}

void ServeConnection(const std::shared_ptr<ProxyBridge::State>& s, net::Fd grpc_side) {
  // gRPC hanging up on its end (it gave up on this connection attempt) cancels the dial too.
  net::Cancels cancel{s->stop.AsCancel(), net::CancelOn{grpc_side.get(), POLLRDHUP}};
  auto conn = s->dialer->Dial(s->target, cancel);
  if (!conn) {
    if (!s->stop.IsRaised()) {
      s->logger->Debug("Proxy dial failed",
                       {lg::String("target", s->target), lg::Err(conn.error())});
    }
    return;  // closing gRPC's end tells it that the connection attempt failed
  }
  Relay(grpc_side.get(), *conn, s->stop);
}

bool SamePeerUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void AcceptLoop(const std::shared_ptr<ProxyBridge::State>& s, net::Fd listener) {
  for (;;) {
    auto ready = net::WaitFor(listener.get(), POLLIN, net::Deadline::max(), {s->stop.AsCancel()});
    if (!ready) return;
    net::Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        s->logger->Warn("Proxy bridge cannot accept connections",
                        {lg::String("error", net::ErrnoText(errno))});
        std::this_thread::sleep_for(kAcceptErrorPause);
      }
      continue;
    }
    // The folder already keeps other users out; the peer check also holds if its mode is ever
    // loosened.
    if (!SamePeerUser(conn.get())) {
      s->logger->Warn("Refused proxy bridge connection from another user");
      continue;
    }
    auto fd = std::make_shared<net::Fd>(std::move(conn));
    auto started = tasks::Go(
        "proxy-bridge", [s, fd] { ServeConnection(s, std::move(*fd)); },
        [logger = s->logger](std::string_view what) {
          logger->Error("Panic in proxy bridge", {lg::Panic(what)});
        },
        tasks::kSmallStack);
    // gRPC sees the bridge connection close and retries with a new one.
    if (!started)
      s->logger->Error("Failed to serve proxy bridge connection", {lg::Err(started.error())});
  }
}

Result<std::string> MakePrivateFolder() {
  std::string base = sys::Getenv("TMPDIR").value_or("/tmp");
  std::string templ = base + "/velthorin-bridge-XXXXXX";
  if (templ.size() + std::char_traits<char>::length(kSocketName) >= sizeof(sockaddr_un::sun_path)) {
    templ = "/tmp/velthorin-bridge-XXXXXX";  // a socket path must fit in sun_path
  }
  if (::mkdtemp(templ.data()) == nullptr) {
    return Fail(Errorf("create folder: {}", net::ErrnoText(errno)));
  }
  if (::chmod(templ.c_str(), 0700) != 0) {
    int err = errno;
    ::rmdir(templ.c_str());
    return Fail(Errorf("chmod folder: {}", net::ErrnoText(err)));
  }
  return templ;
}

}  // namespace

Result<std::unique_ptr<ProxyBridge>> ProxyBridge::Start(std::shared_ptr<GrpcDialer> dialer,
                                                        std::string target,
                                                        logging::LoggerPtr logger) {
  auto fail = [](Error e) { return Fail(Wrap("failed to start proxy bridge", std::move(e))); };
  auto folder = MakePrivateFolder();
  if (!folder) return fail(std::move(folder).error());

  auto s = std::make_shared<State>();
  s->dialer = std::move(dialer);
  s->target = std::move(target);
  s->logger = std::move(logger);
  s->folder = *folder;
  s->socket_path = *folder + kSocketName;
  auto bridge = std::unique_ptr<ProxyBridge>(new ProxyBridge(s));  // removes the folder on error
  // Without its stop signal the bridge could never be stopped.
  if (!s->stop.valid()) return fail(Errorf("eventfd: {}", net::ErrnoText(errno)));

  net::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return fail(Errorf("socket: {}", net::ErrnoText(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(s->socket_path.begin(), s->socket_path.end(), addr.sun_path);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Errorf("bind {}: {}", s->socket_path, net::ErrnoText(errno)));
  }
  if (::chmod(s->socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), kListenBacklog) != 0) {
    return fail(Errorf("listen {}: {}", s->socket_path, net::ErrnoText(errno)));
  }

  auto owned = std::make_shared<net::Fd>(std::move(listener));
  auto started = tasks::Go(
      "proxy-bridge", [s, owned] { AcceptLoop(s, std::move(*owned)); },
      [logger = s->logger](std::string_view what) {
        logger->Error("Panic in proxy bridge", {lg::Panic(what)});
      },
      tasks::kSmallStack);
  if (!started) return fail(std::move(started).error());
  return bridge;
}

ProxyBridge::~ProxyBridge() { Close(); }

void ProxyBridge::Close() {
  if (state_->closed.exchange(true)) return;
  state_->stop.Raise();
  ::unlink(state_->socket_path.c_str());
  ::rmdir(state_->folder.c_str());
}

std::string ProxyBridge::ChannelTarget() const { return "unix:" + state_->socket_path; }
const std::string& ProxyBridge::SocketPath() const { return state_->socket_path; }
const std::string& ProxyBridge::Folder() const { return state_->folder; }
GrpcDialer& ProxyBridge::dialer() const { return *state_->dialer; }

}  // namespace velthorin::client

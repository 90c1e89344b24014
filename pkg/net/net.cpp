#include "pkg/net/net.h"

#include "pkg/tasks/tasks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace velthorin::net {
namespace {

Error TimeoutError() { return Error("i/o timeout").WithKind(kTimeout); }
Error CancelledError() { return Error("operation was canceled").WithKind(kCancelled); }

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// Connects one socket to one resolved address.
Result<Fd> ConnectOne(const addrinfo* ai, Deadline deadline, const DialOptions& options) {
  Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd.valid()) return Fail(Errorf("socket: {}", ErrnoText(errno)));
  if (options.keepalive.count() > 0) {
    if (auto st = SetKeepAlive(fd.get(), options.keepalive); !st) return Fail(st.error());
  }
  int rc;
  do {
    rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) return Fail(Errorf("connect: {}", ErrnoText(errno)));
  auto ready = WaitFor(fd.get(), POLLOUT, deadline, options.cancel);
  if (!ready) return Fail(ready.error());
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(Errorf("connect: {}", ErrnoText(err)));
  return fd;
}

}  // namespace

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Signal::Signal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Signal::Raise() {
  uint64_t one = 1;
  // An eventfd write only fails when the counter would overflow, which a one-shot never reaches.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

bool Signal::IsRaised() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

std::string ErrnoText(int err) { return velthorin::ErrnoText(err); }

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", address, why)); };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t open_from = 0, close_from = 0;  // where a stray '[' or ']' would begin
  if (address.front() == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(address[end + 1] == ':' ? "too many colons in address"
                                          : "missing port in address");
    }
    host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.substr(open_from).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (address.substr(close_from).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

Deadline DeadlineAfter(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return Deadline::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

Result<Listener> ListenTcp(const std::string& host, int port, int backlog) {
  const std::string where = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0) {
    return Fail(Errorf("listen tcp {}: {}", where, LowerFirst(::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  std::string last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto failed = [&](std::string_view step) {
      last = fmt::format("{}: {}", step, ErrnoText(errno));
    };
    Listener l;
    l.fd = Fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l.fd.valid()) {
      failed("socket");
      continue;
    }
    int on = 1;
    ::setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(l.fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      failed("bind");
      continue;
    }
    if (::listen(l.fd.get(), backlog) != 0) {
      failed("listen");
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      failed("getsockname");
      continue;
    }
    l.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return l;
  }
  return Fail(Errorf("listen tcp {}: {}", where, last));
}

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(Errorf("fcntl: {}", ErrnoText(errno)));
  }
  return {};
}

Status SetKeepAlive(int fd, std::chrono::nanoseconds interval) {
  int on = 1;
  int secs = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return Fail(Errorf("set keep-alive: {}", ErrnoText(errno)));
  }
  return {};
}

Result<short> WaitFor(int fd, short events, Deadline deadline, const Cancels& cancel) {
  std::vector<pollfd> fds;
  fds.reserve(1 + cancel.size());
  fds.push_back(pollfd{fd, events, 0});
  for (const auto& c : cancel) fds.push_back(pollfd{c.fd, c.events, 0});
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Deadline::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail(TimeoutError());
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("poll: {}", ErrnoText(errno)));
    }
    // A cancel descriptor counts as ready on its own events and on hang-up or error.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) return Fail(CancelledError());
    }
    if (fds[0].revents != 0) return fds[0].revents;
  }
}

Status WriteAll(int fd, std::string_view data, Deadline deadline, const Cancels& cancel) {
  while (!data.empty()) {
    auto n = WriteSome(fd, data, deadline, cancel);
    if (!n) return Fail(std::move(n).error());
    data.remove_prefix(*n);
  }
  return {};
}

Result<size_t> WriteSome(int fd, std::string_view data, Deadline deadline, const Cancels& cancel) {
  for (;;) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto ready = WaitFor(fd, POLLOUT, deadline, cancel);
      if (!ready) return Fail(ready.error());
      continue;
    }
    return Fail(Errorf("write: {}", ErrnoText(errno)));
  }
}

Result<size_t> ReadSome(int fd, std::span<char> buf, Deadline deadline, const Cancels& cancel) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto ready = WaitFor(fd, POLLIN, deadline, cancel);
      if (!ready) return Fail(ready.error());
      continue;
    }
    return Fail(Errorf("read: {}", ErrnoText(errno)));
  }
}

namespace {

// One name lookup that may outlive the dial that asked for it: getaddrinfo cannot be
// interrupted, so a dial that gives up leaves the lookup to finish on its own and free its
// result.
struct Lookup {
  std::mutex mu;
  bool abandoned = false;   // guarded by mu
  int rc = 0;               // guarded by mu
  int err = 0;              // guarded by mu: errno for EAI_SYSTEM
  addrinfo* res = nullptr;  // guarded by mu
  Signal done;
};

int GetAddrInfo(const std::string& host, const std::string& port, int flags, addrinfo** res) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, res);
}

Error LookupError(const std::string& host, int rc, int err) {
  std::string why = rc == EAI_SYSTEM ? ErrnoText(err) : LowerFirst(::gai_strerror(rc));
  return Errorf("dial tcp: lookup {}: {}", host.empty() ? "localhost" : host, why);
}

}  // namespace

Result<addrinfo*> Resolve(const std::string& host, const std::string& port, Deadline deadline,
                          const Cancels& cancel) {
  // The resolver reads C strings: a name from outside that holds a NUL would be looked up cut
  // short at it, and so reach another host than the one that was asked for and logged.
  if (std::any_of(host.begin(), host.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return Fail(Errorf("dial tcp: lookup {}: host name holds a control character", Quote(host)));
  }
  // Addresses need no lookup, and most destinations are addresses: no task for them.
  addrinfo* res = nullptr;
  int rc = GetAddrInfo(host, port, AI_NUMERICHOST | AI_NUMERICSERV, &res);
  if (rc == 0) return res;
  if (rc != EAI_NONAME) return Fail(LookupError(host, rc, errno));

  auto lookup = std::make_shared<Lookup>();
  Status started = lookup->done.valid() ? Status{} : Status(Fail("no descriptor for the lookup"));
  if (started) {
    started = tasks::Go(
        "dns-lookup",
        [lookup, host, port] {
          addrinfo* found = nullptr;
          int rc = GetAddrInfo(host, port, AI_ADDRCONFIG, &found);
          int err = errno;
          std::lock_guard lock(lookup->mu);
          if (lookup->abandoned) {
            if (found != nullptr) ::freeaddrinfo(found);
          } else {
            lookup->rc = rc;
            lookup->err = err;
            lookup->res = found;
          }
          lookup->done.Raise();
        },
        nullptr, tasks::kSmallStack);
  }
  if (!started) {
    // No thread or descriptor to spare: look up on this one, without the limit, rather than
    // not at all.
    rc = GetAddrInfo(host, port, AI_ADDRCONFIG, &res);
    if (rc != 0) return Fail(LookupError(host, rc, errno));
    return res;
  }
  auto ready = WaitFor(lookup->done.fd(), POLLIN, deadline, cancel);
  std::lock_guard lock(lookup->mu);
  if (!ready && !lookup->done.IsRaised()) {
    lookup->abandoned = true;
    Error cause = std::move(ready).error();
    return Fail(Error(fmt::format("dial tcp: lookup {}: {}", host, cause.message()), cause));
  }
  if (lookup->rc != 0) return Fail(LookupError(host, lookup->rc, lookup->err));
  return std::exchange(lookup->res, nullptr);
}

Result<Fd> DialTcp(std::string_view address, const DialOptions& options) {
  auto fail = [&](Error cause) {
    Error e = Errorf("dial tcp {}: {}", address, cause.message());
    return Fail(Error(e.message(), std::move(cause)));
  };
  auto split = SplitHostPort(address);
  if (!split) return Fail(Wrap("dial tcp", std::move(split).error()));
  auto [host, port] = std::move(*split);
  Deadline deadline = DeadlineAfter(options.timeout);

  addrinfo* res = nullptr;
  if (auto resolved = Resolve(host, port, deadline, options.cancel); !resolved) {
    return Fail(std::move(resolved).error());
  } else {
    res = *resolved;
  }
  std::optional<Error> first, refused;
  std::string first_addr;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (options.check) {
      if (auto st = options.check(ai->ai_addr); !st) {
        if (!refused) refused = std::move(st).error();
        continue;
      }
    }
    auto fd = ConnectOne(ai, deadline, options);
    if (fd) {
      ::freeaddrinfo(res);
      return std::move(*fd);
    }
    bool stop = fd.error().Is(kTimeout) || fd.error().Is(kCancelled);
    if (!first) {
      first = std::move(fd).error();
      first_addr = SockaddrText(ai->ai_addr);
    }
    if (stop) break;
  }
  ::freeaddrinfo(res);
  if (!first && refused) return Fail(std::move(*refused));
  if (!first) return fail(Error("no suitable address found"));
  Error e = Errorf("dial tcp {}: {}", first_addr, first->message());
  return Fail(Error(e.message(), std::move(*first)));
}

}  // namespace velthorin::net

#include "pkg/net/net.h"

#include "pkg/tasks/tasks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

namespace velthorin::net {
namespace {

Error TimeoutError() { return Error("i/o timeout").WithKind(kTimeout); }
Error CancelledError() { return Error("operation was canceled").WithKind(kCancelled); }

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Connects one socket to one resolved address.
Result<Fd> ConnectOne(const Endpoint& ep, Deadline deadline, const DialOptions& options) {
  Fd fd(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return Fail(Errorf("socket: {}", ErrnoText(errno)));
  if (options.keepalive.count() > 0) {
    if (auto st = SetKeepAlive(fd.get(), options.keepalive); !st) return Fail(st.error());
  }
  int rc;
  do {
    rc = ::connect(fd.get(), ep.sa(), ep.len);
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

// `shown` is the name that the error text gives: the name as the caller named it.
Error LookupError(const std::string& shown, int rc, int err) {
  std::string why = rc == EAI_SYSTEM ? ErrnoText(err) : LowerFirst(::gai_strerror(rc));
  const std::string message =
      fmt::format("dial tcp: lookup {}: {}", shown.empty() ? "localhost" : shown, why);
  const bool not_found = rc == EAI_NONAME || rc == EAI_NODATA;
  return Error(message, Error(why).WithKind(not_found ? kNotFound : "")).WithKind(kLookup);
}

// Resolve, looking up `host` and naming `shown` in errors.
Result<addrinfo*> ResolveAs(const std::string& host, const std::string& shown,
                            const std::string& port, Deadline deadline, const Cancels& cancel) {
  // The resolver reads C strings: a name from outside that holds a NUL would be looked up cut
  // short at it, and so reach another host than the one that was asked for and logged.
  if (std::any_of(host.begin(), host.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return Fail(Errorf("dial tcp: lookup {}: host name holds a control character", Quote(shown))
                    .WithKind(kLookup));
  }
  // Addresses need no lookup, and most destinations are addresses: no task for them.
  addrinfo* res = nullptr;
  int rc = GetAddrInfo(host, port, AI_NUMERICHOST | AI_NUMERICSERV, &res);
  if (rc == 0) return res;
  if (rc != EAI_NONAME) return Fail(LookupError(shown, rc, errno));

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
    if (rc != 0) return Fail(LookupError(shown, rc, errno));
    return res;
  }
  auto ready = WaitFor(lookup->done.fd(), POLLIN, deadline, cancel);
  std::lock_guard lock(lookup->mu);
  if (!ready && !lookup->done.IsRaised()) {
    lookup->abandoned = true;
    Error cause = std::move(ready).error();
    return Fail(Error(fmt::format("dial tcp: lookup {}: {}", shown, cause.message()), cause)
                    .WithKind(kLookup));
  }
  if (lookup->rc != 0) return Fail(LookupError(shown, lookup->rc, lookup->err));
  return std::exchange(lookup->res, nullptr);
}

std::vector<Endpoint> Endpoints(const addrinfo* res) {
  std::vector<Endpoint> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint ep;
    std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
    ep.len = ai->ai_addrlen;
    out.push_back(ep);
  }
  return out;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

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

std::string Endpoint::Text() const { return SockaddrText(sa()); }

Error NotFoundError(const std::string& host) { return LookupError(host, EAI_NONAME, 0); }

Result<addrinfo*> Resolve(const std::string& host, const std::string& port, Deadline deadline,
                          const Cancels& cancel) {
  return ResolveAs(host, host, port, deadline, cancel);
}

Result<std::vector<Endpoint>> ResolveAbsolute(const std::string& name, const std::string& port,
                                              Deadline deadline, const Cancels& cancel) {
  auto res = ResolveAs(name + ".", name, port, deadline, cancel);
  if (!res) return Fail(std::move(res).error());
  std::vector<Endpoint> out = Endpoints(*res);
  ::freeaddrinfo(*res);
  return out;
}

std::vector<Endpoint> LookupHostsFile(std::string_view name, uint16_t port,
                                      const std::string& path) {
  std::vector<Endpoint> out;
  const auto text = ReadSmallFile(path);
  if (!text) return out;
  const std::string wanted = Lower(name);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    for (size_t at = 0;;) {
      at = line.find_first_not_of(" \t\r", at);
      if (at == std::string_view::npos) break;
      const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
      words.push_back(line.substr(at, end - at));
      at = end;
    }
    if (words.size() < 2) continue;
    if (std::none_of(words.begin() + 1, words.end(),
                     [&](std::string_view w) { return Lower(w) == wanted; })) {
      continue;
    }
    const std::string addr(words[0]);
    Endpoint ep;
    auto* in = reinterpret_cast<sockaddr_in*>(&ep.addr);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    if (::inet_pton(AF_INET, addr.c_str(), &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      ep.len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, addr.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ep.len = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    out.push_back(ep);
  }
  return out;
}

SearchList ReadSearchList() {
  SearchList list;
  // A state of our own: the thread's _res is the resolver's, and res_ninit wants it zeroed.
  using ResState = struct __res_state;
  auto state = std::make_unique<ResState>();
  std::memset(state.get(), 0, sizeof(ResState));
  if (::res_ninit(state.get()) != 0) return list;
  for (int i = 0; i < MAXDNSRCH && state->dnsrch[i] != nullptr; ++i) {
    std::string_view domain = state->dnsrch[i];
    // glibc drops one leading dot, and "." is the root.
    if (domain.starts_with('.')) domain.remove_prefix(1);
    while (domain.ends_with('.')) domain.remove_suffix(1);
    list.domains.push_back(Lower(domain));
  }
  list.ndots = static_cast<int>(state->ndots);
  list.search_dotted = (state->options & RES_DNSRCH) != 0;
  list.search_bare = (state->options & RES_DEFNAMES) != 0;
  list.bare_as_is = (state->options & RES_NOTLDQUERY) == 0;
  ::res_nclose(state.get());
  return list;
}

std::vector<std::string> SearchCandidates(std::string_view name, const SearchList& list) {
  // The order of glibc's res_search, which the resolver follows for a name without a trailing
  // dot.
  std::vector<std::string> out;
  auto add = [&](std::string candidate) {
    if (candidate.size() > 253) return;
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
  };
  const auto dots = static_cast<size_t>(std::count(name.begin(), name.end(), '.'));
  bool as_is = false, searched = false, root_on_list = false;
  if (dots >= static_cast<size_t>(std::max(list.ndots, 0))) {
    add(std::string(name));
    as_is = true;
  }
  if ((dots == 0 && list.search_bare) || (dots > 0 && list.search_dotted)) {
    for (const std::string& domain : list.domains) {
      searched = true;
      // glibc skips the root here and then never tries the name as it is.
      if (domain.empty()) {
        root_on_list = true;
        continue;
      }
      add(fmt::format("{}.{}", name, domain));
      if (!list.search_dotted) break;  // without RES_DNSRCH one domain only
    }
  }
  if ((dots > 0 || !searched || list.bare_as_is) && !as_is && !root_on_list) {
    add(std::string(name));
  }
  return out;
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

  std::vector<Endpoint> endpoints;
  if (options.lookup) {
    auto found = options.lookup(host, port, deadline, options.cancel);
    if (!found) return Fail(std::move(found).error());
    endpoints = std::move(*found);
  } else if (auto resolved = Resolve(host, port, deadline, options.cancel); !resolved) {
    return Fail(std::move(resolved).error());
  } else {
    endpoints = Endpoints(*resolved);
    ::freeaddrinfo(*resolved);
  }
  std::optional<Error> first, refused;
  std::string first_addr;
  for (const Endpoint& ep : endpoints) {
    if (options.check) {
      if (auto st = options.check(ep.sa()); !st) {
        if (!refused) refused = std::move(st).error();
        continue;
      }
    }
    auto fd = ConnectOne(ep, deadline, options);
    if (fd) return std::move(*fd);
    bool stop = fd.error().Is(kTimeout) || fd.error().Is(kCancelled);
    if (!first) {
      first = std::move(fd).error();
      first_addr = ep.Text();
    }
    if (stop) break;
  }
  if (!first && refused) return Fail(std::move(*refused));
  if (!first) return fail(Error("no suitable address found"));
  Error e = Errorf("dial tcp {}: {}", first_addr, first->message());
  return Fail(Error(e.message(), std::move(*first)));
}

}  // namespace velthorin::net

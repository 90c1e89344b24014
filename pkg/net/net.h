#pragma once

#include <netdb.h>
#include <poll.h>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/result.h"

// Socket helpers that the standard library lacks: an owned descriptor, a TCP dial with a time
// limit, keep-alive and cancellation, and reads and writes bounded by a deadline. Every blocking
// step waits in poll(), so a caller can abort it from another thread through a descriptor that
// becomes ready (see Cancel).
namespace velthorin::net {

// Error kinds that callers test with Error::Is.
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kEof = "eof";

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Owns one file descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A descriptor and the poll events on it that abort a blocking step: for instance an eventfd that
// another thread signals (POLLIN), or the peer of a relay hanging up (POLLRDHUP).
struct CancelOn {
  int fd = -1;
  short events = POLLIN;
};
using Cancels = std::vector<CancelOn>;

// A one-shot signal that poll() can watch: raised once from any thread, never lowered.
class Signal {
 public:
  Signal();
  ~Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Raise();
  bool IsRaised() const;
  // False when the system had no descriptor to give (a signal that could never be seen).
  bool valid() const { return fd_.valid(); }
  // The descriptor that becomes readable when the signal is raised.
  int fd() const { return fd_.get(); }
  CancelOn AsCancel() const { return CancelOn{fd_.get(), POLLIN}; }

 private:
  Fd fd_;
};

// Splits "host:port", "[v6]:port" into host and port, with the usual error texts ("address x:
// missing port in address").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// "host:port", with an IPv6 literal in brackets.
std::string JoinHostPort(std::string_view host, int port);

// An IPv4 or IPv6 socket address with its port: "a.b.c.d:port", "[v6]:port".
std::string SockaddrText(const sockaddr* sa);

// The text of an errno value in lower case ("connection refused").
std::string ErrnoText(int err);

// Asked about every resolved address before a dial connects to it; an error keeps the dial
// away from that address.
using AddressCheck = std::function<Status(const sockaddr*)>;

// One resolved address of a TCP destination, with its port.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
  // "a.b.c.d:port", "[v6]:port"
  std::string Text() const;
};

// Finds the addresses of `host` for a dial in place of Resolve; an error comes back from the
// dial as it is.
using Lookup = std::function<Result<std::vector<Endpoint>>(
    const std::string& host, const std::string& port, Deadline deadline, const Cancels& cancel)>;

struct DialOptions {
  std::chrono::nanoseconds timeout{0};    // 0: no limit of our own
  std::chrono::nanoseconds keepalive{0};  // probe interval; 0: keep-alive off
  Cancels cancel = {};
  AddressCheck check = {};  // empty: every address may be dialled
  Lookup lookup = {};       // empty: Resolve, for names the system's resolver with its search list
};

// The kind of every error of a name lookup (Resolve, ResolveAbsolute): the name has no address,
// the resolver failed, or the time ran out. Beneath it, kNotFound says the name has no address.
inline constexpr const char* kLookup = "lookup";
inline constexpr const char* kNotFound = "not found";

// The lookup error for a `host` that has no address: "dial tcp: lookup <host>: name or service
// not known", of kinds kLookup and kNotFound.
Error NotFoundError(const std::string& host);

// Resolves `host` and `port` for a TCP connection, within `deadline`: an address at once,
// a name by a lookup on a task of its own that the caller stops waiting for at the deadline or a
// cancel. A host that holds a control character (NUL included) is refused unresolved. Errors read
// "dial tcp: lookup <host>: <cause>" (kind kLookup). Free the result with freeaddrinfo.
Result<addrinfo*> Resolve(const std::string& host, const std::string& port, Deadline deadline,
                          const Cancels& cancel);

// Resolves `name` as an absolute name: with a trailing dot added, which the resolver neither
// expands with its search list nor takes for an alias. (glibc's hosts file backend matches no
// entry of /etc/hosts under such a name: see LookupHostsFile.) Errors as Resolve's, naming
// `name` as given.
Result<std::vector<Endpoint>> ResolveAbsolute(const std::string& name, const std::string& port,
                                              Deadline deadline, const Cancels& cancel);

// The addresses that the hosts file gives `name` (compared without regard to case, with every
// name and alias of a line), in the file's order; empty when it names none or cannot be read.
std::vector<Endpoint> LookupHostsFile(std::string_view name, uint16_t port,
                                      const std::string& path = "/etc/hosts");

// What the system's resolver makes of a name that does not end in a dot: the configuration of
// resolv.conf as the LOCALDOMAIN and RES_OPTIONS variables amend it.
struct SearchList {
  std::vector<std::string> domains;  // lower case, in order, "" for the root
  int ndots = 1;                     // names with fewer dots are tried under the domains first
  bool search_dotted = true;         // names with a dot are tried under every domain (RES_DNSRCH)
  bool search_bare = true;           // names without a dot are tried under domains (RES_DEFNAMES)
  bool bare_as_is = true;            // a name without a dot is also tried as it is (no-tld-query)
};
// The resolver's own configuration, read afresh on every call (res_ninit). The resolver itself
// knows more domains than the first six that res_ninit shows; a caller that looks names up as
// absolute names (ResolveAbsolute) never reaches those.
SearchList ReadSearchList();
// The names that the resolver looks up for `name` (no trailing dot), in glibc's order: with at
// least `ndots` dots the name itself first and then under each domain, with fewer dots under each
// domain first and then the name itself; names longer than 253 characters left out.
std::vector<std::string> SearchCandidates(std::string_view name, const SearchList& list);

// Resolves `address` ("host:port"), through `options.lookup` when set, and connects over TCP,
// trying each resolved address in turn until one answers or the time limit passes. The socket comes
// back non-blocking. Errors read "dial tcp <address>: <cause>"; when `options.check` refused every
// address, its first error comes back as it is.
Result<Fd> DialTcp(std::string_view address, const DialOptions& options);

struct Listener {
  Fd fd;
  int port = 0;  // the port bound, also when 0 asked for a free one
};
// Listens on `host` (an address or a name, the first of its addresses that binds; empty: every
// interface) and `port` (0: a free port) over TCP, with SO_REUSEADDR.
Result<Listener> ListenTcp(const std::string& host, int port, int backlog = 4096);

// Turns TCP keep-alive on, probing after `interval` idle and every `interval` after that.
Status SetKeepAlive(int fd, std::chrono::nanoseconds interval);
Status SetNonBlocking(int fd);

// Waits until `fd` reports one of `events` (returned), the deadline passes (kTimeout) or a
// cancel descriptor becomes ready (kCancelled). Deadline::max() waits without limit.
Result<short> WaitFor(int fd, short events, Deadline deadline, const Cancels& cancel);

// Writes all of `data` to a non-blocking socket (without SIGPIPE).
Status WriteAll(int fd, std::string_view data, Deadline deadline, const Cancels& cancel);
// Writes what the socket takes now (at least one byte of a non-empty `data`), waiting for room
// until the deadline or a cancel.
Result<size_t> WriteSome(int fd, std::string_view data, Deadline deadline, const Cancels& cancel);
// Reads what is available (at least one byte) from a non-blocking socket; 0 means end of stream.
Result<size_t> ReadSome(int fd, std::span<char> buf, Deadline deadline, const Cancels& cancel);

// The deadline `d` from now, or Deadline::max() for 0.
Deadline DeadlineAfter(std::chrono::nanoseconds d);

}  // namespace velthorin::net

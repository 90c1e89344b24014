#include "client/internal/client/destination.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

namespace velthorin::client {
namespace {

// --- TCP --------------------------------------------------------------------------------------

// Every write of the relay carries what the other side has sent so far, whole: holding a small
// one back until the previous is acknowledged (Nagle) would only add a round trip, or a delayed
// acknowledgement of up to 40 ms, to request and answer exchanges.
void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The descriptor's last close sends a reset and drops what is unsent, instead of a FIN queued
// behind data that a peer which stopped reading would never take.
void SetAbortiveClose(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

class TcpDestination final : public Destination {
 public:
  explicit TcpDestination(net::Fd fd, std::string pending = {})
      : fd_(std::move(fd)), pending_(std::move(pending)) {}

  Result<std::size_t> Read(std::span<char> buf, net::Deadline deadline,
                           const net::Cancels& cancel) override {
    if (pending_pos_ < pending_.size()) {
      const std::size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
      std::copy_n(pending_.data() + pending_pos_, n, buf.data());
      pending_pos_ += n;
      return n;
    }
    return net::ReadSome(fd_.get(), buf, deadline, cancel);
  }

  Result<std::size_t> WriteSome(std::string_view data, net::Deadline deadline) override {
    // A shut-down socket is writable at once and fails the send, so Close wakes a blocked write.
    return net::WriteSome(fd_.get(), data, deadline, {});
  }

  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
  }

  void Abort() override {
    SetAbortiveClose(fd_.get());
    Close();
  }

 private:
  net::Fd fd_;  // closed on destruction only
  std::atomic<bool> closed_{false};
  // Bytes that arrived before the connection became this destination; only the reader uses them.
  std::string pending_;
  std::size_t pending_pos_ = 0;
};

// --- TLS --------------------------------------------------------------------------------------

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// One context for every TLS destination: the trusted roots are loaded once per process.
Result<SSL_CTX*> SharedContext() {
  static std::once_flag once;
  static SSL_CTX* ctx = nullptr;
  std::call_once(once, [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return;
    // The system's roots, or the file and folder that SSL_CERT_FILE and SSL_CERT_DIR name.
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Partial writes let a writer give up the lock between records; released buffers keep an
    // idle connection small.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
    // Web servers often close without a close_notify; that is the end of their answer, not an
    // attack on it (the HTTP framing decides whether the answer is complete). Renegotiation
    // would make a write read from the socket, which the two relay directions must not share.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    ctx = c;
  });
  if (ctx == nullptr) return Fail("tls: cannot create a TLS context");
  return ctx;
}

// The text of the TLS library's error for a call that failed with `ssl_error`; clears the
// calling thread's error queue.
std::string SslErrorText(int ssl_error, int saved_errno) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
  }
  if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) return net::ErrnoText(saved_errno);
  return "connection closed unexpectedly";
}

// One task reads while another writes; each TLS call happens under the lock, each wait for
// the socket outside it. (A key update that the peer asks for while a write waits to finish its
// record would make the TLS library fail the connection; the relay then ends as on any other
// error.)
class TlsDestination final : public Destination {
 public:
  TlsDestination(net::Fd fd, SslPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {}

  Result<std::size_t> Read(std::span<char> buf, net::Deadline deadline,
                           const net::Cancels& cancel) override {
    const int len = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
    for (;;) {
      int n, err = SSL_ERROR_NONE, saved_errno = 0;
      std::string error;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        n = SSL_read(ssl_.get(), buf.data(), len);
        if (n <= 0) {
          saved_errno = errno;
          err = SSL_get_error(ssl_.get(), n);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            error = SslErrorText(err, saved_errno);
          }
        }
      }
      if (n > 0) return static_cast<std::size_t>(n);
      if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // Waiting happens outside the lock, so the writer is never held up by an idle reader.
        // Only SSL_read takes records from the socket (renegotiation is off, and TLS 1.3's
        // post-handshake messages are read here too), so no readable data can be left inside
        // the TLS object where polling the socket would not see it.
        auto ready = net::WaitFor(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                  deadline, cancel);
        if (!ready) return Fail(std::move(ready).error());
        continue;
      }
      if (closed_.load()) return std::size_t{0};
      return Fail(Errorf("read: {}", error));
    }
  }

  Result<std::size_t> WriteSome(std::string_view data, net::Deadline deadline) override {
    if (data.empty()) return std::size_t{0};
    const int len = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    for (;;) {
      int n, err = SSL_ERROR_NONE, saved_errno = 0;
      std::string error;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        n = SSL_write(ssl_.get(), data.data(), len);
        if (n <= 0) {
          saved_errno = errno;
          err = SSL_get_error(ssl_.get(), n);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            error = SslErrorText(err, saved_errno);
          }
        }
      }
      if (n > 0) return static_cast<std::size_t>(n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // A retry must repeat the same call: this loop does, and so does a caller that comes
        // back after a timeout with the same bytes.
        auto ready =
            net::WaitFor(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, {});
        if (!ready) return Fail(std::move(ready).error());
        continue;
      }
      return Fail(Errorf("write: {}", error));
    }
  }

  void Close() override { Shutdown(/*notify=*/true); }

  void Abort() override {
    SetAbortiveClose(fd_.get());
    Shutdown(/*notify=*/false);
  }

 private:
  void Shutdown(bool notify) {
    if (closed_.exchange(true)) return;
    if (notify) {
      // A close_notify if it fits into the socket now; never a wait for it. An abort sends none:
      // the peer must not take a cut-off stream for a complete one.
      std::lock_guard lock(mu_);
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  net::Fd fd_;  // non-blocking; closed on destruction only
  std::mutex mu_;
  SslPtr ssl_;  // guarded by mu_: an SSL object must never be used by two threads at once
  std::atomic<bool> closed_{false};
};

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Runs the client handshake on a non-blocking socket until `deadline`.
Status Handshake(SSL* ssl, int fd, net::Deadline deadline) {
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) return {};
    int saved_errno = errno;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto ready = net::WaitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, {});
      if (!ready) return Fail(std::move(ready).error());
      continue;
    }
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Fail(Errorf("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    return Fail(Error(SslErrorText(err, saved_errno)));
  }
}

}  // namespace

Status Destination::Write(std::string_view data) {
  // No limit of its own: a destination that reads slowly holds the relay back, which is the flow
  // control the remote client should see.
  while (!data.empty()) {
    auto n = WriteSome(data, net::Deadline::max());
    if (!n) return Fail(std::move(n).error());
    data.remove_prefix(*n);
  }
  return {};
}

Result<std::shared_ptr<Destination>> DialTCP(std::string_view address,
                                             std::chrono::nanoseconds timeout,
                                             const net::AddressCheck& check,
                                             const net::Lookup& lookup) {
  auto fd = net::DialTcp(address, {.timeout = timeout, .check = check, .lookup = lookup});
  if (!fd) return Fail(std::move(fd).error());
  SetNoDelay(fd->get());
  return std::shared_ptr<Destination>(std::make_shared<TcpDestination>(std::move(*fd)));
}

namespace {

// The TLS client handshake over a connected socket, with the server name and checks of DialTLS.
Result<std::shared_ptr<Destination>> StartTls(net::Fd fd, std::string_view address,
                                              const std::string& host, net::Deadline deadline) {
  auto fail = [&](const Error& cause) {
    return Fail(Error(fmt::format("tls handshake with {}: {}", address, cause.message()), cause));
  };
  auto ctx = SharedContext();
  if (!ctx) return Fail(std::move(ctx).error());
  SslPtr ssl(SSL_new(*ctx));
  if (!ssl) return fail(Error(SslErrorText(SSL_ERROR_SSL, 0)));
  bool named;
  if (IsIPAddress(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  } else {
    // The server name goes out only for names: an address in it is not allowed.
    named = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 &&
            SSL_set1_host(ssl.get(), host.c_str()) == 1;
  }
  if (!named) return fail(Errorf("invalid server name {}", host));
  if (SSL_set_fd(ssl.get(), fd.get()) != 1) return fail(Error(SslErrorText(SSL_ERROR_SSL, 0)));
  SSL_set_connect_state(ssl.get());
  if (auto st = Handshake(ssl.get(), fd.get(), deadline); !st) return fail(st.error());
  return std::shared_ptr<Destination>(
      std::make_shared<TlsDestination>(std::move(fd), std::move(ssl)));
}

}  // namespace

Result<std::shared_ptr<Destination>> DialTLS(std::string_view address,
                                             std::chrono::nanoseconds timeout,
                                             const net::AddressCheck& check,
                                             const net::Lookup& lookup) {
  const net::Deadline deadline = net::DeadlineAfter(timeout);
  auto split = net::SplitHostPort(address);
  if (!split) return Fail(Wrap("dial tcp", std::move(split).error()));

  auto ctx = SharedContext();
  if (!ctx) return Fail(std::move(ctx).error());
  auto fd = net::DialTcp(address, {.timeout = timeout, .check = check, .lookup = lookup});
  if (!fd) return Fail(std::move(fd).error());
  SetNoDelay(fd->get());
  return StartTls(std::move(*fd), address, split->first, deadline);
}

Result<std::shared_ptr<Destination>> Over(net::Fd fd, std::string pending, std::string_view address,
                                          bool tls, net::Deadline deadline) {
  SetNoDelay(fd.get());
  if (!tls) {
    return std::shared_ptr<Destination>(
        std::make_shared<TcpDestination>(std::move(fd), std::move(pending)));
  }
  auto split = net::SplitHostPort(address);
  if (!split) return Fail(Wrap("dial tcp", std::move(split).error()));
  // A TLS server speaks only after the client's hello: bytes before it are no TLS server's.
  if (!pending.empty()) {
    return Fail(Errorf("tls handshake with {}: unexpected bytes before the handshake", address));
  }
  return StartTls(std::move(fd), address, split->first, deadline);
}

}  // namespace velthorin::client

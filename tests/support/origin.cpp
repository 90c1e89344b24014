/*
 * Runs a test HTTP/1.1 origin, plain or TLS, that answers one request per connection and then
 * closes. GET /bytes/N streams N pattern bytes, PUT or POST /digest returns the body's SHA-256 and
 * length, GET /hold waits for a release, and anything else gets kOriginPage. The acceptor starts
 * one worker thread per connection and keeps it in Impl::workers under mu, alongside the hold
 * counters. The destructor raises stop and releases holds before joining these threads. Free
 * helpers rebuild the same pattern and its digests so tests can compare them.
 */
#include "tests/support/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/net/net.h"

namespace velthorin::testing {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string Hex(const unsigned char* digest, unsigned len) {
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Incremental SHA-256: call Update any number of times, then Hex once to finish; the OpenSSL
// context is freed with the object.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    return testing::Hex(digest, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A byte stream over a plain socket or TLS, blocking, for one connection's thread.
class Conn {
 public:
  // Owns both fd and ssl: the destructor sends a TLS close notify, frees ssl and closes fd, so
  // callers must not release either themselves.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  // 0 means an orderly end (a TLS close notify or the peer's end of stream); any other TLS failure
  // becomes -1.
  long Read(char* buf, std::size_t n) {
    if (ssl_ != nullptr) {
      int got = SSL_read(ssl_, buf, static_cast<int>(n));
      return got > 0 ? got : (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    return ::recv(fd_, buf, n, 0);
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::string Response(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Length: {}\r\nContent-Type: text/plain\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

}  // namespace

// The byte at position pos is byte pos & 7, lowest first, of SplitMix(pos >> 3), so it depends on
// position alone: PatternBytes(5, out, 3) writes the same three bytes that a call from 0 writes at
// out[5..7].
void PatternBytes(uint64_t from, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t pos = from + i;
    out[i] = static_cast<char>(SplitMix(pos >> 3) >> ((pos & 7) * 8));
  }
}

// Hashes in kChunk pieces generated at their offsets, so n = 150 KiB goes through as 64, 64 and 22
// KiB without the whole stream ever being held.
std::string PatternSha256(uint64_t n) {
  Hasher h;
  std::vector<char> buf(kChunk);
  for (uint64_t off = 0; off < n;) {
    std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(kChunk, n - off));
    PatternBytes(off, buf.data(), len);
    h.Update(buf.data(), len);
    off += len;
  }
  return h.Hex();
}

std::string Sha256(std::string_view data) {
  Hasher h;
  h.Update(data.data(), data.size());
  return h.Hex();
}

Result<std::string> FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("cannot read {}", path));
  Hasher h;
  std::vector<char> buf(kChunk);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.Update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  return h.Hex();
}

// Stream errors stay set, so the one check after the loop also covers an open that failed or any
// earlier write.
Status WritePatternFile(const std::string& path, uint64_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(kChunk);
  for (uint64_t off = 0; off < n;) {
    std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(kChunk, n - off));
    PatternBytes(off, buf.data(), len);
    out.write(buf.data(), static_cast<std::streamsize>(len));
    off += len;
  }
  if (!out) return Fail(Errorf("cannot write {}", path));
  return {};
}

struct Origin::Impl {
  OriginOptions options;
  net::Fd listener;
  net::Signal stop;
  SSL_CTX* ctx = nullptr;
  int port = 0;
  std::atomic<uint64_t> requests{0};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> workers;  // guarded by mu
  std::condition_variable hold_cv;
  int holding = 0;        // guarded by mu
  uint64_t releases = 0;  // guarded by mu
  bool stopping = false;  // guarded by mu

  // Waits for a release that comes after this call began, or for stop. Comparing with the count
  // seen at entry lets one ReleaseHeld free every current holder, leaves later holders waiting,
  // and ignores spurious wakeups.
  void Hold() {
    std::unique_lock lock(mu);
    ++holding;
    const uint64_t seen = releases;
    hold_cv.wait(lock, [&] { return releases != seen || stopping; });
    --holding;
  }
  void Release(bool stop) {
    {
      std::lock_guard lock(mu);
      ++releases;
      stopping = stopping || stop;
    }
    hold_cv.notify_all();
  }

  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  // Ends at the first wait that reports no readiness; the destructor raises stop, whose cancel is
  // passed here, before joining this thread.
  void Accept() {
    for (;;) {
      auto ready = net::WaitFor(listener.get(), POLLIN, net::Deadline::max(), {stop.AsCancel()});
      if (!ready) return;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      workers.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // A failed handshake closes fd through a Conn without ssl and frees ssl on its own, so no close
  // notify goes out on a session that never began.
  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx != nullptr) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        Conn drop(fd, nullptr);
        SSL_free(ssl);
        return;
      }
    }
    Conn conn(fd, ssl);
    std::string head;
    std::vector<char> buf(kChunk);
    std::size_t end;
    // Reads until the blank line that ends the head, and any bytes past it start the body. A head
    // over kMaxHead without one, or a closed read, drops the connection unanswered.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > kMaxHead) return;
      long n = conn.Read(buf.data(), buf.size());
      if (n <= 0) return;
      head.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::string body = head.substr(end + 4);
    head.resize(end);
    requests.fetch_add(1);

    std::string method = head.substr(0, head.find(' '));
    std::size_t path_start = method.size() + 1;
    std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    if (auto scheme = path.find("://"); scheme != std::string::npos) {
      path = path.substr(path.find('/', scheme + 3));  // absolute form from a proxy
    }

    if (method == "GET" && path.starts_with("/bytes/")) {
      uint64_t n = std::stoull(path.substr(7));
      if (!conn.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: "
                                  "application/octet-stream\r\nConnection: close\r\n\r\n",
                                  n))) {
        return;
      }
      for (uint64_t off = 0; off < n;) {
        std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), n - off));
        PatternBytes(off, buf.data(), len);
        if (!conn.Write({buf.data(), len})) return;
        off += len;
      }
      return;
    }
    if ((method == "PUT" || method == "POST") && path == "/digest") {
      uint64_t length = 0;
      // Every head line is checked for Content-Length regardless of case, and a later one
      // overrides an earlier one. With none, the length stays 0 and an empty body is hashed.
      for (std::string_view rest = head; !rest.empty();) {
        std::size_t eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
          length = std::stoull(std::string(line.substr(15)));
        }
      }
      Hasher h;
      // Bytes that came with the head count first, capped at length. Later reads ask for no more
      // than what is left, and an early end returns with no answer.
      uint64_t got = std::min<uint64_t>(body.size(), length);
      h.Update(body.data(), static_cast<std::size_t>(got));
      while (got < length) {
        long n = conn.Read(buf.data(),
                           static_cast<std::size_t>(std::min<uint64_t>(buf.size(), length - got)));
        if (n <= 0) return;
        h.Update(buf.data(), static_cast<std::size_t>(n));
        got += static_cast<uint64_t>(n);
      }
      conn.Write(Response("200 OK", fmt::format("{} {}\n", h.Hex(), got)));
      return;
    }
    if (method == "GET" && path == "/hold") Hold();
    conn.Write(Response("200 OK", kOriginPage));
  }
};

// TLS is used only when a certificate is given. The context keeps its own references to the parsed
// certificate and key, so the local ones are freed here, and on failure ~Impl frees the context.
Result<std::unique_ptr<Origin>> Origin::Start(OriginOptions options) {
  auto impl = std::make_unique<Impl>();
  if (!options.cert_pem.empty()) {
    impl->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio =
        BIO_new_mem_buf(options.cert_pem.data(), static_cast<int>(options.cert_pem.size()));
    BIO* key_bio =
        BIO_new_mem_buf(options.key_pem.data(), static_cast<int>(options.key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(impl->ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(impl->ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return Fail("origin: unusable certificate or key");
  }
  auto listener = net::ListenTcp(options.host, options.port);
  if (!listener) return Fail(Wrap("origin", std::move(listener).error()));
  impl->listener = std::move(listener->fd);
  impl->port = listener->port;
  // Moved only now because ListenTcp above still read options.host and options.port.
  impl->options = std::move(options);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<Origin>(new Origin(std::move(impl)));
}

Origin::Origin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Order matters: stop ends the acceptor's wait, Release(true) frees workers in Hold, and the
// acceptor is joined before the swap so no worker is added after it.
Origin::~Origin() {
  impl_->stop.Raise();
  impl_->Release(/*stop=*/true);
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

int Origin::port() const { return impl_->port; }
uint64_t Origin::requests() const { return impl_->requests.load(); }

int Origin::held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->holding;
}

void Origin::ReleaseHeld() { impl_->Release(/*stop=*/false); }

}  // namespace velthorin::testing

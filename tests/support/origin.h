#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/result.h"

// A web server for tests that carry real traffic: the origin that remote clients reach through
// the tunnel. It answers over plain HTTP/1.1 or over TLS with a given certificate:
//   GET /bytes/<n>   n bytes of a fixed pseudo-random stream (PatternBytes), Content-Length set;
//   PUT|POST /digest answers "<sha256 hex of the body> <byte count>\n" (Content-Length bodies);
//   GET /hold answers kOriginPage at the next ReleaseHeld() (or when the origin stops): a
//   connection held open for as long as the test wants;
//   GET anything else answers kOriginPage.
// Every answer closes its connection. One thread per connection: for tests, not for load.
namespace velthorin::testing {

inline constexpr const char* kOriginPage = "hello from the origin\n";

struct OriginOptions {
  // TLS with this certificate (chain) and key when set.
  std::string cert_pem;
  std::string key_pem;
  // Listening address; port 0 picks a free port.
  std::string host = "127.0.0.1";
  int port = 0;
};

class Origin {
 public:
  static Result<std::unique_ptr<Origin>> Start(OriginOptions options);
  ~Origin();  // stops accepting and waits for every connection to end
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  int port() const;
  // Requests answered so far.
  uint64_t requests() const;
  // GET /hold requests waiting for their answer now.
  int held() const;
  // Answers the GET /hold requests waiting now; later ones wait for the next call.
  void ReleaseHeld();

  struct Impl;

 private:
  explicit Origin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `n` bytes of the stream that /bytes/<n> serves, starting at offset `from`, into `out`.
void PatternBytes(uint64_t from, char* out, std::size_t n);
// The SHA-256 (lower-case hex) of the first `n` bytes of that stream.
std::string PatternSha256(uint64_t n);
// The SHA-256 (lower-case hex) of a file's content, or of a text.
Result<std::string> FileSha256(const std::string& path);
std::string Sha256(std::string_view data);
// Writes the first `n` bytes of the stream to `path`.
Status WritePatternFile(const std::string& path, uint64_t n);

}  // namespace velthorin::testing

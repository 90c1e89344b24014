#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"

// The few TCP socket operations the development server needs, over plain blocking descriptors.
namespace velthorin::devserver {

// Owns one file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

struct Listener {
  UniqueFd fd;
  int port = 0;  // the port actually bound (useful after asking for port 0)
};

// "host:port", with IPv6 literals in brackets.
std::string JoinHostPort(std::string_view host, int port);

// Listens on host:port (port 0 picks a free one).
Result<Listener> ListenTcp(const std::string& host, int port);

// Waits for the next connection. An error of kind "closed" means the listener was shut down.
Result<UniqueFd> Accept(int listen_fd, std::string* peer);

// Reads exactly `n` bytes. Errors have the kind "eof" when the peer ended first and "timeout"
// when the receive time limit ran out.
Status ReadExact(int fd, char* buf, std::size_t n);

// Reads what is available (at least one byte), 0 at end of stream, -1 with errno on failure.
long ReadSome(int fd, char* buf, std::size_t n);

// Writes all of `data`; never raises SIGPIPE.
Status WriteAll(int fd, std::string_view data);

// Limits how long one receive may block; zero removes the limit.
void SetRecvTimeout(int fd, std::chrono::milliseconds timeout);

// shutdown(2) without caring whether the peer is still there.
void ShutdownWrite(int fd);
void ShutdownBoth(int fd);

}  // namespace velthorin::devserver

#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"
#include "pkg/net/net.h"

// The few TCP socket operations the development server needs over plain blocking descriptors,
// beside the owned descriptor, listening and host:port joining of pkg/net.
namespace velthorin::devserver {

// Waits for the next connection. An error of kind "closed" means the listener was shut down.
Result<net::Fd> Accept(int listen_fd, std::string* peer);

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

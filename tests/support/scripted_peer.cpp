/*
 * Runs the ScriptedPeer. The constructor binds a listener and starts AcceptLoop on its own thread.
 * AcceptLoop gives each accepted connection a handler thread running Serve, with the reply chosen
 * by the connection's number. Serve reads the request and records it under mu_ before writing
 * anything, then does what then_ says. The destructor raises stop_, which cancels the waits in the
 * acceptor and the handlers, so AcceptLoop leaves its loop and joins every handler before the
 * destructor's join returns.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velthorin::testing {
namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";
constexpr std::string_view kContentLength = "Content-Length: ";

// A listener on the fixed `port`. The servers that used it before (the development server's
// registration API among them) leave connections in TIME_WAIT that were accepted with
// SO_REUSEPORT alone; Linux lets only a socket with SO_REUSEPORT bind beside them.
net::Fd ListenOnFixedPort(int port) {
  net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any failure from socket to listen, an invalid descriptor included, ends in the one throw below
  // with errno's text.
  if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    throw std::runtime_error("scripted peer: cannot listen on port " + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  return fd;
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<std::optional<std::string>> replies, Then then, int port)
    : replies_(std::move(replies)), then_(then) {
  // Checked before the listener and the thread exist, so a failure here throws with nothing to
  // clean up.
  if (!stop_.valid()) throw std::runtime_error("scripted peer: no descriptor for its stop signal");
  if (port != 0) {
    listener_ = ListenOnFixedPort(port);
    port_ = port;
  } else {
    auto listener = net::ListenTcp("127.0.0.1", 0);
    if (!listener) throw std::runtime_error("scripted peer: " + listener.error().message());
    port_ = listener->port;
    listener_ = std::move(listener->fd);
  }
  // Started last, after port_ and listener_ are set, since AcceptLoop uses listener_ at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_.Raise();
  acceptor_.join();
}

std::vector<std::string> ScriptedPeer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string ScriptedPeer::LastRequest() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? "" : requests_.back();
}

void ScriptedPeer::AcceptLoop() {
  const net::Cancels cancel{stop_.AsCancel()};
  std::vector<std::thread> handlers;
  while (net::WaitFor(listener_.get(), POLLIN, net::Deadline::max(), cancel)) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // A failed accept is skipped, and the loop waits for the next connection.
    if (fd < 0) continue;
    // fetch_add numbers connections from 0 in accept order. An index past the list takes the last
    // reply: with 2 replies, connection 5 gets replies[1].
    const size_t i = static_cast<size_t>(connections_.fetch_add(1));
    const std::optional<std::string> none;
    const auto& reply = replies_.empty() ? none : replies_[std::min(i, replies_.size() - 1)];
    // The lambda captures reply by value, so each handler owns its copy of the reply.
    handlers.emplace_back([this, fd, reply] {
      Serve(fd, reply);
      ::close(fd);
    });
  }
  for (auto& t : handlers) t.join();
}

void ScriptedPeer::Serve(int fd, const std::optional<std::string>& reply) {
  const net::Cancels cancel{stop_.AsCancel()};
  const auto read_more = [&](std::string& into) {
    char buf[4096];
    auto n = net::ReadSome(fd, buf, net::Deadline::max(), cancel);
    if (!n || *n == 0) return false;
    into.append(buf, *n);
    return true;
  };
  std::string request;
  while (request.find(kEndOfHead) == std::string::npos) {
    if (!read_more(request)) break;
  }
  if (const size_t head = request.find(kEndOfHead); head != std::string::npos) {
    size_t body = 0;
    // Content-Length counts only when it appears inside the head, and the match is case-sensitive.
    // strtoul stops at the first non-digit, so "Content-Length: 12\r\n" gives 12.
    if (const size_t p = request.find(kContentLength); p != std::string::npos && p < head) {
      body = std::strtoul(request.c_str() + p + kContentLength.size(), nullptr, 10);
    }
    // Reads until the head, the blank line and the body are all in. A client that closes early
    // leaves a shorter request, which is still recorded.
    while (request.size() < head + kEndOfHead.size() + body) {
      if (!read_more(request)) break;
    }
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }

  // Waits for the client to hang up (POLLRDHUP) or for stop_, without reading anything.
  const auto until_closed = [&] {
    (void)net::WaitFor(fd, POLLRDHUP, net::Deadline::max(), cancel);
  };
  if (!reply) return until_closed();
  // A failed write ends the connection without following then_.
  if (!net::WriteAll(fd, *reply, net::Deadline::max(), cancel)) return;
  switch (then_) {
    case Then::kClose:
      return;
    case Then::kHoldOpen:
      return until_closed();
    case Then::kEcho:
      // Writes back each chunk as it is read, until the client closes or stop_ cancels the read.
      for (std::string data; read_more(data); data.clear()) {
        if (!net::WriteAll(fd, data, net::Deadline::max(), cancel)) return;
      }
      return;
  }
}

}  // namespace velthorin::testing

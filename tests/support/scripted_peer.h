#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/net/net.h"

// A TCP peer on 127.0.0.1 that plays a server or an HTTP proxy from a script, for the answers
// that real servers rarely give: a reason phrase of its own, a cut body, silence, bytes behind a
// CONNECT answer. Each connection is served on a thread of its own: the peer reads the request
// head (and as many body bytes as a Content-Length line announces), records it, and only then
// sends the connection's reply in one write, so a client that has its answer finds its request
// recorded.
namespace velthorin::testing {

class ScriptedPeer {
 public:
  // What the peer does with a connection once its reply is sent.
  enum class Then {
    kClose,
    kHoldOpen,  // until the client closes it (a body that is slow to come)
    kEcho,      // echoes everything back (the tunnel server behind a successful CONNECT)
  };

  // Connection i gets replies[i], or the last reply once the list is used up. A reply of
  // std::nullopt, and every reply of an empty list, is never sent: the connection is held open,
  // silent, until the client closes it. Listens on `port`, or on a free port when it is 0.
  // Throws std::runtime_error when it cannot listen.
  explicit ScriptedPeer(std::vector<std::optional<std::string>> replies, Then then = Then::kClose,
                        int port = 0);
  ~ScriptedPeer();  // ends every connection and waits for their threads
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url() const { return "http://" + Address(); }

  // The requests received in whole so far, in order of arrival.
  std::vector<std::string> Requests() const;
  // The latest of them; empty before the first.
  std::string LastRequest() const;
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd, const std::optional<std::string>& reply);

  const std::vector<std::optional<std::string>> replies_;
  const Then then_;
  int port_ = 0;
  net::Fd listener_;
  net::Signal stop_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace velthorin::testing

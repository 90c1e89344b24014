#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "pkg/errors/result.h"
#include "pkg/net/net.h"

// The local end of a proxied connection: a TCP connection, or TLS over TCP for requests that the
// tunnel server decrypted and passes on in plain text.
namespace velthorin::client {

// A connected destination. One task reads it while another writes it; neither blocks the other.
// Shared by the handler and the relay task of one connection: Close ends both directions at once
// and wakes whoever waits, while the descriptor itself stays open until the last owner lets go,
// so its number can never be reused under a task that still holds it.
class Destination {
 public:
  virtual ~Destination() = default;

  // Reads what is available (at least one byte) into `buf`; 0 at the end of the stream. Waits
  // until `deadline` (error kind net::kTimeout) or until a cancel descriptor is ready
  // (net::kCancelled).
  virtual Result<std::size_t> Read(std::span<char> buf, net::Deadline deadline,
                                   const net::Cancels& cancel) = 0;
  // Writes what the destination takes (at least one byte of a non-empty `data`), waiting for
  // room until `deadline` (error kind net::kTimeout). Close wakes a waiting write.
  virtual Result<std::size_t> WriteSome(std::string_view data, net::Deadline deadline) = 0;
  // Writes all of `data`, waiting as long as the destination takes to accept it.
  Status Write(std::string_view data);
  // Ends the connection in both directions; what was written goes out before the end. Any
  // thread, any number of times.
  virtual void Close() = 0;
  // Ends the connection at once: what is still unsent is dropped and the peer sees a reset once
  // the last owner lets go. Also after Close. Any thread, any number of times.
  virtual void Abort() = 0;
};

// A TCP connection to `address` ("host:port"), name resolution included, within `timeout`.
// `check` sees every resolved address before it is connected to, and `lookup` (when set) finds
// the addresses of a name (net::DialOptions). Errors read "dial tcp <address>: <cause>".
Result<std::shared_ptr<Destination>> DialTCP(std::string_view address,
                                             std::chrono::nanoseconds timeout,
                                             const net::AddressCheck& check = {},
                                             const net::Lookup& lookup = {});

// TLS over a TCP connection to `address`, the connection and the handshake together within
// `timeout`. The server's certificate is verified against the system's trusted roots (the
// variables SSL_CERT_FILE and SSL_CERT_DIR are honoured) and must name the host part of
// `address`, a DNS name or an IP address; a DNS name also goes out as the server name. No
// client certificate and no application protocol are offered. Errors read "tls handshake with
// <address>: <cause>" once the TCP connection stands.
Result<std::shared_ptr<Destination>> DialTLS(std::string_view address,
                                             std::chrono::nanoseconds timeout,
                                             const net::AddressCheck& check = {},
                                             const net::Lookup& lookup = {});

// A destination over a connection that already stands, such as a tunnel through an HTTP proxy to
// `address`: plain, with `pending` (bytes that came in ahead, behind the proxy's answer) read
// first, or TLS with `address` as DialTLS has it, its handshake done by `deadline`.
Result<std::shared_ptr<Destination>> Over(net::Fd fd, std::string pending, std::string_view address,
                                          bool tls, net::Deadline deadline);

}  // namespace velthorin::client

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/internal/cli/options.h"
#include "client/internal/config/config.h"
#include "client/internal/status/metrics.h"
#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"

// Kept out of this header on purpose: gRPC and the generated protocol classes. The application
// and the proxy handler include it widely.
namespace velthorin::tunnel::v1 {
class ControlMessage;
class OpenProxy;
}  // namespace velthorin::tunnel::v1

namespace velthorin::registration {
struct TunnelServerDetails;
}  // namespace velthorin::registration

namespace velthorin::client {

class Destination;  // destination.h
class StageClock;   // stage_clock.h

// The numbers that shape the tunnel connection, in one place.
inline constexpr int kMaxMessageBytes = 100 * 1024 * 1024;  // both directions
inline constexpr std::chrono::seconds kHealthCheckTimeout{5};
// A heartbeat goes out this long after a control stream starts and then at this period. Fixed:
// the tunnel server relies on it, so it is not a setting.
inline constexpr std::chrono::seconds kHeartbeatInterval{30};
// Quick restarts of a broken control stream before the event loop's full reconnection takes
// over; the pause between them is the configuration's reconnect_wait_time.
inline constexpr int kMaxControlStreamRetries = 10;
// A transport that has just failed can still read READY for a moment, and a control stream
// restarted in that moment goes onto it and fails at once: two recoveries for one fault. A
// recovery first gives the channel this long to let go of a failed transport.
inline constexpr std::chrono::milliseconds kTransportSettle{100};
// How long a connection whose tunnel another connection has taken over (a full reconnection, a
// renewed certificate) may go on carrying the proxied connections it had: long enough for large
// transfers to finish, yet not so long that a stuck one holds a second connection for ever. What
// is still open then is cut.
inline constexpr std::chrono::minutes kRetiredDrainLimit{10};
// How long such a connection's control stream is still read after the hand-over, for the pushes
// the server sent on it before the newer stream registered; the server ends it at once, so this
// only bounds a server that does not.
inline constexpr std::chrono::seconds kHandoverGrace{5};

// The first bytes of a proxied connection (a request head, a SOCKS5 request, a ClientHello) can
// come in more than one DATA frame; the rest must follow the first frame within this, or the
// parser judges what has come. The receive of the first frame has no limit of its own (it ends
// with the stream). The configuration's first_bytes_wait replaces it.
inline constexpr std::chrono::seconds kFirstBytesWait{10};
// The longest connection id taken from the server; an OpenProxy with a longer one is refused
// without a stream. The server's ids are short (24 hexadecimal digits from the development
// server); a longer one is no id but input that would be copied into the stream's metadata and
// into every record of the connection.
inline constexpr std::size_t kMaxConnectionIdBytes = 128;

// The client's end of the connection to the tunnel server: the gRPC connection, the control
// stream with its two tasks and quick recovery, the counters of proxied connections and the
// shutdown signal.
//
// Always held by std::shared_ptr: the tasks it starts share ownership of it, so whoever made it
// may let go while they run. Every method is safe to call from any thread.
class TunnelClient : public std::enable_shared_from_this<TunnelClient> {
 public:
  struct Impl;           // client_impl.h, for this module's own files and tests
  struct ControlStream;  // one started control stream
  struct ProxyCall;      // one proxied connection's call, proxy_call.h

  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // Makes the gRPC connection (without waiting for the transport) and binds a new stub to it.
  // Does not close an earlier connection. Errors: "failed to load mTLS config: ...", "failed to
  // create gRPC dialer: ...", "failed to dial server: ...".
  Status Connect();

  // One health call under a 5-second deadline; "server not healthy: <message>" for any status
  // but SERVING, the call's error otherwise.
  Status HealthCheck();

  // Sets the shutdown signal, marks the control stream inactive, cancels it and closes the
  // connection, which ends every call on it. Only the first call does this; one that comes while
  // it runs waits for it. Always succeeds.
  Status Close();

  // Close without the shutdown signal, the once-guard and the log record: the record stays
  // usable for Connect and StartControlStream.
  void resetConnection();

  bool IsControlStreamActive() const;

  // The TLS server name: the host part of the registration's address.
  std::string getServerName() const;

  // Opens a control stream with a new client id, sends register and starts the receive and
  // heartbeat tasks. Errors: "failed to open control stream: ...", "failed to send register
  // message: ...".
  Status StartControlStream();

  // Dispatches one message from the server; an error for payloads the client does not handle.
  Status handleControlMessage(const tunnel::v1::ControlMessage& msg);

  // The quick recovery of a broken control stream: up to kMaxControlStreamRetries restarts,
  // one recovery at a time. `failed` is the stream whose task found the failure; a stream that
  // has already been replaced starts nothing. Runs on the calling task.
  void attemptControlStreamReconnection(const std::shared_ptr<ControlStream>& failed = nullptr);

  // Serves one OpenProxy request; runs as a task of its own for each request. `arrived`: when
  // the request came in.
  void handleProxyConnection(
      const tunnel::v1::OpenProxy& request,
      std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());

  int64_t ActiveProxyConns() const;
  int64_t TotalProxyConns() const;

  // --- handing the tunnel over to another client ---

  // While on, another client's control stream is about to take this client's place: the end of
  // this client's stream (the server ends it when the newer one registers) is expected, so it
  // is not reported, no recovery follows it, and no new stream starts here.
  void SetBeingReplaced(bool on);
  // For a client whose tunnel another client carries now: its control stream ends for good once
  // it has been read to its end (pushes the server sent before the hand-over are still served
  // here), while the proxied connections on its connection run on; the connection is closed once
  // they have ended, once it has failed, or after `drain_limit`, whichever comes first. Returns at
  // once.
  void Retire(std::chrono::nanoseconds drain_limit);
  bool IsClosed() const;
  // Whether the quick recovery of the control stream is under way.
  bool IsRecovering() const;
  // Control streams started on this client so far: a full reconnection tells by it that the
  // client's own recovery brought its stream back in the meantime.
  int64_t ControlStreamsStarted() const;

  // --- the client certificate ---

  // When the client certificate stops being valid, as far as this program can tell.
  void SetCertificateExpiry(std::chrono::system_clock::time_point at);
  // Whether `error`, of a failed Connect or StartControlStream, is the client certificate's
  // doing (always false without mutual TLS): the certificate would not load, the handshake names
  // a certificate, or the server closed the connection after the certificate's expiry (a tunnel
  // server refuses an expired client certificate by closing the connection, which says nothing
  // more).
  bool CertificateFailure(const Error& error) const;
  // Whether the quick recovery gave up because of CertificateFailure: only registering again
  // can bring the tunnel back.
  bool CertificateRefused() const;

  Impl& impl() const { return *impl_; }

 private:
  // One recovery run; returns the stream it started, or nullptr when it started none.
  std::shared_ptr<ControlStream> recoverControlStream(const std::shared_ptr<ControlStream>& failed);
  friend std::shared_ptr<TunnelClient> NewTunnelClient(
      std::shared_ptr<const config::Config>, std::shared_ptr<const cli::Options>,
      std::shared_ptr<const registration::TunnelServerDetails>, logging::LoggerPtr);
  explicit TunnelClient(std::unique_ptr<Impl> impl);

  // Steps of handleProxyConnection up to the relay; the call they start goes into `call`, whose
  // end the handler runs on every way out.
  // Returns how the connection ended up, for the status endpoint's counters.
  status::ProxyOutcome serveProxyConnection(const tunnel::v1::OpenProxy& request,
                                            std::shared_ptr<ProxyCall>& call, StageClock& clock);
  // Relays bytes both ways until one side ends and the other has had its grace, then sends the
  // close frame. The caller closes the destination and ends the stream.
  void forwardData(const std::shared_ptr<ProxyCall>& call,
                   const std::shared_ptr<Destination>& dest);

  void handleControlStream(std::shared_ptr<ControlStream> stream);
  void sendHeartbeats(std::shared_ptr<ControlStream> stream);
  // The end of Retire, on a task of its own.
  void drainThenClose(const std::shared_ptr<ControlStream>& control,
                      std::chrono::nanoseconds drain_limit);

  std::unique_ptr<Impl> impl_;
};

// A new client, not yet connected, with a fresh shutdown signal. The configuration, options
// and registration details are shared and only read.
std::shared_ptr<TunnelClient> NewTunnelClient(
    std::shared_ptr<const config::Config> config, std::shared_ptr<const cli::Options> options,
    std::shared_ptr<const registration::TunnelServerDetails> regInfo, logging::LoggerPtr logger);

// "<tunnel>-<host name or unknown>-<process id>-<nanoseconds since the Unix epoch>".
std::string GenerateClientID(std::string_view tunnel_name);
// The same from given parts.
std::string GenerateClientID(std::string_view tunnel_name, const std::optional<std::string>& host,
                             int pid, int64_t unix_nanos);

}  // namespace velthorin::client

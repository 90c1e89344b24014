#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "client/internal/cli/options.h"
#include "client/internal/config/config.h"
#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"

// Kept out of this header: the tunnel client's and the registration's own headers.
namespace velthorin::client {
class TunnelClient;
}  // namespace velthorin::client
namespace velthorin::registration {
struct TunnelServerDetails;
}  // namespace velthorin::registration

namespace velthorin::app {

class Events;

using SystemClockPoint = std::chrono::system_clock::time_point;

// The kind of the error that Run returns when a stop signal ended the first connection. The
// program tells an orderly stop from a failure by this kind, never by the error's words: a
// registration error may quote any text at all.
inline constexpr std::string_view kInterruptedBySignal = "interrupted-by-signal";

// Attempts of one full reconnection; the n-th waits n times reconnect_wait_time before it.
inline constexpr int kReconnectAttempts = 3;

// One run of the tunnel from registration to exit: registers, connects (patiently, while it
// watches for a stop signal), announces the running tunnel, checks its health at a fixed period
// and rebuilds the connection when a check fails, and on a stop signal closes the client and
// deregisters.
//
// Always held by std::shared_ptr: the connection task shares ownership of it and may outlive
// Run.
class App : public std::enable_shared_from_this<App> {
 public:
  App(std::shared_ptr<const config::Config> config, std::shared_ptr<const cli::Options> options,
      logging::LoggerPtr logger);

  // Nothing when a stop signal ended a running tunnel; "registration failed: ...", "connection
  // failed: ..." or an error of kind kInterruptedBySignal otherwise. Call once.
  Status Run();

  // Whether the current tunnel client's control stream is active; from any thread.
  bool ControlStreamActive() const;

 private:
  // app.cpp
  Result<registration::TunnelServerDetails> registerTunnel();
  Status connectToServer();
  Status runRegistered(const std::shared_ptr<Events>& events);
  // Makes `details` the registration that new clients use, with its certificate's renewal
  // schedule.
  void adoptRegistration(registration::TunnelServerDetails details);
  std::shared_ptr<const registration::TunnelServerDetails> registration() const;
  // A new client for the current registration; the run closes it on its way out.
  std::shared_ptr<client::TunnelClient> makeClient();
  // Writes the ready file when the options ask for one, and has it removed at exit.
  void announceReady();
  // The two lines of a stop before the tunnel ran, and the error that tells main it was one.
  Status interruptedDuringConnection(int signo);
  // On the signal listener's task: hands the signal to the run and cuts short what would hold it.
  void onStopSignal(int signo);

  // lifecycle.cpp
  // Returns when a signal has been handled, or with the error that ends the run: registering
  // again failed for good.
  Status runEventLoop(Events& events);
  void handleShutdown(int signo);
  Status performHealthCheck();
  Status reconnect();
  // The renewal of the client certificate before it expires, when it falls due: registers again
  // and moves the tunnel onto a connection with the new certificate.
  void renewIfDue();
  // When renewIfDue next has something to do; max() for never.
  SystemClockPoint renewalDue() const;
  // Registers again after the tunnel server refused the certificate: kReregisterAttempts tries.
  // Fails, after logging why, when none succeeds; succeeds without a registration once a stop
  // signal has come.
  Status registerAgain();
  // Moves the running tunnel onto a new client with the current registration, making the new
  // connection and its control stream before it lets go of the old; when that fails, the old
  // client carries on (and the next reconnection uses the new registration).
  void handOver();
  // Around a health check with its reconnection: false, and nothing begun, once a stop signal
  // has come.
  bool beginCheck();
  void endCheck();

  std::shared_ptr<client::TunnelClient> currentClient() const;
  // Makes `client` the current one; the one it replaces stays among the others until it is
  // closed. Once closeClients has run, closes it at once.
  void setClient(std::shared_ptr<client::TunnelClient> client);
  // Closes the current client and every other one still open (being connected, or retired and
  // draining), and from now on every client made or set after them: for a run that ends while
  // the connection task may still be making or using one.
  void closeClients();

  const std::shared_ptr<const config::Config> config_;
  const std::shared_ptr<const cli::Options> options_;
  const logging::LoggerPtr logger_;
  // Shared with the signal listener and the connection task, which may deliver after Run has
  // returned.
  const std::shared_ptr<Events> events_;
  mutable std::mutex mu_;
  // The registration that new clients use: set before the connection task starts, replaced when
  // the tunnel registers again (on the main task). Guarded by mu_.
  std::shared_ptr<const registration::TunnelServerDetails> regInfo_;
  // The current tunnel client: made by the connection task, replaced by every reconnection
  // attempt. Guarded by mu_.
  std::shared_ptr<client::TunnelClient> client_;
  // Clients that are not current and may not be closed yet: retired ones whose proxied
  // connections drain, and one being connected. Guarded by mu_.
  std::vector<std::shared_ptr<client::TunnelClient>> others_;
  bool clients_closed_ = false;  // guarded by mu_: closeClients has run
  bool stop_signalled_ = false;  // guarded by mu_
  bool checking_ = false;        // guarded by mu_: a health check or reconnection runs

  // The client certificate's schedule; the main task's alone once the tunnel runs.
  struct Renewal {
    bool enabled = false;  // mutual TLS with a certificate whose dates could be read
    SystemClockPoint expires_at{};
    SystemClockPoint next_try{};  // the next proactive renewal
    int failures = 0;             // proactive renewals that failed in a row
    bool expired = false;         // past expires_at: renewal waits for a refused connection
  };
  Renewal renewal_;
  // The last full reconnection failed because of the certificate; the next one registers first.
  bool certificate_refused_ = false;
  // A health check has left the fault to the control stream's own recovery once; the next one
  // does not wait for it again. The main task's alone.
  bool recovery_deferred_ = false;
};

std::shared_ptr<App> New(std::shared_ptr<const config::Config> config,
                         std::shared_ptr<const cli::Options> options, logging::LoggerPtr logger);

// The exit status for the result of Run, with its closing record: 0 for an orderly stop
// ("Application stopped gracefully" after a signal during the first connection), 1 for a failure
// ("Application failed").
int ExitStatusOf(const Status& run_result, logging::Logger& logger);

}  // namespace velthorin::app

#include "client/internal/app/app.h"

#include <variant>

#include "client/internal/app/connection.h"
#include "client/internal/app/events.h"
#include "client/internal/app/ui.h"
#include "client/internal/client/client.h"
#include "client/internal/registration/registration.h"
#include "client/internal/status/metrics.h"
#include "client/internal/status/ready_file.h"
#include "pkg/sys/signals.h"
#include "pkg/sys/sys.h"
#include "pkg/tasks/tasks.h"

namespace velthorin::app {

namespace lg = velthorin::logging;

App::App(std::shared_ptr<const config::Config> config, std::shared_ptr<const cli::Options> options,
         logging::LoggerPtr logger)
    : config_(std::move(config)),
      options_(std::move(options)),
      logger_(std::move(logger)),
      events_(std::make_shared<Events>()) {}

std::shared_ptr<App> New(std::shared_ptr<const config::Config> config,
                         std::shared_ptr<const cli::Options> options, logging::LoggerPtr logger) {
  return std::make_shared<App>(std::move(config), std::move(options), std::move(logger));
}

bool App::ControlStreamActive() const {
  auto client = currentClient();
  return client && client->IsControlStreamActive();
}

std::shared_ptr<client::TunnelClient> App::currentClient() const {
  std::lock_guard lock(mu_);
  return client_;
}

void App::setClient(std::shared_ptr<client::TunnelClient> client) {
  {
    std::lock_guard lock(mu_);
    client_ = client;
    if (!clients_closed_) return;
  }
  (void)client->Close();
}

void App::closeClients() {
  std::shared_ptr<client::TunnelClient> client;
  {
    std::lock_guard lock(mu_);
    clients_closed_ = true;
    client = client_;
  }
  if (client) (void)client->Close();
}

void App::onStopSignal(int signo) {
  events_->PostSignal(signo);
  bool checking;
  {
    std::lock_guard lock(mu_);
    stop_signalled_ = true;
    checking = checking_;
  }
  // A health check or a reconnection attempt would hold the signal for up to its call's deadline
  // or its connection's; closing its client ends them at once. Clients that a reconnection makes
  // from now on are closed at once as well.
  if (checking) closeClients();
}

Status App::interruptedDuringConnection(int signo) {
  // The connection task goes on unobserved until the process ends, right after the clean-up.
  // The process ends without destructors, so the client is closed here: with a proxy its
  // connection holds a bridge in the temporary folder. A client that the task makes from now
  // on is closed at once, and a closed client makes no new connection.
  status::Process().SetState(status::TunnelState::kStopping);
  logger_->Info("Received signal during connection: " + sys::SignalName(signo));
  logger_->Info("Cancelling connection and cleaning up...");
  closeClients();
  return Fail(Errorf("interrupted by signal: {}", sys::SignalName(signo))
                  .WithKind(std::string(kInterruptedBySignal)));
}

Status App::Run() {
  auto self = shared_from_this();
  auto subscription =
      sys::SignalSubscription::Subscribe([self](int signo) { self->onStopSignal(signo); });
  if (!subscription) {
    return Fail(Wrap("failed to subscribe to stop signals", std::move(subscription).error()));
  }

  status::Metrics& metrics = status::Process();
  metrics.SetState(status::TunnelState::kRegistering);
  Status result;
  if (auto details = registerTunnel(); !details) {
    metrics.SetState(status::TunnelState::kStopping);
    // A stop cancels the registration: an orderly stop, with nothing registered to withdraw.
    if (const int signo = events_->StopSignal(); signo != 0) {
      result = interruptedDuringConnection(signo);
    } else {
      result = Fail(Wrap("registration failed", std::move(details).error()));
    }
  } else {
    regInfo_ = std::make_shared<const registration::TunnelServerDetails>(std::move(*details));
    metrics.SetRegistration({options_->TunnelName, regInfo_->Address,
                             std::chrono::system_clock::now(), regInfo_->ExpiresAt});
    metrics.SetState(status::TunnelState::kWaitingForServer);
    result = runRegistered(events_);
    metrics.SetState(status::TunnelState::kStopping);
    // Every way out after a registration withdraws it.
    if (auto st = registration::Deregister(*config_, *options_, *logger_); !st) {
      logger_->Error("Failed to deregister tunnel during cleanup", {lg::Err(st.error())});
    }
  }
  (*subscription)->Cancel();
  return result;
}

Status App::runRegistered(const std::shared_ptr<Events>& events) {
  auto self = shared_from_this();
  auto started = tasks::Go(
      "connect", [self, events] { events->PostConnected(self->connectToServer()); },
      [self, events](std::string_view what) {
        self->logger_->Error("Connection task failed unexpectedly", {lg::Panic(what)});
        events->PostConnected(Fail("the connection task failed unexpectedly"));
      });
  if (!started) return Fail(Wrap("connection failed", std::move(started).error()));

  std::variant<int, Status> first = events->WaitSignalOrConnected();
  if (const int* signo = std::get_if<int>(&first)) return interruptedDuringConnection(*signo);
  if (Status& connected = std::get<Status>(first); !connected) {
    // The readiness wait has let go of its connections already; closing is for certainty.
    closeClients();
    return Fail(Wrap("connection failed", std::move(connected).error()));
  }

  // A reconnection may replace the current client; the one that connected first is closed on
  // the way out as well (closing twice has no effect).
  const std::shared_ptr<client::TunnelClient> connected = currentClient();
  PrintRunningMessage(options_->TunnelName, *logger_);
  status::Process().SetState(status::TunnelState::kConnected);
  announceReady();
  runEventLoop(*events);
  connected->Close();
  return {};
}

void App::announceReady() {
  const std::string& path = options_->ReadyFile;
  if (path.empty()) return;
  // Before the file exists, so that no way out can leave it behind.
  sys::AddExitHook([path] { status::RemoveReadyFile(path); });
  status::ReadyInfo info{sys::ProcessId(), options_->TunnelName, regInfo_->Address,
                         std::chrono::system_clock::now()};
  if (auto st = status::WriteReadyFile(path, info); !st) {
    logger_->Error("Failed to write the ready file", {lg::Err(st.error())});
  }
}

Result<registration::TunnelServerDetails> App::registerTunnel() {
  // A stop signal cancels the request rather than waiting for its time limit.
  registration::HTTPClientSettings http;
  http.cancel = &events_->Stopping();
  return registration::Register(*config_, *options_, *logger_, http);
}

Status App::connectToServer() {
  auto client = client::NewTunnelClient(config_, options_, regInfo_, logger_);
  setClient(client);
  logger_->Debug("Connecting to server " + regInfo_->Address);
  return WaitForServerReady(*client, *config_, *logger_);
}

int ExitStatusOf(const Status& run_result, logging::Logger& logger) {
  constexpr int kOk = 0;
  constexpr int kFailed = 1;
  if (run_result) return kOk;
  if (run_result.error().Is(kInterruptedBySignal)) {
    logger.Info("Application stopped gracefully");
    return kOk;
  }
  logger.Error("Application failed", {lg::Err(run_result.error())});
  return kFailed;
}

}  // namespace velthorin::app

#include "client/internal/app/app.h"

#include <variant>

#include "client/internal/app/connection.h"
#include "client/internal/app/events.h"
#include "client/internal/app/renewal.h"
#include "client/internal/app/ui.h"
#include "client/internal/client/client.h"
#include "client/internal/client/tls.h"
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
    std::erase(others_, client);
    std::erase_if(others_, [](const auto& c) { return c->IsClosed(); });
    if (client_ && client_ != client && !client_->IsClosed()) others_.push_back(client_);
    client_ = client;
    if (!clients_closed_) return;
  }
  (void)client->Close();
}

void App::closeClients() {
  std::vector<std::shared_ptr<client::TunnelClient>> clients;
  {
    std::lock_guard lock(mu_);
    clients_closed_ = true;
    clients = others_;
    if (client_) clients.push_back(client_);
  }
  for (const auto& client : clients) (void)client->Close();
}

std::shared_ptr<const registration::TunnelServerDetails> App::registration() const {
  std::lock_guard lock(mu_);
  return regInfo_;
}

std::shared_ptr<client::TunnelClient> App::makeClient() {
  auto client = client::NewTunnelClient(config_, options_, registration(), logger_);
  if (renewal_.enabled) client->SetCertificateExpiry(renewal_.expires_at);
  {
    std::lock_guard lock(mu_);
    std::erase_if(others_, [](const auto& c) { return c->IsClosed(); });
    others_.push_back(client);
    if (!clients_closed_) return client;
  }
  (void)client->Close();
  return client;
}

void App::adoptRegistration(registration::TunnelServerDetails details) {
  const auto received = std::chrono::system_clock::now();
  auto fresh = std::make_shared<const registration::TunnelServerDetails>(std::move(details));
  {
    std::lock_guard lock(mu_);
    regInfo_ = fresh;
  }
  status::Process().SetRegistration(
      {options_->TunnelName, fresh->Address, received, fresh->ExpiresAt});
  renewal_ = {};
  // Without mutual TLS the certificate plays no part, and one whose dates cannot be read has no
  // schedule: the tunnel then registers again only when its server refuses the certificate.
  if (options_->LocalServer || options_->DelegateSslValidation || !fresh->HasMTLSCertificates()) {
    return;
  }
  auto window = client::ClientCertificateValidity(*fresh);
  if (!window) {
    logger_->Warn("Cannot read the client certificate's validity; it is renewed only when refused",
                  {lg::Err(window.error())});
    return;
  }
  const CertificatePlan plan = PlanCertificate(window->not_before, window->not_after, received);
  renewal_.enabled = true;
  renewal_.expires_at = plan.expires_at;
  renewal_.next_try = plan.renew_at;
  logger_->Debug("Client certificate renewal planned",
                 {lg::Time("renew_at", plan.renew_at), lg::Time("expires_at", plan.expires_at)});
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
    adoptRegistration(std::move(*details));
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
  Status ended = runEventLoop(*events);
  // After a stop the clients are closed already; after a failure the retired ones still drain.
  closeClients();
  connected->Close();
  return ended;
}

void App::announceReady() {
  const std::string& path = options_->ReadyFile;
  if (path.empty()) return;
  // Before the file exists, so that no way out can leave it behind.
  sys::AddExitHook([path] { status::RemoveReadyFile(path); });
  status::ReadyInfo info{sys::ProcessId(), options_->TunnelName, registration()->Address,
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
  auto client = makeClient();
  setClient(client);
  logger_->Debug("Connecting to server " + registration()->Address);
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

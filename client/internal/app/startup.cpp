#include "client/internal/app/startup.h"

#include <iostream>

#include "client/internal/app/app.h"
#include "client/internal/app/grpc_log.h"
#include "client/internal/app/ui.h"
#include "client/internal/cli/cli.h"
#include "client/internal/client/connection_bound.h"
#include "client/internal/client/dialer.h"
#include "client/internal/registration/tunnel_server_details.h"
#include "client/internal/status/ready_file.h"
#include "pkg/net/net.h"
#include "pkg/sys/signals.h"
#include "pkg/sys/sys.h"
#include "pkg/tasks/tasks.h"

namespace velthorin::app {
namespace {

constexpr int kStatusStartupFailed = 1;
// What the open file limit is taken to be when the system does not say.
constexpr uint64_t kUsualOpenFileLimit = 1024;

// Sets the bound on connections in flight for the whole process: the one given, or what the open
// file limit (already raised) and the memory allow.
void SetConnectionBound(std::optional<int64_t> given, uint64_t open_files,
                        logging::Logger& logger) {
  const sys::MemoryLimit memory = sys::ProcessMemoryLimit();
  const int64_t allowed = client::DefaultMaxConnections(open_files, memory.bytes);
  const int64_t max = given.value_or(allowed);
  client::ProcessConnectionBound()->SetMax(max);
  logger.Info(
      "Connections in flight bounded",
      {logging::Int("max_connections", max),
       logging::String("from", given ? "max-connections" : "open file limit and memory"),
       logging::Uint("open_files", open_files), logging::Uint("memory_mib", memory.bytes >> 20),
       logging::String("memory", memory.from_cgroup ? "cgroup limit" : "physical")});
  if (given && *given > allowed) {
    logger.Warn(
        "max-connections is more than the open file limit and the memory allow: a burst may "
        "exhaust them",
        {logging::Int("max_connections", *given), logging::Int("allowed", allowed)});
  }
}

}  // namespace

Startup StartUp(int argc, char** argv, const configs::EmbeddedFS& fs) {
  Startup s;
  Result<config::Config> cfg = config::Load(fs);
  if (!cfg) {
    std::cerr << "Failed to load configuration: " << cfg.error().message() << "\n";
    sys::Exit(kStatusStartupFailed);
  }
  s.config = std::move(*cfg);
  if (s.config.Connection.IdleThreadTime > std::chrono::nanoseconds::zero()) {
    tasks::SetIdlePeriod(s.config.Connection.IdleThreadTime);
  }

  s.options = cli::Parse(s.config.Version, argc, argv);
  // Every use of the name (log file, registration, the streams' metadata) needs it usable;
  // some would find out only after registration and the readiness wait.
  if (Status st = cli::CheckTunnelName(s.options.TunnelName); !st) {
    std::cerr << "Error: " << st.error().message() << "\n";
    sys::Exit(kStatusStartupFailed);
  }
  if (!s.options.StatusAddress.empty()) {
    auto address = status::ParseAddress(s.options.StatusAddress);
    if (!address) {
      std::cerr << "Error: " << address.error().message() << "\n";
      sys::Exit(kStatusStartupFailed);
    }
    s.status_address = std::move(*address);
  }
  std::optional<int64_t> max_connections;
  if (!s.options.MaxConnections.empty()) {
    auto n = client::ParseMaxConnections(s.options.MaxConnections);
    if (!n) {
      std::cerr << "Error: " << n.error().message() << "\n";
      sys::Exit(kStatusStartupFailed);
    }
    max_connections = *n;
  }
  // Also removes a file that an earlier run left, which a waiting script would take for this
  // run's.
  if (!s.options.ReadyFile.empty()) {
    if (Status st = status::PrepareReadyFile(s.options.ReadyFile); !st) {
      std::cerr << "Error: " << st.error().message() << "\n";
      sys::Exit(kStatusStartupFailed);
    }
  }

  // The folders the run writes into, when they exist: one that another user controls would take
  // the log records or the private key where that user wants them. (Local testing writes no
  // certificates.)
  Status folders = sys::IsFolder(s.config.LogsDir) ? CheckLogsDir(s.config.LogsDir) : Status();
  if (folders && !s.options.LocalServer && sys::IsFolder(s.config.CertsDir)) {
    folders = registration::CheckCertsDir(s.config.CertsDir);
  }
  if (!folders) {
    std::cerr << "Error: " << folders.error().message() << "\n";
    sys::Exit(kStatusStartupFailed);
  }

  // Destination rules and the destinations' proxy that cannot work stop start-up before anything
  // is reached.
  auto destinations = client::DestinationDialer::New(s.options, logging::NewNopLogger());
  if (!destinations) {
    std::cerr << "Error: " << destinations.error().message() << "\n";
    sys::Exit(kStatusStartupFailed);
  }

  Result<logging::LoggerPtr> logger = InitializeLogger(s.config, s.options);
  if (!logger) {
    std::cerr << "Failed to initialize logger: " << logger.error().message() << "\n";
    sys::Exit(kStatusStartupFailed);
  }
  s.logger = std::move(*logger);
  // Each proxied connection holds a socket; the soft limit must not be what refuses them.
  auto open_files = sys::RaiseOpenFileLimit();
  if (!open_files) {
    s.logger->Warn("Could not raise the open file limit", {logging::Err(open_files.error())});
  }
  SetConnectionBound(max_connections, open_files.value_or(kUsualOpenFileLimit), *s.logger);
  (*destinations)->LogInForce(*s.logger);
  // Every ending of the process goes through sys::Exit, which runs this.
  sys::AddExitHook([logger = s.logger] { logger->Sync(); });
  return s;
}

namespace {

// Starts the status endpoint, or ends the process: a user who asked for it relies on it.
std::unique_ptr<status::Server> StartStatusEndpoint(const status::Address& address,
                                                    const std::string& version,
                                                    const std::shared_ptr<App>& app,
                                                    logging::Logger& logger) {
  const std::string where = net::JoinHostPort(address.host, address.port);
  if (address.host_given && !status::IsLoopbackHost(address.host)) {
    logger.Warn(
        "Status endpoint is not on a loopback address: anyone who can reach it can read "
        "the tunnel's state and counters",
        {logging::String("address", where)});
  }
  auto server = status::Server::Start(address,
                                      {version,
                                       [weak = std::weak_ptr<App>(app)] {
                                         auto a = weak.lock();
                                         return a && a->ControlStreamActive();
                                       }},
                                      status::Process());
  if (!server) {
    logger.Error("Failed to start the status endpoint", {logging::Err(server.error())});
    sys::Exit(kStatusStartupFailed);
  }
  logger.Info("Status endpoint listening", {logging::String("address", (*server)->bound())});
  return std::move(*server);
}

}  // namespace

void Main(int argc, char** argv, const configs::EmbeddedFS& fs) {
  // First of all: with a standard descriptor closed, the log file would take its number.
  if (Status st = sys::OpenStandardDescriptors(); !st) sys::Exit(kStatusStartupFailed);
  // Before any thread exists, so that every thread inherits the blocked stop signals.
  sys::TakeOverStopSignals();
  sys::TuneAllocator();
  Startup s = StartUp(argc, argv, fs);
  RouteGrpcLogs(s.logger);
  DisableLockOrderChecks();
  const std::string version = s.config.Version;
  auto app = New(std::make_shared<const config::Config>(std::move(s.config)),
                 std::make_shared<const cli::Options>(std::move(s.options)), s.logger);
  // Lives until the process ends; it only reads the run's state.
  std::unique_ptr<status::Server> status_server;
  if (s.status_address) {
    status_server = StartStatusEndpoint(*s.status_address, version, app, *s.logger);
  }
  // Through sys::Exit on every ending: tasks of the run may still be going, and must not meet
  // static destructors.
  sys::Exit(ExitStatusOf(app->Run(), *s.logger));
}

}  // namespace velthorin::app

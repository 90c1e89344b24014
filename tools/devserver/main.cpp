// velthorin-devserver: a development tunnel server for tests, benchmarks and demonstrations.
#include <absl/synchronization/mutex.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "pkg/observability/logging/logger.h"
#include "pkg/sys/sys.h"
#include "tools/devserver/flags.h"
#include "tools/devserver/registration_flags.h"
#include "tools/devserver/server.h"

namespace {

using namespace velthorin;
using namespace velthorin::devserver;

// Printed before the option list that FlagUsage generates from the table below.
constexpr const char* kUsageHead =
    "Usage: velthorin-devserver [options]\n"
    "\n"
    "A development tunnel server. Tunnel clients connect to its gRPC port; remote clients\n"
    "connect to its front ports (an HTTP proxy, a SOCKS5 proxy and a TLS pass-through port)\n"
    "and are relayed through the most recently registered tunnel (or the one --tunnel names).\n"
    "With --rest-port it also serves the registration API over HTTPS; its CA then issues the\n"
    "client certificates that the tunnel service requires.\n"
    "\n"
    "Options:\n";

// Printed after the option list; the signals it names match the sigwait loop at the end of main.
constexpr const char* kUsageTail =
    "\n"
    "Signals: SIGUSR1 closes all connections now; SIGUSR2 switches health checks between\n"
    "SERVING and NOT_SERVING; SIGINT or SIGTERM stops the server.\n";

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Only a failure to open is reported; the whole file is then read in binary mode into one
  // string.
  if (!in) return Fail(Errorf("cannot read {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the bound ports as JSON (-1 for a port that is off), through a temporary file so that
// a reader never sees half.
Status WritePortsFile(const std::string& path, const Server& server, int rest_port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    // One line of JSON such as {"grpc":40001,"http":40002,"socks":40003,"tls":-1,"rest":-1}; the
    // inner scope closes the stream before the rename below.
    out << fmt::format(R"({{"grpc":{},"http":{},"socks":{},"tls":{},"rest":{}}})",
                       server.grpc_port(), server.http_port(), server.socks_port(),
                       server.tls_port(), rest_port)
        << "\n";
    if (!out) return Fail(Errorf("cannot write {}", tmp));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Errorf("cannot write {}", path));
  return {};
}

[[noreturn]] void UsageError(const Error& err) {
  fprintf(stderr, "velthorin-devserver: %s\nRun 'velthorin-devserver --help' for usage.\n",
          err.message().c_str());
  // Exit status 2 marks a usage error, apart from the status 1 used for start-up failures.
  sys::Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  velthorin::sys::TuneAllocator();
  // Every thread inherits this mask, so the signals below reach only the sigwait loop.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&handled, sig);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  // With SIGPIPE ignored, a write to a socket whose peer has gone returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  // The system's build of gRPC's support library checks the lock order on every lock, which
  // costs a few per cent of each relayed byte and only reports.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  Options opts;
  bool help = false;
  bool verbose = false;
  std::string cert_file, key_file, client_ca_file, ports_file;
  // Each helper takes a pointer to an option field and returns a set callback that parses into it;
  // the pointed-to variables live until main exits.
  auto port = [](int* out) {
    return [out](const std::string& v) -> Status {
      auto p = ParsePortFlag(v);
      if (!p) return Fail(p.error());
      *out = *p;
      return {};
    };
  };
  auto count = [](int* out) {
    return [out](const std::string& v) -> Status {
      // Reusing the port parser limits counts to 0..65535, and -1, which the port parser accepts,
      // is rejected here.
      auto n = ParsePortFlag(v);  // any small non-negative count
      if (!n || *n < 0) return Fail(Errorf("{} is not a count", v));
      *out = *n;
      return {};
    };
  };
  auto size = [](std::size_t* out) {
    return [out](const std::string& v) -> Status {
      std::size_t n = 0;
      // Parsing into an unsigned type rejects a leading minus sign, and the end check rejects
      // trailing text.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
        return Fail(Errorf("{} is not a byte count", v));
      }
      *out = n;
      return {};
    };
  };
  auto duration = [](std::chrono::milliseconds* out) {
    return [out](const std::string& v) -> Status {
      auto d = ParseDurationFlag(v);
      if (!d) return Fail(d.error());
      *out = *d;
      return {};
    };
  };
  auto text = [](std::string* out) {
    return [out](const std::string& v) -> Status {
      *out = v;
      return {};
    };
  };
  auto on = [](bool* out) {
    return [out](const std::string&) -> Status {
      *out = true;
      return {};
    };
  };
  std::vector<Flag> flags = {
      {"listen", "HOST", "address of every port (default 127.0.0.1)", text(&opts.host)},
      {"grpc-port", "N", "tunnel service port (default 0: any free port)", port(&opts.grpc_port)},
      {"http-port", "N", "HTTP proxy front port (0: any free port, -1: off)",
       port(&opts.http_port)},
      {"socks-port", "N", "SOCKS5 front port (0: any free port, -1: off)", port(&opts.socks_port)},
      {"tls-port", "N", "TLS pass-through front port (0: any free port, -1: off)",
       port(&opts.tls_port)},
      {"tls-cert", "FILE",
       "server certificate (PEM); with --tls-key and --client-ca turns on "
       "mutual TLS (clients without transport security are still served on the same port)",
       text(&cert_file)},
      {"tls-key", "FILE", "private key of the server certificate (PEM)", text(&key_file)},
      {"client-ca", "FILE", "CA certificate that client certificates must be signed by (PEM)",
       text(&client_ca_file)},
      {"tunnel", "NAME", "tunnel that serves the front ports (default: the latest registered)",
       text(&opts.tunnel_name)},
      {"proxy-wait", "DURATION",
       "how long a remote connection waits for its proxy stream "
       "(default 10s)",
       duration(&opts.proxy_wait)},
      {"handshake-timeout", "DURATION",
       "how long a remote client may take to send its request "
       "(default 30s)",
       duration(&opts.handshake_timeout)},
      {"min-ping-interval", "DURATION",
       "shortest keepalive ping interval accepted from clients "
       "(default 10s)",
       duration(&opts.min_ping_interval)},
      {"max-ping-strikes", "N",
       "pings sooner than --min-ping-interval forgiven before the connection is closed "
       "(default 0: all)",
       count(&opts.max_ping_strikes)},
      {"max-concurrent-streams", "N",
       "streams one client connection may hold at once (default 0: no limit)",
       count(&opts.max_concurrent_streams)},
      {"refuse-control", "N", "refuse the first N control streams (test switch)",
       count(&opts.refuse_control_streams)},
      {"not-serving", "", "answer health checks NOT_SERVING (test switch)", on(&opts.not_serving)},
      {"not-serving-message", "TEXT", "message of NOT_SERVING answers",
       text(&opts.not_serving_message)},
      {"end-control-after", "DURATION",
       "end every control stream this long after it registers "
       "(test switch; 0: never)",
       duration(&opts.end_control_after)},
      {"split-first-bytes", "N",
       "send each remote connection's first bytes to the tunnel client in two DATA frames, "
       "the first holding N bytes, as an opening that reached a server in pieces (test "
       "switch; default 0: one frame)",
       size(&opts.split_first_bytes)},
      {"ports-file", "FILE", "write the bound ports as JSON to FILE once listening",
       text(&ports_file)},
  };
  // Registration options are appended after the table's own rows; since ParseFlags takes the last
  // row of a given name, their order matters if names ever overlap.
  RegistrationSwitches registration;
  for (auto& f : RegistrationFlagTable(registration)) {
    flags.push_back({f.name, f.value_name, f.help, f.set});
  }
  flags.push_back({"verbose", "", "log debug records too", on(&verbose)});
  flags.push_back({"help", "", "show this help", on(&help)});
  // -h must stay the last row, because the help output below pops it so that only --help is
  // listed.
  flags.push_back({"h", "", "show this help", on(&help)});

  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = ParseFlags(flags, args); !st) UsageError(st.error());
  if (help) {
    flags.pop_back();  // -h is listed as --help
    fputs(kUsageHead, stdout);
    fputs(FlagUsage(flags).c_str(), stdout);
    fputs(kUsageTail, stdout);
    sys::Exit(0);
  }
  // The three TLS files go all together or not at all; a partial set is a usage error.
  if (!cert_file.empty() || !key_file.empty() || !client_ca_file.empty()) {
    if (cert_file.empty() || key_file.empty() || client_ca_file.empty()) {
      UsageError(Error("--tls-cert, --tls-key and --client-ca go together"));
    }
    // Each pair maps a file path to the option field that receives its PEM text; an unreadable
    // file stops the program as a usage error.
    for (auto [file, out] :
         {std::pair{&cert_file, &opts.tls.cert_pem}, std::pair{&key_file, &opts.tls.key_pem},
          std::pair{&client_ca_file, &opts.tls.client_ca_pem}}) {
      auto pem = ReadFile(*file);
      if (!pem) UsageError(pem.error());
      *out = *std::move(pem);
    }
  }

  // With the registration API on, the tunnel service takes its TLS material from the API's CA.
  auto ca = PrepareRegistration(registration, &opts.tls.cert_pem, &opts.tls.key_pem,
                                &opts.tls.client_ca_pem);
  // A failure here is reported as a usage error, before the logger or any server exists.
  if (!ca) UsageError(ca.error());

  auto log = logging::NewConsoleLogger(verbose);
  sys::AddExitHook([log] { log->Sync(); });
  opts.logger = log;
  auto server = Server::Start(opts);
  if (!server) {
    log->Error("Failed to start the development tunnel server", {logging::Err(server.error())});
    sys::Exit(1);
  }
  auto rest = StartRegistration(registration, *ca, opts.host, (*server)->grpc_port(), log);
  // On failure the already running tunnel server is stopped before exiting.
  if (!rest) {
    log->Error("Failed to start the registration API", {logging::Err(rest.error())});
    (*server)->Stop();
    sys::Exit(1);
  }
  // Stops the registration API before the tunnel server; the result may hold no API, and only then
  // is the first step skipped.
  auto stop = [&] {
    if (*rest) (*rest)->Stop();
    (*server)->Stop();
  };
  if (!ports_file.empty()) {
    // Written only after both servers are listening, so a reader that sees the file can connect at
    // once; -1 marks a registration API that is off.
    if (auto st = WritePortsFile(ports_file, **server, *rest ? (*rest)->port() : -1); !st) {
      log->Error("Failed to write the ports file", {logging::Err(st.error())});
      stop();
      sys::Exit(1);
    }
  }

  // Mirrors the health state so that each SIGUSR2 flips it; it starts from --not-serving.
  bool serving = !opts.not_serving;
  for (;;) {
    int sig = 0;
    // A failed sigwait is retried rather than taken as a stop.
    if (sigwait(&handled, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      (*server)->CloseAllConnections();
    } else if (sig == SIGUSR2) {
      serving = !serving;
      (*server)->SetServing(serving);
    } else {
      // SIGINT, SIGTERM and SIGHUP all end up here and stop the server.
      log->Info("Signal received, stopping", {logging::String("signal", strsignal(sig))});
      break;
    }
  }
  stop();
  sys::Exit(0);
}

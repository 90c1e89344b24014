// velthorin-delay-relay: a TCP relay that delays each direction by the same time, so that two
// programs on this machine talk over a link with a real round trip. The kernel here has no
// queueing discipline that could add the delay.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/net/net.h"
#include "pkg/sys/sys.h"
#include "tests/support/fault_relay.h"
#include "tools/devserver/flags.h"

namespace {

using namespace velthorin;

constexpr const char* kUsageHead =
    "Usage: velthorin-delay-relay --target HOST:PORT --delay-ms N [options]\n"
    "\n"
    "Listens on a free port of 127.0.0.1 and relays each connection to the target, each\n"
    "direction's bytes written N milliseconds after they arrived. Runs until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n";

// A link holds bandwidth times delay in flight per direction; what the relay may queue caps the
// bandwidth at queue / delay, so the default leaves loopback speeds uncapped at tens of
// milliseconds (64 MiB at 25 ms: 2.7 GB/s).
constexpr std::size_t kDefaultQueueMiB = 64;

[[noreturn]] void UsageError(const std::string& text) {
  fprintf(stderr, "velthorin-delay-relay: %s\nRun 'velthorin-delay-relay --help' for usage.\n",
          text.c_str());
  sys::Exit(2);
}

Result<int> ParseCount(const std::string& text, int max) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return Fail(Errorf("{} is not a number from 0 to {}", text, max));
  }
  return value;
}

// Through a temporary file, so that a reader never sees half.
Status WritePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  if (auto st = sys::WriteFile(tmp, std::to_string(port) + "\n", 0644); !st) return st;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Errorf("cannot write {}", path));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread inherits this mask, so the stop signals reach only the sigwait below.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, sig);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string target, port_file;
  int delay_ms = -1;
  int queue_mib = kDefaultQueueMiB;
  bool help = false;
  auto count = [](int* out, int max) {
    return [out, max](const std::string& v) -> Status {
      auto n = ParseCount(v, max);
      if (!n) return Fail(n.error());
      *out = *n;
      return {};
    };
  };
  auto text = [](std::string* out) {
    return [out](const std::string& v) -> Status {
      *out = v;
      return {};
    };
  };
  std::vector<devserver::Flag> flags = {
      {"target", "HOST:PORT", "where each connection is relayed to", text(&target)},
      {"delay-ms", "N", "delay of each direction, in milliseconds", count(&delay_ms, 60'000)},
      {"queue-mib", "N",
       "bytes held per direction of a connection at most, in MiB (default 64); caps the "
       "bandwidth at N MiB per delay",
       count(&queue_mib, 4096)},
      {"port-file", "FILE", "write the listening port to FILE once listening", text(&port_file)},
      {"help", "", "show this help",
       [&help](const std::string&) -> Status {
         help = true;
         return {};
       }},
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = devserver::ParseFlags(flags, args); !st) UsageError(st.error().message());
  if (help) {
    fputs(kUsageHead, stdout);
    fputs(devserver::FlagUsage(flags).c_str(), stdout);
    sys::Exit(0);
  }
  if (target.empty() || delay_ms < 0) UsageError("--target and --delay-ms are required");
  if (queue_mib == 0) UsageError("--queue-mib must be at least 1");
  auto hp = net::SplitHostPort(target);
  if (!hp) UsageError(hp.error().message());
  auto port = ParseCount(hp->second, 65535);
  if (!port || *port == 0) UsageError("--target needs a port from 1 to 65535");

  auto relay =
      testing::FaultRelay::Start(hp->first, *port, static_cast<std::size_t>(queue_mib) << 20);
  if (!relay) {
    fprintf(stderr, "velthorin-delay-relay: %s\n", relay.error().message().c_str());
    sys::Exit(1);
  }
  (*relay)->SetLatency(std::chrono::milliseconds(delay_ms));
  if (!port_file.empty()) {
    if (auto st = WritePortFile(port_file, (*relay)->port()); !st) {
      fprintf(stderr, "velthorin-delay-relay: %s\n", st.error().message().c_str());
      sys::Exit(1);
    }
  }
  fprintf(stderr, "velthorin-delay-relay: %s -> %s, %d ms each way\n", (*relay)->Address().c_str(),
          target.c_str(), delay_ms);

  for (;;) {
    int sig = 0;
    if (sigwait(&handled, &sig) == 0) break;
  }
  relay->reset();  // ends every connection and waits for their threads
  sys::Exit(0);
}

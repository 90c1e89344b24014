/*
 * Decides from an environment variable whether this process is the outer run of a test or the
 * inner one started under unshare. The outer run probes with /bin/true that unshare can make
 * network and mount namespaces, then runs the same test again inside them with the variable set to
 * 1 and reads its result. The inner run brings loopback up. Only there does Overlay bind-mount
 * files from the object's temporary folder over system paths, which last only as long as that
 * mount namespace.
 */
#include "tests/support/private_network.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velthorin::testing {
namespace {

// Set in the environment of the inner run.
constexpr const char* kInsideEnv = "VELTHORIN_TEST_PRIVATE_NETWORK";

// Falls back to the usual path when FindProgram finds nothing; the probe in Enter then shows
// whether it runs.
std::string Unshare() {
  std::string path = FindProgram("unshare");
  return path.empty() ? "/usr/bin/unshare" : path;
}

bool LoopbackUp(std::string* why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = "socket: " + ErrnoText(errno);
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads lo's current flags and writes them back with UP and RUNNING added, so its other flags
  // stay as they were.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok) *why = "bringing loopback up: " + ErrnoText(errno);
  ::close(fd);
  return ok;
}

}  // namespace

PrivateNetwork::Where PrivateNetwork::Enter(const std::string& test_name, std::string* report,
                                            std::chrono::milliseconds limit) {
  // A value starting with '1' marks the inner run, which fails as a whole when loopback cannot
  // come up.
  if (const char* inside = std::getenv(kInsideEnv); inside != nullptr && *inside == '1') {
    return LoopbackUp(report) ? Where::kInside : Where::kFailedInside;
  }
  ProcessOptions probe;
  probe.env = {{"PATH", "/usr/bin:/bin"}};
  ProcessResult can = RunProcess({Unshare(), "--net", "--mount", "--", "/bin/true"}, probe);
  if (can.status != 0) {
    *report = "cannot make a network and mount namespace here: " + can.err;
    return Where::kUnavailable;
  }
  ProcessResult r =
      RunTestAgain(test_name, {{kInsideEnv, "1"}}, {Unshare(), "--net", "--mount", "--"}, limit);
  if (PassedAgain(r)) {
    return Where::kPassedInside;
  }
  // An exit status of 0 with a gtest SKIPPED line means the inner test skipped itself, so the
  // outer run reports unavailable and skips too.
  if (r.status == 0 && r.out.find("[  SKIPPED ]") != std::string::npos) {
    *report = "skipped inside the private network:\n" + r.out;
    return Where::kUnavailable;
  }
  *report = "the run inside a private network failed (status " + std::to_string(r.status) +
            (r.timed_out ? ", timed out" : "") + "):\n" + r.out + r.err;
  return Where::kFailedInside;
}

bool PrivateNetwork::Overlay(const std::string& path, const std::string& content,
                             std::string* why) {
  if (const char* inside = std::getenv(kInsideEnv); inside == nullptr || *inside != '1') {
    *why = "an overlay outside the private network would change the machine's " + path;
    return false;
  }
  // Each call writes a new numbered file (overlay-0, overlay-1, ...), so an earlier overlay keeps
  // its own source file.
  const std::string own = dir_ / ("overlay-" + std::to_string(files_++));
  WriteFile(own, content);
  if (::mount(own.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = "bind mount over " + path + ": " + ErrnoText(errno);
    return false;
  }
  return true;
}

}  // namespace velthorin::testing

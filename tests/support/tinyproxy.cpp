/*
 * Starts a tinyproxy HTTP proxy for tests on a free loopback port, with its configuration, log and
 * pid files in a folder of its own. Start writes the configuration, spawns the proxy and polls
 * until it accepts connections, or reports why it did not. Url gives its address, and the
 * destructor stops and reaps the process.
 */
#include "tests/support/tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace velthorin::testing {
namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(5);

}  // namespace

std::unique_ptr<Tinyproxy> Tinyproxy::Start(std::string* error) {
  // The reason is stored only when the caller passed somewhere to put it.
  auto fail = [&](std::string why) -> std::unique_ptr<Tinyproxy> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (::access(kTinyproxy, X_OK) != 0) return fail("tinyproxy is not installed");
  std::unique_ptr<Tinyproxy> t(new Tinyproxy());
  // The port was only free a moment ago; if another process takes it first, the start fails below.
  t->port_ = FreeTcpPort();
  // No ConnectPort line: CONNECT is allowed to every port, as the tests' services use free ones.
  WriteFile(t->dir_ / "tinyproxy.conf", "Port " + std::to_string(t->port_) +
                                            "\n"
                                            "Listen 127.0.0.1\n"
                                            "Timeout 30\n"
                                            "MaxClients 20\n"
                                            "LogLevel Info\n"
                                            "LogFile \"" +
                                            (t->dir_ / "tinyproxy.log") +
                                            "\"\n"
                                            "PidFile \"" +
                                            (t->dir_ / "tinyproxy.pid") + "\"\n");

  std::string conf_path = t->dir_ / "tinyproxy.conf";
  std::string out_path = t->dir_ / "tinyproxy.out";
  // -d keeps tinyproxy in the foreground, so this pid is the process that waitpid below watches
  // and that StopProcess later ends.
  int pid = SpawnProcess(kTinyproxy, {"-d", "-c", conf_path}, out_path);
  if (pid < 0) return fail("fork failed");
  t->pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!AcceptsOnLoopback(t->port_)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The exited proxy has been reaped, so pid_ is cleared to keep the destructor from
      // signalling a pid that may now belong to another process.
      t->pid_ = -1;
      return fail("tinyproxy exited: " + ReadFile(out_path).value_or("") + t->Log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Returning drops t, and its destructor stops the proxy that is still running.
      return fail("tinyproxy did not start listening: " + t->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return t;
}

// StopProcess ignores a pid_ of -1, so a proxy that was never started or has already exited is not
// signalled.
Tinyproxy::~Tinyproxy() { StopProcess(pid_, kStopLimit); }

std::string Tinyproxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::Log() const { return ReadFile(dir_ / "tinyproxy.log").value_or(""); }

}  // namespace velthorin::testing

/*
 * Starts a real squid for a test. Start writes an optional htpasswd file, optional TLS files and a
 * squid.conf into the object's temporary folder. It then spawns squid in the foreground under a
 * service name built from its port, and polls until every configured port accepts connections. The
 * destructor stops the process by its pid and removes the shared memory named after that service.
 * Url and AccessLog read back the options and the log written into the same folder.
 */
#include "tests/support/squid.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace velthorin::testing {
namespace {

// Removes the shared memory segments of squid's service `name` ("<name>-cf__metadata.shm", ...),
// which a squid that was killed leaves behind.
void RemoveSharedMemory(const std::string& name) {
  // Errors go into ec and are ignored: a missing /dev/shm, or a file already gone, leaves nothing
  // to remove.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    // The trailing '-' keeps the name velthorin1234 from matching the segments of velthorin12345.
    if (entry.path().filename().string().starts_with(name + "-")) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kHtpasswd = "/usr/bin/htpasswd";
constexpr const char* kNcsaAuth = "/usr/lib/squid/basic_ncsa_auth";
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(5);

std::string PercentEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    // Keeps letters, digits and -._~ as they are, and writes every other byte as '%' plus two
    // upper-case hex digits, high nibble first: '@' (0x40) becomes %40.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<Squid> Squid::Start(const SquidOptions& options, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<Squid> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (::access(kSquid, X_OK) != 0) return fail("squid is not installed");
  std::unique_ptr<Squid> s(new Squid());
  s->options_ = options;
  const std::string& dir = s->dir_.path();

  // Run as root, squid switches to its own user, which must be able to read the configuration
  // and password file and to write its logs here.
  ::chmod(dir.c_str(), 0755);
  // Applies only when running as root and a 'proxy' account exists. Otherwise the folder keeps its
  // owner, and only the chmod above applies.
  if (::geteuid() == 0) {
    if (passwd* pw = ::getpwnam("proxy")) {
      if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail("chown temp folder");
    }
  }

  std::string auth;
  if (!options.user.empty()) {
    ProcessOptions run;
    run.env = {{"PATH", "/usr/bin:/bin"}};
    auto r =
        RunProcess({kHtpasswd, "-bc", s->dir_ / "passwd", options.user, options.password}, run);
    if (r.status != 0) return fail("htpasswd: " + r.err);
    ::chmod((s->dir_ / "passwd").c_str(), 0644);
    auth = "auth_param basic program " + std::string(kNcsaAuth) + " " + (s->dir_ / "passwd") +
           "\n"
           "auth_param basic children 2\n"
           "auth_param basic realm velthorin-test\n"
           "acl authed proxy_auth REQUIRED\n"
           "http_access allow authed\n";
  } else {
    auth = "http_access allow all\n";
  }

  // port_ also names the service below, so each instance on its own port gets shared memory names
  // of its own.
  s->port_ = FreeTcpPort();
  std::string tls;
  if (!options.tls_cert_pem.empty()) {
    s->tls_port_ = FreeTcpPort();
    WriteFile(s->dir_ / "proxy.crt", options.tls_cert_pem);
    WriteFile(s->dir_ / "proxy.key", options.tls_key_pem);
    for (const char* f : {"proxy.crt", "proxy.key"}) ::chmod((s->dir_ / f).c_str(), 0644);
    tls = "https_port 127.0.0.1:" + std::to_string(s->tls_port_) +
          " tls-cert=" + (s->dir_ / "proxy.crt") + " tls-key=" + (s->dir_ / "proxy.key") + "\n";
  }
  // squid checks http_access rules in order: the auth rules (or allow all) come before the final
  // deny all, so any request they do not allow is refused.
  std::string conf = "http_port 127.0.0.1:" + std::to_string(s->port_) + "\n" + tls +
                     "pid_filename none\n"
                     "cache_log stdio:" +
                     (s->dir_ / "cache.log") +
                     "\n"
                     "access_log stdio:" +
                     (s->dir_ / "access.log") +
                     "\n"
                     "coredump_dir " +
                     dir +
                     "\n"
                     "cache deny all\n"
                     "cache_mem 8 MB\n"
                     "pinger_enable off\n"
                     "shutdown_lifetime 0 seconds\n" +
                     auth + "http_access deny all\n";
  WriteFile(s->dir_ / "squid.conf", conf);
  ::chmod((s->dir_ / "squid.conf").c_str(), 0644);

  std::string conf_path = s->dir_ / "squid.conf";
  std::string out_path = s->dir_ / "squid.out";
  // Squid names its shared memory segments after its service name: two instances with the
  // default name, run at once by tests in parallel, take each other's and one of them exits. A
  // name of its own per instance, and no segment left of an earlier one that had to be killed.
  s->service_ = "velthorin" + std::to_string(s->port_);
  RemoveSharedMemory(s->service_);
  // -N keeps squid in the foreground, so pid is squid itself and the waitpid below can see it
  // exit.
  int pid = SpawnProcess(kSquid, {"-N", "-n", s->service_, "-f", conf_path}, out_path);
  if (pid < 0) return fail("fork failed");
  s->pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Loops until the plain port, and the TLS port when one is set, both accept. Every 50 ms it
  // checks whether squid has exited and whether the 20-second limit has passed.
  while (!AcceptsOnLoopback(s->port_) || (s->tls_port_ != 0 && !AcceptsOnLoopback(s->tls_port_))) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child has already been reaped, so pid_ is cleared and the destructor is not handed
      // that pid.
      s->pid_ = -1;
      return fail("squid exited: " + ReadFile(out_path).value_or("") +
                  ReadFile(s->dir_ / "cache.log").value_or(""));
    }
    // On a timeout, s is destroyed when fail returns, and its destructor stops the squid that is
    // still running.
    if (std::chrono::steady_clock::now() > deadline) {
      return fail("squid did not start listening: " + ReadFile(s->dir_ / "cache.log").value_or(""));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s;
}

Squid::~Squid() {
  StopProcess(pid_, kStopLimit);
  // Empty only when Start failed before naming the service.
  if (!service_.empty()) RemoveSharedMemory(service_);
}

std::string Squid::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Squid::Url(bool with_credentials) const {
  std::string creds;
  // Without a configured user there are no credentials to add, even when they are asked for.
  if (with_credentials && !options_.user.empty()) {
    creds = PercentEncode(options_.user) + ":" + PercentEncode(options_.password) + "@";
  }
  return "http://" + creds + Address();
}

std::string Squid::AccessLog() const { return ReadFile(dir_ / "access.log").value_or(""); }

}  // namespace velthorin::testing

#include "pkg/sys/sys.h"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

namespace velthorin::sys {
namespace {

std::mutex& HooksMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::function<void()>>& Hooks() {
  static auto* hooks = new std::vector<std::function<void()>>();  // never destroyed
  return *hooks;
}

}  // namespace

std::optional<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> HomeDir() {
  if (auto home = Getenv("HOME")) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

int ProcessId() { return static_cast<int>(::getpid()); }

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  return std::string(v);
}

Status SecureRandom(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: {}", ErrnoText(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool NotExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, ErrnoText(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Status MkdirAll(const std::string& path, unsigned mode) {
  auto fail = [&](int err) { return Fail(Errorf("mkdir {}: {}", path, ErrnoText(err))); };
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(ENOTDIR);
  }
  // Create each missing ancestor in turn, from the top down.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

Status WriteFile(const std::string& path, std::string_view content, unsigned mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("write {}: {}", path, ErrnoText(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Errorf("close {}: {}", path, ErrnoText(errno)));
  return {};
}

void TuneAllocator() {
  // Blocks up to this size come from the heap, not from a mapping of their own.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  // Free memory at the top of a heap stays mapped up to this size.
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  // Each arena keeps its own free memory: with the default of eight per core, the client under
  // steady load held three times the memory, and with two it also spent less CPU per byte.
  mallopt(M_ARENA_MAX, 2);
}

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Fail(Errorf("getrlimit: {}", ErrnoText(errno)));
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Fail(Errorf("setrlimit: {}", ErrnoText(errno)));
    }
    lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

void AddExitHook(std::function<void()> hook) {
  std::lock_guard lock(HooksMutex());
  Hooks().push_back(std::move(hook));
}

Status OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself: the lower ones are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return Fail(Errorf("open /dev/null: {}", ErrnoText(errno)));
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return {};
}

void Exit(int status) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(HooksMutex());
    hooks = Hooks();
  }
  for (auto& hook : hooks) hook();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace velthorin::sys

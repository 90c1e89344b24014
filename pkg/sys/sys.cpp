#include "pkg/sys/sys.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

namespace {

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kFolder;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISCHR(mode)) return FileKind::kCharDevice;
  if (S_ISBLK(mode)) return FileKind::kBlockDevice;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  return FileKind::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  return {KindOf(st.st_mode),
          static_cast<unsigned>(st.st_mode & 07777),
          static_cast<uint32_t>(st.st_uid),
          static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          static_cast<uint32_t>(st.st_gid)};
}

bool MineOrRoot(uint32_t owner) { return owner == ::geteuid() || owner == 0; }

// Whether `gid` is a group of this user alone: the user's own group (as a umask of 002 expects
// it), with no other member listed and no other account whose primary group it is. Anyone else
// in it could write where the group may.
bool PrivateGroup(uint32_t gid) {
  if (gid != ::getegid()) return false;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* me = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &me) != 0 || me == nullptr) {
    return false;
  }
  const std::string my_name = me->pw_name;
  std::vector<char> gbuf(65536);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (my_name != *member) return false;
  }
  // The account database is read at start-up only; nothing else here walks it.
  bool alone = true;
  ::setpwent();
  while (passwd* other = ::getpwent()) {
    if (other->pw_gid == gid && other->pw_uid != ::geteuid()) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

Error Untrusted(std::string reason) {
  return Error(std::move(reason)).WithKind(std::string(kUntrusted));
}

Error OwnedByOther(uint32_t owner, std::string_view what = "") {
  return Untrusted(fmt::format("it is {}owned by another user (uid {})", what, owner));
}

Error NotRegular(const std::string& path, FileKind kind) {
  if (kind == FileKind::kFolder) return Errorf("read {}: {}", path, ErrnoText(EISDIR));
  return Errorf("read {}: it is {}, not a regular file", path, DescribeKind(kind));
}

// The reason of a failed open, in the words of what O_NOFOLLOW and O_NONBLOCK make of it.
std::string OpenFailure(int err) {
  if (err == ELOOP) return "it is a symbolic link, which is not followed";
  if (err == ENXIO) return "it is not a regular file";  // a FIFO without a reader
  return ErrnoText(err);
}

Result<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string content;
  char buf[65536];
  for (;;) {
    const size_t want = std::min(sizeof buf, limit - std::min(limit, content.size()) + 1);
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read {}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > limit) return Fail(Errorf("{} is larger than {} bytes", path, limit));
  }
}

// The name of a new file beside `path`: hidden, so that globs over the folder pass it by, and
// short enough for any file name that `path` itself may have.
Result<std::string> TemporaryName(const std::string& path) {
  constexpr size_t kNameMax = 255;
  constexpr size_t kRandom = 12;
  constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::byte random[kRandom];
  if (Status st = SecureRandom(random); !st) return Fail(std::move(st).error());
  // The folder as given, then ".<name>.<random>.tmp".
  std::string name = path.substr(0, base) + "." + path.substr(base, kNameMax - kRandom - 6) + ".";
  for (std::byte b : random) name += kAlphabet[std::to_integer<size_t>(b) % kAlphabet.size()];
  return name + ".tmp";
}

// Renames `from` to `to` only while nothing is at `to`; falls back to a hard link where the
// file system has no such rename.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string_view DescribeKind(FileKind kind) {
  switch (kind) {
    case FileKind::kRegular:
      return "a regular file";
    case FileKind::kFolder:
      return "a folder";
    case FileKind::kSymlink:
      return "a symbolic link";
    case FileKind::kFifo:
      return "a FIFO";
    case FileKind::kCharDevice:
      return "a character device";
    case FileKind::kBlockDevice:
      return "a block device";
    case FileKind::kSocket:
      return "a socket";
    case FileKind::kOther:
      break;
  }
  return "an unusual file";
}

Result<std::optional<FileInfo>> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return InfoOf(st);
  if (errno == ENOENT) return std::optional<FileInfo>();
  return Fail(Errorf("lstat {}: {}", path, ErrnoText(errno)));
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status CheckTrusted(const FileInfo& info) {
  if (!MineOrRoot(info.owner)) return Fail(OwnedByOther(info.owner));
  if ((info.mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(
        Untrusted(fmt::format("it is writable by group or others (mode {:04o})", info.mode)));
  }
  return {};
}

Status CheckOwn(const FileInfo& info) {
  if (info.owner != ::geteuid()) return Fail(OwnedByOther(info.owner));
  return {};
}

Status CheckTrustedFolder(const std::string& path) {
  Result<std::optional<FileInfo>> entry = Lstat(path);
  if (!entry) return Fail(std::move(entry).error());
  if (!*entry) return Fail(Errorf("lstat {}: {}", path, ErrnoText(ENOENT)));
  FileInfo info = **entry;
  if (info.kind == FileKind::kSymlink) {
    if (!MineOrRoot(info.owner)) return Fail(OwnedByOther(info.owner, "a symbolic link "));
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(Errorf("stat {}: {}", path, ErrnoText(errno)));
    info = InfoOf(st);
  }
  if (info.kind != FileKind::kFolder) return Fail(Error("it is not a folder"));
  if (!MineOrRoot(info.owner)) return Fail(OwnedByOther(info.owner));
  if ((info.mode & S_IWOTH) != 0) {
    return Fail(Untrusted(fmt::format("it is writable by others (mode {:04o})", info.mode)));
  }
  if ((info.mode & S_IWGRP) != 0 && (info.owner != ::geteuid() || !PrivateGroup(info.group))) {
    return Fail(Untrusted(fmt::format(
        "it is writable by its group (gid {}), which is not this user's alone (mode {:04o})",
        info.group, info.mode)));
  }
  return {};
}

namespace {

// Opens `path` with `flags` and tells what the file system says of the file opened; the
// descriptor belongs to the caller. Errors read "open <path>: <reason>" or "stat <path>: ...".
Result<std::pair<int, FileInfo>> OpenAndStat(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, OpenFailure(errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("stat {}: {}", path, ErrnoText(err)));
  }
  return std::pair{fd, InfoOf(st)};
}

}  // namespace

Result<std::string> ReadTrustedFile(const std::string& path) {
  Result<std::optional<FileInfo>> entry = Lstat(path);
  if (!entry) return Fail(std::move(entry).error());
  if (!*entry) return Fail(Errorf("open {}: {}", path, ErrnoText(ENOENT)));
  const FileInfo& link = **entry;
  const bool through_link = link.kind == FileKind::kSymlink;
  if (through_link) {
    if (!MineOrRoot(link.owner)) return Fail(OwnedByOther(link.owner, "a symbolic link "));
  } else {
    if (Status st = CheckTrusted(link); !st) return Fail(std::move(st).error());
    if (link.kind != FileKind::kRegular) return Fail(NotRegular(path, link.kind));
  }
  // Not through a link that was not there a moment ago; not waiting on a FIFO that was.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (through_link ? 0 : O_NOFOLLOW);
  auto opened_file = OpenAndStat(path, flags);
  if (!opened_file) return Fail(std::move(opened_file).error());
  const auto [fd, opened] = *opened_file;
  Status trusted = CheckTrusted(opened);
  if (trusted && opened.kind != FileKind::kRegular) trusted = Fail(NotRegular(path, opened.kind));
  if (!trusted) {
    ::close(fd);
    return Fail(std::move(trusted).error());
  }
  Result<std::string> content = ReadAll(fd, path, SIZE_MAX - 1);
  ::close(fd);
  return content;
}

Result<FileContent> ReadRegularFile(const std::string& path, size_t limit) {
  Result<std::optional<FileInfo>> entry = Lstat(path);
  if (!entry) return Fail(std::move(entry).error());
  if (!*entry) return Fail(Errorf("open {}: {}", path, ErrnoText(ENOENT)));
  if ((*entry)->kind != FileKind::kRegular) return Fail(NotRegular(path, (*entry)->kind));
  auto opened_file = OpenAndStat(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened_file) return Fail(std::move(opened_file).error());
  const int fd = opened_file->first;
  FileContent out{{}, opened_file->second};
  if (out.info.kind != FileKind::kRegular) {
    ::close(fd);
    return Fail(NotRegular(path, out.info.kind));
  }
  Result<std::string> text = ReadAll(fd, path, limit);
  ::close(fd);
  if (!text) return Fail(std::move(text).error());
  out.text = std::move(*text);
  return out;
}

Result<FileInfo> WriteNewFile(const std::string& path, std::string_view content,
                              const NewFileOptions& options) {
  if (options.replace && IsFolder(path)) {
    return Fail(Errorf("open {}: {}", path, ErrnoText(EISDIR)));
  }
  // A name that is taken (planted or not) is passed over for another one.
  constexpr int kTries = 16;
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < kTries && fd < 0; ++i) {
    Result<std::string> name = TemporaryName(path);
    if (!name) return Fail(Errorf("open {}: {}", path, name.error().message()));
    tmp = std::move(*name);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(options.mode));
    if (fd < 0 && errno != EEXIST) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  }
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(EEXIST)));
  auto fail = [&](std::string_view step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Errorf("{} {}: {}", step, path, ErrnoText(err)));
  };
  if (options.exact_mode && ::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) {
    return fail("chmod", errno);
  }
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("stat", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (options.replace ? ::rename(tmp.c_str(), path.c_str()) : RenameNoReplace(tmp, path)) {
    const int err = errno;
    ::unlink(tmp.c_str());
    Error e = Errorf("rename {}: {}", path, ErrnoText(err));
    return Fail(err == EEXIST ? std::move(e).WithKind(std::string(kExists)) : std::move(e));
  }
  return InfoOf(st);
}

Result<bool> RemoveIfSame(const std::string& path, const FileInfo& file) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !InfoOf(st).SameFile(file)) return false;
  if (::unlink(path.c_str()) != 0) return Fail(Errorf("remove {}: {}", path, ErrnoText(errno)));
  return true;
}

Result<int> OpenAppend(const std::string& path, unsigned mode) {
  const int fd = ::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
      static_cast<mode_t>(mode));
  if (fd < 0) return Fail(Errorf("open {}: {}", path, OpenFailure(errno)));
  auto fail = [&](std::string reason) {
    ::close(fd);
    return Fail(Errorf("open {}: {}", path, reason));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("it is {}, not a regular file", DescribeKind(KindOf(st.st_mode))));
  }
  // A file that someone else made, or a second name of another file, would choose where the
  // records go.
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("it is owned by another user (uid {})", st.st_uid));
  }
  if (st.st_nlink != 1) return fail("it has other hard links");
  // Writes to the log wait for the disk as any write does.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(ErrnoText(errno));
  return fd;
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

namespace {

// A limit file's value: a number of bytes, or nothing for "max" (cgroup v2's "no limit") and for
// a file that is missing or unreadable. cgroup v1 writes "no limit" as a number near 2^63, which
// the comparison with the physical memory takes care of.
std::optional<uint64_t> ReadLimit(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return std::nullopt;
  uint64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  while (end > begin && (end[-1] == '\n' || end[-1] == ' ')) --end;
  auto [at, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// The lowest limit in `file` of the group `group` (a path like "/a/b") below `root` and of every
// group above it, up to `root` itself. A container that has no cgroup namespace sees the host's
// path for its group but has its own group mounted at `root`, so missing folders are skipped.
std::optional<uint64_t> LowestLimit(const std::string& root, std::string_view group,
                                    const char* file) {
  std::optional<uint64_t> lowest;
  std::string dir = root + std::string(group);
  while (dir.size() > root.size() && dir.back() == '/') dir.pop_back();
  for (;;) {
    if (auto v = ReadLimit(dir + "/" + file); v && (!lowest || *v < *lowest)) lowest = v;
    if (dir.size() <= root.size()) break;
    dir.resize(dir.rfind('/'));
    if (dir.size() < root.size()) dir = root;
  }
  return lowest;
}

}  // namespace

MemoryLimit ProcessMemoryLimit(std::string_view self_cgroup, const std::string& mount,
                               uint64_t physical_bytes) {
  MemoryLimit limit{physical_bytes, false};
  auto consider = [&](std::optional<uint64_t> v) {
    if (v && *v < limit.bytes) limit = {*v, true};
  };
  // Lines of "<hierarchy id>:<controllers>:<group path>": "0::<path>" for cgroup v2, and for v1
  // one line per hierarchy, the memory controller's among them.
  while (!self_cgroup.empty()) {
    const size_t eol = self_cgroup.find('\n');
    std::string_view line = self_cgroup.substr(0, eol);
    self_cgroup = eol == std::string_view::npos ? std::string_view{} : self_cgroup.substr(eol + 1);
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      consider(LowestLimit(mount, group, "memory.max"));
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") {
        consider(LowestLimit(mount + "/memory", group, "memory.limit_in_bytes"));
        break;
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return limit;
}

MemoryLimit ProcessMemoryLimit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const uint64_t physical = pages > 0 && page_size > 0
                                ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                : UINT64_MAX;
  Result<std::string> self = ReadFile("/proc/self/cgroup");
  return ProcessMemoryLimit(self ? *self : std::string(), "/sys/fs/cgroup", physical);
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

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"

// The operating-system services the program uses, kept in one place so that a port to another
// system changes this module only.
namespace velthorin::sys {

// The machine's host name, or nothing when the system gives none.
std::optional<std::string> Hostname();
// Absolute path of the running executable.
std::optional<std::string> ExecutablePath();
// The user's home folder.
std::optional<std::string> HomeDir();
// The current working folder.
std::optional<std::string> WorkingDir();
int ProcessId();
// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> Getenv(const char* name);

// The build target's names, spelled as the cloud service expects them: taken from the compiler's
// target, so that a build for another system or processor reports itself truly.
#if defined(__linux__)
inline constexpr const char* kOsName = "linux";
#elif defined(__APPLE__)
inline constexpr const char* kOsName = "darwin";
#elif defined(_WIN32)
inline constexpr const char* kOsName = "windows";
#elif defined(__FreeBSD__)
inline constexpr const char* kOsName = "freebsd";
#else
#error "unknown target operating system: add its name here"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kOsArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kOsArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kOsArch = "386";
#elif defined(__arm__)
inline constexpr const char* kOsArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr const char* kOsArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr const char* kOsArch = "ppc64le";
#elif defined(__s390x__)
inline constexpr const char* kOsArch = "s390x";
#else
#error "unknown target processor: add its name here"
#endif

// Fills `out` from the operating system's cryptographically secure random source.
Status SecureRandom(std::span<std::byte> out);

// True when something exists at `path` (of any kind).
bool Exists(const std::string& path);
// True only when the file system reports that nothing exists at `path` (following symbolic
// links); any other failure of the look-up, such as a denied permission, gives false.
bool NotExist(const std::string& path);

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// Creates the folder `path` with permission bits `mode` (subject to the umask), together with
// any missing parents; an existing folder is fine. Errors read "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, unsigned mode);

// Writes `content` to the file at `path`: created with permission bits `mode` (subject to the
// umask) when it does not exist, truncated otherwise; an existing file keeps its mode. Errors
// read "open <path>: <reason>" or "write <path>: <reason>".
Status WriteFile(const std::string& path, std::string_view content, unsigned mode);

// ---- Files that others could have planted or could change ----
//
// The program runs in folders that other local users may write (a shared CI workspace, /tmp).
// What it reads there must be something only its user or the administrator could have written,
// and what it writes there must never go through, or take the mode of, what someone else put in
// its way.

enum class FileKind {
  kRegular,
  kFolder,
  kSymlink,
  kFifo,
  kCharDevice,
  kBlockDevice,
  kSocket,
  kOther
};

// "a regular file", "a folder", "a symbolic link", "a FIFO", ...: for texts that say why an
// entry is refused.
std::string_view DescribeKind(FileKind kind);

// What the file system tells of one entry.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  unsigned mode = 0;   // the permission bits, with the set-id and sticky bits
  uint32_t owner = 0;  // the owning user's id
  uint64_t size = 0;   // in bytes
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t group = 0;  // the owning group's id

  // True when both describe the same file, whatever path led to each.
  bool SameFile(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The entry at `path` itself (a symbolic link is not followed), or nothing when there is none.
// Errors read "lstat <path>: <reason>".
Result<std::optional<FileInfo>> Lstat(const std::string& path);

// True when `path` leads to a folder (following symbolic links).
bool IsFolder(const std::string& path);

// The error kind of a refusal by the checks below, so that callers can tell it from a failure to
// read.
inline constexpr std::string_view kUntrusted = "untrusted";

// Whether the entry could have been written only by the user the process runs as or by the
// administrator: owned by one of them, and writable by neither group nor others. The error
// (kind kUntrusted) says why not: "it is owned by another user (uid 65534)", "it is writable by
// group or others (mode 0664)".
Status CheckTrusted(const FileInfo& info);

// Whether the entry belongs to the user the process runs as (the administrator's is not enough):
// the error (kind kUntrusted) names whose it is, "it is owned by another user (uid 65534)".
Status CheckOwn(const FileInfo& info);

// Whether the folder at `path` may hold files that the program writes: the folder (and a symbolic
// link that leads to it, whose own owner counts) owned by this user or the administrator, not
// writable by others, and writable by its group only when the folder is this user's and the group
// is this user's alone (a private group, as a umask of 002 expects; no other member, no other
// account's primary group). Errors have kind kUntrusted and say why ("it is writable by others
// (mode 0777)"), or "it is not a folder", or the look-up's failure.
Status CheckTrustedFolder(const std::string& path);

// The content of a file that configures the program, judged by the file actually opened: the
// entry at `path` and, when that is a symbolic link, the file it leads to must both pass
// CheckTrusted (kind kUntrusted otherwise); only a regular file is read, and a FIFO or device in
// its place is refused without waiting on it. Errors read like ReadFile's.
Result<std::string> ReadTrustedFile(const std::string& path);

// The content of the regular file at `path`, opened without following a symbolic link and
// without waiting on a FIFO or device, together with what the file system tells of the file
// read. At most `limit` bytes: a longer file is refused ("<path> is larger than <limit> bytes").
struct FileContent {
  std::string text;
  FileInfo info;
};
Result<FileContent> ReadRegularFile(const std::string& path, size_t limit);

// How WriteNewFile puts its file in place.
struct NewFileOptions {
  unsigned mode = 0600;     // of the new file; the umask applies unless exact_mode
  bool exact_mode = false;  // the bits exactly as given, whatever the umask
  // Replace whatever is at the path (not a folder); false: fail with kind kExists when anything
  // is there.
  bool replace = true;
};
inline constexpr std::string_view kExists = "exists";

// Writes `content` to `path` through a new file that only this call created (an exclusive
// create under a random name in the same folder, never through a symbolic link), then renames
// it to `path`. Whatever was at `path` never lends its mode, owner or links to the file, a
// symbolic link there is replaced rather than followed, and a reader sees the old content or the
// whole new one. Returns what the file system tells of the new file. Errors read "open <path>:
// <reason>", "write <path>: <reason>" or "rename <path>: <reason>"; nothing of a failed call is
// left behind.
Result<FileInfo> WriteNewFile(const std::string& path, std::string_view content,
                              const NewFileOptions& options);

// Removes `path` only while it still names `file`: not what took its place. Returns whether it
// removed it; errors read "remove <path>: <reason>".
Result<bool> RemoveIfSame(const std::string& path, const FileInfo& file);

// Opens a file for appending (a log), created with `mode` (the umask applies) when absent: never
// through a symbolic link, and only a regular file of this user with no other name (the open does
// not wait on a FIFO in its place). The descriptor belongs to the caller. Errors read "open
// <path>: <reason>".
Result<int> OpenAppend(const std::string& path, unsigned mode);

// Raises the soft limit of open descriptors to the hard limit: every proxied connection holds
// a socket, and the usual soft limit of 1024 would refuse connections long before the hard
// limit. Returns the soft limit now in force.
Result<uint64_t> RaiseOpenFileLimit();

// The memory this process may use: the lowest limit that its memory control groups set (cgroup
// v2 "memory.max", v1 "memory.limit_in_bytes"; its own group and every group above it, since
// each one's limit applies), or the machine's physical memory when no group sets a lower one.
struct MemoryLimit {
  uint64_t bytes = 0;
  bool from_cgroup = false;
};
MemoryLimit ProcessMemoryLimit();
// The same from the text of /proc/self/cgroup, the folder where the control groups are mounted
// (/sys/fs/cgroup) and the physical memory, for tests.
MemoryLimit ProcessMemoryLimit(std::string_view self_cgroup, const std::string& mount,
                               uint64_t physical_bytes);

// Sets the C library's allocator for a process that relays bulk data: fixed thresholds instead
// of the adaptive ones, and few arenas. Left adaptive, buffers of a few hundred KiB that gRPC and
// TLS allocate for each read are unmapped or trimmed when freed and faulted in again on the next
// read, a page fault per 4 KiB relayed; left at eight arenas per core, each keeps free memory of
// its own. Call it first thing in main, before any thread exists. When the threads of a burst of
// tasks end, the first of them returns what the allocator holds free (pkg/tasks).
void TuneAllocator();

// Runs at process exit, before the process ends (the logger registers its flush here).
void AddExitHook(std::function<void()> hook);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed. A process
// started with one of them closed would otherwise hand that number to the next file it opens
// (the log file), and the console's writes would land in that file. Call it before any file is
// opened. Fails only when /dev/null cannot be opened.
Status OpenStandardDescriptors();

// Ends the process: runs the exit hooks, flushes standard output and error, and exits without
// running static destructors, which would otherwise race with tasks that still run.
[[noreturn]] void Exit(int status);

}  // namespace velthorin::sys

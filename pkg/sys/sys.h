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

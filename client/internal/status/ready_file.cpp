#include "client/internal/status/ready_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/internal/status/metrics.h"
#include "pkg/net/net.h"
#include "pkg/sys/sys.h"

namespace velthorin::status {
namespace {

Error Invalid(const std::string& path, std::string_view cause) {
  return Errorf("invalid ready file {}: {}", Quote(path), cause);
}

std::string Folder(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

Status PrepareReadyFile(const std::string& path) {
  if (path.empty() || path.ends_with('/')) return Fail(Invalid(path, "not a file name"));
  struct stat st;
  const std::string folder = Folder(path);
  if (::stat(folder.c_str(), &st) != 0) {
    return Fail(Invalid(path, fmt::format("folder {}: {}", folder, net::ErrnoText(errno))));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Invalid(path, folder + " is not a folder"));
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(Invalid(path, "it is a folder"));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(
        Invalid(path, "cannot remove the file of an earlier run: " + net::ErrnoText(errno)));
  }
  return {};
}

Status WriteReadyFile(const std::string& path, const ReadyInfo& info) {
  const nlohmann::ordered_json body = {
      {"pid", info.pid},
      {"tunnel_name", info.tunnel_name},
      {"server", info.server},
      {"ready_at", Rfc3339(info.ready_at)},
  };
  const std::string text = body.dump() + "\n";
  // In the same folder, so that the rename is atomic; named by the pid, so that two clients that
  // were given the same path do not write into each other's temporary file.
  const std::string tmp = fmt::format("{}.{}.tmp", path, sys::ProcessId());
  net::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Fail(Errorf("write ready file {}: {}", tmp, net::ErrnoText(errno)));
  ::fchmod(fd.get(), 0644);  // whatever the umask
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Fail(Errorf("write ready file {}: {}", tmp, net::ErrnoText(err)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("write ready file {}: {}", path, net::ErrnoText(err)));
  }
  return {};
}

void RemoveReadyFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace velthorin::status

#include "client/internal/status/ready_file.h"

#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/internal/status/metrics.h"
#include "pkg/sys/sys.h"

namespace velthorin::status {
namespace {

// The one object that WriteReadyFile writes is well under this; a larger file is not a ready
// file, and is not read to find out.
constexpr size_t kReadyFileLimit = 4096;
// Readable by the scripts that wait for it, whatever the umask.
constexpr unsigned kReadyFileMode = 0644;

Error Invalid(const std::string& path, std::string_view cause) {
  return Errorf("invalid ready file {}: {}", Quote(path), cause);
}

std::string Folder(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// The files this process wrote, by path: the exit removes these and nothing that took their
// place.
std::mutex& WrittenMutex() {
  static auto* mu = new std::mutex();  // never destroyed: the exit hooks run without destructors
  return *mu;
}
std::map<std::string, sys::FileInfo>& Written() {  // guarded by WrittenMutex()
  static auto* written = new std::map<std::string, sys::FileInfo>();
  return *written;
}

// Whether `text` is what WriteReadyFile writes: one object with exactly its four keys.
bool IsReadyFileText(const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || j.size() != 4) return false;
  const auto is_string = [&](const char* key) { return j.contains(key) && j[key].is_string(); };
  return j.contains("pid") && j["pid"].is_number_integer() && is_string("tunnel_name") &&
         is_string("server") && is_string("ready_at");
}

}  // namespace

Status PrepareReadyFile(const std::string& path) {
  if (path.empty() || path.ends_with('/')) return Fail(Invalid(path, "not a file name"));
  const std::string folder = Folder(path);
  if (!sys::IsFolder(folder)) {
    Result<std::optional<sys::FileInfo>> f = sys::Lstat(folder);
    if (!f) return Fail(Invalid(path, f.error().message()));
    if (!*f)
      return Fail(Invalid(path, fmt::format("folder {}: no such file or directory", folder)));
    return Fail(Invalid(path, folder + " is not a folder"));
  }
  Result<std::optional<sys::FileInfo>> entry = sys::Lstat(path);
  if (!entry) return Fail(Invalid(path, entry.error().message()));
  if (!*entry) return {};
  const sys::FileInfo& found = **entry;
  // Only a ready file that a run of this user left is removed: whatever else is there, someone
  // put it there for a reason of their own (a device, a link to a file of the user, the ready
  // file of another user's tunnel).
  if (found.kind == sys::FileKind::kFolder) return Fail(Invalid(path, "it is a folder"));
  if (found.kind != sys::FileKind::kRegular) {
    return Fail(
        Invalid(path, fmt::format("it is {}, not a regular file", sys::DescribeKind(found.kind))));
  }
  if (Status own = sys::CheckOwn(found); !own) return Fail(Invalid(path, own.error().message()));
  constexpr std::string_view kNotOurs = "it is not a ready file of an earlier run";
  if (found.size > kReadyFileLimit) return Fail(Invalid(path, kNotOurs));
  Result<sys::FileContent> content = sys::ReadRegularFile(path, kReadyFileLimit);
  if (!content) return Fail(Invalid(path, "cannot read it: " + content.error().message()));
  if (!content->info.SameFile(found) || !IsReadyFileText(content->text)) {
    return Fail(Invalid(path, kNotOurs));
  }
  if (Result<bool> removed = sys::RemoveIfSame(path, content->info); !removed) {
    return Fail(
        Invalid(path, "cannot remove the file of an earlier run: " + removed.error().message()));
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
  // Held to the end, so that an exit meanwhile finds the file in place and known, or not there.
  std::lock_guard lock(WrittenMutex());
  // Start-up cleared the path; a file there now is replaced only when it is this run's own.
  bool ours = false;
  if (auto it = Written().find(path); it != Written().end()) {
    Result<std::optional<sys::FileInfo>> there = sys::Lstat(path);
    ours = there && *there && (*there)->SameFile(it->second);
  }
  Result<sys::FileInfo> written =
      sys::WriteNewFile(path, text, {.mode = kReadyFileMode, .exact_mode = true, .replace = ours});
  if (!written) {
    if (written.error().Is(sys::kExists)) {
      return Fail(Errorf("write ready file {}: something else is there now", path));
    }
    return Fail(Wrap("write ready file", std::move(written).error()));
  }
  Written()[path] = *written;
  return {};
}

void RemoveReadyFile(const std::string& path) {
  std::lock_guard lock(WrittenMutex());
  auto it = Written().find(path);
  if (it == Written().end()) return;
  (void)sys::RemoveIfSame(path, it->second);
  Written().erase(it);
}

}  // namespace velthorin::status

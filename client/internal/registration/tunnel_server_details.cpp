#include "client/internal/registration/tunnel_server_details.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "client/internal/registration/json_record.h"
#include "pkg/sys/sys.h"

namespace velthorin::registration {
namespace {

constexpr unsigned kCertsDirMode = 0700;
constexpr unsigned kCertFileMode = 0644;
constexpr unsigned kKeyFileMode = 0600;

using nlohmann::json;

// Cleans a path lexically, as the system's path rules do: repeated separators, "." elements and
// ".." elements that follow a name are removed; an empty result is ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return CleanPath(name);
  return CleanPath(dir + "/" + name);
}

// ExpiresAt as an instant; values beyond what the clock can hold are pinned to its ends rather
// than overflowing.
std::chrono::system_clock::time_point ExpiryTime(int64_t millis) {
  using std::chrono::system_clock;
  const auto max_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration::max()).count();
  const auto min_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::duration::min()).count();
  if (millis >= max_ms) return system_clock::time_point::max();
  if (millis <= min_ms) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::milliseconds(millis));
}

}  // namespace

Status CheckCertsDir(const std::string& certs_dir) {
  if (auto st = sys::CheckTrustedFolder(certs_dir); !st) {
    return Fail(Errorf("unsafe certs folder {}: {}", Quote(certs_dir), st.error().message()));
  }
  return {};
}

bool TunnelServerDetails::HasMTLSCertificates() const {
  return !ClientCertificate.empty() && !ClientPrivateKey.empty() && !CACertificate.empty();
}

CertificatePaths TunnelServerDetails::GetCertificatePaths(const std::string& certs_dir) const {
  return {JoinPath(certs_dir, Name + "-client.crt"), JoinPath(certs_dir, Name + "-client.key"),
          JoinPath(certs_dir, Name + "-ca.crt")};
}

Status TunnelServerDetails::SaveCertificates(const std::string& certs_dir,
                                             logging::Logger& logger) const {
  logger.Debug("Saving mTLS certificates",
               {logging::String("tunnel_name", Name), logging::String("certs_dir", certs_dir)});

  // The name comes from the service; the files must lie directly in the folder.
  if (Name.find_first_of("/\\") != std::string::npos) {
    return Fail(
        Errorf("invalid tunnel name {}: certificate file names must not contain a path "
               "separator",
               json(Name).dump(-1, ' ', false, json::error_handler_t::replace)));
  }

  if (certs_dir.empty()) {
    return Fail(
        Wrap("failed to create certs directory", Error("mkdir : no such file or directory")));
  }
  if (auto st = sys::MkdirAll(certs_dir, kCertsDirMode); !st) {
    return Fail(Wrap("failed to create certs directory", std::move(st).error()));
  }
  // Start-up judged it already when it existed; this covers a folder made since.
  if (auto st = CheckCertsDir(certs_dir); !st) return Fail(std::move(st).error());

  const struct {
    std::string name;
    const std::string& content;
    unsigned perm;
  } cert_files[] = {
      {Name + "-client.crt", ClientCertificate, kCertFileMode},
      {Name + "-client.key", ClientPrivateKey, kKeyFileMode},
      {Name + "-ca.crt", CACertificate, kCertFileMode},
  };
  for (const auto& file : cert_files) {
    const std::string path = JoinPath(certs_dir, file.name);
    // A new file renamed over the old one: an existing file, or a link, planted or left with
    // wider bits, never hands its mode or its target to the key.
    if (auto st = sys::WriteNewFile(path, file.content, {.mode = file.perm}); !st) {
      return Fail(Wrap(fmt::format("failed to save {}", file.name), std::move(st).error()));
    }
    logger.Debug("Saved certificate", {logging::String("path", path)});
  }

  logger.Debug("mTLS certificates saved successfully",
               {logging::String("serial", CertificateSerial),
                logging::Time("expires_at", ExpiryTime(ExpiresAt))});
  return {};
}

Result<TunnelServerDetails> ParseTunnelServerDetails(std::string_view text) {
  constexpr std::string_view kRecord = "TunnelServerDetails";
  auto j = ParseJsonObject(text, kRecord);
  if (!j) return Fail(std::move(j).error());
  TunnelServerDetails d;
  const std::pair<const char*, std::string*> strings[] = {
      {"name", &d.Name},
      {"address", &d.Address},
      {"clientCertificate", &d.ClientCertificate},
      {"clientPrivateKey", &d.ClientPrivateKey},
      {"caCertificate", &d.CACertificate},
      {"certificateSerial", &d.CertificateSerial},
  };
  for (const auto& [key, field] : strings) {
    if (auto st = TakeString(*j, kRecord, key, *field); !st) return Fail(std::move(st).error());
  }
  if (auto it = j->find("expiresAt"); it != j->end() && !it->is_null()) {
    // Only a JSON integer within 64 bits: a string, a fraction or an exponent is refused.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      d.ExpiresAt = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      d.ExpiresAt = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      const std::string shown =
          it->is_number() ? "number " + it->dump() : std::string(it->type_name());
      return Fail(
          Errorf("cannot decode a JSON {} into {}.expiresAt of type int64", shown, kRecord));
    }
  }
  return d;
}

}  // namespace velthorin::registration

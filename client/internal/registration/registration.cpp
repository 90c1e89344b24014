#include "client/internal/registration/registration.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/sys/sys.h"
#include "pkg/url/url.h"

namespace velthorin::registration {
namespace {

constexpr std::string_view kRegisterPath = "/api/v2/connect/register";
constexpr std::string_view kDeregisterPath = "/api/v2/connect/deregister/name/";
constexpr std::string_view kDefaultLocalServer = "localhost:8002";

constexpr unsigned kCertsDirMode = 0700;
constexpr unsigned kCertFileMode = 0644;
constexpr unsigned kKeyFileMode = 0600;

using nlohmann::json;

// The text of a JSON library error without its "[json.exception...] " tag.
std::string JsonErrorText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (const size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return std::string(what);
}

Result<json> ParseJsonObject(std::string_view text, std::string_view record) {
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception& e) {
    return Fail(Error(JsonErrorText(e)));
  }
  // A JSON null decodes to an empty record, as absent keys do.
  if (j.is_null()) return json::object();
  if (!j.is_object()) {
    return Fail(Errorf("cannot decode a JSON {} into {}", j.type_name(), record));
  }
  return j;
}

// Copies the string at `key` into `field`; absent or null leaves the field as it is.
Status TakeString(const json& j, std::string_view record, const char* key, std::string& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(
        Errorf("cannot decode a JSON {} into {}.{} of type string", it->type_name(), record, key));
  }
  field = it->get<std::string>();
  return {};
}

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

bool IsSuccessfulDeregistration(int status_code) {
  return status_code == 200 || status_code == 204;
}

}  // namespace

// ---- Records ----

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
    if (auto st = sys::WriteFile(path, file.content, file.perm); !st) {
      return Fail(Wrap(fmt::format("failed to save {}", file.name), std::move(st).error()));
    }
    logger.Debug("Saved certificate", {logging::String("path", path)});
  }

  logger.Debug("mTLS certificates saved successfully",
               {logging::String("serial", CertificateSerial),
                logging::Time("expires_at", ExpiryTime(ExpiresAt))});
  return {};
}

std::string ToJSON(const RegistrationRequest& request) {
  nlohmann::ordered_json j;
  j["name"] = request.Name;
  j["clientInfo"]["clientVersion"] = request.ClientInfo.Version;
  j["clientInfo"]["hostname"] = request.ClientInfo.Hostname;
  j["clientInfo"]["osName"] = request.ClientInfo.OsName;
  j["clientInfo"]["osArch"] = request.ClientInfo.OsArch;
  // Text that is not UTF-8 goes out with replacement characters rather than failing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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

Result<ErrorResponse> ParseErrorResponse(std::string_view text) {
  constexpr std::string_view kRecord = "ErrorResponse";
  auto j = ParseJsonObject(text, kRecord);
  if (!j) return Fail(std::move(j).error());
  ErrorResponse r;
  if (auto st = TakeString(*j, kRecord, "error", r.Error); !st) return Fail(std::move(st).error());
  return r;
}

// ---- Steps ----

TunnelServerDetails getLocalRegistration(const cli::Options& options) {
  TunnelServerDetails d;
  d.Name = options.TunnelName;
  d.Address =
      options.ServerAddress.empty() ? std::string(kDefaultLocalServer) : options.ServerAddress;
  return d;
}

RegistrationRequest buildRegistrationRequest(const config::Config& config,
                                             const cli::Options& options) {
  return RegistrationRequest{
      .Name = options.TunnelName,
      .ClientInfo = {.Version = config.Version,
                     .Hostname = config.ClientHostName,
                     .OsName = sys::kOsName,
                     .OsArch = sys::kOsArch},
  };
}

Error parseHTTPError(int status_code, std::string_view body) {
  if (auto r = ParseErrorResponse(body); r && !r->Error.empty()) {
    return Errorf("registration failed: {}", r->Error);
  }
  return Errorf("request failed with status {}: {}", status_code, body);
}

Result<std::string> buildDeregisterURL(const config::Config& config, const cli::Options& options) {
  // The name goes in as it is: the URL rules escape it when the URL is written out.
  const std::string joined = config.CloudURL + std::string(kDeregisterPath) + options.TunnelName;
  auto u = url::Parse(joined);
  if (!u) return Fail(std::move(u).error());
  auto query = u->Query();
  query["hostname"] = {config.ClientHostName};
  u->raw_query = url::Encode(query);
  return u->String();
}

Result<TunnelServerDetails> registerWithServer(const config::Config& config,
                                               const cli::Options& options, HTTPClient& client,
                                               logging::Logger& logger) {
  const RegistrationRequest request = buildRegistrationRequest(config, options);
  std::string body;
  try {
    body = ToJSON(request);
  } catch (const std::exception& e) {
    return Fail(Wrap("failed to marshal request", Error(JsonErrorText(e))));
  }

  auto target = url::Parse(config.CloudURL + std::string(kRegisterPath));
  if (!target) return Fail(Wrap("failed to create request", std::move(target).error()));

  HTTPRequest http{
      .method = "POST",
      .url = target->String(),
      .headers = {{"Content-Type", "application/json"},
                  {"Authorization", "Bearer " + options.AuthToken}},
      .body = std::move(body),
  };
  auto response = client.Do(http);
  if (!response) return Fail(Wrap("failed to send request", std::move(response).error()));
  if (response->body_error) {
    return Fail(Wrap("failed to read response", std::move(*response->body_error)));
  }

  if (response->status_code != 200)
    return Fail(parseHTTPError(response->status_code, response->body));

  auto details = ParseTunnelServerDetails(response->body);
  if (!details) return Fail(Wrap("failed to parse response", std::move(details).error()));
  logger.Info("Registration successful!");
  logger.Info(fmt::format("Server: {}", details->Address));
  logger.Debug("Security: mTLS enabled");
  return details;
}

// ---- Operations ----

Result<TunnelServerDetails> Register(const config::Config& config, const cli::Options& options,
                                     logging::Logger& logger, const HTTPClientSettings& http) {
  logger.Info(fmt::format("Registering tunnel \"{}\"...", options.TunnelName));

  if (options.LocalServer) {
    logger.Info("   Using local server mode");
    return getLocalRegistration(options);
  }

  auto client = createHTTPClient(options, logger, http);
  if (!client) return Fail(Wrap("failed to create HTTP client", std::move(client).error()));

  auto details = registerWithServer(config, options, **client, logger);
  if (!details) return Fail(std::move(details).error());

  if (!details->HasMTLSCertificates()) {
    return Fail("registration failed: server did not provide mTLS certificates");
  }
  // The connection works from the texts in memory, so a failed save does not fail the
  // registration.
  if (auto st = details->SaveCertificates(config.CertsDir, logger); !st) {
    logger.Warn("Failed to save mTLS certificates to disk", {logging::Err(st.error())});
  } else {
    logger.Debug("mTLS certificates saved to disk",
                 {logging::String("certs_dir", config.CertsDir)});
  }
  return details;
}

Status Deregister(const config::Config& config, const cli::Options& options,
                  logging::Logger& logger, const HTTPClientSettings& http) {
  logger.Info("Deregistering tunnel", {logging::String("tunnel_name", options.TunnelName)});
  if (options.LocalServer) return {};

  auto client = createHTTPClient(options, logger, http);
  if (!client) return Fail(Wrap("failed to create HTTP client", std::move(client).error()));

  auto target = buildDeregisterURL(config, options);
  if (!target) return Fail(Wrap("failed to build URL", std::move(target).error()));
  // The URL was just written out by the URL rules; parsing it again cannot fail, but a request
  // is only ever built from a parsed URL.
  auto parsed = url::Parse(*target);
  if (!parsed) return Fail(Wrap("failed to create request", std::move(parsed).error()));

  HTTPRequest http_request{
      .method = "DELETE",
      .url = *target,
      .headers = {{"Authorization", "Bearer " + options.AuthToken}},
      .body = std::nullopt,
  };
  // The body is not read; a failure while it streams in does not change the answer.
  auto response = (*client)->Do(http_request, /*read_body=*/false);
  if (!response) return Fail(Wrap("failed to send request", std::move(response).error()));

  if (!IsSuccessfulDeregistration(response->status_code)) {
    return Fail(Errorf("deregistration failed with status: {}", response->status));
  }
  logger.Info("Tunnel deregistered successfully");
  return {};
}

}  // namespace velthorin::registration

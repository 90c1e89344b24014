#include "client/internal/registration/registration.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "client/internal/registration/json_record.h"
#include "pkg/sys/sys.h"
#include "pkg/url/url.h"

namespace velthorin::registration {
namespace {

constexpr std::string_view kRegisterPath = "/api/v2/connect/register";
constexpr std::string_view kDeregisterPath = "/api/v2/connect/deregister/name/";
constexpr std::string_view kDefaultLocalServer = "localhost:8002";

using nlohmann::json;

bool IsSuccessfulDeregistration(int status_code) {
  return status_code == 200 || status_code == 204;
}

// Whether a text could carry a private key: PEM armour of any kind of private key, or a field
// named for one (the registration answer's "clientPrivateKey", a hand-written "private_key").
bool CarriesPrivateKey(std::string_view text) {
  if (text.find("PRIVATE KEY") != std::string_view::npos) return true;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("privatekey") != std::string::npos ||
         lower.find("private_key") != std::string::npos;
}

}  // namespace

// ---- Records ----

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
  // A failed call's body is quoted so that the user sees the service's explanation. One that may
  // carry a private key (a registration answered with 201, say) is only described: the error
  // reaches the console and the log file.
  if (auto r = ParseErrorResponse(body); r && !r->Error.empty() && !CarriesPrivateKey(r->Error)) {
    return Errorf("registration failed: {}", r->Error);
  }
  if (CarriesPrivateKey(body)) {
    return Errorf(
        "request failed with status {}: (a body of {} bytes that carries a private key, not "
        "shown)",
        status_code, body.size());
  }
  return Errorf("request failed with status {}: {}", status_code, body);
}

Result<std::string> buildDeregisterURL(const config::Config& config, const cli::Options& options) {
  // The name goes in escaped as one path segment, so that the service reads back exactly the
  // registered name: inserted as it is, a "?" or "#" in it would end the path and deregister
  // another tunnel, and a "%" would be read as an escape. A name without such characters goes out
  // as the URL rules would write it anyway.
  const std::string joined =
      config.CloudURL + std::string(kDeregisterPath) + url::PathSegmentEscape(options.TunnelName);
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

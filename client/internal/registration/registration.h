#pragma once

#include <string>
#include <string_view>

#include "client/internal/cli/options.h"
#include "client/internal/config/config.h"
#include "client/internal/registration/http_client.h"
#include "client/internal/registration/tunnel_server_details.h"
#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"

// Registration of the tunnel with the cloud service, and the store of the certificates it hands
// out.
namespace velthorin::registration {

// Description of this client, sent with the registration.
struct ClientInfo {
  std::string Version;   // "clientVersion"
  std::string Hostname;  // "hostname"
  std::string OsName;    // "osName"
  std::string OsArch;    // "osArch"
};

// The body of the register call.
struct RegistrationRequest {
  std::string Name;                                // "name"
  velthorin::registration::ClientInfo ClientInfo;  // "clientInfo"
};

// The body of a failed call.
struct ErrorResponse {
  std::string Error;  // "error"
};

// JSON: written compactly with keys in the order above; read ignoring unknown keys, with absent
// or null keys leaving a field empty.
std::string ToJSON(const RegistrationRequest& request);
Result<ErrorResponse> ParseErrorResponse(std::string_view json);

// Registers the tunnel `options.TunnelName` and stores its certificates; in local-server mode
// builds the result locally without any request.
Result<TunnelServerDetails> Register(const config::Config& config, const cli::Options& options,
                                     logging::Logger& logger, const HTTPClientSettings& http = {});
// Withdraws the tunnel; nothing is sent in local-server mode.
Status Deregister(const config::Config& config, const cli::Options& options,
                  logging::Logger& logger, const HTTPClientSettings& http = {});

// The steps, exposed for tests.
TunnelServerDetails getLocalRegistration(const cli::Options& options);
RegistrationRequest buildRegistrationRequest(const config::Config& config,
                                             const cli::Options& options);
Result<TunnelServerDetails> registerWithServer(const config::Config& config,
                                               const cli::Options& options, HTTPClient& client,
                                               logging::Logger& logger);
Error parseHTTPError(int status_code, std::string_view body);
Result<std::string> buildDeregisterURL(const config::Config& config, const cli::Options& options);

}  // namespace velthorin::registration

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/internal/cli/options.h"
#include "client/internal/config/config.h"
#include "client/internal/registration/http_client.h"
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

// Paths of the three certificate files, in the order they are written.
struct CertificatePaths {
  std::string Certificate;
  std::string Key;
  std::string CA;
};

// The registration result: where the tunnel server is and the credentials for it. Made once and
// never changed.
struct TunnelServerDetails {
  std::string Name;               // "name": only the prefix of the certificate file names
  std::string Address;            // "address": host:port of the tunnel server
  std::string ClientCertificate;  // "clientCertificate": PEM, own certificate first
  std::string ClientPrivateKey;   // "clientPrivateKey": PEM
  std::string CACertificate;      // "caCertificate": PEM
  std::string CertificateSerial;  // "certificateSerial": opaque, only logged
  int64_t ExpiresAt = 0;          // "expiresAt": milliseconds since the Unix epoch, only logged

  // True when all three PEM texts are present.
  bool HasMTLSCertificates() const;
  // Writes the three files into `certs_dir` (created 0700 when missing): the certificate and the
  // CA 0644, the key 0600; an existing file is overwritten and keeps its mode. A `Name` holding a
  // path separator is refused before anything is written.
  Status SaveCertificates(const std::string& certs_dir, logging::Logger& logger) const;
  // The paths SaveCertificates writes; touches no file.
  CertificatePaths GetCertificatePaths(const std::string& certs_dir) const;
};

// The body of a failed call.
struct ErrorResponse {
  std::string Error;  // "error"
};

// JSON: written compactly with keys in the order above; read ignoring unknown keys, with absent
// or null keys leaving a field empty, and `expiresAt` only as a JSON integer.
std::string ToJSON(const RegistrationRequest& request);
Result<TunnelServerDetails> ParseTunnelServerDetails(std::string_view json);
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

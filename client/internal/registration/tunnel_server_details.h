#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"

// What a registration hands back: where the tunnel server is and the credentials for it, read
// from the service's JSON answer and stored as certificate files.
namespace velthorin::registration {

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
  // Writes the three files into `certs_dir` (created 0700 when missing, and refused as
  // CheckCertsDir says): the certificate and the CA 0644, the key 0600, each through a new file
  // that replaces the old one, so an existing file's mode, owner or link never carries over. A
  // `Name` holding a path separator is refused before anything is written.
  Status SaveCertificates(const std::string& certs_dir, logging::Logger& logger) const;
  // The paths SaveCertificates writes; touches no file.
  CertificatePaths GetCertificatePaths(const std::string& certs_dir) const;
};

// Whether the certificates folder may hold the private key: a folder that another user owns, or
// that others may write, could hand it to them. Errors read "unsafe certs folder \"<folder>\":
// <why>".
Status CheckCertsDir(const std::string& certs_dir);

// Reads the service's answer: unknown keys are ignored, absent or null keys leave a field empty,
// and `expiresAt` is taken only as a JSON integer.
Result<TunnelServerDetails> ParseTunnelServerDetails(std::string_view json);

}  // namespace velthorin::registration

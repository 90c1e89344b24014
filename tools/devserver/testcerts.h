#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/errors/result.h"

// Certificates made on the spot: a CA, server certificates for local addresses and client
// certificates, as PEM text. Tests use them for real TLS without committed key material, and the
// development server uses the same code to issue the certificates of a registration.
namespace velthorin::devserver {

// A certificate with its private key, both PEM. The key is PKCS#8 ("BEGIN PRIVATE KEY").
struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

enum class KeyType { kEcP256, kRsa2048 };

enum class CertUsage { kCa, kServer, kClient };

struct CertSpec {
  std::string common_name;
  CertUsage usage = CertUsage::kServer;
  // Subject alternative names; servers are checked against these, not the common name.
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  KeyType key_type = KeyType::kEcP256;
  // Validity window relative to now: an already expired certificate has a negative
  // not_after_offset.
  std::chrono::seconds not_before_offset = std::chrono::hours(-1);
  std::chrono::seconds not_after_offset = std::chrono::hours(24 * 365);
};

// A self-signed CA certificate (basicConstraints CA:TRUE, keyCertSign).
Result<CertKey> NewCa(const std::string& common_name, KeyType key_type = KeyType::kEcP256);

// A certificate signed by `ca` as `want` describes.
Result<CertKey> Issue(const CertKey& ca, const CertSpec& want);

// A server certificate for localhost, 127.0.0.1 and ::1.
Result<CertKey> IssueLocalhostServer(const CertKey& ca);

// A client certificate (clientAuth) with the given common name.
Result<CertKey> IssueClient(const CertKey& ca, const std::string& common_name);

}  // namespace velthorin::devserver

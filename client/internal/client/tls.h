#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/internal/registration/tunnel_server_details.h"
#include "pkg/errors/result.h"

// The mutual-TLS client configuration of the tunnel connection, built from the registration
// result held in memory.
namespace velthorin::client {

// What the tunnel connection's TLS needs, as PEM text ready for gRPC's SSL credentials.
// Verification is always on; the connection requires TLS 1.2 at least.
struct MTLSConfig {
  // The client's certificate first, then any intermediates, as received (blocks of other types
  // left out).
  std::string cert_chain_pem;
  // The private key that matches the first certificate, as PKCS #8.
  std::string private_key_pem;
  // Exactly the certificates of the CA text: the only trusted roots.
  std::string root_certs_pem;
  // Sent in the server-name extension and checked against the tunnel server's certificate.
  std::string server_name;
};

// Builds the configuration from the certificate texts of `details`. Fails with "failed to load
// client certificate: ..." when the certificate and key do not form a usable pair, and with
// "failed to parse CA certificate: ..." when the CA text yields no certificate. The client
// certificate's validity window is left to the tunnel server: this machine's clock may be off.
Result<MTLSConfig> loadMTLSConfig(const registration::TunnelServerDetails& details);

// The validity window that the client certificate itself states.
struct CertificateValidity {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};
// Of the first certificate in `details.ClientCertificate`.
Result<CertificateValidity> ClientCertificateValidity(
    const registration::TunnelServerDetails& details);

// The host part of `details.Address` without IPv6 brackets, or the whole address when it does
// not split into host and port (net::SplitHostPort).
std::string getServerName(const registration::TunnelServerDetails& details);

}  // namespace velthorin::client

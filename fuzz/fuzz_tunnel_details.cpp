// Feeds arbitrary registration answers to the reader of the tunnel server's details and their
// certificate texts to the TLS set-up. The first input byte picks the form of the rest: even, the
// JSON answer as the service sends it; odd, the three PEM texts themselves (client certificate,
// key, CA), separated by NUL bytes, so that the PEM reading is reached without JSON escaping.
// A parsed answer must read back the same when written out again, and a TLS configuration is
// only ever built from a certificate, a key and at least one CA certificate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/internal/client/tls.h"
#include "client/internal/registration/tunnel_server_details.h"

namespace {

namespace registration = velthorin::registration;

// Longer than any error of the reader: four steps of a path of 64-character keys, and the text.
constexpr size_t kMaxErrorText = 512;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const registration::TunnelServerDetails& a, const registration::TunnelServerDetails& b) {
  return a.Name == b.Name && a.Address == b.Address && a.ClientCertificate == b.ClientCertificate &&
         a.ClientPrivateKey == b.ClientPrivateKey && a.CACertificate == b.CACertificate &&
         a.CertificateSerial == b.CertificateSerial && a.ExpiresAt == b.ExpiresAt;
}

std::string_view NextPart(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  const std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

void CheckTls(const registration::TunnelServerDetails& details) {
  auto config = velthorin::client::loadMTLSConfig(details);
  if (!config) {
    const std::string& m = config.error().message();
    Check(m.starts_with("failed to load client certificate: ") ||
          m.starts_with("failed to parse CA certificate: "));
    return;
  }
  Check(config->cert_chain_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  Check(config->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  Check(config->root_certs_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  if (bytes[0] % 2 == 1) {
    registration::TunnelServerDetails details;
    details.Address = "tunnel.example:443";
    details.ClientCertificate = NextPart(rest);
    details.ClientPrivateKey = NextPart(rest);
    details.CACertificate = NextPart(rest);
    CheckTls(details);
    return 0;
  }

  auto details = registration::ParseTunnelServerDetails(rest);
  if (!details) {
    // The answer carries the private key: an error says where it broke and quotes none of it,
    // so its length does not grow with the input.
    const std::string& m = details.error().message();
    Check(m.starts_with("invalid JSON at byte ") || m.starts_with("cannot decode a JSON "));
    Check(m.size() <= kMaxErrorText);
    return 0;
  }
  // Every string the reader accepted is valid UTF-8, so it can be written out again.
  const nlohmann::json written = {{"name", details->Name},
                                  {"address", details->Address},
                                  {"clientCertificate", details->ClientCertificate},
                                  {"clientPrivateKey", details->ClientPrivateKey},
                                  {"caCertificate", details->CACertificate},
                                  {"certificateSerial", details->CertificateSerial},
                                  {"expiresAt", details->ExpiresAt}};
  auto again = registration::ParseTunnelServerDetails(written.dump());
  Check(again.has_value() && Same(*details, *again));
  CheckTls(*details);
  return 0;
}

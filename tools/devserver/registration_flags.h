#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"
#include "tools/devserver/registration_api.h"
#include "tools/devserver/testcerts.h"

// The development server's command-line switches for its registration API, and its start-up:
// the API issues client certificates from the same CA that the tunnel service trusts, so a
// tunnel client that registers here can connect there.
namespace velthorin::devserver {

struct RegistrationSwitches {
  int rest_port = -1;  // -1: the registration API is off; 0: any free port
  std::string api_key;
  std::string tunnel_address;  // empty: "localhost:<gRPC port>"
  // The CA that issues client certificates; made on the spot when not given.
  std::string ca_cert_file;
  std::string ca_key_file;
  // Where to write the CA certificate, for clients to trust (SSL_CERT_FILE).
  std::string ca_out_file;
  RegistrationBehaviour behaviour;
};

// One command-line option: the same shape as the server's own option rows.
struct RegistrationFlag {
  std::string name;
  std::string value_name;  // empty for a switch
  std::string help;
  std::function<Status(const std::string& value)> set;
};
std::vector<RegistrationFlag> RegistrationFlagTable(RegistrationSwitches& switches);

// Runs before the tunnel service starts. With the API off it does nothing and returns an empty
// CA. Otherwise it loads or makes the CA; when the tunnel service has no TLS configuration yet,
// gives it a localhost certificate from that CA and makes it require client certificates from
// it; and writes the CA certificate to `ca_out_file`. A tunnel service with TLS files of its own
// needs the CA that signs its clients (--ca-cert, --ca-key).
Result<CertKey> PrepareRegistration(const RegistrationSwitches& switches, std::string* tls_cert_pem,
                                    std::string* tls_key_pem, std::string* tls_client_ca_pem);

// Starts the API once the tunnel service listens; nullptr when the API is off.
Result<std::unique_ptr<RegistrationAPI>> StartRegistration(const RegistrationSwitches& switches,
                                                           const CertKey& ca,
                                                           const std::string& host, int grpc_port,
                                                           logging::LoggerPtr logger);

}  // namespace velthorin::devserver

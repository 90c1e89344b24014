/*
 * Maps the registration API's command-line options onto a RegistrationSwitches struct and turns
 * those switches into a running API. The rows' setters parse each value straight into fields of
 * the caller's struct, so that struct must outlive the table. PrepareRegistration runs first,
 * because it may fill in the tunnel service's TLS strings. StartRegistration later takes the CA it
 * returned, and both do nothing while rest_port is below zero.
 */
#include "tools/devserver/registration_flags.h"

#include <fmt/format.h>

#include <charconv>

#include "pkg/sys/sys.h"
#include "tools/devserver/flags.h"

namespace velthorin::devserver {
namespace {

// Succeeds only when from_chars consumes all of the text and the value lies in [min, max]. For
// example, "2O0" stops at the letter, "" parses nothing, and "65536" against a max of 65535 is out
// of range.
Result<int> ParseInt(const std::string& text, int min, int max) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return Fail(Errorf("{} is not a number from {} to {}", text, min, max));
  }
  return value;
}

// The field is written only after a successful parse, so a bad value leaves it as it was.
std::function<Status(const std::string&)> IntInto(int* out, int min, int max) {
  return [out, min, max](const std::string& v) -> Status {
    auto n = ParseInt(v, min, max);
    if (!n) return Fail(n.error());
    *out = *n;
    return {};
  };
}

// Copies any text, the empty string included, without checks.
std::function<Status(const std::string&)> TextInto(std::string* out) {
  return [out](const std::string& v) -> Status {
    *out = v;
    return {};
  };
}

}  // namespace

std::vector<RegistrationFlag> RegistrationFlagTable(RegistrationSwitches& s) {
  return {
      {"rest-port", "N", "registration API (HTTPS) port (0: any free port; default -1: off)",
       IntInto(&s.rest_port, -1, 65535)},
      {"api-key", "KEY",
       "bearer key that registration calls must present (required with --rest-port)",
       TextInto(&s.api_key)},
      {"tunnel-address", "HOST:PORT",
       "tunnel server address given to registered clients (default localhost:<grpc port>)",
       TextInto(&s.tunnel_address)},
      {"ca-cert", "FILE",
       "CA certificate (PEM) that issues client certificates (default: a new CA)",
       TextInto(&s.ca_cert_file)},
      {"ca-key", "FILE", "private key (PEM) of --ca-cert", TextInto(&s.ca_key_file)},
      {"ca-out", "FILE", "write the CA certificate (PEM) here, for clients to trust",
       TextInto(&s.ca_out_file)},
      {"register-status", "N", "answer registrations with this status (test switch; default 200)",
       IntInto(&s.behaviour.register_status, 100, 599)},
      {"register-body", "TEXT", "body of a --register-status answer other than 200 (test switch)",
       TextInto(&s.behaviour.register_body)},
      {"register-status-after", "N",
       "answer the first N registrations with 200 before --register-status applies (test switch)",
       IntInto(&s.behaviour.register_status_after, 0, 1'000'000)},
      {"client-cert-validity", "DURATION",
       "validity of the client certificates that registrations issue, at least 1s (default "
       "8760h)",
       [&s](const std::string& v) -> Status {
         // Values under one second fail, and the rest are truncated to whole seconds: "1500ms" is
         // stored as 1s and "500ms" is refused.
         auto d = ParseDurationFlag(v);
         if (!d) return Fail(d.error());
         if (*d < std::chrono::seconds(1)) return Fail(Errorf("{} is shorter than 1s", v));
         s.behaviour.client_cert_validity = std::chrono::duration_cast<std::chrono::seconds>(*d);
         return {};
       }},
      {"omit-certificates", "", "answer registrations without certificates (test switch)",
       [&s](const std::string&) -> Status {
         // The value text is ignored; this field can only ever become true.
         s.behaviour.omit_certificates = true;
         return {};
       }},
      {"deregister-status", "N",
       "answer deregistrations with this status (test switch; default 200)",
       IntInto(&s.behaviour.deregister_status, 100, 599)},
  };
}

Result<CertKey> PrepareRegistration(const RegistrationSwitches& s, std::string* tls_cert_pem,
                                    std::string* tls_key_pem, std::string* tls_client_ca_pem) {
  // With the API off this returns an empty CertKey and leaves the three TLS strings untouched.
  if (s.rest_port < 0) return CertKey{};
  if (s.api_key.empty()) return Fail("--rest-port needs --api-key");
  // Giving one of the pair without the other fails; both or neither pass.
  if (s.ca_cert_file.empty() != s.ca_key_file.empty()) {
    return Fail("--ca-cert and --ca-key go together");
  }
  // A non-empty server certificate means the tunnel service has TLS files of its own, and its
  // client CA is kept. The CA that signs registered clients must then come from files.
  const bool own_tls = !tls_cert_pem->empty();
  if (own_tls && s.ca_cert_file.empty()) {
    return Fail(
        "with TLS files of its own, the registration API needs the CA of --client-ca "
        "(--ca-cert and --ca-key)");
  }

  CertKey ca;
  if (!s.ca_cert_file.empty()) {
    auto cert = sys::ReadFile(s.ca_cert_file);
    if (!cert) return Fail(std::move(cert).error());
    auto key = sys::ReadFile(s.ca_key_file);
    if (!key) return Fail(std::move(key).error());
    ca = {std::move(*cert), std::move(*key)};
  } else {
    auto made = NewCa("Velthorin development CA");
    if (!made) return Fail(Wrap("failed to make a CA", std::move(made).error()));
    ca = std::move(*made);
  }

  // Gives the tunnel service a localhost certificate from this CA and makes the same CA its client
  // CA. Client certificates issued by the API then pass that service's verification.
  if (!own_tls) {
    auto server = IssueLocalhostServer(ca);
    if (!server)
      return Fail(
          Wrap("failed to issue the tunnel server's certificate", std::move(server).error()));
    *tls_cert_pem = server->cert_pem;
    *tls_key_pem = server->key_pem;
    *tls_client_ca_pem = ca.cert_pem;
  }
  // A failed write fails the whole call, although the TLS strings may already have been changed
  // above.
  if (!s.ca_out_file.empty()) {
    if (auto st = sys::WriteFile(s.ca_out_file, ca.cert_pem, 0644); !st) {
      return Fail(std::move(st).error());
    }
  }
  return ca;
}

Result<std::unique_ptr<RegistrationAPI>> StartRegistration(const RegistrationSwitches& s,
                                                           const CertKey& ca,
                                                           const std::string& host, int grpc_port,
                                                           logging::LoggerPtr logger) {
  if (s.rest_port < 0) return std::unique_ptr<RegistrationAPI>();
  RegistrationAPIOptions o;
  o.host = host;
  o.port = s.rest_port;
  o.api_key = s.api_key;
  // With no tunnel_address set, a grpc_port of 7443 gives "localhost:7443", as the test expects.
  o.tunnel_address =
      s.tunnel_address.empty() ? fmt::format("localhost:{}", grpc_port) : s.tunnel_address;
  o.ca = ca;
  o.behaviour = s.behaviour;
  o.logger = std::move(logger);
  return RegistrationAPI::Start(std::move(o));
}

}  // namespace velthorin::devserver

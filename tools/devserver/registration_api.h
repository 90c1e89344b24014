#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/observability/logging/logger.h"
#include "tools/devserver/testcerts.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

// The development server's stand-in for the cloud registration service: the register and
// deregister calls over HTTPS, issuing a client certificate per registration from a CA.
namespace velthorin::devserver {

// A year, as a cloud service might issue them.
inline constexpr std::chrono::seconds kDefaultClientCertValidity = std::chrono::hours(24 * 365);

// How the service answers; tests change it while the server runs.
struct RegistrationBehaviour {
  // Status of the register call after a valid key; anything but 200 is answered with
  // `register_body` (an ErrorResponse, an HTML page, nothing).
  int register_status = 200;
  std::string register_body;
  // The first this many register calls with a valid key are answered 200 whatever
  // `register_status` says: a service that registers a tunnel and then refuses to renew it.
  int register_status_after = 0;
  // How long an issued client certificate is valid; short ones let a test watch the client
  // renew its certificate, or see it expire.
  std::chrono::seconds client_cert_validity = kDefaultClientCertValidity;
  // A 200 whose record lacks the three PEM texts.
  bool omit_certificates = false;
  // Overrides the "name" of the answer (the service may return another name than was asked).
  std::optional<std::string> answer_name;
  // Status of the deregister call after a valid key: 200, 204, or a failure such as 202.
  int deregister_status = 200;
};

struct RegistrationAPIOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // The bearer key that callers must present.
  std::string api_key;
  // What "address" the service answers: the tunnel server's host:port.
  std::string tunnel_address;
  // Signs the client certificates, and the REST server's own certificate unless
  // `server_cert` is given; a fresh CA is made when empty.
  CertKey ca;
  // The REST server's certificate; issued from `ca` for localhost when empty.
  CertKey server_cert;
  RegistrationBehaviour behaviour;
  logging::LoggerPtr logger;
};

// One call as the service received it, for tests.
struct RecordedCall {
  std::string method;
  std::string target;                   // as sent on the request line
  std::string path;                     // decoded
  std::string name;                     // decoded tunnel name of a deregister call
  std::optional<std::string> hostname;  // the "hostname" query parameter
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& key) const;  // first value, case-insensitive; or ""
};

class RegistrationAPI {
 public:
  static Result<std::unique_ptr<RegistrationAPI>> Start(RegistrationAPIOptions options);
  ~RegistrationAPI();

  int port() const { return port_; }
  // "https://localhost:<port>"
  std::string url() const;
  // The CA that issued the client certificates (and, by default, the server's certificate).
  const CertKey& ca() const { return options_.ca; }

  void SetBehaviour(const RegistrationBehaviour& behaviour);
  std::vector<RecordedCall> Calls() const;

  void Stop();

 private:
  explicit RegistrationAPI(RegistrationAPIOptions options);
  void Register(const httplib::Request& req, httplib::Response& res);
  void Deregister(const httplib::Request& req, httplib::Response& res);
  // Answers 401 and returns false unless the request carries the bearer key.
  bool Authorised(const httplib::Request& req, httplib::Response& res);
  void Record(const httplib::Request& req, std::string name);

  RegistrationAPIOptions options_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  RegistrationBehaviour behaviour_;  // guarded by mu_
  std::vector<RecordedCall> calls_;  // guarded by mu_
  int registrations_ = 0;            // guarded by mu_: register calls with a valid key
};

}  // namespace velthorin::devserver

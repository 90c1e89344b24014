/*
 * Serves the register and deregister calls over HTTPS with httplib, on a thread of its own, and
 * issues client certificates from a CA. Start fills in a missing logger, CA and server
 * certificate, binds a port and starts the accept loop. Each handler first records the request,
 * then checks the bearer key, then reads a copy of the behaviour under mu_. Register parses the
 * JSON body, issues a certificate and answers an ordered JSON record whose serial and expiry
 * DescribeCertificate reads back from the PEM. The handlers capture a raw `this`, so Stop, which
 * the destructor also runs, has to end the accept loop before the object is freed.
 */
#include "tools/devserver/registration_api.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

namespace velthorin::devserver {
namespace {

constexpr const char* kRegisterPath = "/api/v2/connect/register";
// The capture group takes the rest of the path as the tunnel name, and Deregister reads it from
// req.matches[1]; the tests show that an escape such as %20 arrives decoded.
constexpr const char* kDeregisterPattern = R"(/api/v2/connect/deregister/name/(.*))";

using ordered_json = nlohmann::ordered_json;

struct IssuedInfo {
  std::string serial;  // hex with colons, as certificate tools show it
  int64_t not_after_ms = 0;
};

// Parses the PEM again, not the issuer's own objects, so the reported serial and expiry are
// exactly what a client finds in the certificate it receives.
Result<IssuedInfo> DescribeCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return Fail("cannot read the issued certificate");
  IssuedInfo info;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), BN_free);
  // If the serial cannot become a BIGNUM or hex text, `serial` stays empty and the call still
  // succeeds.
  if (char* hex = bn ? BN_bn2hex(bn.get()) : nullptr) {
    std::string h = hex;
    OPENSSL_free(hex);
    // Pads to whole bytes and pairs the digits, so BN_bn2hex's "1A2B3" becomes "01A2B3" and then
    // "01:a2:b3".
    if (h.size() % 2 != 0) h = "0" + h;
    for (size_t i = 0; i < h.size(); i += 2) {
      if (i > 0) info.serial += ':';
      info.serial += static_cast<char>(std::tolower(static_cast<unsigned char>(h[i])));
      info.serial += static_cast<char>(std::tolower(static_cast<unsigned char>(h[i + 1])));
    }
  }
  struct tm tm {};
  // timegm reads the broken-down time as UTC, and certificate times have whole seconds, so the
  // result is a multiple of 1000; if conversion fails, not_after_ms stays 0.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) == 1) {
    info.not_after_ms = static_cast<int64_t>(timegm(&tm)) * 1000;
  }
  return info;
}

// Installs the server certificate and key into httplib's SSL context and sets TLS 1.2 as the
// minimum; any parse or install failure returns false, which makes the server invalid.
bool LoadPem(SSL_CTX& ctx, const CertKey& ck) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(ck.cert_pem.data(), int(ck.cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(ck.key_pem.data(), int(ck.key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The context takes its own references, so the unique_ptrs can free their copies when this
  // returns.
  return cert && key && SSL_CTX_use_certificate(&ctx, cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1 &&
         SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// A linear scan that lowercases both sides and returns the first match, so repeated headers yield
// their earliest value.
std::string RecordedCall::Header(const std::string& key) const {
  const std::string want = Lower(key);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

RegistrationAPI::RegistrationAPI(RegistrationAPIOptions options)
    : options_(std::move(options)), behaviour_(options_.behaviour) {}

RegistrationAPI::~RegistrationAPI() { Stop(); }

// Empty fields are filled before construction: the CA is made first, because the default server
// certificate is issued from it.
Result<std::unique_ptr<RegistrationAPI>> RegistrationAPI::Start(RegistrationAPIOptions options) {
  if (!options.logger) options.logger = logging::NewNopLogger();
  if (options.ca.cert_pem.empty()) {
    auto ca = NewCa("Velthorin development registration CA");
    if (!ca) return Fail(Wrap("failed to make the CA", std::move(ca).error()));
    options.ca = std::move(*ca);
  }
  if (options.server_cert.cert_pem.empty()) {
    auto cert = IssueLocalhostServer(options.ca);
    if (!cert) return Fail(Wrap("failed to issue the server certificate", std::move(cert).error()));
    options.server_cert = std::move(*cert);
  }

  // `self` stays valid inside the handlers only while `api` lives; on every early Fail below,
  // `api` is destroyed and its destructor runs Stop.
  std::unique_ptr<RegistrationAPI> api(new RegistrationAPI(std::move(options)));
  RegistrationAPI* self = api.get();
  // Captured by value so the SSL setup callback does not depend on options_ outliving it.
  const CertKey server_cert = self->options_.server_cert;
  self->server_ = std::make_unique<httplib::SSLServer>(
      [server_cert](SSL_CTX& ctx) { return LoadPem(ctx, server_cert); });
  if (!self->server_->is_valid()) return Fail("failed to set up TLS for the registration API");

  self->server_->Post(kRegisterPath, [self](const httplib::Request& req, httplib::Response& res) {
    self->Register(req, res);
  });
  self->server_->Delete(
      kDeregisterPattern,
      [self](const httplib::Request& req, httplib::Response& res) { self->Deregister(req, res); });

  const auto& o = self->options_;
  // Port 0 lets the kernel choose: bind_to_any_port returns the chosen port or -1, while
  // bind_to_port returns only success, so a fixed port is copied on success and -1 marks failure.
  if (o.port == 0) {
    self->port_ = self->server_->bind_to_any_port(o.host);
  } else if (self->server_->bind_to_port(o.host, o.port)) {
    self->port_ = o.port;
  } else {
    self->port_ = -1;
  }
  if (self->port_ <= 0) {
    return Fail(Errorf("failed to listen on {} port {}", o.host, o.port));
  }
  self->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // The socket already listens; waiting for the accept loop makes a quick Stop() reach it.
  for (int i = 0; i < 5000 && !self->server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  o.logger->Info(
      "Registration API listening",
      {logging::String("url", self->url()), logging::String("tunnel_address", o.tunnel_address)});
  return api;
}

// Always names localhost, not the bound host, and that is the name the tests reach through curl
// with the CA file.
std::string RegistrationAPI::url() const { return fmt::format("https://localhost:{}", port_); }

// Replaces the whole behaviour but leaves registrations_ as it is, so a new register_status_after
// counts from calls that were already made.
void RegistrationAPI::SetBehaviour(const RegistrationBehaviour& behaviour) {
  std::lock_guard lock(mu_);
  behaviour_ = behaviour;
}

// Returns a copy taken under the lock, so a caller can read it while handlers keep appending.
std::vector<RecordedCall> RegistrationAPI::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Can run more than once: the destructor calls it again after an explicit Stop, and by then the
// thread is no longer joinable.
void RegistrationAPI::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Runs before authorisation, so refused calls are recorded too; `hostname` stays unset unless the
// query has that parameter.
void RegistrationAPI::Record(const httplib::Request& req, std::string name) {
  RecordedCall call;
  call.method = req.method;
  call.target = req.target;
  call.path = req.path;
  call.name = std::move(name);
  if (req.has_param("hostname")) call.hostname = req.get_param_value("hostname");
  for (const auto& [k, v] : req.headers) {
    // Headers httplib adds for its own bookkeeping are not what the client sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    call.headers.emplace_back(k, v);
  }
  call.body = req.body;
  // Only the append is locked; the copying above works on request data that this handler alone
  // uses.
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

bool RegistrationAPI::Authorised(const httplib::Request& req, httplib::Response& res) {
  const std::string want = "Bearer " + options_.api_key;
  const std::string got = req.get_header_value("Authorization");
  // The length check comes first because CRYPTO_memcmp needs equal lengths; the comparison itself
  // takes the same time wherever the bytes differ.
  if (got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0) {
    return true;
  }
  // The presented key is never logged.
  options_.logger->Warn("Refused a call without a valid key",
                        {logging::String("method", req.method), logging::String("path", req.path)});
  res.status = 401;
  res.set_content(R"({"error":"invalid API key"})", "application/json");
  return false;
}

void RegistrationAPI::Register(const httplib::Request& req, httplib::Response& res) {
  Record(req, "");
  if (!Authorised(req, res)) return;
  RegistrationBehaviour b;
  int registration = 0;
  {
    std::lock_guard lock(mu_);
    b = behaviour_;
    registration = ++registrations_;
  }
  // Only authorised calls count. With status 503 and after 2, calls 1 and 2 get 200 and call 3 (3
  // > 2) gets 503; calls that fail or are malformed still advance the counter.
  if (b.register_status != 200 && registration > b.register_status_after) {
    res.status = b.register_status;
    // An empty body or one not starting with '{' is labelled text/html.
    const bool json_body = !b.register_body.empty() && b.register_body.front() == '{';
    res.set_content(b.register_body, json_body ? "application/json" : "text/html");
    options_.logger->Info("Answered a registration with a failure (test switch)",
                          {logging::Int("status", b.register_status)});
    return;
  }

  std::string name, hostname, version, os_name, os_arch;
  try {
    const auto j = nlohmann::json::parse(req.body);
    name = j.value("name", "");
    // at() throws when clientInfo is missing, and value() throws when a field has the wrong type;
    // both end up in the 400 below, as does a parse error.
    const auto& info = j.at("clientInfo");
    hostname = info.value("hostname", "");
    version = info.value("clientVersion", "");
    os_name = info.value("osName", "");
    os_arch = info.value("osArch", "");
  } catch (const std::exception&) {
    res.status = 400;
    res.set_content(R"({"error":"invalid registration request"})", "application/json");
    return;
  }

  CertSpec want;
  // Only the certificate falls back to "tunnel"; the answer's "name" below still echoes the
  // requested name, which may be empty.
  want.common_name = name.empty() ? "tunnel" : name;
  want.usage = CertUsage::kClient;
  want.not_after_offset = b.client_cert_validity;
  auto cert = Issue(options_.ca, want);
  if (!cert) {
    options_.logger->Error("Failed to issue a client certificate", {logging::Err(cert.error())});
    res.status = 500;
    res.set_content(R"({"error":"certificate issuing failed"})", "application/json");
    return;
  }
  auto info = DescribeCertificate(cert->cert_pem);
  if (!info) {
    res.status = 500;
    res.set_content(R"({"error":"certificate issuing failed"})", "application/json");
    return;
  }

  // ordered_json keeps insertion order, and the test expects exactly this key sequence.
  ordered_json out;
  out["name"] = b.answer_name.value_or(name);
  out["address"] = options_.tunnel_address;
  // The serial and expiry are still sent when the PEM texts are left out.
  if (!b.omit_certificates) {
    out["clientCertificate"] = cert->cert_pem;
    out["clientPrivateKey"] = cert->key_pem;
    out["caCertificate"] = options_.ca.cert_pem;
  }
  out["certificateSerial"] = info->serial;
  out["expiresAt"] = info->not_after_ms;
  res.status = 200;
  // The `replace` handler turns invalid UTF-8 in the echoed name into U+FFFD, where the default
  // handler would throw.
  res.set_content(out.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                  "application/json");
  options_.logger->Info(
      "Registered tunnel",
      {logging::String("name", name), logging::String("hostname", hostname),
       logging::String("client_version", version), logging::String("os_name", os_name),
       logging::String("os_arch", os_arch), logging::String("serial", info->serial),
       logging::Int("expires_at_ms", info->not_after_ms)});
}

void RegistrationAPI::Deregister(const httplib::Request& req, httplib::Response& res) {
  // An empty name is used if the pattern had no capture.
  const std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
  Record(req, name);
  if (!Authorised(req, res)) return;
  int status;
  {
    std::lock_guard lock(mu_);
    status = behaviour_.deregister_status;
  }
  // The answer has no body, only the configured status.
  res.status = status;
  options_.logger->Info(
      "Deregistered tunnel",
      {logging::String("name", name), logging::String("hostname", req.get_param_value("hostname")),
       logging::Int("status", status)});
}

}  // namespace velthorin::devserver

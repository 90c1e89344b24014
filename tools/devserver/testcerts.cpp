#include "tools/devserver/testcerts.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velthorin::devserver {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// The failing step and OpenSSL's own reason, and an emptied error queue for the next caller on
// this thread.
Error SslError(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("{}", step);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}", step, buf);
}

Result<Ptr<EVP_PKEY>> NewKey(KeyType type) {
  EVP_PKEY* key = type == KeyType::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (key == nullptr) return Fail(SslError("failed to generate key"));
  return Ptr<EVP_PKEY>(key);
}

Result<std::string> Pem(X509* cert, EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) return Fail(SslError("failed to allocate buffer"));
  if (cert != nullptr && PEM_write_bio_X509(bio.get(), cert) != 1) {
    return Fail(SslError("failed to encode certificate"));
  }
  if (key != nullptr &&
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(SslError("failed to encode private key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Status AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext) return Fail(SslError("failed to build certificate extension " + value));
  if (X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(SslError("failed to add certificate extension"));
  }
  return {};
}

// Builds and signs one certificate. `issuer`/`issuer_key` are null for a self-signed one.
Result<CertKey> Make(const CertSpec& want, X509* issuer, EVP_PKEY* issuer_key) {
  auto key = NewKey(want.key_type);
  if (!key) return Fail(key.error());
  Ptr<X509> cert(X509_new());
  if (!cert) return Fail(SslError("failed to allocate certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);

  // A random positive 127-bit serial keeps certificates of one CA distinct.
  Ptr<BIGNUM> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail(SslError("failed to set serial number"));
  }
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), want.not_before_offset.count()) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), want.not_after_offset.count()) == nullptr) {
    return Fail(SslError("failed to set validity"));
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* org = reinterpret_cast<const unsigned char*>("Velthorin Development");
  const auto* cn = reinterpret_cast<const unsigned char*>(want.common_name.c_str());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, org, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1) {
    return Fail(SslError("failed to set subject"));
  }
  X509* signer = issuer != nullptr ? issuer : cert.get();
  EVP_PKEY* signer_key = issuer_key != nullptr ? issuer_key : key->get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(cert.get(), key->get()) != 1) {
    return Fail(SslError("failed to set issuer or public key"));
  }

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> exts;
  switch (want.usage) {
    case CertUsage::kCa:
      exts = {{NID_basic_constraints, "critical,CA:TRUE"},
              {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"}};
      break;
    case CertUsage::kServer:
      exts = {{NID_basic_constraints, "critical,CA:FALSE"},
              {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
              {NID_ext_key_usage, "serverAuth"}};
      break;
    case CertUsage::kClient:
      exts = {{NID_basic_constraints, "critical,CA:FALSE"},
              {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
              {NID_ext_key_usage, "clientAuth"}};
      break;
  }
  exts.push_back({NID_subject_key_identifier, "hash"});
  std::string san;
  for (const auto& dns : want.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : want.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) exts.push_back({NID_subject_alt_name, san});
  for (const auto& [nid, value] : exts) {
    if (auto st = AddExt(cert.get(), &ctx, nid, value); !st) return Fail(st.error());
  }
  // Needs the subject key identifier above when the certificate signs itself.
  if (auto st = AddExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always"); !st) {
    return Fail(st.error());
  }

  if (X509_sign(cert.get(), signer_key, EVP_sha256()) <= 0) {
    return Fail(SslError("failed to sign certificate"));
  }
  auto cert_pem = Pem(cert.get(), nullptr);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = Pem(nullptr, key->get());
  if (!key_pem) return Fail(key_pem.error());
  return CertKey{*std::move(cert_pem), *std::move(key_pem)};
}

}  // namespace

Result<CertKey> NewCa(const std::string& common_name, KeyType key_type) {
  CertSpec want;
  want.common_name = common_name;
  want.usage = CertUsage::kCa;
  want.key_type = key_type;
  want.not_after_offset = std::chrono::hours(24 * 3650);
  return Make(want, nullptr, nullptr);
}

Result<CertKey> Issue(const CertKey& ca, const CertSpec& want) {
  Ptr<BIO> cert_bio(BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size())));
  Ptr<X509> ca_cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)
                             : nullptr);
  if (!ca_cert) return Fail(SslError("failed to read CA certificate"));
  Ptr<BIO> key_bio(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())));
  Ptr<EVP_PKEY> ca_key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                               : nullptr);
  if (!ca_key) return Fail(SslError("failed to read CA private key"));
  if (X509_check_private_key(ca_cert.get(), ca_key.get()) != 1) {
    return Fail(SslError("CA private key does not match its certificate"));
  }
  return Make(want, ca_cert.get(), ca_key.get());
}

Result<CertKey> IssueLocalhostServer(const CertKey& ca) {
  CertSpec want;
  want.common_name = "localhost";
  want.usage = CertUsage::kServer;
  want.dns_names = {"localhost"};
  want.ip_addresses = {"127.0.0.1", "::1"};
  return Issue(ca, want);
}

Result<CertKey> IssueClient(const CertKey& ca, const std::string& common_name) {
  CertSpec want;
  want.common_name = common_name;
  want.usage = CertUsage::kClient;
  return Issue(ca, want);
}

}  // namespace velthorin::devserver

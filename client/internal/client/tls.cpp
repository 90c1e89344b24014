#include "client/internal/client/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/net/net.h"

namespace velthorin::client {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

// One PEM block: its type label and the decoded bytes.
struct PemBlock {
  std::string type;
  std::string der;
};

// Every PEM block of `text` in order. Text between blocks is skipped; reading stops at the first
// block that does not decode.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  return blocks;
}

std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<X509Ptr> ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return Fail("failed to parse certificate: malformed DER");
  }
  return cert;
}

std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// PKCS #1 RSA, PKCS #8 (RSA, ECDSA, Ed25519) or SEC 1 EC, whatever the block's label says.
Result<PkeyPtr> ParsePrivateKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return Fail("failed to parse private key");
  }
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
      return key;
    default:
      return Fail(Errorf("unsupported private key type {}", EVP_PKEY_get0_type_name(key.get())));
  }
}

// "2006-01-02 15:04:05 UTC", or the raw text when the time does not convert.
std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return "an unreadable time";
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A tunnel server refuses a client certificate outside its validity window by closing the
// connection, which tells the user nothing ("Socket closed"); checked here, the error names the
// date.
Status CheckValidNow(X509* cert) {
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
    return Fail(
        Errorf("the certificate is not valid before {}", TimeText(X509_get0_notBefore(cert))));
  }
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
    return Fail(Errorf("the certificate expired at {}", TimeText(X509_get0_notAfter(cert))));
  }
  return {};
}

// The key pair from the certificate and key texts: the chain as PEM and the key as PKCS #8 PEM.
Result<std::pair<std::string, std::string>> X509KeyPair(std::string_view cert_text,
                                                        std::string_view key_text) {
  std::vector<X509Ptr> chain;
  std::vector<std::string> skipped;
  for (auto& block : PemBlocks(cert_text)) {
    if (block.type != "CERTIFICATE") {
      skipped.push_back(block.type);
      continue;
    }
    auto cert = ParseCertificate(block.der);
    if (!cert) return Fail(std::move(cert).error());
    chain.push_back(std::move(*cert));
  }
  if (chain.empty()) {
    if (skipped.empty()) return Fail("failed to find any PEM data in certificate input");
    return Fail(
        Errorf("failed to find \"CERTIFICATE\" PEM block in certificate input after "
               "skipping PEM blocks of the following types: [{}]",
               fmt::join(skipped, " ")));
  }

  std::optional<PemBlock> key_block;
  skipped.clear();
  for (auto& block : PemBlocks(key_text)) {
    // The first private-key block counts.
    if (block.type == "PRIVATE KEY" || block.type.ends_with(" PRIVATE KEY")) {
      key_block = std::move(block);
      break;
    }
    skipped.push_back(block.type);
  }
  if (!key_block) {
    if (skipped.empty()) return Fail("failed to find any PEM data in key input");
    if (std::find(skipped.begin(), skipped.end(), "CERTIFICATE") != skipped.end()) {
      return Fail("found a certificate rather than a key in the PEM for the private key");
    }
    return Fail(
        Errorf("failed to find PEM block with type ending in \"PRIVATE KEY\" in key "
               "input after skipping PEM blocks of the following types: [{}]",
               fmt::join(skipped, " ")));
  }
  auto key = ParsePrivateKey(key_block->der);
  if (!key) return Fail(std::move(key).error());

  EVP_PKEY* public_key = X509_get0_pubkey(chain.front().get());
  if (public_key == nullptr) {
    ERR_clear_error();
    return Fail("unsupported public key in certificate");
  }
  switch (EVP_PKEY_eq(public_key, key->get())) {
    case 1:
      break;
    case -1:
      ERR_clear_error();
      return Fail("private key type does not match public key type");
    default:
      ERR_clear_error();
      return Fail("private key does not match public key");
  }
  if (auto valid = CheckValidNow(chain.front().get()); !valid)
    return Fail(std::move(valid).error());

  std::string chain_pem;
  for (const auto& cert : chain) chain_pem += ToPem(cert.get());

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Errorf("failed to encode private key: {}", OpenSSLError()));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string key_pem(data, static_cast<size_t>(len));
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  return std::make_pair(std::move(chain_pem), std::move(key_pem));
}

}  // namespace

std::string getServerName(const registration::TunnelServerDetails& details) {
  auto split = net::SplitHostPort(details.Address);
  if (!split) return details.Address;
  return split->first;
}

Result<MTLSConfig> loadMTLSConfig(const registration::TunnelServerDetails& details) {
  auto pair = X509KeyPair(details.ClientCertificate, details.ClientPrivateKey);
  if (!pair) return Fail(Wrap("failed to load client certificate", std::move(pair).error()));

  // Blocks that are not certificates, or do not parse, are passed over; at least one must remain.
  std::string roots;
  for (const auto& block : PemBlocks(details.CACertificate)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseCertificate(block.der);
    if (!cert) continue;
    roots += ToPem(cert->get());
  }
  if (roots.empty()) return Fail("failed to parse CA certificate: no certificate found");

  MTLSConfig config;
  config.cert_chain_pem = std::move(pair->first);
  config.private_key_pem = std::move(pair->second);
  config.root_certs_pem = std::move(roots);
  config.server_name = getServerName(details);
  return config;
}

}  // namespace velthorin::client

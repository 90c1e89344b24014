#include "client/internal/client/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// The bytes of standard base64 text (whitespace ignored, "=" padding), or nothing when the text
// is not base64.
std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  int digits = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = value(c);
    if (v < 0 || padding > 0) return std::nullopt;  // a digit after the padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if ((digits + padding) % 4 != 0 || padding > 2 || digits % 4 == 1) return std::nullopt;
  return out;
}

// Every PEM block of `text` in order. Text between blocks is skipped, and so is a block whose
// content does not decode: reading goes on after its end line, so that a damaged block does not
// hide the good ones after it.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  for (;;) {
    const size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    // The begin marker starts a line.
    if (begin != 0 && text[begin - 1] != '\n') {
      pos = begin + kBegin.size();
      continue;
    }
    const size_t type_start = begin + kBegin.size();
    const size_t type_end = text.find(kDashes, type_start);
    const size_t line_end = text.find('\n', type_start);
    if (type_end == std::string_view::npos || type_end > line_end) {
      pos = type_start;
      continue;
    }
    const std::string type(text.substr(type_start, type_end - type_start));
    const std::string end_line = "-----END " + type + "-----";
    const size_t body_start = line_end == std::string_view::npos ? text.size() : line_end + 1;
    const size_t end = text.find(end_line, body_start);
    if (end == std::string_view::npos) {
      pos = type_start;
      continue;
    }
    pos = end + end_line.size();
    std::string_view body = text.substr(body_start, end - body_start);
    // Optional "Name: value" headers, ended by an empty line.
    if (const size_t first_eol = body.find('\n');
        body.substr(0, first_eol).find(':') != std::string_view::npos) {
      const size_t blank = body.find("\n\n");
      const size_t blank_crlf = body.find("\r\n\r\n");
      if (blank == std::string_view::npos && blank_crlf == std::string_view::npos) continue;
      body = blank != std::string_view::npos &&
                     (blank_crlf == std::string_view::npos || blank < blank_crlf)
                 ? body.substr(blank + 2)
                 : body.substr(blank_crlf + 4);
    }
    if (auto der = DecodeBase64(body)) blocks.push_back({type, std::move(*der)});
  }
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

// An ASN.1 time as an instant, through its distance from the Unix epoch (no time-zone rules of
// the system involved).
std::optional<std::chrono::system_clock::time_point> Instant(const ASN1_TIME* t) {
  std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>> epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0;
  int seconds = 0;
  if (!epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), t) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(std::chrono::hours(24) * days +
                                               std::chrono::seconds(seconds));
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
    if (!cert) {
      // Only the client's own certificate must parse; a damaged intermediate is left out.
      if (chain.empty()) return Fail(std::move(cert).error());
      continue;
    }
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
  // Its validity window is not checked against this machine's clock: a clock that is off would
  // refuse a certificate that the tunnel server accepts. The server decides.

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

Result<CertificateValidity> ClientCertificateValidity(
    const registration::TunnelServerDetails& details) {
  for (auto& block : PemBlocks(details.ClientCertificate)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseCertificate(block.der);
    if (!cert) return Fail(std::move(cert).error());
    auto not_before = Instant(X509_get0_notBefore(cert->get()));
    auto not_after = Instant(X509_get0_notAfter(cert->get()));
    if (!not_before || !not_after) return Fail("the certificate's validity is unreadable");
    return CertificateValidity{*not_before, *not_after};
  }
  return Fail("failed to find any certificate in the certificate input");
}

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

// Key pairs made by the openssl command in every form the service may send.
#include "client/internal/client/tls.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/test_support.h"
#include "tools/devserver/testcerts.h"

namespace velthorin::client {
namespace {

class MTLS : public ::testing::Test {
 protected:
  // Runs openssl in the temporary folder; returns the content of `out_file`.
  std::string OpenSSL(std::vector<std::string> args, const std::string& out_file) {
    args.insert(args.begin(), "/usr/bin/openssl");
    testing::ProcessOptions opts;
    opts.cwd = dir_.path();
    opts.env = {{"PATH", "/usr/bin:/bin"}};
    auto r = testing::RunProcess(args, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return testing::ReadFile(dir_ / out_file).value_or("");
  }
  // A key in the given form; `name` names its files.
  std::string Key(const std::string& form, const std::string& name) {
    const std::string out = name + ".key";
    if (form == "rsa-pkcs1") return OpenSSL({"genrsa", "-traditional", "-out", out, "2048"}, out);
    if (form == "rsa-pkcs8") {
      return OpenSSL(
          {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", out}, out);
    }
    if (form == "ec-pkcs8") {
      return OpenSSL(
          {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", out}, out);
    }
    // SEC 1, preceded by an "EC PARAMETERS" block that must be skipped.
    if (form == "ec-sec1")
      return OpenSSL({"ecparam", "-name", "prime256v1", "-genkey", "-out", out}, out);
    if (form == "ed25519") return OpenSSL({"genpkey", "-algorithm", "ED25519", "-out", out}, out);
    ADD_FAILURE() << form;
    return "";
  }
  std::string SelfSigned(const std::string& name) {
    return OpenSSL({"req", "-new", "-x509", "-key", name + ".key", "-subj", "/CN=" + name, "-days",
                    "1", "-out", name + ".crt"},
                   name + ".crt");
  }

  registration::TunnelServerDetails Details(std::string cert, std::string key, std::string ca) {
    registration::TunnelServerDetails d;
    d.Address = "tunnel.example:443";
    d.ClientCertificate = std::move(cert);
    d.ClientPrivateKey = std::move(key);
    d.CACertificate = std::move(ca);
    return d;
  }

  testing::TempDir dir_;
};

TEST_F(MTLS, AcceptsEveryKeyForm) {
  for (const std::string form : {"rsa-pkcs1", "rsa-pkcs8", "ec-pkcs8", "ec-sec1", "ed25519"}) {
    SCOPED_TRACE(form);
    const std::string key = Key(form, form);
    const std::string cert = SelfSigned(form);
    ASSERT_NE(cert, "");
    auto cfg = loadMTLSConfig(Details(cert, key, cert));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->cert_chain_pem, cert);
    EXPECT_TRUE(cfg->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_EQ(cfg->root_certs_pem, cert);
    EXPECT_EQ(cfg->server_name, "tunnel.example");
  }
}

TEST_F(MTLS, RefusesAKeyOfAnotherCertificate) {
  const std::string key_a = Key("ec-pkcs8", "a");
  const std::string cert_a = SelfSigned("a");
  const std::string key_b = Key("ec-pkcs8", "b");
  const std::string cert_b = SelfSigned("b");
  const std::string rsa_key = Key("rsa-pkcs8", "r");

  const struct {
    std::string cert, key, error;
  } cases[] = {
      {cert_a, key_b, "failed to load client certificate: private key does not match public key"},
      {cert_a, rsa_key,
       "failed to load client certificate: private key type does not match public key type"},
      // The first private-key block counts, even when a matching one follows.
      {cert_a, key_b + key_a,
       "failed to load client certificate: private key does not match public key"},
  };
  for (const auto& c : cases) {
    auto cfg = loadMTLSConfig(Details(c.cert, c.key, cert_a));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.error);
  }
  // Other blocks before the key are skipped.
  EXPECT_TRUE(loadMTLSConfig(Details(cert_a, cert_b + key_a, cert_a)).has_value());
}

TEST_F(MTLS, MalformedInput) {
  const std::string key = Key("ec-pkcs8", "a");
  const std::string cert = SelfSigned("a");
  const std::string bad_key = "-----BEGIN PRIVATE KEY-----\nAAECAwQ=\n-----END PRIVATE KEY-----\n";
  const struct {
    std::string cert, key, ca, error;
  } cases[] = {
      {"", key, cert,
       "failed to load client certificate: failed to find any PEM data in certificate input"},
      {key, key, cert,
       "failed to load client certificate: failed to find \"CERTIFICATE\" PEM block in "
       "certificate input after skipping PEM blocks of the following types: [PRIVATE KEY]"},
      {cert, "", cert,
       "failed to load client certificate: failed to find any PEM data in key input"},
      {cert, cert, cert,
       "failed to load client certificate: found a certificate rather than a key in the PEM for "
       "the private key"},
      {cert, bad_key, cert, "failed to load client certificate: failed to parse private key"},
      {cert, key, "", "failed to parse CA certificate: no certificate found"},
      {cert, key, key + "not a certificate",
       "failed to parse CA certificate: no certificate found"},
  };
  for (const auto& c : cases) {
    auto cfg = loadMTLSConfig(Details(c.cert, c.key, c.ca));
    ASSERT_FALSE(cfg.has_value()) << c.error;
    EXPECT_EQ(cfg.error().message(), c.error);
  }
}

TEST_F(MTLS, ChainAndRootsAsReceived) {
  const std::string key = Key("ec-pkcs8", "leaf");
  const std::string leaf = SelfSigned("leaf");
  Key("ec-pkcs8", "other");
  const std::string other = SelfSigned("other");
  // Leaf first, then an intermediate; a block of another type in between is left out.
  auto cfg = loadMTLSConfig(Details(leaf + key + other, key, "junk\n" + other + leaf));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->cert_chain_pem, leaf + other);
  EXPECT_EQ(cfg->root_certs_pem, other + leaf);

  // Damaged blocks are passed over, and reading goes on after them: one that is not base64, one
  // that is but holds no certificate, one that never ends.
  const std::string not_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string not_der = "-----BEGIN CERTIFICATE-----\nAAECAwQ=\n-----END CERTIFICATE-----\n";
  const std::string unended = "-----BEGIN CERTIFICATE-----\nAAECAwQ=\n";
  cfg = loadMTLSConfig(Details(not_base64 + leaf + not_der + other + unended, not_base64 + key,
                               not_base64 + not_der + other + leaf + unended));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->cert_chain_pem, leaf + other);
  EXPECT_EQ(cfg->root_certs_pem, other + leaf);
  // The client's own certificate must parse.
  cfg = loadMTLSConfig(Details(not_der + leaf, key, leaf));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "failed to load client certificate: failed to parse certificate: malformed DER");
}

// This machine's clock may be off by more than a certificate lives: a certificate that it takes
// for expired or not yet valid is loaded all the same, and the tunnel server decides. Its window
// is read as the certificate states it, for the renewal's schedule.
TEST(ClientCertificateValidity, TheWindowIsReadAndLeftToTheServer) {
  auto ca = devserver::NewCa("test CA").value();
  const struct {
    std::string what;
    std::chrono::seconds not_before, not_after;
  } cases[] = {
      {"valid", -std::chrono::hours(1), std::chrono::hours(1)},
      {"expired by this clock", -std::chrono::hours(48), -std::chrono::hours(1)},
      {"not yet valid by this clock", std::chrono::hours(1), std::chrono::hours(48)},
      {"a few seconds long", std::chrono::seconds(0), std::chrono::seconds(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    devserver::CertSpec wanted;
    wanted.common_name = "qa-lab";
    wanted.usage = devserver::CertUsage::kClient;
    wanted.not_before_offset = c.not_before;
    wanted.not_after_offset = c.not_after;
    const auto issued = std::chrono::system_clock::now();
    auto cert = devserver::Issue(ca, wanted).value();
    registration::TunnelServerDetails d;
    d.Address = "tunnel.example:443";
    // An intermediate after it does not count.
    d.ClientCertificate = cert.cert_pem + ca.cert_pem;
    d.ClientPrivateKey = cert.key_pem;
    d.CACertificate = ca.cert_pem;
    auto cfg = loadMTLSConfig(d);
    EXPECT_TRUE(cfg) << cfg.error().message();

    auto window = ClientCertificateValidity(d);
    ASSERT_TRUE(window) << window.error().message();
    // Certificate times have whole seconds.
    EXPECT_LE(std::chrono::abs(window->not_before - (issued + c.not_before)),
              std::chrono::seconds(2));
    EXPECT_LE(std::chrono::abs(window->not_after - (issued + c.not_after)),
              std::chrono::seconds(2));
  }
  registration::TunnelServerDetails none;
  none.ClientCertificate = "no PEM here";
  EXPECT_FALSE(ClientCertificateValidity(none));
}

TEST(ServerName, FromAddress) {
  const struct {
    std::string address, name;
  } cases[] = {
      {"tunnel.example:443", "tunnel.example"},
      {"tunnel.example", "tunnel.example"},  // no port: the whole address
      {"[::1]:8443", "::1"},
      {"[fe80::1%en0]:8443", "fe80::1%en0"},
      {"::1", "::1"},
      {"[::1]", "[::1]"},
      {"host:", "host"},
      {"", ""},
  };
  for (const auto& c : cases) {
    registration::TunnelServerDetails d;
    d.Address = c.address;
    EXPECT_EQ(getServerName(d), c.name) << c.address;
  }
}

}  // namespace
}  // namespace velthorin::client

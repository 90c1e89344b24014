// The registration switches, and a registration through them whose certificates fit the tunnel
// service's TLS configuration.
#include "tools/devserver/registration_flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "client/internal/client/tls.h"
#include "client/internal/registration/registration.h"
#include "tests/support/test_support.h"

namespace velthorin::devserver {
namespace {

// Runs the setter of the row with this name, as a command-line parser would. An unknown name fails
// instead of being skipped.
Status Set(std::vector<RegistrationFlag>& table, const std::string& name, const std::string& v) {
  for (auto& f : table) {
    if (f.name == name) return f.set(v);
  }
  return Fail("no such flag " + name);
}

TEST(RegistrationFlags, Parsing) {
  RegistrationSwitches s;
  auto table = RegistrationFlagTable(s);
  EXPECT_TRUE(Set(table, "rest-port", "0").has_value());
  EXPECT_TRUE(Set(table, "api-key", "k3y").has_value());
  EXPECT_TRUE(Set(table, "deregister-status", "202").has_value());
  // The row ignores its value, so "true" only stands for what a parser might pass.
  EXPECT_TRUE(Set(table, "omit-certificates", "true").has_value());
  EXPECT_TRUE(Set(table, "register-status-after", "1").has_value());
  EXPECT_TRUE(Set(table, "client-cert-validity", "1500ms").has_value());
  EXPECT_EQ(s.rest_port, 0);
  EXPECT_EQ(s.api_key, "k3y");
  EXPECT_EQ(s.behaviour.deregister_status, 202);
  EXPECT_TRUE(s.behaviour.omit_certificates);
  EXPECT_EQ(s.behaviour.register_status_after, 1);
  EXPECT_EQ(s.behaviour.client_cert_validity, std::chrono::seconds(1));  // whole seconds
  // "99" and "600" fall outside 100 to 599, "2O0" holds a letter, and "" holds no digits.
  for (const char* bad : {"abc", "99", "600", "2O0", ""}) {
    EXPECT_FALSE(Set(table, "register-status", bad).has_value()) << bad;
  }
  EXPECT_FALSE(Set(table, "rest-port", "65536").has_value());
  // Each value must be refused, whether by ParseDurationFlag or by the one-second floor.
  for (const char* bad : {"500ms", "0", "10", "-1s"}) {
    EXPECT_FALSE(Set(table, "client-cert-validity", bad).has_value()) << bad;
  }
}

TEST(RegistrationFlags, PrepareRefusesIncoherentSettings) {
  std::string cert, key, client_ca;
  RegistrationSwitches off;
  // Default switches have rest_port -1, so the API is off.
  auto none = PrepareRegistration(off, &cert, &key, &client_ca);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->cert_pem.empty());
  EXPECT_TRUE(cert.empty());  // nothing changes with the API off

  RegistrationSwitches s;
  s.rest_port = 0;
  EXPECT_EQ(PrepareRegistration(s, &cert, &key, &client_ca).error().message(),
            "--rest-port needs --api-key");
  s.api_key = "k";
  // Only ca_cert_file is set, so the pairing check fails before the path is ever read.
  s.ca_cert_file = "/nonexistent";
  EXPECT_EQ(PrepareRegistration(s, &cert, &key, &client_ca).error().message(),
            "--ca-cert and --ca-key go together");
  s.ca_cert_file.clear();
  // A server certificate of its own with no CA files must fail; the message is not compared here.
  cert = "server cert of its own";
  EXPECT_FALSE(PrepareRegistration(s, &cert, &key, &client_ca).has_value());
}

TEST(RegistrationFlags, IssuedCertificatesFitTheTunnelService) {
  testing::TempDir tmp;
  RegistrationSwitches s;
  s.rest_port = 0;
  s.api_key = "k3y";
  // Setting this makes PrepareRegistration write the CA certificate, which the client below trusts
  // through SSL_CERT_FILE.
  s.ca_out_file = tmp / "ca.crt";
  std::string cert, key, client_ca;
  // With no CA files and empty TLS strings, a new CA is made and cert, key and client_ca are all
  // filled from it.
  auto ca = PrepareRegistration(s, &cert, &key, &client_ca);
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  EXPECT_EQ(client_ca, ca->cert_pem);
  EXPECT_EQ(testing::ReadFile(s.ca_out_file), ca->cert_pem);

  // 7443 only feeds the tunnel address handed to clients; the expected "localhost:7443" below is
  // derived from it.
  auto api = StartRegistration(s, *ca, "127.0.0.1", 7443, logging::NewNopLogger());
  ASSERT_TRUE(api.has_value()) << api.error().message();
  ASSERT_NE(*api, nullptr);

  // Held in an optional so it can be reset right after Register, and only the registration call
  // sees the variable.
  std::optional<testing::ScopedEnv> cert_file(std::in_place, "SSL_CERT_FILE", s.ca_out_file);
  config::Config cfg;
  cfg.Version = "2.1.2";
  cfg.CloudURL = (*api)->url();
  cfg.CertsDir = tmp / "certs";
  cli::Options opts;
  opts.AuthToken = "k3y";
  opts.TunnelName = "qa-lab";
  // Registers against the API's URL, presenting the API key as the auth token.
  auto details = registration::Register(cfg, opts, *logging::NewNopLogger());
  cert_file.reset();
  ASSERT_TRUE(details.has_value()) << details.error().message();
  EXPECT_EQ(details->Address, "localhost:7443");
  ASSERT_TRUE(client::loadMTLSConfig(*details).has_value());

  // The client's certificate is one the tunnel service accepts, and the tunnel service's
  // certificate is one the client trusts for the address it was given.
  testing::WriteFile(tmp / "client.crt", details->ClientCertificate);
  // cert holds the server certificate that PrepareRegistration issued into the string passed to
  // it.
  testing::WriteFile(tmp / "server.crt", cert);
  testing::WriteFile(tmp / "client-ca.crt", client_ca);
  testing::WriteFile(tmp / "roots.crt", details->CACertificate);
  testing::ProcessOptions run;
  run.env = {{"PATH", "/usr/bin:/bin"}};
  // Checks the issued client certificate against the tunnel service's client CA for the sslclient
  // purpose.
  auto client_ok = testing::RunProcess({"/usr/bin/openssl", "verify", "-purpose", "sslclient",
                                        "-CAfile", tmp / "client-ca.crt", tmp / "client.crt"},
                                       run);
  EXPECT_EQ(client_ok.status, 0) << client_ok.out << client_ok.err;
  // Checks the server certificate against the roots the registration gave the client, for the name
  // localhost used in the returned address.
  auto server_ok = testing::RunProcess(
      {"/usr/bin/openssl", "verify", "-purpose", "sslserver", "-verify_hostname", "localhost",
       "-CAfile", tmp / "roots.crt", tmp / "server.crt"},
      run);
  EXPECT_EQ(server_ok.status, 0) << server_ok.out << server_ok.err;
}

}  // namespace
}  // namespace velthorin::devserver

#include "tools/devserver/testcerts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace velthorin::devserver {
namespace {

namespace fs = std::filesystem;

class TestCerts : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velthorin-certs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  // Runs the real openssl tool with `args` (split at blanks, no shell); true when it exits 0. A
  // tool that cannot run fails the test, so that a refusal is never just a missing program.
  bool Openssl(const std::string& args) {
    static const std::string openssl = testing::FindProgram("openssl");
    EXPECT_NE(openssl, "") << "openssl is not installed (scripts/setup)";
    std::vector<std::string> argv{openssl};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    auto r = testing::RunProcess(argv, {});
    EXPECT_FALSE(r.timed_out);
    EXPECT_GE(r.status, 0) << "openssl did not run: " << r.err;
    last_output_ = r.out + r.err;
    return r.status == 0;
  }

  fs::path dir_;
  std::string last_output_;
};

TEST_F(TestCerts, OpensslAcceptsWhatWasIssuedForItsPurposeOnly) {
  auto ca = NewCa("Test CA");
  ASSERT_TRUE(ca) << ca.error().message();
  auto other_ca = NewCa("Other CA", KeyType::kRsa2048);
  ASSERT_TRUE(other_ca) << other_ca.error().message();
  auto server = IssueLocalhostServer(*ca);
  ASSERT_TRUE(server) << server.error().message();
  auto client = IssueClient(*ca, "tunnel-a");
  ASSERT_TRUE(client) << client.error().message();
  CertSpec expired_spec;
  expired_spec.common_name = "old";
  expired_spec.usage = CertUsage::kClient;
  expired_spec.not_before_offset = std::chrono::hours(-48);
  expired_spec.not_after_offset = std::chrono::hours(-24);
  auto expired = Issue(*ca, expired_spec);
  ASSERT_TRUE(expired) << expired.error().message();
  CertSpec rsa_spec;
  rsa_spec.common_name = "rsa-client";
  rsa_spec.usage = CertUsage::kClient;
  rsa_spec.key_type = KeyType::kRsa2048;
  auto rsa_client = Issue(*other_ca, rsa_spec);
  ASSERT_TRUE(rsa_client) << rsa_client.error().message();

  std::string ca_file = Write("ca.pem", ca->cert_pem);
  std::string other_file = Write("other.pem", other_ca->cert_pem);
  std::string server_file = Write("server.pem", server->cert_pem);
  std::string client_file = Write("client.pem", client->cert_pem);
  std::string expired_file = Write("expired.pem", expired->cert_pem);
  std::string rsa_file = Write("rsa.pem", rsa_client->cert_pem);

  struct Case {
    const char* what;
    std::string args;
    bool ok;
  } cases[] = {
      {"server for localhost", "-purpose sslserver -verify_hostname localhost", true},
      {"server for 127.0.0.1", "-purpose sslserver -verify_ip 127.0.0.1", true},
      {"server for ::1", "-purpose sslserver -verify_ip ::1", true},
      {"server for another name", "-purpose sslserver -verify_hostname example.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Openssl("verify -CAfile " + ca_file + " " + c.args + " " + server_file), c.ok)
        << c.what << ": " << last_output_;
  }
  EXPECT_TRUE(Openssl("verify -CAfile " + ca_file + " -purpose sslclient " + client_file))
      << last_output_;
  EXPECT_FALSE(Openssl("verify -CAfile " + ca_file + " -purpose sslserver " + client_file));
  EXPECT_FALSE(Openssl("verify -CAfile " + other_file + " -purpose sslclient " + client_file));
  EXPECT_FALSE(Openssl("verify -CAfile " + ca_file + " -purpose sslclient " + expired_file));
  EXPECT_TRUE(Openssl("verify -CAfile " + other_file + " -purpose sslclient " + rsa_file))
      << last_output_;

  // The keys belong to their certificates and are PKCS#8.
  EXPECT_EQ(client->key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  std::string key_file = Write("client.key", client->key_pem);
  ASSERT_TRUE(Openssl("x509 -noout -pubkey -in " + client_file));
  std::string from_cert = last_output_;
  ASSERT_TRUE(Openssl("pkey -pubout -in " + key_file));
  EXPECT_EQ(last_output_, from_cert);
}

TEST_F(TestCerts, IssuingWithBrokenCaMaterialFails) {
  auto ca = NewCa("Test CA");
  ASSERT_TRUE(ca);
  auto other = NewCa("Other CA");
  ASSERT_TRUE(other);
  CertKey mismatched{ca->cert_pem, other->key_pem};
  auto r = IssueClient(mismatched, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("does not match"), std::string::npos) << r.error().message();
  auto garbage = IssueClient(CertKey{"not a pem", ca->key_pem}, "x");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().message().find("failed to read CA certificate"), std::string::npos);
}

}  // namespace
}  // namespace velthorin::devserver

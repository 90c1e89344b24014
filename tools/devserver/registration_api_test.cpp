// The registration API as a real HTTPS client (curl) sees it.
#include "tools/devserver/registration_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace velthorin::devserver {
namespace {

// Each test gets a fresh API on a free port with key k3y; "address" is just the text the service
// returns.
class RegistrationAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegistrationAPIOptions o;
    o.api_key = "k3y";
    o.tunnel_address = "localhost:7443";
    auto api = RegistrationAPI::Start(std::move(o));
    ASSERT_TRUE(api.has_value()) << api.error().message();
    api_ = std::move(*api);
    // Written into tmp_ so that curl, which runs with tmp_ as its working directory, can use the
    // relative path ca.crt.
    testing::WriteFile(tmp_ / "ca.crt", api_->ca().cert_pem);
  }

  testing::ProcessResult Run(std::vector<std::string> argv) {
    testing::ProcessOptions opts;
    opts.cwd = tmp_.path();
    opts.env = {{"PATH", "/usr/bin:/bin"}};
    return testing::RunProcess(argv, opts);
  }
  // curl's output: the response head, a blank line, the body.
  testing::ProcessResult Curl(std::vector<std::string> args) {
    // -sS hides progress but keeps errors, and "-D -" writes the response headers to stdout ahead
    // of the body.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-D", "-", "--cacert", "ca.crt"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }

  testing::TempDir tmp_;
  std::unique_ptr<RegistrationAPI> api_;
};

TEST_F(RegistrationAPITest, IssuesAClientCertificateFromItsCA) {
  // --compressed makes curl decode the body, so the JSON still parses while the head keeps showing
  // Content-Encoding.
  auto r = Curl({"--compressed", "-H", "Accept-Encoding: gzip", "-H", "Authorization: Bearer k3y",
                 "-H", "Content-Type: application/json", "--data",
                 R"({"name":"qa-lab","clientInfo":{"hostname":"h"}})",
                 api_->url() + "/api/v2/connect/register"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Head and body are split at the first blank line; the body starts four bytes after it.
  const size_t split = r.out.find("\r\n\r\n");
  const std::string head = r.out.substr(0, split);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
  // Asked for it, the answer comes compressed: clients that take gzip get tested with it.
  EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;

  const auto j = nlohmann::ordered_json::parse(r.out.substr(split + 4));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "address", "clientCertificate", "clientPrivateKey",
                                      "caCertificate", "certificateSerial", "expiresAt"}));
  EXPECT_EQ(j["name"], "qa-lab");
  EXPECT_EQ(j["address"], "localhost:7443");
  EXPECT_TRUE(j["expiresAt"].is_number_integer());

  testing::WriteFile(tmp_ / "client.crt", j["clientCertificate"].get<std::string>());
  // Checks both the chain to the CA and that the certificate's purpose allows TLS client use; exit
  // status 0 means both passed.
  auto verify = Run(
      {"/usr/bin/openssl", "verify", "-purpose", "sslclient", "-CAfile", "ca.crt", "client.crt"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// A service that issues short-lived certificates and then stops renewing them: the answers of
// successive registrations, and the validity of what they issue.
TEST_F(RegistrationAPITest, ShortLivedCertificatesAndRefusalsAfterTheFirstRegistrations) {
  RegistrationBehaviour b;
  b.client_cert_validity = std::chrono::seconds(90);
  b.register_status = 503;
  b.register_body = R"({"error":"renewals are off"})";
  // Registrations 1 and 2 are not above 2, so they get 200; the third gets 503.
  b.register_status_after = 2;
  api_->SetBehaviour(b);
  auto register_once = [&] {
    return Curl({"-H", "Authorization: Bearer k3y", "-H", "Content-Type: application/json",
                 "--data", R"({"name":"qa-lab","clientInfo":{}})",
                 api_->url() + "/api/v2/connect/register"});
  };
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const auto before = std::chrono::system_clock::now();
    auto r = register_once();
    ASSERT_TRUE(r.out.starts_with("HTTP/1.1 200")) << r.out;
    const auto j = nlohmann::json::parse(r.out.substr(r.out.find("\r\n\r\n") + 4));
    // notAfter has whole seconds: within a second or two of 90 s from now.
    const auto expires = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(j["expiresAt"].get<int64_t>()));
    EXPECT_GT(expires, before + std::chrono::seconds(88));
    EXPECT_LT(expires, before + std::chrono::seconds(92));
    testing::WriteFile(tmp_ / "client.crt", j["clientCertificate"].get<std::string>());
    // -checkend N exits 0 if the certificate is still valid N seconds from now and 1 otherwise, so
    // 60 and 120 bracket the 90 s validity.
    auto inside =
        Run({"/usr/bin/openssl", "x509", "-in", "client.crt", "-noout", "-checkend", "60"});
    EXPECT_EQ(inside.status, 0) << inside.out;
    auto beyond =
        Run({"/usr/bin/openssl", "x509", "-in", "client.crt", "-noout", "-checkend", "120"});
    EXPECT_EQ(beyond.status, 1) << beyond.out;
  }
  // The third authorised call is above register_status_after and gets the configured status and
  // body.
  auto refused = register_once();
  EXPECT_TRUE(refused.out.starts_with("HTTP/1.1 503")) << refused.out;
  EXPECT_NE(refused.out.find(R"({"error":"renewals are off"})"), std::string::npos);
}

TEST_F(RegistrationAPITest, RefusesCallsWithoutTheKey) {
  // Two cases: no Authorization header at all, and a wrong key.
  for (const auto& auth : {std::string(), std::string("Authorization: Bearer wrong")}) {
    std::vector<std::string> args = {"-X", "DELETE",
                                     api_->url() + "/api/v2/connect/deregister/name/x"};
    if (!auth.empty()) args.insert(args.begin(), {"-H", auth});
    auto r = Curl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 401")) << r.out;
    EXPECT_NE(r.out.find(R"({"error":"invalid API key"})"), std::string::npos) << r.out;
  }
}

TEST_F(RegistrationAPITest, DeregisterAnswersTheChosenStatus) {
  RegistrationBehaviour b;
  b.deregister_status = 204;
  api_->SetBehaviour(b);
  // The %20 in the path and the + in the query must both reach the recorded call as spaces.
  auto r = Curl({"-H", "Authorization: Bearer k3y", "-X", "DELETE",
                 api_->url() + "/api/v2/connect/deregister/name/my%20t?hostname=a+b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 204 No Content")) << r.out;
  // The last recorded call, read from the copy that Calls returns.
  const auto call = api_->Calls().back();
  EXPECT_EQ(call.name, "my t");
  EXPECT_EQ(call.hostname, "a b");
}

}  // namespace
}  // namespace velthorin::devserver

// The development and test executables are the product with another built-in cloud_url and
// shorter connection timings, and nothing else.
#include <gtest/gtest.h>

#include <map>

#include "tests/support/test_support.h"

namespace velthorin {
namespace {

TEST(DevExecutable, DiffersFromTheProductOnlyInCloudURLAndTimings) {
  const auto product_yaml = testing::ReadFile(VELTHORIN_PRODUCT_CONFIG);
  const auto product = testing::ReadFile(VELTHORIN_CLIENT_BINARY);
  ASSERT_TRUE(product_yaml && product);
  const std::vector<std::string> product_lines = testing::SplitLines(*product_yaml);

  struct Variant {
    const char* binary;
    const char* yaml;
    std::map<std::string, std::string> changed;  // product line prefix -> the variant's line
  };
  const std::string cloud = "cloud_url: \"https://localhost:8443\"";
  const Variant variants[] = {
      {VELTHORIN_DEV_CLIENT_BINARY,
       VELTHORIN_DEV_CONFIG,
       {{"cloud_url: ", cloud},
        {"  health_check_interval: ", "  health_check_interval: 1s"},
        {"  reconnect_wait_time: ", "  reconnect_wait_time: 1s"},
        {"  server_ready_retry_delay: ", "  server_ready_retry_delay: 1s"}}},
      {VELTHORIN_E2E_CLIENT_BINARY,
       VELTHORIN_E2E_CONFIG,
       {{"cloud_url: ", cloud},
        {"  health_check_interval: ", "  health_check_interval: 1s"},
        {"  reconnect_wait_time: ", "  reconnect_wait_time: 500ms"},
        {"  server_ready_retry_delay: ", "  server_ready_retry_delay: 200ms"},
        {"  idle_thread_time: ", "  idle_thread_time: 1s"},
        // A console buffer that a test which does not read the console fills quickly.
        {"  buffer_bytes: ", "  buffer_bytes: 16384"}}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.yaml);
    const auto yaml = testing::ReadFile(v.yaml);
    const auto binary = testing::ReadFile(v.binary);
    ASSERT_TRUE(yaml && binary);

    const std::vector<std::string> lines = testing::SplitLines(*yaml);
    ASSERT_EQ(lines.size(), product_lines.size());
    size_t differing = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == product_lines[i]) continue;
      ++differing;
      bool expected = false;
      for (const auto& [prefix, line] : v.changed) {
        if (product_lines[i].starts_with(prefix)) {
          expected = true;
          EXPECT_EQ(lines[i], line);
        }
      }
      EXPECT_TRUE(expected) << product_lines[i] << " -> " << lines[i];
    }
    EXPECT_EQ(differing, v.changed.size());

    // Each executable carries its own configuration, and only that one.
    EXPECT_NE(binary->find(*yaml), std::string::npos);
    EXPECT_EQ(binary->find(*product_yaml), std::string::npos);
    EXPECT_EQ(product->find(*yaml), std::string::npos);
  }
  EXPECT_NE(product->find(*product_yaml), std::string::npos);
}

}  // namespace
}  // namespace velthorin

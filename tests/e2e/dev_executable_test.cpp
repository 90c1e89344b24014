// The development executable is the product with another built-in cloud_url.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace velthorin {
namespace {

TEST(DevExecutable, DiffersFromTheProductOnlyInCloudURL) {
  const auto product_yaml = testing::ReadFile(VELTHORIN_PRODUCT_CONFIG);
  const auto dev_yaml = testing::ReadFile(VELTHORIN_DEV_CONFIG);
  ASSERT_TRUE(product_yaml && dev_yaml);

  // The two configurations differ in the cloud_url line alone.
  auto product_lines = testing::SplitLines(*product_yaml);
  auto dev_lines = testing::SplitLines(*dev_yaml);
  ASSERT_EQ(product_lines.size(), dev_lines.size());
  int differing = 0;
  for (size_t i = 0; i < product_lines.size(); ++i) {
    if (product_lines[i] == dev_lines[i]) continue;
    ++differing;
    EXPECT_TRUE(product_lines[i].starts_with("cloud_url: "));
    EXPECT_EQ(dev_lines[i], "cloud_url: \"https://localhost:8443\"");
  }
  EXPECT_EQ(differing, 1);

  // Each executable carries its own configuration, and only that one.
  const auto product = testing::ReadFile(VELTHORIN_CLIENT_BINARY);
  const auto dev = testing::ReadFile(VELTHORIN_DEV_CLIENT_BINARY);
  ASSERT_TRUE(product && dev);
  EXPECT_NE(product->find(*product_yaml), std::string::npos);
  EXPECT_EQ(product->find(*dev_yaml), std::string::npos);
  EXPECT_NE(dev->find(*dev_yaml), std::string::npos);
  EXPECT_EQ(dev->find(*product_yaml), std::string::npos);
}

}  // namespace
}  // namespace velthorin

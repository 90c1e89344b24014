#include "client/internal/app/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velthorin::app {
namespace {

configs::EmbeddedFS WithConfig(std::string_view yaml) {
  return configs::EmbeddedFS(std::vector<configs::EmbeddedFS::File>{{"configs/config.yaml", yaml}});
}

// Start-up ends the process when the built-in configuration is unusable: status 1 and one line
// on standard error, before the command line is looked at (so not even --help is served).
TEST(StartUpDeathTest, UnusableConfigurationEndsWithStatusOne) {
  struct Case {
    configs::EmbeddedFS fs;
    std::string error;
  };
  const Case cases[] = {
      {configs::EmbeddedFS{},
       "Failed to load configuration: failed to read embedded config: open configs/config.yaml: "
       "file does not exist\n"},
      {WithConfig("version: \"2.1.2\"\ncloud_url: \"\"\n"),
       "Failed to load configuration: invalid configuration: cloud_url is required\n"},
      {WithConfig("cloud_url: \"https://x\"\nconnection:\n  keepalive_time: 30\n"),
       "Failed to load configuration: failed to parse embedded config: line 3: cannot decode 30 "
       "into a duration"},
  };
  for (const Case& c : cases) {
    char arg0[] = "VelthorinTunnel";
    char arg1[] = "--help";
    char* argv[] = {arg0, arg1, nullptr};
    EXPECT_EXIT(StartUp(2, argv, c.fs), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace velthorin::app

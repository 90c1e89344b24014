#include "client/internal/config/config.h"

#include <gtest/gtest.h>

#include "pkg/sys/sys.h"

namespace velthorin::config {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMinimal = "cloud_url: \"https://api.example\"\n";

TEST(ConfigTest, BuiltInFileGivesTheShippedValues) {
  Result<Config> cfg = Load(configs::ConfigFS());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Version, "2.1.2");
  EXPECT_EQ(cfg->CloudURL, "https://api.velthorin.example");
  EXPECT_EQ(cfg->CertsDir, "./certs");
  EXPECT_EQ(cfg->LogsDir, "./logs");
  EXPECT_EQ(cfg->ClientHostName, sys::Hostname().value_or(""));
  EXPECT_EQ(cfg->Connection.KeepAliveTime, 30s);
  EXPECT_EQ(cfg->Connection.KeepAliveTimeout, 15s);
  EXPECT_EQ(cfg->Connection.HealthCheckInterval, 30s);
  EXPECT_EQ(cfg->Connection.ReconnectWaitTime, 5s);
  EXPECT_EQ(cfg->Connection.ServerReadyMaxRetries, 24);
  EXPECT_EQ(cfg->Connection.ServerReadyRetryDelay, 5s);
  EXPECT_EQ(cfg->Connection.IdleThreadTime, 10s);
  EXPECT_EQ(cfg->Connection.FirstBytesWait, 10s);
  EXPECT_EQ(cfg->Console.BufferBytes, 0);
}

TEST(ConfigTest, FoldersHostNameAndUnknownKeys) {
  // Empty folders fall back to the defaults, others are kept as written; the file's host name
  // and keys the record lacks are ignored.
  Result<Config> cfg =
      LoadFromText(std::string(kMinimal) +
                   "certs_dir: \"\"\n"
                   "logs_dir: \"/var/log/../tunnel//\"\n"
                   "client_host_name: \"from-the-file\"\n"
                   "colour: blue\n"
                   "connection:\n  future_knob: [1, 2]\n  keepalive_time: 1h2m3.5s\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->CertsDir, "./certs");
  EXPECT_EQ(cfg->LogsDir, "/var/log/../tunnel//");
  EXPECT_EQ(cfg->ClientHostName, sys::Hostname().value_or(""));
  EXPECT_EQ(cfg->Connection.KeepAliveTime, 1h + 2min + 3500ms);

  Result<Config> absent = LoadFromText(kMinimal);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->CertsDir, "./certs");
  EXPECT_EQ(absent->LogsDir, "./logs");

  // Any scalar is text for a text key; a quoted duration is as good as a plain one.
  Result<Config> scalars =
      LoadFromText(std::string(kMinimal) +
                   "version: 3\nconnection:\n  reconnect_wait_time: \"250ms\"\n"
                   "  server_ready_max_retries: 0x10\nconsole:\n  buffer_bytes: 16384\n");
  ASSERT_TRUE(scalars) << scalars.error().message();
  EXPECT_EQ(scalars->Console.BufferBytes, 16384);
  EXPECT_EQ(scalars->Version, "3");
  EXPECT_EQ(scalars->Connection.ReconnectWaitTime, 250ms);
  EXPECT_EQ(scalars->Connection.ServerReadyMaxRetries, 16);
}

TEST(ConfigTest, RefusesUnusableFiles) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::string m(kMinimal);
  const Case cases[] = {
      {"", "invalid configuration: cloud_url is required"},
      {"version: \"2.1.2\"\ncloud_url: \"\"\n", "invalid configuration: cloud_url is required"},
      {m + "connection:\n  keepalive_time: 30\n",
       "failed to parse embedded config: line 3: cannot decode 30 into a duration for key "
       "\"connection.keepalive_time\": a number needs a unit, as in \"30s\""},
      {m + "connection:\n  health_check_interval: 0\n",
       "failed to parse embedded config: line 3: cannot decode 0 into a duration for key "
       "\"connection.health_check_interval\": a number needs a unit, as in \"30s\""},
      {m + "connection:\n  keepalive_time: 1.5\n",
       "failed to parse embedded config: line 3: cannot decode 1.5 into a duration for key "
       "\"connection.keepalive_time\": a number needs a unit, as in \"30s\""},
      {m + "connection:\n  keepalive_timeout: 15x\n",
       "failed to parse embedded config: line 3: cannot decode \"15x\" into a duration for key "
       "\"connection.keepalive_timeout\": unknown unit \"x\" in duration \"15x\""},
      {m + "connection:\n  server_ready_max_retries: \"24\"\n",
       "failed to parse embedded config: line 3: cannot decode \"24\" into an integer for key "
       "\"connection.server_ready_max_retries\""},
      {m + "connection:\n  server_ready_max_retries: 9223372036854775808\n",
       "failed to parse embedded config: line 3: cannot decode \"9223372036854775808\" into an "
       "integer for key \"connection.server_ready_max_retries\""},
      {m + "console:\n  buffer_bytes: -1\n",
       "failed to parse embedded config: line 3: console.buffer_bytes cannot be negative"},
      {m + "version: [1]\n",
       "failed to parse embedded config: line 2: cannot decode a sequence into a text for key "
       "\"version\""},
      {m + "connection: 5s\n",
       "failed to parse embedded config: line 2: cannot decode \"5s\" into the connection "
       "settings"},
      {"- a\n",
       "failed to parse embedded config: line 1: cannot decode a sequence into the "
       "configuration"},
      {m + "cloud_url: \"again\"\n",
       "failed to parse embedded config: line 2: mapping key \"cloud_url\" already defined"},
      {"cloud_url: [\n",
       "failed to parse embedded config: line 2, column 1: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = LoadFromText(c.yaml);
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().message(), c.error) << c.yaml;
  }
}

TEST(ConfigTest, MissingEmbeddedFile) {
  Result<Config> cfg = Load(configs::EmbeddedFS{});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "failed to read embedded config: open configs/config.yaml: file does not exist");
  configs::EmbeddedFS other({{"configs/config.yaml", kMinimal}});
  Result<Config> loaded = Load(other);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->CloudURL, "https://api.example");
}

}  // namespace
}  // namespace velthorin::config

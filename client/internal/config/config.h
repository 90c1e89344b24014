#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"

namespace velthorin::config {

// Connection timings.
struct ConnConfig {
  std::chrono::nanoseconds KeepAliveTime{0};
  std::chrono::nanoseconds KeepAliveTimeout{0};
  std::chrono::nanoseconds HealthCheckInterval{0};
  std::chrono::nanoseconds ReconnectWaitTime{0};
  int64_t ServerReadyMaxRetries = 0;
  std::chrono::nanoseconds ServerReadyRetryDelay{0};
};

// The built-in configuration: made once at start-up and only read afterwards.
struct Config {
  std::string Version;
  std::string CloudURL;
  std::string ClientHostName;
  std::string CertsDir;
  std::string LogsDir;
  ConnConfig Connection;

  Status Validate() const;
};

// Decodes the YAML text of the built-in file, sets the host name and the default folders, and
// validates.
Result<Config> LoadFromText(std::string_view yaml);
// Loads the configuration embedded in the executable.
Result<Config> Load();

}  // namespace velthorin::config

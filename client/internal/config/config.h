#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/configs/configs.h"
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
  // How long a thread that served a proxied connection waits for the next one before it ends;
  // 0: the built-in period.
  std::chrono::nanoseconds IdleThreadTime{0};
  // How long the rest of a proxied connection's first bytes may take to come after its first
  // DATA frame; 0: the built-in period.
  std::chrono::nanoseconds FirstBytesWait{0};
};

// Console output.
struct ConsoleConfig {
  // The most the console may hold that it has not yet taken, in bytes; 0: the built-in bound.
  int64_t BufferBytes = 0;
};

// The built-in configuration: made once at start-up and only read afterwards.
struct Config {
  std::string Version;
  std::string CloudURL;
  std::string ClientHostName;
  std::string CertsDir;
  std::string LogsDir;
  ConnConfig Connection;
  ConsoleConfig Console;

  // Nothing when the record is usable; the only rule is a non-empty CloudURL.
  Status Validate() const;
};

inline constexpr std::string_view kDefaultCertsDir = "./certs";
inline constexpr std::string_view kDefaultLogsDir = "./logs";

// Decodes the YAML text of the built-in file, sets the host name and the default folders, and
// validates. Errors: "failed to parse embedded config: ..." and "invalid configuration: ...".
Result<Config> LoadFromText(std::string_view yaml);
// Loads configs/config.yaml from the embedded file system (normally configs::ConfigFS()).
// A missing file gives "failed to read embedded config: ...".
Result<Config> Load(const configs::EmbeddedFS& fs);

}  // namespace velthorin::config

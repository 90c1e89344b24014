#pragma once

#include <optional>

#include "client/configs/configs.h"
#include "client/internal/cli/options.h"
#include "client/internal/config/config.h"
#include "client/internal/status/status_server.h"
#include "pkg/observability/logging/logger.h"

namespace velthorin::app {

// What start-up made: created once, then shared read-only for the rest of the process.
struct Startup {
  config::Config config;
  cli::Options options;
  logging::LoggerPtr logger;
  std::optional<status::Address> status_address;  // when the status endpoint is asked for
};

// The start-up half of the program entry: loads the configuration from `fs`, reads the command
// line, the environment and args.yaml, creates the logger and prints the banner. Ends the process
// itself where start-up ends it (--version, --help, a missing key, a malformed command line, an
// unusable configuration or logger). The logger is synced at process exit.
Startup StartUp(int argc, char** argv, const configs::EmbeddedFS& fs);

// The whole program entry for an executable whose built-in files are `fs`. Every executable of
// the client (the product, and builds that differ only in their built-in configuration) calls
// this from its main.
[[noreturn]] void Main(int argc, char** argv, const configs::EmbeddedFS& fs);

}  // namespace velthorin::app

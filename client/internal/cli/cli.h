#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/cli/options.h"
#include "pkg/errors/result.h"

namespace velthorin::cli {

// Everything Parse reads besides the command line, and where it writes. The defaults are the
// process's own; tests substitute their own.
struct Environment {
  std::function<std::optional<std::string>(const char*)> getenv;  // unset or empty: nothing
  std::function<std::vector<std::string>()> args_yaml_paths;
  std::function<Status(std::span<std::byte>)> random;
  std::ostream* out;
  std::ostream* err;

  static Environment Process();
};

// What Parse decided: the options, and the status to end the process with when it must end.
struct ParseOutcome {
  Options options;
  std::optional<int> exit_status;
};

// Parse's whole algorithm without ending the process. `args` is the command line including the
// program path as invoked.
ParseOutcome ParseCommandLine(std::string_view version, const std::vector<std::string>& args,
                              const Environment& env);

// Reads the command line, the environment and args.yaml into the options. Ends the process
// itself for --version and --help (status 0), a missing key (1) and a malformed command line
// (2).
Options Parse(std::string_view version, int argc, char** argv);

// Fills the options that are still unset from KEY, TUNNEL_NAME, VERBOSE,
// DELEGATE_SSL_VALIDATION, PROXY, LOCAL_SERVER, SERVER_ADDRESS, READY_FILE and STATUS_ADDRESS,
// then ALLOW_DESTINATIONS, DENY_DESTINATIONS, DESTINATION_PROXY and DESTINATION_NO_PROXY (lists
// comma-separated), then MAX_CONNECTIONS.
// Switches take only "true".
void applyEnvDefaults(Options& opts,
                      const std::function<std::optional<std::string>(const char*)>& getenv);
void applyEnvDefaults(Options& opts);

// Whether `name` can serve every use of a tunnel name: a file name inside the logs folder, a
// segment of the deregistration path, gRPC metadata on every stream. Anything but printable
// ASCII without "/", at most 244 characters long (the log file's name must fit in 255), fails
// one of them, and some only after registration, so start-up refuses it. Errors: "invalid
// tunnel name \"...\": ...".
Status CheckTunnelName(std::string_view name);

// The entries of a comma-separated list, each trimmed of blanks; empty entries are dropped.
std::vector<std::string> SplitList(std::string_view text);

// The program's help text.
void printHelp(std::ostream& out);
void printHelp();

// A tunnel name of 10 characters drawn uniformly from digits and lower-case letters, or the
// empty text when the random source fails.
std::string RandomTunnelName(const std::function<Status(std::span<std::byte>)>& random);

}  // namespace velthorin::cli

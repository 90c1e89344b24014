// Feeds arbitrary command lines (arguments separated by NUL bytes) to the option parser. The
// parser must end in one of its outcomes, and a malformed line must be explained by one of its
// four messages followed by the listing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "client/internal/cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = {"VelthorinTunnel"};
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::ostringstream out;
  std::ostringstream err;
  velthorin::cli::Environment env{
      .getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; },
      .args_yaml_paths = [] { return std::vector<std::string>{}; },
      .random =
          [](std::span<std::byte> b) {
            for (std::byte& x : b) x = std::byte{1};
            return velthorin::Status{};
          },
      .out = &out,
      .err = &err,
  };
  velthorin::cli::ParseOutcome got = velthorin::cli::ParseCommandLine("2.1.2", args, env);
  int status = got.exit_status.value_or(-1);
  if (status != -1 && status != 0 && status != 1 && status != 2) std::abort();
  if (status == 2) {
    const std::string e = err.str();
    bool known = e.rfind("flag provided but not defined: -", 0) == 0 ||
                 e.rfind("flag needs an argument: -", 0) == 0 ||
                 e.rfind("invalid boolean value \"", 0) == 0 ||
                 e.rfind("bad flag syntax: ", 0) == 0;
    if (!known || e.find("\nUsage of VelthorinTunnel:\n") == std::string::npos) std::abort();
  }
  if (status == -1 && (got.options.AuthToken.empty() && !got.options.LocalServer)) std::abort();
  return 0;
}

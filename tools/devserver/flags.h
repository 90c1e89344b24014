#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/result.h"

// A small table-driven command-line parser for the development server: each option is one
// table row, so a new option is one more row.
namespace velthorin::devserver {

struct Flag {
  std::string name;        // without the leading dashes
  std::string value_name;  // shown in the usage; empty for a switch
  std::string help;
  // Receives the value ("true" for a switch); an error is shown with the option's name.
  std::function<Status(const std::string& value)> set;
};

// Reads `--name value`, `--name=value` and `--switch` (one or two dashes) until the arguments
// end. Unknown options, missing values and positional arguments are errors.
Status ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args);

// The option list for --help, one option per line with its help text beside it.
std::string FlagUsage(const std::vector<Flag>& flags);

// "250ms", "10s", "2m", "1h"; "0" for none.
Result<std::chrono::milliseconds> ParseDurationFlag(std::string_view text);

// A port number, 0 for any free port, or -1 for off.
Result<int> ParsePortFlag(std::string_view text);

}  // namespace velthorin::devserver

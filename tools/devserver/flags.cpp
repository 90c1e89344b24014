/*
 * Parses command-line arguments against a table of Flag rows, prints the aligned option list for
 * --help, and turns duration and port texts into values. ParseFlags reads the arguments once, left
 * to right: it looks each option up by name and hands its value to that row's set callback,
 * stopping at the first error. Callbacks run during parsing, so a caller checks required options
 * and combinations only after ParseFlags returns. The two value parsers are meant to be called
 * from such callbacks.
 */
#include "tools/devserver/flags.h"

#include <charconv>

namespace velthorin::devserver {

Status ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and any word without a leading dash are rejected, so there are no positional
    // arguments; "--" alone leaves an empty name and fails as unknown unless some row has an empty
    // name.
    if (!arg.starts_with("-") || arg == "-") return Fail(Errorf("unexpected argument {}", arg));
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg;
    std::optional<std::string> value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    const Flag* flag = nullptr;
    // There is no break: if two rows share a name, the later row wins.
    for (const auto& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) return Fail(Errorf("unknown option --{}", name));
    if (flag->value_name.empty()) {
      if (value) return Fail(Errorf("option --{} takes no value", name));
      // A switch's callback always receives "true", so callbacks for switches can ignore their
      // argument.
      value = "true";
    } else if (!value) {
      if (i + 1 >= args.size()) return Fail(Errorf("option --{} needs a value", name));
      // The next argument is taken as the value even if it starts with a dash, so `--name
      // --verbose` sets name to "--verbose".
      value = args[++i];
    }
    // Wrap adds the option's name in front of the callback's message; flags_test expects "invalid
    // --name: not allowed".
    if (auto st = flag->set(*value); !st) return Fail(Wrap("invalid --" + flag->name, st.error()));
  }
  return {};
}

// Builds every head first so that the help column starts after the widest head plus two spaces.
std::string FlagUsage(const std::vector<Flag>& flags) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const auto& f : flags) {
    heads.push_back("--" + f.name + (f.value_name.empty() ? "" : " " + f.value_name));
    width = std::max(width, heads.back().size());
  }
  std::string out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    out += fmt::format("  {:<{}}  {}\n", heads[i], width, flags[i].help);
  }
  return out;
}

Result<std::chrono::milliseconds> ParseDurationFlag(std::string_view text) {
  if (text == "0") return std::chrono::milliseconds(0);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Whatever follows the digits is the unit: "250ms" gives n = 250 and unit "ms", while "1.5s"
  // gives unit ".5s" and fails below. A bare "10" has an empty unit and fails too, so "0" is the
  // only number accepted without a unit.
  std::string_view unit(end, text.data() + text.size() - end);
  // A year in hours still fits in milliseconds; larger numbers are typing errors.
  if (ec != std::errc() || end == text.data() || n < 0 || n > 1'000'000'000) {
    return Fail(Errorf("{:?} is not a duration (examples: 250ms, 10s, 2m)", text));
  }
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s") return std::chrono::milliseconds(n * 1000);
  if (unit == "m") return std::chrono::milliseconds(n * 60'000);
  // The cap of 1e9 keeps every product in range: 1e9 hours is 3.6e15 ms, well inside int64.
  if (unit == "h") return std::chrono::milliseconds(n * 3'600'000);
  return Fail(Errorf("{:?} is not a duration (examples: 250ms, 10s, 2m)", text));
}

Result<int> ParsePortFlag(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // -1 and 0 pass as the two special values, and trailing characters such as in "80x" are
  // rejected.
  if (ec != std::errc() || end != text.data() + text.size() || port < -1 || port > 65535) {
    return Fail(Errorf("{:?} is not a port (0 for any free port, -1 for off)", text));
  }
  return port;
}

}  // namespace velthorin::devserver

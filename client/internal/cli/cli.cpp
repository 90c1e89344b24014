/*
 * Turns the command line, the environment variables and an args.yaml file into Options, in that
 * order of precedence: ParseFlags writes only what the command line names, then applyEnvDefaults
 * and ApplyArgsYamlDefaults fill the fields still empty or false. ParseCommandLine does all the
 * work against an injected Environment and reports an exit status instead of exiting, and Parse
 * binds it to the real process and exits when a status is set. The registered flag table drives
 * both the parsing and the sorted usage listing. The file also checks tunnel names, draws random
 * ones, splits comma lists and prints the help text.
 */
#include "client/internal/cli/cli.h"

#include <algorithm>
#include <iostream>

#include "client/internal/cli/args.h"
#include "pkg/sys/sys.h"

namespace velthorin::cli {
namespace {

// Used as the program name in the listing only when the argument vector is empty.
constexpr std::string_view kProgramName = "VelthorinTunnel";
constexpr std::string_view kKeySettingsUrl = "https://api.velthorin.example/ui/settings/keys";
constexpr std::string_view kExampleProxy = "http://proxy.example.com:8080";
constexpr std::string_view kExampleKey = "abc123";
constexpr std::string_view kDocsUrl = "https://docs.velthorin.example/docs/agent/tunnel";

constexpr std::string_view kNameAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
// With 36 characters, 10 give 36^10 possible names.
constexpr size_t kNameLength = 10;

// The log file is "tunnel-<name>.log", and file systems (and Windows) take at most 255 bytes in
// one file name; the certificate files ("<name>-client.crt") are shorter.
constexpr size_t kMaxFileNameBytes = 255;
// 255 - 7 - 4 = 244 characters at most.
constexpr size_t kMaxTunnelNameLength =
    kMaxFileNameBytes - std::string_view("tunnel-").size() - std::string_view(".log").size();

// Exit statuses: 0 for version or help, 1 for a missing key, 2 for a malformed command line.
constexpr int kStatusOk = 0;
constexpr int kStatusMissingKey = 1;
constexpr int kStatusUsage = 2;

// One registered option of the command line.
struct Flag {
  std::string_view name;
  std::string_view usage;
  std::string* text = nullptr;               // a text option writes here
  bool* on = nullptr;                        // a switch writes here
  std::vector<std::string>* list = nullptr;  // a list option adds its entries here
};

// Only these six spellings per value are accepted; anything else, including the empty text and
// "yes", yields nothing, which ParseFlags reports as a parse error.
std::optional<bool> ParseSwitchValue(std::string_view v) {
  static const std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return std::nullopt;
}

// The parser's listing of the options, in alphabetical order of their names.
void PrintUsage(std::ostream& err, std::string_view program, std::vector<Flag> flags) {
  // The flags are taken by value, so sorting here leaves the caller's table in its declared order.
  std::sort(flags.begin(), flags.end(),
            [](const Flag& a, const Flag& b) { return a.name < b.name; });
  err << "Usage of " << program << ":\n";
  for (const Flag& f : flags) {
    // Text options are labelled " string", list options " value", and switches get no label.
    std::string_view kind = f.text != nullptr ? " string" : f.list != nullptr ? " value" : "";
    err << "  -" << f.name << kind << "\n    \t" << f.usage << "\n";
  }
}

enum class FlagsResult { kDone, kHelpRequested, kMalformed };

// Walks the arguments after the program path. Stops at the first argument that is not an
// option, or after a lone "--". On a malformed line writes the problem to `err`.
FlagsResult ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args,
                       std::ostream& err) {
  // A linear search over the table; a name not in it yields null.
  auto find = [&](std::string_view name) -> const Flag* {
    for (const Flag& f : flags) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  // Index 0 is the program path, so options start at 1.
  size_t i = 1;
  while (i < args.size()) {
    std::string_view s = args[i];
    // A lone "-" or any argument not starting with "-" stops parsing and is left unconsumed.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = s.substr(dashes);
    // Inputs such as "---key", "-=x" and "--=" have no usable name and are refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err << "bad flag syntax: " << s << "\n";
      return FlagsResult::kMalformed;
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // The split is at the first "=", so "-key=a=b" gives the name "key" and the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Only unregistered names reach here, so "-h" or "--h=whatever" asks for help, and it
      // returns before any later argument is examined.
      if (name == "h" || name == "help") return FlagsResult::kHelpRequested;
      err << "flag provided but not defined: -" << name << "\n";
      return FlagsResult::kMalformed;
    }
    if (flag->on != nullptr) {
      // A switch never takes the next argument, so "-verbose false" leaves "false" as the
      // first non-option and ends parsing there.
      if (!has_value) {
        *flag->on = true;
        continue;
      }
      std::optional<bool> v = ParseSwitchValue(value);
      if (!v) {
        err << "invalid boolean value " << Quote(value) << " for -" << name << ": parse error\n";
        return FlagsResult::kMalformed;
      }
      *flag->on = *v;
      continue;
    }
    // A text or list option without "=" takes the next argument whatever it looks like, so "--key
    // -x" sets the key to "-x".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    // Reached only when the option is the last argument and has no "=" value.
    if (!has_value) {
      err << "flag needs an argument: -" << name << "\n";
      return FlagsResult::kMalformed;
    }
    if (flag->list != nullptr) {
      // A list option may be given several times; each value adds its comma-separated entries.
      std::vector<std::string> entries = SplitList(value);
      flag->list->insert(flag->list->end(), entries.begin(), entries.end());
      continue;
    }
    *flag->text = value;
  }
  return FlagsResult::kDone;
}

}  // namespace

// Splits on every comma, trimming spaces and tabs from each entry. The loop runs while start <=
// size, so a trailing comma yields one more empty entry, which is dropped; " a ,, b ," gives "a"
// and "b".
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = text.substr(start, comma - start);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) out.emplace_back(entry);
    start = comma + 1;
  }
  return out;
}

// Binds the real environment, the default search paths, the system random source and the standard
// streams.
Environment Environment::Process() {
  return Environment{
      .getenv = [](const char* name) { return sys::Getenv(name); },
      .args_yaml_paths = getArgsYamlSearchPaths,
      .random = sys::SecureRandom,
      .out = &std::cout,
      .err = &std::cerr,
  };
}

ParseOutcome ParseCommandLine(std::string_view version, const std::vector<std::string>& args,
                              const Environment& env) {
  ParseOutcome outcome;
  Options& opts = outcome.options;
  // Version and help are switches outside Options, read only by this function.
  bool show_version = false;
  bool show_help = false;
  const std::string proxy_usage = fmt::format("Proxy URL (e.g., {})", kExampleProxy);
  const std::vector<Flag> flags = {
      {"key", "Velthorin authentication key", &opts.AuthToken, nullptr},
      {"tunnel-name", "Tunnel name (default: random)", &opts.TunnelName, nullptr},
      {"local-server", "For local testing", nullptr, &opts.LocalServer},
      {"server", "Server address (for local testing)", &opts.ServerAddress, nullptr},
      {"verbose", "Verbose logging", nullptr, &opts.Verbose},
      {"delegate-ssl-validation", "Delegate SSL validation (for SSL inspection tools)", nullptr,
       &opts.DelegateSslValidation},
      {"proxy", proxy_usage, &opts.Proxy, nullptr},
      {"ready-file", "Write this file once the tunnel runs", &opts.ReadyFile, nullptr},
      {"status-address", "Serve /ready, /metrics and /status on [host]:port", &opts.StatusAddress,
       nullptr},
      {"allow-destinations", "Destination rules that may be reached (comma-separated)", nullptr,
       nullptr, &opts.AllowDestinations},
      {"deny-destinations", "Destination rules that are never reached (comma-separated)", nullptr,
       nullptr, &opts.DenyDestinations},
      {"destination-proxy", "HTTP proxy URL for destinations", &opts.DestinationProxy, nullptr},
      {"destination-no-proxy", "Destinations that bypass the destination proxy (comma-separated)",
       nullptr, nullptr, &opts.DestinationNoProxy},
      {"max-connections", "Proxied connections served at once (default: from the limits)",
       &opts.MaxConnections, nullptr},
      {"version", "Show version", nullptr, &show_version},
      {"help", "Show help", nullptr, &show_help},
  };
  // The listing names the program as it was invoked.
  const std::string_view program = args.empty() ? kProgramName : std::string_view(args[0]);

  // ParseFlags has already written the problem to err; the sorted listing follows it on the same
  // stream.
  switch (ParseFlags(flags, args, *env.err)) {
    case FlagsResult::kDone:
      break;
    case FlagsResult::kHelpRequested:
      PrintUsage(*env.err, program, flags);
      outcome.exit_status = kStatusOk;
      return outcome;
    case FlagsResult::kMalformed:
      PrintUsage(*env.err, program, flags);
      outcome.exit_status = kStatusUsage;
      return outcome;
  }

  // Version is checked before help, so "--help -version=true" prints the version whatever the
  // order of the options.
  if (show_version) {
    *env.out << "Velthorin Tunnel Client v" << version << "\n";
    outcome.exit_status = kStatusOk;
    return outcome;
  }
  if (show_help) {
    printHelp(*env.out);
    outcome.exit_status = kStatusOk;
    return outcome;
  }

  // The environment is applied before args.yaml so that its values win; args.yaml is loaded on
  // every run that gets this far, even when the command line set everything.
  applyEnvDefaults(opts, env.getenv);
  ApplyArgsYamlDefaults(opts, LoadArgsYaml(env.args_yaml_paths(), *env.out, *env.err));

  // A local server needs no key; otherwise a key still empty after all three layers ends the run
  // with status 1.
  if (!opts.LocalServer && opts.AuthToken.empty()) {
    *env.out << "Error: --key (authentication key) is required\n"
             << "Tip: You can set defaults in args.yaml file or use environment variables\n";
    printHelp(*env.out);
    outcome.exit_status = kStatusMissingKey;
    return outcome;
  }
  // A name is drawn only when no layer set one; it stays empty if the random source fails.
  if (opts.TunnelName.empty()) opts.TunnelName = RandomTunnelName(env.random);
  return outcome;
}

Options Parse(std::string_view version, int argc, char** argv) {
  // Copies argv, program path included, since ParseCommandLine expects args[0] to be that path.
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = ParseCommandLine(version, args, Environment::Process());
  // Any set status ends the process, including 0 for version and help.
  if (outcome.exit_status) sys::Exit(*outcome.exit_status);
  // Later output goes through the logger's own writes; what was printed here comes first.
  std::cout.flush();
  return outcome.options;
}

// The checks run in order (slash, printable range, length) and only the first failure is reported.
Status CheckTunnelName(std::string_view name) {
  // "/" would lead the log file out of the logs folder ("../") and split the deregistration
  // path; gRPC aborts the process on metadata outside 0x20-0x7E.
  if (name.find('/') != std::string_view::npos) {
    return Fail(Errorf("invalid tunnel name {}: it must not contain \"/\"", Quote(name)));
  }
  // This holds whether char is signed or not: a byte such as 0xFF is either negative, so below
  // 0x20, or above 0x7E.
  if (std::any_of(name.begin(), name.end(), [](char c) { return c < 0x20 || c > 0x7E; })) {
    return Fail(
        Errorf("invalid tunnel name {}: only printable ASCII characters are allowed", Quote(name)));
  }
  // The length is in bytes; 244 passes and 245 fails.
  if (name.size() > kMaxTunnelNameLength) {
    return Fail(Errorf("invalid tunnel name {}: it is {} characters long, at most {} are allowed",
                       Quote(name), name.size(), kMaxTunnelNameLength));
  }
  return {};
}

// Each helper returns at once when the field already has a value, so the command line wins; an
// empty variable counts as unset.
void applyEnvDefaults(Options& opts,
                      const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto text = [&](std::string& field, const char* name) {
    if (!field.empty()) return;
    if (auto v = getenv(name); v && !v->empty()) field = *v;
  };
  // Only the exact word "true" switches on: "TRUE", "1" or "yes" do not.
  auto on = [&](bool& field, const char* name) {
    if (field) return;
    if (auto v = getenv(name); v && *v == "true") field = true;
  };
  text(opts.AuthToken, "KEY");
  text(opts.TunnelName, "TUNNEL_NAME");
  on(opts.Verbose, "VERBOSE");
  on(opts.DelegateSslValidation, "DELEGATE_SSL_VALIDATION");
  text(opts.Proxy, "PROXY");
  on(opts.LocalServer, "LOCAL_SERVER");
  text(opts.ServerAddress, "SERVER_ADDRESS");
  text(opts.ReadyFile, "READY_FILE");
  text(opts.StatusAddress, "STATUS_ADDRESS");
  // A variable that holds only commas and blanks splits to an empty list, leaving the field open
  // to args.yaml.
  auto list = [&](std::vector<std::string>& field, const char* name) {
    if (!field.empty()) return;
    if (auto v = getenv(name); v && !v->empty()) field = SplitList(*v);
  };
  list(opts.AllowDestinations, "ALLOW_DESTINATIONS");
  list(opts.DenyDestinations, "DENY_DESTINATIONS");
  text(opts.DestinationProxy, "DESTINATION_PROXY");
  list(opts.DestinationNoProxy, "DESTINATION_NO_PROXY");
  text(opts.MaxConnections, "MAX_CONNECTIONS");
}

void applyEnvDefaults(Options& opts) {
  applyEnvDefaults(opts, [](const char* name) { return sys::Getenv(name); });
}

// Continuation lines are indented by 34 spaces, the column where the option descriptions start.
void printHelp(std::ostream& out) {
  const std::string pad(34, ' ');
  out << "Velthorin Tunnel Client\n"
         "\n"
         "USAGE:\n"
         "  VelthorinTunnel [options]\n"
         "\n"
         "REQUIRED:\n"
         "  --key <auth-key>                Your Velthorin authentication key\n"
      << pad << "Get it from: " << kKeySettingsUrl << "\n"
      << "\n"
         "OPTIONAL:\n"
         "  --tunnel-name <name>            Custom tunnel name (auto-generated if not specified)\n"
         "  --verbose                       Enable debug logging for troubleshooting\n"
         "  --delegate-ssl-validation       Delegate SSL certificate validation\n"
      << pad << "Use when behind corporate SSL inspection proxies\n"
      << "  --proxy <url>                   HTTP/HTTPS proxy for registration and tunnel\n"
      << pad << "Format: http://[user:pass@]host:port\n"
      << pad << "Example: " << kExampleProxy << "\n"
      << "\n"
         "INFORMATION:\n"
         "  --version                       Show version information\n"
         "  --help                          Show this help message\n"
         "\n"
         "CONFIGURATION FILE:\n"
         "  You can set default values in an args.yaml file instead of using CLI flags.\n"
         "  The tunnel searches for args.yaml in the following locations (in order):\n"
         "    1. ./args.yaml (current directory)\n"
         "    2. <executable-directory>/args.yaml\n"
         "    3. ~/.velthorin/args.yaml\n"
         "    4. /etc/velthorin/args.yaml (Linux/macOS)\n"
         "\n"
         "EXAMPLES:\n"
         "  # Basic usage with authentication key\n"
      << "  ./VelthorinTunnel --key " << kExampleKey << "\n"
      << "\n"
         "  # With custom tunnel name and verbose logging\n"
      << "  ./VelthorinTunnel --key " << kExampleKey << " --tunnel-name my-tunnel --verbose\n"
      << "\n"
         "  # Behind corporate SSL inspection proxy\n"
      << "  ./VelthorinTunnel --key " << kExampleKey << " --delegate-ssl-validation\n"
      << "\n"
         "  # Using args.yaml configuration file\n"
         "  cat > args.yaml << EOF\n"
      << "  key: " << kExampleKey << "\n"
      << "  verbose: true\n"
         "  EOF\n"
         "  ./VelthorinTunnel\n"
         "\n"
         "For more information, visit: "
      << kDocsUrl << "\n"
      << "\n"
         "OPERATIONS:\n"
         "  --ready-file <path>             Write this JSON file (pid, tunnel_name, server,\n"
      << pad << "ready_at) once the tunnel runs; removed on exit\n"
      << "  --status-address <[host]:port>  Serve GET /ready, /metrics and /status over HTTP\n"
      << pad << "on loopback unless a host is given (e.g. :9090)\n"
      << "  --max-connections <n>           Proxied connections served at once; the server's\n"
      << pad << "pushes beyond them are refused (default: what the\n"
      << pad << "open file limit and the memory allow)\n"
      << "  Also from the environment (READY_FILE, STATUS_ADDRESS, MAX_CONNECTIONS) and\n"
         "  args.yaml (ready-file, status-address, max-connections).\n"
      << "\n"
         "DESTINATIONS (what the cloud may reach through this tunnel):\n"
         "  --allow-destinations <rules>    Reach only destinations that match one of these rules\n"
         "  --deny-destinations <rules>     Never reach destinations that match these (deny wins)\n"
      << pad << "A rule: host, *.domain, * (any), IP address or CIDR, each with\n"
      << pad << "an optional :port or :from-to; comma-separated\n"
      << pad << "Example: --deny-destinations 127.0.0.0/8,::1,169.254.169.254\n"
      << "  --destination-proxy <url>       HTTP proxy for destinations\n"
      << pad << "Format: http://[user:pass@]host:port\n"
      << "  --destination-no-proxy <list>   Destinations reached without that proxy (names,\n"
      << pad << ".domain, addresses, CIDRs, * for all; comma-separated)\n"
      << pad << "Environment: ALLOW_DESTINATIONS, DENY_DESTINATIONS,\n"
      << pad << "DESTINATION_PROXY, DESTINATION_NO_PROXY; args.yaml: the option\n"
      << pad << "names as keys, rules as lists\n";
}

void printHelp() { printHelp(std::cout); }

// Each round draws 32 bytes and keeps filling until 10 characters are collected; with 36
// characters the usable bound is 7 * 36 = 252. For example, byte 71 gives 71 % 36 = 35, the letter
// "z", while byte 252 is skipped.
std::string RandomTunnelName(const std::function<Status(std::span<std::byte>)>& random) {
  // A byte is used only below the largest multiple of 36 that fits in it (252); taking every
  // byte modulo 36 would make the first four characters more likely than the rest.
  constexpr unsigned kUsable = 256 / kNameAlphabet.size() * kNameAlphabet.size();
  std::string name;
  std::byte buf[32];
  while (name.size() < kNameLength) {
    // A failing source ends the draw with the empty text, discarding any characters already
    // collected.
    if (!random(buf)) return "";
    for (std::byte b : buf) {
      unsigned v = std::to_integer<unsigned>(b);
      if (v >= kUsable) continue;
      name += kNameAlphabet[v % kNameAlphabet.size()];
      if (name.size() == kNameLength) break;
    }
  }
  return name;
}

}  // namespace velthorin::cli

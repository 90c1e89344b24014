/*
 * Runs ParseCommandLine against a made-up environment and checks its exit status, exact output on
 * both streams and resulting options. ParseRun supplies a map-backed getenv, a chosen list of
 * args.yaml paths, and a random source that fills each byte with 7, so every generated tunnel name
 * is "7777777777". The tests cover ending statuses and texts, option syntax, the command-line,
 * environment and args.yaml precedence, destination lists, environment switches, random names,
 * tunnel-name rules and the layout of the help text.
 */
#include "client/internal/cli/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "tests/support/test_support.h"

namespace velthorin::cli {
namespace {

// A Parse run against a made-up environment and args.yaml, collecting what it prints.
struct ParseRun {
  std::map<std::string, std::string> env;
  std::vector<std::string> yaml_paths;
  std::ostringstream out;
  std::ostringstream err;

  // The program path is prepended because ParseCommandLine expects args[0] to be it, and the
  // listing shows it.
  ParseOutcome operator()(std::vector<std::string> args) {
    args.insert(args.begin(), "./VelthorinTunnel");
    Environment e{
        .getenv = [this](const char* name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .args_yaml_paths = [this] { return yaml_paths; },
        .random =
            [](std::span<std::byte> b) {
              // Byte 7 falls below 252 and maps to alphabet index 7, the character "7", so a drawn
              // name is ten sevens.
              for (std::byte& x : b) x = std::byte{7};
              return Status{};
            },
        .out = &out,
        .err = &err,
    };
    return ParseCommandLine("2.1.2", args, e);
  }
};

std::string HelpText() {
  std::ostringstream s;
  printHelp(s);
  return s.str();
}

// The listing is sorted by name, with " string" after text options, " value" after list options
// and nothing after switches.
const std::string kListing =
    "Usage of ./VelthorinTunnel:\n"
    "  -allow-destinations value\n"
    "    \tDestination rules that may be reached (comma-separated)\n"
    "  -delegate-ssl-validation\n"
    "    \tDelegate SSL validation (for SSL inspection tools)\n"
    "  -deny-destinations value\n"
    "    \tDestination rules that are never reached (comma-separated)\n"
    "  -destination-no-proxy value\n"
    "    \tDestinations that bypass the destination proxy (comma-separated)\n"
    "  -destination-proxy string\n"
    "    \tHTTP proxy URL for destinations\n"
    "  -help\n"
    "    \tShow help\n"
    "  -key string\n"
    "    \tVelthorin authentication key\n"
    "  -local-server\n"
    "    \tFor local testing\n"
    "  -max-connections string\n"
    "    \tProxied connections served at once (default: from the limits)\n"
    "  -proxy string\n"
    "    \tProxy URL (e.g., http://proxy.example.com:8080)\n"
    "  -ready-file string\n"
    "    \tWrite this file once the tunnel runs\n"
    "  -server string\n"
    "    \tServer address (for local testing)\n"
    "  -status-address string\n"
    "    \tServe /ready, /metrics and /status on [host]:port\n"
    "  -tunnel-name string\n"
    "    \tTunnel name (default: random)\n"
    "  -verbose\n"
    "    \tVerbose logging\n"
    "  -version\n"
    "    \tShow version\n";

TEST(ParseTest, EndsTheProcessWithTheRightStatusAndText) {
  const std::string missing_key =
      "Error: --key (authentication key) is required\n"
      "Tip: You can set defaults in args.yaml file or use environment variables\n" +
      HelpText();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // A status of -1 stands for no exit status. "-h" is unregistered and prints only the listing on
  // err with status 0; an empty command line with no args.yaml paths fails for the missing key.
  const Case cases[] = {
      {{"--version"}, 0, "Velthorin Tunnel Client v2.1.2\n", ""},
      {{"-version", "--help"}, 0, "Velthorin Tunnel Client v2.1.2\n", ""},
      {{"--help", "-version=true"}, 0, "Velthorin Tunnel Client v2.1.2\n", ""},
      {{"--help"}, 0, HelpText(), ""},
      {{"-help", "-version=false"}, 0, HelpText(), ""},
      {{"-h"}, 0, "", kListing},
      {{"--h=whatever", "-nope"}, 0, "", kListing},
      {{}, 1, missing_key, ""},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\n" + kListing},
      {{"--nope=1"}, 2, "", "flag provided but not defined: -nope\n" + kListing},
      {{"-key"}, 2, "", "flag needs an argument: -key\n" + kListing},
      {{"--verbose", "--proxy"}, 2, "", "flag needs an argument: -proxy\n" + kListing},
      {{"-verbose=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -verbose: parse error\n" + kListing},
      {{"-version=\"\n\x01\xff"},
       2,
       "",
       "invalid boolean value \"\\\"\\n\\x01\\xff\" for -version: parse error\n" + kListing},
      {{"-verbose="}, 2, "", "invalid boolean value \"\" for -verbose: parse error\n" + kListing},
      {{"---key"}, 2, "", "bad flag syntax: ---key\n" + kListing},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n" + kListing},
      {{"--="}, 2, "", "bad flag syntax: --=\n" + kListing},
      // Parsing stops at the first non-option, so the key after it is never seen.
      {{"stray", "--key", "k"}, 1, missing_key, ""},
      {{"-verbose", "false", "--key", "k"}, 1, missing_key, ""},
      {{"--", "--key", "k"}, 1, missing_key, ""},
      {{"-", "--key", "k"}, 1, missing_key, ""},
      {{"-key="}, 1, missing_key, ""},
      // Nothing after the stop is looked at, not even malformed options.
      {{"--key", "k", "x", "-nope"}, -1, "", ""},
  };
  for (const Case& c : cases) {
    ParseRun run;
    ParseOutcome got = run(c.args);
    std::string where = ::testing::PrintToString(c.args);
    // value_or(-1) lets the run that sets no status match the -1 case.
    EXPECT_EQ(got.exit_status.value_or(-1), c.status) << where;
    EXPECT_EQ(run.out.str(), c.out) << where;
    EXPECT_EQ(run.err.str(), c.err) << where;
  }
}

TEST(ParseTest, OptionSyntax) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // Expected options use designated initialisers; the fields not named keep their defaults.
  const Case cases[] = {
      {{"-key", "k", "--tunnel-name=t", "-proxy=http://p:1", "--server", "s:1"},
       {.AuthToken = "k", .TunnelName = "t", .ServerAddress = "s:1", .Proxy = "http://p:1"}},
      // A text option takes the next argument whatever it looks like.
      {{"--key", "-x", "-tunnel-name", "--"}, {.AuthToken = "-x", .TunnelName = "--"}},
      {{"-key=a=b", "-key", "last"}, {.AuthToken = "last", .TunnelName = "7777777777"}},
      {{"-key=k", "-verbose", "--delegate-ssl-validation=T", "-local-server=1"},
       {.AuthToken = "k",
        .TunnelName = "7777777777",
        .LocalServer = true,
        .Verbose = true,
        .DelegateSslValidation = true}},
      {{"-key=k", "-verbose", "-verbose=False", "-local-server=f"},
       {.AuthToken = "k", .TunnelName = "7777777777"}},
      {{"-local-server"}, {.TunnelName = "7777777777", .LocalServer = true}},
  };
  for (const Case& c : cases) {
    ParseRun run;
    ParseOutcome got = run(c.args);
    std::string where = ::testing::PrintToString(c.args);
    ASSERT_FALSE(got.exit_status) << where << run.err.str();
    const Options& o = got.options;
    EXPECT_EQ(o.AuthToken, c.want.AuthToken) << where;
    EXPECT_EQ(o.TunnelName, c.want.TunnelName) << where;
    EXPECT_EQ(o.LocalServer, c.want.LocalServer) << where;
    EXPECT_EQ(o.ServerAddress, c.want.ServerAddress) << where;
    EXPECT_EQ(o.Verbose, c.want.Verbose) << where;
    EXPECT_EQ(o.DelegateSslValidation, c.want.DelegateSslValidation) << where;
    EXPECT_EQ(o.Proxy, c.want.Proxy) << where;
    EXPECT_EQ(o.ReadyFile, c.want.ReadyFile) << where;
    EXPECT_EQ(o.StatusAddress, c.want.StatusAddress) << where;
  }
}

TEST(ParseTest, CommandLineThenEnvironmentThenArgsYaml) {
  testing::TempDir dir;
  // The file sets a value for each text key and both switches, using the spellings "yes" and "On".
  testing::WriteFile(dir / "args.yaml",
                     "key: yaml-key\ntunnel-name: yaml-name\nproxy: http://yaml:8080\n"
                     "verbose: yes\ndelegate-ssl-validation: On\nready-file: yaml.json\n"
                     "status-address: :1\nmax-connections: 100\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    Options want;
  };
  const Options from_yaml{.AuthToken = "yaml-key",
                          .TunnelName = "yaml-name",
                          .Verbose = true,
                          .DelegateSslValidation = true,
                          .Proxy = "http://yaml:8080",
                          .ReadyFile = "yaml.json",
                          .StatusAddress = ":1",
                          .MaxConnections = "100"};
  // Cases: args.yaml only; all three layers set, where the command line wins; environment and
  // args.yaml, where the environment wins. The switches stay on from args.yaml since no layer
  // turns them off.
  const Case cases[] = {
      {{}, {}, from_yaml},
      {{"--key", "cli-key", "--tunnel-name", "cli-name", "--proxy", "http://cli:1", "--ready-file",
        "cli.json", "--status-address", ":3", "--max-connections", "300"},
       {{"KEY", "env-key"},
        {"TUNNEL_NAME", "env-name"},
        {"PROXY", "http://env:2"},
        {"READY_FILE", "env.json"},
        {"STATUS_ADDRESS", ":2"},
        {"MAX_CONNECTIONS", "200"}},
       {.AuthToken = "cli-key",
        .TunnelName = "cli-name",
        .Verbose = true,
        .DelegateSslValidation = true,
        .Proxy = "http://cli:1",
        .ReadyFile = "cli.json",
        .StatusAddress = ":3",
        .MaxConnections = "300"}},
      {{},
       {{"KEY", "env-key"},
        {"TUNNEL_NAME", "env-name"},
        {"PROXY", "http://env:2"},
        {"LOCAL_SERVER", "true"},
        {"SERVER_ADDRESS", "localhost:9"},
        {"READY_FILE", "env.json"},
        {"STATUS_ADDRESS", ":2"},
        {"MAX_CONNECTIONS", "200"}},
       {.AuthToken = "env-key",
        .TunnelName = "env-name",
        .LocalServer = true,
        .ServerAddress = "localhost:9",
        .Verbose = true,
        .DelegateSslValidation = true,
        .Proxy = "http://env:2",
        .ReadyFile = "env.json",
        .StatusAddress = ":2",
        .MaxConnections = "200"}},
      // "Set" means non-empty: an empty command-line value or variable lets the next layer in.
      {{"--key=", "--max-connections="}, {{"KEY", ""}, {"TUNNEL_NAME", ""}}, from_yaml},
      // Only the exact word "true" counts in the environment.
      {{"-local-server=false"}, {{"LOCAL_SERVER", "TRUE"}, {"VERBOSE", "1"}}, from_yaml},
  };
  for (const Case& c : cases) {
    ParseRun run;
    run.env = c.env;
    run.yaml_paths = {dir / "args.yaml"};
    ParseOutcome got = run(c.args);
    std::string where = ::testing::PrintToString(c.args);
    ASSERT_FALSE(got.exit_status) << where << run.out.str();
    // The "Loaded defaults from" line appears even when the command line set every option.
    EXPECT_EQ(run.out.str(), "Loaded defaults from: " + (dir / "args.yaml") + "\n");
    const Options& o = got.options;
    EXPECT_EQ(o.AuthToken, c.want.AuthToken) << where;
    EXPECT_EQ(o.TunnelName, c.want.TunnelName) << where;
    EXPECT_EQ(o.LocalServer, c.want.LocalServer) << where;
    EXPECT_EQ(o.ServerAddress, c.want.ServerAddress) << where;
    EXPECT_EQ(o.Verbose, c.want.Verbose) << where;
    EXPECT_EQ(o.DelegateSslValidation, c.want.DelegateSslValidation) << where;
    EXPECT_EQ(o.Proxy, c.want.Proxy) << where;
    EXPECT_EQ(o.MaxConnections, c.want.MaxConnections) << where;
  }
}

// The destination options: lists from a repeated, comma-separated option, a comma-separated
// variable, or an args.yaml sequence or text; each layer counts only when it is not empty.
TEST(ParseTest, DestinationListsFromEachLayer) {
  testing::TempDir dir;
  // The file mixes a block sequence whose quoted entry is itself split at its comma, a plain text
  // split at commas, and a flow sequence.
  testing::WriteFile(
      dir / "seq.yaml",
      "key: k\nallow-destinations:\n  - app.example:443\n  - \"*.corp.example, "
      "10.0.0.0/8\"\ndeny-destinations: 127.0.0.0/8, ::1\n"
      "destination-proxy: http://u:p@yaml:3128\ndestination-no-proxy: [.corp, \"*\"]\n");
  // A mapping under a list key makes the whole file fail to decode.
  testing::WriteFile(dir / "bad.yaml", "key: k\ndeny-destinations: {a: b}\n");
  using List = std::vector<std::string>;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string yaml;
    List allow, deny;
    std::string proxy;
    List no_proxy;
  };
  // First case: repeated options add up, a trailing comma is dropped, and the set command-line
  // list keeps ALLOW_DESTINATIONS out. Second: each variable wins over args.yaml, entries are
  // trimmed and empty ones dropped. Third: args.yaml alone. Fourth: the undecodable file
  // contributes nothing.
  const Case cases[] = {
      {{"--key=k", "--allow-destinations", "a.example, b.example,", "-allow-destinations=c:1-2",
        "--deny-destinations=::1", "--destination-proxy", "http://p:1", "--destination-no-proxy",
        ".x"},
       {{"ALLOW_DESTINATIONS", "env.example"}},
       "",
       {"a.example", "b.example", "c:1-2"},
       {"::1"},
       "http://p:1",
       {".x"}},
      {{"--key=k"},
       {{"ALLOW_DESTINATIONS", " env.example ,, other "},
        {"DENY_DESTINATIONS", "169.254.169.254"},
        {"DESTINATION_PROXY", "http://env:2"},
        {"DESTINATION_NO_PROXY", "localhost,127.0.0.1"}},
       "seq.yaml",
       {"env.example", "other"},
       {"169.254.169.254"},
       "http://env:2",
       {"localhost", "127.0.0.1"}},
      {{},
       {},
       "seq.yaml",
       {"app.example:443", "*.corp.example", "10.0.0.0/8"},
       {"127.0.0.0/8", "::1"},
       "http://u:p@yaml:3128",
       {".corp", "*"}},
      {{"--key=k"}, {}, "bad.yaml", {}, {}, "", {}},
  };
  for (const Case& c : cases) {
    ParseRun run;
    run.env = c.env;
    if (!c.yaml.empty()) run.yaml_paths = {dir / c.yaml};
    ParseOutcome got = run(c.args);
    const std::string where = ::testing::PrintToString(c.args) + " " + c.yaml;
    ASSERT_FALSE(got.exit_status) << where << run.out.str() << run.err.str();
    EXPECT_EQ(got.options.AllowDestinations, c.allow) << where;
    EXPECT_EQ(got.options.DenyDestinations, c.deny) << where;
    EXPECT_EQ(got.options.DestinationProxy, c.proxy) << where;
    EXPECT_EQ(got.options.DestinationNoProxy, c.no_proxy) << where;
  }
  ParseRun run;
  run.yaml_paths = {dir / "bad.yaml"};
  run({"--key=k"});
  // The decode failure is reported as a warning on out, not as an error ending the run.
  EXPECT_NE(run.out.str().find("cannot decode a mapping into a list for key \"deny-destinations\""),
            std::string::npos)
      << run.out.str();
  // A list option at the end of the command line without a value is malformed, status 2.
  EXPECT_EQ(run({"--deny-destinations"}).exit_status, 2);
}

TEST(ParseTest, SwitchesFromTheEnvironment) {
  struct Case {
    std::string value;
    bool want;
  };
  for (const Case& c : {Case{"true", true}, Case{"TRUE", false}, Case{"1", false},
                        Case{"yes", false}, Case{"", false}}) {
    ParseRun run;
    run.env = {{"KEY", "k"}, {"VERBOSE", c.value}, {"DELEGATE_SSL_VALIDATION", c.value}};
    // "--verbose=false" leaves the switch off, which still counts as unset, so the environment
    // decides.
    ParseOutcome got = run({"--verbose=false"});
    ASSERT_FALSE(got.exit_status);
    EXPECT_EQ(got.options.Verbose, c.want) << c.value;
    EXPECT_EQ(got.options.DelegateSslValidation, c.want) << c.value;
  }
}

TEST(RandomTunnelNameTest, UniformOverDigitsAndLetters) {
  // Bytes from 252 up would favour the first characters; they must be skipped, not folded.
  std::vector<unsigned> feed = {252, 255, 0, 35, 36, 251, 253, 71, 1, 2, 3, 4, 5};
  size_t at = 0;
  auto source = [&](std::span<std::byte> b) {
    for (std::byte& x : b) x = std::byte(static_cast<unsigned char>(feed[at++ % feed.size()]));
    return Status{};
  };
  EXPECT_EQ(RandomTunnelName(source), "0z0zz12345");

  // A failing source yields the empty text rather than a partial name.
  auto failing = [](std::span<std::byte>) -> Status { return Fail("no entropy"); };
  EXPECT_EQ(RandomTunnelName(failing), "");

  // Twenty names from the real source must all differ; with 36^10 possible names a repeat is very
  // unlikely.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string name = RandomTunnelName(Environment::Process().random);
    ASSERT_EQ(name.size(), 10u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(CheckTunnelNameTest, PrintableAsciiWithoutSlashAndNotTooLong) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // Space and "~" are the ends of the accepted range; tab, DEL and 0xFF fall outside it and are
  // shown escaped in the message.
  const Case cases[] = {
      {" my tunnel~!", ""},
      {"a/b", "invalid tunnel name \"a/b\": it must not contain \"/\""},
      {"tab\there",
       "invalid tunnel name \"tab\\there\": only printable ASCII characters are allowed"},
      {"del\x7f", "invalid tunnel name \"del\\x7f\": only printable ASCII characters are allowed"},
      {"\xff", "invalid tunnel name \"\\xff\": only printable ASCII characters are allowed"},
      // The log file "tunnel-<name>.log" must fit in a file name of 255 bytes.
      {std::string(244, 'n'), ""},
      {std::string(245, 'n'), "invalid tunnel name \"" + std::string(245, 'n') +
                                  "\": it is 245 characters long, at most 244 are allowed"},
  };
  for (const Case& c : cases) {
    Status st = CheckTunnelName(c.name);
    // An empty expected message means the name must be accepted.
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
  }
}

TEST(HelpTest, FortyEightLinesWithTheKeyPageAndExamples) {
  // The lines are counted from 0, so index 7 is the eighth printed line.
  std::vector<std::string> lines = testing::SplitLines(HelpText());
  // The original 48 lines come first and unchanged; the options added since follow them.
  ASSERT_GT(lines.size(), 50u);
  EXPECT_EQ(lines[48], "");
  EXPECT_EQ(lines[49], "OPERATIONS:");
  EXPECT_EQ(lines[0], "Velthorin Tunnel Client");
  EXPECT_EQ(lines[7],
            std::string(34, ' ') + "Get it from: https://api.velthorin.example/ui/settings/keys");
  EXPECT_EQ(lines[16], std::string(34, ' ') + "Example: http://proxy.example.com:8080");
  EXPECT_EQ(lines[32], "  ./VelthorinTunnel --key abc123");
  EXPECT_EQ(lines[42], "  key: abc123");
  EXPECT_EQ(lines[47],
            "For more information, visit: https://docs.velthorin.example/docs/agent/tunnel");
  // These indices are the blank lines that separate the sections.
  for (size_t i : {1u, 4u, 8u, 17u, 21u, 29u, 33u, 36u, 39u, 46u}) {
    EXPECT_EQ(lines[i], "") << "line " << i + 1;
  }
}

// Options beyond the first 48 lines come after them, each at the same column as the others.
TEST(HelpTest, DestinationOptionsFollowTheFirstFortyEightLines) {
  std::vector<std::string> lines = testing::SplitLines(HelpText());
  const auto at = std::find(lines.begin(), lines.end(),
                            "DESTINATIONS (what the cloud may reach through this tunnel):");
  ASSERT_NE(at, lines.end());
  // The destinations heading must come after the first 48 lines and the OPERATIONS section, and
  // follow a blank line.
  EXPECT_GT(at - lines.begin(), 49);
  EXPECT_EQ(*(at - 1), "");
  const std::string text = HelpText().substr(HelpText().find("DESTINATIONS"));
  for (const char* option :
       {"  --allow-destinations <rules>    ", "  --deny-destinations <rules>     ",
        "  --destination-proxy <url>       ", "  --destination-no-proxy <list>   "}) {
    EXPECT_NE(text.find(std::string("\n") + option), std::string::npos) << option;
    // Each option column is 34 characters wide, matching the indent of the continuation lines.
    EXPECT_EQ(std::string_view(option).size(), 34u);
  }
}

}  // namespace
}  // namespace velthorin::cli

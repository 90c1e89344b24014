// The start-up of the real client executable: exit statuses, help and errors, the banner and the
// log file, and where options come from. A run that gets past start-up registers with the
// development cloud and is stopped with Ctrl+C once its tunnel runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include "client/internal/config/config.h"
#include "tests/e2e/dev_cloud.h"
#include "tests/support/test_support.h"

namespace velthorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessResult;

constexpr const char* kRunning = "Velthorin Tunnel set up successfully";

// Each test gets its own copy of the executable (so that its folder holds only what the test
// puts there), a working folder and a home folder.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    bin_ = root_ + "/bin";
    work_ = root_ + "/work";
    home_ = root_ + "/home";
    for (const std::string& d : {bin_, work_, home_}) fs::create_directories(d);
    exe_ = bin_ + "/VelthorinTunnel";
    fs::copy_file(VELTHORIN_CLIENT_BINARY, exe_);
  }

  // The development cloud, for the tests whose runs get past start-up.
  void StartCloud() {
    fs::create_directories(root_ + "/cloud");
    cloud_ = std::make_unique<e2e::DevCloud>(root_ + "/cloud");
    server_ = cloud_->Start();
    ASSERT_TRUE(server_);
  }

  // Runs the client until it exits, or until its output shows `until` (by default, that the
  // tunnel runs) and it has been stopped with SIGINT.
  ProcessResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    const std::string& until = kRunning) {
    std::map<std::string, std::string> all =
        cloud_ ? cloud_->ClientEnv(home_)
               : std::map<std::string, std::string>{{"HOME", home_}, {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : env) all[k] = v;
    auto child = e2e::StartClient(exe_, args, work_, all);
    if (!child) return {};
    if (child->WaitForOutput(until, 60s)) child->Signal(SIGINT);
    return child->Wait(60s);
  }

  testing::TempDir dir_;
  std::string root_, bin_, work_, home_, exe_;
  std::unique_ptr<e2e::DevCloud> cloud_;
  std::unique_ptr<testing::DevServer> server_;
};

// The "  Tunnel Name: " line of the banner, or nothing.
std::optional<std::string> BannerTunnelName(const std::string& out) {
  std::smatch m;
  static const std::regex line("\n  Tunnel Name: ([^\n]*)\n");
  if (!std::regex_search(out, m, line)) return std::nullopt;
  return m[1].str();
}

std::optional<bool> ConsoleVerbose(const std::string& out) {
  std::smatch m;
  static const std::regex field("\"console_verbose\": (true|false)");
  if (!std::regex_search(out, m, field)) return std::nullopt;
  return m[1].str() == "true";
}

TEST_F(StartupTest, ExitStatusesAndMessages) {
  ProcessResult help = Run({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::vector<std::string> lines = testing::SplitLines(help.out);
  // The original 48 lines, then the options added since.
  ASSERT_GT(lines.size(), 50u) << help.out;
  EXPECT_EQ(lines[47].rfind("For more information, visit: ", 0), 0u) << help.out;
  EXPECT_EQ(lines[49], "OPERATIONS:");
  EXPECT_EQ(lines[0], "Velthorin Tunnel Client");
  // The key page lies under the product's cloud address, in every build of the client.
  Result<config::Config> cfg = config::Load(configs::ConfigFS());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(lines[7], std::string(34, ' ') + "Get it from: " + cfg->CloudURL + "/ui/settings/keys");

  const std::string listing_head = "Usage of " + exe_ + ":\n  -allow-destinations value\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"--version"}, 0, "Velthorin Tunnel Client v2.1.2\n", ""},
      {{"--version", "--help"}, 0, "Velthorin Tunnel Client v2.1.2\n", ""},
      {{"-help"}, 0, help.out, ""},
      {{},
       1,
       "Error: --key (authentication key) is required\n"
       "Tip: You can set defaults in args.yaml file or use environment variables\n" +
           help.out,
       ""},
      {{"stray", "--key", "k"},
       1,
       "Error: --key (authentication key) is required\n"
       "Tip: You can set defaults in args.yaml file or use environment variables\n" +
           help.out,
       ""},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\n" + listing_head},
      {{"-key"}, 2, "", "flag needs an argument: -key\n" + listing_head},
      {{"--verbose=yes"},
       2,
       "",
       "invalid boolean value \"yes\" for -verbose: parse error\n" + listing_head},
      {{"-h"}, 0, "", listing_head},
      // Names that some use of the name could not take, refused before anything is done.
      {{"--key", "k", "--tunnel-name", "../escape"},
       1,
       "",
       "Error: invalid tunnel name \"../escape\": it must not contain \"/\"\n"},
      {{"--key", "k", "--tunnel-name", "caf\xc3\xa9"},
       1,
       "",
       "Error: invalid tunnel name \"caf\xc3\xa9\": only printable ASCII characters are allowed\n"},
      // Too long for the log file's name: refused here, not after the banner.
      {{"--key", "k", "--tunnel-name", std::string(300, 'n')},
       1,
       "",
       "Error: invalid tunnel name \"" + std::string(300, 'n') +
           "\": it is 300 characters long, at most 244 are allowed\n"},
      // A bound on connections that could not work.
      {{"--key", "k", "--max-connections", "0"},
       1,
       "",
       "Error: invalid max-connections \"0\": it must be a whole number from 1 to 1000000\n"},
      {{"--key", "k", "--max-connections=5k"},
       1,
       "",
       "Error: invalid max-connections \"5k\": it must be a whole number from 1 to 1000000\n"},
      {{"--key", "k", "--max-connections", "2000000"},
       1,
       "",
       "Error: invalid max-connections \"2000000\": it must be a whole number from 1 to "
       "1000000\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << where;
    EXPECT_EQ(r.out, c.out) << where;
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << where;
    if (c.err_prefix.empty()) {
      EXPECT_EQ(r.err, "") << where;
    }
  }
  // None of these runs got as far as logging.
  EXPECT_FALSE(fs::exists(work_ + "/logs"));
}

TEST_F(StartupTest, BannerAndLogFile) {
  StartCloud();
  ProcessResult r = Run({"--key", e2e::kKey, "--tunnel-name", "t"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  std::vector<std::string> out = testing::SplitLines(r.out);
  ASSERT_GE(out.size(), 11u) << r.out;
  EXPECT_EQ(out[0], "");
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(out[i].substr(0, 5), "\x1b[36m") << i;
    EXPECT_EQ(out[i].substr(out[i].size() - 4), "\x1b[0m") << i;
  }
  EXPECT_EQ(out[1],
            "\x1b[36m __     __  _____   _       _____   _   _    ___    ____    ___   _   "
            "_     _____   _   _   _   _   _   _   _____   _\x1b[0m");
  EXPECT_EQ(out[6], "");
  EXPECT_EQ(out[7], "  Version: 2.1.2");
  EXPECT_EQ(out[8], "  Tunnel Name: t");
  EXPECT_EQ(out[9], "");
  EXPECT_TRUE(std::regex_match(
      out[10], std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d{4})\t"
                          "\x1b\\[34mINFO\x1b\\[0m\tLogging initialized\t"
                          R"(\{"log_file": "logs/tunnel-t\.log", "logs_dir": "\./logs", )"
                          R"("console_verbose": false, "file_verbose": true\})")))
      << out[10];

  std::optional<std::string> log = testing::ReadFile(work_ + "/logs/tunnel-t.log");
  ASSERT_TRUE(log);
  std::vector<std::string> records = testing::SplitLines(*log);
  ASSERT_GE(records.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      records[0],
      std::regex(R"re(\{"level":"info","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re"
                 R"("caller":"app/ui\.cpp:\d+","msg":"Logging initialized",)"
                 R"("log_file":"logs/tunnel-t\.log","logs_dir":"\./logs",)"
                 R"("console_verbose":false,"file_verbose":true\})")))
      << records[0];

  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((work_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat((work_ + "/logs/tunnel-t.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // A second run under the same name appends.
  const size_t first_run = records.size();
  ProcessResult again = Run({"--key", e2e::kKey, "--tunnel-name", "t", "--verbose"});
  ASSERT_EQ(again.status, 0);
  records = testing::SplitLines(*testing::ReadFile(work_ + "/logs/tunnel-t.log"));
  ASSERT_GT(records.size(), first_run);
  EXPECT_NE(records[first_run].find("\"msg\":\"Logging initialized\""), std::string::npos);
  EXPECT_NE(records[first_run].find("\"console_verbose\":true,\"file_verbose\":true"),
            std::string::npos);
}

TEST_F(StartupTest, CommandLineThenEnvironmentThenArgsYaml) {
  StartCloud();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string yaml;  // args.yaml in the working folder, when not empty
    int status;
    std::string tunnel_name;
    bool verbose;
    std::string until = kRunning;  // what the run shows before it is stopped
  };
  const std::string yaml = "key: e2e-key\ntunnel-name: from-yaml\nverbose: false\n";
  const Case cases[] = {
      {"command line wins",
       {"--tunnel-name", "from-cli"},
       {{"TUNNEL_NAME", "from-env"}},
       yaml,
       0,
       "from-cli",
       false},
      {"environment next", {}, {{"TUNNEL_NAME", "from-env"}}, yaml, 0, "from-env", false},
      {"args.yaml next", {}, {}, yaml, 0, "from-yaml", false},
      {"empty counts as unset",
       {"--tunnel-name="},
       {{"TUNNEL_NAME", ""}},
       yaml,
       0,
       "from-yaml",
       false},
      {"false counts as unset",
       {"--verbose=false"},
       {{"VERBOSE", "true"}},
       yaml,
       0,
       "from-yaml",
       true},
      {"only \"true\" switches on", {}, {{"VERBOSE", "TRUE"}}, yaml, 0, "from-yaml", false},
      {"args.yaml switch",
       {},
       {{"VERBOSE", "1"}},
       "key: e2e-key\ntunnel-name: y\nverbose: yes\n",
       0,
       "y",
       true},
      {"key from the environment", {"--tunnel-name", "n"}, {{"KEY", e2e::kKey}}, "", 0, "n", false},
      {"empty key is no key", {"--tunnel-name", "n"}, {{"KEY", ""}}, "", 1, "", false},
      // Stopped while it waits for a local server that never comes.
      {"local server needs no key",
       {"--tunnel-name", "n"},
       {{"LOCAL_SERVER", "true"}, {"SERVER_ADDRESS", "127.0.0.1:1"}},
       "",
       0,
       "n",
       false,
       "Establishing connection to tunnel server..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(work_ + "/args.yaml");
    if (!c.yaml.empty()) testing::WriteFile(work_ + "/args.yaml", c.yaml);
    ProcessResult r = Run(c.args, c.env, c.until);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0) continue;
    if (!c.yaml.empty()) {
      EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
                "Loaded defaults from: " + work_ + "/args.yaml\n");
    }
    EXPECT_EQ(BannerTunnelName(r.out), c.tunnel_name);
    EXPECT_EQ(ConsoleVerbose(r.out), c.verbose);
    EXPECT_TRUE(fs::exists(work_ + "/logs/tunnel-" + c.tunnel_name + ".log"));
  }
}

TEST_F(StartupTest, ArgsYamlSearch) {
  StartCloud();
  // Undecodable in the working folder: warned about and skipped for the executable's folder.
  testing::WriteFile(work_ + "/args.yaml", "verbose: \"true\"\n");
  testing::WriteFile(bin_ + "/args.yaml", "key: e2e-key\ntunnel-name: from-exe-folder\n");
  ProcessResult r = Run({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\n") + 1),
            "Warning: Could not parse args.yaml at " + work_ +
                "/args.yaml: line 1: cannot decode \"true\" into a boolean for key \"verbose\" "
                "(quoted text is not a boolean)\n"
                "Loaded defaults from: " +
                bin_ + "/args.yaml\n");
  EXPECT_EQ(BannerTunnelName(r.out), "from-exe-folder");

  // An empty but decodable file ends the search: the key in the executable's folder is unseen.
  testing::WriteFile(work_ + "/args.yaml", "");
  ProcessResult empty = Run({});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out.substr(0, empty.out.find('\n') + 1),
            "Loaded defaults from: " + work_ + "/args.yaml\n");

  // The home folder's file comes third.
  fs::remove(work_ + "/args.yaml");
  fs::remove(bin_ + "/args.yaml");
  fs::create_directories(home_ + "/.velthorin");
  testing::WriteFile(home_ + "/.velthorin/args.yaml", "key: e2e-key\ntunnel-name: from-home\n");
  ProcessResult home = Run({});
  ASSERT_EQ(home.status, 0) << home.out;
  EXPECT_EQ(BannerTunnelName(home.out), "from-home");
}

// A service manager or a script may start the client with a standard descriptor closed, or let
// the reader of its output go away. The log file must stay pure JSON, and the run go on.
TEST_F(StartupTest, ClosedOrAbandonedStandardOutputs) {
  StartCloud();
  struct Case {
    std::string what;
    std::vector<int> closed;
    bool reader_gone = false;
  };
  const Case cases[] = {
      {"standard output closed", {1}},
      // Each failed console write is reported on standard error.
      {"standard error closed, reader of standard output gone", {2}, true},
      {"all three closed", {0, 1, 2}},
      {"reader of standard output gone", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "fd" + std::to_string(&c - cases);
    const std::string log_file = work_ + "/logs/tunnel-" + name + ".log";
    testing::ProcessOptions options;
    options.cwd = work_;
    options.env = cloud_->ClientEnv(home_);
    options.closed = c.closed;
    options.out_reader_gone = c.reader_gone;
    auto child = testing::Child::Start({exe_, "--key", e2e::kKey, "--tunnel-name", name}, options);
    ASSERT_TRUE(child);
    // Nothing may show on the outputs; the log file tells how far the run got.
    auto logged = [&](const std::string& text) {
      for (auto deadline = std::chrono::steady_clock::now() + 60s;
           std::chrono::steady_clock::now() < deadline && !child->Exited();
           std::this_thread::sleep_for(20ms)) {
        if (testing::ReadFile(log_file).value_or("").find(text) != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(logged(kRunning)) << testing::ReadFile(log_file).value_or("") << child->Err();
    child->Signal(SIGINT);
    ProcessResult r = child->Wait(60s);
    EXPECT_EQ(r.status, 0) << r.err;

    std::optional<std::string> log = testing::ReadFile(log_file);
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("Tunnel deregistered successfully"), std::string::npos) << *log;
    for (const std::string& line : testing::SplitLines(*log)) {
      EXPECT_TRUE(nlohmann::json::accept(line) && line.front() == '{') << line;
    }
  }
}

TEST_F(StartupTest, RandomTunnelNames) {
  StartCloud();
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    ProcessResult r = Run({"--key", e2e::kKey});
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<std::string> name = BannerTunnelName(r.out);
    ASSERT_TRUE(name);
    EXPECT_TRUE(std::regex_match(*name, std::regex("[0-9a-z]{10}"))) << *name;
    EXPECT_TRUE(fs::exists(work_ + "/logs/tunnel-" + *name + ".log"));
    names.insert(*name);
  }
  EXPECT_EQ(names.size(), 3u);
}

// Runs from a folder that every user can write (a shared CI workspace, /tmp), where another
// local user plants what would turn the client's own files against its user.
class SharedFolderTest : public StartupTest {
 protected:
  void SetUp() override {
    if (!testing::CanRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv";
    StartupTest::SetUp();
    work_ = testing::MakeSharedFolder(root_, "shared");
    victim_ = root_ + "/notes";
    ResetVictim();
  }

  // A file of the user that the other user must not be able to reach through the client.
  void ResetVictim() {
    testing::WriteFile(victim_, "the user's own notes\n");
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
  }

  // Runs `argv` as the other user in the shared folder; fails the test when that fails.
  void AsOther(const std::vector<std::string>& argv, const std::string& input = "") {
    testing::ProcessOptions options;
    options.cwd = work_;
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.input = input;
    ProcessResult r = testing::RunAsOtherUser(argv, options);
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(argv) << r.err;
  }

  // The victim as the user left it.
  void ExpectVictimUntouched() {
    EXPECT_EQ(testing::ReadFile(victim_), "the user's own notes\n");
    struct stat st;
    ASSERT_EQ(::stat(victim_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  std::string victim_;
};

// A planted args.yaml would route the registration, with the key, through the other user's proxy.
// It is not used, whatever its content; the search goes on as for an unreadable file.
TEST_F(SharedFolderTest, ArgsYamlThatOthersCanChangeIsIgnored) {
  StartCloud();
  const std::string planted = fmt::format(
      "proxy: http://127.0.0.1:{}\ndelegate-ssl-validation: true\ntunnel-name: planted\n",
      testing::FreeTcpPort());
  testing::WriteFile(bin_ + "/args.yaml", "tunnel-name: from-exe-folder\n");
  const std::string args_yaml = work_ + "/args.yaml";
  testing::WriteFile(root_ + "/mine.yaml", planted);  // the user's, but not meant for this
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"the other user's file",
       [&] {
         AsOther({"/usr/bin/tee", args_yaml}, planted);
       },
       "it is owned by another user (uid 65534)"},
      {"the user's file that others may write",
       [&] {
         testing::WriteFile(args_yaml, planted);
         ::chmod(args_yaml.c_str(), 0666);
       },
       "it is writable by group or others (mode 0666)"},
      {"the user's file that its group may write",
       [&] {
         testing::WriteFile(args_yaml, planted);
         ::chmod(args_yaml.c_str(), 0664);
       },
       "it is writable by group or others (mode 0664)"},
      {"the other user's link to a file of the user",
       [&] {
         AsOther({"/bin/ln", "-s", root_ + "/mine.yaml", args_yaml});
       },
       "it is a symbolic link owned by another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(args_yaml);
    c.plant();
    ProcessResult r = Run({"--key", e2e::kKey});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err,
              "Warning: Ignored untrusted args.yaml at " + args_yaml + ": " + c.reason + "\n");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "Loaded defaults from: " + bin_ + "/args.yaml\n");
    EXPECT_EQ(BannerTunnelName(r.out), "from-exe-folder");
  }
}

// A planted logs folder would have the client append its records, remote input among them, to any
// file the user can write (a shell's start-up file runs what lands there).
TEST_F(SharedFolderTest, LogsFolderThatOthersControlStopsStartUp) {
  const std::string logs = work_ + "/logs";
  const std::string link = logs + "/tunnel-x.log";
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string err;
  };
  const Case cases[] = {
      {"the other user's folder",
       [&] {
         AsOther({"/bin/mkdir", logs});
         AsOther({"/bin/ln", "-s", victim_, link});
       },
       "Error: unsafe logs folder \"./logs\": it is owned by another user (uid 65534)\n"},
      {"the user's folder that others may write",
       [&] {
         fs::create_directory(logs);
         ::chmod(logs.c_str(), 0777);
         AsOther({"/bin/ln", "-s", victim_, link});
       },
       "Error: unsafe logs folder \"./logs\": it is writable by others (mode 0777)\n"},
      // As if swapped in after the folder was judged: the log file is never opened through a link.
      {"a link in the user's own folder",
       [&] {
         fs::create_directory(logs);
         fs::create_symlink(victim_, link);
       },
       "Failed to initialize logger: open logs/tunnel-x.log: it is a symbolic link, which is not "
       "followed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(logs);
    ResetVictim();
    c.plant();
    ProcessResult r = Run({"--key", e2e::kKey, "--tunnel-name", "x"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    ExpectVictimUntouched();
  }
}

// A planted certs folder, or a key file there that others may read, would hand them the private
// key of the tunnel.
TEST_F(SharedFolderTest, CertsFolderThatOthersControlStopsStartUp) {
  StartCloud();
  const std::string certs = work_ + "/certs";
  const std::string key = certs + "/c-client.key";
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"the other user's folder",
       [&] {
         AsOther({"/bin/mkdir", certs});
         AsOther({"/usr/bin/install", "-m", "0666", "/dev/null", key});
       },
       "it is owned by another user (uid 65534)"},
      {"the user's folder that others may write",
       [&] {
         fs::create_directory(certs);
         ::chmod(certs.c_str(), 0777);
         AsOther({"/usr/bin/install", "-m", "0666", "/dev/null", key});
       },
       "it is writable by others (mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(certs);
    c.plant();
    ProcessResult r = Run({"--key", e2e::kKey, "--tunnel-name", "c"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Error: unsafe certs folder \"./certs\": " + c.reason + "\n");
    EXPECT_EQ(testing::ReadFile(key), "");
  }
  // Started from a folder of its own, the same run registers and writes its files.
  fs::remove_all(certs);
  ProcessResult r = Run({"--key", e2e::kKey, "--tunnel-name", "c"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace velthorin

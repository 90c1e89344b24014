/*
 * Tests the banner, InitializeLogger, LogFilePath and the running message. The banner rows are
 * compared with what an installed figlet program prints for the same title. Initialize calls
 * InitializeLogger with standard output and standard error captured, so each test can check the
 * banner, the console records, the warning and the JSON log file together. Other tests cover a
 * logs folder that cannot be created, a log file that cannot be opened, and tunnel names that are
 * refused.
 */
#include "client/internal/app/ui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "client/internal/app/figlet.h"
#include "tests/support/test_support.h"

namespace velthorin::app {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Returns no rows when figlet is not found, so RowsMatchFiglet fails on its size check with the
// setup hint instead of comparing against nothing.
std::vector<std::string> FigletRows() {
  const std::string figlet = testing::FindProgram("figlet");
  if (figlet.empty()) return {};
  auto r =
      testing::RunProcess({figlet, "-W", "-w", "1000", "-f", "standard", "VELTHORIN TUNNEL"}, {});
  std::vector<std::string> rows = testing::SplitLines(r.out);
  // Figlet pads rows with spaces. For a row of only spaces, find_last_not_of gives npos, npos + 1
  // wraps to 0, and erase(0) empties the row.
  for (std::string& r : rows) r.erase(r.find_last_not_of(' ') + 1);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

TEST(BannerTest, RowsMatchFiglet) {
  std::vector<std::string> want = FigletRows();
  ASSERT_EQ(want.size(), 5u) << "is figlet installed? (scripts/setup)";
  EXPECT_EQ(BannerRows(), want);
}

TEST(BannerTest, LayoutWithAndWithoutTunnelName) {
  std::string rows;
  // Builds the expected rows with the same cyan and reset escape codes that PrintBanner puts
  // around each row.
  for (const std::string& r : BannerRows()) rows += "\x1b[36m" + r + "\x1b[0m\n";
  std::ostringstream named;
  PrintBanner(named, "2.1.2", "office");
  EXPECT_EQ(named.str(), "\n" + rows + "\n  Version: 2.1.2\n  Tunnel Name: office\n\n");
  std::ostringstream unnamed;
  PrintBanner(unnamed, "2.1.2", "");
  EXPECT_EQ(unnamed.str(), "\n" + rows + "\n  Version: 2.1.2\n\n");
}

TEST(FigletTest, RefusesBrokenFonts) {
  EXPECT_FALSE(ParseFigletFont(""));
  // The header's height field is "x", not a number.
  EXPECT_FALSE(ParseFigletFont("flf2a$ x 5 16 15 0\n"));
  EXPECT_FALSE(ParseFigletFont("flf2a$ 2 1 4 0 0\n @\n @@\n"));  // ends after ' '
}

struct InitRun {
  // Starts as a failure, so a run that never assigns the logger cannot pass for a success.
  Result<logging::LoggerPtr> logger = Fail("not run");
  std::string out;
  std::string err;
};

InitRun Initialize(const std::string& logs_dir, const std::string& name, bool verbose) {
  config::Config cfg;
  cfg.Version = "2.1.2";
  cfg.LogsDir = logs_dir;
  cli::Options opts;
  opts.TunnelName = name;
  opts.Verbose = verbose;
  InitRun run;
  // Both streams are captured before the call, so the fallback warning and the banner end up in
  // the InitRun.
  CaptureStdout();
  CaptureStderr();
  run.logger = InitializeLogger(cfg, opts);
  // The debug record appears on the console only when verbose is set, which lets the tests tell
  // the console's level apart from the file's.
  if (run.logger) {
    (*run.logger)->Debug("Step detail", {logging::Duration("wait", std::chrono::seconds(10))});
    // The console's lines are written by a task of their own.
    (*run.logger)->Sync();
  }
  run.out = GetCapturedStdout();
  run.err = GetCapturedStderr();
  return run;
}

TEST(InitializeLoggerTest, FileGetsEverythingConsoleItsLevel) {
  testing::TempDir dir;
  const std::string logs = dir / "nested/logs";
  const std::string file = logs + "/tunnel-t.log";

  InitRun quiet = Initialize(logs, "t", false);
  ASSERT_TRUE(quiet.logger) << quiet.logger.error().message();
  EXPECT_EQ(quiet.err, "");
  std::ostringstream banner;
  PrintBanner(banner, "2.1.2", "t");
  ASSERT_EQ(quiet.out.substr(0, banner.str().size()), banner.str());
  std::vector<std::string> console = testing::SplitLines(quiet.out.substr(banner.str().size()));
  // Without verbose, the debug "Step detail" is missing, so the one line after the banner is
  // "Logging initialized".
  ASSERT_EQ(console.size(), 1u);  // no debug record on the console
  EXPECT_NE(
      console[0].find("\tLogging initialized\t{\"log_file\": \"" + file + "\", \"logs_dir\": \"" +
                      logs + "\", \"console_verbose\": false, \"file_verbose\": true}"),
      std::string::npos)
      << console[0];

  InitRun verbose = Initialize(logs, "t", true);
  ASSERT_TRUE(verbose.logger);
  EXPECT_NE(verbose.out.find("\tStep detail\t{\"wait\": 10}"), std::string::npos);

  // Both runs append to the same file, which receives debug records in every run.
  std::vector<std::string> records = testing::SplitLines(*testing::ReadFile(file));
  // Each of the two runs writes two records: its "Logging initialized" and its debug "Step
  // detail".
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].find("{\"level\":\"info\",\"ts\":\""), 0u);
  EXPECT_NE(records[0].find("\",\"caller\":\"app/ui.cpp:"), std::string::npos);
  EXPECT_NE(records[0].find("\"msg\":\"Logging initialized\",\"log_file\":\"" + file +
                            "\",\"logs_dir\":\"" + logs +
                            "\",\"console_verbose\":false,\"file_verbose\":true}"),
            std::string::npos);
  EXPECT_NE(records[1].find("\"msg\":\"Step detail\",\"wait\":10}"), std::string::npos);
  EXPECT_NE(records[2].find("\"console_verbose\":true,\"file_verbose\":true}"), std::string::npos);

  struct stat st;
  // umask can only be read by setting it, so the old mask is put back at once. With a mask of 022
  // the expected modes stay 0755 and 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST(InitializeLoggerTest, UnusableLogsFolderFallsBackToConsole) {
  testing::TempDir dir;
  // A regular file at the folder's path makes MkdirAll fail, which sends InitializeLogger down its
  // console-only path.
  testing::WriteFile(dir / "logs", "a file where the folder should be");
  InitRun run = Initialize(dir / "logs", "t", true);
  ASSERT_TRUE(run.logger);
  EXPECT_EQ(run.err, "Warning: Failed to create logs directory: mkdir " + (dir / "logs") +
                         ": not a directory\n");
  std::ostringstream banner;
  PrintBanner(banner, "2.1.2", "t");
  ASSERT_EQ(run.out.substr(0, banner.str().size()), banner.str());
  // Console logging at the chosen level, and no "Logging initialized" record.
  std::vector<std::string> console = testing::SplitLines(run.out.substr(banner.str().size()));
  ASSERT_EQ(console.size(), 1u);
  EXPECT_NE(console[0].find("Step detail"), std::string::npos);
}

TEST(InitializeLoggerTest, UnopenableLogFileFailsBeforeTheBanner) {
  testing::TempDir dir;
  // A directory at the log file's path makes opening the log file fail.
  ASSERT_EQ(::mkdir((dir / "tunnel-busy.log").c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"busy", "open " + (dir / "tunnel-busy.log") + ": is a directory"},
      {"../../escape", "invalid tunnel name \"../../escape\": it must not contain \"/\""},
  };
  for (const Case& c : cases) {
    InitRun run = Initialize(dir.path(), c.name, false);
    ASSERT_FALSE(run.logger) << c.name;
    EXPECT_EQ(run.logger.error().message(), c.error);
    // Empty output shows that the banner is not printed when InitializeLogger fails.
    EXPECT_EQ(run.out, "");
  }
}

TEST(LogFilePathTest, JoinsAndNormalises) {
  EXPECT_EQ(LogFilePath("./logs", "t"), "logs/tunnel-t.log");
  // The "//" collapses, "x/.." drops out and the trailing slash goes. The space in the name is
  // kept as it is.
  EXPECT_EQ(LogFilePath("/var/log//x/../tunnel/", "a b"), "/var/log/tunnel/tunnel-a b.log");
}

TEST(RunningMessageTest, TwoInfoRecords) {
  auto out = std::make_shared<logging::MemoryOutput>();
  // Writes JSON at debug level into memory, so the records can be counted and searched.
  logging::Logger logger({{out, logging::Encoding::kJson, logging::Level::kDebug, false}});
  PrintRunningMessage("office", logger);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string rule(65, '=');
  EXPECT_NE(lines[0].find("\"level\":\"info\""), std::string::npos);
  EXPECT_NE(
      lines[0].find("\"msg\":\"\\n" + rule + "\\n   Velthorin Tunnel is now running!\\n" + rule +
                    "\\n   Tunnel Name: office\\n   \\n   You can now use this "
                    "tunnel for your automation testing.\\n   To stop the tunnel, "
                    "press Ctrl+C.\\n" +
                    rule + "\\n\"}"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"msg\":\"Velthorin Tunnel set up successfully. You can begin your "
                          "automation tests now.\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace velthorin::app

// Where the client's lines go when nobody takes them: a console that is not read (a paused
// terminal, a log collector that stopped draining its pipe) and a log file on a full disk. The
// traffic through the tunnel must not notice either, and what is lost must be told once.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/dev_cloud.h"
#include "tests/support/origin.h"
#include "tests/support/test_support.h"

namespace velthorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CountOf;

constexpr auto kLimit = 90s;  // for any one step; sanitized builds on a loaded machine are slow
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopLimit = 8s;
#else
constexpr auto kStopLimit = 4s;
#endif
constexpr const char* kKey = "console-test-key";
constexpr const char* kDropped = "Console output was not read: lines were dropped";
// A pipe this small is full after a few lines: the test needs no long run to fill it.
constexpr std::size_t kUnreadPipe = 4096;

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    work_ = root_ + "/work";
    for (const std::string& d : {work_, root_ + "/home", work_ + "/logs"}) {
      fs::create_directories(d);
    }
    auto origin = testing::Origin::Start({});
    ASSERT_TRUE(origin) << origin.error().message();
    origin_ = std::move(*origin);
    std::string error;
    server_ = testing::DevServer::Start(VELTHORIN_DEVSERVER_BIN, {"--grpc-port=0", "--http-port=0"},
                                        &error);
    ASSERT_TRUE(server_) << error;
  }

  // The client in local testing mode; returns once the server has taken up its tunnel (the
  // client's own output may be unread).
  std::unique_ptr<testing::Child> Client(std::size_t unread_pipe_bytes) {
    testing::ProcessOptions options;
    options.cwd = work_;
    options.env = testing::SanitizerEnv();
    options.env["PATH"] = "/usr/bin:/bin";
    options.env["HOME"] = root_ + "/home";
    options.out_unread_pipe_bytes = unread_pipe_bytes;
    auto client = testing::Child::Start(
        {VELTHORIN_CLIENT_BINARY, "--key", kKey, "--local-server", "--server",
         testing::DevServer::Address(server_->ports().grpc), "--tunnel-name", kName},
        options);
    EXPECT_TRUE(client);
    if (!client) return nullptr;
    EXPECT_TRUE(server_->child().WaitForOutput("Tunnel registered", kLimit))
        << server_->Log() << client->Err();
    return client;
  }

  // `n` requests for the origin's page through the tunnel, many at once, each on a connection of
  // its own (the origin closes each); returns how many were answered.
  int Requests(int n) {
    std::vector<std::string> argv{"/usr/bin/curl",
                                  "-sS",
                                  "-f",
                                  "--max-time",
                                  "20",
                                  "--parallel",
                                  "--parallel-immediate",
                                  "--parallel-max",
                                  "50",
                                  "-x",
                                  testing::DevServer::Address(server_->ports().http)};
    for (int i = 0; i < n; ++i) {
      // Lines of a good length: a few hundred of them overflow the test executable's console
      // buffer.
      argv.push_back(
          fmt::format("http://127.0.0.1:{}/page/{}/{}", origin_->port(), i, std::string(100, 'p')));
    }
    testing::ProcessOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.timeout = kLimit;
    return CountOf(testing::RunProcess(argv, options).out, testing::kOriginPage);
  }

  std::vector<std::string> LogLines() const {
    return testing::SplitLines(
        testing::ReadFile(work_ + "/logs/tunnel-" + std::string(kName) + ".log").value_or(""));
  }

  static constexpr const char* kName = "console-test";
  testing::TempDir dir_;
  std::string root_, work_;
  std::unique_ptr<testing::Origin> origin_;
  std::unique_ptr<testing::DevServer> server_;
};

// Whether every line is a JSON object: a record cut short, or two glued together, is not.
::testing::AssertionResult AllJsonObjects(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (!nlohmann::json::accept(line) || line.empty() || line.front() != '{') {
      return ::testing::AssertionFailure() << "not a JSON record: " << line;
    }
  }
  return ::testing::AssertionSuccess();
}

int RecordsWith(const std::vector<std::string>& lines, const std::string& msg) {
  int n = 0;
  for (const std::string& line : lines) n += CountOf(line, "\"msg\":\"" + msg + "\"");
  return n;
}

TEST_F(ConsoleTest, AConsoleThatIsNotReadHoldsUpNoConnection) {
  auto client = Client(kUnreadPipe);
  ASSERT_TRUE(client);
  // Every connection writes its "HTTP Request" line to the console, which takes none of them.
  constexpr int kRequests = 300;
  EXPECT_EQ(Requests(kRequests), kRequests) << client->Err();

  // Once the console is read again, it hears how many lines it missed; the log file has them all.
  client->ReadOutput();
  ASSERT_TRUE(client->WaitForOutput(kDropped, kLimit)) << client->Out();
  std::smatch m;
  const std::string out = client->Out();
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(std::string(kDropped) + R"(\t\{"stream": "stdout", "dropped_lines": (\d+)\})")))
      << out;
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_LT(CountOf(out, "\tHTTP Request\t"), kRequests);

  client->Signal(SIGINT);
  testing::ProcessResult r = client->Wait(kLimit);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> log = LogLines();
  EXPECT_TRUE(AllJsonObjects(log));
  EXPECT_EQ(RecordsWith(log, "HTTP Request"), kRequests);
  EXPECT_EQ(RecordsWith(log, kDropped), 1);
}

TEST_F(ConsoleTest, AConsoleThatIsNotReadDoesNotHoldUpTheExit) {
  auto client = Client(kUnreadPipe);
  ASSERT_TRUE(client);
  // More lines than the pipe takes.
  EXPECT_EQ(Requests(40), 40) << client->Err();

  const auto sent = std::chrono::steady_clock::now();
  client->Signal(SIGINT);
  EXPECT_TRUE(testing::WaitUntil([&] { return client->Exited(); }, kLimit));
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_LT(took, kStopLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
  client->ReadOutput();
  testing::ProcessResult r = client->Wait(kLimit);
  EXPECT_EQ(r.status, 0) << r.err;
  // The log file has the whole run, to its end.
  const std::vector<std::string> log = LogLines();
  EXPECT_TRUE(AllJsonObjects(log));
  EXPECT_EQ(RecordsWith(log, "HTTP Request"), 40);
  EXPECT_EQ(RecordsWith(log, "Exiting the program."), 1)
      << testing::ReadFile(work_ + "/logs/tunnel-" + std::string(kName) + ".log").value_or("");
}

// A disk that fills up under the log file, and is freed again.
TEST_F(ConsoleTest, ALogFileOnAFullDiskCostsNoTrafficAndKeepsWholeRecords) {
  std::string error;
  // The run's first records fit, the test fills the rest, and what is freed again takes the
  // records of the recovery and the stop with room to spare.
  auto disk = testing::TmpfsMount::Mount(work_ + "/logs", 1024 * 1024, &error);
  if (!disk) GTEST_SKIP() << error;
  auto client = Client(0);
  ASSERT_TRUE(client);
  ASSERT_GT(disk->Fill(), 0u);

  constexpr int kRequests = 200;
  EXPECT_EQ(Requests(kRequests), kRequests) << client->Err();
  ASSERT_TRUE(client->WaitFor(
      [](const std::string&, const std::string& err) { return CountOf(err, " write error: ") > 0; },
      kLimit));

  // Space again: writing goes on, and says so once, with what it lost.
  disk->Free();
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        Requests(1);
        return CountOf(client->Err(), " write recovered: ") > 0;
      },
      kLimit))
      << client->Err();
  EXPECT_EQ(Requests(1), 1);

  client->Signal(SIGINT);
  testing::ProcessResult r = client->Wait(kLimit);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CountOf(r.err, " write error: "), 1) << r.err.substr(0, 2000);
  EXPECT_EQ(CountOf(r.err, " write recovered: "), 1) << r.err.substr(0, 2000);
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(write error: write: no space left on device\n.* write recovered: )"
                        R"([1-9]\d* records lost\n)")))
      << r.err.substr(0, 2000);
  const std::vector<std::string> log = LogLines();
  EXPECT_TRUE(AllJsonObjects(log));
  // The records from after the recovery are there.
  EXPECT_GE(RecordsWith(log, "HTTP Request"), 1);
  EXPECT_EQ(RecordsWith(log, "Exiting the program."), 1);
}

}  // namespace
}  // namespace velthorin

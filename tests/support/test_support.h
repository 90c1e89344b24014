#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Helpers for tests: temporary folders, small files, and running a program as a child process.
namespace velthorin::testing {

// A fresh folder under the system's temporary folder, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with `name`.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path` (creating or truncating it); aborts the test run on failure.
void WriteFile(const std::string& path, const std::string& content);
// The file's content, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
// The lines of `text`, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct ProcessOptions {
  std::string cwd;                           // empty: the current folder
  std::map<std::string, std::string> env;    // the child's whole environment
  std::chrono::milliseconds timeout{30000};  // the child is killed (by its pid) after this
};

// Runs `argv` (argv[0] is the program's path) with no standard input and collects both outputs.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// Starts `path` with `args` (argv[1..]) as a child whose standard input is /dev/null and whose
// standard output and error go to the file `out_path`. Returns its pid, or -1.
int SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::string& out_path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();
// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool AcceptsOnLoopback(int port);

// Ends a child started by a test: SIGTERM, then SIGKILL when it has not exited within `limit`.
// Reaps it either way.
void StopProcess(int pid, std::chrono::milliseconds limit);

}  // namespace velthorin::testing

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Helpers for tests: temporary folders, small files, and running a program as a child process.
namespace velthorin::testing {

// The environment variable that names a folder where TempDir keeps copies of the log files
// (*.log) left in it, for the test run's scan for secrets (scripts/scan-secrets).
inline constexpr const char* kLogArchiveEnv = "VELTHORIN_TEST_LOG_ARCHIVE";

// A fresh folder under the system's temporary folder, removed with its content on destruction
// (its log files copied first when kLogArchiveEnv names a folder).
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
  // The child's standard input, then its end; empty: /dev/null. Written whole before the child's
  // outputs are read, so it must fit a socket's buffer (a few hundred KiB).
  std::string input{};
  // Child::Start only: the standard descriptors (0, 1, 2) the child starts with closed; what it
  // would have written there is not collected.
  std::vector<int> closed{};
  // Child::Start only: standard output is a pipe whose reading end is already closed, so every
  // write to it fails (and raises SIGPIPE).
  bool out_reader_gone = false;
  // Child::Start only: when not zero, standard output is a pipe of about this many bytes (the
  // kernel rounds it up to whole pages) that the test leaves unread until Child::ReadOutput():
  // once it is full, the child's writes to it wait, as they do when a terminal is paused or a
  // log collector has stopped reading.
  std::size_t out_unread_pipe_bytes = 0;
};

// The full path of `name` found in PATH, or an empty text when it is not installed.
std::string FindProgram(const std::string& name);

// Runs `argv` (argv[0] is the program's path, see FindProgram) without a shell, with
// `options.input` as its standard input, and collects both outputs.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// A program running as a child of the test, with no standard input and its standard output and
// error collected apart while it runs. The test waits for what it prints, sends it signals and
// takes its exit status; a child still running when this object goes is killed by its pid and
// reaped.
class Child {
 public:
  // Starts `argv` (argv[0] is the program's path) with `options.cwd` and `options.env`;
  // `options.timeout` is not used (each wait has its own). nullptr when it cannot be started.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const ProcessOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // What it has written so far.
  std::string Out() const;
  std::string Err() const;

  // Waits until `done` holds for the outputs so far (standard output, standard error), the
  // outputs have ended (the child exited) or the time is up; returns whether `done` holds.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& done,
               std::chrono::milliseconds timeout) const;
  // Waits until standard output holds `text` at least `count` times.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout, int count = 1) const;
  // Begins to read a standard output left unread (ProcessOptions::out_unread_pipe_bytes).
  void ReadOutput();

  // Sends `signo` to the child (nothing once it has been reaped).
  void Signal(int signo);
  // Waits for the child to end, killing it when `timeout` passes first; its outputs are read to
  // their end (or for a short while, when a grandchild keeps them open).
  ProcessResult Wait(std::chrono::milliseconds timeout);
  // Whether it has ended (reaping it if so).
  bool Exited();

 private:
  Child() = default;
  void ReadOutputs(int out_fd, int err_fd, int stop_fd);

  int pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int stop_pipe_[2] = {-1, -1};  // written to: 'x' ends the reader early, 'r' reads the output
  bool out_unread_ = false;      // standard output is left unread until ReadOutput()
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;   // guarded by mu_
  std::string err_;   // guarded by mu_
  bool eof_ = false;  // guarded by mu_: both outputs ended
};

// Another local user, for the tests of what the program trusts: the "nobody" ids, which own
// nothing of the test's.
inline constexpr int kOtherUid = 65534;
// Whether the test can act as that user: it runs as root and setpriv is installed. Tests that
// need it skip otherwise.
bool CanRunAsOtherUser();
// Runs `argv` (argv[0] a full path) as kOtherUid with its group alone, no supplementary groups
// and no capabilities, through setpriv without a shell.
ProcessResult RunAsOtherUser(const std::vector<std::string>& argv,
                             const ProcessOptions& options = {});
// A folder inside `parent` that every user can write, with the sticky bit as /tmp has it, for
// the other user to plant files in. `parent` is opened for every user to pass through (0755).
std::string MakeSharedFolder(const std::string& parent, const std::string& name);

// The sanitizer settings of the test's own environment (ASAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS,
// UBSAN_OPTIONS), for children that get an environment of their own: a sanitized child needs the
// same suppressions as the test.
std::map<std::string, std::string> SanitizerEnv();

// Checks `done` every few milliseconds until it holds or `limit` passes; returns whether it holds.
// Tests wait on the condition they assert rather than sleeping a fixed time: these machines are
// loaded, and many times slower under ThreadSanitizer.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// The id of the calling thread, for IsBlocked.
int ThreadId();
// Whether thread `tid` of this process is asleep in the kernel, as a thread blocked in poll or
// read is. A test that cancels a blocking call waits for this first: cancelling before the call
// blocks would pass without showing that a blocked call is woken.
bool IsBlocked(int tid);

// Sets (or, with no value, removes) an environment variable for the life of the object and then
// restores what was there before, also when an assertion ends the test early. A change to TZ takes
// effect at once (tzset).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value);
  std::string name_;
  std::optional<std::string> old_;
};

// Standard error (descriptor 2) sent to a file for the life of the object, then put back: what
// the code under test reports there can be read while it still runs.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What has been written to standard error so far.
  std::string Text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

// Counts the occurrences of `text` in `haystack`.
int CountOf(std::string_view haystack, std::string_view text);

// An exclusive hold on a fixed TCP port that some tests must own alone (a port built into an
// executable), shared with every process of this machine that takes the same hold: ctest's
// resource lock keeps one ctest run orderly, and this keeps two runs (two build folders, two
// worktrees) from meeting on the port. Blocks until the hold is free; released on destruction.
class PortHold {
 public:
  explicit PortHold(int port);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

 private:
  int fd_ = -1;
};

// Starts `path` with `args` (argv[1..]) as a child whose standard input is /dev/null and whose
// standard output and error go to the file `out_path`. Returns its pid, or -1.
int SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::string& out_path);

// Runs the test `test_name` ("Suite.Name") again in a new process of this test executable, with
// this process's environment and `env` on top, started by `wrapper` when it names a program (and
// its arguments) that runs the executable, such as unshare. For what a process sets up once
// (the resolver reads its variables when it first loads its configuration) and for namespaces.
ProcessResult RunTestAgain(const std::string& test_name,
                           const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& wrapper = {},
                           std::chrono::milliseconds limit = std::chrono::minutes(4));
// Whether the output of RunTestAgain says that the test ran and passed.
bool PassedAgain(const ProcessResult& result);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();
// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool AcceptsOnLoopback(int port);

// A small tmpfs mounted on an existing folder for the life of the object: a file system that a
// test fills to the brim, as a full disk is, and frees again. Mounting needs the right to
// (root); a test without it skips.
class TmpfsMount {
 public:
  // Mounts a tmpfs of `bytes` on `folder`; nullptr, with the reason in `error`, when it cannot.
  static std::unique_ptr<TmpfsMount> Mount(const std::string& folder, std::size_t bytes,
                                           std::string* error);
  // Unmounts it (lazily: a child that still holds a file in it keeps it until it ends).
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Takes all the space left with a file of its own, so that a write needing a new block fails
  // with "no space left on device"; returns the bytes taken.
  std::size_t Fill();
  // Removes that file again.
  void Free();

 private:
  explicit TmpfsMount(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

// Ends a child started by a test: SIGTERM, then SIGKILL when it has not exited within `limit`.
// Reaps it either way.
void StopProcess(int pid, std::chrono::milliseconds limit);

}  // namespace velthorin::testing

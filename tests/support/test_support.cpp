/*
 * Gathers the helpers the tests share: temporary folders, small files, environment and
 * standard-error redirection, port locks, tmpfs mounts and child processes. Child is the core:
 * Start creates the pipes, forks and execs the program, then a reader thread polls its standard
 * output and error into strings guarded by mu_ and signals cv_ after every read. WaitFor and Wait
 * sleep on cv_, and bytes written to stop_pipe_ either end the reader or let it start reading a
 * held-back output. Wait or the destructor must kill and reap the child before joining the reader.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/errors/error.h"

namespace velthorin::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velthorin-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700, so tmpl
  // must be the writable buffer of the string.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    // A test cannot go on without its folder, so the whole run stops here instead of throwing.
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The log files that programs wrote here outlive the folder when the test run asks for them,
  // so that the run can scan every log for secrets afterwards.
  if (const char* archive = std::getenv(kLogArchiveEnv); archive != nullptr && *archive != 0) {
    // Copies go into a subfolder named after this folder's unique name, such as
    // archive/velthorin-test-ab12Cd/sub/x.log, so two TempDirs never overwrite each other's logs.
    const fs::path into = fs::path(archive) / fs::path(path_).filename();
    // Every filesystem call takes ec, so a failure ends the walk or skips a file instead of
    // throwing out of a destructor.
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".log") continue;
      const fs::path to = into / fs::relative(it->path(), path_, ec);
      fs::create_directories(to.parent_path(), ec);
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
    }
  }
  // Errors are ignored here too; a folder that cannot be removed is simply left behind.
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // The stream state is checked after the write, so a failed open and a failed write both abort.
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A trailing line feed adds no empty last line: "a\n\nb\n" gives {"a", "", "b"}, and "" gives no
// lines at all.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The first executable match wins, and an empty PATH entry means the current folder:
// "/usr/bin::/bin" tries /usr/bin/name, then ./name, then /bin/name.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    // When no colon is left, the rest was the last entry and dirs becomes empty, which ends the
    // loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::unique_ptr<Child> child = Child::Start(argv, options);
  if (!child) {
    ProcessResult failed;
    failed.err = std::string("cannot start ") + argv.at(0) + ": " + std::strerror(errno);
    return failed;
  }
  // Wait, not the destructor, applies options.timeout and collects the outputs.
  return child->Wait(options.timeout);
}

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv,
                                    const ProcessOptions& options) {
  // The out and err pipes carry the child's outputs to the reader thread; stop_pipe_ lets the
  // parent wake that thread.
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  std::unique_ptr<Child> child(new Child());
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return nullptr;
  // F_SETPIPE_SZ resizes the pipe so a child fills it with little output; if fcntl fails, its
  // result is ignored and the default size stays.
  if (options.out_unread_pipe_bytes > 0) {
    child->out_unread_ = true;
    ::fcntl(out_pipe[1], F_SETPIPE_SZ, static_cast<int>(options.out_unread_pipe_bytes));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(child->stop_pipe_, O_CLOEXEC) != 0 ||
      (!options.input.empty() &&
       ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) != 0)) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return nullptr;
  }
  // Everything the child needs is prepared before fork: the child only calls async-signal-safe
  // functions.
  std::vector<std::string> env_strings;
  // options.env is the child's entire environment: nothing is inherited from the test.
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv is copied so that argp can point into writable strings of its own, as execve's char*
  // array needs.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int gone_pipe[2] = {-1, -1};
  // Only the write end is kept, so the child's writes to standard output fail at once; if pipe2
  // fails, gone_pipe[1] stays -1 and the child falls back to the normal out pipe.
  if (options.out_reader_gone && ::pipe2(gone_pipe, O_CLOEXEC) == 0) ::close(gone_pipe[0]);

  pid_t pid = ::fork();
  if (pid == 0) {
    // The test may block signals for its own use; the program starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As started from a terminal, also when the tests run under nohup.
    ::signal(SIGHUP, SIG_DFL);
    ::dup2(in_pipe[0] >= 0 ? in_pipe[0] : ::open("/dev/null", O_RDONLY), 0);
    ::dup2(gone_pipe[1] >= 0 ? gone_pipe[1] : out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // These are closed after the dup2 calls, so closed = {1} leaves the child with no standard
    // output at all.
    for (int fd : options.closed) ::close(fd);
    // Exit 126 means the folder change failed and 127 means execve failed, so a test can tell the
    // two apart from the status.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The input is written whole before the reader thread exists; pid > 0 skips the writing when
  // fork failed.
  if (in_pipe[0] >= 0) {
    ::close(in_pipe[0]);
    for (std::string_view left = options.input; pid > 0 && !left.empty();) {
      // A socket rather than a pipe: a child that exits unread must not raise SIGPIPE here.
      ssize_t n = ::send(in_pipe[1], left.data(), left.size(), MSG_NOSIGNAL);
      // EINTR is retried; an error or a zero-byte send, for instance after the child closed its
      // end, stops the writing.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::close(in_pipe[1]);
  }
  // The parent drops its copy of each write end, so the reader sees end of file once the child and
  // its descendants close theirs.
  if (gone_pipe[1] >= 0) ::close(gone_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // The child object's destructor still closes stop_pipe_, and with pid_ at -1 it signals
    // nothing.
    return nullptr;
  }
  child->pid_ = pid;
  Child* c = child.get();
  // The thread holds a raw pointer to the object; Wait and the destructor join it before the
  // object goes away.
  child->reader_ = std::thread(
      [c, out = out_pipe[0], err = err_pipe[0]] { c->ReadOutputs(out, err, c->stop_pipe_[0]); });
  return child;
}

void Child::ReadOutputs(int out_fd, int err_fd, int stop_fd) {
  // poll skips an entry with a negative descriptor: an output left unread stays out of it.
  pollfd fds[3] = {
      {out_unread_ ? -1 : out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open_fds = 2;
  // open_fds counts only the two outputs, so the loop ends when both reach end of file; the stop
  // pipe ends it through the break below.
  while (open_fds > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // 'r' puts the held-back output into the poll set; any other byte, or a failed read, ends the
    // reader. An output never put back is closed here because the final loop skips negative
    // entries.
    if (fds[2].revents != 0) {
      char what = 'x';
      if (::read(stop_fd, &what, 1) == 1 && what == 'r') {
        fds[0].fd = out_fd;
        continue;
      }
      if (fds[0].fd < 0) ::close(out_fd);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      // One read of up to 8192 bytes per ready descriptor per round; poll reports the rest again.
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        std::lock_guard lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // Both end of file and any error other than EINTR count as the end of that output; setting
        // the entry to -1 makes poll ignore it and keeps the final loop from closing it twice.
        fds[i].fd = -1;
        --open_fds;
      }
      // Notifying after every read lets each waiter recheck its condition against the new text.
      cv_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  {
    std::lock_guard lock(mu_);
    // eof_ is set even when the stop pipe ended the reader early, so no waiter keeps waiting for
    // outputs that will not grow.
    eof_ = true;
  }
  cv_.notify_all();
}

Child::~Child() {
  // The child is killed and reaped before the reader is stopped, and the 'x' then ends a reader
  // that a grandchild holding the outputs could otherwise keep alive.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (reader_.joinable()) {
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);
    reader_.join();
  }
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Child::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Child::WaitFor(const std::function<bool(const std::string&, const std::string&)>& done,
                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // done runs with mu_ held, so it must not call Out or Err, which lock the same non-recursive
  // mutex. eof_ ends the wait early once the child's outputs end.
  cv_.wait_for(lock, timeout, [&] { return eof_ || done(out_, err_); });
  // The result is done's own answer, checked once more after the wait, not whether the time ran
  // out.
  return done(out_, err_);
}

void Child::ReadOutput() {
  // Without a held-back output, nothing is written.
  if (!out_unread_) return;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "r", 1);
}

bool Child::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                          int count) const {
  return WaitFor(
      [&](const std::string& out, const std::string&) { return CountOf(out, text) >= count; },
      timeout);
}

void Child::Signal(int signo) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (!reaped_ && pid_ > 0) ::kill(pid_, signo);
}

bool Child::Exited() {
  if (reaped_) return true;
  int wstatus = 0;
  // WNOHANG returns 0 while the child runs; an error also counts as not ended.
  if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
  reaped_ = true;
  // A child ended by a signal gets -1, the same as ProcessResult's default.
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return true;
}

ProcessResult Child::Wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Exited is polled every 10 ms. When the deadline passes, the child is killed and reaped but
  // status_ is never set: a timed-out result keeps status -1 with timed_out true.
  while (!Exited()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      int wstatus = 0;
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.status = status_;
  // A grandchild that inherited the outputs may keep them open; it gets a moment, not forever.
  {
    std::unique_lock lock(mu_);
    // Up to 2 s is allowed for the outputs to end; after that the 'x' below stops the reader
    // whatever is still open.
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return eof_; });
  }
  if (reader_.joinable()) {
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);
    reader_.join();
  }
  std::lock_guard lock(mu_);
  result.out = out_;
  result.err = err_;
  return result;
}

// CanRunAsOtherUser should be checked first: without setpriv the path is empty, and RunProcess
// then fails to start.
bool CanRunAsOtherUser() { return ::geteuid() == 0 && !FindProgram("setpriv").empty(); }

ProcessResult RunAsOtherUser(const std::vector<std::string>& argv, const ProcessOptions& options) {
  const std::string id = std::to_string(kOtherUid);
  std::vector<std::string> all = {FindProgram("setpriv"), "--reuid=" + id,   "--regid=" + id,
                                  "--clear-groups",       "--inh-caps=-all", "--bounding-set=-all"};
  all.insert(all.end(), argv.begin(), argv.end());
  return RunProcess(all, options);
}

std::string MakeSharedFolder(const std::string& parent, const std::string& name) {
  const std::string path = parent + "/" + name;
  // chmod sets 01777 after mkdir, since mkdir's mode is reduced by the umask; an existing folder
  // is accepted and given the same mode.
  if (::chmod(parent.c_str(), 0755) != 0 || (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) ||
      ::chmod(path.c_str(), 01777) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

std::map<std::string, std::string> SanitizerEnv() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // Only variables that are set are copied; an unset one is left out rather than passed empty.
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done is checked before the deadline, so a condition already true returns at once even with a
  // zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int ThreadId() { return static_cast<int>(::gettid()); }

bool IsBlocked(int tid) {
  // The state follows the command name, which is in parentheses and may itself hold spaces.
  auto stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  if (!stat) return false;
  // The last ')' is used because the command name may itself hold one: "12 (a) b) S 1" still finds
  // 'S'. Only 'S' counts, so a thread in any other state, or one whose stat cannot be read, is
  // reported as not blocked.
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'S';
}

ProcessResult RunTestAgain(const std::string& test_name,
                           const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& wrapper,
                           std::chrono::milliseconds limit) {
  char self[PATH_MAX] = {};
  // readlink does not add a terminating zero, so n gives the length used below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ProcessResult failed;
    failed.err = "readlink /proc/self/exe: " + ErrnoText(errno);
    return failed;
  }
  ProcessOptions options;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    // Entries without '=' are skipped; env is applied afterwards and overrides the inherited
    // values.
    if (eq != std::string::npos) options.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) options.env[name] = value;
  options.timeout = limit;
  // The wrapper comes first and is started with execve, so its first element must be a full path:
  // {"/usr/bin/unshare", "-n"} runs unshare -n <this executable> --gtest_filter=Suite.Name.
  std::vector<std::string> argv = wrapper;
  argv.push_back(std::string(self, static_cast<size_t>(n)));
  argv.push_back("--gtest_filter=" + test_name);
  return RunProcess(argv, options);
}

bool PassedAgain(const ProcessResult& result) {
  // An exit status of 0 is not enough on its own: the output must also report exactly one passed
  // test.
  return result.status == 0 && result.out.find("[  PASSED  ] 1 test.") != std::string::npos;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, so the destructor removes it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  Set(name_, value);
}

ScopedEnv::~ScopedEnv() { Set(name_, old_); }

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  // tzset makes the C library read TZ again; without it, time conversions could keep the old zone.
  if (name == "TZ") ::tzset();
}

int CountOf(std::string_view haystack, std::string_view text) {
  // Without this check an empty text would match at every position and the loop would never end.
  if (text.empty()) return 0;
  int n = 0;
  for (size_t pos = haystack.find(text); pos != std::string_view::npos;
       pos = haystack.find(text, pos + text.size())) {
    ++n;
  }
  return n;
}

PortHold::PortHold(int port) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("velthorin-port-" + std::to_string(port) + ".lock"))
                               .string();
  // The lock belongs to this open descriptor, so closing it releases the hold, and so does the
  // ending of a process that dies while holding it.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    std::perror(("open " + path).c_str());
    std::abort();
  }
  // flock blocks until every other holder has released; EINTR is retried and any other error
  // aborts.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      std::perror(("flock " + path).c_str());
      std::abort();
    }
  }
}

PortHold::~PortHold() {
  if (fd_ >= 0) ::close(fd_);  // releases the hold
}

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel choose. The result is 0 when socket, bind or getsockname
  // fails, and the port is released again before return.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool AcceptsOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If socket fails, fd is -1 and connect fails, so the answer is false.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::string& out_path) {
  // Unlike Child::Start, the child inherits the test's environment and is started with execv,
  // which does not search PATH.
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Standard output and error share one file opened with O_TRUNC, so a second start with the
    // same out_path erases the first one's output.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  return pid < 0 ? -1 : static_cast<int>(pid);
}

void StopProcess(int pid, std::chrono::milliseconds limit) {
  // This guard keeps -1 from SpawnProcess, or 0, from reaching kill, where they would signal every
  // process or the whole process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    // waitpid is polled every 20 ms; once the limit passes, SIGKILL and a blocking waitpid reap
    // the child.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

StderrCapture::StderrCapture() {
  // The saved copy of descriptor 2 is at least 3 and is closed on exec, so children do not inherit
  // it.
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // dir_ is built before the constructor body runs, so its folder exists; O_APPEND keeps writes
  // from several threads from overwriting each other.
  const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (saved_ < 0 || fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::abort();
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

// The file is read again on each call, so the text grows while the capture lasts.
std::string StderrCapture::Text() const { return ReadFile(dir_ / "stderr").value_or(""); }

std::unique_ptr<TmpfsMount> TmpfsMount::Mount(const std::string& folder, std::size_t bytes,
                                              std::string* error) {
  const std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
  // The size option bounds the mount, so a test can fill it with a known amount of data.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    if (error != nullptr) *error = "mount tmpfs on " + folder + ": " + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, so the object is made with new rather than std::make_unique.
  return std::unique_ptr<TmpfsMount>(new TmpfsMount(folder));
}

// MNT_DETACH lets the unmount succeed while files in it are still open.
TmpfsMount::~TmpfsMount() { ::umount2(folder_.c_str(), MNT_DETACH); }

std::size_t TmpfsMount::Fill() {
  const int fd =
      ::open((folder_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // 0 is returned when the filler file cannot be created.
  if (fd < 0) return 0;
  const std::string block(4096, '#');
  std::size_t taken = 0;
  // Whole blocks first, then byte by byte into what a last block leaves.
  for (std::size_t chunk : {block.size(), std::size_t{1}}) {
    for (;;) {
      // A partial write, such as 1000 of 4096 bytes, is counted and the next write fails. The
      // single-byte pass then takes whatever that leaves, one byte at a time.
      const ssize_t n = ::write(fd, block.data(), chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return taken;
}

// Fill has closed its descriptor, so unlinking gives the space back unless another process still
// holds the file open.
void TmpfsMount::Free() { ::unlink((folder_ + "/filler").c_str()); }

}  // namespace velthorin::testing

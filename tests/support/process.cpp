/*
 * Starts programs through Spawn and waits for them by polling waitpid. RunProgram sends both
 * outputs to files in a temporary directory and reads them once the program has ended;
 * ChildProcess keeps the read end of a pipe and cuts lines out of a buffer. The descriptors are
 * opened close-on-exec, so a child gets just the copies Spawn makes on 1 and 2. A process number
 * may be reused after waitpid has collected the child, so reaped_ bars later waits and signals.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/files.h"

extern char** environ;

namespace testsupport {

namespace {

// The test's environment with some variables set or replaced.
struct Environment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;

  explicit Environment(const EnvVars& extra) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& [name, value] : extra) {
        // The comparison takes in the equals sign: for the name LANG, "LANG=C" is replaced while
        // "LANGUAGE=en" stays.
        if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
      }
      if (!replaced) entries.push_back(entry);
    }
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    // Pointers are taken after the last push_back, since a growing vector moves its strings and
    // would leave earlier pointers dangling.
    for (auto& e : entries) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
};

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd, const EnvVars& extraEnv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  Environment env(extraEnv);
  std::vector<char*> args;
  // posix_spawnp wants pointers to non-const char but does not change the texts; argv has to
  // outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, so rc is what strerror gets.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

bool WaitChild(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which lets the loop watch the deadline between
    // sleeps of 10 ms.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const EnvVars& extraEnv) {
  TempDir dir("zolt-run");
  const auto outPath = dir.Path() / "out";
  const auto errPath = dir.Path() / "err";
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  RunResult result;
  pid_t pid = -1;
  try {
    pid = Spawn(argv, outFd, errFd, extraEnv);
  } catch (...) {
    ::close(outFd);
    ::close(errFd);
    throw;
  }
  ::close(outFd);
  ::close(errFd);
  int status = 0;
  if (!WaitChild(pid, timeout, status)) {
    result.timedOut = true;
    ::kill(pid, SIGKILL);
    // A killed child stays a zombie until it is waited for, so this second wait collects it.
    WaitChild(pid, 5s, status);
  }
  result.exitCode = result.timedOut ? -1 : ExitCodeOf(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& stderrFile,
                           const EnvVars& extraEnv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int errFd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  try {
    pid_ = Spawn(argv, fds[1], errFd, extraEnv);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(errFd);
    throw;
  }
  ::close(fds[1]);
  ::close(errFd);
  // The parent's write end is closed by now; if it stayed open, reading would not reach end of
  // file when the child ends.
  outFd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  Stop();
  if (outFd_ >= 0) ::close(outFd_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = pending_.find('\n');
    // One read may bring several lines or part of one. With "a\nb" in the buffer, "a" is returned
    // and "b" waits for its line end.
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{outFd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // After an interrupted poll the time left is worked out anew, so signals do not lengthen the
    // wait.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_ || pid_ <= 0) return std::nullopt;
  int status = 0;
  if (!WaitChild(pid_, timeout, status)) return std::nullopt;
  reaped_ = true;
  return ExitCodeOf(status);
}

int ChildProcess::Stop(std::chrono::milliseconds timeout) {
  if (reaped_ || pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!WaitChild(pid_, timeout, status)) {
    ::kill(pid_, SIGKILL);
    WaitChild(pid_, 5s, status);
    reaped_ = true;
    // Even if the child handled SIGTERM late and exited by itself just before the kill, the result
    // is -1.
    return -1;
  }
  reaped_ = true;
  return ExitCodeOf(status);
}

}  // namespace testsupport

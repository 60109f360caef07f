// Child processes for the tests: a program run to its end with its output
// collected, and one left running whose standard output is read line by line.
// Each is started with the test's environment plus the variables given, and
// standard input from /dev/null; none outlives its object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Starts argv[0] (a path, or a name looked up in PATH) with standard output and error on the descriptors
// given; throws when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd, const EnvVars& extraEnv = {});
// Waits for the child until the deadline; true with its wait status once it ended.
bool WaitChild(pid_t pid, std::chrono::milliseconds timeout, int& status);

// The outcome of a program run to its end.
struct RunResult {
  int exitCode = -1;  // -1: killed at the deadline or by a signal
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs a program and waits for it, at most timeout; a program still running
// then is killed. Output goes through files, so a detached grandchild that
// keeps the descriptors open does not hold the caller.
RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s,
                     const EnvVars& extraEnv = {});

// A child process left running: standard output on a pipe (read line by line),
// standard error appended to a file. Stopped (SIGTERM, then SIGKILL) on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& stderrFile,
               const EnvVars& extraEnv = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The next line of standard output without its line end, or nothing at the deadline.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for the process to end by itself; its exit code, or nothing at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, wait up to timeout, then SIGKILL. Returns the exit code (-1 after a kill).
  int Stop(std::chrono::milliseconds timeout = 5s);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

}  // namespace testsupport

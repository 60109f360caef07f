// Launching service processes: StartServiceW (detached) and the foreground host
// behind "zolt-sc run" with its failure actions.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/statefiles.h"
#include "platform/scm/service_control.h"
#include "platform/scm/service_control_db.h"
#include "platform/text/syserror.h"

// Starts a service program from its registration and makes sure its status is on record before the
// program runs. StartServiceW launches it detached and returns once the new process has connected
// to its dispatcher. RunServiceHost keeps it as a child, passes on stop requests and applies the
// configured failure actions. Both hold the service's launch lock while they go through Prepare,
// PlanFor and Launch in that order. Launch and the child talk through pipes, and the status file
// carries everything after that.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr DWORD ERROR_BAD_EXE_FORMAT_CODE = 193;

// Sets two exec errors apart from the general mapping: a file that is not a runnable program, and
// a directory given as the program.
DWORD Win32FromExecErrno(int error) {
  if (error == ENOEXEC) return ERROR_BAD_EXE_FORMAT_CODE;
  if (error == EISDIR) return ERROR_ACCESS_DENIED;
  return statefiles::Win32FromErrno(error);
}

// What to run and how; everything is prepared before the fork, because the
// child of a threaded process may only make async-signal-safe calls.
struct LaunchPlan {
  std::string program;
  // Includes the program itself as argument zero, as execve expects.
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string outputPath;  // empty: keep the standard streams
  // True for StartServiceW, which does not stay as parent; false for the host, which has to wait
  // for its child.
  bool detach = false;
};

std::vector<std::string> ServiceEnvironment(const fs::path& root, const WString& name, bool keepNotifySocket,
                                            const std::string& startArgs) {
  // The '=' is part of each prefix, so a longer variable name that merely starts the same way is
  // kept. Old values are removed because a service may itself start another one, which must not
  // inherit its name or arguments.
  static const char* const replaced[] = {"ZOLT_SCM_SERVICE=", "ZOLT_PLATFORM_ROOT=", "ZOLT_SCM_ARGS="};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    // A detached service must not report to the systemd socket of whoever started it. Under the
    // foreground host the variable stays, so the service can report its own readiness.
    bool skip = !keepNotifySocket && entry.rfind("NOTIFY_SOCKET=", 0) == 0;
    for (const char* prefix : replaced) skip = skip || entry.rfind(prefix, 0) == 0;
    if (!skip) env.push_back(std::move(entry));
  }
  env.push_back("ZOLT_SCM_SERVICE=" + statefiles::ToUtf8(name));
  env.push_back("ZOLT_PLATFORM_ROOT=" + root.string());
  // Left out when there are no arguments; the old value was filtered above, so the dispatcher then
  // finds none.
  if (!startArgs.empty()) env.push_back("ZOLT_SCM_ARGS=" + startArgs);
  return env;
}

// Continues after a partial write or an interrupting signal. It uses nothing but write, so the
// forked child may call it too.
void WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// False means that the pipe ended or failed before all bytes came. Launch depends on this: an
// error pipe that closes without data means that exec worked.
bool ReadAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class Pipe {
 public:
  Pipe() {
    // Close-on-exec is essential: a successful exec closes the child's end of the error pipe, and
    // that is the signal Launch waits for. Both ends become -1 on failure, which Ok reports.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool Ok() const { return fds_[0] >= 0; }
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  void CloseRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // Marks the end as closed, so the destructor does not close a number that may belong to
    // another file by then.
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// The service process itself, between fork and exec: waits until its status
// is on record, then becomes the program.
[[noreturn]] void ExecService(const LaunchPlan& plan, char* const* argv, char* const* envp, int goFd, int errFd) {
  char go = 0;
  // Holds the process back until Launch has written its status and sends one byte.
  if (::read(goFd, &go, 1) != 1) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals would stay ignored across exec, so every signal goes back to its default. The
  // calls for SIGKILL and SIGSTOP fail, which does no harm.
  for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int in = ::open("/dev/null", O_RDONLY);
  if (in >= 0) {
    ::dup2(in, 0);
    if (in != 0) ::close(in);
  }
  if (!plan.outputPath.empty()) {
    // Each start begins with an empty log. Append mode puts every write at the end of the file
    // even if several processes share it.
    int out = ::open(plan.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0640);
    if (out < 0) out = ::open("/dev/null", O_WRONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      // Only a descriptor above the standard streams is a spare; closing 1 or 2 would undo the
      // redirection.
      if (out > 2) ::close(out);
    }
  }
  if (::chdir("/") != 0) {
    // "/" always exists; nothing sensible to do otherwise.
  }
  // Descriptors the launching process left open do not belong to the service.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.program.c_str(), argv, envp);
  // Execution only gets here if execve failed. The error is saved first because later calls may
  // overwrite it.
  int error = errno;
  WriteAll(errFd, &error, sizeof error);
  ::_exit(127);
}

// Starts the process, records it as SERVICE_START_PENDING before it can run
// anything, and reports a failed exec. On success pid is the service process.
DWORD Launch(const fs::path& dir, const LaunchPlan& plan, pid_t& pid) {
  // The pointer arrays are built before the fork because allocating memory in the child of a
  // threaded process could deadlock. They point into plan, which must stay unchanged until exec.
  std::vector<char*> argv;
  for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // go releases the child, err brings back the error of a failed fork or exec, and pidPipe brings
  // the id of a detached service process from the intermediate process.
  Pipe go, err, pidPipe;
  if (!go.Ok() || !err.Ok() || !pidPipe.Ok()) return statefiles::Win32FromErrno(errno);
  // Taken before the fork so that the child can tell whether its parent has already died.
  const pid_t parent = ::getpid();
  pid_t first = ::fork();
  if (first < 0) return statefiles::Win32FromErrno(errno);
  if (first == 0) {
    // The double fork leaves the service without its launcher as parent, so the launcher need not
    // reap it later, and setsid frees it from the terminal.
    if (plan.detach) {
      ::setsid();
      pid_t second = ::fork();
      if (second < 0) {
        int error = errno;
        WriteAll(err.Write(), &error, sizeof error);
        ::_exit(1);
      }
      if (second > 0) {
        WriteAll(pidPipe.Write(), &second, sizeof second);
        ::_exit(0);
      }
    } else {
      // Its own process group, so that a terminal's Ctrl-C reaches only the
      // host, which turns it into a stop; and a stop when the host dies.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the host died before prctl took effect, no death signal will ever come. A changed
      // parent id reveals that case, and the child quits.
      if (::getppid() != parent) ::_exit(127);
    }
    ExecService(plan, argv.data(), envp.data(), go.Read(), err.Write());
  }
  go.CloseRead();
  // As long as the parent held this end open, its own read of the error pipe could never reach the
  // end, and a successful launch would hang.
  err.CloseWrite();
  pidPipe.CloseWrite();

  pid_t child = first;
  if (plan.detach) {
    int status = 0;
    // The intermediate process exits straight after the second fork; waiting for it here avoids a
    // zombie.
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    // No process id arrives when the second fork failed. Its error is then in the other pipe, and
    // if that is empty too, lack of memory is reported.
    if (!ReadAll(pidPipe.Read(), &child, sizeof child)) {
      int error = 0;
      return ReadAll(err.Read(), &error, sizeof error) ? statefiles::Win32FromErrno(error) : ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  scmdb::StatusRecord record;
  record.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  record.pid = child;
  // Exec keeps both the process id and the start time, so the values taken from the waiting child
  // remain right for the service program.
  record.startTime = scmdb::ProcessStartTime(child).value_or(0);
  DWORD rc = scmdb::WriteStatus(dir, record);
  if (rc != ERROR_SUCCESS) {
    go.CloseWrite();  // the child ends without running anything
    if (!plan.detach) ::waitpid(child, nullptr, 0);
    return rc;
  }
  WriteAll(go.Write(), "g", 1);
  go.CloseWrite();

  int error = 0;
  // Blocks until exec has been decided: four bytes of errno mean failure, the end of the pipe
  // means that the program is running.
  if (ReadAll(err.Read(), &error, sizeof error)) {
    if (!plan.detach) ::waitpid(child, nullptr, 0);
    record.status.dwCurrentState = SERVICE_STOPPED;
    record.status.dwWin32ExitCode = Win32FromExecErrno(error);
    // The service program never ran, so nobody else writes this record. Storing the stop keeps the
    // exec error for later status queries, not just for this caller.
    scmdb::WriteStatus(dir, record);
    return Win32FromExecErrno(error);
  }
  pid = child;
  return ERROR_SUCCESS;
}

struct Prepared {
  fs::path root;
  fs::path dir;
  scm::ServiceConfig config;
};

// Reads the registration and refuses what cannot be started.
DWORD Prepare(const fs::path& root, const fs::path& dir, Prepared& out) {
  out.root = root;
  out.dir = dir;
  DWORD rc = scmdb::ReadConfig(dir, out.config);
  if (rc != ERROR_SUCCESS) return rc;
  if (out.config.markedForDelete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (out.config.startType == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  // Asks for the effective state, so a record that still says running after a crash does not block
  // a new start. The answer stays true only while the caller holds the launch lock.
  if (scmdb::EffectiveStatus(scmdb::ReadStatus(dir)).dwCurrentState != SERVICE_STOPPED) {
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  return ERROR_SUCCESS;
}

DWORD PlanFor(const Prepared& p, bool detach, const std::string& startArgs, LaunchPlan& plan) {
  std::vector<WString> words = scm::SplitBinaryPath(p.config.binaryPath);
  // An empty binary path yields no words, and words[0] below needs at least one.
  if (words.empty()) return ERROR_FILE_NOT_FOUND;
  plan.program = statefiles::ToUtf8(words[0]);
  for (const auto& w : words) plan.args.push_back(statefiles::ToUtf8(w));
  plan.env = ServiceEnvironment(p.root, p.config.name, !detach, startArgs);
  plan.detach = detach;
  // Only a detached service writes to a log in its directory; under the host it keeps the host's
  // output streams.
  if (detach) plan.outputPath = (p.dir / "output.log").string();
  return ERROR_SUCCESS;
}

// Trims the line ends of the system text before the code is added: "X." with a line break and code
// 5 becomes "X. (5)". A code without text gives "error 5".
std::string ErrorText(DWORD code) {
  std::string text = statefiles::ToUtf8(FormatSystemMessageW(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return text + " (" + std::to_string(code) + ")";
}

}  // namespace

// Returns TRUE once the process has connected to its dispatcher, not when the service is running;
// for that the caller has to follow the status.
BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args) {
  fs::path root, dir;
  DWORD access = 0;
  if (!scmdb::ResolveServiceHandle(service, root, dir, access)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((access & SERVICE_START) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string startArgs;
  for (DWORD i = 0; i < numArgs; ++i) {
    if (args == nullptr || args[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The arguments travel as one environment string, and the dispatcher splits it at the same
    // character.
    if (i > 0) startArgs += '\x1f';
    startArgs += statefiles::ToUtf8(args[i]);
  }

  pid_t pid = 0;
  std::uint64_t startTime = 0;
  {
    // One launch at a time, so that two starts cannot both find it stopped.
    statefiles::FileLock lock(scmdb::LaunchLockFile(dir), true);
    Prepared p;
    // The lock file lives in the service's directory, so failing to lock it is taken to mean that
    // the service has been deleted.
    DWORD rc = lock.Error() != ERROR_SUCCESS ? ERROR_SERVICE_DOES_NOT_EXIST : Prepare(root, dir, p);
    LaunchPlan plan;
    if (rc == ERROR_SUCCESS) rc = PlanFor(p, true, startArgs, plan);
    if (rc == ERROR_SUCCESS) rc = Launch(dir, plan, pid);
    if (rc != ERROR_SUCCESS) {
      SetLastError(rc);
      return FALSE;
    }
    startTime = scmdb::ProcessStartTime(pid).value_or(0);
  }

  // As on Windows, the start has worked once the process reached its dispatcher.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto record = scmdb::ReadStatus(dir);
    // The process id rules out a record left by an earlier run. Launch does not set connected; the
    // dispatcher does. This is tested before the check for life, so a service that connected and
    // then ended quickly still counts as started.
    if (record && record->pid == pid && record->connected) break;
    // Built from the id and start time noted at launch, so the check does not depend on what the
    // status file says now.
    scmdb::StatusRecord self;
    self.pid = pid;
    self.startTime = startTime;
    if (!scmdb::ProcessAlive(self)) {
      SetLastError(ERROR_PROCESS_ABORTED);
      return FALSE;
    }
    // The process is not ended on a timeout; only the waiting stops.
    if (std::chrono::steady_clock::now() >= deadline) {
      SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace scm {

namespace {

// The host's own signals, blocked for its lifetime and taken by sigtimedwait.
class HostSignals {
 public:
  // Must exist before the first launch, so that a signal that arrives during one stays pending for
  // Wait. The service does not keep this mask, since ExecService clears it before exec.
  HostSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &set_, &old_);
  }
  ~HostSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  HostSignals(const HostSignals&) = delete;
  HostSignals& operator=(const HostSignals&) = delete;
  // The signal taken within the time, 0 when none came.
  int Wait(std::chrono::milliseconds timeout) const {
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 and 500000000.
    timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000000)};
    int signo = ::sigtimedwait(&set_, nullptr, &ts);
    // A timeout and an interruption both give 0, so callers must check their own deadline.
    return signo < 0 ? 0 : signo;
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

std::string Describe(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    // The abbreviation comes without its prefix, "KILL" for signal 9, which gives "signal
    // SIGKILL". An unknown signal has no name and is shown by number.
    const char* name = ::sigabbrev_np(WTERMSIG(waitStatus));
    return std::string("signal ") + (name ? std::string("SIG") + name : std::to_string(WTERMSIG(waitStatus)));
  }
  return "status " + std::to_string(waitStatus);
}

}  // namespace

// Each round of the outer loop is one life of the service process: launch, wait, judge the end,
// perhaps restart. The result is an exit status, 0 for a clean or requested stop and 1 for a
// failure. Progress and errors go to report.
int RunServiceHost(LPCWSTR serviceName, const std::function<void(const std::string&)>& report) {
  const std::string name = statefiles::ToUtf8(serviceName ? WString(serviceName) : WString());
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    report(name + ": cannot open the service database: " + ErrorText(GetLastError()));
    return 1;
  }
  SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START);
  // Saved at once because closing the manager handle may change the last error.
  DWORD openError = GetLastError();
  CloseServiceHandle(manager);
  if (service == nullptr) {
    report(name + ": " + ErrorText(openError));
    return 1;
  }
  fs::path root, dir;
  DWORD access = 0;
  scmdb::ResolveServiceHandle(service, root, dir, access);
  CloseServiceHandle(service);

  HostSignals signals;
  bool stopRequested = false;
  unsigned failures = 0;
  std::optional<std::chrono::steady_clock::time_point> lastFailure;

  for (;;) {
    pid_t child = 0;
    {
      // Held for the launch only, not while the service runs. A failed restart ends the host in
      // the same way as a failed first start.
      statefiles::FileLock lock(scmdb::LaunchLockFile(dir), true);
      Prepared p;
      DWORD rc = lock.Error() != ERROR_SUCCESS ? ERROR_SERVICE_DOES_NOT_EXIST : Prepare(root, dir, p);
      LaunchPlan plan;
      if (rc == ERROR_SUCCESS) rc = PlanFor(p, false, "", plan);
      if (rc == ERROR_SUCCESS) rc = Launch(dir, plan, child);
      if (rc != ERROR_SUCCESS) {
        report(name + ": cannot start: " + ErrorText(rc));
        return 1;
      }
    }
    report(name + ": started, pid " + std::to_string(child) + ".");

    int waitStatus = 0;
    for (;;) {
      // SIGCHLD normally ends the wait at once. The limit of 200 ms makes sure the child is
      // checked even without a signal.
      int signo = signals.Wait(std::chrono::milliseconds(200));
      // A stop is passed on once; further requests are ignored while the service is shutting down.
      // The service's dispatcher turns SIGTERM into SERVICE_CONTROL_STOP.
      if ((signo == SIGTERM || signo == SIGINT) && !stopRequested) {
        stopRequested = true;
        report(name + ": stop requested.");
        ::kill(child, SIGTERM);  // our own child, not yet reaped: the pid is still ours
      }
      pid_t done = ::waitpid(child, &waitStatus, WNOHANG);
      if (done == child) break;
    }

    auto record = scmdb::ReadStatus(dir);
    // The record must be of this very child, and it must say stopped. Otherwise the end is a
    // failure, whatever the process's exit status was.
    if (record && record->pid == child && record->status.dwCurrentState == SERVICE_STOPPED) {
      const SERVICE_STATUS& s = record->status;
      report(name + ": stopped, exit code " + std::to_string(s.dwWin32ExitCode) +
             (s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                  ? ", service exit code " + std::to_string(s.dwServiceSpecificExitCode)
                  : std::string()) +
             ".");
      scmdb::ReapIfDeleted(root, dir);
      // After a requested stop the host succeeds even if the service reported an error code.
      return (s.dwWin32ExitCode == 0 && s.dwServiceSpecificExitCode == 0) || stopRequested ? 0 : 1;
    }

    // Ended without reporting SERVICE_STOPPED: a failure of the service.
    scmdb::StatusRecord dead;
    dead.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
    dead.pid = child;
    dead.startTime = record ? record->startTime : 0;
    // Replaces the state the dead process left behind, so later readers see a stop without having
    // to check the process.
    scmdb::WriteStatus(dir, dead);
    report(name + ": the service process ended without reporting a stop (" + Describe(waitStatus) + ").");
    if (scmdb::ReapIfDeleted(root, dir) || stopRequested) return 1;

    scm::ServiceConfig config;
    // Read again after each failure, so changes to the failure actions take effect without
    // restarting the host.
    if (scmdb::ReadConfig(dir, config) != ERROR_SUCCESS) return 1;
    const auto now = std::chrono::steady_clock::now();
    // The period is in seconds and runs from one failure to the next. With 60, a failure 100
    // seconds after the last one counts as number 1 again. A period of 0 never resets the count.
    if (config.failureResetPeriod > 0 && lastFailure &&
        now - *lastFailure >= std::chrono::seconds(config.failureResetPeriod)) {
      failures = 0;
    }
    ++failures;
    lastFailure = now;
    SC_ACTION action{SC_ACTION_NONE, 0};
    if (!config.failureActions.empty()) {
      // The last action repeats for all further failures. With three actions, failure 1 takes
      // index 0, failure 3 index 2, and failure 5 gives min(5, 3) - 1, again 2. The count is at
      // least 1 here, so the subtraction cannot wrap.
      action = config.failureActions[std::min<std::size_t>(failures, config.failureActions.size()) - 1];
    }
    const std::string which = name + ": failure " + std::to_string(failures) + ": ";
    if (action.Type == SC_ACTION_NONE) {
      report(which + "no action.");
      return 1;
    }
    if (action.Type != SC_ACTION_RESTART) {
      report(which + (action.Type == SC_ACTION_REBOOT ? "reboot" : "run command") +
             " is not carried out by this host.");
      return 1;
    }
    report(which + "restart in " + std::to_string(action.Delay) + " ms.");
    // Counted from the moment the failure was noticed, so the time spent on reporting is part of
    // the delay.
    const auto restartAt = now + std::chrono::milliseconds(action.Delay);
    while (std::chrono::steady_clock::now() < restartAt) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(restartAt - std::chrono::steady_clock::now());
      // Waits in slices of at most 200 ms: 450 ms left gives about 200, 200 and 50. The lower
      // bound of 1 ms covers a deadline that passes between the loop's test and this line, which
      // would make the time zero or negative.
      int signo = signals.Wait(std::max(std::chrono::milliseconds(1), std::min(left, std::chrono::milliseconds(200))));
      if (signo == SIGTERM || signo == SIGINT) {
        report(name + ": stop requested; not restarted.");
        // No process is running at this point, so a stop request ends the host at once and counts
        // as success.
        return 0;
      }
    }
  }
}

}  // namespace scm

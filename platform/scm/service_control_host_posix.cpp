// Launching service processes: StartServiceW (detached), and the host behind
// "zolt-sc run" (foreground) and "zolt-sc start" (detached) with its failure
// actions and their events in the System log.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "platform/eventlog/eventlog.h"
#include "platform/files/statefiles.h"
#include "platform/scm/service_control.h"
#include "platform/scm/service_control_db.h"
#include "platform/text/codepage.h"
#include "platform/text/syserror.h"

// Turns a service's registration into a running process and, in host mode, stays as its parent to
// pass on stops and apply failure actions. Each launch runs Prepare, PlanFor and Launch in that
// order under the service's launch lock; Launch puts the new pid on record before the program may
// run. StartServiceW and StartServiceUnderHost then poll the status record until the service's own
// dispatcher marks it connected. StartServiceUnderHost spawns a separate host process and learns
// the result of its first launch through a pipe, while RunServiceHost is the loop such a host
// executes. The status record on disk is the state they all share.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr DWORD ERROR_BAD_EXE_FORMAT_CODE = 193;

// Serves both execve in the child and posix_spawn of the host. Two errno values get a code of
// their own before the general mapping.
DWORD Win32FromExecErrno(int error) {
  if (error == ENOEXEC) return ERROR_BAD_EXE_FORMAT_CODE;
  if (error == EISDIR) return ERROR_ACCESS_DENIED;
  return statefiles::Win32FromErrno(error);
}

// What to run and how; everything is prepared before the fork, because the
// child of a threaded process may only make async-signal-safe calls.
struct LaunchPlan {
  // Passed to execve, which does not search PATH. The child has already moved to "/" by then, so a
  // relative path would be resolved from there.
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string outputPath;  // empty: keep the standard streams
  // True forks twice, so the service is not the caller's child and is never reaped here. False
  // leaves a direct child that the caller must wait for.
  bool detach = false;
};

// Copies this process's environment without the variables set here, so that a service which starts
// another one does not pass on its own identity. ZOLT_SCM_ARGS is dropped even when startArgs is
// empty; otherwise the new service would receive the arguments of an earlier start.
std::vector<std::string> ServiceEnvironment(const fs::path& root, const WString& name, bool keepNotifySocket,
                                            const std::string& startArgs) {
  static const char* const replaced[] = {"ZOLT_SCM_SERVICE=", "ZOLT_PLATFORM_ROOT=", "ZOLT_SCM_ARGS="};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    // rfind with position 0 is a starts-with test. The "=" in each prefix keeps longer variable
    // names from matching.
    bool skip = !keepNotifySocket && entry.rfind("NOTIFY_SOCKET=", 0) == 0;
    for (const char* prefix : replaced) skip = skip || entry.rfind(prefix, 0) == 0;
    if (!skip) env.push_back(std::move(entry));
  }
  env.push_back("ZOLT_SCM_SERVICE=" + statefiles::ToUtf8(name));
  env.push_back("ZOLT_PLATFORM_ROOT=" + root.string());
  if (!startArgs.empty()) env.push_back("ZOLT_SCM_ARGS=" + startArgs);
  return env;
}

// Continues after short writes and EINTR and gives up silently on any other error; the reader
// notices through a false ReadAll. It is also called between fork and exec, so it must stay free
// of allocation and locks.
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

// True only when all bytes arrived. End of file gives false, which Launch relies on to recognise a
// successful exec; the buffer may then be partly filled.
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

// Owns both ends of a pipe. They are close-on-exec, so a started program does not inherit them. An
// end is set to -1 once closed, which lets callers close early and the destructor run afterwards
// without closing a reused descriptor.
class Pipe {
 public:
  Pipe() {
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
  // Launch sends this byte only after the SERVICE_START_PENDING record is written. Without the
  // wait the program could publish its own status first and have it overwritten by that older one.
  if (::read(goFd, &go, 1) != 1) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // exec resets caught signals by itself but keeps ignored ones ignored, hence the explicit reset.
  // The calls for SIGKILL and SIGSTOP fail, which does no harm.
  for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &dfl, nullptr);
  // The signal mask survives fork and exec. A service launched by the host would otherwise begin
  // with the signals blocked by HostSignals.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int in = ::open("/dev/null", O_RDONLY);
  if (in >= 0) {
    ::dup2(in, 0);
    // If descriptor 0 was closed before, open returns 0 itself, and closing it would leave the
    // service without standard input.
    if (in != 0) ::close(in);
  }
  if (!plan.outputPath.empty()) {
    // Each launch empties the log. Standard output and error then share this one open file, and
    // O_APPEND puts every write at its end.
    int out = ::open(plan.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0640);
    if (out < 0) out = ::open("/dev/null", O_WRONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      // A value of 1 or 2 is itself one of the standard streams and has to stay open.
      if (out > 2) ::close(out);
    }
  }
  if (::chdir("/") != 0) {
    // "/" always exists; nothing sensible to do otherwise.
  }
  // Descriptors the launching process left open do not belong to the service.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.program.c_str(), argv, envp);
  // Reached only when execve failed. errFd was marked close-on-exec rather than closed, so it
  // still works here, whereas a successful exec closes it and the parent reads end of file.
  int error = errno;
  WriteAll(errFd, &error, sizeof error);
  ::_exit(127);
}

// Starts the process, records it as SERVICE_START_PENDING before it can run
// anything, and reports a failed exec. On success pid is the service process.
DWORD Launch(const fs::path& dir, const LaunchPlan& plan, pid_t& pid) {
  // These arrays hold pointers into the plan's strings, so the plan must stay unchanged until the
  // child has its copy from fork. Both need the closing null pointer that execve looks for.
  std::vector<char*> argv;
  for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // go releases the waiting child, err brings back the errno of a failed fork or exec, and pidPipe
  // brings back the pid of a detached service, which only the intermediate process learns from its
  // fork.
  Pipe go, err, pidPipe;
  if (!go.Ok() || !err.Ok() || !pidPipe.Ok()) return statefiles::Win32FromErrno(errno);
  const pid_t parent = ::getpid();
  pid_t first = ::fork();
  if (first < 0) return statefiles::Win32FromErrno(errno);
  if (first == 0) {
    if (plan.detach) {
      ::setsid();
      // The intermediate process leads the new session and exits at once. The service is thus not
      // a session leader and cannot acquire a controlling terminal by accident, and it is adopted
      // by another process that reaps it.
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
      // The death signal covers only a parent that dies after the prctl call. One that died
      // earlier shows up as a different parent pid, so the child gives up here.
      if (::getppid() != parent) ::_exit(127);
    }
    ExecService(plan, argv.data(), envp.data(), go.Read(), err.Write());
  }
  go.CloseRead();
  // The parent must drop its own write ends, or the reads from err and pidPipe below would never
  // see end of file.
  err.CloseWrite();
  pidPipe.CloseWrite();

  pid_t child = first;
  if (plan.detach) {
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    // No pid means the second fork failed, and its errno waits in err. If that is missing too, the
    // failure is reported as a lack of memory.
    if (!ReadAll(pidPipe.Read(), &child, sizeof child)) {
      int error = 0;
      return ReadAll(err.Read(), &error, sizeof error) ? statefiles::Win32FromErrno(error) : ERROR_NOT_ENOUGH_MEMORY;
    }
  }

  scmdb::StatusRecord record;
  record.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  record.pid = child;
  // Read while the child is still held back. Pid and start time together identify the process, so
  // a later process that gets the same pid is not mistaken for the service; exec does not change
  // the start time.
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
  // Blocks until the exec is decided: an errno means it failed, end of file means it happened. A
  // child killed before its exec also gives end of file, which the callers find out by
  // WaitForDispatcher or waitpid.
  if (ReadAll(err.Read(), &error, sizeof error)) {
    if (!plan.detach) ::waitpid(child, nullptr, 0);
    // Replaces the pending record, so that a later query shows why the program could not be
    // executed.
    record.status.dwCurrentState = SERVICE_STOPPED;
    record.status.dwWin32ExitCode = Win32FromExecErrno(error);
    scmdb::WriteStatus(dir, record);
    return Win32FromExecErrno(error);
  }
  pid = child;
  return ERROR_SUCCESS;
}

// Filled by Prepare and read by PlanFor. The config is usable only when Prepare returned
// ERROR_SUCCESS.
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
  // A missing record or one whose process has died counts as stopped, so a crash does not block
  // the next start. The answer holds only while the launch lock is held, until Launch has written
  // its own record.
  if (scmdb::EffectiveStatus(scmdb::ReadStatus(dir)).dwCurrentState != SERVICE_STOPPED) {
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  return ERROR_SUCCESS;
}

// detach: a process of its own session (StartServiceW); toOutputLog: standard
// output and error to output.log, and no NOTIFY_SOCKET (not under systemd).
DWORD PlanFor(const Prepared& p, bool detach, bool toOutputLog, const std::string& startArgs, LaunchPlan& plan) {
  // The first word is both the program and argv[0]: the words p and q give program p with
  // arguments p, q. Start arguments do not appear here; they travel in ZOLT_SCM_ARGS and reach
  // ServiceMain through the dispatcher. args is appended to, so the plan must be a fresh one.
  std::vector<WString> words = scm::SplitBinaryPath(p.config.binaryPath);
  if (words.empty()) return ERROR_FILE_NOT_FOUND;
  plan.program = statefiles::ToUtf8(words[0]);
  for (const auto& w : words) plan.args.push_back(statefiles::ToUtf8(w));
  // A service that keeps the caller's output also keeps NOTIFY_SOCKET, so its dispatcher can
  // report to systemd directly.
  plan.env = ServiceEnvironment(p.root, p.config.name, !toOutputLog, startArgs);
  plan.detach = detach;
  if (toOutputLog) plan.outputPath = (p.dir / "output.log").string();
  return ERROR_SUCCESS;
}

// Waits until the launched process has reached its dispatcher, as a start on
// Windows has worked then. 0, ERROR_PROCESS_ABORTED when it ended before, or
// ERROR_SERVICE_REQUEST_TIMEOUT after 30 s.
DWORD WaitForDispatcher(const fs::path& dir, pid_t pid) {
  // Taken once at the beginning, so that a different process which gets this pid during the wait
  // does not pass for the service.
  const std::uint64_t startTime = scmdb::ProcessStartTime(pid).value_or(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto record = scmdb::ReadStatus(dir);
    // Tested before liveness: a service that connected and ended quickly still counts as started.
    // The pid comparison skips a record left by an earlier run.
    if (record && record->pid == pid && record->connected) return ERROR_SUCCESS;
    scmdb::StatusRecord self;
    self.pid = pid;
    self.startTime = startTime;
    if (!scmdb::ProcessAlive(self)) return ERROR_PROCESS_ABORTED;
    // The process is not ended on a timeout; it goes on running and may still connect later.
    if (std::chrono::steady_clock::now() >= deadline) return ERROR_SERVICE_REQUEST_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Drops the line end of the system's message and appends the number. A code without a text, say
// 1234, gives "error 1234".
std::string ErrorText(DWORD code) {
  std::string text = statefiles::ToUtf8(FormatSystemMessageW(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return text + " (" + std::to_string(code) + ")";
}

}  // namespace

// Starts the service detached, with its output in output.log, and leaves nobody to restart it. The
// launch lock is released before the wait for the dispatcher, because the pending record already
// makes a second start fail with ERROR_SERVICE_ALREADY_RUNNING. A failure during that wait does
// not end the process.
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
    // The dispatcher splits at the same character. The arguments a, b and c become one string with
    // two separators, and ServiceMain gets four entries, the service's name first.
    if (i > 0) startArgs += '\x1f';
    startArgs += statefiles::ToUtf8(args[i]);
  }

  pid_t pid = 0;
  {
    // One launch at a time, so that two starts cannot both find it stopped.
    statefiles::FileLock lock(scmdb::LaunchLockFile(dir), true);
    Prepared p;
    // The lock file's path is derived from the service's directory, so a lock that cannot be taken
    // is reported as a service that does not exist.
    DWORD rc = lock.Error() != ERROR_SUCCESS ? ERROR_SERVICE_DOES_NOT_EXIST : Prepare(root, dir, p);
    LaunchPlan plan;
    if (rc == ERROR_SUCCESS) rc = PlanFor(p, true, true, startArgs, plan);
    if (rc == ERROR_SUCCESS) rc = Launch(dir, plan, pid);
    if (rc != ERROR_SUCCESS) {
      SetLastError(rc);
      return FALSE;
    }
  }

  // As on Windows, the start has worked once the process reached its dispatcher.
  if (DWORD rc = WaitForDispatcher(dir, pid); rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace scm {

namespace {

// The host's own signals, blocked for its lifetime and taken by sigtimedwait.
class HostSignals {
 public:
  // sigtimedwait takes pending signals, so they must be blocked before the first child starts.
  // With SIGCHLD in the set, the end of a child also cuts a wait short.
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
    // Split into seconds and nanoseconds: 1500 ms gives 1 s and 500,000,000 ns.
    timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000000)};
    int signo = ::sigtimedwait(&set_, nullptr, &ts);
    // An interrupted wait gives 0 just like an expired one, so callers loop on their own condition
    // instead of counting waits.
    return signo < 0 ? 0 : signo;
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

// Gives "exit status 3" or "signal SIGKILL". sigabbrev_np returns the name without "SIG", or null
// for a signal it has no name for, in which case the number is shown.
std::string Describe(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const char* name = ::sigabbrev_np(WTERMSIG(waitStatus));
    return std::string("signal ") + (name ? std::string("SIG") + name : std::to_string(WTERMSIG(waitStatus)));
  }
  return "status " + std::to_string(waitStatus);
}

}  // namespace

namespace {

// What the first launch of a host came to, for StartServiceUnderHost.
struct ReadyMessage {
  // Written and read as raw bytes by two processes, so host and starter must agree on this layout.
  // The pid means something only when error is ERROR_SUCCESS.
  std::uint32_t error;
  std::int32_t pid;
};

// Sends the outcome of the first launch once, then closes the descriptor.
class ReadyChannel {
 public:
  explicit ReadyChannel(int fd) : fd_(fd) {}
  // Covers every return that sent nothing, so that a waiting starter gets an answer. After an
  // earlier Send this does nothing.
  ~ReadyChannel() { Send(ERROR_PROCESS_ABORTED, 0); }
  ReadyChannel(const ReadyChannel&) = delete;
  ReadyChannel& operator=(const ReadyChannel&) = delete;
  void Send(DWORD error, pid_t pid) {
    // Negative when nobody waits or the outcome was already sent. The host loop can therefore call
    // Send after each restart without effect.
    if (fd_ < 0) return;
    ReadyMessage message{error, pid};
    WriteAll(fd_, &message, sizeof message);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The record of a detached host ("PID STARTTIME"), there while it runs.
fs::path HostRecordPath(const fs::path& dir) { return dir / "host"; }

// Writes the record on construction and removes it on destruction. For a foreground host the path
// stays empty and neither happens. A killed host leaves its file behind, which is why the start
// time is stored beside the pid.
class HostRecord {
 public:
  HostRecord(const fs::path& dir, bool active) : path_(active ? HostRecordPath(dir) : fs::path()) {
    if (path_.empty()) return;
    const pid_t self = ::getpid();
    const std::string text =
        std::to_string(self) + " " + std::to_string(scmdb::ProcessStartTime(self).value_or(0)) + "\n";
    statefiles::WriteFileAtomic(path_, text, false);
  }
  ~HostRecord() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  HostRecord(const HostRecord&) = delete;
  HostRecord& operator=(const HostRecord&) = delete;

 private:
  fs::path path_;
};

const char* ActionEnglish(SC_ACTION_TYPE type) {
  switch (type) {
    case SC_ACTION_RESTART:
      return "Restart the service";
    case SC_ACTION_REBOOT:
      return "Reboot the machine";
    case SC_ACTION_RUN_COMMAND:
      return "Run the configured recovery program";
    default:
      return "No action";
  }
}

const char* ActionJapanese(SC_ACTION_TYPE type) {
  switch (type) {
    case SC_ACTION_RESTART:
      return "サービスを再起動する";
    case SC_ACTION_REBOOT:
      return "コンピューターを再起動する";
    case SC_ACTION_RUN_COMMAND:
      return "構成された回復プログラムを実行する";
    default:
      return "操作なし";
  }
}

// Records an unexpected end in the System log, as the service control manager
// does; a failure to write is reported and changes nothing else.
void RecordCrash(const std::string& name, unsigned failures, const SC_ACTION& action,
                 const std::function<void(const std::string&)>& report) {
  const bool follows = action.Type != SC_ACTION_NONE;
  // The order is a contract with FormatEventMessage: name, failure count, then, only when an
  // action follows, delay in milliseconds, type number and English text. The event id chosen below
  // tells the reader which of the two forms it has.
  std::vector<WString> strings = {statefiles::FromUtf8(name), statefiles::FromUtf8(std::to_string(failures))};
  if (follows) {
    strings.push_back(statefiles::FromUtf8(std::to_string(action.Delay)));
    strings.push_back(statefiles::FromUtf8(std::to_string(static_cast<DWORD>(action.Type))));
    strings.push_back(statefiles::FromUtf8(ActionEnglish(action.Type)));
  }
  // Collected only once strings is complete, since a growing vector moves its elements and would
  // invalidate the pointers of short texts.
  std::vector<const WCHAR*> pointers;
  pointers.reserve(strings.size());
  for (const auto& text : strings) pointers.push_back(text.c_str());
  const WString source = statefiles::FromUtf8(eventlog::SCM_SOURCE);
  HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  if (log == nullptr) {
    report(name + ": cannot open the System log: " + ErrorText(GetLastError()));
    return;
  }
  if (!ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, follows ? EVENT_SERVICE_CRASH : EVENT_SERVICE_CRASH_NO_ACTION, nullptr,
                    static_cast<WORD>(pointers.size()), 0, pointers.data(), nullptr)) {
    report(name + ": cannot write to the System log: " + ErrorText(GetLastError()));
  }
  DeregisterEventSource(log);
}

}  // namespace

// Rebuilds the sentence from the strings stored by RecordCrash, in the language of whoever reads
// it. An unknown event id or too few strings gives an empty result.
std::string FormatEventMessage(DWORD eventId, const std::vector<std::string>& strings) {
  const bool japanese = IsJapaneseUserInterface();
  if (eventId == EVENT_SERVICE_CRASH_NO_ACTION && strings.size() >= 2) {
    return japanese
               ? strings[0] + " サービスは予期せず終了しました。これで " + strings[1] + " 回目です。"
               : "The " + strings[0] + " service terminated unexpectedly. It has done this " + strings[1] + " time(s).";
  }
  if (eventId != EVENT_SERVICE_CRASH || strings.size() < 5) return {};
  // The action in the reader's language from its type; the English text the
  // writer stored stands for a type this table does not know.
  std::string action = strings[4];
  unsigned long type = 0;
  // At most three digits are accepted, so stoul can neither throw nor overflow. An empty string,
  // "12a" or "1000" leaves the stored English text in place, as does a number above the last type
  // in the table.
  bool known = !strings[3].empty() && strings[3].size() < 4;
  for (char c : strings[3]) known = known && c >= '0' && c <= '9';
  if (known) type = std::stoul(strings[3]);
  if (known && type <= SC_ACTION_RUN_COMMAND) {
    const auto t = static_cast<SC_ACTION_TYPE>(type);
    action = japanese ? ActionJapanese(t) : ActionEnglish(t);
  }
  if (japanese) {
    return strings[0] + " サービスは予期せず終了しました。これで " + strings[1] + " 回目です。次の修正操作を " +
           strings[2] + " ミリ秒後に実行します: " + action + "。";
  }
  return "The " + strings[0] + " service terminated unexpectedly. It has done this " + strings[1] +
         " time(s). The following corrective action will be taken in " + strings[2] + " milliseconds: " + action + ".";
}

// Only builds the path; the file need not exist. StartServiceUnderHost sends a host's output to
// host.log and empties it at each start. A null name is treated as an empty one.
std::string HostLogPath(LPCWSTR serviceName) {
  return (scmdb::ServiceDir(fs::absolute(statefiles::Root()), serviceName ? WString(serviceName) : WString()) /
          "host.log")
      .string();
}

// Returns 0 without a readable record, and also when the recorded process is gone or its pid now
// belongs to another process, which the start time reveals.
DWORD HostProcessId(LPCWSTR serviceName) {
  const fs::path dir =
      scmdb::ServiceDir(fs::absolute(statefiles::Root()), serviceName ? WString(serviceName) : WString());
  std::string text;
  if (statefiles::ReadWholeFile(HostRecordPath(dir), text) != ERROR_SUCCESS) return 0;
  scmdb::StatusRecord record;
  unsigned long long pid = 0, start = 0;
  // The upper bound keeps the cast to pid_t positive. It also refuses a text such as "-1", which
  // %llu turns into a huge number.
  if (std::sscanf(text.c_str(), "%llu %llu", &pid, &start) != 2 || pid == 0 || pid > 0x7FFFFFFF) return 0;
  record.pid = static_cast<pid_t>(pid);
  record.startTime = start;
  return scmdb::ProcessAlive(record) ? static_cast<DWORD>(pid) : 0;
}

// hostArgv is the full command of a program that ends up in RunServiceHost; its first entry is
// used as a path, without a PATH search. On success pid is the service's process, not the host's.
// It is also set when the launch worked but the wait for the dispatcher failed, and the host keeps
// running then.
DWORD StartServiceUnderHost(LPCWSTR serviceName, const std::vector<std::string>& hostArgv, DWORD& pid) {
  pid = 0;
  if (hostArgv.empty()) return ERROR_INVALID_PARAMETER;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return GetLastError();
  SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_START | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  // Saved before the handle is closed, because that call may set the last error itself.
  const DWORD openError = GetLastError();
  CloseServiceHandle(manager);
  if (service == nullptr) return openError;
  fs::path root, dir;
  DWORD access = 0;
  // Has to come before the service handle is closed, as it accepts only an open one.
  scmdb::ResolveServiceHandle(service, root, dir, access);
  CloseServiceHandle(service);
  {
    // What the host would refuse, refused here with the same code, so that
    // no host is left behind for a start that cannot work.
    statefiles::FileLock lock(scmdb::LaunchLockFile(dir), true);
    // The lock ends with this block. Held any longer, it would block the host's own launch while
    // this call waits for the host's message. The host repeats the check, so a change in between
    // is still caught.
    Prepared p;
    if (DWORD rc = lock.Error() != ERROR_SUCCESS ? ERROR_SERVICE_DOES_NOT_EXIST : Prepare(root, dir, p);
        rc != ERROR_SUCCESS) {
      return rc;
    }
  }

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return statefiles::Win32FromErrno(errno);
  constexpr int HOST_READY_FD = 3;
  const std::string logPath = (dir / "host.log").string();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    // The host is nobody's systemd service, and its descriptor is its own.
    if (entry.rfind("NOTIFY_SOCKET=", 0) == 0 || entry.rfind(std::string(HOST_READY_FD_VARIABLE) + "=", 0) == 0 ||
        entry.rfind("ZOLT_PLATFORM_ROOT=", 0) == 0) {
      continue;
    }
    env.push_back(std::move(entry));
  }
  env.push_back(std::string(HOST_READY_FD_VARIABLE) + "=" + std::to_string(HOST_READY_FD));
  // Makes the host open the same database as this call, whatever value was inherited.
  env.push_back("ZOLT_PLATFORM_ROOT=" + root.string());
  std::vector<char*> argv, envp;
  for (const auto& a : hostArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The actions run in the order they are added: descriptor 1 must be the log before it is copied
  // to 2.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0640);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, ready[1], HOST_READY_FD);  // clears close-on-exec
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Each attribute takes effect only with its flag. The new session keeps the host apart from the
  // caller's terminal, and the cleared mask and default handlers undo what it would inherit.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t host = 0;
  const int spawnError = ::posix_spawn(&host, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(ready[1]);
  if (spawnError != 0) {
    ::close(ready[0]);
    return Win32FromExecErrno(spawnError);
  }
  ReadyMessage message{ERROR_PROCESS_ABORTED, 0};
  // Returns when the host has reported or ended. The write end was closed above, so a host that
  // dies silently gives end of file instead of an endless wait.
  const bool told = ReadAll(ready[0], &message, sizeof message);
  ::close(ready[0]);
  if (!told) {
    // The host ended before it could tell: reap it, it is ours.
    ::waitpid(host, nullptr, 0);
    return ERROR_PROCESS_ABORTED;
  }
  if (message.error != ERROR_SUCCESS) {
    ::waitpid(host, nullptr, 0);
    return message.error;
  }
  pid = static_cast<DWORD>(message.pid);
  // The host is not reaped here, because it goes on running as the service's parent.
  return WaitForDispatcher(dir, static_cast<pid_t>(message.pid));
}

// Returns 0 for a stop reported without an error code, for any reported stop that was requested,
// and when a pending restart is dropped. It returns 1 for a failed launch, a stop with an error
// code, or an unreported end that is not followed by a restart.
int RunServiceHost(LPCWSTR serviceName, const std::function<void(const std::string&)>& report,
                   const HostOptions& options) {
  ReadyChannel ready(options.readyFd);
  const std::string name = statefiles::ToUtf8(serviceName ? WString(serviceName) : WString());
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    const DWORD error = GetLastError();
    report(name + ": cannot open the service database: " + ErrorText(error));
    ready.Send(error, 0);
    return 1;
  }
  SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START);
  DWORD openError = GetLastError();
  CloseServiceHandle(manager);
  if (service == nullptr) {
    report(name + ": " + ErrorText(openError));
    ready.Send(openError, 0);
    return 1;
  }
  fs::path root, dir;
  DWORD access = 0;
  scmdb::ResolveServiceHandle(service, root, dir, access);
  CloseServiceHandle(service);

  // Before the first launch, so that neither a stop request nor the end of a quick child is lost.
  HostSignals signals;
  HostRecord hostRecord(dir, options.detached);
  bool stopRequested = false;
  // Counts over the restarts made by this host and is gone when the host ends.
  unsigned failures = 0;
  std::optional<std::chrono::steady_clock::time_point> lastFailure;

  for (;;) {
    pid_t child = 0;
    {
      statefiles::FileLock lock(scmdb::LaunchLockFile(dir), true);
      Prepared p;
      DWORD rc = lock.Error() != ERROR_SUCCESS ? ERROR_SERVICE_DOES_NOT_EXIST : Prepare(root, dir, p);
      LaunchPlan plan;
      // The service stays a direct child even when the host is detached, since the host must reap
      // it to learn how it ended. Restarts pass no start arguments.
      if (rc == ERROR_SUCCESS) rc = PlanFor(p, false, options.detached, "", plan);
      if (rc == ERROR_SUCCESS) rc = Launch(dir, plan, child);
      if (rc != ERROR_SUCCESS) {
        report(name + ": cannot start: " + ErrorText(rc));
        ready.Send(rc, 0);
        return 1;
      }
    }
    report(name + ": started, pid " + std::to_string(child) + ".");
    ready.Send(ERROR_SUCCESS, child);

    int waitStatus = 0;
    for (;;) {
      // SIGCHLD normally ends the wait at once. The 200 ms limit lets waitpid notice the end even
      // if that signal was used up elsewhere.
      int signo = signals.Wait(std::chrono::milliseconds(200));
      if ((signo == SIGTERM || signo == SIGINT) && !stopRequested) {
        stopRequested = true;
        report(name + ": stop requested.");
        ::kill(child, SIGTERM);  // our own child, not yet reaped: the pid is still ours
      }
      pid_t done = ::waitpid(child, &waitStatus, WNOHANG);
      if (done == child) break;
    }

    // Read after the child was reaped, so its last status is already on disk. The pid check keeps
    // a record of some other process from being taken for this child's.
    auto record = scmdb::ReadStatus(dir);
    if (record && record->pid == child && record->status.dwCurrentState == SERVICE_STOPPED) {
      const SERVICE_STATUS& s = record->status;
      report(name + ": stopped, exit code " + std::to_string(s.dwWin32ExitCode) +
             (s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                  ? ", service exit code " + std::to_string(s.dwServiceSpecificExitCode)
                  : std::string()) +
             ".");
      scmdb::ReapIfDeleted(root, dir);
      // Exit code 5 gives 1, but 0 if a stop had been requested. A reported stop never leads to a
      // restart, whatever its code.
      return (s.dwWin32ExitCode == 0 && s.dwServiceSpecificExitCode == 0) || stopRequested ? 0 : 1;
    }

    // Ended without reporting SERVICE_STOPPED: a failure of the service.
    scmdb::StatusRecord dead;
    dead.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
    // The pid is kept on purpose: the restart delay below takes any other pid in the record as a
    // start by other means.
    dead.pid = child;
    dead.startTime = record ? record->startTime : 0;
    scmdb::WriteStatus(dir, dead);
    report(name + ": the service process ended without reporting a stop (" + Describe(waitStatus) + ").");
    if (scmdb::ReapIfDeleted(root, dir) || stopRequested) return 1;

    // Read again at each failure, so changed recovery settings apply without a new host.
    scm::ServiceConfig config;
    if (scmdb::ReadConfig(dir, config) != ERROR_SUCCESS) return 1;
    const auto now = std::chrono::steady_clock::now();
    // Compares this failure with the one before it. With a period of 60 s, failures at 0, 30 and
    // 100 s count as 1, 2 and 1 again. A period of 0 never resets the count.
    if (config.failureResetPeriod > 0 && lastFailure &&
        now - *lastFailure >= std::chrono::seconds(config.failureResetPeriod)) {
      failures = 0;
    }
    ++failures;
    lastFailure = now;
    SC_ACTION action{SC_ACTION_NONE, 0};
    if (!config.failureActions.empty()) {
      // The last action repeats. With two actions, failures 1, 2 and 3 use entries 0, 1 and 1. The
      // count is at least 1 here, so the index cannot fall below zero.
      action = config.failureActions[std::min<std::size_t>(failures, config.failureActions.size()) - 1];
    }
    RecordCrash(name, failures, action, report);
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
    // Measured from the moment the failure was counted, so writing the event is part of the delay.
    // With a delay of 0 the loop is skipped and Prepare alone refuses a service already started
    // elsewhere.
    const auto restartAt = now + std::chrono::milliseconds(action.Delay);
    while (std::chrono::steady_clock::now() < restartAt) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(restartAt - std::chrono::steady_clock::now());
      // A delay of 450 ms is waited in slices of about 200, 200 and 50, with the record checked
      // after each. The lower bound covers a remainder that has reached zero or gone negative
      // since the loop's test.
      int signo = signals.Wait(std::max(std::chrono::milliseconds(1), std::min(left, std::chrono::milliseconds(200))));
      if (signo == SIGTERM || signo == SIGINT) {
        report(name + ": stop requested; not restarted.");
        return 0;
      }
      // Started by other means within the delay (an administrator's start,
      // and maybe a stop after it): that start took the restart's place, as
      // the Windows service manager drops a pending restart once the
      // service is started; a stop after it must not be undone.
      if (const auto now = scmdb::ReadStatus(dir); !now || now->pid != child) {
        report(name + ": started by other means; the restart that was due is cancelled.");
        return 0;
      }
    }
  }
}

}  // namespace scm

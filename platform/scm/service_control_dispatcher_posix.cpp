// The service control manager's service side: the dispatcher, the control
// handler registration and the status publication (also to systemd).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/statefiles.h"
#include "platform/scm/service_control.h"
#include "platform/scm/service_control_db.h"

namespace fs = std::filesystem;

namespace {

// What the signal handler and the service's threads tell the dispatcher's
// thread through its pipe: a control, or "look again at the status".
struct Message {
  int kind;  // KIND_*
  // The control code for KIND_CONTROL; not used for KIND_WAKE.
  int value;
};
constexpr int KIND_WAKE = 0;
constexpr int KIND_CONTROL = 1;

// The pipe outlives the dispatcher: a late signal must never write to a
// descriptor that has been reused.
int wakePipe[2] = {-1, -1};

// Runs in signal context, so it only builds a message on the stack and calls write, which is
// async-signal-safe. SIGTERM and SIGINT become SERVICE_CONTROL_STOP; the control signal carries
// its control code as the queued value.
void SignalHandler(int signo, siginfo_t* info, void*) {
  // The interrupted code may be about to look at errno, so every way out puts it back.
  int saved = errno;
  Message m{KIND_CONTROL, static_cast<int>(SERVICE_CONTROL_STOP)};
  if (signo == scmdb::ControlSignal()) {
    // Only sigqueue delivers a value. The same signal sent by a plain kill has none, so it is
    // ignored.
    if (info == nullptr || info->si_code != SI_QUEUE) {
      errno = saved;
      return;
    }
    m.value = info->si_value.sival_int;
  }
  if (wakePipe[1] >= 0) {
    // A message is far smaller than PIPE_BUF, so it is written whole or not at all and never mixes
    // with one from another thread. The pipe is non-blocking: when full, the write fails instead
    // of hanging the interrupted thread.
    ssize_t n = ::write(wakePipe[1], &m, sizeof m);
    (void)n;
  }
  errno = saved;
}

// Gets the dispatcher's thread out of poll so that it looks again at the shared flags. The message
// itself says nothing about what changed.
void Wake() {
  Message m{KIND_WAKE, 0};
  if (wakePipe[1] >= 0) {
    ssize_t n = ::write(wakePipe[1], &m, sizeof m);
    (void)n;
  }
}

// sd_notify without libsystemd: one datagram to $NOTIFY_SOCKET.
class SystemdNotifier {
 public:
  void Open() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    // Accepts a file path or, with a leading '@', an abstract name. Without a usable address fd_
    // stays -1 and Send does nothing, so the service also runs without systemd.
    if (path == nullptr || (*path != '/' && *path != '@') || std::strlen(path) >= sizeof(addr_.sun_path)) return;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    std::size_t len = std::strlen(path);
    std::memcpy(addr_.sun_path, path, len);
    if (path[0] == '@') addr_.sun_path[0] = '\0';  // abstract namespace
    // The length covers just the bytes of the name. An abstract name ends where this length says,
    // so counting the zero padding would name a different socket.
    addrLen_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  }
  void Send(const std::string& message) const {
    if (fd_ < 0) return;
    ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
  }
  ~SystemdNotifier() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t addrLen_ = 0;
};

// Turns a status into systemd's newline-separated assignments. Each pending state shares the
// progress text with checkpoint and wait hint.
std::string NotifyMessage(const SERVICE_STATUS& s) {
  auto progress = [&](const char* what) {
    std::string m = std::string("STATUS=") + what + " (checkpoint " + std::to_string(s.dwCheckPoint) + ", wait hint " +
                    std::to_string(s.dwWaitHint) + " ms)\n";
    // The hint is in milliseconds and systemd expects microseconds: 3000 becomes 3000000. The
    // product is taken in 64 bits because a hint above about 4.29 million ms would overflow a
    // DWORD.
    if (s.dwWaitHint > 0) m += "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{s.dwWaitHint} * 1000) + "\n";
    return m;
  };
  switch (s.dwCurrentState) {
    case SERVICE_START_PENDING:
      return progress("Starting");
    case SERVICE_RUNNING:
      // READY=1 tells systemd that the start is complete, so it is sent with SERVICE_RUNNING and
      // not while the start is pending.
      return "READY=1\nSTATUS=Running\n";
    case SERVICE_STOP_PENDING:
      return "STOPPING=1\n" + progress("Stopping");
    case SERVICE_PAUSE_PENDING:
      return progress("Pausing");
    case SERVICE_PAUSED:
      return "STATUS=Paused\n";
    case SERVICE_CONTINUE_PENDING:
      return progress("Resuming");
    case SERVICE_STOPPED:
      if (s.dwWin32ExitCode == 0) return "STATUS=Stopped\n";
      // With this code the real reason is in the service's own exit code, so that number is shown
      // instead.
      if (s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
        return "STATUS=Stopped (service exit code " + std::to_string(s.dwServiceSpecificExitCode) + ")\n";
      }
      return "STATUS=Stopped (exit code " + std::to_string(s.dwWin32ExitCode) + ")\n";
    default:
      return "";
  }
}

// A fixed token, not an address to follow. Register hands it out and Publish only compares it.
SERVICE_STATUS_HANDLE const STATUS_HANDLE = reinterpret_cast<SERVICE_STATUS_HANDLE>(std::uintptr_t{0x5C5C});

class Dispatcher {
 public:
  BOOL Run(const SERVICE_TABLE_ENTRYW* table);
  SERVICE_STATUS_HANDLE Register(LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handlerEx, LPVOID context);
  BOOL Publish(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

 private:
  // The steps of Run: take the process as the service and publish it as
  // starting; start ServiceMain on its thread; hand controls to the handler
  // until the service has stopped; wait for ServiceMain to leave.
  DWORD Begin(const fs::path& dir);
  std::thread StartMain(const scm::ServiceConfig& config, LPSERVICE_MAIN_FUNCTIONW serviceMain);
  void DeliverControls();
  void Finish(std::thread& mainThread);
  bool Deliverable(DWORD control, bool& drop);
  void Deliver(DWORD control);
  DWORD PublishLocked();

  std::mutex mutex_;
  // True while Run is in charge; Register and Publish refuse calls outside that time.
  bool active_ = false;
  fs::path dir_;
  LPHANDLER_FUNCTION handler_ = nullptr;
  LPHANDLER_FUNCTION_EX handlerEx_ = nullptr;
  LPVOID context_ = nullptr;
  bool registered_ = false;
  // The master copy of the status file. Publish replaces only its status part, so the process id,
  // start time and control count survive each report.
  scmdb::StatusRecord record_;
  // Set with the first SERVICE_STOPPED and final for this run: it ends Run's loop and blocks later
  // reports.
  bool stopped_ = false;
  // ServiceMain has returned. A service with a registered handler may still be running then.
  bool mainEnded_ = false;
  std::condition_variable mainEndedChanged_;
  SystemdNotifier notifier_;
};

Dispatcher& TheDispatcher() {
  static Dispatcher dispatcher;
  return dispatcher;
}

DWORD Dispatcher::PublishLocked() {
  // systemd is told even if the file could not be written; the caller gets the file's error.
  DWORD rc = scmdb::WriteStatus(dir_, record_);
  notifier_.Send(NotifyMessage(record_.status));
  return rc;
}

BOOL Dispatcher::Run(const SERVICE_TABLE_ENTRYW* table) {
  const char* serviceEnv = std::getenv("ZOLT_SCM_SERVICE");
  if (serviceEnv == nullptr || *serviceEnv == '\0') {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const fs::path root = fs::absolute(statefiles::Root());
  const fs::path dir = scmdb::ServiceDir(root, statefiles::FromUtf8(serviceEnv));
  scm::ServiceConfig config;
  if (scmdb::ReadConfig(dir, config) != ERROR_SUCCESS) {
    // Not a service this machine's manager knows: as if run from a console.
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  const DWORD rc = Begin(dir);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  std::thread mainThread = StartMain(config, table[0].lpServiceProc);
  DeliverControls();
  Finish(mainThread);
  scmdb::ReapIfDeleted(root, dir);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD Dispatcher::Begin(const fs::path& dir) {
  auto ownStart = scmdb::ProcessStartTime(::getpid());
  std::lock_guard lock(mutex_);
  if (active_) return ERROR_SERVICE_ALREADY_RUNNING;
  if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return statefiles::Win32FromErrno(errno);
  active_ = true;
  dir_ = dir;
  handler_ = nullptr;
  handlerEx_ = nullptr;
  registered_ = false;
  stopped_ = false;
  mainEnded_ = false;
  auto previous = scmdb::ReadStatus(dir);
  record_ = {};
  record_.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  record_.pid = ::getpid();
  record_.startTime = ownStart.value_or(0);
  record_.controlSeq = previous && previous->pid == record_.pid ? previous->controlSeq : 0;
  record_.connected = true;
  notifier_.Open();
  // Signals become controls from before the manager can see the process as
  // its service; until the handler is registered they wait in the pipe.
  struct sigaction action {};
  action.sa_sigaction = SignalHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int signo : {SIGTERM, SIGINT, scmdb::ControlSignal()}) {
    ::sigaction(signo, &action, nullptr);
    sigaddset(&wanted, signo);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &wanted, nullptr);
  const DWORD rc = scmdb::WriteStatus(dir_, record_);
  if (rc != ERROR_SUCCESS) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int signo : {SIGTERM, SIGINT, scmdb::ControlSignal()}) ::sigaction(signo, &dfl, nullptr);
    active_ = false;
  }
  return rc;
}

std::thread Dispatcher::StartMain(const scm::ServiceConfig& config, LPSERVICE_MAIN_FUNCTIONW serviceMain) {
  // ServiceMain's arguments: the service's name, then those of the start.
  // They belong to the thread, which may outlive this call.
  struct Arguments {
    std::vector<WString> texts;
    std::vector<LPWSTR> argv;
  };
  auto arguments = std::make_shared<Arguments>();
  arguments->texts.push_back(config.name);
  if (const char* extra = std::getenv("ZOLT_SCM_ARGS"); extra != nullptr && *extra != '\0') {
    std::string all(extra);
    std::size_t pos = 0;
    for (;;) {
      std::size_t end = all.find('\x1f', pos);
      arguments->texts.push_back(statefiles::FromUtf8(all.substr(pos, end == std::string::npos ? end : end - pos)));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  for (auto& a : arguments->texts) arguments->argv.push_back(a.data());
  arguments->argv.push_back(nullptr);

  return std::thread([this, serviceMain, arguments] {
    serviceMain(static_cast<DWORD>(arguments->argv.size() - 1), arguments->argv.data());
    {
      std::lock_guard lock(mutex_);
      mainEnded_ = true;
    }
    mainEndedChanged_.notify_all();
    Wake();
  });
}

void Dispatcher::DeliverControls() {
  std::deque<DWORD> deferred;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) break;
      if (mainEnded_ && !registered_) {
        // ServiceMain gave up before it could be told anything: nothing can
        // stop it any more, so it counts as a service that ended abnormally.
        record_.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
        PublishLocked();
        stopped_ = true;
        break;
      }
    }
    // Controls that had to wait for the end of the start.
    while (!deferred.empty()) {
      bool drop = false;
      if (!Deliverable(deferred.front(), drop) && !drop) break;
      DWORD control = deferred.front();
      deferred.pop_front();
      if (!drop) Deliver(control);
    }
    pollfd pfd{wakePipe[0], POLLIN, 0};
    int n = ::poll(&pfd, 1, 1000);
    if (n <= 0) continue;
    Message m{};
    while (::read(wakePipe[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m)) {
      if (m.kind != KIND_CONTROL) continue;
      DWORD control = static_cast<DWORD>(m.value);
      bool drop = false;
      if (Deliverable(control, drop)) {
        Deliver(control);
      } else if (drop) {
        // Refused as the manager refuses it; count it so the sender stops waiting.
        std::lock_guard lock(mutex_);
        ++record_.controlSeq;
        if (!stopped_) PublishLocked();
      } else if (deferred.size() < 16) {
        deferred.push_back(control);
      }
    }
  }
}

void Dispatcher::Finish(std::thread& mainThread) {
  // The service has stopped. ServiceMain normally returned long ago; give a
  // start that failed a moment to leave it.
  {
    std::unique_lock lock(mutex_);
    mainEndedChanged_.wait_for(lock, std::chrono::seconds(5), [this] { return mainEnded_; });
  }
  std::lock_guard lock(mutex_);
  if (mainEnded_) {
    mainThread.join();
  } else {
    mainThread.detach();
  }
  active_ = false;
}

// Whether a control can go to the handler now; drop tells that it never will.
bool Dispatcher::Deliverable(DWORD control, bool& drop) {
  std::lock_guard lock(mutex_);
  drop = false;
  const DWORD state = record_.status.dwCurrentState;
  // A service that is stopping or stopped gets no more controls, so a second stop request is
  // dropped and not queued.
  if (stopped_ || state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED) {
    drop = true;
    return false;
  }
  // False without drop means "not yet": the caller keeps the control until a handler exists and
  // the start is over.
  if (!registered_ || state == SERVICE_START_PENDING) return false;
  const DWORD accepted = record_.status.dwControlsAccepted;
  // Only stop, pause, continue and shutdown are checked against the accepted mask. Other controls
  // go to the handler whatever the mask says.
  if ((control == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP) == 0) ||
      ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
       (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) == 0) ||
      (control == SERVICE_CONTROL_SHUTDOWN && (accepted & SERVICE_ACCEPT_SHUTDOWN) == 0)) {
    drop = true;
    return false;
  }
  return true;
}

// Runs on the dispatcher's thread, so controls reach the handler one at a time and a slow handler
// delays those behind it.
void Dispatcher::Deliver(DWORD control) {
  LPHANDLER_FUNCTION handler;
  LPHANDLER_FUNCTION_EX handlerEx;
  LPVOID context;
  {
    std::lock_guard lock(mutex_);
    ++record_.controlSeq;  // published with the handler's first status, or below
    handler = handler_;
    handlerEx = handlerEx_;
    context = context_;
  }
  // Called without the lock: a handler usually calls SetServiceStatus, which takes the same
  // non-recursive mutex and would deadlock.
  if (handlerEx != nullptr) {
    handlerEx(control, 0, nullptr, context);
  } else if (handler != nullptr) {
    handler(control);
  }
  std::lock_guard lock(mutex_);
  // Puts the new count on disk even if the handler reported nothing. After a stop this is skipped,
  // as Publish has already written the final record with that count.
  if (!stopped_) PublishLocked();
}

SERVICE_STATUS_HANDLE Dispatcher::Register(LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handlerEx,
                                           LPVOID context) {
  {
    std::lock_guard lock(mutex_);
    if (!active_ || (handler == nullptr && handlerEx == nullptr)) {
      SetLastError(active_ ? ERROR_INVALID_PARAMETER : scmdb::ERROR_SERVICE_NOT_IN_EXE_CODE);
      return nullptr;
    }
    handler_ = handler;
    handlerEx_ = handlerEx;
    context_ = context;
    registered_ = true;
  }
  // Controls may already be waiting for a handler; this makes the loop try them again at once.
  Wake();
  return STATUS_HANDLE;
}

BOOL Dispatcher::Publish(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  DWORD rc;
  {
    std::lock_guard lock(mutex_);
    if (!active_ || handle != STATUS_HANDLE) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (status == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Relies on the seven states being consecutive numbers from SERVICE_STOPPED to SERVICE_PAUSED.
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    if (stopped_) {
      // Nothing follows a reported stop.
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    record_.status = *status;
    // Set in the same locked section as the record, so no thread can slip another status in after
    // the stop. It stays set even if the write below fails.
    if (status->dwCurrentState == SERVICE_STOPPED) stopped_ = true;
    rc = PublishLocked();
  }
  Wake();
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) { return TheDispatcher().Run(serviceTable); }

// The name is ignored because the dispatcher runs a single service per process.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR /*serviceName*/, LPHANDLER_FUNCTION handler) {
  return TheDispatcher().Register(handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR /*serviceName*/, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  return TheDispatcher().Register(nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus) {
  return TheDispatcher().Publish(statusHandle, serviceStatus);
}

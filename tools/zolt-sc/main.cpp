// zolt-sc: the control tool of the service control manager stand-in. Starts
// services under a detached host that applies their failure actions, stops,
// restarts, lists and queries them, and hosts one in the foreground for a
// systemd unit.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "messages/catalog.h"
#include "messages/convert.h"
#include "platform/core/clock.h"
#include "platform/eventlog/eventlog.h"
#include "platform/scm/service_control.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE =
    "Usage: zolt-sc COMMAND [NAME]\n"
    "Commands:\n"
    "  start NAME    start the service under a detached host that applies its failure\n"
    "                actions; wait until it runs or has stopped\n"
    "  stop NAME     ask the service to stop; wait (a dot per second) until it has stopped\n"
    "  restart NAME  stop the service if it runs, then start it\n"
    "  query NAME    show the service's status (also: status NAME)\n"
    "  qc NAME       show the service's registration\n"
    "  list          list the registered services and their states\n"
    "  run NAME      host the service in the foreground (for a systemd unit's ExecStart):\n"
    "                SIGTERM and SIGINT stop it, failure actions restart it\n"
    "  --help        show this text;  --version  show the version\n"
    "The service database is $ZOLT_PLATFORM_ROOT/services (default /var/lib/zolt-platform).\n"
    "Exit codes: 0 done, 1 failed, 2 bad usage.\n";

constexpr const char* DEFAULT_ROOT = "/var/lib/zolt-platform";

// The commands and how many arguments each takes ("status" is "query", as
// systemctl users type it; "host" is the detached host behind "start").
struct CommandInfo {
  const char* name;
  int arguments;
};
constexpr CommandInfo COMMANDS[] = {{"start", 1}, {"stop", 1}, {"restart", 1}, {"query", 1}, {"status", 1},
                                    {"qc", 1},    {"list", 0}, {"run", 1},     {"host", 1}};

// One usage error: the problem, then where to read more; the whole text
// would bury the one line that matters.
int UsageError(const std::string& problem) {
  std::fprintf(stderr, "zolt-sc: %s\nUsage: zolt-sc COMMAND [NAME]; zolt-sc --help lists the commands.\n",
               problem.c_str());
  return EXIT_USAGE;
}

// Edits (insertion, deletion, substitution, swap of neighbours) between two
// words, letter case aside.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The command a mistyped word most likely meant; "" when none is close.
std::string NearestCommand(const std::string& word) {
  std::string best;
  std::size_t bestDistance = 3;
  for (const CommandInfo& c : COMMANDS) {
    if (std::string(c.name) == "host") continue;
    const std::size_t distance = EditDistance(word, c.name);
    if (distance < bestDistance && distance < std::max<std::size_t>(word.size(), 2)) {
      best = c.name;
      bestDistance = distance;
    }
  }
  return best;
}

// The platform root must be there: a mistyped ZOLT_PLATFORM_ROOT would
// otherwise get a service database of its own, in which nothing is installed.
bool CheckRoot() {
  const char* variable = std::getenv("ZOLT_PLATFORM_ROOT");
  const bool set = variable != nullptr && *variable != '\0';
  const std::string root = set ? variable : DEFAULT_ROOT;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  std::fprintf(stderr, "zolt-sc: the platform root %s (%s) does not exist\n", root.c_str(),
               set ? "ZOLT_PLATFORM_ROOT" : "the default");
  return false;
}

// A command that changes the service's state writes its database entry; a
// user who may not gets told so, with the directory, instead of the
// stand-in's answer for a lock it could not take ("not installed").
bool CheckWritable(const WString& name, const std::string& command) {
  const std::filesystem::path dir = std::filesystem::path(scm::OutputLogPath(name.c_str())).parent_path();
  if (::access(dir.c_str(), F_OK) != 0 || ::access(dir.c_str(), W_OK) == 0) return true;
  const int error = errno;
  if (error != EACCES && error != EPERM && error != EROFS) return true;
  std::printf("zolt-sc: access denied: %s is not writable by this user (%s); %s needs root\n", dir.c_str(),
              std::strerror(error), command.c_str());
  return false;
}

void PrintFailure(const char* call, DWORD code) {
  std::printf("%s failed w/err %s(0x%08lx)\n", call, GetSystemErrorTextA(code).c_str(),
              static_cast<unsigned long>(code));
}

class Handle {
 public:
  explicit Handle(SC_HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(SC_HANDLE h) {
    if (h_ != nullptr) CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_;
};

// Opens the service with the given rights, printing the failed call.
bool OpenService(const WString& name, DWORD access, Handle& manager, Handle& service) {
  manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    PrintFailure("OpenSCManager", GetLastError());
    return false;
  }
  service.reset(OpenServiceW(manager.get(), name.c_str(), access));
  if (!service) {
    const DWORD error = GetLastError();
    PrintFailure("OpenService", error);
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      // A mistyped name: the names there are.
      std::vector<WString> names;
      if (scm::EnumerateServices(names) == ERROR_SUCCESS && names.empty()) {
        std::printf("No service is registered (zolt-eventlogger -install registers ZOLTEventloggerV1).\n");
      } else if (!names.empty()) {
        std::string list;
        for (const WString& n : names) list += (list.empty() ? "" : ", ") + ToNarrow(n);
        std::printf("The registered services: %s\n", list.c_str());
      }
    }
    return false;
  }
  return true;
}

bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    PrintFailure("QueryServiceStatusEx", GetLastError());
    return false;
  }
  return true;
}

// Polls until the state is no longer a pending one.
bool WaitWhilePending(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  for (;;) {
    if (!Query(service, status)) return false;
    const DWORD s = status.dwCurrentState;
    if (s != SERVICE_START_PENDING && s != SERVICE_STOP_PENDING && s != SERVICE_PAUSE_PENDING &&
        s != SERVICE_CONTINUE_PENDING) {
      return true;
    }
    Sleep(50);
  }
}

std::string ExitCodes(const SERVICE_STATUS_PROCESS& s) {
  std::string text = "exit code " + std::to_string(s.dwWin32ExitCode);
  if (s.dwWin32ExitCode != 0) text += " (" + GetSystemErrorTextA(s.dwWin32ExitCode) + ")";
  if (s.dwServiceSpecificExitCode != 0) text += ", service exit code " + std::to_string(s.dwServiceSpecificExitCode);
  return text;
}

// The directory of the registered program ("" when the path names none).
std::filesystem::path ProgramDir(const WString& name) {
  Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return {};
  Handle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG));
  scm::ServiceConfig config;
  if (!service || scm::QueryConfig(service.get(), config) != ERROR_SUCCESS) return {};
  const std::vector<WString> words = scm::SplitBinaryPath(config.binaryPath);
  if (words.empty()) return {};
  return std::filesystem::path(ToNarrow(words[0])).parent_path();
}

// The diagnostic log of an installed ZOLT program: the base path in
// PREFIX/conf/log.yml (relative to PREFIX/bin) with ".txt"; "" when there is
// no such file or it names none.
std::string DiagnosticLogPath(const std::filesystem::path& programDir) {
  if (programDir.empty()) return {};
  try {
    const YAML::Node root = YAML::LoadFile((programDir.parent_path() / "conf" / "log.yml").string());
    const YAML::Node file = root["file"];
    if (!file || !file.IsScalar() || file.Scalar().empty()) return {};
    std::filesystem::path base(file.Scalar());
    if (base.is_relative()) base = programDir / base;
    return base.lexically_normal().string() + ".txt";
  } catch (const YAML::Exception&) {
    return {};
  }
}

// The message of an event as the viewer shows it: the message table's text for
// the service's own source, otherwise its strings.
std::string EventText(const eventlog::EventRecord& event, const std::string& serviceName) {
  if (event.source == serviceName) {
    std::vector<WString> inserts;
    for (const auto& text : event.strings) inserts.push_back(Utf8ToWide(text));
    const WString message = FormatEventMessageWv(event.eventId, inserts);
    if (!message.empty()) {
      std::string out = WideToUtf8(message);
      std::string clean;
      for (char c : out) {
        if (c != '\r') clean += c;
      }
      while (!clean.empty() && clean.back() == '\n') clean.pop_back();
      return clean;
    }
  }
  std::string out;
  for (const auto& text : event.strings) out += (out.empty() ? "" : "\n") + text;
  return out;
}

// The event's text indented by four, its first line as it is.
std::string IndentedText(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\n    ") : std::string(1, c);
  return out;
}

// After a failed start: why it stopped (the first error event the service
// wrote since mark, which names the cause; the framework's own "failed to
// start" follows it), the other errors, and where to read and check more.
// status: how the service ended, when it got as far as starting.
void ExplainFailedStart(const WString& name, const std::string& narrow, std::int64_t mark,
                        const SERVICE_STATUS_PROCESS* status) {
  eventlog::EventQuery query;
  query.afterRecord = mark;
  query.source = narrow;
  query.type = EVENTLOG_ERROR_TYPE;
  std::vector<eventlog::EventRecord> events;
  std::string error;
  const bool unreadable = eventlog::ReadEvents(query, events, error) == eventlog::ReadStatus::Failed;
  const bool reported = !events.empty();
  if (status != nullptr) {
    const std::string how = std::string(scm::StateName(status->dwCurrentState)) + ", " + ExitCodes(*status);
    if (events.empty()) {
      std::printf("%s did not start: %s.\n", narrow.c_str(), how.c_str());
    } else {
      std::printf("%s did not start: %s\n  (Event ID %lu; %s)\n", narrow.c_str(),
                  IndentedText(EventText(events[0], narrow)).c_str(),
                  static_cast<unsigned long>(events[0].eventId & 0xFFFFu), how.c_str());
      events.erase(events.begin());
      if (!events.empty()) std::printf("Other errors it reported (Application log):\n");
    }
  } else if (!events.empty()) {
    std::printf("Errors the service reported (Application log):\n");
  }
  if (unreadable) std::printf("The event log cannot be read: %s\n", error.c_str());
  for (const auto& event : events) {
    std::printf("  Event ID %lu:\n    %s\n", static_cast<unsigned long>(event.eventId & 0xFFFFu),
                IndentedText(EventText(event, narrow)).c_str());
  }
  const std::filesystem::path programDir = ProgramDir(name);
  const std::string diag = DiagnosticLogPath(programDir);
  if (!diag.empty()) std::printf("Diagnostic log: %s\n", diag.c_str());
  if (!reported) {
    // Nothing reached the event log: what the process printed may say why.
    std::printf("Output of the service: %s\n", scm::OutputLogPath(name.c_str()).c_str());
  }
  std::error_code ec;
  if (!programDir.empty() && std::filesystem::exists(programDir.parent_path() / "conf" / "server.yml", ec)) {
    // An installation of the event logger: its check reads the same settings.
    const std::filesystem::path check = programDir / "zolt-check";
    if (std::filesystem::exists(check, ec)) {
      std::printf("To check the settings: %s\n", check.c_str());
    } else {
      std::printf("To check the settings: zolt-check --prefix %s\n", programDir.parent_path().c_str());
    }
  }
  if (scm::HostProcessId(name.c_str()) != 0) {
    std::printf("Its host applies the failure actions (zolt-sc qc %s); its lines: %s\n", narrow.c_str(),
                scm::HostLogPath(name.c_str()).c_str());
  }
}

std::int64_t ApplicationLogMark() {
  std::int64_t mark = 0;
  std::string error;
  eventlog::LastRecordNumber(mark, error);
  return mark;
}

std::string SelfPath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

int Start(const WString& name, const std::string& narrow) {
  Handle manager(nullptr), service(nullptr);
  if (!OpenService(name, SERVICE_START | SERVICE_QUERY_STATUS, manager, service)) return EXIT_FAILED;
  const std::int64_t mark = ApplicationLogMark();
  const std::string self = SelfPath();
  if (self.empty()) {
    PrintFailure("GetModuleFileName", ERROR_FILE_NOT_FOUND);
    return EXIT_FAILED;
  }
  DWORD pid = 0;
  if (DWORD rc = scm::StartServiceUnderHost(name.c_str(), {self, "host", narrow}, pid); rc != ERROR_SUCCESS) {
    PrintFailure("StartService", rc);
    // A service that runs already needs no explaining.
    if (rc != ERROR_SERVICE_ALREADY_RUNNING) ExplainFailedStart(name, narrow, mark, nullptr);
    return EXIT_FAILED;
  }
  SERVICE_STATUS_PROCESS status{};
  if (!WaitWhilePending(service.get(), status)) return EXIT_FAILED;
  if (status.dwCurrentState == SERVICE_RUNNING) {
    std::printf("%s is running (pid %lu).\n", narrow.c_str(), static_cast<unsigned long>(status.dwProcessId));
    return EXIT_OK;
  }
  ExplainFailedStart(name, narrow, mark, &status);
  return EXIT_FAILED;
}

// Waits until the detached host of the service has gone (it ends right after
// the service), so that a start that follows finds nothing of it.
void WaitForHostEnd(const WString& name) {
  for (int i = 0; i < 200 && scm::HostProcessId(name.c_str()) != 0; ++i) Sleep(50);
}

// Stops the service; quiet when it does not run and notRunningIsOk.
int StopService(const WString& name, const std::string& narrow, bool notRunningIsOk) {
  Handle manager(nullptr), service(nullptr);
  if (!OpenService(name, SERVICE_STOP | SERVICE_QUERY_STATUS, manager, service)) return EXIT_FAILED;
  SERVICE_STATUS control{};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &control)) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_NOT_ACTIVE) {
      // Between a failure and its restart only the host is there: ending it
      // cancels the restart.
      if (const DWORD host = scm::HostProcessId(name.c_str());
          host != 0 && ::kill(static_cast<pid_t>(host), SIGTERM) == 0) {
        WaitForHostEnd(name);
        std::printf("%s is stopped; the restart that was due is cancelled.\n", narrow.c_str());
        return EXIT_OK;
      }
      if (notRunningIsOk) return EXIT_OK;
    }
    PrintFailure("ControlService", error);
    return EXIT_FAILED;
  }
  // The status ControlService returns may be the one from before the service
  // acted on the stop: wait until it leaves RUNNING, and show the wait hint of
  // its stop-pending report (a stop that was done at once has none).
  SERVICE_STATUS_PROCESS status{};
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (!Query(service.get(), status)) return EXIT_FAILED;
    if (status.dwCurrentState != SERVICE_RUNNING ||
        std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
      break;
    }
    Sleep(5);
  }
  if (status.dwCurrentState == SERVICE_STOP_PENDING) {
    std::printf("Stopping %s (wait hint %lu ms).", narrow.c_str(), static_cast<unsigned long>(status.dwWaitHint));
  } else {
    std::printf("Stopping %s.", narrow.c_str());
  }
  std::fflush(stdout);
  long dots = 0;
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    Sleep(50);
    if (!Query(service.get(), status)) return EXIT_FAILED;
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    for (; dots < seconds; ++dots) std::printf(".");
    std::fflush(stdout);
  }
  std::printf("\n");
  if (status.dwCurrentState == SERVICE_STOPPED) {
    WaitForHostEnd(name);
    std::printf("%s is stopped (%s).\n", narrow.c_str(), ExitCodes(status).c_str());
    return EXIT_OK;
  }
  std::printf("%s failed to stop: %s.\n", narrow.c_str(), scm::StateName(status.dwCurrentState));
  return EXIT_FAILED;
}

int Stop(const WString& name, const std::string& narrow) { return StopService(name, narrow, false); }

int Restart(const WString& name, const std::string& narrow) {
  if (int rc = StopService(name, narrow, true); rc != EXIT_OK) return rc;
  return Start(name, narrow);
}

int List() {
  std::vector<WString> names;
  if (DWORD rc = scm::EnumerateServices(names); rc != ERROR_SUCCESS) {
    PrintFailure("EnumServicesStatus", rc);
    return EXIT_FAILED;
  }
  std::printf("%-24s %-14s %-8s %s\n", "SERVICE_NAME", "STATE", "PID", "DISPLAY_NAME");
  for (const auto& name : names) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    Handle service(manager ? OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)
                           : nullptr);
    if (!service) continue;  // removed meanwhile
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    scm::ServiceConfig config;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed) ||
        scm::QueryConfig(service.get(), config) != ERROR_SUCCESS) {
      continue;
    }
    std::printf("%-24s %-14s %-8lu %s\n", ToNarrow(name).c_str(), scm::StateName(s.dwCurrentState),
                static_cast<unsigned long>(s.dwProcessId), ToNarrow(config.displayName).c_str());
  }
  return EXIT_OK;
}

std::string Controls(DWORD accepted) {
  std::string text;
  auto add = [&](DWORD bit, const char* word) {
    if ((accepted & bit) == 0) return;
    if (!text.empty()) text += ", ";
    text += word;
  };
  add(SERVICE_ACCEPT_STOP, "STOPPABLE");
  add(SERVICE_ACCEPT_PAUSE_CONTINUE, "PAUSABLE");
  add(SERVICE_ACCEPT_SHUTDOWN, "ACCEPTS_SHUTDOWN");
  return text.empty() ? "none" : text;
}

int QueryCommand(const WString& name, const std::string& narrow) {
  Handle manager(nullptr), service(nullptr);
  if (!OpenService(name, SERVICE_QUERY_STATUS, manager, service)) return EXIT_FAILED;
  SERVICE_STATUS_PROCESS s{};
  if (!Query(service.get(), s)) return EXIT_FAILED;
  std::printf("SERVICE_NAME      : %s\n", narrow.c_str());
  std::printf("STATE             : %lu  %s\n", static_cast<unsigned long>(s.dwCurrentState),
              scm::StateName(s.dwCurrentState));
  std::printf("CONTROLS_ACCEPTED : 0x%lx  %s\n", static_cast<unsigned long>(s.dwControlsAccepted),
              Controls(s.dwControlsAccepted).c_str());
  std::printf("PID               : %lu\n", static_cast<unsigned long>(s.dwProcessId));
  std::printf("WIN32_EXIT_CODE   : %lu  (0x%lx)\n", static_cast<unsigned long>(s.dwWin32ExitCode),
              static_cast<unsigned long>(s.dwWin32ExitCode));
  std::printf("SERVICE_EXIT_CODE : %lu  (0x%lx)\n", static_cast<unsigned long>(s.dwServiceSpecificExitCode),
              static_cast<unsigned long>(s.dwServiceSpecificExitCode));
  std::printf("CHECKPOINT        : %lu\n", static_cast<unsigned long>(s.dwCheckPoint));
  std::printf("WAIT_HINT         : %lu ms\n", static_cast<unsigned long>(s.dwWaitHint));
  return EXIT_OK;
}

const char* StartTypeName(DWORD t) {
  switch (t) {
    case SERVICE_AUTO_START:
      return "AUTO_START";
    case SERVICE_DEMAND_START:
      return "DEMAND_START";
    case SERVICE_DISABLED:
      return "DISABLED";
    default:
      return "OTHER";
  }
}

const char* ActionName(SC_ACTION_TYPE t) {
  switch (t) {
    case SC_ACTION_RESTART:
      return "RESTART";
    case SC_ACTION_REBOOT:
      return "REBOOT";
    case SC_ACTION_RUN_COMMAND:
      return "RUN_COMMAND";
    default:
      return "NONE";
  }
}

int QueryConfigCommand(const WString& name) {
  Handle manager(nullptr), service(nullptr);
  if (!OpenService(name, SERVICE_QUERY_CONFIG, manager, service)) return EXIT_FAILED;
  scm::ServiceConfig c;
  if (DWORD rc = scm::QueryConfig(service.get(), c); rc != ERROR_SUCCESS) {
    PrintFailure("QueryServiceConfig", rc);
    return EXIT_FAILED;
  }
  std::printf("SERVICE_NAME         : %s\n", ToNarrow(c.name).c_str());
  std::printf("DISPLAY_NAME         : %s\n", ToNarrow(c.displayName).c_str());
  std::printf("TYPE                 : 0x%lx\n", static_cast<unsigned long>(c.serviceType));
  std::printf("START_TYPE           : %lu  %s\n", static_cast<unsigned long>(c.startType), StartTypeName(c.startType));
  std::printf("ERROR_CONTROL        : %lu\n", static_cast<unsigned long>(c.errorControl));
  std::printf("BINARY_PATH_NAME     : %s\n", ToNarrow(c.binaryPath).c_str());
  std::printf("SERVICE_START_NAME   : %s\n", ToNarrow(c.account).c_str());
  std::printf("DESCRIPTION          : %s\n", ToNarrow(c.description).c_str());
  std::printf("RESET_PERIOD         : %lu s\n", static_cast<unsigned long>(c.failureResetPeriod));
  std::printf("REBOOT_MESSAGE       : %s\n", ToNarrow(c.failureRebootMessage).c_str());
  std::printf("COMMAND_LINE         : %s\n", ToNarrow(c.failureCommand).c_str());
  for (std::size_t i = 0; i < c.failureActions.size(); ++i) {
    std::printf("FAILURE_ACTIONS      : %s -- Delay = %lu milliseconds.\n", ActionName(c.failureActions[i].Type),
                static_cast<unsigned long>(c.failureActions[i].Delay));
  }
  if (c.markedForDelete) std::printf("MARKED_FOR_DELETE    : yes\n");
  return EXIT_OK;
}

int Run(const WString& name) {
  return scm::RunServiceHost(name.c_str(), [](const std::string& line) {
    std::printf("zolt-sc: %s\n", line.c_str());
    std::fflush(stdout);
  });
}

// The detached host behind "start" (not for people): its lines go to the
// host log, each with the local time, as nobody watches them live.
int Host(const WString& name) {
  scm::HostOptions options;
  options.detached = true;
  if (const char* fd = std::getenv(scm::HOST_READY_FD_VARIABLE); fd != nullptr && *fd != 0) {
    options.readyFd = std::atoi(fd);
  }
  ::unsetenv(scm::HOST_READY_FD_VARIABLE);
  return scm::RunServiceHost(
      name.c_str(),
      [](const std::string& line) {
        char stamp[32] = "";
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::printf("%s zolt-sc: %s\n", stamp, line.c_str());
        std::fflush(stdout);
      },
      options);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h" || (a == "help" && args.size() == 1)) {
      std::fputs(USAGE, stdout);
      return EXIT_OK;
    }
    if (a == "--version") {
      std::printf("zolt-sc %s\n", ZOLT_VERSION);
      return EXIT_OK;
    }
  }
  if (args.empty()) return UsageError("a command is needed");
  const std::string& command = args[0];
  const CommandInfo* info = nullptr;
  for (const CommandInfo& c : COMMANDS) {
    if (command == c.name) info = &c;
  }
  if (info == nullptr) {
    if (command.starts_with("-")) return UsageError("unknown option \"" + command + "\"");
    const std::string nearest = NearestCommand(command);
    return UsageError("unknown command \"" + command + "\"" +
                      (nearest.empty() ? std::string() : "; did you mean \"" + nearest + "\"?"));
  }
  const int given = static_cast<int>(args.size()) - 1;
  if (given < info->arguments)
    return UsageError(command + " needs the name of a service, e.g. zolt-sc " + command + " ZOLTEventloggerV1");
  if (given > info->arguments) {
    const std::string& extra = args[static_cast<std::size_t>(info->arguments) + 1];
    return UsageError(info->arguments == 0 ? command + " takes no argument, not \"" + extra + "\""
                                           : command + " takes one service name; \"" + extra + "\" is one too many");
  }
  if (info->arguments == 1 && args[1].empty()) return UsageError("the service name is empty");
  if (!CheckRoot()) return EXIT_FAILED;
  if (command == "list") return List();

  const std::string& narrow = args[1];
  const WString name = ToWide(narrow);
  if ((command == "start" || command == "stop" || command == "restart" || command == "run") &&
      !CheckWritable(name, command)) {
    return EXIT_FAILED;
  }
  int rc = EXIT_USAGE;
  if (command == "start") {
    rc = Start(name, narrow);
  } else if (command == "stop") {
    rc = Stop(name, narrow);
  } else if (command == "restart") {
    rc = Restart(name, narrow);
  } else if (command == "query" || command == "status") {
    rc = QueryCommand(name, narrow);
  } else if (command == "qc") {
    rc = QueryConfigCommand(name);
  } else if (command == "run") {
    rc = Run(name);
  } else if (command == "host") {
    rc = Host(name);
  }
  std::fflush(stdout);
  return rc;
}

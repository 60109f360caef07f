// zolt-sc: the control tool of the service control manager stand-in. Starts,
// stops and queries registered services, and hosts one in the foreground for
// a systemd unit.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "messages/catalog.h"
#include "messages/convert.h"
#include "platform/core/clock.h"
#include "platform/scm/service_control.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE =
    "Usage: zolt-sc COMMAND NAME\n"
    "Commands:\n"
    "  start NAME   start the service detached; wait until it runs or has stopped\n"
    "  stop NAME    ask the service to stop; wait until it has stopped\n"
    "  query NAME   show the service's status\n"
    "  qc NAME      show the service's registration\n"
    "  run NAME     host the service in the foreground (for a systemd unit's ExecStart):\n"
    "               SIGTERM and SIGINT stop it, failure actions restart it\n"
    "The service database is $ZOLT_PLATFORM_ROOT/services (default /var/lib/zolt-platform).\n"
    "Exit codes: 0 done, 1 failed, 2 bad usage.\n";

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
    PrintFailure("OpenService", GetLastError());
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

int Start(const WString& name, const std::string& narrow) {
  Handle manager(nullptr), service(nullptr);
  if (!OpenService(name, SERVICE_START | SERVICE_QUERY_STATUS, manager, service)) return EXIT_FAILED;
  if (!StartServiceW(service.get(), 0, nullptr)) {
    PrintFailure("StartService", GetLastError());
    std::printf("Output of the service: %s\n", scm::OutputLogPath(name.c_str()).c_str());
    return EXIT_FAILED;
  }
  SERVICE_STATUS_PROCESS status{};
  if (!WaitWhilePending(service.get(), status)) return EXIT_FAILED;
  if (status.dwCurrentState == SERVICE_RUNNING) {
    std::printf("%s is running (pid %lu).\n", narrow.c_str(), static_cast<unsigned long>(status.dwProcessId));
    return EXIT_OK;
  }
  std::printf("%s did not start: %s, %s.\n", narrow.c_str(), scm::StateName(status.dwCurrentState),
              ExitCodes(status).c_str());
  std::printf("Output of the service: %s\n", scm::OutputLogPath(name.c_str()).c_str());
  return EXIT_FAILED;
}

int Stop(const WString& name, const std::string& narrow) {
  Handle manager(nullptr), service(nullptr);
  if (!OpenService(name, SERVICE_STOP | SERVICE_QUERY_STATUS, manager, service)) return EXIT_FAILED;
  SERVICE_STATUS control{};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &control)) {
    PrintFailure("ControlService", GetLastError());
    return EXIT_FAILED;
  }
  SERVICE_STATUS_PROCESS status{};
  if (!WaitWhilePending(service.get(), status)) return EXIT_FAILED;
  if (status.dwCurrentState == SERVICE_STOPPED) {
    std::printf("%s is stopped (%s).\n", narrow.c_str(), ExitCodes(status).c_str());
    return EXIT_OK;
  }
  std::printf("%s failed to stop: %s.\n", narrow.c_str(), scm::StateName(status.dwCurrentState));
  return EXIT_FAILED;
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

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0)) {
    std::fputs(USAGE, stdout);
    return EXIT_OK;
  }
  if (argc != 3 || argv[2][0] == '\0') {
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
  }
  const std::string command = argv[1];
  const std::string narrow = argv[2];
  const WString name = ToWide(narrow);
  int rc = EXIT_USAGE;
  if (command == "start") {
    rc = Start(name, narrow);
  } else if (command == "stop") {
    rc = Stop(name, narrow);
  } else if (command == "query") {
    rc = QueryCommand(name, narrow);
  } else if (command == "qc") {
    rc = QueryConfigCommand(name);
  } else if (command == "run") {
    rc = Run(name);
  } else {
    std::fprintf(stderr, "zolt-sc: unknown command \"%s\"\n", command.c_str());
    std::fputs(USAGE, stderr);
  }
  std::fflush(stdout);
  return rc;
}

// The service control manager, both sides.
//
// Admin side: a service database under $ZOLT_PLATFORM_ROOT/services/, one
// directory per service (its name folded to lower case) holding "config" (the
// registration: binary path as given, quotes included, display name, type,
// start type, error control, account, description, failure actions) and
// "status" (the SERVICE_STATUS fields, the process id and its start time),
// each replaced atomically so that no process reads half of one. Controls
// reach the service process as a queued signal; a recorded process id is only
// signalled while that very process (same start time) is alive.
//
// Service side: a process is started by the service control manager when
// ZOLT_SCM_SERVICE names a registered service (StartServiceW and zolt-sc set
// it, with the same ZOLT_PLATFORM_ROOT). The dispatcher then runs ServiceMain
// on a thread of its own and delivers controls to the registered handler on
// its own (the calling) thread: SIGTERM and SIGINT arrive as
// SERVICE_CONTROL_STOP, ControlService's controls as themselves. It returns
// once SERVICE_STOPPED is reported. SetServiceStatus publishes the status and,
// when NOTIFY_SOCKET is set, tells systemd (READY=1, STOPPING=1,
// EXTEND_TIMEOUT_USEC from the wait hint, STATUS=).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core/types.h"

// On Windows the service control manager is the system's own, and the
// stand-in's additions below are not part of the program.
#ifndef _WIN32

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001u;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002u;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010u;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020u;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100u;

// Current states.
constexpr DWORD SERVICE_STOPPED = 0x00000001u;
constexpr DWORD SERVICE_START_PENDING = 0x00000002u;
constexpr DWORD SERVICE_STOP_PENDING = 0x00000003u;
constexpr DWORD SERVICE_RUNNING = 0x00000004u;
constexpr DWORD SERVICE_CONTINUE_PENDING = 0x00000005u;
constexpr DWORD SERVICE_PAUSE_PENDING = 0x00000006u;
constexpr DWORD SERVICE_PAUSED = 0x00000007u;

// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001u;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002u;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004u;

// Control codes (128-255: the service's own).
constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001u;
constexpr DWORD SERVICE_CONTROL_PAUSE = 0x00000002u;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x00000003u;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004u;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x00000005u;

// Start types and error control.
constexpr DWORD SERVICE_BOOT_START = 0x00000000u;
constexpr DWORD SERVICE_SYSTEM_START = 0x00000001u;
constexpr DWORD SERVICE_AUTO_START = 0x00000002u;
constexpr DWORD SERVICE_DEMAND_START = 0x00000003u;
constexpr DWORD SERVICE_DISABLED = 0x00000004u;
constexpr DWORD SERVICE_ERROR_IGNORE = 0x00000000u;
constexpr DWORD SERVICE_ERROR_NORMAL = 0x00000001u;
constexpr DWORD SERVICE_ERROR_SEVERE = 0x00000002u;
constexpr DWORD SERVICE_ERROR_CRITICAL = 0x00000003u;

// Access rights. SC_MANAGER_CONNECT is always granted with a manager handle.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001u;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002u;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004u;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003Fu;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001u;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002u;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004u;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008u;
constexpr DWORD SERVICE_START = 0x0010u;
constexpr DWORD SERVICE_STOP = 0x0020u;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040u;
constexpr DWORD SERVICE_INTERROGATE = 0x0080u;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100u;
constexpr DWORD DELETE = 0x00010000u;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FFu;

// ChangeServiceConfig2W levels and QueryServiceStatusEx's one level.
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
constexpr DWORD SC_STATUS_PROCESS_INFO = 0;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;  // 0 unless the service process is alive
  DWORD dwServiceFlags;
};

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

enum SC_ACTION_TYPE : DWORD {
  SC_ACTION_NONE = 0,
  SC_ACTION_RESTART = 1,
  SC_ACTION_REBOOT = 2,
  SC_ACTION_RUN_COMMAND = 3,
};
struct SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;  // milliseconds
};
struct SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;  // seconds without failure after which the count starts again; 0: never
  LPWSTR lpRebootMsg;   // null: unchanged, "": cleared
  LPWSTR lpCommand;     // null: unchanged, "": cleared
  DWORD cActions;
  SC_ACTION* lpsaActions;  // null: actions unchanged; with cActions 0: cleared
};
struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;  // null: unchanged, "": cleared
};

// ---- Service side -------------------------------------------------------

// Hands the calling thread to the service control manager and returns when the
// service has reported SERVICE_STOPPED (TRUE). FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063) when the process was not
// started as a service (ZOLT_SCM_SERVICE unset, or naming no registered
// service), ERROR_INVALID_PARAMETER for an empty table,
// ERROR_SERVICE_ALREADY_RUNNING when the dispatcher runs already. As for an
// own-process service on Windows, the first entry of the table is run.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);

// Registers the control handler of the dispatched service (the name is not
// checked, as for an own-process service). Null with ERROR_SERVICE_NOT_IN_EXE
// (1083) outside the dispatcher. Controls are delivered one at a time on the
// dispatcher's thread; a stop while SERVICE_START_PENDING waits until the start
// has ended, and controls during SERVICE_STOP_PENDING or after SERVICE_STOPPED
// are dropped, as the service control manager refuses them.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context);

// Publishes the status (FALSE with ERROR_INVALID_HANDLE for a wrong handle,
// ERROR_INVALID_DATA for an unknown state, or the code of a failed write).
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus);

// ---- Admin side ---------------------------------------------------------

// The local machine's database (machine null or empty, database null or
// "ServicesActive"; ERROR_INVALID_NAME otherwise). Fails with the code of the
// failure when the database directory cannot be created.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);

// Registers a service. ERROR_SERVICE_EXISTS (1073) when the name (in any case)
// is registered, ERROR_SERVICE_MARKED_FOR_DELETE (1072) while a deleted one is
// still running, ERROR_INVALID_NAME for an empty name or one with "/" or "\",
// ERROR_INVALID_PARAMETER for an empty binary path or a type other than a
// Win32 service, ERROR_ACCESS_DENIED without SC_MANAGER_CREATE_SERVICE. The
// binary path is kept exactly as given; the account's password is never kept.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, DWORD* tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);

// ERROR_SERVICE_DOES_NOT_EXIST (1060) for a name that is not registered.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);

// SERVICE_CONFIG_DESCRIPTION with SERVICE_DESCRIPTIONW, or
// SERVICE_CONFIG_FAILURE_ACTIONS with SERVICE_FAILURE_ACTIONSW (a restart action
// needs SERVICE_START access besides SERVICE_CHANGE_CONFIG, as on Windows).
// ERROR_INVALID_LEVEL (124) for other levels.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);

// Launches the registered binary path detached (its own session, working
// directory "/", standard input /dev/null, standard output and error to
// services/NAME/output.log), with the caller's environment plus
// ZOLT_SCM_SERVICE and ZOLT_PLATFORM_ROOT, and returns once the process has
// reached the dispatcher. The binary path is split as a command line: a quoted
// part is one word, so a quoted path with blanks names exactly that file.
// ERROR_SERVICE_ALREADY_RUNNING (1056) while it runs, ERROR_FILE_NOT_FOUND and
// the like when the program cannot be executed, ERROR_PROCESS_ABORTED (1067)
// when it ends before reaching the dispatcher, ERROR_SERVICE_REQUEST_TIMEOUT
// (1053) after 30 s without. Arguments reach ServiceMain after the name.
BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args);

// Sends a control to the running service and returns with its status once the
// service has taken it. ERROR_SERVICE_NOT_ACTIVE (1062) when it does not run,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (1061) while it is start or stop pending,
// ERROR_INVALID_SERVICE_CONTROL (1052) for a control it does not accept,
// ERROR_INVALID_PARAMETER for SERVICE_CONTROL_SHUTDOWN or an unknown code,
// ERROR_SERVICE_REQUEST_TIMEOUT (1053) when it does not take it within 30 s,
// ERROR_ACCESS_DENIED without the right for the control.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS serviceStatus);

// The published status. A service whose process has gone without reporting
// SERVICE_STOPPED is SERVICE_STOPPED with ERROR_PROCESS_ABORTED (1067); one
// never started is SERVICE_STOPPED with ERROR_SERVICE_NEVER_STARTED (1077).
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS serviceStatus);
BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, BYTE* buffer, DWORD bufferSize, DWORD* bytesNeeded);

// Removes the registration. A running service is marked for delete and removed
// once it has stopped (ERROR_SERVICE_MARKED_FOR_DELETE for a second delete).
BOOL DeleteService(SC_HANDLE service);

BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- The stand-in's own additions (used by zolt-sc and tests) -------------

namespace scm {

constexpr DWORD ERROR_SERVICE_NEVER_STARTED_CODE = 1077;

// A registration as stored.
struct ServiceConfig {
  WString name;
  WString displayName;
  DWORD serviceType = 0;
  DWORD startType = 0;
  DWORD errorControl = 0;
  WString binaryPath;  // as registered, quotes included
  WString loadOrderGroup;
  std::vector<WString> dependencies;
  WString account;
  WString description;
  DWORD failureResetPeriod = 0;
  WString failureRebootMessage;
  WString failureCommand;
  std::vector<SC_ACTION> failureActions;
  bool markedForDelete = false;
};

// Reads the registration of an open service (needs SERVICE_QUERY_CONFIG).
// Returns 0 or a Windows error code.
DWORD QueryConfig(SC_HANDLE service, ServiceConfig& config);

// Splits a registered binary path as a command line: words separated by
// blanks or tabs, a double-quoted part (quotes removed) is one word. The first
// word is the program.
std::vector<WString> SplitBinaryPath(const WString& binaryPath);

// The names of the registered services (as registered), sorted without regard
// to case. 0 (also for a database that does not exist yet) or a Windows code.
DWORD EnumerateServices(std::vector<WString>& names);

// The file that receives the output of a service started by StartServiceW.
std::string OutputLogPath(LPCWSTR serviceName);

// The queued signal whose value carries a control code to a service process.
// ControlService uses it; a tool may use it for a control that ControlService
// does not send, such as SERVICE_CONTROL_SHUTDOWN at a system shutdown.
int ControlSignal();

// Names of SERVICE_STATUS values for people ("RUNNING", "STOP_PENDING", ...).
const char* StateName(DWORD state);

// Event IDs the service control manager writes to the System log under the
// source eventlog::SCM_SOURCE when a service process ends without reporting
// SERVICE_STOPPED. Strings: the service name, the failures in a row, then for
// the first one the delay in milliseconds, the action type (a number) and the
// action in English.
constexpr DWORD EVENT_SERVICE_CRASH = 0xC0001B77u;            // 7031: a corrective action follows
constexpr DWORD EVENT_SERVICE_CRASH_NO_ACTION = 0xC0001B7Au;  // 7034: nothing follows

// The text of one of those events in the user-interface language (UTF-8);
// empty for another id or when strings are missing.
std::string FormatEventMessage(DWORD eventId, const std::vector<std::string>& strings);

// How RunServiceHost hosts the service.
struct HostOptions {
  // Detached (behind StartServiceUnderHost): the service's standard output and
  // error go to OutputLogPath, NOTIFY_SOCKET is not passed on, and the host
  // records itself so that HostProcessId finds it.
  bool detached = false;
  // When not -1: receives the outcome of the first launch (see
  // StartServiceUnderHost) and is closed after it.
  int readyFd = -1;
};

// Hosts a service, as a systemd unit's ExecStart does (in the foreground) or
// behind StartServiceUnderHost (detached): launches the registered program as a
// child with ZOLT_SCM_SERVICE and ZOLT_PLATFORM_ROOT set (the rest of the
// environment passes through, standard streams are shared unless detached),
// relays SIGTERM and SIGINT to it as a stop, and when it ends without having
// reported SERVICE_STOPPED records event 7031 or 7034 in the System log and
// applies the registered failure actions: the n-th failure in a row takes the
// n-th action (the last one for every later failure), a restart after its
// delay, none ends the host. The failure count starts again after
// failureResetPeriod seconds without a failure (never when 0). Reboot and
// command actions are reported and not carried out. Each step is told through
// report (one line, no line end). Returns the exit code for the host: 0 when
// the service stopped with exit codes 0 (or a stop was asked for), 1 otherwise.
int RunServiceHost(LPCWSTR serviceName, const std::function<void(const std::string&)>& report,
                   const HostOptions& options = {});

// The variable that tells a host program started by StartServiceUnderHost
// which descriptor is its HostOptions::readyFd.
constexpr const char* HOST_READY_FD_VARIABLE = "ZOLT_SCM_HOST_READY_FD";

// Starts a service supervised, as the Windows service control manager does:
// runs hostArgv (a program and its arguments; the program calls RunServiceHost
// with detached and the readyFd that HOST_READY_FD_VARIABLE names) in a
// session of its own, with standard input /dev/null and its report lines in
// HostLogPath, and returns once the service process has reached its
// dispatcher (pid: its process id). Errors as StartServiceW's; the host lives
// on after a failure of the service that it restarts.
DWORD StartServiceUnderHost(LPCWSTR serviceName, const std::vector<std::string>& hostArgv, DWORD& pid);

// The file that receives the report lines of a detached host (overwritten at
// each start).
std::string HostLogPath(LPCWSTR serviceName);

// The process id of the detached host of the service while it is alive, else 0.
DWORD HostProcessId(LPCWSTR serviceName);

}  // namespace scm

#endif  // !_WIN32

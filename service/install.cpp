// Installation and removal of the service and of its event source.
#include "service/install.h"

#include <cstdio>
#include <memory>
#include <string>

#include "messages/catalog.h"
#include "messages/convert.h"
#include "platform/core/clock.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_control.h"

namespace {

// The console line of a failed Windows call.
void PrintFailure(const char* call, DWORD code) {
  std::printf("%s failed w/err %s(0x%08lx)\n", call, GetSystemErrorTextA(code).c_str(),
              static_cast<unsigned long>(code));
  std::fflush(stdout);
}

// unique_ptr does not call this for a null handle, so a failed open closes nothing. In the
// functions below the service handle is declared after the manager's and is therefore closed
// before it.
struct ServiceHandleCloser {
  void operator()(SC_HANDLE__* handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<SC_HANDLE__, ServiceHandleCloser>;

std::string NarrowServiceName() { return ToNarrow(SERVICE_NAME); }

// The executable's full path; false (after its console line) on failure. A
// path cut short by the buffer would name another file, so it is a failure.
bool ModulePath(WString& path, DWORD& error) {
  WCHAR buffer[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // A return equal to the buffer size means the path was cut short; a complete path is at most
  // MAX_PATH - 1 units, as the terminating null needs one.
  if (length == 0 || length >= MAX_PATH) {
    error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    // Callers return this value as their result, so a failure must not carry the code that means
    // success.
    if (error == ERROR_SUCCESS) error = ERROR_INSUFFICIENT_BUFFER;
    PrintFailure("GetModuleFileName", error);
    return false;
  }
  path.assign(buffer, length);
  return true;
}

}  // namespace

// The path is relative to HKEY_LOCAL_MACHINE. Installing and removing both build it here, so they
// address the same key for the same source.
WString EventSourceKeyPath(LPCWSTR source) {
  return WString(WIDE("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\")) + source;
}

bool IsQuotablePath(const WString& path) { return !path.empty() && path.find(WIDE('"')) == WString::npos; }

DWORD InstallService() {
  WString path;
  DWORD error = 0;
  if (!ModulePath(path, error)) return error;
  if (!IsQuotablePath(path)) {
    std::printf(
        "%s cannot be installed: the program's path %s holds a double quote, which the service command "
        "line cannot quote. Install it under a path without one.\n",
        NarrowServiceName().c_str(), ToNarrow(path).c_str());
    std::fflush(stdout);
    return ERROR_BAD_PATHNAME;
  }
  // Without the quotes, Windows would try C:\Program first for a path such as C:\Program
  // Files\app.exe.
  const WString binaryPath = WIDE("\"") + path + WIDE("\"");

  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    // The code is taken before anything is printed, since later calls may overwrite the thread's
    // last error.
    error = GetLastError();
    PrintFailure("OpenSCManager", error);
    return error;
  }
  // A service of this name that already exists makes the call fail; its settings are not updated
  // here. The null arguments stand for no load order group, no tag and no password, and the empty
  // text for no dependencies.
  ServiceHandle service(CreateServiceW(manager.get(), SERVICE_NAME, SERVICE_DISPLAY_NAME, SERVICE_QUERY_STATUS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       binaryPath.c_str(), nullptr, nullptr, WIDE(""), WIDE("LocalSystem"), nullptr));
  if (!service) {
    error = GetLastError();
    PrintFailure("CreateService", error);
    return error;
  }
  std::printf("%s is installed.\n", NarrowServiceName().c_str());
  std::fflush(stdout);
  return ERROR_SUCCESS;
}

DWORD UninstallService() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    DWORD error = GetLastError();
    PrintFailure("OpenSCManager", error);
    return error;
  }
  // One handle serves all the steps below: the stop right for ControlService, the query right for
  // the wait loop and DELETE for DeleteService.
  ServiceHandle service(OpenServiceW(manager.get(), SERVICE_NAME, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    DWORD error = GetLastError();
    PrintFailure("OpenService", error);
    return error;
  }

  const std::string name = NarrowServiceName();
  SERVICE_STATUS status{};
  // This also fails when the service is not running; the block is then skipped without a message
  // and the deletion follows directly.
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    std::printf("Stopping %s.", name.c_str());
    std::fflush(stdout);
    for (;;) {
      // The wait comes before the query, so even a quick stop takes a second. The loop has no time
      // limit: it lasts as long as the state stays SERVICE_STOP_PENDING and the query succeeds.
      Sleep(1000);
      if (!QueryServiceStatus(service.get(), &status)) break;
      if (status.dwCurrentState != SERVICE_STOP_PENDING) break;
      std::printf(".");
      std::fflush(stdout);
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
      std::printf("\n%s is stopped.\n", name.c_str());
    } else {
      std::printf("\n%s failed to stop.\n", name.c_str());
    }
    std::fflush(stdout);
  }

  // Only the deletion decides the result; a failed stop is just printed. Windows marks the service
  // for deletion and drops it once it has stopped and its open handles are closed.
  DWORD result = ERROR_SUCCESS;
  if (DeleteService(service.get())) {
    std::printf("%s is removed.\n", name.c_str());
    std::fflush(stdout);
  } else {
    result = GetLastError();
    PrintFailure("DeleteService", result);
  }
  return result;
}

// Opens its own handles, so it can run after InstallService has closed its own. The type behind
// info must match infoLevel, as the pointer is passed on unchecked.
DWORD SetServiceConfig(DWORD infoLevel, LPVOID info) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    DWORD error = GetLastError();
    PrintFailure("OpenSCManager", error);
    return error;
  }
  // Failure actions that restart the service need the start right as well.
  ServiceHandle service(OpenServiceW(manager.get(), SERVICE_NAME, SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (!service) {
    DWORD error = GetLastError();
    PrintFailure("OpenService", error);
    return error;
  }
  if (!ChangeServiceConfig2W(service.get(), infoLevel, info)) {
    DWORD error = GetLastError();
    PrintFailure("ChangeServiceConfig2", error);
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD InstallEventSource(LPCWSTR source) {
  WString path;
  DWORD error = 0;
  // The path is fetched first, so a failure here leaves the registry untouched.
  if (!ModulePath(path, error)) return error;

  HKEY key = nullptr;
  // An existing key is opened rather than refused, so a repeated installation overwrites the two
  // values. Registry calls return their error code directly, hence no GetLastError here.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventSourceKeyPath(source).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    PrintFailure("RegCreateKeyEx", static_cast<DWORD>(rc));
    return static_cast<DWORD>(rc);
  }
  rc = RegSetValueExW(key, WIDE("EventMessageFile"), 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                      static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR)));
  if (rc != ERROR_SUCCESS) {
    RegCloseKey(key);
    PrintFailure("RegSetValueEx(EventMessageFile)", static_cast<DWORD>(rc));
    return static_cast<DWORD>(rc);
  }
  const DWORD typesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // "TypesSupported" is the name the event log reads; "TypeSupported" would be
  // ignored by it.
  rc = RegSetValueExW(key, WIDE("TypesSupported"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&typesSupported),
                      sizeof typesSupported);
  // Closed before rc is tested, so success and failure both release the key. If this second value
  // fails, the key and EventMessageFile stay in place.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    PrintFailure("RegSetValueEx(TypesSupported)", static_cast<DWORD>(rc));
    return static_cast<DWORD>(rc);
  }
  return ERROR_SUCCESS;
}

// Deletes the key together with its values. A key that does not exist is reported and returned as
// an error too, so a second removal does not count as success.
DWORD UninstallEventSource(LPCWSTR source) {
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventSourceKeyPath(source).c_str());
  if (rc != ERROR_SUCCESS) {
    PrintFailure("RegDeleteKey", static_cast<DWORD>(rc));
  }
  return static_cast<DWORD>(rc);
}

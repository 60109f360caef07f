// Additions to the shared end-to-end fixture for the console actions of
// zolt-eventlogger (-install, -uninstall, -password and the option test):
// running the staged executable, the expected console texts, the event source's
// registry values and the service's registration as the database holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/scm/service_control.h"
#include "platform/text/codepage.h"
#include "platform/text/syserror.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {

inline WString WideAscii(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

inline std::string Utf8(const WString& text) {
  std::string out;
  WideToMultiByte(CP_UTF8, 0, text, out);
  return out;
}

inline WString WideUtf8(const std::string& text) {
  WString out;
  MultiByteToWide(CP_UTF8, 0, text, out);
  return out;
}

// The English system text of a Windows error code without its line end, as
// the programs print it under a UTF-8 locale.
inline std::string SystemText(DWORD code) {
  std::string text = Utf8(FormatSystemMessageW(code, LANG_ENGLISH_US));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// "NAME failed w/err TEXT(0xCODE)\n", the line of a failed Windows call.
inline std::string FailedLine(const std::string& call, DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  return call + " failed w/err " + SystemText(code) + "(" + hex + ")\n";
}

inline const std::string USAGE_TEXT =
    "Parameters:\n"
    " -install to install the Service/\n"
    " -remove to remove the Service/\n"
    " -password to host password set/\n";

inline const std::string EVENT_SOURCE_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZOLTEventloggerV1";

// The event source's values; nothing when the key is missing.
struct EventSourceValues {
  std::optional<std::string> messageFile;  // REG_SZ without its terminator
  std::optional<DWORD> typesSupported;     // REG_DWORD
  DWORD messageFileType = REG_NONE;
  DWORD typesSupportedType = REG_NONE;
};

inline std::optional<EventSourceValues> ReadEventSource() {
  HKEY key = nullptr;
  const WString path = WideAscii(EVENT_SOURCE_KEY);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  EventSourceValues values;
  DWORD size = 0;
  DWORD type = REG_NONE;
  if (RegQueryValueExW(key, WIDE("EventMessageFile"), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, WIDE("EventMessageFile"), nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      WString text(reinterpret_cast<const WCHAR*>(data.data()), size / sizeof(WCHAR));
      values.messageFileType = type;
      // The stored size includes the terminating null.
      if (!text.empty() && text.back() == 0) {
        text.pop_back();
        values.messageFile = Utf8(text);
      } else {
        values.messageFile = Utf8(text) + "<no terminator>";
      }
    }
  }
  DWORD number = 0;
  size = sizeof number;
  if (RegQueryValueExW(key, WIDE("TypesSupported"), nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) ==
      ERROR_SUCCESS) {
    values.typesSupported = number;
    values.typesSupportedType = type;
  }
  RegCloseKey(key);
  return values;
}

inline LSTATUS DeleteEventSource() {
  const WString path = WideAscii(EVENT_SOURCE_KEY);
  return RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
}

inline LSTATUS SetEventSourceTypes(DWORD types) {
  HKEY key = nullptr;
  const WString path = WideAscii(EVENT_SOURCE_KEY);
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(key, WIDE("TypesSupported"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  return rc;
}

// The service's registration; nothing when it is not registered.
inline std::optional<scm::ServiceConfig> ReadServiceConfig() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return std::nullopt;
  const WString name = WideAscii(SERVICE_NAME);
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG);
  std::optional<scm::ServiceConfig> result;
  if (service != nullptr) {
    scm::ServiceConfig config;
    if (scm::QueryConfig(service, config) == 0) result = config;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return result;
}

inline bool SetServiceDescription(const std::string& description) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  const WString name = WideAscii(SERVICE_NAME);
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_CHANGE_CONFIG);
  bool ok = false;
  if (service != nullptr) {
    WString text = WideUtf8(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    ok = ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info) != FALSE;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return ok;
}

// The base of the console-action tests: a fresh platform root and staged
// installation per test (from ServiceTest), and the staged executable run
// with arguments.
class AdminTest : public ServiceTest {
 protected:
  RunResult Entry(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& extraEnv = {},
                  std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> argv = {inst_->Executable().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, timeout, extraEnv);
  }
};

}  // namespace e2e

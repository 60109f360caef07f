// A stand-in for zolt-eventlogger.exe with which e2e.py --selfcheck proves its
// own Wine machinery (prefix, service manager, registry, event trace,
// installer) while the real program is not there: the same console actions
// and registrations, a service that writes a fixed set of events.
//   probe_service.exe -install | -uninstall | -password -   as the real program
//   probe_service.exe report                  the fixed events from a console process
//   (no argument)                             the service
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The same string is the service name, the event source name in Report and the last part of
// SOURCE_KEY, and the messages printed by Install and Uninstall spell it out again, so all of
// these change together.
const wchar_t* const NAME = L"ZOLTEventloggerV1";
const wchar_t* const SOURCE_KEY = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZOLTEventloggerV1";

// Set by ServiceMain before its first SetStatus; Handler then uses it too, from the dispatcher's
// thread.
SERVICE_STATUS_HANDLE statusHandle;
HANDLE stopEvent;

void SetStatus(DWORD state, DWORD checkPoint, DWORD waitHint) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // A stop is accepted only while running, so none arrives before ServiceMain has created
  // stopEvent or once stopping has begun.
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.dwCheckPoint = checkPoint;
  s.dwWaitHint = waitHint;
  SetServiceStatus(statusHandle, &s);
}

// Opens and closes the source on each call, so it needs no setup and works from the service and
// the console alike. The pointers borrow from the strings, which outlive the call; data goes by
// length and needs no terminator.
void Report(WORD type, WORD category, DWORD id, const std::vector<std::wstring>& strings, const std::string& data) {
  HANDLE source = RegisterEventSourceW(nullptr, NAME);
  std::vector<const wchar_t*> pointers;
  for (const auto& s : strings) pointers.push_back(s.c_str());
  ReportEventW(source, type, category, id, nullptr, static_cast<WORD>(pointers.size()), static_cast<DWORD>(data.size()),
               pointers.empty() ? nullptr : pointers.data(), data.empty() ? nullptr : const_cast<char*>(data.data()));
  DeregisterEventSource(source);
}

// The events whose trace lines are the parser's fixture: every type, no
// string and several, CR LF, an empty string, text beyond ASCII and beyond
// the trace's cut, raw data.
void ReportSamples() {
  // The top two bits of an id are its severity and the low word its code: 0xC000012C is an error
  // with code 300, 0x800000C8 a warning with code 200. The type is passed separately.
  Report(EVENTLOG_ERROR_TYPE, 0, 0xC000012Cu,
         {L"ZOLTDate : 2024-05-01 10:00:01\nError,Active,System,2024-05-01 10:00:01,101,0x00001101,Fan 1 "
          L"failed,False"},
         std::string("ZOLT-RECORD\nreadlog -a\n73\n"));
  Report(EVENTLOG_WARNING_TYPE, 3, 0x800000C8u, {L"line1\r\nline2", L""}, "");
  // With 16-bit wchar_t, U+1F600 is stored as the surrogate pair D83D DE00.
  Report(EVENTLOG_INFORMATION_TYPE, 0, 0x40000064u,
         {L"\u65e5\u672c\u8a9e \u00e9 \U0001F600 tab\there \"q\" back\\slash esc\x1b"}, std::string("\x01\x02\xff", 3));
  std::wstring longText;
  // 40 rounds of 10 digits give 400 characters.
  for (int i = 0; i < 40; ++i) longText += L"0123456789";
  Report(EVENTLOG_INFORMATION_TYPE, 0, 0x40000001u, {longText}, "");
  Report(EVENTLOG_SUCCESS, 0, 0x40000002u, {}, "");
  Report(EVENTLOG_AUDIT_SUCCESS, 0, 0x40000003u, {L"a", L"b", L"c"}, "");
}

// Only reports the pending stop and signals; the slower shutdown work is left to ServiceMain, so
// the dispatcher's thread is soon free again.
DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    SetStatus(SERVICE_STOP_PENDING, 1, 3000);
    SetEvent(stopEvent);
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  statusHandle = RegisterServiceCtrlHandlerExW(NAME, Handler, nullptr);
  // Manual reset: once set it stays set, so a stop that comes during ReportSamples still ends the
  // wait below.
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetStatus(SERVICE_START_PENDING, 1, 30000);
  Report(EVENTLOG_INFORMATION_TYPE, 0, 0xC0000BB8u, {NAME}, "");
  SetStatus(SERVICE_RUNNING, 0, 0);
  // Runs after RUNNING is reported, so a caller that sees the service running can't assume that
  // the samples are already written.
  ReportSamples();
  WaitForSingleObject(stopEvent, INFINITE);
  // A stop that takes two checkpoints, as the real one may.
  Sleep(1000);
  // The checkpoint moves on from Handler's 1 after one second, within the 3000 ms hint given
  // there.
  SetStatus(SERVICE_STOP_PENDING, 2, 3000);
  Report(EVENTLOG_INFORMATION_TYPE, 0, 0xC0000BC2u, {NAME}, "");
  // Reported last, after the stop event is written; the dispatcher call in wmain then returns and
  // the process can end.
  SetStatus(SERVICE_STOPPED, 0, 0);
}

std::wstring ModulePath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

int Install() {
  const std::wstring path = ModulePath();
  // The quotes keep a path with spaces together as one program name.
  const std::wstring command = L"\"" + path + L"\"";
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  SC_HANDLE service =
      manager ? CreateServiceW(manager, NAME, NAME, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                               SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, L"", L"LocalSystem", nullptr)
              : nullptr;
  if (!service) {
    const DWORD error = GetLastError();
    std::printf("CreateService failed w/err (0x%08lx)\n", error);
    // Only the low byte is returned: error 1073 (0x431, service exists) gives 0x31, or 49. A low
    // byte of zero becomes 1, so that a failure never looks like success.
    return (error & 0xFF) != 0 ? static_cast<int>(error & 0xFF) : 1;
  }
  wchar_t text[] = L"ZOLT Event Logger Service";
  SERVICE_DESCRIPTIONW description{text};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, SOURCE_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != 0) {
    return 1;
  }
  // Error (1), warning (2) and information (4) together.
  const DWORD types = 7;
  // The size is in bytes and includes the terminator: 20 characters give 42. Unlike the service
  // command, the path is unquoted.
  RegSetValueExW(key, L"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  std::printf("ZOLTEventloggerV1 is installed.\n");
  return 0;
}

int Uninstall() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, NAME, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
  if (!service) {
    std::printf("OpenService failed w/err 0x%08lx\n", GetLastError());
    return 1;
  }
  SERVICE_STATUS status{};
  // If the service isn't running, ControlService fails and the wait is skipped. Otherwise this
  // polls through the stop-pending phase, so deletion follows the stop.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) Sleep(200);
  }
  const BOOL deleted = DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, SOURCE_KEY);
  if (deleted) std::printf("ZOLTEventloggerV1 is removed.\n");
  return deleted ? 0 : 1;
}

// "-password -": a line from standard input into ..\conf\server.yml, as
// "password: " and its hexadecimal form (the real program encrypts it).
int Password() {
  char line[512] = "";
  // End of input gives exit code 6; a blank line is accepted and stores an empty value.
  if (!std::fgets(line, sizeof line, stdin)) return 6;
  std::string password(line);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  std::wstring path = ModulePath();
  // Two cuts, file name and then directory: C:\\app\\bin\\x.exe leads to
  // C:\\app\\conf\\server.yml.
  path = path.substr(0, path.rfind(L'\\'));
  path = path.substr(0, path.rfind(L'\\')) + L"\\conf\\server.yml";
  std::string kept;
  // A missing file is no error: kept stays empty and the file is created below. The directory must
  // exist, or the result is 5.
  if (FILE* in = _wfopen(path.c_str(), L"rb")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, in)) {
      const std::string l(buffer);
      // rfind with position 0 matches only at the start of the line, so earlier password lines are
      // dropped and the rest are kept in order.
      if (l.rfind("password", 0) != 0) kept += l;
    }
    std::fclose(in);
  }
  FILE* out = _wfopen(path.c_str(), L"wb");
  if (!out) return 5;
  std::fputs(kept.c_str(), out);
  std::fputs("password: ", out);
  // The unsigned type prevents sign extension: byte 0xE9 prints as e9, and "ab" as 6162.
  for (unsigned char c : password) std::fprintf(out, "%02x", c);
  std::fputs("\n", out);
  std::fclose(out);
  std::printf("password reset start.\npassword reset OK.\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring action = argc > 1 ? argv[1] : L"";
  if (action == L"-install") return Install();
  if (action == L"-uninstall") return Uninstall();
  if (action == L"-password" && argc > 2 && std::wstring(argv[2]) == L"-") return Password();
  if (action == L"report") {
    ReportSamples();
    return 0;
  }
  // Unrecognized arguments end up here as well. The call blocks until the service has stopped;
  // from an ordinary console it fails and the exit code is 1. The null entry ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(NAME), ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

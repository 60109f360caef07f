// The program entry: an administrative action for an option, otherwise the
// usage text and the service under the service control manager.
#include <clocale>
#include <cstdio>
#include <iostream>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "crypto/passwordreset.h"
#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "platform/core/types.h"
#include "platform/scm/service_control.h"
#include "platform/text/codepage.h"
#include "service/install.h"
#include "service/service_args.h"
#include "service/zolt_service.h"

namespace {

// The user's locale for both standard output streams; a locale the
// environment names but the machine lacks leaves the classic one.
void UseUserLocale() {
  std::setlocale(LC_ALL, "");
  try {
    const std::locale user("");
    std::cout.imbue(user);
    std::wcout.imbue(user);
  } catch (const std::runtime_error&) {
  }
}

// Overwrites a text that held a secret before it is released.
void Wipe(WString& text) {
  volatile WCHAR* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// A Windows error code as the process exit status. POSIX keeps only the low
// 8 bits; a failure whose low bits are all zero would read as success, so it
// becomes 1.
int ExitStatus(DWORD code) {
  if (code == 0) return 0;
  const int low = static_cast<int>(code & 0xFFu);
  return low == 0 ? 1 : low;
}

int Install() {
  if (const DWORD rc = InstallService(); rc != 0) return ExitStatus(rc);
  WCHAR description[] = u"ZOLT Event Logger Service";
  SERVICE_DESCRIPTIONW descriptionInfo{description};
  if (const DWORD rc = SetServiceConfig(SERVICE_CONFIG_DESCRIPTION, &descriptionInfo); rc != 0) {
    return ExitStatus(rc);
  }
  // Restart twice after 5 s, then leave it stopped; the empty texts clear a
  // reboot message and failure command set earlier.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
  WCHAR empty[] = u"";
  WCHAR emptyCommand[] = u"";
  SERVICE_FAILURE_ACTIONSW failureInfo{0, empty, emptyCommand, 3, actions};
  if (const DWORD rc = SetServiceConfig(SERVICE_CONFIG_FAILURE_ACTIONS, &failureInfo); rc != 0) {
    return ExitStatus(rc);
  }
  InstallEventSource(SERVICE_NAME);
  return 0;
}

int Uninstall() {
  const DWORD rc = UninstallService();
  UninstallEventSource(SERVICE_NAME);  // also when the service could not be removed
  return ExitStatus(rc);
}

int RunService() {
  std::fputs("Parameters:\n", stdout);
  std::fputs(" -install to install the Service/\n", stdout);
  std::fputs(" -remove to remove the Service/\n", stdout);
  std::fputs(" -password to host password set/\n", stdout);
  std::fflush(stdout);

  std::unique_ptr<CZOLTEventLoggerService> service;
  try {
    service = std::make_unique<CZOLTEventLoggerService>();
  } catch (const CErrorCodeException& e) {
    // Without the object there is no service to hand to the dispatcher.
    std::printf("Service failed to run w/err %s(0x%08lx)\n", GetSystemErrorTextA(e.code).c_str(),
                static_cast<unsigned long>(e.code));
    std::fflush(stdout);
    return 1;
  }
  if (!CServiceBase::Run(*service)) {
    const DWORD error = GetLastError();
    std::printf("Service failed to run w/err %s(0x%08lx)\n", GetSystemErrorTextA(error).c_str(),
                static_cast<unsigned long>(error));
    std::fflush(stdout);
  }
  if (IsLoggerPresent()) FlushLog();
  DropAllLoggers();
  service.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  UseUserLocale();
  // The arguments as wide text, as the entry receives them on Windows.
  std::vector<WString> args;
  for (int i = 1; i < argc; ++i) args.push_back(ArgumentToWide(argv[i]));

  switch (ParseConsoleAction(args)) {
    case ConsoleAction::Install:
      return Install();
    case ConsoleAction::Uninstall:
      return Uninstall();
    case ConsoleAction::Password: {
      // The whole list, the program first, as ResetPassword expects it.
      WString program = ArgumentToWide(argv[0]);
      std::vector<const WCHAR*> list = {program.c_str()};
      for (const auto& a : args) list.push_back(a.c_str());
      // The clear password leaves the process's command line (what other
      // users see in ps) as soon as it has been read.
      if (argc > 2) {
        for (char* p = argv[2]; *p != 0; ++p) *p = 0;
      }
      const int rc = ResetPassword(static_cast<int>(list.size()), list.data());
      if (args.size() > 1) Wipe(args[1]);
      return rc;
    }
    case ConsoleAction::Nothing:
      return 0;
    case ConsoleAction::RunService:
      break;
  }
  return RunService();
}

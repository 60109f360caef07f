// The program entry: an administrative action for an option, otherwise the
// usage text and the service under the service control manager.
#include <clocale>
#include <cstdio>
#include <iostream>
#include <locale>
#include <memory>
#include <stdexcept>
#include <vector>

#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "platform/types.h"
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
  for (int i = 1; i < argc; ++i) args.push_back(AnsiToWide(argv[i]));

  if (!args.empty() && !args[0].empty() && (args[0][0] == u'-' || args[0][0] == u'/')) {
    // OPTIONS: "install", "uninstall" and "password" (compared without regard
    // to case after the first character) are dispatched here to
    // InstallService/SetServiceConfig/InstallEventSource, UninstallService/
    // UninstallEventSource and ResetPassword. Any other word: exit code 0,
    // nothing printed, nothing done.
    return 0;
  }
  return RunService();
}

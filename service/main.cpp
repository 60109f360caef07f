// The program entry: an administrative action for an option, otherwise the
// usage text and the service under the service control manager.
#include <chrono>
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
#include "messages/forward.h"
#include "platform/core/types.h"
#include "platform/scm/service_control.h"
#include "platform/text/codepage.h"
#include "service/install.h"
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

// An argument as wide text. The command line is written in the terminal's
// character set, which on this platform is UTF-8 (also under the C locale), not
// necessarily the ANSI code page that ZOLT_ANSI_CODEPAGE may name: a text that
// is valid UTF-8 is read as such, anything else in the ANSI code page.
WString ArgumentToWide(const char* arg) {
  WString wide;
  if (MultiByteToWide(CP_UTF8, MB_ERR_INVALID_CHARS, arg, wide)) return wide;
  return AnsiToWide(arg);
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

bool EqualsNoCase(const WString& text, std::basic_string_view<WCHAR> word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    WCHAR c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
    if (c != word[i]) return false;
  }
  return true;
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
  // Events of a start that failed went to the forwarder just before this:
  // give the journal a moment to take them before the process ends.
  forward::Flush(std::chrono::seconds(2));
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

  if (!args.empty() && !args[0].empty() && (args[0][0] == u'-' || args[0][0] == u'/')) {
    const WString word = args[0].substr(1);
    if (EqualsNoCase(word, u"install")) return Install();
    if (EqualsNoCase(word, u"uninstall")) return Uninstall();
    if (EqualsNoCase(word, u"password")) {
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
    return 0;  // any other word: nothing printed, nothing done
  }
  return RunService();
}

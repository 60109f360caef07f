// The program entry: an administrative action for an option, otherwise the
// usage text and the service under the service control manager.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <iostream>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/passwordreset.h"
#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/forward.h"
#include "platform/console/console.h"
#include "platform/core/process.h"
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

void Wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// A password as wide text, strictly: valid UTF-8 (the terminal's character
// set), or else valid in the ANSI code page; false when it is neither, as a
// password must not be stored with characters replaced.
bool PasswordToWide(const std::string& bytes, WString& wide) {
  if (MultiByteToWide(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.c_str(), wide)) return true;
  Wipe(wide);
  if (MultiByteToWide(CP_ACP, MB_ERR_INVALID_CHARS, bytes.c_str(), wide)) return true;
  Wipe(wide);
  return false;
}

// The bytes a password within the limit can take: four per character at most.
constexpr std::size_t PASSWORD_MAX_BYTES = 4 * PASSWORD_MAX_UNITS;

// "-password -": one line from standard input, so that the password never
// stands on a command line. On a terminal a prompt goes to standard error and
// the typing is not echoed. False when nothing at all was read (end of input
// at once); tooLong when the line has more bytes than any password within
// the limit.
bool ReadPasswordLine(std::string& out, bool& tooLong) {
  tooLong = false;
  const bool terminal = console::StandardInputIsTerminal();
  std::unique_ptr<console::CNoEcho> quiet;
  if (terminal) {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    quiet = std::make_unique<console::CNoEcho>();
  }
  out.reserve(PASSWORD_MAX_BYTES + 1);  // no reallocation leaves a copy behind
  bool any = false;
  for (;;) {
    char c = 0;
    if (console::ReadStandardInputByte(c) <= 0) break;
    any = true;
    if (c == '\n') break;
    if (out.size() >= PASSWORD_MAX_BYTES) {
      tooLong = true;  // the rest of the line is not read
      break;
    }
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (terminal) {
    quiet.reset();
    std::fputs("\n", stderr);
  }
  return any;
}

// After a failed action that writes what only root or an Administrator may
// (the service manager, the registry, the settings and keys): says so when
// this process lacks those rights, after the failure's own lines.
int NeedsAdministrator(const char* action, int rc, DWORD error) {
  if (rc != 0 && error == ERROR_ACCESS_DENIED && !HasAdministratorRights()) {
    std::printf("%s\n",
                FormatStringMessageA(IDS_NEEDS_ADMINISTRATOR, std::string("zolt-eventlogger ") + action).c_str());
    std::fflush(stdout);
  }
  return rc;
}

// -password: the text from the argument, or from standard input for "-".
int PasswordCommand(char* program, int argc, char** argv) {
  WString programWide = ArgumentToWide(program);
  std::vector<const WCHAR*> list = {programWide.c_str(), WIDE("-password")};
  std::string bytes;
  bool given = argc > 2;
  bool tooLong = false;
  if (given && std::string_view(argv[2]) == "-") {
    given = ReadPasswordLine(bytes, tooLong);
  } else if (given) {
    bytes = argv[2];
    // The clear password leaves the process's command line (what other
    // users see in ps) as soon as it has been read.
    for (char* p = argv[2]; *p != 0; ++p) *p = 0;
  }
  PasswordInputProblem problem = PasswordInputProblem::None;
  WString password;
  if (tooLong) {
    problem = PasswordInputProblem::TooLong;
  } else if (given && !PasswordToWide(bytes, password)) {
    problem = PasswordInputProblem::InvalidText;
  }
  Wipe(bytes);
  if (given) list.push_back(password.c_str());
  const int rc = ResetPassword(static_cast<int>(list.size()), list.data(), problem);
  const DWORD error = GetLastError();  // that of the failed step
  Wipe(password);
  // The failures of reading or writing the installation's files and keys;
  // not those of the password given.
  switch (rc) {
    case PASSWORD_RESET_LOG_CONF_FAILED:
    case PASSWORD_RESET_SERVER_CONF_FAILED:
    case PASSWORD_RESET_ENCRYPT_FAILED:
    case PASSWORD_RESET_SAVE_FAILED:
      return NeedsAdministrator("-password", rc, error);
    default:
      return rc;
  }
}

int Install() {
  if (const DWORD rc = InstallService(); rc != 0) return NeedsAdministrator("-install", ProcessExitStatus(rc), rc);
  WCHAR description[] = WIDE("ZOLT Event Logger Service");
  SERVICE_DESCRIPTIONW descriptionInfo{description};
  if (const DWORD rc = SetServiceConfig(SERVICE_CONFIG_DESCRIPTION, &descriptionInfo); rc != 0) {
    return ProcessExitStatus(rc);
  }
  // Restart twice after 5 s, then leave it stopped; the empty texts clear a
  // reboot message and failure command set earlier.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
  WCHAR empty[] = WIDE("");
  WCHAR emptyCommand[] = WIDE("");
  SERVICE_FAILURE_ACTIONSW failureInfo{0, empty, emptyCommand, 3, actions};
  if (const DWORD rc = SetServiceConfig(SERVICE_CONFIG_FAILURE_ACTIONS, &failureInfo); rc != 0) {
    return ProcessExitStatus(rc);
  }
  InstallEventSource(SERVICE_NAME);
  return 0;
}

int Uninstall() {
  const DWORD rc = UninstallService();
  UninstallEventSource(SERVICE_NAME);  // also when the service could not be removed
  return NeedsAdministrator("-uninstall", ProcessExitStatus(rc), rc);
}

constexpr const char* USAGE =
    "Usage: zolt-eventlogger [OPTION]\n"
    "Without an option the program runs as the service ZOLTEventloggerV1, started by\n"
    "the service manager. Options (also written with \"/\", in any letter case):\n"
    "  -install        register the service and its event source\n"
    "  -uninstall      stop and remove the service and its event source (also -remove)\n"
    "  -password -     read the controller password from standard input and store it\n"
    "                  encrypted in server.yml (-password NEW takes it from the command\n"
    "                  line, where other users can see it)\n"
    "  -help           show this text (also --help, -h, -?, /?)\n"
    "  -version        show the version (also --version)\n";

// An option the program does not take: the usage where errors go, and the
// code Windows programs give for a parameter they do not know.
int UnknownOption(const std::string& option) {
  std::fprintf(stderr, "zolt-eventlogger: unknown option '%s'\n%s", option.c_str(), USAGE);
  return UNKNOWN_OPTION_EXIT_STATUS;
}

int RunService() {
  // So that the service idles at its small size between polls.
  KeepLargeBlocksApart();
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

  switch (ParseConsoleAction(args)) {
    case ConsoleAction::Install:
      return Install();
    case ConsoleAction::Uninstall:
      return Uninstall();
    case ConsoleAction::Password:
      if (args.size() > 1) Wipe(args[1]);
      return PasswordCommand(argv[0], argc, argv);
    case ConsoleAction::Help:
      std::fputs(USAGE, stdout);
      return 0;
    case ConsoleAction::Version:
      std::printf("zolt-eventlogger %s\n", ZOLT_VERSION);
      return 0;
    case ConsoleAction::Unknown:
      return UnknownOption(argv[1]);
    case ConsoleAction::RunService:
      break;
  }
  return RunService();
}

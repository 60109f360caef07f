// The console's reading of the command line: the arguments as wide text and the
// action the first one names.
#pragma once

#include <vector>

#include "platform/core/types.h"

enum class ConsoleAction {
  RunService,  // no option: run as the service
  Install,     // -install
  Uninstall,   // -uninstall (or -remove, the word the usage text offers)
  Password,    // -password NEW
  Help,        // -help, --help, -h, -? or /?: the usage on standard output
  Version,     // -version or --version
  Unknown,     // any other option: the usage on standard error, nothing done
};

// The exit status of an unknown option: ERROR_INVALID_PARAMETER, as Windows
// programs answer a parameter they do not take.
inline constexpr int UNKNOWN_OPTION_EXIT_STATUS = 87;

// An argument as wide text. The command line is written in the terminal's
// character set, which on this platform is UTF-8 (also under the C locale), not
// necessarily the ANSI code page that ZOLT_ANSI_CODEPAGE may name: a text that
// is valid UTF-8 is read as such, anything else in the ANSI code page.
WString ArgumentToWide(const char* arg);

// The action of the arguments after the program name. An option starts with
// '-' or '/' and its word is compared without regard to ASCII letter case.
ConsoleAction ParseConsoleAction(const std::vector<WString>& args);

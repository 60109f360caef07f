// The password-reset command: "-password NEW" stores a new controller password
// in server.yml, encrypted, keeping the file's other settings as loaded.
#pragma once

#include "platform/core/types.h"

// Exit codes of ResetPassword.
constexpr int PASSWORD_RESET_OK = 0;
constexpr int PASSWORD_RESET_LOG_CONF_FAILED = 1;     // log.yml could not be loaded
constexpr int PASSWORD_RESET_SERVER_CONF_FAILED = 2;  // server.yml could not be loaded
constexpr int PASSWORD_RESET_ENCRYPT_FAILED = 3;      // the cipher failed
constexpr int PASSWORD_RESET_EMPTY_PASSWORD = 4;      // nothing left to encrypt
constexpr int PASSWORD_RESET_SAVE_FAILED = 5;         // server.yml could not be written
constexpr int PASSWORD_RESET_NO_PASSWORD = 6;         // no password argument

// argv is the program's whole argument list: [0] the program, [1] the option,
// [2] the new password; further arguments are ignored. Every step is reported
// on standard output (one line each) and, once log.yml is loaded, in the
// diagnostic log. The running service is not told: it uses the new password
// from its next start on.
int ResetPassword(int argc, const WCHAR* const* argv);

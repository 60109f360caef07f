// The password-reset command: "-password NEW" stores a new controller password
// in server.yml, encrypted, keeping the file's other settings as loaded.
#pragma once

#include <cstddef>

#include "platform/core/types.h"

// Exit codes of ResetPassword.
constexpr int PASSWORD_RESET_OK = 0;
constexpr int PASSWORD_RESET_LOG_CONF_FAILED = 1;     // log.yml could not be loaded
constexpr int PASSWORD_RESET_SERVER_CONF_FAILED = 2;  // server.yml could not be loaded
constexpr int PASSWORD_RESET_ENCRYPT_FAILED = 3;      // the cipher failed
constexpr int PASSWORD_RESET_EMPTY_PASSWORD = 4;      // nothing left to encrypt
constexpr int PASSWORD_RESET_SAVE_FAILED = 5;         // server.yml could not be written
constexpr int PASSWORD_RESET_NO_PASSWORD = 6;         // no password argument
constexpr int PASSWORD_RESET_INVALID_TEXT = 7;        // not valid text in the console's character set
constexpr int PASSWORD_RESET_TOO_LONG = 8;            // longer than PASSWORD_MAX_UNITS

// The longest password stored: what server.yml's passwordplain takes, in
// UTF-16 units.
constexpr std::size_t PASSWORD_MAX_UNITS = 255;

// What the program entry found wrong with the password before it could be
// passed on as text.
enum class PasswordInputProblem {
  None,
  InvalidText,  // bytes that are no text in the console's character set
  TooLong,      // more bytes than any password within the limit has
};

// argv is the program's whole argument list: [0] the program, [1] the option,
// [2] the new password; further arguments are ignored. Every step is reported
// on standard output (one line each) and, once log.yml is loaded, in the
// diagnostic log. The running service is not told: it uses the new password
// from its next start on.
int ResetPassword(int argc, const WCHAR* const* argv, PasswordInputProblem problem = PasswordInputProblem::None);

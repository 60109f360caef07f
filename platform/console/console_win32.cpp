// The console on Windows: the console input's mode, and standard input as a
// handle (a console, a pipe or a file).
#include "platform/console/console.h"

namespace console {

struct CNoEcho::Saved {
  DWORD mode = 0;
};

bool StandardInputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

CNoEcho::CNoEcho() {
  auto saved = std::make_unique<Saved>();
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (GetConsoleMode(input, &saved->mode) == FALSE) return;
  const DWORD quiet = (saved->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT;
  if (SetConsoleMode(input, quiet) != FALSE) saved_ = std::move(saved);
}

CNoEcho::~CNoEcho() {
  if (saved_) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
}

int ReadStandardInputByte(char& c) {
  DWORD read = 0;
  if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &read, nullptr) == FALSE) {
    // A pipe whose writer has gone is the end of the input, not a failure.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return read == 1 ? 1 : 0;
}

}  // namespace console

int ProcessExitStatus(DWORD code) { return static_cast<int>(code); }

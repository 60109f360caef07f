// The console on Windows: the console input's mode, and standard input as a
// handle (a console, a pipe or a file).
#include <iterator>
#include <string>

#include "platform/console/console.h"

namespace console {

namespace {

// What a console read gave and the caller has not taken yet, as UTF-8. A
// console hands out text in its own code page, which need not be the one the
// password is kept in: its UTF-16 form is read instead and converted here.
std::string pending;
std::size_t taken = 0;

void Forget() {
  SecureZeroMemory(pending.data(), pending.size());
  pending.clear();
  taken = 0;
}

bool ReadConsoleLine(HANDLE input) {
  WCHAR buffer[512];
  DWORD read = 0;
  if (!ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &read, nullptr) || read == 0) return false;
  // Ctrl+Z at the start of a line is the end of the input, as for a file.
  if (buffer[0] == 0x1A) {
    SecureZeroMemory(buffer, sizeof buffer);
    return false;
  }
  Forget();
  const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(read), nullptr, 0, nullptr, nullptr);
  if (size > 0) {
    pending.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(read), pending.data(), size, nullptr, nullptr);
  }
  SecureZeroMemory(buffer, sizeof buffer);
  return !pending.empty();
}

}  // namespace

struct CNoEcho::Saved {
  DWORD mode = 0;
};

UINT OutputCodePage(bool standardError) {
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(standardError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &mode) == FALSE) {
    return CP_ACP;
  }
  const UINT codePage = GetConsoleOutputCP();
  return codePage != 0 ? codePage : CP_ACP;
}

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
  // What was typed and not taken (the rest of a line too long) goes too.
  Forget();
}

int ReadStandardInputByte(char& c) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) {
    if (taken == pending.size() && !ReadConsoleLine(input)) {
      Forget();
      return 0;
    }
    c = pending[taken++];
    if (taken == pending.size()) Forget();
    return 1;
  }
  DWORD read = 0;
  if (ReadFile(input, &c, 1, &read, nullptr) == FALSE) {
    // A pipe whose writer has gone is the end of the input, not a failure.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return read == 1 ? 1 : 0;
}

}  // namespace console

int ProcessExitStatus(DWORD code) { return static_cast<int>(code); }

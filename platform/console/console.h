// The console the administrator types into: whether standard input is a
// terminal, its echo turned off while a password is typed, and reading it a
// byte at a time (so that nothing beyond the line is taken in or kept).
#pragma once

#include <memory>

#include "platform/core/types.h"

namespace console {

bool StandardInputIsTerminal();

// The code page text written to standard output (or standard error) must be
// in: a Windows console's output code page (the OEM one, not the ANSI one),
// otherwise, redirected to a file or a pipe, and on Linux, the ANSI code page.
UINT OutputCodePage(bool standardError);

// Turns the echo of the terminal at standard input off for the object's life
// (nothing when it is not a terminal).
class CNoEcho {
 public:
  CNoEcho();
  ~CNoEcho();
  CNoEcho(const CNoEcho&) = delete;
  CNoEcho& operator=(const CNoEcho&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Reads one byte of standard input: 1, 0 at its end, -1 on a failure.
int ReadStandardInputByte(char& c);

}  // namespace console

// A Windows error code as the process's exit status: the code itself on
// Windows; POSIX keeps only the low 8 bits, so there a code whose low bits are
// all zero becomes 1 rather than read as success.
int ProcessExitStatus(DWORD code);

// The console on a POSIX terminal.
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console/console.h"

namespace console {

// Hides typing by editing the terminal settings of descriptor 0 and later writing the saved copy
// back. The copy is kept only if the change succeeded, so otherwise the destructor restores
// nothing.
struct CNoEcho::Saved {
  termios settings{};
};

UINT OutputCodePage(bool) { return CP_ACP; }

bool StandardInputIsTerminal() { return ::isatty(0) == 1; }

CNoEcho::CNoEcho() {
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(0, &saved->settings) != 0) return;
  termios quiet = saved->settings;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
  quiet.c_lflag |= ICANON;
  // TCSAFLUSH also discards input typed but not yet read.
  if (::tcsetattr(0, TCSAFLUSH, &quiet) == 0) saved_ = std::move(saved);
}

CNoEcho::~CNoEcho() {
  if (saved_) ::tcsetattr(0, TCSAFLUSH, &saved_->settings);
}

int ReadStandardInputByte(char& c) {
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? 1 : (n == 0 ? 0 : -1);
  }
}

}  // namespace console

int ProcessExitStatus(DWORD code) {
  if (code == 0) return 0;
  // For example, 256 has low byte 0 and exits as 1, while 1326 (0x52E) exits as 46.
  const int low = static_cast<int>(code & 0xFFu);
  return low == 0 ? 1 : low;
}

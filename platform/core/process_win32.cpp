// The process on Windows: the unhandled-exception filter stands for the fatal
// signals; the C runtime's stdio buffer is not reached behind its lock.
#include <io.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/core/process.h"
#include "platform/core/types.h"

namespace {

void (*fatalHandler)() = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  static LONG once = 0;
  if (InterlockedExchange(&once, 1) == 0 && fatalHandler != nullptr) fatalHandler();
  return previousFilter != nullptr ? previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void OnAbort(int) {
  if (fatalHandler != nullptr) fatalHandler();
}

}  // namespace

long CurrentThreadNumber() { return static_cast<long>(GetCurrentThreadId()); }

bool HasAdministratorRights() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
  BOOL member = FALSE;
  // Without UAC's elevation the Administrators group is for denial only: not a member.
  return CheckTokenMembership(nullptr, sid, &member) && member;
}

void PauseOneMillisecond() { Sleep(1); }

bool LocalTimeOf(std::time_t moment, std::tm& out) { return localtime_s(&out, &moment) == 0; }

void ReleaseFreeMemory() { HeapCompact(GetProcessHeap(), 0); }

// The Windows heap hands large blocks to the system directly already.
void KeepLargeBlocksApart() {}

void WriteToFileRaw(std::FILE* file, const char* text, std::size_t length) {
  const int fd = _fileno(file);
  while (length > 0) {
    const unsigned chunk = length > 0x40000000u ? 0x40000000u : static_cast<unsigned>(length);
    const int n = _write(fd, text, chunk);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

void DrainFileBufferRaw(std::FILE*) {}

void InstallFatalFaultHandler(void (*handler)()) {
  static std::once_flag once;
  std::call_once(once, [handler] {
    fatalHandler = handler;
    previousFilter = SetUnhandledExceptionFilter(OnUnhandledException);
    std::signal(SIGABRT, OnAbort);
  });
}

// The process on Linux: glibc's stdio buffer and malloc_trim, signals.
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/core/process.h"

namespace {

struct sigaction previousActions[NSIG];
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
void (*fatalHandler)() = nullptr;

// Runs the handler, then hands the signal on to what was installed before
// (by default: end the process with it).
void OnFatalSignal(int signo) {
  const int savedErrno = errno;
  if (fatalHandler != nullptr) fatalHandler();
  errno = savedErrno;
  ::sigaction(signo, &previousActions[signo], nullptr);
  ::raise(signo);
}

void WriteAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

long CurrentThreadNumber() { return static_cast<long>(::syscall(SYS_gettid)); }

bool HasAdministratorRights() { return ::geteuid() == 0; }

void PauseOneMillisecond() {
  timespec pause{0, 1000000};
  ::nanosleep(&pause, nullptr);
}

bool LocalTimeOf(std::time_t moment, std::tm& out) { return ::localtime_r(&moment, &out) != nullptr; }

void ReleaseFreeMemory() { ::malloc_trim(0); }

void KeepLargeBlocksApart() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

void WriteToFileRaw(std::FILE* file, const char* text, std::size_t length) { WriteAll(file->_fileno, text, length); }

void DrainFileBufferRaw(std::FILE* file) {
  const char* from = file->_IO_write_base;
  const char* to = file->_IO_write_ptr;
  if (from != nullptr && to != nullptr && from < to) WriteAll(file->_fileno, from, static_cast<std::size_t>(to - from));
  // The bytes are in the file now; fclose at exit must not write them again.
  file->_IO_write_ptr = file->_IO_write_base;
}

void InstallFatalFaultHandler(void (*handler)()) {
  static std::once_flag once;
  std::call_once(once, [handler] {
    fatalHandler = handler;
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signo : FATAL_SIGNALS) ::sigaction(signo, &action, &previousActions[signo]);
  });
}

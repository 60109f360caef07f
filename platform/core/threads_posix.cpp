// Work items on detached threads, and events on a mutex and condition variable.
#include "platform/core/threads.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

// Emulates part of the Windows thread and event API on POSIX, and implements a stop request on an
// eventfd. CreateEventW puts an Event in one process-wide table and returns its number; the set,
// reset and wait calls look that number up and then work under the event's own mutex. The table's
// lock is held only for the lookup, so a blocked wait does not hold up other handles. CStopRequest
// uses none of this: it pairs a flag with a descriptor that poll can watch.
struct Event {
  std::mutex mutex;
  std::condition_variable changed;
  bool manualReset = true;
  bool signalled = false;
};

// Handles are numbers handed out once; the table owns the events, so a handle
// that was closed or never existed is recognised and refused.
class HandleTable {
 public:
  HANDLE Add(std::shared_ptr<Event> event) {
    std::lock_guard lock(mutex_);
    // Numbers only rise, the first being 0x10004, so a closed handle does not come to name a newer
    // event.
    next_ += 4;
    HANDLE handle = reinterpret_cast<HANDLE>(next_);
    events_.emplace(next_, std::move(event));
    return handle;
  }
  // The caller shares ownership, so an event closed during a wait lives until that wait returns.
  std::shared_ptr<Event> Find(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == events_.end() ? nullptr : it->second;
  }
  bool Remove(HANDLE handle) {
    std::lock_guard lock(mutex_);
    return events_.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1;
  }

 private:
  std::mutex mutex_;
  // Start well above small integers and away from INVALID_HANDLE_VALUE.
  std::uintptr_t next_ = 0x10000;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Event>> events_;
};

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

std::shared_ptr<Event> FindEvent(HANDLE handle) {
  auto event = Handles().Find(handle);
  if (!event) SetLastError(ERROR_INVALID_HANDLE);
  return event;
}

}  // namespace

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, LPVOID context, ULONG /*flags*/) {
  if (function == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::thread([function, context] { function(context); }).detach();
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  // Only unnamed events with default security are supported; an empty name counts as none.
  if (attributes != nullptr || (name != nullptr && *name != 0)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto event = std::make_shared<Event>();
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  SetLastError(ERROR_SUCCESS);
  return Handles().Add(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
  auto event = FindEvent(handle);
  if (!event) return FALSE;
  {
    // Changing the flag under the mutex keeps a waiter from missing the notification between
    // testing the flag and going to sleep.
    std::lock_guard lock(event->mutex);
    event->signalled = true;
  }
  if (event->manualReset) {
    event->changed.notify_all();
  } else {
    // One waiter is enough, since the first to wake consumes the signal.
    event->changed.notify_one();
  }
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  auto event = FindEvent(handle);
  if (!event) return FALSE;
  std::lock_guard lock(event->mutex);
  event->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto event = FindEvent(handle);
  if (!event) return WAIT_FAILED;
  std::unique_lock lock(event->mutex);
  auto ready = [&] { return event->signalled; };
  // Taken as a number, INFINITE would be a timeout of about 49.7 days.
  if (milliseconds == INFINITE) {
    event->changed.wait(lock, ready);
  } else if (!event->changed.wait_until(
                 lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds), ready)) {
    return WAIT_TIMEOUT;
  }
  // Still under the lock, so one signal releases a single waiter; a timeout has already returned
  // without touching it.
  if (!event->manualReset) event->signalled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
  if (!Handles().Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

CStopRequest::CStopRequest() {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

CStopRequest::~CStopRequest() { close(fd_); }

void CStopRequest::Set() {
  // The flag goes first, because the write is what wakes a poll.
  set_.store(true);
  // Only write() here: a signal handler may call this. The counter is never
  // read back, so the descriptor stays readable.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

bool CStopRequest::Wait(DWORD milliseconds) const {
  // The deadline is fixed once, so interrupted or sliced polls do not lengthen the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!IsSet()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Long waits are sliced because poll takes an int: two hours polls 3600000 ms, then loops for
    // the rest.
    pollfd p{fd_, POLLIN, 0};
    // Rounded up, so that a wait is never shorter than asked for.
    const int timeout = left.count() > 3600000 ? 3600000 : static_cast<int>(left.count()) + 1;
    if (poll(&p, 1, timeout) < 0 && errno != EINTR) break;
  }
  return IsSet();
}

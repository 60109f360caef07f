// Work items on detached threads, and events on a mutex and condition variable.
#include "platform/core/threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

// Windows-style events and work items built on the standard library. A handle is a key into one
// process-wide table, which leads to a shared Event holding a flag, a mutex and a condition
// variable. Setting, resetting and waiting first look the event up, then work under that event's
// own mutex, so the table's lock is not held during a wait.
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
    // Counts upward and does not go back on removal, so a closed handle does not come to name a
    // newer event. The first handle is 0x10004.
    next_ += 4;
    HANDLE handle = reinterpret_cast<HANDLE>(next_);
    events_.emplace(next_, std::move(event));
    return handle;
  }
  std::shared_ptr<Event> Find(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(reinterpret_cast<std::uintptr_t>(handle));
    // The shared pointer is copied under the lock and keeps the event alive for its user even if
    // CloseHandle erases the entry meanwhile.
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
    std::lock_guard lock(event->mutex);
    // Changed under the mutex, or a waiter between testing the flag and going to sleep could miss
    // the notification.
    event->signalled = true;
  }
  if (event->manualReset) {
    event->changed.notify_all();
  } else {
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
  // INFINITE needs its own branch: as a plain number, 0xFFFFFFFF ms would time out after about
  // 49.7 days.
  if (milliseconds == INFINITE) {
    event->changed.wait(lock, ready);
  } else if (!event->changed.wait_until(
                 lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds), ready)) {
    return WAIT_TIMEOUT;
  }
  // Still under the lock that saw the flag set, so one signal releases one waiter. Two SetEvent
  // calls before a wait count as one.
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

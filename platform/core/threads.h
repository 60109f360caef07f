// Threads and events: QueueUserWorkItem (a long-running work item gets a
// detached thread of its own), events with manual or automatic reset,
// WaitForSingleObject with a time limit, and CloseHandle for event handles
// (the system's own on Windows), and the stop request of this system.
#pragma once

#include <atomic>

#include "platform/core/types.h"

#ifndef _WIN32

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

constexpr ULONG WT_EXECUTEDEFAULT = 0x00000000u;
constexpr ULONG WT_EXECUTELONGFUNCTION = 0x00000010u;

constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_ABANDONED = 0x00000080u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Runs function(context) on a thread of its own, which is detached: nothing
// waits for it, so the work item tells its end through an event of its own.
// Every flag combination is accepted. FALSE with the last error
// ERROR_NOT_ENOUGH_MEMORY when no thread can be started; ERROR_INVALID_PARAMETER
// for a null function.
BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, LPVOID context, ULONG flags);

// An event, not shared with other processes: the security attributes must be
// null and the name null or empty (named events are not supported:
// ERROR_NOT_SUPPORTED). manualReset TRUE keeps the event signalled until
// ResetEvent; FALSE releases one waiter and resets. Returns null with the last
// error set on failure.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits until the event is signalled (WAIT_OBJECT_0) or the time in
// milliseconds has passed (WAIT_TIMEOUT); INFINITE waits without limit, 0 only
// tests. WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that is not an open
// event. A handle closed by another thread during the wait stays valid for the
// waiter until its wait ends.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Closes an event handle. FALSE with ERROR_INVALID_HANDLE for anything else
// (also a handle closed already).
BOOL CloseHandle(HANDLE handle);

#endif  // !_WIN32

// A stop request that waits on sockets can include (winsock::WaitSocket): once
// Set, a wait ends at once. A request is
// never withdrawn. Set is safe from any thread and from a signal handler.
class CStopRequest {
 public:
  // Raises std::system_error when no descriptor can be had.
  CStopRequest();
  ~CStopRequest();
  CStopRequest(const CStopRequest&) = delete;
  CStopRequest& operator=(const CStopRequest&) = delete;

  void Set();
  bool IsSet() const { return set_.load(); }
#ifndef _WIN32
  // Readable once Set; for poll() next to the descriptors being waited on.
  int Fd() const { return fd_; }
#endif
  // Sleeps for the milliseconds or until the request is set; true when set.
  bool Wait(DWORD milliseconds) const;

 private:
#ifdef _WIN32
  HANDLE event_ = nullptr;  // a manual-reset event
#else
  int fd_ = -1;
#endif
  std::atomic<bool> set_{false};
};

// This system's socket additions on Winsock. WSAPoll cannot wait on the stop
// request's event, so a wait is taken in slices and the request is looked at
// between them.
#include <algorithm>

#include "platform/net/winsock.h"

namespace winsock {

namespace {
constexpr int STOP_SLICE_MS = 50;
}  // namespace

int SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : WSAGetLastError();
}

bool ConnectInProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

int PendingError(SOCKET s) {
  int error = 0;
  int size = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) return WSAGetLastError();
  return error;
}

int WaitSocket(SOCKET s, int directions, int timeoutMs, const CStopRequest* stop) {
  SHORT events = 0;
  if (directions & WAIT_READABLE) events |= POLLRDNORM;
  if (directions & WAIT_WRITABLE) events |= POLLWRNORM;
  if (events == 0) {
    // Nothing to wait for on the socket (WSAPoll refuses that): only the time.
    if (stop != nullptr) return stop->Wait(static_cast<DWORD>(std::max(timeoutMs, 0))) ? WAIT_STOPPED : 0;
    Sleep(static_cast<DWORD>(std::max(timeoutMs, 0)));
    return 0;
  }
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
  for (;;) {
    if (stop != nullptr && stop->IsSet()) return WAIT_STOPPED;
    const ULONGLONG now = GetTickCount64();
    const int left = now >= end ? 0 : static_cast<int>(end - now);
    WSAPOLLFD fd{};
    fd.fd = s;
    fd.events = events;
    const int n = WSAPoll(&fd, 1, stop != nullptr ? std::min(left, STOP_SLICE_MS) : left);
    if (n == SOCKET_ERROR) return SOCKET_ERROR;
    if (n > 0 && fd.revents != 0) return 1;
    if (left == 0) return stop != nullptr && stop->IsSet() ? WAIT_STOPPED : 0;
  }
}

}  // namespace winsock

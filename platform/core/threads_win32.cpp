// The stop request on a manual-reset event; the rest of this facility is the
// Windows API itself.
#include <system_error>

#include "platform/core/threads.h"

CStopRequest::CStopRequest() {
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event_ == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateEventW");
  }
}

CStopRequest::~CStopRequest() { CloseHandle(event_); }

void CStopRequest::Set() {
  set_.store(true);
  SetEvent(event_);
}

bool CStopRequest::Wait(DWORD milliseconds) const {
  if (!IsSet()) WaitForSingleObject(event_, milliseconds);
  return IsSet();
}

// Event writers: the small helpers through which the system writes its events
// under the source "ZOLTEventloggerV1" of the Application log. A failed
// registration or write is not reported further.
#pragma once

#include <optional>
#include <vector>

#include "messages/forward.h"
#include "platform/core/types.h"
#include "platform/eventlog/eventlog.h"

// Every writer below also hands what it wrote to the forwarder (the journal or
// syslog), after the write and only when it succeeded.

// Each of these registers the source, writes one event and deregisters it.
void ReportErrorEvent(DWORD eventId, const WString& s1);
void ReportErrorEvent(DWORD eventId, const WString& s1, const WString& s2);
void ReportInfoEvent(DWORD eventId, const WString& s1);

// Writes one event with one insertion string on the caller's registered source.
// Returns whether the write succeeded.
bool ReportEventOnSource(HANDLE source, WORD type, DWORD eventId, const WString& s1);

// Writes one event on the caller's registered source without forwarding it:
// the event as written (with its record number), for the caller to forward
// itself, for a batch once it is committed. Nothing when the write failed.
std::optional<forward::Event> WriteEvent(HANDLE source, WORD type, DWORD eventId, std::vector<WString> strings);

// A registration of "ZOLTEventloggerV1" for a series of writes, deregistered when
// the object goes. Get() is null when the registration failed; writes on it then
// fail quietly.
class CEventSourceHandle {
 public:
  CEventSourceHandle();
  ~CEventSourceHandle();
  CEventSourceHandle(const CEventSourceHandle&) = delete;
  CEventSourceHandle& operator=(const CEventSourceHandle&) = delete;

  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_;
};

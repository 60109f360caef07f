// Event writers on the Application log. Each writer that registers the source
// itself releases it on every path, exceptions included.
#include "messages/eventwriter.h"

#include "messages/ids.h"

namespace {

void ReportOnce(WORD type, DWORD eventId, const WCHAR** strings, WORD count) {
  CEventSourceHandle source;
  // Neither a failed registration nor a failed write is reported: the caller
  // logs its own line regardless.
  ReportEventW(source.Get(), type, 0, eventId, nullptr, count, 0, strings, nullptr);
}

}  // namespace

CEventSourceHandle::CEventSourceHandle() : handle_(RegisterEventSourceW(nullptr, EVENT_SOURCE_NAME)) {}

CEventSourceHandle::~CEventSourceHandle() {
  if (handle_ != nullptr) DeregisterEventSource(handle_);
}

void ReportErrorEvent(DWORD eventId, const WString& s1) {
  const WCHAR* strings[] = {s1.c_str()};
  ReportOnce(EVENTLOG_ERROR_TYPE, eventId, strings, 1);
}

void ReportErrorEvent(DWORD eventId, const WString& s1, const WString& s2) {
  const WCHAR* strings[] = {s1.c_str(), s2.c_str()};
  ReportOnce(EVENTLOG_ERROR_TYPE, eventId, strings, 2);
}

void ReportInfoEvent(DWORD eventId, const WString& s1) {
  const WCHAR* strings[] = {s1.c_str()};
  ReportOnce(EVENTLOG_INFORMATION_TYPE, eventId, strings, 1);
}

bool ReportEventOnSource(HANDLE source, WORD type, DWORD eventId, const WString& s1) {
  const WCHAR* strings[] = {s1.c_str()};
  return ReportEventW(source, type, 0, eventId, nullptr, 1, 0, strings, nullptr) != FALSE;
}

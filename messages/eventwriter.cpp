// Event writers on the Application log. Each writer that registers the source
// itself releases it on every path, exceptions included.
#include "messages/eventwriter.h"

#include "messages/ids.h"

namespace {

bool WriteAndForward(HANDLE source, WORD type, DWORD eventId, std::vector<WString> strings) {
  std::optional<forward::Event> written = WriteEvent(source, type, eventId, std::move(strings));
  if (!written) return false;
  forward::Forward(std::move(*written));
  return true;
}

void ReportOnce(WORD type, DWORD eventId, std::vector<WString> strings) {
  CEventSourceHandle source;
  // Neither a failed registration nor a failed write is reported: the caller
  // logs its own line regardless.
  WriteAndForward(source.Get(), type, eventId, std::move(strings));
}

}  // namespace

CEventSourceHandle::CEventSourceHandle() : handle_(RegisterEventSourceW(nullptr, EVENT_SOURCE_NAME)) {}

CEventSourceHandle::~CEventSourceHandle() {
  if (handle_ != nullptr) DeregisterEventSource(handle_);
}

void ReportErrorEvent(DWORD eventId, const WString& s1) { ReportOnce(EVENTLOG_ERROR_TYPE, eventId, {s1}); }

void ReportErrorEvent(DWORD eventId, const WString& s1, const WString& s2) {
  ReportOnce(EVENTLOG_ERROR_TYPE, eventId, {s1, s2});
}

void ReportInfoEvent(DWORD eventId, const WString& s1) { ReportOnce(EVENTLOG_INFORMATION_TYPE, eventId, {s1}); }

bool ReportEventOnSource(HANDLE source, WORD type, DWORD eventId, const WString& s1) {
  return WriteAndForward(source, type, eventId, {s1});
}

std::optional<forward::Event> WriteEvent(HANDLE source, WORD type, DWORD eventId, std::vector<WString> strings) {
  std::vector<const WCHAR*> pointers;
  pointers.reserve(strings.size());
  for (const WString& s : strings) pointers.push_back(s.c_str());
  if (ReportEventW(source, type, 0, eventId, nullptr, static_cast<WORD>(pointers.size()), 0, pointers.data(),
                   nullptr) == FALSE) {
    return std::nullopt;
  }
  forward::Event event;
  event.eventId = eventId;
  event.type = type;
  event.strings = std::move(strings);
  event.recordNumber = eventlog::LastWrittenRecord(source);
  return event;
}

// Event writers on the Application log. Each writer that registers the source
// itself releases it on every path, exceptions included.
#include "messages/eventwriter.h"

#include <memory>

#include "messages/ids.h"

namespace {

// The strings cut to the stored length, and the pointers ReportEventW takes.
class CInsertionStrings {
 public:
  explicit CInsertionStrings(const std::vector<WString>& strings) {
    texts_.reserve(strings.size());
    for (const auto& s : strings) texts_.push_back(CutInsertionString(s));
    for (const auto& s : texts_) pointers_.push_back(s.c_str());
  }
  CInsertionStrings(const CInsertionStrings&) = delete;
  CInsertionStrings& operator=(const CInsertionStrings&) = delete;
  const WCHAR** Pointers() { return pointers_.empty() ? nullptr : pointers_.data(); }
  WORD Count() const { return static_cast<WORD>(pointers_.size()); }
  // The strings as stored, for the forwarder (the object is done with them).
  std::vector<WString> Take() {
    pointers_.clear();
    return std::move(texts_);
  }

 private:
  std::vector<WString> texts_;
  std::vector<const WCHAR*> pointers_;
};

bool ReportOnSource(HANDLE source, WORD type, DWORD eventId, const std::vector<WString>& strings) {
  CInsertionStrings inserts(strings);
  if (ReportEventW(source, type, 0, eventId, nullptr, inserts.Count(), 0, inserts.Pointers(), nullptr) == FALSE) {
    return false;
  }
  forward::Event event;
  event.eventId = eventId;
  event.type = type;
  event.strings = inserts.Take();
  event.recordNumber = eventlog::LastWrittenRecord(source);
  forward::Forward(std::move(event));
  return true;
}

}  // namespace

WString CutInsertionString(const WString& text) {
  if (text.size() <= MAX_INSERTION_STRING_UNITS) return text;
  const WString mark = INSERTION_STRING_CUT_MARK;
  std::size_t keep = MAX_INSERTION_STRING_UNITS - mark.size();
  // A high surrogate at the cut would lose its partner.
  if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
  return text.substr(0, keep) + mark;
}

CEventSourceHandle::CEventSourceHandle() : handle_(RegisterEventSourceW(nullptr, EVENT_SOURCE_NAME)) {
  if (handle_ == nullptr) error_ = GetLastError();
}

CEventSourceHandle::~CEventSourceHandle() {
  if (handle_ != nullptr) DeregisterEventSource(handle_);
}

bool ReportEventStrings(WORD type, DWORD eventId, const std::vector<WString>& strings) {
  CEventSourceHandle source;
  if (source.Get() == nullptr) return false;
  return ReportOnSource(source.Get(), type, eventId, strings);
}

void ReportErrorEvent(DWORD eventId, const WString& s1) { ReportEventStrings(EVENTLOG_ERROR_TYPE, eventId, {s1}); }

void ReportErrorEvent(DWORD eventId, const WString& s1, const WString& s2) {
  ReportEventStrings(EVENTLOG_ERROR_TYPE, eventId, {s1, s2});
}

void ReportInfoEvent(DWORD eventId, const WString& s1) { ReportEventStrings(EVENTLOG_INFORMATION_TYPE, eventId, {s1}); }

bool ReportEventOnSource(HANDLE source, WORD type, DWORD eventId, const WString& s1) {
  return ReportOnSource(source, type, eventId, {s1});
}

DWORD ReportEventBatch(HANDLE source, const std::vector<EventToWrite>& events, std::int64_t& lastRecord) {
  std::vector<std::unique_ptr<CInsertionStrings>> inserts;
  std::vector<eventlog::EventToReport> batch;
  inserts.reserve(events.size());
  batch.reserve(events.size());
  for (const auto& e : events) {
    inserts.push_back(std::make_unique<CInsertionStrings>(e.strings));
    eventlog::EventToReport r;
    r.type = e.type;
    r.eventId = e.eventId;
    r.numStrings = inserts.back()->Count();
    r.strings = inserts.back()->Pointers();
    r.dataSize = static_cast<DWORD>(e.data.size());
    r.rawData = e.data.empty() ? nullptr : e.data.data();
    batch.push_back(r);
  }
  if (eventlog::ReportEvents(source, batch.data(), batch.size(), &lastRecord) == FALSE) return GetLastError();
  // Committed: one transaction numbers its rows one after another, ending at
  // lastRecord.
  std::vector<forward::Event> written;
  written.reserve(events.size());
  const std::int64_t first = lastRecord - static_cast<std::int64_t>(events.size()) + 1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    forward::Event event;
    event.eventId = events[i].eventId;
    event.type = events[i].type;
    event.strings = inserts[i]->Take();
    event.recordNumber = first + static_cast<std::int64_t>(i);
    event.fields = events[i].fields;
    written.push_back(std::move(event));
  }
  forward::Forward(std::move(written));
  return 0;
}

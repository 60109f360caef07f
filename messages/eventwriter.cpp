// Event writers on the Application log. Each writer that registers the source
// itself releases it on every path, exceptions included.
#include "messages/eventwriter.h"

#include <memory>

#include "messages/convert.h"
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

DWORD ReportEventStream(HANDLE source, const StreamSupplier& next, std::size_t& count, std::int64_t& lastRecord) {
  // Copies for the forwarder only when it would send them anywhere, and only
  // of the events its queue will take: for a large table they would be most
  // of the poll's memory. The rest are counted as dropped once written.
  const bool forwarded = forward::Wanted();
  forward::CQueueRoom room;
  std::vector<forward::Event> copies;
  std::uint64_t notCopied = 0;
  std::int64_t position = 0;  // of the event in the batch
  StreamedEvent event;
  const eventlog::EventSupplier supply = [&](eventlog::EventUtf8& out) {
    event.type = 0;
    event.eventId = 0;
    event.strings.clear();
    event.data.clear();
    event.fields.clear();
    // The parts only a copy needs are made while the queue has room.
    event.forwarded = forwarded && room.Open();
    if (!next(event)) return false;
    out.type = event.type;
    out.eventId = event.eventId;
    out.strings = event.strings.data();
    out.numStrings = static_cast<WORD>(event.strings.size());
    out.data = event.data;
    if (forwarded) {
      forward::Event copy;
      copy.fields = std::move(event.fields);
      // A UTF-16 unit per UTF-8 byte at most.
      std::size_t bytes = forward::EventBytes(copy);
      for (const auto& s : event.strings) bytes += sizeof(WString) + (s.size() + 1) * sizeof(WCHAR);
      if (event.forwarded && room.Take(bytes)) {
        copy.eventId = event.eventId;
        copy.type = event.type;
        copy.strings.reserve(event.strings.size());
        for (const auto& s : event.strings) copy.strings.push_back(Utf8ToWide(s));
        copy.recordNumber = position;
        copies.push_back(std::move(copy));
      } else {
        ++notCopied;
      }
    }
    ++position;
    return true;
  };
  count = 0;
  if (eventlog::ReportEventStream(source, supply, &count, &lastRecord) == FALSE) return GetLastError();
  if (count == 0 || (copies.empty() && notCopied == 0)) return 0;
  // Committed: one transaction numbers its rows one after another, ending at
  // lastRecord.
  const std::int64_t first = lastRecord - static_cast<std::int64_t>(count) + 1;
  for (auto& copy : copies) copy.recordNumber += first;
  room.Forward(std::move(copies), notCopied);
  return 0;
}

void FillStreamedEvent(const EventToWrite& event, StreamedEvent& out) {
  out.type = event.type;
  out.eventId = event.eventId;
  for (const auto& s : event.strings) out.strings.push_back(StoredInsertionString(s));
  out.data = event.data;
  if (out.forwarded) out.fields = event.fields;
}

DWORD ReportEventBatch(HANDLE source, const std::vector<EventToWrite>& events, std::int64_t& lastRecord) {
  std::size_t i = 0;
  const StreamSupplier next = [&](StreamedEvent& out) {
    if (i == events.size()) return false;
    FillStreamedEvent(events[i++], out);
    return true;
  };
  std::size_t count = 0;
  return ReportEventStream(source, next, count, lastRecord);
}

std::string StoredInsertionString(const WString& text) {
  // A string ends at its first NUL, as the event log takes it.
  return WideToUtf8(CutInsertionString(text.substr(0, text.find(WIDE('\0')))));
}

void StoredInsertionString(std::string_view text, bool utf8CodePage, std::string& out) {
  // A string ends at its first NUL, as the event log takes it.
  text = text.substr(0, text.find('\0'));
  // A UTF-16 unit per byte at most: a text of no more bytes than the limit
  // fits, and a well-formed one is its own UTF-8 form in a UTF-8 code page.
  if (utf8CodePage && text.size() <= MAX_INSERTION_STRING_UNITS && IsValidUtf8(text)) {
    out.assign(text);
    return;
  }
  // A long text is not converted whole only to be cut.
  out = WideToUtf8(CutInsertionString(ToWide(text.substr(0, INSERTION_STRING_TEXT_BYTES))));
}

// Event writers: the small helpers through which the system writes its events
// under the source "ZOLTEventloggerV1" of the Application log. Every insertion
// string passes through CutInsertionString on its way, so no event is larger
// than the Windows event log would store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/forward.h"
#include "platform/core/types.h"
#include "platform/eventlog/eventlog.h"

// Every writer below also hands what it wrote to the forwarder (the journal or
// syslog), once it is in the log (a batch after its commit), never when the
// write failed.

// The longest insertion string the Windows event log stores, in UTF-16 units.
inline constexpr std::size_t MAX_INSERTION_STRING_UNITS = 31839;
// The most bytes of a narrow text its stored string depends on: no character
// is longer than four bytes, so these give more units than a string keeps,
// all of them from whole characters before the end.
inline constexpr std::size_t INSERTION_STRING_TEXT_BYTES = 4 * (MAX_INSERTION_STRING_UNITS + 8);
// What stands at the end of a string that was cut to that length.
inline constexpr const WCHAR* INSERTION_STRING_CUT_MARK = WIDE("\u2026[cut]");

// The text itself when it fits; otherwise its beginning (never half a surrogate
// pair) and the cut mark, MAX_INSERTION_STRING_UNITS units in all.
WString CutInsertionString(const WString& text);

// Each of these registers the source, writes one event and deregisters it. A
// failed registration or write is not reported further: the callers log their
// own line regardless.
void ReportErrorEvent(DWORD eventId, const WString& s1);
void ReportErrorEvent(DWORD eventId, const WString& s1, const WString& s2);
void ReportInfoEvent(DWORD eventId, const WString& s1);
// The same for any type and number of strings; returns whether it was written.
bool ReportEventStrings(WORD type, DWORD eventId, const std::vector<WString>& strings);

// Writes one event with one insertion string on the caller's registered source.
// Returns whether the write succeeded.
bool ReportEventOnSource(HANDLE source, WORD type, DWORD eventId, const WString& s1);

// One event of a batch: category 0, no user.
struct EventToWrite {
  WORD type = 0;
  DWORD eventId = 0;
  std::vector<WString> strings;
  std::string data;  // raw data bytes; empty for none
  // Journal fields of the event beyond the standard ones (a controller
  // record's columns); forwarded, not stored.
  std::vector<forward::Field> fields = {};
};

// Writes the events on the caller's registered source all or nothing, in order.
// Returns 0 with lastRecord set to the record number of the last event (left
// as it is for an empty batch), or the Windows error with none of them written.
DWORD ReportEventBatch(HANDLE source, const std::vector<EventToWrite>& events, std::int64_t& lastRecord);

// One event of a streamed batch, filled in by the supplier and reused from one
// event to the next. Its strings are in the stored form already (see
// StoredInsertionString); fields are read only when forwarded is true, which
// the writer sets before each call.
struct StreamedEvent {
  WORD type = 0;
  DWORD eventId = 0;
  std::vector<std::string> strings;  // UTF-8
  std::string data;
  std::vector<forward::Field> fields;
  bool forwarded = false;
};
using StreamSupplier = std::function<bool(StreamedEvent&)>;
// Fills out with the event, its strings in the stored form.
void FillStreamedEvent(const EventToWrite& event, StreamedEvent& out);

// ReportEventBatch for events made one by one while they are written, so that
// a large batch is never held whole: calls next until it returns false.
// Returns 0 with count and lastRecord set, or the Windows error with none
// written.
DWORD ReportEventStream(HANDLE source, const StreamSupplier& next, std::size_t& count, std::int64_t& lastRecord);

// The text (in the ANSI code page) as an insertion string of it is stored:
// UTF-8, cut as CutInsertionString cuts. utf8CodePage tells whether the ANSI
// code page is UTF-8 (asked once by a caller that converts many texts).
void StoredInsertionString(std::string_view text, bool utf8CodePage, std::string& out);
// The same for a UTF-16 text.
std::string StoredInsertionString(const WString& text);

// A registration of "ZOLTEventloggerV1" for a series of writes, deregistered when
// the object goes. Get() is null when the registration failed; writes on it then
// fail (Error() holds the registration's error).
class CEventSourceHandle {
 public:
  CEventSourceHandle();
  ~CEventSourceHandle();
  CEventSourceHandle(const CEventSourceHandle&) = delete;
  CEventSourceHandle& operator=(const CEventSourceHandle&) = delete;

  HANDLE Get() const { return handle_; }
  DWORD Error() const { return error_; }

 private:
  HANDLE handle_;
  DWORD error_ = 0;
};

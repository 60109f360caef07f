// EVENTLOGRECORD buffers as ReadEventLogW returns them, from any bytes: the
// parsing does not crash or read outside the buffer; what it accepts is
// well-formed text that encodes and parses back the same; and the reading of
// a log whose one read returns the bytes fails exactly when they do not parse
// and never gives more records than they hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog_records.h"
#include "platform/text/escape.h"

namespace {

namespace rec = eventlog::records;

bool WellFormed(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = text::Utf8SequenceLength(text, i);
    if (n == 0 || text[i] == '\0') return false;
    i += n;
  }
  return true;
}

bool Same(const eventlog::EventRecord& a, const eventlog::EventRecord& b) {
  return a.recordNumber == b.recordNumber && a.timeGenerated == b.timeGenerated &&
         a.timeGeneratedUs == b.timeGeneratedUs && a.logName == b.logName && a.source == b.source && a.type == b.type &&
         a.category == b.category && a.eventId == b.eventId && a.computerName == b.computerName &&
         a.userSid == b.userSid && a.strings == b.strings && a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const BYTE> input(bytes, size);
  std::vector<eventlog::EventRecord> parsed;
  std::string error;
  const bool ok = rec::ParseEventLogRecords(input, parsed, error);
  if (!ok && (error.empty() || !parsed.empty())) std::abort();
  if (ok) {
    std::vector<BYTE> again;
    for (const auto& r : parsed) {
      if (r.timeGeneratedUs != r.timeGenerated * 1000000 || !WellFormed(r.source) || !WellFormed(r.computerName)) {
        std::abort();
      }
      for (const auto& s : r.strings) {
        if (!WellFormed(s)) std::abort();
      }
      const auto encoded = rec::EncodeEventLogRecord(r);
      again.insert(again.end(), encoded.begin(), encoded.end());
    }
    std::vector<eventlog::EventRecord> reparsed;
    if (!rec::ParseEventLogRecords(again, reparsed, error) || reparsed.size() != parsed.size()) std::abort();
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      if (!Same(parsed[i], reparsed[i])) std::abort();
    }
  }

  // The input as the one read of a log, in both directions, with and without
  // a limit.
  for (const bool newestFirst : {true, false}) {
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}}) {
      bool served = false;
      const rec::ReadEventLogFn read = [&](DWORD, DWORD, BYTE* buffer, DWORD bufferSize, DWORD& bytesRead,
                                           DWORD& needed) -> DWORD {
        if (served || size == 0) return rec::kErrorHandleEof;
        if (size > bufferSize) {
          needed = static_cast<DWORD>(size);
          return rec::kErrorInsufficientBuffer;
        }
        std::memcpy(buffer, bytes, size);
        bytesRead = static_cast<DWORD>(size);
        served = true;
        return 0;
      };
      eventlog::EventQuery query;
      query.newestFirst = newestFirst;
      query.limit = limit;
      std::vector<eventlog::EventRecord> out;
      const eventlog::ReadStatus status = rec::ReadEventsBackwards(read, query, out, error);
      if (status == eventlog::ReadStatus::Ok) {
        if (!ok || out.size() > parsed.size() || (limit != 0 && out.size() > limit)) std::abort();
      } else if (ok && size <= rec::kMaxReadBuffer && parsed.size() <= 1) {
        // One record is always in order.
        std::abort();
      }
    }
  }
  return 0;
}

// This system's event log additions on the Windows event log. A batch is one
// ReportEventW per event, oldest first: the log has no transaction, so a
// failure part way leaves the events before it written (see
// BATCHES_ARE_ATOMIC). Reading back goes through ReadEventLogW, backwards.
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/eventlog_records.h"
#include "platform/text/codepage.h"

namespace eventlog {

namespace {

// Counts single events, not batches, so those written before a failure part way stay counted.
std::atomic<std::uint64_t> written{0};

// Guards the three values below together, so that a write takes a count, a position and an error
// set by the same InjectWriteFailure call.
std::mutex injectMutex;
std::size_t injectWrites = 0;
std::size_t injectAfterRows = 0;
DWORD injectError = 0;

// How many events of the next write may go through before the injected
// failure (SIZE_MAX: no failure), and its error.
std::size_t TakeInjectedFailure(DWORD& error) {
  std::lock_guard lock(injectMutex);
  if (injectWrites == 0) return SIZE_MAX;
  // Used up by the write that takes it, even if that write has too few events to reach the failure
  // and so succeeds.
  --injectWrites;
  error = injectError;
  return injectAfterRows;
}

WString Utf8ToWide(const std::string& text) {
  WString wide;
  MultiByteToWide(CP_UTF8, 0, text, wide);
  return wide;
}

// Closes an event log handle of OpenEventLogW.
struct CReadHandle {
  HANDLE h = nullptr;
  // Closes whichever handle is held at the end, which may be one that ReadEvents put in place of
  // the first after a clearing.
  ~CReadHandle() {
    if (h != nullptr) CloseEventLog(h);
  }
};

}  // namespace

bool BatchesAreAtomic() { return false; }

// Replaces an earlier setting, and writes of 0 cancels it. With writes 2 and afterRows 3, the next
// two writes each let three events through and fail at a fourth.
void InjectWriteFailure(std::size_t writes, std::size_t afterRows, DWORD error) {
  std::lock_guard lock(injectMutex);
  injectWrites = writes;
  injectAfterRows = afterRows;
  injectError = error;
}

BOOL ReportEvents(HANDLE eventLog, const EventToReport* events, std::size_t count, std::int64_t* lastRecord) {
  DWORD injected = 0;
  const std::size_t allowed = TakeInjectedFailure(injected);
  for (std::size_t i = 0; i < count; ++i) {
    if (i == allowed) {
      SetLastError(injected);
      return FALSE;
    }
    const EventToReport& e = events[i];
    // On failure the last error is left as ReportEventW set it, for the caller to read.
    if (!ReportEventW(eventLog, e.type, e.category, e.eventId, e.userSid, e.numStrings, e.dataSize, e.strings,
                      const_cast<void*>(e.rawData))) {
      return FALSE;
    }
    written.fetch_add(1);
  }
  // ReportEventW does not tell the record number it gave.
  if (lastRecord != nullptr && count > 0) *lastRecord = 0;
  return TRUE;
}

BOOL ReportEventStream(HANDLE eventLog, const EventSupplier& next, std::size_t* count, std::int64_t* lastRecord) {
  DWORD injected = 0;
  const std::size_t allowed = TakeInjectedFailure(injected);
  std::size_t done = 0;
  if (count != nullptr) *count = 0;
  // Kept outside the loop to reuse their storage. pointers refers into strings, so both must stay
  // unchanged until ReportEventW returns.
  std::vector<WString> strings;
  std::vector<const WCHAR*> pointers;
  try {
    EventUtf8 event;
    while (next(event)) {
      // Tested after next has handed over an event, so that event is taken from the supplier but
      // not written. A stream that ends exactly at the allowed number succeeds.
      if (done == allowed) {
        SetLastError(injected);
        return FALSE;
      }
      // Sized before the first c_str() is taken: growing the vector inside the loop could move the
      // strings and leave earlier pointers dangling.
      strings.resize(event.numStrings);
      pointers.resize(event.numStrings);
      for (WORD i = 0; i < event.numStrings; ++i) {
        strings[i] = Utf8ToWide(event.strings[i]);
        pointers[i] = strings[i].c_str();
      }
      if (!ReportEventW(eventLog, event.type, event.category, event.eventId, event.userSid, event.numStrings,
                        static_cast<DWORD>(event.data.size()), pointers.empty() ? nullptr : pointers.data(),
                        const_cast<char*>(event.data.data()))) {
        return FALSE;
      }
      written.fetch_add(1);
      ++done;
      // Updated after each event, so the caller knows how many were written even when a later one
      // fails.
      if (count != nullptr) *count = done;
    }
  } catch (...) {
    // An exception from the supplier or from the conversion ends here as an ordinary failure;
    // events already reported stay in the log and in count.
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (lastRecord != nullptr && done > 0) *lastRecord = 0;
  return TRUE;
}

ReadStatus ReadEvents(const EventQuery& query, std::vector<EventRecord>& out, std::string& error) {
  out.clear();
  const WString name = Utf8ToWide(query.logName);
  CReadHandle log;
  log.h = OpenEventLogW(nullptr, name.c_str());
  if (log.h == nullptr) {
    error = "the event log " + query.logName + " could not be opened (error " + std::to_string(GetLastError()) + ")";
    return ReadStatus::Failed;
  }
  // Captures by reference, which holds because ReadEventsBackwards finishes before log and name go
  // out of scope.
  const records::ReadEventLogFn read = [&log, &name](DWORD flags, DWORD offset, BYTE* buffer, DWORD size,
                                                     DWORD& bytesRead, DWORD& minBytesNeeded) -> DWORD {
    bytesRead = 0;
    minBytesNeeded = 0;
    if (ReadEventLogW(log.h, flags, offset, buffer, size, &bytesRead, &minBytesNeeded)) return 0;
    // Taken before the handle is closed and reopened, as those calls may overwrite the last error.
    const DWORD code = GetLastError();
    if (code == records::kErrorEventLogFileChanged) {
      // The log was cleared: the next read starts afresh from its end.
      CloseEventLog(log.h);
      log.h = OpenEventLogW(nullptr, name.c_str());
    }
    // The clearing is reported even after a successful reopen, so that ReadPass gives up its stale
    // records and a new pass begins.
    return code;
  };
  return records::ReadEventsBackwards(read, query, out, error);
}

ReadStatus LastRecordNumber(const std::string& logName, std::int64_t& out, std::string& error) {
  out = 0;
  CReadHandle log;
  log.h = OpenEventLogW(nullptr, Utf8ToWide(logName).c_str());
  DWORD oldest = 0;
  DWORD number = 0;
  // The order matters: a null handle stops the evaluation before it is passed on.
  if (log.h == nullptr || !GetOldestEventLogRecord(log.h, &oldest) || !GetNumberOfEventLogRecords(log.h, &number)) {
    error = "the event log " + logName + " could not be read (error " + std::to_string(GetLastError()) + ")";
    return ReadStatus::Failed;
  }
  // Record numbers are taken as contiguous: oldest 101 with 50 records gives 150. The cast comes
  // first so that the sum cannot wrap in a DWORD.
  out = number == 0 ? 0 : static_cast<std::int64_t>(oldest) + number - 1;
  return ReadStatus::Ok;
}

ReadStatus LastRecordNumber(std::int64_t& out, std::string& error) {
  return LastRecordNumber(APPLICATION_LOG, out, error);
}

// Zero stands for an unknown number, as it does in lastRecord above.
std::int64_t LastWrittenRecord(HANDLE) { return 0; }

// The system's log does not say which events it overwrote.
void WatchOverwrites(HANDLE, std::int64_t) {}
std::uint64_t OverwrittenEvents(HANDLE) { return 0; }

std::uint64_t WrittenEventCount() { return written.load(); }

}  // namespace eventlog

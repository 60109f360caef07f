// The Application event log: RegisterEventSourceW, ReportEventW and
// DeregisterEventSource on a SQLite store shared by every process
// ($ZOLT_PLATFORM_ROOT/eventlog/Application.db), and the reader that the
// event viewer uses to list what was written. On Windows the calls are the
// system's own, and the additions below (batches, the reader) are written on
// them in eventlog_win32.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"

#ifndef _WIN32
using PSID = void*;

// Opens the log of the given source on the local computer (the server name
// must be null or empty): the System log for the service control manager's own
// source "Service Control Manager", the Application log for every other one.
// The source needs no registration in the registry. Returns null and sets the
// last error when the store cannot be opened.
HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName);

// Writes one event. Every field is recorded; the strings keep their order and
// text (stored as UTF-8), empty ones included. Returns FALSE and sets the last
// error when the handle is not a registered source or the store fails. The event
// is in the log when TRUE is returned.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, const WCHAR** strings, const void* rawData);

// Closes a handle of RegisterEventSourceW. FALSE for a handle that is not open.
BOOL DeregisterEventSource(HANDLE eventLog);

#endif  // !_WIN32

namespace eventlog {

// Whether ReportEvents and ReportEventStream write a batch all or nothing.
// The Windows event log has no transaction: there a batch that fails part way
// has left its first events in the log, one ReportEventW each, oldest first.
bool BatchesAreAtomic();
#ifndef _WIN32
// For tests: batches here behave as on Windows, an injected failure keeping
// the events before it (see InjectWriteFailure).
void InjectPartialBatches(bool partial);
#endif

// The logs kept, and the source the service control manager writes under.
constexpr const char* APPLICATION_LOG = "Application";
constexpr const char* SYSTEM_LOG = "System";
constexpr const char* SCM_SOURCE = "Service Control Manager";

#ifndef _WIN32
// The store's path: $ZOLT_PLATFORM_ROOT/eventlog/LOG.db, Application.db by
// default (root /var/lib/zolt-platform when the variable is unset or empty).
std::string StorePath(const std::string& logName = APPLICATION_LOG);

// Whether a log of that name is kept ("Application" or "System").
bool IsKnownLog(const std::string& logName);

// The store's own events, under its own source: EVENT_LOG_DAMAGED (an error)
// is the first new event of a store that took the place of a damaged file,
// after the rows that could be read of that file. Its strings: the log, the
// damaged file's path, the path it was set aside under, why it was found
// damaged, how many events could be read, and the first and last record
// number of those (empty when none).
constexpr const char* EVENTLOG_SOURCE = "EventLog";
constexpr DWORD EVENT_LOG_DAMAGED = 0xC00005DCu;  // code 1500
// The message of one of those events from its strings, in the reader's
// language; empty for an event it does not know.
std::string FormatStoreEventMessage(DWORD eventId, const std::vector<std::string>& strings);

// A log's maximum size and what it does when it gets there, as the registry
// values MaxSize (REG_DWORD, bytes) and Retention (REG_DWORD) of its key
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\LOG say. Retention 0:
// the oldest events are overwritten as needed; RETENTION_NEVER: none is, a
// write to a full log fails (ERROR_LOG_FILE_FULL, 1502); any other number:
// only events older than that many seconds are. A value that is not there
// (or not a REG_DWORD) is the default; a size below MIN_MAX_SIZE counts as that.
constexpr std::uint64_t DEFAULT_MAX_SIZE = 20 * 1024 * 1024;
constexpr std::uint64_t MIN_MAX_SIZE = 1024 * 1024;
constexpr DWORD RETENTION_NEVER = 0xFFFFFFFFu;
struct LogLimits {
  std::uint64_t maxSize = DEFAULT_MAX_SIZE;
  bool maxSizeSet = false;  // false: the default
  DWORD retention = 0;
};
LogLimits ReadLogLimits(const std::string& logName);
// Sets MaxSize, rounded up to a multiple of 64 KiB (bytes from MIN_MAX_SIZE
// to 4 GiB less 64 KiB, else ERROR_INVALID_PARAMETER). Writers that open the
// log after it keep to it. 0 or the registry's error.
DWORD SetLogMaxSize(const std::string& logName, std::uint64_t bytes);

// The Windows error a failure of the store becomes: of a SQLite result code
// (primary or extended), and of an errno value met while making its directory.
DWORD ErrorOfStoreResult(int sqliteResult);
DWORD ErrorOfStoreErrno(int error);
#endif  // !_WIN32

// One event of a batch: the arguments of ReportEventW.
struct EventToReport {
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  PSID userSid = nullptr;
  WORD numStrings = 0;
  DWORD dataSize = 0;
  const WCHAR** strings = nullptr;
  const void* rawData = nullptr;
};

// Writes the events in one transaction, in order: either all of them are in the
// log when TRUE is returned, or none is (FALSE, last error set). lastRecord, when
// not null, receives the record number of the last one (unchanged on failure).
// The commit is on the disk when TRUE is returned, also against a power loss.
// An empty batch writes nothing and succeeds.
BOOL ReportEvents(HANDLE eventLog, const EventToReport* events, std::size_t count, std::int64_t* lastRecord);

// One event of a streamed batch, its insertion strings already in the stored
// form: well-formed UTF-8.
struct EventUtf8 {
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  PSID userSid = nullptr;
  const std::string* strings = nullptr;
  WORD numStrings = 0;
  std::string_view data;
};
// Fills in the next event of a batch and returns true, or returns false when
// there are no more. What it points to needs to last until the next call only.
using EventSupplier = std::function<bool(EventUtf8&)>;

// ReportEvents for events that are made one by one while the batch is written,
// so that a large batch is never held whole: all of them or none (FALSE, last
// error set; also when the supplier throws). count receives how many were
// written; lastRecord, when not null, the record number of the last one.
BOOL ReportEventStream(HANDLE eventLog, const EventSupplier& next, std::size_t* count, std::int64_t* lastRecord);

// For tests: the next `writes` writes of this process (a ReportEventW or a
// whole ReportEvents) fail with the error, each after inserting `afterRows` of
// its rows, as a disk that fills in the middle of a batch would. 0 clears it.
void InjectWriteFailure(std::size_t writes, std::size_t afterRows, DWORD error);

// One event as stored.
struct EventRecord {
  std::int64_t recordNumber = 0;
  std::int64_t timeGenerated = 0;    // seconds since 1970-01-01 UTC
  std::int64_t timeGeneratedUs = 0;  // the same instant in microseconds
  std::string logName;               // "Application"
  std::string source;                // UTF-8
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  std::string computerName;
  std::vector<std::uint8_t> userSid;  // empty: none
  std::vector<std::string> strings;   // UTF-8, in insertion order
  std::vector<std::uint8_t> data;
};

// Which events to read: those of one log after a record number, optionally of one source
// (exact, case-sensitive) and of one event type, oldest first, at most limit of
// them (0: no limit).
struct EventQuery {
  std::string logName = APPLICATION_LOG;
  std::int64_t afterRecord = 0;
  std::optional<std::string> source;
  std::optional<WORD> type;
  std::size_t limit = 0;
  // Also: only records below this number (0: no bound), only these event ids
  // (empty: any), and newest first instead of oldest first.
  std::int64_t beforeRecord = 0;
  std::vector<DWORD> eventIds;
  bool newestFirst = false;
  // Also: of the source without regard to ASCII letter case, of any of these
  // types and codes (the low 16 bits of the event id; empty: any), and
  // written at or after since / at or before until (seconds since 1970 UTC).
  // The store answers the codes and since from indexes.
  std::optional<std::string> sourceAnyCase;
  std::vector<WORD> types;
  std::vector<WORD> codes;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
};

enum class ReadStatus {
  Ok,       // events (possibly none) were read
  NoStore,  // the store does not exist yet: an empty log
  Failed,   // the store exists but cannot be read; see error
  Damaged,  // the store is damaged: what could be read of it was read; error says so
};

// Reads events without creating or changing the store. On Failed, error holds
// one line that says what went wrong.
ReadStatus ReadEvents(const EventQuery& query, std::vector<EventRecord>& out, std::string& error);

// The number of the newest record (0 for an empty log), without creating or
// changing the store.
ReadStatus LastRecordNumber(std::int64_t& out, std::string& error);
ReadStatus LastRecordNumber(const std::string& logName, std::int64_t& out, std::string& error);

#ifndef _WIN32
// How much of the log's file is in use, without creating or changing it.
struct StoreUse {
  std::uint64_t fileBytes = 0;  // the store's file (its write-ahead log aside)
  std::uint64_t usedBytes = 0;  // its pages that are not free
  std::int64_t events = 0;
  std::int64_t oldestRecord = 0;  // 0 when the log is empty
  std::int64_t newestRecord = 0;
};
ReadStatus ReadStoreUse(const std::string& logName, StoreUse& out, std::string& error);
#endif  // !_WIN32

// The record number of the newest event written through this handle (0 when
// it wrote none or is not open), so that a writer can tell others which record
// it made without reading the log back.
std::int64_t LastWrittenRecord(HANDLE eventLog);

// For a writer that wants to know whether the log is too small for what it
// writes: how many events the handle's batches (ReportEvents and
// ReportEventStream) overwrote to keep the log within its maximum size, of
// those numbered above the handle's mark. The mark is the event before the
// handle's first batch unless WatchOverwrites set it (lower, to take in
// events written earlier through other handles). The count tells nothing of
// events overwritten by other writers. On Windows the system's log does not
// say: there the count stays 0.
void WatchOverwrites(HANDLE eventLog, std::int64_t afterRecord);
std::uint64_t OverwrittenEvents(HANDLE eventLog);

#ifndef _WIN32
// Handles of this process that are registered and not yet deregistered, and the
// number of successful registrations since the process started (for tests that
// check that writers release what they register).
std::size_t OpenSourceCount();
std::uint64_t RegistrationCount();
#endif  // !_WIN32
// The events this process has written (ReportEventW and ReportEvents) since it started.
std::uint64_t WrittenEventCount();

}  // namespace eventlog

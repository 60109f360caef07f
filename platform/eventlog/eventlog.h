// The Application event log: RegisterEventSourceW, ReportEventW and
// DeregisterEventSource on a SQLite store shared by every process
// ($ZOLT_PLATFORM_ROOT/eventlog/Application.db), and the reader that the
// event viewer uses to list what was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/types.h"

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

namespace eventlog {

// The logs kept, and the source the service control manager writes under.
constexpr const char* APPLICATION_LOG = "Application";
constexpr const char* SYSTEM_LOG = "System";
constexpr const char* SCM_SOURCE = "Service Control Manager";

// The store's path: $ZOLT_PLATFORM_ROOT/eventlog/LOG.db, Application.db by
// default (root /var/lib/zolt-platform when the variable is unset or empty).
std::string StorePath(const std::string& logName = APPLICATION_LOG);

// Whether a log of that name is kept ("Application" or "System").
bool IsKnownLog(const std::string& logName);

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
};

enum class ReadStatus {
  Ok,       // events (possibly none) were read
  NoStore,  // the store does not exist yet: an empty log
  Failed,   // the store exists but cannot be read; see error
};

// Reads events without creating or changing the store. On Failed, error holds
// one line that says what went wrong.
ReadStatus ReadEvents(const EventQuery& query, std::vector<EventRecord>& out, std::string& error);

// The number of the newest record (0 for an empty log), without creating or
// changing the store.
ReadStatus LastRecordNumber(std::int64_t& out, std::string& error);
ReadStatus LastRecordNumber(const std::string& logName, std::int64_t& out, std::string& error);

// Handles of this process that are registered and not yet deregistered, and the
// number of successful registrations since the process started (for tests that
// check that writers release what they register).
std::size_t OpenSourceCount();
std::uint64_t RegistrationCount();

}  // namespace eventlog

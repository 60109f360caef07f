// Forwarding of events to the Linux system logs: every event the writers put
// into the event log is handed here afterwards and goes on to the systemd
// journal (structured fields, a MESSAGE_ID per event id), or to syslog where no
// journal runs. The event log stays the record of what happened; forwarding
// never fails or delays a write: events wait in a bounded queue that one sender
// thread empties, and what cannot be delivered is counted, not retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/types.h"

namespace forward {

// auto: the journal when its socket exists; syslog when there is no journal
// socket but /dev/log exists. on: always (a missing socket counts as a failed
// delivery). off: never.
enum class Mode { Auto, On, Off };

struct Settings {
  Mode journal = Mode::Auto;
  Mode syslog = Mode::Auto;
};

// An extra journal field of an event: NAME (upper-case letters, digits and
// "_", not starting with "_") and its UTF-8 value.
struct Field {
  std::string name;
  std::string value;
};

// One event as written to the event log.
struct Event {
  DWORD eventId = 0;
  WORD type = 0;                  // EVENTLOG_ERROR_TYPE, ...
  std::vector<WString> strings;   // the insertion strings, in order
  std::int64_t recordNumber = 0;  // its record in the event log (0: unknown)
  std::vector<Field> fields;      // e.g. a controller record's columns
};

// Where the sockets are; fixed on a real system.
inline constexpr const char* JOURNAL_SOCKET = "/run/systemd/journal/socket";
inline constexpr const char* SYSLOG_SOCKET = "/dev/log";

// Replaces the settings for every later event (default: both auto).
void Configure(const Settings& settings);
Settings CurrentSettings();

// Whether an event handed on now would go anywhere: a mode is on, or auto
// finds its socket. A writer that asks first need not build what would be
// thrown away.
bool Wanted();

// Hands events on after they were written (after the commit, for a batch).
// Never blocks: when the queue is full the events are dropped and counted.
// Each event also gets the fields of the calling thread's CScopedField
// objects.
void Forward(std::vector<Event> events);
void Forward(Event event);

// Waits until everything handed on so far was sent (or failed), at most
// timeout. False when the time ran out.
bool Flush(std::chrono::milliseconds timeout);

// Counters since the process started, for the health metrics.
struct Stats {
  std::uint64_t journalSent = 0;
  std::uint64_t journalFailed = 0;  // sends that failed (socket missing, gone, full)
  std::uint64_t syslogSent = 0;
  std::uint64_t syslogFailed = 0;  // syslog wanted but /dev/log missing
  std::uint64_t dropped = 0;       // events that found the queue full
  std::uint64_t queued = 0;        // events waiting now
};
Stats GetStats();

// Where the first failure of a run of failures, and the recovery after one,
// are reported (the service points it at the diagnostic log). Called on the
// sender thread; error is false for the recovery notice.
using NoticeSink = void (*)(bool error, std::string_view text);
void SetNoticeSink(NoticeSink sink);

// While one lives, every event the thread forwards gets this field too (the
// poll adds ZOLT_CONTROLLER=host:port for what it writes). Nested ones add up.
class CScopedField {
 public:
  CScopedField(std::string name, std::string value);
  ~CScopedField();
  CScopedField(const CScopedField&) = delete;
  CScopedField& operator=(const CScopedField&) = delete;
};

// The fixed MESSAGE_ID of an event id (32 lower-case hexadecimal digits), or
// nothing for an id without one.
std::optional<std::string_view> MessageIdOf(DWORD eventId);

// The event's message as the event viewer shows it: the message-table text in
// the process's language with the strings inserted and LF line ends; the
// strings one a line when the id has no text.
std::string RenderMessage(DWORD eventId, const std::vector<WString>& strings);

// The journal priority of an event type: 3 error, 4 warning, 6 information.
int PriorityOf(WORD type);

}  // namespace forward

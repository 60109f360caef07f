// Forwarding of events to the Linux system logs: every event the writers put
// into the event log is handed here afterwards and goes on to the systemd
// journal (structured fields, a MESSAGE_ID per event id), or to syslog where no
// journal runs. The event log stays the record of what happened; forwarding
// never fails or delays a write: events wait in a bounded queue that one sender
// thread empties, and what cannot be delivered is counted, not retried.
#pragma once

#include <chrono>
#include <cstddef>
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

// The queue's bounds: events, and the memory they take (as EventBytes counts
// it). A first poll of a large table of tiny records makes millions of
// events; their copies may not cost more than this.
inline constexpr std::size_t QUEUE_EVENTS = 65536;
inline constexpr std::size_t QUEUE_BYTES = 8 * 1024 * 1024;

// What an event takes in the queue, about: the event, its strings in UTF-16,
// its fields and those of the calling thread's CScopedField objects.
std::size_t EventBytes(const Event& event);

// Hands events on after they were written (after the commit, for a batch).
// Never blocks: what the queue cannot take is dropped and counted. Each event
// also gets the fields of the calling thread's CScopedField objects.
void Forward(std::vector<Event> events);
void Forward(Event event);

// Room in the queue for the events of a batch that is still being written, so
// that a writer makes a forwarding copy only of an event the queue will take:
// it takes room for each event before copying it and hands the copies on
// after the commit. Room not handed on is given back when the object goes (a
// batch that was not written drops nothing).
class CQueueRoom {
 public:
  CQueueRoom() = default;
  ~CQueueRoom();
  CQueueRoom(const CQueueRoom&) = delete;
  CQueueRoom& operator=(const CQueueRoom&) = delete;

  // Whether an event of a few hundred bytes would still find room: asked
  // before the parts of a copy (the record's fields) are made at all.
  bool Open() const;
  // Takes room for an event of that many bytes (EventBytes, strings counted
  // as UTF-16); false, taking nothing, when the queue with everything taken
  // cannot hold it, or nothing is forwarded.
  bool Take(std::size_t bytes);
  // The copies (each with its room taken) go to the queue, and notTaken
  // events that found no room are counted as dropped.
  void Forward(std::vector<Event> events, std::uint64_t notTaken);

 private:
  std::size_t bytes_ = 0;
  std::size_t events_ = 0;
};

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
  std::uint64_t queuedBytes = 0;   // what they take (EventBytes)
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
// strings one a line when the id has no text; control characters made
// visible as the viewer makes them (text::VisibleText).
std::string RenderMessage(DWORD eventId, const std::vector<WString>& strings);

// The journal priority of an event type: 3 error, 4 warning, 6 information.
int PriorityOf(WORD type);

}  // namespace forward

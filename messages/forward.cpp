// The forwarder: a bounded queue in front of one sender thread that writes to
// the journal and to syslog (platform/journal). Both libraries send on
// blocking sockets, so a journal that stops reading would stall whoever sends;
// only the sender thread ever does, and the writers only queue.
#include "messages/forward.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/ids.h"
#include "platform/core/per_thread.h"
#include "platform/journal/journal.h"
#include "platform/text/escape.h"

namespace forward {

namespace {

// What the sender takes from the queue at a time.
constexpr std::size_t SEND_BATCH = 256;

// The event source as syslog ident and journal identifier. A constant, not a
// converted string: syslog(3) keeps the pointer, and the sender may still run
// while the process's static objects are destroyed.
constexpr char IDENTIFIER[] = "ZOLTEventloggerV1";
constexpr bool SameAsEventSource() {
  for (std::size_t i = 0; i < sizeof IDENTIFIER; ++i) {
    if (static_cast<WCHAR>(IDENTIFIER[i]) != EVENT_SOURCE_NAME[i]) return false;
  }
  return true;
}
static_assert(SameAsEventSource());

// The fields of the calling thread's CScopedField objects.
struct ScopedFields {
  std::vector<Field> fields;
};
std::vector<Field>& ThreadScopedFields() { return PerThread<ScopedFields>().fields; }

std::size_t FieldBytes(const Field& field) { return 2 * sizeof(std::string) + field.name.size() + field.value.size(); }

std::size_t ScopedFieldBytes() {
  std::size_t bytes = 0;
  for (const Field& field : ThreadScopedFields()) bytes += FieldBytes(field);
  return bytes;
}

// An event in the queue with what it was counted as.
struct Queued {
  Event event;
  std::size_t bytes = 0;
};

class CForwarder {
 public:
  void Configure(const Settings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
    // New settings start a new run: a failure of the old ones is not told
    // as resumed by the new ones.
    fresh_ = true;
  }

  Settings Current() {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  void SetSink(NoticeSink sink) { sink_.store(sink); }

  // Events with room of their own (reservedBytes/reservedEvents of the
  // caller's CQueueRoom, all of it handed over), or without (each takes room
  // now if there is any); lost ones that found none before are counted too.
  void Enqueue(std::vector<Event>& events, std::size_t reservedBytes, std::size_t reservedEvents, std::uint64_t lost) {
    bool queuedAny = false;
    {
      std::lock_guard lock(mutex_);
      reservedBytes_ -= reservedBytes;
      reservedEvents_ -= reservedEvents;
      if (settings_.journal != Mode::Off || settings_.syslog != Mode::Off) {
        StartLocked();
        for (auto& event : events) {
          const std::size_t bytes = EventBytes(event);
          if (reservedEvents == 0 && !FitsLocked(bytes)) {
            ++lost;
            continue;
          }
          queue_.push_back(Queued{std::move(event), bytes});
          queuedBytes_ += bytes;
          queuedAny = true;
        }
      } else {
        lost = 0;
      }
      queued_.store(queue_.size());
      queuedBytesNow_.store(queuedBytes_);
    }
    if (queuedAny) wake_.notify_one();
    if (lost > 0) {
      dropped_ += lost;
      if (!dropping_.exchange(true)) {
        Notice(true, fmt::format("event forwarding: the queue is full ({} events or {} bytes); events are dropped "
                                 "and counted until it drains",
                                 QUEUE_EVENTS, QUEUE_BYTES));
      }
    }
  }

  bool Reserve(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (settings_.journal == Mode::Off && settings_.syslog == Mode::Off) return false;
    if (!FitsLocked(bytes)) return false;
    reservedBytes_ += bytes;
    ++reservedEvents_;
    return true;
  }

  void Release(std::size_t bytes, std::size_t events) {
    std::lock_guard lock(mutex_);
    reservedBytes_ -= bytes;
    reservedEvents_ -= events;
  }

  bool Open(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    return FitsLocked(bytes);
  }

  bool Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
  }

  Stats Get() {
    Stats stats;
    stats.journalSent = journalSent_.load();
    stats.journalFailed = journalFailed_.load();
    stats.syslogSent = syslogSent_.load();
    stats.syslogFailed = syslogFailed_.load();
    stats.dropped = dropped_.load();
    stats.queued = queued_.load();
    stats.queuedBytes = queuedBytesNow_.load();
    return stats;
  }

 private:
  // The record of a destination's run of failures: the first failure and the
  // recovery are told, the failures between them only counted.
  struct Health {
    bool failing = false;
    std::uint64_t failuresInRun = 0;
  };

  // Whether one more event of that size fits beside what is queued and taken.
  bool FitsLocked(std::size_t bytes) const {
    return queue_.size() + reservedEvents_ < QUEUE_EVENTS && queuedBytes_ + reservedBytes_ + bytes <= QUEUE_BYTES;
  }

  void StartLocked() {
    if (started_) return;
    // Detached: a sender blocked in a send to a stalled journal must not keep
    // the process from ending. The forwarder itself is never destroyed.
    std::thread([this] { Run(); }).detach();
    started_ = true;
  }

  void Notice(bool error, const std::string& text) {
    if (NoticeSink sink = sink_.load()) sink(error, text);
  }

  void Failed(Health& health, std::atomic<std::uint64_t>& counter, const char* name, const std::string& why) {
    ++counter;
    ++health.failuresInRun;
    if (health.failing) return;
    health.failing = true;
    Notice(true, fmt::format("event forwarding: {} delivery failed ({}); further failures are counted until it "
                             "resumes",
                             name, why));
  }

  void Delivered(Health& health, std::atomic<std::uint64_t>& counter, const char* name) {
    ++counter;
    if (!health.failing) return;
    Notice(false,
           fmt::format("event forwarding: {} delivery resumed after {} failed events", name, health.failuresInRun));
    health = Health{};
  }

  void Run() {
    std::deque<Queued> batch;
    while (true) {
      Settings settings;
      {
        std::unique_lock lock(mutex_);
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
        wake_.wait(lock, [this] { return !queue_.empty(); });
        // A few at a time, so that what the sender holds counts little
        // beside the queue's bound.
        const std::size_t take = std::min(queue_.size(), SEND_BATCH);
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + take));
        queue_.erase(queue_.begin(), queue_.begin() + take);
        for (const Queued& queued : batch) queuedBytes_ -= queued.bytes;
        queued_.store(queue_.size());
        queuedBytesNow_.store(queuedBytes_);
        busy_ = true;
        settings = settings_;
        if (fresh_) journal_ = syslog_ = Health{};
        fresh_ = false;
      }
      dropping_.store(false);
      // Which system log runs is looked at once per batch: a journal that
      // comes or goes between polls is followed without a restart.
      const bool journalThere = journal::SocketExists(JOURNAL_SOCKET);
      const bool syslogThere = journal::SocketExists(SYSLOG_SOCKET);
      const bool toJournal = settings.journal == Mode::On || (settings.journal == Mode::Auto && journalThere);
      const bool toSyslog = settings.syslog == Mode::On || (settings.syslog == Mode::Auto && !toJournal && syslogThere);
      for (const Queued& queued : batch) {
        const Event& event = queued.event;
        try {
          const std::string message = RenderMessage(event.eventId, event.strings);
          if (toJournal) SendJournal(event, message, journalThere);
          if (toSyslog) SendSyslog(event, message, syslogThere);
        } catch (const std::exception&) {
          // Out of memory while rendering: the event stays in the event log.
          ++dropped_;
        }
      }
      batch.clear();
    }
  }

  void SendJournal(const Event& event, const std::string& message, bool there) {
    // The library drops an event silently when the socket is missing.
    if (!there) {
      Failed(journal_, journalFailed_, "journal", std::string(JOURNAL_SOCKET) + " does not exist");
      return;
    }
    std::vector<std::string> items;
    items.reserve(8 + event.fields.size());
    items.push_back("MESSAGE=" + message);
    items.push_back(fmt::format("PRIORITY={}", PriorityOf(event.type)));
    items.push_back(std::string("SYSLOG_IDENTIFIER=") + IDENTIFIER);
    items.push_back("SYSLOG_FACILITY=3");
    if (auto id = MessageIdOf(event.eventId)) items.push_back(fmt::format("MESSAGE_ID={}", *id));
    items.push_back(fmt::format("ZOLT_EVENT_ID={:#010x}", event.eventId));
    items.push_back(fmt::format("ZOLT_EVENT_CODE={}", event.eventId & 0xFFFFu));
    if (event.recordNumber > 0) items.push_back(fmt::format("ZOLT_EVENTLOG_RECORD={}", event.recordNumber));
    for (const Field& field : event.fields) items.push_back(field.name + "=" + field.value);
    if (const int error = journal::SendJournal(items); error != 0) {
      Failed(journal_, journalFailed_, "journal", std::strerror(error));
    } else {
      Delivered(journal_, journalSent_, "journal");
    }
  }

  void SendSyslog(const Event& event, const std::string& message, bool there) {
    // syslog(3) tells nothing of a failed send; a missing socket is what can
    // be seen.
    if (!there) {
      Failed(syslog_, syslogFailed_, "syslog", std::string(SYSLOG_SOCKET) + " does not exist");
      return;
    }
    if (!syslogOpen_) {
      journal::OpenSyslog(IDENTIFIER);
      syslogOpen_ = true;
    }
    // One line per event: the lines of the message joined by " | ".
    std::string line = fmt::format("Event ID {}: ", event.eventId & 0xFFFFu);
    bool first = true;
    std::size_t start = 0;
    while (start <= message.size()) {
      std::size_t end = message.find('\n', start);
      if (end == std::string::npos) end = message.size();
      if (end > start) {
        if (!first) line += " | ";
        line.append(message, start, end - start);
        first = false;
      }
      start = end + 1;
    }
    if (const int error = journal::SendSyslog(PriorityOf(event.type), line.c_str()); error != 0) {
      Failed(syslog_, syslogFailed_, "syslog", std::strerror(error));
    } else {
      Delivered(syslog_, syslogSent_, "syslog");
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;
  // Room that CQueueRoom objects hold for batches not yet committed.
  std::size_t reservedBytes_ = 0;
  std::size_t reservedEvents_ = 0;
  Settings settings_;
  bool started_ = false;
  bool busy_ = false;
  bool fresh_ = false;
  std::atomic<NoticeSink> sink_{nullptr};
  std::atomic<bool> dropping_{false};
  // Used on the sender thread only (reset under the lock).
  Health journal_;
  Health syslog_;
  bool syslogOpen_ = false;
  std::atomic<std::uint64_t> journalSent_{0};
  std::atomic<std::uint64_t> journalFailed_{0};
  std::atomic<std::uint64_t> syslogSent_{0};
  std::atomic<std::uint64_t> syslogFailed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> queuedBytesNow_{0};
};

CForwarder& Instance() {
  // Never destroyed: the detached sender may still run while the process ends.
  static CForwarder* forwarder = new CForwarder;
  return *forwarder;
}

}  // namespace

void Configure(const Settings& settings) { Instance().Configure(settings); }

Settings CurrentSettings() { return Instance().Current(); }

bool Wanted() {
  const Settings settings = CurrentSettings();
  if (settings.journal == Mode::On || settings.syslog == Mode::On) return true;
  return (settings.journal == Mode::Auto && journal::SocketExists(JOURNAL_SOCKET)) ||
         (settings.syslog == Mode::Auto && journal::SocketExists(SYSLOG_SOCKET));
}

std::size_t EventBytes(const Event& event) {
  // A deque's share of each element and the allocator's own, roughly.
  std::size_t bytes = sizeof(Queued) + 16;
  for (const WString& s : event.strings) bytes += sizeof(WString) + (s.size() + 1) * sizeof(WCHAR);
  for (const Field& field : event.fields) bytes += FieldBytes(field);
  return bytes;
}

namespace {

void AddScopedFields(std::vector<Event>& events) {
  const std::vector<Field>& scoped = ThreadScopedFields();
  if (scoped.empty()) return;
  for (auto& event : events) event.fields.insert(event.fields.end(), scoped.begin(), scoped.end());
}

// An event of a usual size for a first look at the room: a record's text and
// its eight columns.
constexpr std::size_t TYPICAL_EVENT_BYTES = 512;

}  // namespace

void Forward(std::vector<Event> events) {
  AddScopedFields(events);
  Instance().Enqueue(events, 0, 0, 0);
}

CQueueRoom::~CQueueRoom() {
  if (events_ > 0) Instance().Release(bytes_, events_);
}

bool CQueueRoom::Open() const { return Instance().Open(TYPICAL_EVENT_BYTES + ScopedFieldBytes()); }

bool CQueueRoom::Take(std::size_t bytes) {
  bytes += ScopedFieldBytes();
  if (!Instance().Reserve(bytes)) return false;
  bytes_ += bytes;
  ++events_;
  return true;
}

void CQueueRoom::Forward(std::vector<Event> events, std::uint64_t notTaken) {
  AddScopedFields(events);
  // Each copy had its room taken: none of them is turned away now.
  Instance().Enqueue(events, bytes_, events_, notTaken);
  bytes_ = 0;
  events_ = 0;
}

void Forward(Event event) {
  std::vector<Event> events;
  events.push_back(std::move(event));
  Forward(std::move(events));
}

bool Flush(std::chrono::milliseconds timeout) { return Instance().Flush(timeout); }

Stats GetStats() { return Instance().Get(); }

void SetNoticeSink(NoticeSink sink) { Instance().SetSink(sink); }

CScopedField::CScopedField(std::string name, std::string value) {
  ThreadScopedFields().push_back(Field{std::move(name), std::move(value)});
}

CScopedField::~CScopedField() { ThreadScopedFields().pop_back(); }

std::string RenderMessage(DWORD eventId, const std::vector<WString>& strings) {
  std::string text;
  if (WString message = FormatEventMessageWv(eventId, strings); !message.empty()) {
    text = WideToUtf8(message);
  } else {
    for (std::size_t i = 0; i < strings.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text += WideToUtf8(strings[i]);
    }
  }
  // As the viewer shows it: LF line ends (the formatter's are CR LF), and
  // every character that would steer a terminal made visible, since
  // journalctl and syslog readers print MESSAGE as it is.
  return text::VisibleText(text);
}

int PriorityOf(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return journal::PRIORITY_ERROR;
    case EVENTLOG_WARNING_TYPE:
      return journal::PRIORITY_WARNING;
    default:
      return journal::PRIORITY_INFO;
  }
}

}  // namespace forward

// The service's health file in the Prometheus text format.
#include "worker/metrics.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "logging/diaglog.h"
#include "messages/convert.h"
#include "messages/forward.h"
#include "platform/eventlog/eventlog.h"
#include "platform/files/files.h"

namespace worker {

namespace {

constexpr const char* PREFIX = "zolt_eventlogger_";
constexpr const char* DEFAULT_ROOT = "/var/lib/zolt-platform";
constexpr const char* FILE_NAME = "zolt_eventlogger.prom";

// Indexed by the value of PollFailure, so the names must stand in the enum's order. A kind added
// without a name here would leave a null pointer at the end of the array.
constexpr const char* FAILURE_NAMES[POLL_FAILURE_KINDS] = {"connect", "host_key", "login",      "decrypt",
                                                           "command", "title",    "state_file", "event_log"};
// In the order of RecordLevel and of the tally's arrays, which AddTally adds up by the same index.
// "other" has to stay last, because the loops over written records stop one short of the end.
constexpr const char* LEVEL_NAMES[RECORD_LEVELS] = {"error", "warning", "information", "other"};

void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += fmt::format("# HELP {0}{1} {2}\n# TYPE {0}{1} {3}\n", PREFIX, name, help, type);
}

// The argument's type picks this overload or the integer one below. A plain int would fit both
// equally well and not compile, which is why last_poll_success passes an explicit std::uint64_t.
void Sample(std::string& out, const char* name, double value) { out += fmt::format("{}{} {}\n", PREFIX, name, value); }

void Sample(std::string& out, const char* name, std::uint64_t value) {
  out += fmt::format("{}{} {}\n", PREFIX, name, value);
}

// Doubled braces stand for literal ones in fmt, so a count of 3 comes out as
// records_read_total{level="error"} 3 behind the prefix. The label value is not escaped: callers
// pass fixed words without quotes, backslashes or line breaks.
void LabelledSample(std::string& out, const char* name, const char* label, const char* labelValue,
                    std::uint64_t value) {
  out += fmt::format("{}{}{{{}=\"{}\"}} {}\n", PREFIX, name, label, labelValue, value);
}

}  // namespace

const char* FailureName(PollFailure kind) { return FAILURE_NAMES[static_cast<std::size_t>(kind)]; }

const char* LevelName(RecordLevel level) { return LEVEL_NAMES[static_cast<std::size_t>(level)]; }

double WallClockNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The static is built once, by the first call, even when threads race for it. That call's time
// becomes the start time in the file.
CMetrics& ServiceMetrics() {
  static CMetrics metrics(WallClockNow());
  return metrics;
}

void EndServicePoll(std::int64_t nanosecondsToNextPoll, bool exception) noexcept {
  // Called as a poll's scope ends, also while an exception leaves it: the
  // health file is worth no second exception.
  try {
    CMetrics& metrics = ServiceMetrics();
    const double now = WallClockNow();
    // The writer's running total replaces the old figure rather than being added to it, and is
    // taken before Write so that the file shows this poll's events.
    metrics.SetEventsWritten(eventlog::WrittenEventCount());
    // The schedule runs on the steady clock, so the time left is added to the wall clock:
    // 300000000000 ns at 1000.5 gives 1300.5. If the poll ended before its schedule moved on, the
    // rest is zero or negative and the next poll shows as already due.
    metrics.PollEnded(now, now + static_cast<double>(nanosecondsToNextPoll) / 1e9, exception);
    const std::string path = CMetrics::DefaultPath();
    if (path.empty()) return;
    // The write replaces a link rather than follow it; the one who made it
    // learns why it is gone.
    std::error_code ec;
    // Asked before the write, since afterwards the link is gone. With an error code the query does
    // not throw, and a missing file simply counts as no link.
    if (std::filesystem::is_symlink(std::filesystem::path(path), ec)) {
      LogWarn(
          fmt::format("metrics file {} is a symbolic link: it is replaced by a file of its own, and what it "
                      "pointed to is left as it is",
                      path));
    }
    if (const std::uint32_t rc = metrics.Write(path); rc != 0) {
      LogWarn(fmt::format("metrics file {} not written: error {}", path, rc));
    }
  } catch (...) {
  }
}

CMetrics::CMetrics(double startTime) : startTime_(startTime) {}

// Forgets the first failure of the poll before, while result_ keeps the last finished poll's
// outcome until PollEnded sets a new one.
void CMetrics::PollStarted(double now) {
  std::lock_guard lock(mutex_);
  pollStart_ = now;
  polling_ = true;
  firstFailure_ = -1;
}

void CMetrics::RecordsRead(RecordLevel level, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  read_[static_cast<std::size_t>(level)] += count;
}

void CMetrics::RecordsWritten(RecordLevel level, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  written_[static_cast<std::size_t>(level)] += count;
}

void CMetrics::SetEventsWritten(std::uint64_t total) {
  std::lock_guard lock(mutex_);
  events_ = total;
}

void CMetrics::AddTally(const zolt2::CReadLogCommand::CTally& tally) {
  {
    // The lock must end with this block: Failed and LogCleared take the same mutex, which is not
    // recursive, so calling them under it would deadlock.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < RECORD_LEVELS; ++i) {
      read_[i] += tally.read[i];
      // A kept record of no known level is logged, not written; nor is any
      // of a batch that could not be written.
      if (i < RECORD_LEVELS - 1 && !tally.writeFailed) written_[i] += tally.kept[i];
    }
  }
  // Title comes before the event log, so a tally with both faults counts each but offers the title
  // first as the poll's result.
  if (tally.titleMismatch) Failed(PollFailure::Title);
  if (tally.writeFailed) Failed(PollFailure::EventLog);
  if (tally.logCleared) LogCleared();
}

void CMetrics::Failed(PollFailure kind) {
  std::lock_guard lock(mutex_);
  ++failures_[static_cast<std::size_t>(kind)];
  // Each failure is counted, but only the first within a poll is remembered. The test is for below
  // zero because 0 is a real kind, Connect.
  if (polling_ && firstFailure_ < 0) firstFailure_ = static_cast<int>(kind);
}

void CMetrics::LogCleared() {
  std::lock_guard lock(mutex_);
  ++logCleared_;
}

void CMetrics::PollEnded(double now, double nextPoll, bool exception) {
  std::lock_guard lock(mutex_);
  pollEnd_ = now;
  nextPoll_ = nextPoll;
  polling_ = false;
  ++polls_;
  // A recorded failure wins over an exception: a poll whose command failed and which was then cut
  // short ends as "command", not "exception".
  if (firstFailure_ >= 0) {
    result_ = FAILURE_NAMES[firstFailure_];
  } else {
    result_ = exception ? "exception" : "ok";
  }
}

std::string CMetrics::Text() const {
  // Held for the whole text, so that all the figures kept here belong to one moment. The
  // forwarding figures come from their own source.
  std::lock_guard lock(mutex_);
  std::string out;
  Header(out, "start_time_seconds", "gauge", "When the service started, in seconds since 1970.");
  Sample(out, "start_time_seconds", startTime_);
  Header(out, "polls_total", "counter", "Polls that ended since the service started.");
  Sample(out, "polls_total", polls_);
  // Before the first poll has ended these series are left out, rather than shown with zeros that
  // would read as times in 1970.
  if (!result_.empty()) {
    Header(out, "last_poll_start_time_seconds", "gauge", "When the last poll started, in seconds since 1970.");
    Sample(out, "last_poll_start_time_seconds", pollStart_);
    Header(out, "last_poll_end_time_seconds", "gauge", "When the last poll ended, in seconds since 1970.");
    Sample(out, "last_poll_end_time_seconds", pollEnd_);
    Header(out, "last_poll_duration_seconds", "gauge", "How long the last poll took.");
    Sample(out, "last_poll_duration_seconds", pollEnd_ - pollStart_);
    Header(out, "last_poll_success", "gauge", "1 when the last poll ended without a failure, else 0.");
    Sample(out, "last_poll_success", std::uint64_t{result_ == "ok" ? 1u : 0u});
    Header(out, "last_poll_result", "gauge",
           "How the last poll ended: ok, exception or the kind of its first failure (the series with 1).");
    // Only the series of the current result is written; the other results are absent, not 0.
    LabelledSample(out, "last_poll_result", "result", result_.c_str(), 1);
    Header(out, "next_poll_time_seconds", "gauge", "When the next poll is due, in seconds since 1970.");
    Sample(out, "next_poll_time_seconds", nextPoll_);
  }
  Header(out, "records_read_total", "counter",
         "New controller records read (above the last record of the state file), by level.");
  for (std::size_t i = 0; i < RECORD_LEVELS; ++i) {
    LabelledSample(out, "records_read_total", "level", LEVEL_NAMES[i], read_[i]);
  }
  Header(out, "records_written_total", "counter", "Controller records written as events, by level.");
  // The last level, "other", has no series here, as AddTally never counts such records as written.
  for (std::size_t i = 0; i < RECORD_LEVELS - 1; ++i) {
    LabelledSample(out, "records_written_total", "level", LEVEL_NAMES[i], written_[i]);
  }
  Header(out, "events_written_total", "counter", "Events the service wrote to the event log.");
  Sample(out, "events_written_total", events_);
  Header(out, "failures_total", "counter", "Failures met by polls, by kind.");
  for (std::size_t i = 0; i < POLL_FAILURE_KINDS; ++i) {
    LabelledSample(out, "failures_total", "kind", FAILURE_NAMES[i], failures_[i]);
  }
  Header(out, "log_cleared_total", "counter", "Times the controller's event log was found cleared.");
  Sample(out, "log_cleared_total", logCleared_);
  // The journal and syslog copies of the events (messages/forward.h).
  const forward::Stats forwarded = forward::GetStats();
  Header(out, "forward_sent_total", "counter", "Events sent on to the journal or syslog, by destination.");
  LabelledSample(out, "forward_sent_total", "destination", "journal", forwarded.journalSent);
  LabelledSample(out, "forward_sent_total", "destination", "syslog", forwarded.syslogSent);
  Header(out, "forward_failed_total", "counter",
         "Events the journal or syslog did not take (missing, stalled or gone), by destination.");
  LabelledSample(out, "forward_failed_total", "destination", "journal", forwarded.journalFailed);
  LabelledSample(out, "forward_failed_total", "destination", "syslog", forwarded.syslogFailed);
  Header(out, "forward_dropped_total", "counter", "Events not forwarded because the forwarding queue was full.");
  Sample(out, "forward_dropped_total", forwarded.dropped);
  Header(out, "forward_queued", "gauge", "Events waiting to be forwarded.");
  Sample(out, "forward_queued", forwarded.queued);
  return out;
}

std::string CMetrics::DefaultPath() {
#ifdef _WIN32
  // No health file on Windows: the service control manager and the event log
  // tell there what the file tells node_exporter here.
  return {};
#endif
  // An unset and an empty variable both lead to the default root. With "/srv/zolt" the path is
  // /srv/zolt/metrics/zolt_eventlogger.prom.
  const char* root = std::getenv("ZOLT_PLATFORM_ROOT");
  const std::string base = (root == nullptr || *root == '\0') ? DEFAULT_ROOT : root;
  return base + "/metrics/" + FILE_NAME;
}

std::uint32_t CMetrics::Write(const std::string& path) const {
  // Text takes and releases the lock by itself, so the slow file work below does not hold up
  // threads that are counting.
  const std::string text = Text();
  const std::size_t slash = path.rfind('/');
  // A bare file name, or a file directly under "/", has no directory to create.
  if (slash != std::string::npos && slash > 0) {
    const WString dir = Utf8ToWide(path.substr(0, slash));
    const int rc = SHCreateDirectoryExW(nullptr, dir.c_str(), nullptr);
    // From the second write on the directory normally exists, which is no error. Any other code is
    // returned before the file is touched.
    if (rc != 0 && rc != static_cast<int>(ERROR_ALREADY_EXISTS)) return static_cast<std::uint32_t>(rc);
  }
  // node_exporter must never read half a file: it is replaced whole. Not
  // flushed to the disk: the next poll makes it anew, and two flushes per
  // poll cost more than the rest of a poll that finds nothing new.
  return ReplaceFileContentsUnflushedW(Utf8ToWide(path).c_str(), text, false, 0640);
}

}  // namespace worker

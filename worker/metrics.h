// The health of the running service for a monitoring system: what the last
// poll did and how it ended, and counters since the service started, kept by
// calls from the poll code and written at the end of every poll as a file in
// the Prometheus text format ($ZOLT_PLATFORM_ROOT/metrics/zolt_eventlogger.prom)
// for node_exporter's textfile collector.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "controller/readlog_command.h"

namespace worker {

// What made a poll fail. The order is the order of the file's series.
enum class PollFailure {
  Connect,    // the controller could not be reached
  HostKey,    // its host key is not trusted
  Login,      // the login was refused
  Decrypt,    // the stored password did not decrypt
  Command,    // a command failed
  Title,      // "readlog -a" printed an unexpected title
  StateFile,  // the state file could not be written
  EventLog,   // an event could not be written
};
inline constexpr std::size_t POLL_FAILURE_KINDS = 8;

// The record levels of the table, by the first letter of the severity, in
// the order of the read-log command's tally.
enum class RecordLevel { Error, Warning, Information, Other };
inline constexpr std::size_t RECORD_LEVELS = 4;

// The "kind" and "level" label values.
const char* FailureName(PollFailure kind);
const char* LevelName(RecordLevel level);

class CMetrics {
 public:
  // Times are seconds since 1970 (UTC), with fractions.
  explicit CMetrics(double startTime);

  void PollStarted(double now);
  void RecordsRead(RecordLevel level, std::uint64_t count = 1);
  void RecordsWritten(RecordLevel level, std::uint64_t count = 1);
  // The events written since the service started (a running total).
  void SetEventsWritten(std::uint64_t total);
  // The read-log command's records, and its title failure.
  void AddTally(const zolt2::CReadLogCommand::CTally& tally);
  void Failed(PollFailure kind);
  void LogCleared();
  // Ends the poll: its result is its first failure, or "ok" when there was
  // none (or "exception" when it was cut short by one).
  void PollEnded(double now, double nextPoll, bool exception = false);

  // The file's text.
  std::string Text() const;

  // $ZOLT_PLATFORM_ROOT/metrics/zolt_eventlogger.prom; empty on Windows,
  // where no health file is written.
  static std::string DefaultPath();
  // Replaces the file as a whole (temporary file in the same directory,
  // flushed, renamed), creating the directory when missing; 0 or a Windows
  // error code.
  std::uint32_t Write(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  double startTime_;
  double pollStart_ = 0;
  double pollEnd_ = 0;
  double nextPoll_ = 0;
  bool polling_ = false;
  std::string result_;  // empty before the first poll ended
  int firstFailure_ = -1;
  std::uint64_t polls_ = 0;
  std::array<std::uint64_t, RECORD_LEVELS> read_{};
  std::array<std::uint64_t, RECORD_LEVELS> written_{};
  std::uint64_t events_ = 0;
  std::array<std::uint64_t, POLL_FAILURE_KINDS> failures_{};
  std::uint64_t logCleared_ = 0;
};

// Seconds since 1970 (UTC) now.
double WallClockNow();

// The service's one set of figures, made on first use (the start of the
// worker), so that its counters count from the service's start.
CMetrics& ServiceMetrics();

// Ends the service's poll (the next one due in so many nanoseconds) and
// replaces its health file; a file that cannot be written is logged.
void EndServicePoll(std::int64_t nanosecondsToNextPoll, bool exception) noexcept;

}  // namespace worker

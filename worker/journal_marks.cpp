// The event log's marks of the read-log entries, as read at start.
#include "worker/journal_marks.h"

#include <charconv>

#include "controller/readlog_command.h"
#include "controller/record_cursor.h"
#include "controller/state_keys.h"
#include "logging/diaglog.h"
#include "platform/eventlog/eventlog.h"

namespace worker {

namespace {

constexpr const char* READLOG_COMMAND = zolt2::CReadLogCommand::COMMAND_TEXT;
constexpr const char* LOG_RECORD_KEY = "logrecord";
constexpr const char* LAST_EVENT_KEY = "lastevent";
// How many events below the newest record event are looked at for the
// older marks.
constexpr std::size_t OLDER_MARKS_REACH = 4096;

std::int64_t NumberOf(const std::map<std::string, std::string>& options, const char* key, bool& ok) {
  const auto found = options.find(key);
  std::int64_t n = 0;
  if (found == options.end()) {
    ok = false;
    return 0;
  }
  const auto [end, ec] = std::from_chars(found->second.data(), found->second.data() + found->second.size(), n);
  if (ec != std::errc() || end != found->second.data() + found->second.size() || n < 0) ok = false;
  return n;
}

}  // namespace

CLogFact LogFactOf(const conf::Command::PersistentDataMap& state, const std::string& key) {
  CLogFact fact;
  const auto found = state.find(key);
  if (found == state.end()) return fact;
  bool ok = true;
  fact.upTo = NumberOf(found->second.options, LOG_RECORD_KEY, ok);
  fact.newest = NumberOf(found->second.options, LAST_EVENT_KEY, ok);
  fact.known = ok && fact.newest <= fact.upTo;
  return fact;
}

void PutLogFact(conf::Command::PersistentDataMap& state, const std::string& key, const CLogFact& fact) {
  if (!fact.known) return;
  auto& options = state[key].options;
  options[LOG_RECORD_KEY] = std::to_string(fact.upTo);
  options[LAST_EVENT_KEY] = std::to_string(fact.newest);
}

void ReadJournalMark(conf::Command::PersistentDataMap& state, const std::string& key, JournalMarks& marks) {
  zolt2::RecordMark mark;
  std::string error;
  // With the state's fact, only what was written after it, and its newest
  // event; without it, or when the log no longer reaches it (cleared, or
  // made anew), all of the log.
  const CLogFact fact = LogFactOf(state, key);
  std::int64_t newestInLog = 0;
  const bool sized = eventlog::LastRecordNumber(newestInLog, error) == eventlog::ReadStatus::Ok;
  error.clear();
  const bool bounded = sized && fact.known && newestInLog >= fact.upTo;
  std::int64_t number = 0;
  zolt2::JournalStatus status = zolt2::FindNewestRecordMark(key, mark, error, bounded ? fact.upTo : 0, 0, &number);
  if (status == zolt2::JournalStatus::None && bounded && fact.newest > 0) {
    status = zolt2::FindNewestRecordMark(key, mark, error, fact.newest - 1, fact.newest + 1, &number);
  }
  if (sized && status != zolt2::JournalStatus::Failed) {
    PutLogFact(state, key, {true, newestInLog, status == zolt2::JournalStatus::Found ? number : std::int64_t{0}});
  }
  switch (status) {
    case zolt2::JournalStatus::Found: {
      // And the ones below the newest, as a cursor: a controller that
      // dropped or changed its newest record after the log got ahead of the
      // state file meets the same finder. They lie close to the newest (a
      // batch is written at once), so little of the log is read for them.
      std::vector<zolt2::RecordMark> found{std::move(mark)};
      if (zolt2::FindOlderRecordMarks(key, found, zolt2::CRecordCursor::SIZE, error, number, OLDER_MARKS_REACH) ==
          zolt2::JournalStatus::Failed) {
        LogError(error);
        found.resize(1);
      }
      marks[key] = std::move(found);
      break;
    }
    case zolt2::JournalStatus::None:
      break;
    case zolt2::JournalStatus::Failed:
      // Then the state file alone says where copying stopped.
      LogError(error);
      break;
  }
}

JournalMarks ReadJournalMarks(const std::vector<conf::Command::CConf>& commands,
                              conf::Command::PersistentDataMap& state) {
  JournalMarks marks;
  const bool noState = state.empty();
  const std::vector<std::string> earlier = zolt2::MigrateStateKeys(commands, state);
  const std::vector<std::string> keys = zolt2::StateKeysOf(commands);
  const std::vector<std::string> positional = zolt2::PositionalStateKeysOf(commands);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].command != READLOG_COMMAND) continue;
    ReadJournalMark(state, keys[i], marks);
    if (marks.count(keys[i]) != 0) continue;
    // Until an entry writes a record event under its key, its newest one is
    // under the key it had: the one its state came from, or without a state
    // file its position's.
    const std::string& before = !earlier[i].empty() ? earlier[i] : noState ? positional[i] : std::string();
    if (before.empty() || before == keys[i]) continue;
    const bool hadState = state.count(before) != 0;
    ReadJournalMark(state, before, marks);
    if (!hadState) state.erase(before);  // no state under a key of before
    if (auto found = marks.find(before); found != marks.end()) {
      marks[keys[i]] = std::move(found->second);
      marks.erase(before);
    }
  }
  return marks;
}

}  // namespace worker

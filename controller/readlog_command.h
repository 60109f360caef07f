// The read-log command ("readlog -a"): reads the controller's event table,
// checks its title, and picks the records that are new since the last poll and
// pass the configured severities and filters; they are written as events, all
// or none. The table's newest records are kept as the state: the newest as
// "lastrecord", the next ones below it as "olderrecords" (record_cursor.h);
// they move only once the events of the new records are in the log.
//
// Where copying stopped may be known twice: from the state file (its
// records) and from the event log (the newest record event of this command,
// the journal mark). Reading stops at whichever of them comes first in the
// table, the newer one: the state file may be ahead of the log (records that
// the filters dropped leave no event) or behind it (the process ended between
// writing the events and writing the state file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conf/command_conf.h"
#include "controller/command.h"
#include "controller/record_cursor.h"
#include "controller/record_output.h"
#include "controller/state_keys.h"

namespace zolt2 {

// The tally's level of a record by the first letter of its severity: 0 E,
// 1 W, 2 I, 3 anything else (either case).
std::size_t RecordLevelIndex(std::string_view record);

class CReadLogCommand : public CCommand {
 public:
  static constexpr const char* DEFAULT_TITLE =
      "Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog";
  // The command text that makes an entry of command.yml this command.
  static constexpr const char* COMMAND_TEXT = "readlog -a";
  static constexpr const char* LAST_RECORD_KEY = "lastrecord";
  static constexpr const char* OLDER_RECORDS_KEY = "olderrecords";
  static constexpr const char* REPEAT_COUNT_KEY = "repeatcount";

  CReadLogCommand(std::string command, const std::vector<std::string>& whiteFilters,
                  const std::vector<std::string>& blackFilters, ssh::OptionMap options, std::string prompt);
  ~CReadLogCommand() override;

  // Takes "lastrecord", "olderrecords" and "repeatcount" when the state has
  // the first.
  void SetPersistentData(const PersistentData& state) override;
  // Always "lastrecord": the newest record, also when that is empty; and
  // "olderrecords", the ones below it, with "repeatcount" (record_cursor.h),
  // when there are any.
  PersistentData GetPersistentData() override;
  // The kept record lines as read, each followed by "\n"; writes their events
  // and moves the last record forward.
  // When the events cannot be written, the command is marked failed, the
  // result is empty and the last record stays.
  std::string ProcessOutput(const std::string& output) override;
  // The kept lines are moved to the start of the output, which then holds the
  // result: no second table-sized buffer.
  void ProcessOutputInPlace(std::string& output) override;

  // The key of this command's state in the state map and in its record events
  // (state_keys.h), so that each entry has a last record of its own.
  void SetStateKey(std::string key) { stateKey_ = std::move(key); }
  const std::string& GetStateKey() const { return stateKey_; }
  // Where the event log says copying stopped: the marks of the command's
  // newest record events, newest first (up to CRecordCursor::SIZE); cleared
  // once a table was read.
  void SetJournalMarks(std::vector<RecordMark> marks) { journalMarks_ = std::move(marks); }
  void SetJournalMark(RecordMark mark) {
    journalMarks_.clear();
    if (!mark.Empty()) journalMarks_.push_back(std::move(mark));
  }
  // The newest of them; empty when there is none.
  const RecordMark& GetJournalMark() const;
  // The record number after which this poll's events begin (none: none
  // written yet), so that the tally tells whether the batch overwrote any.
  void SetPollMark(std::optional<std::int64_t> afterRecord) { pollMark_ = afterRecord; }

  const std::string& GetTitle() const { return title_; }
  const std::string& GetLastRecord() const { return cursor_.Last(); }
  const CRecordCursor& GetCursor() const { return cursor_; }
  // Which records of the table in the output are new (numbered from 0 for
  // the newest), as ProcessOutput finds it from the state and the journal
  // mark; every record when nothing is remembered or there is no table.
  CStopFinder FindStop(std::string_view output) const;
  const std::vector<std::string>& GetSeverities() const { return severities_; }

  // What the last ProcessOutput saw, for the service's health figures: the new
  // records and the kept ones by the first letter of their severity (0 E,
  // 1 W, 2 I, 3 anything else), whether the title did not match, whether
  // the batch could not be written, and whether the log was found cleared.
  struct CTally {
    std::uint64_t read[4] = {};
    std::uint64_t kept[4] = {};
    bool titleMismatch = false;
    bool titleSeen = false;  // the table's title was found
    bool writeFailed = false;
    bool logCleared = false;
    // What writing the batch overwrote of this poll's events (see
    // BatchOverwrites).
    BatchOverwrites overwrites;
  };
  const CTally& GetTally() const { return tally_; }
  // A table was read (its title found), also one without records.
  bool HeldResult() const override { return tally_.titleSeen; }

 protected:
  // Up to the line where ProcessOutput stops (where the remembered records
  // are found, and the records below it that the next cursor takes; or a
  // line where the title should be): a poll with few new records keeps little.
  std::size_t NeededOutput(std::string_view output, std::size_t from) override;

 private:
  void ReportTitleMismatch(const std::string& line) const;

  std::string title_;
  CRecordCursor cursor_;
  std::vector<std::string> severities_;
  std::string stateKey_;
  std::vector<RecordMark> journalMarks_;
  CTally tally_;
  std::optional<std::int64_t> pollMark_;
  // Where NeededOutput goes on: the next line's start, whether the title was
  // seen before it, the records seen, the search for the stop, and the end of
  // the last line needed, once found.
  std::size_t scanFrom_ = 0;
  std::size_t scanSearched_ = 0;  // the bytes before it hold no line feed after scanFrom_
  bool scanTitleSeen_ = false;
  std::size_t scanRecords_ = 0;
  std::optional<CStopFinder> scanFinder_;
  CRecordCursor scanCursor_;
  std::size_t scanStop_ = std::string_view::npos;
};

}  // namespace zolt2

// Where the event log says each read-log entry stopped: the record of its
// newest record event, looked up as the service does at start. The service
// and zolt-check's dry run both take it from here, so that the dry run stops
// where the service would.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conf/command_conf.h"
#include "conf/persistent_data.h"
#include "controller/record_output.h"

namespace worker {

// Each entry's marks, newest first: its newest record event and the ones
// below it, up to the cursor's length.
using JournalMarks = std::map<std::string, std::vector<zolt2::RecordMark>>;

// In a read-log entry's state, a fact of the event log that makes the search
// at start cost what was written since, not the log's size: its newest record
// event numbered up to "logrecord" is "lastevent" (0: none). Made from the log
// alone, it holds whatever became of the entry's last record.
struct CLogFact {
  bool known = false;
  std::int64_t upTo = 0;
  std::int64_t newest = 0;
};
CLogFact LogFactOf(const conf::Command::PersistentDataMap& state, const std::string& key);
void PutLogFact(conf::Command::PersistentDataMap& state, const std::string& key, const CLogFact& fact);

// The marks of the state key into marks (none found: nothing added), and the
// state's fact of the log brought up to date. A log that cannot be read is an
// error line in the diagnostic log; then the state file alone decides.
void ReadJournalMark(conf::Command::PersistentDataMap& state, const std::string& key, JournalMarks& marks);

// The marks of every read-log entry, under today's keys (state_keys.h). The
// state is migrated to today's keys first, so that each entry's two marks are
// looked up under the same key; an entry that wrote no record event under its
// key yet takes the one under the key it had.
JournalMarks ReadJournalMarks(const std::vector<conf::Command::CConf>& commands,
                              conf::Command::PersistentDataMap& state);

}  // namespace worker

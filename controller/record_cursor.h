// Where copying stopped in the controller's table: the newest records of the
// table as last read, in their order (newest first), and where a new table is
// found to go on from them.
//
// One remembered record is not enough: when the controller drops its newest
// record the rest would all look new, and after a clear a record alike in
// every column but the Index (a boot record with restarted numbers) would be
// taken for the old one. So reading stops where the remembered sequence is
// found: a record that matches with the next one below it matching too (or,
// for the newest remembered record, with the table ending after it). A single
// record that matches without its neighbours is new.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "controller/record_output.h"

namespace zolt2 {

class CRecordCursor {
 public:
  // How many of the table's newest records are remembered.
  static constexpr std::size_t SIZE = 8;

  CRecordCursor() = default;
  // From the state's values: the newest record ("lastrecord") and the ones
  // below it, one per line ("olderrecords"; none in state files of earlier
  // versions, which then remember one record). A record longer than
  // RecordMark::MAX_PREFIX is kept there as its mark (LongRecordForm), or
  // whole by earlier versions.
  CRecordCursor(const std::string& last, const std::string& older);

  bool Empty() const { return records_.empty(); }
  const std::vector<std::string>& Records() const { return records_; }
  const std::vector<RecordMark>& Marks() const { return marks_; }
  // The newest record as the state keeps it (a long one as its mark); empty
  // for an empty cursor.
  const std::string& Last() const;
  // The records below the newest, one per line, for the state (the same way).
  std::string Older() const;

  // Takes the next record of the table (newest first) while fewer than SIZE
  // are taken: a cursor built record by record as a table is read. An empty
  // record is passed over.
  void Append(std::string_view record);
  bool Full() const { return records_.size() >= SIZE; }

 private:
  // A record as the state keeps it, whole or as its mark.
  void AppendStored(std::string_view stored);

  std::vector<std::string> records_;
  std::vector<RecordMark> marks_;
};

// Finds where the read of a table stops, fed the table's records (each
// without its Index) newest first. The stop is the first record that is not
// new: the start of the cursor's sequence found in the table, or the event
// log's mark (the newest record event of the command), whichever comes first.
// The event log's mark counts only when it is none of the cursor's records:
// then the log is ahead of the state file (the process ended between the
// two writes); otherwise it tells nothing the cursor does not.
class CStopFinder {
 public:
  CStopFinder(const CRecordCursor& cursor, const RecordMark& journal);

  // Whether anything could stop the read at all.
  bool CanStop() const { return !cursor_.empty() || !journal_.Empty(); }
  // The next record; true once the stop is known (then Stop() holds it and
  // nothing more need be fed).
  bool Feed(std::string_view record);
  // The table ended: decides on what was fed.
  void End();
  bool Decided() const { return decided_; }
  // The number of the first record that is not new (0 for the newest), or
  // npos when every record is new.
  std::size_t Stop() const { return stop_; }

 private:
  struct Candidate {
    std::size_t start;  // the table record where the match starts
    std::size_t first;  // the cursor record it matched
    std::size_t matched;
    enum { Open, Taken, Refused } state;
  };
  void Settle();

  std::vector<RecordMark> cursor_;
  RecordMark journal_;
  std::vector<Candidate> candidates_;
  std::size_t fed_ = 0;
  bool decided_ = false;
  std::size_t stop_ = std::string_view::npos;
};

}  // namespace zolt2

// Where copying stopped in the controller's table: the newest records of the
// table as last read, in their order (newest first), and which records of a
// new table are new against them.
//
// One remembered record is not enough: when the controller drops its newest
// record the rest would all look new, and after a clear a record alike in
// every column but the Index (a boot record with restarted numbers) would be
// taken for the old one. So the remembered sequence is looked for in the
// table in its order, allowing for records that are gone from it (dropped,
// changed) and for records among them that it does not hold (inserted, or
// late ones sorted in by their time): those are new, as is everything above
// the sequence. A single record found without its neighbours is new.
//
// Records alike in every column (a fan flapping within a second, a
// controller that leaves Sequence # empty) make the sequence occur more
// than once. The cursor also counts how far the pattern of its records goes
// on down the table (its "repeat"): a run of alike records, or an
// alternating pair, that grew by six has six new records, and one read
// again unchanged has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/record_output.h"

namespace zolt2 {

class CRecordCursor {
 public:
  // How many of the table's newest records are remembered: also how deep
  // below the newest a late or inserted record is still found.
  static constexpr std::size_t SIZE = 16;

  CRecordCursor() = default;
  // From the state's values: the newest record ("lastrecord"), the ones
  // below it, one per line ("olderrecords"), and the repeat ("repeatcount";
  // none in state files of earlier versions, which then remember one record
  // or up to 8, and no repeat). A record longer than RecordMark::MAX_PREFIX
  // is kept there as its mark (LongRecordForm), or whole by earlier versions.
  CRecordCursor(const std::string& last, const std::string& older, std::string_view repeat = {});
  // The event log's newest record events of a command, newest first: their
  // marks alone (a long record's event keeps its first bytes), no repeat.
  static CRecordCursor OfMarks(std::vector<RecordMark> marks);

  bool Empty() const { return marks_.empty(); }
  const std::vector<std::string>& Records() const { return records_; }
  const std::vector<RecordMark>& Marks() const { return marks_; }
  // The newest record as the state keeps it (a long one as its mark); empty
  // for an empty cursor.
  const std::string& Last() const;
  // The records below the newest, one per line, for the state (the same way).
  std::string Older() const;

  // The shortest p such that every record equals the one p below it (the
  // number of records when there is none shorter): 1 for a run of alike
  // records, 2 for an alternating pair.
  std::size_t Period() const;
  // How many records from the table's top follow the pattern of the
  // period, the cursor's own records included; 0: unknown.
  std::size_t Repeat() const { return repeat_; }

  // Takes the next record of the table (newest first) while fewer than SIZE
  // are taken, and then counts the records that go on with the pattern: a
  // cursor built record by record as a table is read. An empty record is
  // passed over.
  void Append(std::string_view record);
  bool Full() const { return records_.size() >= SIZE; }
  // Nothing further down the table changes the cursor.
  bool Complete() const { return Full() && broken_; }

 private:
  // A record as the state keeps it, whole or as its mark.
  void AppendStored(std::string_view stored);
  // After a record was taken: the count so far, and the period once full.
  void Taken();

  std::vector<std::string> records_;
  std::vector<RecordMark> marks_;
  std::size_t repeat_ = 0;
  std::size_t period_ = 0;  // fixed once full
  bool broken_ = false;
};

// Decides which records of a table are new, fed the table's records (each
// without its Index) newest first. A record is new when it lies above where
// the cursor's sequence is found, or among the found records without being
// one of them; and when it is new in the same way against the event log's
// marks (the newest record events of the command, newest first), which are
// a cursor too. The event log's marks count only when the newest of them is
// none of the cursor's records: then the log is ahead of the state file
// (the process ended between the two writes); otherwise they tell nothing
// the cursor does not.
//
// Where the table cannot tell (the sequence cut off by the table's end, the
// pattern found more often than the repeat tells apart), the reading that
// copies more is taken, so that nothing is lost, and Doubtful() says a
// record may be copied a second time.
class CStopFinder {
 public:
  CStopFinder(const CRecordCursor& cursor, const std::vector<RecordMark>& journal);
  CStopFinder(const CRecordCursor& cursor, const RecordMark& journal);

  // Whether anything could stop the read at all.
  bool CanStop() const { return !cursor_.empty() || journal_ != nullptr; }
  // The next record; true once it is known which records are new (nothing
  // more need be fed).
  bool Feed(std::string_view record);
  // The table ended: decides on what was fed.
  void End();
  bool Decided() const { return decided_ && (journal_ == nullptr || journal_->Decided()); }

  // Once decided: whether the record numbered i (0 for the newest) is new.
  bool IsNew(std::size_t i) const;
  // One past the last new record (0: none is new; npos: every record is).
  std::size_t NewEnd() const;
  // Whether the cursor's sequence or the event log's marks were found.
  bool Found() const { return found_ || (journal_ != nullptr && journal_->found_); }
  // Whether a record read as new may have been copied before.
  bool Doubtful() const;

 private:
  struct Match {
    std::size_t start = 0;  // compact numbers (records that are not empty)
    std::size_t end = 0;    // the last matched
    std::size_t length = 0;
    std::size_t fresh = 0;  // records it makes new
    std::vector<std::size_t> matched;
  };
  bool Evaluate(std::size_t start, Match& match) const;
  bool TryDecide();
  void Decide(const Match* match, bool doubtful);
  std::size_t TablePos(std::size_t compact) const { return pos_[compact]; }

  std::vector<RecordMark> cursor_;
  std::size_t period_ = 0;
  std::size_t repeat_ = 0;
  std::unique_ptr<CStopFinder> journal_;
  std::size_t fed_ = 0;
  bool ended_ = false;
  // Per record that is not empty: which cursor records it matches, and its
  // number in the table.
  std::vector<std::uint32_t> masks_;
  std::vector<std::size_t> pos_;
  std::size_t next_ = 0;  // the next candidate to look at
  bool haveBest_ = false;
  bool tied_ = false;
  Match best_;
  bool haveTight_ = false;
  std::size_t tight_ = 0;

  // The event log's marks: where they are not found together, the newest
  // found alone stands for them.
  bool alone_ = false;
  bool decided_ = false;
  bool found_ = false;
  bool doubtful_ = false;
  std::size_t newEnd_ = std::string_view::npos;
  std::vector<std::size_t> oldInside_;  // table numbers below newEnd_ that are not new
};

}  // namespace zolt2

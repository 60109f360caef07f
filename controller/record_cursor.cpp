// The remembered newest records of the table, and the search for them.
#include "controller/record_cursor.h"

#include <algorithm>

namespace zolt2 {

CRecordCursor::CRecordCursor(const std::string& last, const std::string& older) {
  if (last.empty()) return;
  AppendStored(last);
  // The records hold no line feed: the table is split at them.
  std::string_view rest(older);
  while (!rest.empty() && !Full()) {
    const std::size_t feed = rest.find('\n');
    const std::string_view record = rest.substr(0, feed);
    // An empty line is no record; a state edited by hand may hold one.
    if (!record.empty()) AppendStored(record);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  }
}

const std::string& CRecordCursor::Last() const {
  static const std::string none;
  return records_.empty() ? none : records_.front();
}

std::string CRecordCursor::Older() const {
  std::string text;
  for (std::size_t i = 1; i < records_.size(); ++i) {
    if (i > 1) text += '\n';
    text += records_[i];
  }
  return text;
}

void CRecordCursor::Append(std::string_view record) {
  // An empty record (a line of an Index alone) cannot be told from another.
  if (Full() || record.empty()) return;
  RecordMark mark = RecordMark::Of(record);
  // A long record is kept as its mark: the state need not hold all of it.
  records_.push_back(mark.hasDigest ? LongRecordForm(mark.length, mark.digest, mark.prefix) : std::string(record));
  marks_.push_back(std::move(mark));
}

void CRecordCursor::AppendStored(std::string_view stored) {
  RecordMark mark;
  std::string_view prefix;
  if (Full() || !ParseLongRecordForm(stored, mark.length, mark.digest, prefix)) {
    Append(stored);  // a record kept whole
    return;
  }
  mark.prefix = std::string(prefix);
  mark.hasDigest = true;
  records_.emplace_back(stored);
  marks_.push_back(std::move(mark));
}

CStopFinder::CStopFinder(const CRecordCursor& cursor, const RecordMark& journal) : cursor_(cursor.Marks()) {
  const bool known = std::any_of(cursor_.begin(), cursor_.end(), [&](const RecordMark& m) { return m == journal; });
  if (!known) journal_ = journal;
}

bool CStopFinder::Feed(std::string_view record) {
  if (decided_) return true;
  const std::size_t at = fed_++;
  // The cursor holds no empty record: the sequence is looked for among the
  // others.
  if (record.empty()) return false;
  const std::size_t size = cursor_.size();
  for (Candidate& c : candidates_) {
    if (c.state != Candidate::Open) continue;
    if (cursor_[c.first + c.matched].Matches(record)) {
      ++c.matched;
      if (c.first + c.matched == size) c.state = Candidate::Taken;  // the rest of the cursor found
    } else {
      c.state = c.matched >= 2 ? Candidate::Taken : Candidate::Refused;
    }
  }
  if (journal_.Matches(record)) candidates_.push_back({at, 0, 1, Candidate::Taken});
  for (std::size_t j = 0; j < size; ++j) {
    if (!cursor_[j].Matches(record)) continue;
    Candidate c{at, j, 1, Candidate::Open};
    // The cursor's last record matched alone: taken only when it is the
    // whole cursor (one remembered record, as of old).
    if (j + 1 == size) c.state = size == 1 ? Candidate::Taken : Candidate::Refused;
    candidates_.push_back(c);
  }
  Settle();
  return decided_;
}

void CStopFinder::End() {
  if (decided_) return;
  for (Candidate& c : candidates_) {
    // The table ended below the match: nothing contradicts it, but a single
    // record stands for the sequence only when it is the newest remembered.
    if (c.state == Candidate::Open) c.state = c.matched >= 2 || c.first == 0 ? Candidate::Taken : Candidate::Refused;
  }
  Settle();
  decided_ = true;
}

void CStopFinder::Settle() {
  // The first candidate in table order decides, once it is decided itself.
  std::size_t refused = 0;
  for (const Candidate& c : candidates_) {
    if (c.state == Candidate::Open) break;
    if (c.state == Candidate::Taken) {
      decided_ = true;
      stop_ = c.start;
      candidates_.clear();
      return;
    }
    ++refused;
  }
  candidates_.erase(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(refused));
}

}  // namespace zolt2

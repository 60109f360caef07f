// The remembered newest records of the table, and the search for them.
#include "controller/record_cursor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>

namespace zolt2 {

CRecordCursor::CRecordCursor(const std::string& last, const std::string& older, std::string_view repeat) {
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
  broken_ = true;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(repeat.data(), repeat.data() + repeat.size(), n);
  // Fewer than the records themselves is no count of them: unknown.
  repeat_ = ec == std::errc() && end == repeat.data() + repeat.size() && n >= records_.size() ? n : 0;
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

CRecordCursor CRecordCursor::OfMarks(std::vector<RecordMark> marks) {
  CRecordCursor cursor;
  if (marks.size() > SIZE) marks.resize(SIZE);
  cursor.marks_ = std::move(marks);
  cursor.broken_ = true;
  return cursor;
}

std::size_t CRecordCursor::Period() const {
  if (period_ != 0) return period_;
  const std::size_t m = marks_.size();
  for (std::size_t p = 1; p < m; ++p) {
    bool repeats = true;
    for (std::size_t i = 0; i + p < m && repeats; ++i) repeats = marks_[i] == marks_[i + p];
    if (repeats) return p;
  }
  return m;
}

void CRecordCursor::Append(std::string_view record) {
  // An empty record (a line of an Index alone) cannot be told from another.
  if (record.empty()) return;
  if (!Full()) {
    RecordMark mark = RecordMark::Of(record);
    // A long record is kept as its mark: the state need not hold all of it.
    records_.push_back(mark.hasDigest ? LongRecordForm(mark.length, mark.digest, mark.prefix) : std::string(record));
    marks_.push_back(std::move(mark));
    Taken();
    return;
  }
  if (broken_) return;
  if (marks_[repeat_ % period_].Matches(record)) {
    ++repeat_;
  } else {
    broken_ = true;
  }
}

void CRecordCursor::Taken() {
  repeat_ = records_.size();
  if (Full()) period_ = Period();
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
  Taken();
}

namespace {

constexpr std::size_t NONE = std::string_view::npos;
// Inserted records tolerated among the found ones.
constexpr std::size_t GAP = CRecordCursor::SIZE;
// A sequence cut off by the table's end is trusted from this many records
// on: a controller that replays that many old records after a clear is not
// believed, one that replays one or two is.
constexpr std::size_t TRUSTED_AT_END = CRecordCursor::SIZE / 2;

}  // namespace

CStopFinder::CStopFinder(const CRecordCursor& cursor, const std::vector<RecordMark>& journal)
    : cursor_(cursor.Marks()), period_(cursor.Period()), repeat_(cursor.Repeat()) {
  // Nothing remembered: every record is new, as far as the cursor goes.
  if (cursor_.empty()) decided_ = true;
  const bool known = !journal.empty() && std::any_of(cursor_.begin(), cursor_.end(),
                                                     [&](const RecordMark& m) { return m == journal.front(); });
  if (!journal.empty() && !journal.front().Empty() && !known) {
    journal_ = std::make_unique<CStopFinder>(CRecordCursor::OfMarks(journal), std::vector<RecordMark>());
    journal_->alone_ = true;
  }
}

CStopFinder::CStopFinder(const CRecordCursor& cursor, const RecordMark& journal)
    : CStopFinder(cursor, journal.Empty() ? std::vector<RecordMark>() : std::vector<RecordMark>{journal}) {}

bool CStopFinder::Feed(std::string_view record) {
  if (journal_ != nullptr && !journal_->Decided()) journal_->Feed(record);
  if (decided_) return Decided();
  const std::size_t at = fed_++;
  // The cursor holds no empty record: the sequence is looked for among the
  // others.
  if (record.empty()) return false;
  std::uint32_t mask = 0;
  for (std::size_t j = 0; j < cursor_.size(); ++j) {
    if (cursor_[j].Matches(record)) mask |= std::uint32_t{1} << j;
  }
  masks_.push_back(mask);
  pos_.push_back(at);
  TryDecide();
  return Decided();
}

void CStopFinder::End() {
  if (journal_ != nullptr) journal_->End();
  if (decided_) return;
  ended_ = true;
  TryDecide();
}

bool CStopFinder::Evaluate(std::size_t start, Match& match) const {
  const std::size_t m = cursor_.size();
  const std::size_t j0 = static_cast<std::size_t>(std::countr_zero(masks_[start]));
  const std::size_t rows = m - j0 - 1;
  const std::size_t cols = std::min(rows + GAP, masks_.size() - start - 1);
  // The longest run of the cursor's records after j0 found in their order
  // among the table's records after start (a longest common subsequence).
  constexpr std::size_t W = CRecordCursor::SIZE + GAP + 1;
  std::array<std::array<std::uint8_t, W>, CRecordCursor::SIZE> dp{};
  auto fits = [&](std::size_t a, std::size_t b) { return ((masks_[start + b] >> (j0 + a)) & 1) != 0; };
  for (std::size_t a = 1; a <= rows; ++a) {
    for (std::size_t b = 1; b <= cols; ++b) {
      dp[a][b] = fits(a, b) ? static_cast<std::uint8_t>(dp[a - 1][b - 1] + 1) : std::max(dp[a - 1][b], dp[a][b - 1]);
    }
  }
  const std::uint8_t most = dp[rows][cols];
  // The shortest stretch of the table that holds them: the fewest inserted.
  std::size_t b = 0;
  while (dp[rows][b] != most) ++b;
  match = Match{};
  match.start = start;
  match.end = start + b;
  match.length = 1 + most;
  std::size_t lastCursor = j0;
  for (std::size_t a = rows; a > 0 && b > 0;) {
    if (fits(a, b) && dp[a][b] == dp[a - 1][b - 1] + 1) {
      if (match.matched.empty()) lastCursor = j0 + a;
      match.matched.push_back(start + b);
      --a;
      --b;
    } else if (dp[a - 1][b] >= dp[a][b - 1]) {
      --a;
    } else {
      --b;
    }
  }
  match.matched.push_back(start);
  std::reverse(match.matched.begin(), match.matched.end());
  // A single record found without its neighbours is new, unless it is the
  // whole cursor (one remembered record, as of old).
  if (match.length < 2 && m > 1) return false;
  // Found records far apart are records alike them among others.
  if (match.end - start + 1 - match.length >= match.length) return false;
  // The table ends before the rest of the sequence could show: the records
  // may be old ones rotating out, or old ones replayed after a clear.
  const std::size_t left = m - 1 - lastCursor;
  if (ended_ && left > 0 && masks_.size() - 1 - match.end < left && match.length < TRUSTED_AT_END) return false;
  match.fresh = start + (match.end - start + 1 - match.length);
  return true;
}

bool CStopFinder::TryDecide() {
  const std::size_t m = cursor_.size();
  // A match of many records in their order is the remembered one; a
  // shorter one may be records alike them, so the search goes on.
  auto settled = [&] { return haveBest_ && best_.length >= TRUSTED_AT_END && next_ > best_.end + GAP; };
  while (!haveTight_ && next_ < masks_.size()) {
    if (settled()) break;
    if (masks_[next_] == 0) {
      ++next_;
      continue;
    }
    // The whole cursor, one record after another: nothing can do better, and
    // no stretch beyond it need be read to know.
    std::size_t run = 0;
    while (run < m && next_ + run < masks_.size() && ((masks_[next_ + run] >> run) & 1) != 0) ++run;
    if (run == m) {
      haveTight_ = true;
      tight_ = next_;
      break;
    }
    // A cursor that repeats a pattern (twice at least) is found whole or not
    // at all: its records found apart are as likely alike ones among others.
    if (2 * period_ <= m) {
      if (!ended_ && next_ + m > masks_.size()) return false;
      ++next_;
      continue;
    }
    if (!ended_ && masks_.size() - next_ - 1 < (m - 1) + GAP) return false;  // its stretch not read yet
    Match match;
    if (Evaluate(next_, match)) {
      if (!haveBest_ || match.length > best_.length) {
        best_ = std::move(match);
        haveBest_ = true;
        tied_ = false;
      } else if (match.length == best_.length && match.fresh != best_.fresh) {
        // Two readings alike in what they find: the one that copies more.
        tied_ = true;
        if (match.fresh > best_.fresh) best_ = std::move(match);
      }
    }
    ++next_;
  }
  if (haveTight_) {
    // The whole cursor found as it was: how far its pattern goes on tells
    // which of its repeats is the remembered one.
    std::size_t extent = 0;
    while (tight_ + extent < masks_.size() && ((masks_[tight_ + extent] >> (extent % period_)) & 1) != 0) ++extent;
    if (tight_ + extent == masks_.size() && !ended_) return false;
    std::size_t shift = 0;
    bool doubtful = false;
    if (repeat_ > 0) {
      // Fewer than remembered: some dropped, or others put among them.
      doubtful = extent < repeat_;
      if (extent > repeat_) {
        const std::size_t grown = extent - repeat_;
        // Whole repeats of the pattern; part of one is counted as one, so
        // that nothing is lost.
        shift = (grown + period_ - 1) / period_ * period_;
        doubtful = grown % period_ != 0;
      }
    } else if (extent >= m + period_) {
      // A state without the count: the lowest repeat, which loses nothing.
      shift = (extent - m) / period_ * period_;
      doubtful = true;
    }
    Match at;
    at.start = tight_ + shift;
    at.end = at.start;
    at.matched = {at.start};
    Decide(&at, doubtful);
    return true;
  }
  if (!ended_ && !settled()) return false;
  Decide(haveBest_ ? &best_ : nullptr, tied_);
  return true;
}

void CStopFinder::Decide(const Match* match, bool doubtful) {
  decided_ = true;
  Match single;
  if (match == nullptr && alone_) {
    // The event log's records are the kept ones, with the records the
    // filters dropped between them: where they are not found together, the
    // newest of them that the table holds says where copying stopped, alone.
    for (std::size_t j = 0; j < cursor_.size() && match == nullptr; ++j) {
      for (std::size_t c = 0; c < masks_.size(); ++c) {
        if (((masks_[c] >> j) & 1) == 0) continue;
        single.start = single.end = c;
        single.length = 1;
        single.matched = {c};
        match = &single;
        break;
      }
    }
  }
  found_ = match != nullptr;
  if (match != nullptr) {
    // New: everything above the found records, and the records among them
    // that are none of them.
    std::size_t lastInserted = NONE;
    for (std::size_t c = match->start, k = 0; c <= match->end; ++c) {
      if (k < match->matched.size() && match->matched[k] == c) {
        ++k;
      } else {
        lastInserted = c;
      }
    }
    newEnd_ = lastInserted == NONE ? TablePos(match->start) : TablePos(lastInserted) + 1;
    std::size_t k = 0;
    for (std::size_t t = TablePos(match->start), c = match->start; t < newEnd_; ++t) {
      // Records of an Index alone among the found ones are not new either.
      const bool isRecord = c < pos_.size() && pos_[c] == t;
      const bool matched = isRecord && k < match->matched.size() && match->matched[k] == c;
      if (isRecord) {
        if (matched) ++k;
        ++c;
      }
      if (!isRecord || matched) oldInside_.push_back(t);
    }
  }
  doubtful_ = doubtful;
  masks_ = {};
  pos_ = {};
  best_ = Match{};
}

bool CStopFinder::IsNew(std::size_t i) const {
  if (journal_ != nullptr && !journal_->IsNew(i)) return false;
  if (newEnd_ == NONE) return true;
  return i < newEnd_ && !std::binary_search(oldInside_.begin(), oldInside_.end(), i);
}

std::size_t CStopFinder::NewEnd() const { return journal_ != nullptr ? std::min(newEnd_, journal_->newEnd_) : newEnd_; }

bool CStopFinder::Doubtful() const {
  // A doubt of one is no doubt where the other found where copying stopped
  // and reads fewer as new.
  if (journal_ == nullptr) return doubtful_;
  if (doubtful_ && !(journal_->found_ && journal_->newEnd_ < newEnd_)) return true;
  return journal_->doubtful_ && !(found_ && newEnd_ < journal_->newEnd_);
}

}  // namespace zolt2

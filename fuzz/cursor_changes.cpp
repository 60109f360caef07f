// Nothing lost between two reads of a table: the cursor a first table leaves
// is given a second table made from the first, and every record the second
// added is found new. Where the finder says it cannot tell (Doubtful), it
// may read more as new; otherwise exactly the added records are new.
//
// Input: byte 0 picks the form; the rest are its figures and the records'
// letters.
//   Even: records of a few letters, so that alike records, runs and
//   alternating pairs are common; the second table is new records above the
//   first. Bytes 1-3: the letters used (1-4), the first table's length
//   (0-47) and the number of new records (0-39); the letters follow.
//   Odd: records unlike each other; the second table drops the first's
//   newest records, inserts one record among the remembered ones and puts
//   new records on top. Bytes 1-4: the first table's length (0-47), the
//   dropped (0-3), the insert's depth (0-15, 16 and up: none) and the new
//   records (0-15).
// The one thing a cursor of 16 records cannot see, new records that hold a
// copy of its pattern apart from the old top, is left out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "controller/record_cursor.h"

namespace {

struct Row {
  std::string text;
  bool added;
};

zolt2::CRecordCursor CursorOf(const std::vector<Row>& table) {
  zolt2::CRecordCursor made;
  for (const Row& row : table) made.Append(row.text);
  // As the state file gives it back.
  return zolt2::CRecordCursor(made.Last(), made.Older(), std::to_string(made.Repeat()));
}

// Whether the added records hold the cursor's pattern apart from the old
// top: its first full occurrence lies above the first old record without
// the pattern running on, in step, down to it.
bool PatternApart(const zolt2::CRecordCursor& cursor, const std::vector<Row>& table, std::size_t added) {
  const auto& c = cursor.Records();
  const std::size_t m = c.size();
  const std::size_t p = cursor.Period();
  for (std::size_t s = 0; s + m <= table.size() && s < added; ++s) {
    bool found = true;
    for (std::size_t i = 0; i < m && found; ++i) found = table[s + i].text == c[i];
    if (!found) continue;
    if ((added - s) % p != 0) return true;
    for (std::size_t i = s; i < added; ++i) {
      if (table[i].text != c[(i - s) % p]) return true;
    }
    return false;
  }
  // Half the cursor or more found in their order among the added records
  // (records far apart excepted) would be taken for it.
  if (2 * p <= m) return false;
  const std::size_t window = std::min(added, 2 * m);
  for (std::size_t s = 0; s < added; ++s) {
    // The longest run of the cursor's records in their order among the
    // added ones from s on.
    const std::size_t cols = std::min(window, added - s);
    std::vector<std::vector<std::size_t>> dp(m + 1, std::vector<std::size_t>(cols + 1, 0));
    for (std::size_t a = 1; a <= m; ++a) {
      for (std::size_t b = 1; b <= cols; ++b) {
        dp[a][b] = c[a - 1] == table[s + b - 1].text ? dp[a - 1][b - 1] + 1 : std::max(dp[a - 1][b], dp[a][b - 1]);
      }
    }
    if (dp[m][cols] >= m / 2 && dp[m][cols] > 1) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  std::vector<Row> first;
  std::vector<Row> second;
  std::size_t added = 0;  // the new records above the old ones
  if ((data[0] & 1) == 0) {
    const std::size_t letters = 1 + data[1] % 4;
    const std::size_t length = data[2] % 48;
    added = data[3] % 40;
    std::size_t at = 4;
    auto letter = [&] { return std::string("I,") + static_cast<char>('a' + (at < size ? data[at++] : 0) % letters); };
    for (std::size_t i = 0; i < added; ++i) second.push_back({letter(), true});
    for (std::size_t i = 0; i < length; ++i) first.push_back({letter(), false});
    second.insert(second.end(), first.begin(), first.end());
  } else {
    const std::size_t length = data[1] % 48;
    const std::size_t dropped = data[2] % 4;
    const std::size_t depth = data[3] % 32;
    added = data[4] % 16;
    for (std::size_t i = 0; i < length; ++i) first.push_back({"I,r" + std::to_string(i), false});
    const std::size_t remembered = std::min(length, zolt2::CRecordCursor::SIZE);
    // Two remembered records at least must stay for the sequence to show.
    if (dropped + 2 > remembered) return 0;
    for (std::size_t i = 0; i < added; ++i) second.push_back({"E,n" + std::to_string(i), true});
    second.insert(second.end(), first.begin() + static_cast<std::ptrdiff_t>(dropped), first.end());
    // Among the remembered ones still there: between two of them.
    if (depth >= 1 && depth < remembered - dropped) {
      second.insert(second.begin() + static_cast<std::ptrdiff_t>(added + depth), {"W,late", true});
    }
  }
  const zolt2::CRecordCursor cursor = CursorOf(first);
  if (!cursor.Empty() && PatternApart(cursor, second, added)) return 0;

  zolt2::CStopFinder finder(cursor, zolt2::RecordMark());
  for (const Row& row : second) {
    if (finder.Feed(row.text)) break;
  }
  finder.End();
  std::size_t found = 0;
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < second.size(); ++i) {
    // Records alike are one another's stand-ins: counted, not placed.
    found += finder.IsNew(i) ? 1 : 0;
    wanted += second[i].added ? 1 : 0;
    if (second[i].added && !finder.IsNew(i) && (data[0] & 1) != 0) std::abort();
  }
  if (found < wanted) std::abort();
  if (!finder.Doubtful() && found != wanted) std::abort();
  if (first.empty() != !finder.CanStop()) std::abort();
  return 0;
}

// The search for where copying stopped, over any remembered records and any
// table: it ends, the cursor reads back from its state values as it was, and
// a table read again with the cursor it left has nothing new and no doubt
// (nothing copied twice).
//
// Input: the first byte is how many of the lines that follow are the cursor
// (0 to 31: the rest of the cursor beyond 16 is ignored, as in a state file);
// the next byte, when odd, makes the table's last line the event log's mark,
// and its other bits are the state's repeat count;
// the remaining lines are the table's records, newest first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "controller/record_cursor.h"
#include "fuzz/lines.h"

namespace {

std::string Joined(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) text += '\n';
    text += lines[i];
  }
  return text;
}

// Which records of the table are new for that cursor and mark.
zolt2::CStopFinder FinderOf(const zolt2::CRecordCursor& cursor, const zolt2::RecordMark& journal,
                            const std::vector<std::string_view>& table) {
  zolt2::CStopFinder finder(cursor, journal);
  for (const std::string_view record : table) {
    if (finder.Feed(record)) break;
  }
  finder.End();
  if (!finder.Decided()) std::abort();
  return finder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cursorLines = data[0] % 32;
  const bool journalFromTable = (data[1] & 1) != 0;
  const std::vector<std::string_view> lines =
      fuzzlines::Split(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  const std::size_t split = std::min(cursorLines, lines.size());
  const std::vector<std::string_view> table(lines.begin() + static_cast<std::ptrdiff_t>(split), lines.end());

  const zolt2::CRecordCursor cursor(split > 0 ? std::string(lines[0]) : std::string(), Joined(lines, 1, split),
                                    std::to_string(data[1] >> 1));
  if (cursor.Records().size() > zolt2::CRecordCursor::SIZE) std::abort();
  // The state values give the cursor back as it was.
  const zolt2::CRecordCursor again(cursor.Last(), cursor.Older(), std::to_string(cursor.Repeat()));
  if (again.Records() != cursor.Records() || again.Repeat() != cursor.Repeat()) std::abort();

  zolt2::RecordMark journal;
  if (journalFromTable && !table.empty()) journal = zolt2::RecordMark::Of(table.back());
  const zolt2::CStopFinder any = FinderOf(cursor, journal, table);
  if (any.NewEnd() != std::string_view::npos && any.NewEnd() > table.size()) std::abort();

  // The cursor this table leaves: read again, the table has nothing new.
  zolt2::CRecordCursor left;
  for (const std::string_view record : table) left.Append(record);
  const zolt2::CRecordCursor stored(left.Last(), left.Older(), std::to_string(left.Repeat()));
  const zolt2::CStopFinder reread = FinderOf(stored, zolt2::RecordMark(), table);
  if (reread.Doubtful()) std::abort();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].empty() && reread.IsNew(i)) std::abort();
  }
  return 0;
}

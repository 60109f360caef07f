// The search for where copying stopped, over any remembered records and any
// table: it ends, its stop is a record that was fed, the cursor reads back
// from its state values as it was, and a table read again with the cursor it
// left stops at its newest record (nothing copied twice).
//
// Input: the first byte is how many of the lines that follow are the cursor
// (0 to 15: the rest of the cursor beyond 8 is ignored, as in a state file);
// the next byte, when odd, makes the table's last line the event log's mark;
// the remaining lines are the table's records, newest first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "controller/record_cursor.h"

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    lines.push_back(text.substr(0, feed));
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
  }
  return lines;
}

std::string Joined(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) text += '\n';
    text += lines[i];
  }
  return text;
}

// Where the table stops for that cursor and mark.
std::size_t StopOf(const zolt2::CRecordCursor& cursor, const zolt2::RecordMark& journal,
                   const std::vector<std::string_view>& table) {
  zolt2::CStopFinder finder(cursor, journal);
  for (const std::string_view record : table) {
    if (finder.Feed(record)) break;
  }
  finder.End();
  if (!finder.Decided()) std::abort();
  return finder.Stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cursorLines = data[0] % 16;
  const bool journalFromTable = (data[1] & 1) != 0;
  const std::vector<std::string_view> lines =
      Lines(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  const std::size_t split = std::min(cursorLines, lines.size());
  const std::vector<std::string_view> table(lines.begin() + static_cast<std::ptrdiff_t>(split), lines.end());

  const zolt2::CRecordCursor cursor(split > 0 ? std::string(lines[0]) : std::string(), Joined(lines, 1, split));
  if (cursor.Records().size() > zolt2::CRecordCursor::SIZE) std::abort();
  // The state values give the cursor back as it was.
  const zolt2::CRecordCursor again(cursor.Last(), cursor.Older());
  if (again.Records() != cursor.Records()) std::abort();

  zolt2::RecordMark journal;
  if (journalFromTable && !table.empty()) journal = zolt2::RecordMark::Of(table.back());
  const std::size_t stop = StopOf(cursor, journal, table);
  if (stop != std::string_view::npos && (stop >= table.size() || table[stop].empty())) std::abort();

  // The cursor this table leaves: read again, the table has nothing new.
  zolt2::CRecordCursor left;
  std::size_t newest = std::string_view::npos;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (newest == std::string_view::npos && !table[i].empty()) newest = i;
    left.Append(table[i]);
  }
  const zolt2::CRecordCursor stored(left.Last(), left.Older());
  if (StopOf(stored, zolt2::RecordMark(), table) != newest) std::abort();
  return 0;
}

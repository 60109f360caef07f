// Where a read of the table stops when copying stopped is known twice: the
// state file's last record and the event log's newest record event of the
// command (the journal mark). The newer of the two, the one met first in the
// table, decides; with neither in the table the log was cleared (warning
// 2400). Each case runs on the whole output and on the part the read loop
// keeps of it when the whole is not logged (levels from info up).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "conf/persistent_data.h"
#include "controller/output_lines.h"
#include "controller/readlog_command.h"
#include "controller/record_digest.h"
#include "controller/record_output.h"
#include "messages/ids.h"
#include "tests/controller/fixture.h"

namespace {

using zolt2::CReadLogCommand;
using zolt2::RecordMark;

const std::string TITLE = "Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog";

// The controller's output of a table given newest first, each record
// numbered by its Index (the oldest is 1), with the prompt on every line.
std::string TableOutput(const std::vector<std::string>& newestFirst) {
  std::string output = "system> " + TITLE + "\r\n";
  for (std::size_t i = 0; i < newestFirst.size(); ++i) {
    output += "system> " + std::to_string(newestFirst.size() - i) + "," + newestFirst[i] + "\r\n";
  }
  return output;
}

// The command as a poll makes it, and the part of an output the read loop
// keeps when it comes in pieces.
class Command : public CReadLogCommand {
 public:
  Command(const std::string& state, const std::string& journal)
      : CReadLogCommand("readlog -a", {}, {}, {{"severity", "E,W,I"}}, "system> ") {
    if (!state.empty()) SetPersistentData({{"lastrecord", state}});
    if (!journal.empty()) SetJournalMark(RecordMark::Of(journal));
  }
  // A state file's cursor: its records newest first.
  Command(const std::vector<std::string>& cursor, const std::string& journal) : Command("", journal) {
    std::string older;
    for (std::size_t i = 1; i < cursor.size(); ++i) older += (i > 1 ? "\n" : "") + cursor[i];
    if (!cursor.empty()) SetPersistentData({{"lastrecord", cursor[0]}, {"olderrecords", older}});
  }
  std::string Kept(const std::string& output, std::size_t piece) {
    std::string bytes;
    for (std::size_t at = 0; at < output.size(); at += piece) {
      const std::size_t from = bytes.size();
      bytes.append(output, at, piece);
      if (const std::size_t needed = NeededOutput(bytes, from); needed < bytes.size()) {
        bytes.resize(needed);
        break;
      }
    }
    return bytes;
  }
};

class Checkpoint : public ControllerFixture {
 protected:
  // The records of the record events, oldest first, and the 2400 warnings.
  static std::vector<std::string> Copied() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.eventId == MSG_LOG_CLEARED) continue;
      const std::string& text = e.strings.at(0);
      out.push_back(text.substr(text.find('\n') + 1));
    }
    return out;
  }
  static std::vector<std::vector<std::string>> Warnings() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : Events()) {
      if (e.eventId == MSG_LOG_CLEARED) out.push_back(e.strings);
    }
    return out;
  }
};

// The severity list was "E" until this poll, now it is "E,W,I": the records
// that the old list dropped left no event, so the state file's last record is
// newer than the event log's mark. Records older than the checkpoint stay
// uncopied; only with the state file lost is the event log's mark all there
// is, and what lies above it is judged by today's filters.
TEST_F(Checkpoint, ReadingStopsAtTheNewerMarkAndAClearedLogIsSaidOnceWhicheverMarkRemembered) {
  // Newest first, each without its Index: 7 and 6 arrived since the last poll.
  const std::vector<std::string> table = {"E,g", "I,f", "I,e", "E,d", "I,c", "E,b", "I,a"};
  const std::string output = TableOutput(table);
  struct Case {
    const char* name;
    std::string state, journal;
    std::vector<std::string> copied;  // oldest first
    bool cleared;
  };
  const Case cases[] = {
      {"the state file ahead of the log", "I,e", "E,d", {"I,f", "E,g"}, false},
      {"the log ahead of the state file", "E,b", "E,d", {"I,e", "I,f", "E,g"}, false},
      {"both at the same record", "E,d", "E,d", {"I,e", "I,f", "E,g"}, false},
      {"only the state file", "I,e", "", {"I,f", "E,g"}, false},
      {"the state file lost", "", "E,d", {"I,e", "I,f", "E,g"}, false},
      {"the state file's record gone, the log's found", "E,gone", "E,d", {"I,e", "I,f", "E,g"}, false},
      {"the state file lost, the log's record gone",
       "",
       "E,gone",
       {"I,a", "E,b", "I,c", "E,d", "I,e", "I,f", "E,g"},
       true},
      {"neither record in the table", "I,gone", "E,gone", {"I,a", "E,b", "I,c", "E,d", "I,e", "I,f", "E,g"}, true},
  };
  for (const auto& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", the whole output" : ", the part kept"));
      std::error_code ec;
      std::filesystem::remove_all(dir_ / "root", ec);
      Command command(c.state, c.journal);
      const std::string kept = whole ? output : command.Kept(output, 5);
      std::string expected;
      for (auto r = c.copied.rbegin(); r != c.copied.rend(); ++r) {
        for (std::size_t i = 0; i < table.size(); ++i) {
          if (table[i] == *r) expected += "system> " + std::to_string(table.size() - i) + "," + *r + "\r\n";
        }
      }
      EXPECT_EQ(command.ProcessOutput(kept), expected);
      EXPECT_EQ(command.GetLastRecord(), "E,g");
      EXPECT_EQ(Copied(), c.copied);
      const auto warnings = Warnings();
      if (c.cleared) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], (std::vector<std::string>{"readlog -a", std::to_string(table.size())}));
        EXPECT_EQ(Events().front().eventId, MSG_LOG_CLEARED);  // before the records it lets through
      } else {
        EXPECT_TRUE(warnings.empty());
      }
      // The next poll: the state as this one left it, the log's mark
      // dropped once a table was read. Nothing is copied or said again.
      EXPECT_TRUE(command.GetJournalMark().Empty());
      Command next("", "");
      next.SetPersistentData(command.GetPersistentData());
      EXPECT_EQ(next.ProcessOutput(whole ? output : next.Kept(output, 5)), "");
      EXPECT_EQ(Copied(), c.copied);
      EXPECT_EQ(Warnings().size(), c.cleared ? 1u : 0u);
    }
  }
}

// The controller's own log changed between two polls. The state file
// remembers the table's newest records in their order, and reading stops
// where that sequence is found: a remembered record that matches with its
// neighbour below matching too, or the newest remembered one with the table
// ending after it. A single match without its neighbours is new; the event
// log's mark counts only where it is none of the state's records.
TEST_F(Checkpoint, ReadingStopsWhereTheRememberedSequenceIsFound) {
  using Records = std::vector<std::string>;
  struct Case {
    const char* name;
    Records table;  // newest first, each without its Index
    Records cursor;
    std::string journal;
    Records copied;  // oldest first
    bool cleared;
  };
  const Case cases[] = {
      {"new records above the sequence",
       {"E,n2", "I,n1", "E,c", "W,b", "I,a"},
       {"E,c", "W,b", "I,a"},
       "",
       {"I,n1", "E,n2"},
       false},
      {"nothing new", {"E,c", "W,b", "I,a"}, {"E,c", "W,b", "I,a"}, "", {}, false},
      {"the newest remembered record gone", {"I,n1", "W,b", "I,a"}, {"E,c", "W,b", "I,a"}, "", {"I,n1"}, false},
      {"the two newest gone", {"I,n1", "W,b", "I,a"}, {"E,d", "E,c", "W,b", "I,a"}, "", {"I,n1"}, false},
      {"the sequence found past its own end in the table",
       {"I,n1", "E,c", "W,b", "I,a", "I,z"},
       {"E,c", "W,b"},
       "",
       {"I,n1"},
       false},
      {"cleared: a boot record alike the newest remembered, new records below it",
       {"I,n4", "I,n3", "E,c", "I,n2", "I,n1"},
       {"E,c", "W,b", "I,a"},
       "",
       {"I,n1", "I,n2", "E,c", "I,n3", "I,n4"},
       true},
      {"cleared: only the oldest remembered record alike",
       {"I,n2", "I,n1", "I,a"},
       {"E,c", "W,b", "I,a"},
       "",
       {"I,a", "I,n1", "I,n2"},
       true},
      // The rest rotated out, or a clear that replayed it: the reading that
      // loses nothing, and said.
      {"the newest remembered record ends the table",
       {"I,n2", "I,n1", "E,c"},
       {"E,c", "W,b", "I,a"},
       "",
       {"E,c", "I,n1", "I,n2"},
       true},
      {"a state file of one record, as of old", {"I,n1", "E,c", "I,n0"}, {"E,c"}, "", {"I,n1"}, false},
      {"the log ahead of the state file", {"E,n2", "I,n1", "E,c", "W,b"}, {"E,c", "W,b"}, "I,n1", {"E,n2"}, false},
      {"the log's mark one of the state's records: a boot record alike it",
       {"I,n2", "E,c", "I,n1"},
       {"E,c", "W,b"},
       "E,c",
       {"I,n1", "E,c", "I,n2"},
       true},
      {"records of an Index alone, which no cursor holds, between the remembered ones",
       {"", "I,n1", "", "E,c", "", "W,b"},
       {"E,c", "W,b"},
       "",
       {"I,n1"},
       false},
      {"the state file ahead of the log (filters dropped its newest)",
       {"E,g", "I,f", "I,e", "E,d", "I,c", "E,b"},
       {"I,f", "I,e", "E,d"},
       "E,b",
       {"E,g"},
       false},
  };
  for (const auto& c : cases) {
    const std::string output = TableOutput(c.table);
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", the whole output" : ", the part kept"));
      std::error_code ec;
      std::filesystem::remove_all(dir_ / "root", ec);
      Command command(c.cursor, c.journal);
      command.ProcessOutput(whole ? output : command.Kept(output, 5));
      EXPECT_EQ(Copied(), c.copied);
      EXPECT_EQ(Warnings().size(), c.cleared ? 1u : 0u);
      // The next cursor: the table's newest records, whatever was new.
      Records remembered;
      std::copy_if(c.table.begin(), c.table.end(), std::back_inserter(remembered),
                   [](const std::string& r) { return !r.empty(); });
      EXPECT_EQ(command.GetCursor().Records(), remembered);
      Command next(Records{}, "");
      next.SetPersistentData(command.GetPersistentData());
      EXPECT_EQ(next.ProcessOutput(whole ? output : next.Kept(output, 5)), "");
      EXPECT_EQ(Copied(), c.copied);
    }
  }
  // Only the table's newest 16 are remembered.
  Command command(Records{}, "");
  std::string output = "system> " + TITLE + "\r\n";
  Records newest;
  for (int i = 20; i >= 1; --i) {
    output += "system> " + std::to_string(i) + ",I,r" + std::to_string(i) + "\r\n";
    if (i > 4) newest.push_back("I,r" + std::to_string(i));
  }
  command.ProcessOutput(output);
  EXPECT_EQ(command.GetCursor().Records(), newest);
}

// The controller's table as read at one poll and at the next: records alike
// in every column but the Index, late and inserted records, clears that
// replay old records, a reordered table. Each case: the state the first read
// leaves, the second read's copies (none lost, none twice; where the table
// cannot tell, none lost and warning 2400), and a third read of the same
// table that copies nothing.
TEST_F(Checkpoint, ATableThatChangedBetweenTwoReadsLosesNothingAndCopiesNothingTwice) {
  using Records = std::vector<std::string>;
  auto repeat = [](Records block, std::size_t times, Records below = {}) {
    Records out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), below.begin(), below.end());
    return out;
  };
  Records distinct;  // r20 (newest) down to r1
  for (int i = 20; i >= 1; --i) distinct.push_back("I,r" + std::to_string(i));
  auto insertedBelow = [&](std::size_t newest) {
    Records out = distinct;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(newest), "E,late");
    return out;
  };
  const Records fan = {"W,fan low"};
  const Records flap = {"W,fan low", "I,fan ok"};
  const Records flapOldestFirst = {"I,fan ok", "W,fan low"};
  const Records boot = {"I,boot"};
  struct Case {
    const char* name;
    Records before, after;  // newest first, each without its Index
    Records copied;         // by the second read, oldest first
    bool doubtful;          // warning 2400: some copied may be old
  };
  const Case cases[] = {
      {"10 alike, then 6 more", repeat(fan, 10, boot), repeat(fan, 16, boot), repeat(fan, 6), false},
      {"10 alike, the whole table, then 6 more", repeat(fan, 10), repeat(fan, 16), repeat(fan, 6), false},
      {"20 alike, then 6 more", repeat(fan, 20, boot), repeat(fan, 26, boot), repeat(fan, 6), false},
      {"an alternating pair, then 10 more", repeat(flap, 5, boot), repeat(flap, 10, boot), repeat(flapOldestFirst, 5),
       false},
      {"an alternating pair of 20, then 10 more", repeat(flap, 10), repeat(flap, 15), repeat(flapOldestFirst, 5),
       false},
      {"an alternating pair, then one more",
       repeat(flap, 10, boot),
       repeat({"I,fan ok"}, 1, repeat(flap, 10, boot)),
       {"I,fan ok"},
       false},
      {"a record right below the newest", distinct, insertedBelow(1), {"E,late"}, false},
      {"a record below the newest 2", distinct, insertedBelow(2), {"E,late"}, false},
      {"a record below the newest 4", distinct, insertedBelow(4), {"E,late"}, false},
      {"a record below the newest 7", distinct, insertedBelow(7), {"E,late"}, false},
      {"a record below the newest 8", distinct, insertedBelow(8), {"E,late"}, false},
      {"a record below the newest 15", distinct, insertedBelow(15), {"E,late"}, false},
      {"new records above and one inserted",
       distinct,
       repeat({"E,new"}, 1, insertedBelow(3)),
       {"E,late", "E,new"},
       false},
      {"the newest dropped", distinct, Records(distinct.begin() + 1, distinct.end()), {}, false},
      {"the newest changed",
       distinct,
       repeat({"I,r20 changed"}, 1, Records(distinct.begin() + 1, distinct.end())),
       {"I,r20 changed"},
       false},
      {"cleared, the old newest replayed below new ones",
       distinct,
       {"I,n3", "I,n2", "I,n1", "I,r20"},
       {"I,r20", "I,n1", "I,n2", "I,n3"},
       true},
      {"cleared, the old newest two replayed below new ones",
       distinct,
       {"I,n2", "I,n1", "I,r20", "I,r19"},
       {"I,r19", "I,r20", "I,n1", "I,n2"},
       true},
      {"the whole table reversed", distinct, Records(distinct.rbegin(), distinct.rend()), distinct, true},
      {"unchanged: a pattern that repeats",
       {"I,a", "W,b", "E,c", "W,b", "E,c"},
       {"I,a", "W,b", "E,c", "W,b", "E,c"},
       {},
       false},
      {"unchanged: alike records", repeat(fan, 30, boot), repeat(fan, 30, boot), {}, false},
      {"unchanged: an alternating pair", repeat(flap, 12), repeat(flap, 12), {}, false},
  };
  for (const auto& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", the whole output" : ", the part kept"));
      std::error_code ec;
      std::filesystem::remove_all(dir_ / "root", ec);
      auto read = [&](const zolt2::PersistentData& state, const Records& table) {
        Command command(Records{}, "");
        command.SetPersistentData(state);
        const std::string output = TableOutput(table);
        command.ProcessOutput(whole ? output : command.Kept(output, 5));
        return command.GetPersistentData();
      };
      const zolt2::PersistentData first = read({}, c.before);
      const std::size_t copiedFirst = Copied().size();
      ASSERT_EQ(copiedFirst, c.before.size());
      const zolt2::PersistentData second = read(first, c.after);
      const Records all = Copied();
      EXPECT_EQ(Records(all.begin() + static_cast<std::ptrdiff_t>(copiedFirst), all.end()), c.copied);
      EXPECT_EQ(Warnings().size(), c.doubtful ? 1u : 0u);
      read(second, c.after);
      EXPECT_EQ(Copied().size(), all.size());
      EXPECT_EQ(Warnings().size(), c.doubtful ? 1u : 0u);
    }
  }
}

}  // namespace

namespace {

// Records longer than an event keeps that are alike in their first bytes and
// their length: the newer is copied, whichever mark remembers the older, and
// however the event log holds it (the whole record in the event's string, or
// only its first bytes in the raw data, as for a record that is not UTF-8).
TEST_F(Checkpoint, ARecordAlikeInItsFirstBytesAndLengthIsStillNew) {
  const std::string alike = "E,src," + std::string(RecordMark::MAX_PREFIX + 100, 'x');
  struct Case {
    const char* name;
    std::string tail;  // makes the record UTF-8 or not
    bool journal;      // the older one remembered by the event log, not the state file
  };
  for (const Case& c : {Case{"the state file", "", false}, Case{"the event log, the record in the string", "", true},
                        Case{"the event log, the first bytes in the data", "\xFF", true}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "root", ec);
    const std::string older = alike + "A" + c.tail;
    const std::string newer = alike + "B" + c.tail;
    RecordMark mark;
    if (c.journal) {
      std::int64_t last = 0;
      ASSERT_EQ(zolt2::WriteRecordEvents({older}, "readlog -a", {}, last), 0u);
      std::string error;
      ASSERT_EQ(zolt2::FindNewestRecordMark("readlog -a", mark, error), zolt2::JournalStatus::Found) << error;
      EXPECT_EQ(mark, RecordMark::Of(older));
      std::filesystem::remove_all(dir_ / "root", ec);
    }
    Command command(c.journal ? "" : older, "");
    if (c.journal) command.SetJournalMark(mark);
    const std::string output = "system> " + TITLE + "\r\nsystem> 2," + newer + "\r\nsystem> 1," + older + "\r\n";
    EXPECT_EQ(command.ProcessOutput(output).size(), ("system> 2," + newer + "\r\n").size());
    EXPECT_EQ(Copied().size(), 1u);
    EXPECT_EQ(command.GetCursor().Marks().front(), RecordMark::Of(newer));
    EXPECT_TRUE(Warnings().empty());
  }
}

// Two faults that meet: the process ends between a batch's commit and the
// state file's write (the log ahead of the state), and the controller then
// drops its newest record or changes one of its columns. The event log's
// newest record events are a cursor too, read back as the service does at
// start: what they hold is not copied again.
TEST_F(Checkpoint, TheEventLogsMarksAreACursorWhenTheStateFileIsBehindAndTheTableChanged) {
  using Records = std::vector<std::string>;
  const Records before = {"I,r4", "W,r3", "E,r2", "I,r1"};
  const Records mid = {"E,n4", "W,n3", "I,n2", "I,n1", "I,r4", "W,r3", "E,r2", "I,r1"};
  struct Case {
    const char* name;
    bool stateWritten;  // the second poll's state reached the file
    Records after;
    Records copied;  // by the third poll, oldest first
  };
  const Case cases[] = {
      {"the state behind, the table unchanged", false, mid, {}},
      {"the state written, the newest dropped", true, Records(mid.begin() + 1, mid.end()), {}},
      {"the state behind, the newest dropped", false, Records(mid.begin() + 1, mid.end()), {}},
      {"the state behind, the two newest dropped", false, Records(mid.begin() + 2, mid.end()), {}},
      {"the state behind, a column of the newest changed",
       false,
       {"E,n4 changed", "W,n3", "I,n2", "I,n1", "I,r4", "W,r3", "E,r2", "I,r1"},
       {"E,n4 changed"}},
      {"the state behind, a record inserted below the newest",
       false,
       {"E,n4", "E,late", "W,n3", "I,n2", "I,n1", "I,r4", "W,r3", "E,r2", "I,r1"},
       {"E,late"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "root", ec);
    Command first(Records{}, "");
    first.ProcessOutput(TableOutput(before));
    Command second(Records{}, "");
    second.SetPersistentData(first.GetPersistentData());
    second.ProcessOutput(TableOutput(mid));
    const std::size_t copiedBefore = Copied().size();
    ASSERT_EQ(copiedBefore, mid.size());
    // The start: the state file as it is, the log's newest record events.
    const zolt2::PersistentData state = c.stateWritten ? second.GetPersistentData() : first.GetPersistentData();
    std::vector<RecordMark> marks(1);
    std::string error;
    std::int64_t number = 0;
    ASSERT_EQ(zolt2::FindNewestRecordMark("readlog -a", marks[0], error, 0, 0, &number), zolt2::JournalStatus::Found);
    ASSERT_EQ(zolt2::FindOlderRecordMarks("readlog -a", marks, 16, error, number, 4096), zolt2::JournalStatus::Found);
    EXPECT_EQ(marks.size(), mid.size());
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(whole ? "the whole output" : "the part kept");
      Command probe(Records{}, "");
      probe.SetPersistentData(state);
      probe.SetJournalMarks(marks);
      const std::string output = TableOutput(c.after);
      const std::size_t start = Copied().size();
      probe.ProcessOutput(whole ? output : probe.Kept(output, 5));
      const Records all = Copied();
      EXPECT_EQ(Records(all.begin() + static_cast<std::ptrdiff_t>(start), all.end()), c.copied);
      EXPECT_TRUE(Warnings().empty());
    }
  }
}

// A record longer than an event keeps is remembered by the state the way its
// event keeps its mark (its first bytes, its length and its digest), not
// whole, and is found again from there, through the state file; a record that
// only looks like that form is remembered as itself.
TEST_F(Checkpoint, ALongRecordIsRememberedByItsMarkAndFoundAgain) {
  using Records = std::vector<std::string>;
  const std::string longer = "E,src," + std::string(RecordMark::MAX_PREFIX + 1000, 'x');
  const std::string alike = longer.substr(0, longer.size() - 1) + "y";
  const std::string lookalike =
      zolt2::LongRecordForm(longer.size(), zolt2::DigestOf(longer), longer.substr(0, RecordMark::MAX_PREFIX));
  struct Case {
    const char* name;
    Records first, second;  // the tables of two polls, newest first, without Index
    Records copied;         // by the second, oldest first
  };
  const Case cases[] = {
      {"the newest", {longer}, {"I,new", longer}, {"I,new"}},
      {"older ones", {"W,short", longer, alike}, {"I,new", "W,short", longer, alike}, {"I,new"}},
      {"a newer one alike in its first bytes and length", {longer}, {alike, longer}, {alike}},
      {"one that looks like the stored form", {lookalike}, {"I,new", lookalike}, {"I,new"}},
      {"the record whose form it looks like is new", {lookalike}, {longer, lookalike}, {longer}},
  };
  const std::string stateFile = (dir_ / "state.yml").string();
  for (const auto& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", the whole output" : ", the part kept"));
      std::error_code ec;
      std::filesystem::remove_all(dir_ / "root", ec);
      Command first(Records{}, "");
      first.ProcessOutput(TableOutput(c.first));
      conf::Command::PersistentDataMap map;
      map["readlog -a"].options = first.GetPersistentData();
      for (const auto& [key, value] : map["readlog -a"].options) {
        std::size_t longest = 0;
        zolt2::ForEachLine(value, [&](std::string_view line) { longest = std::max(longest, line.size()); });
        EXPECT_LT(longest, RecordMark::MAX_PREFIX + 128) << key;
      }
      ASSERT_TRUE(conf::Command::WriteStateFile(map, ToWide(stateFile)));
      conf::Command::PersistentDataMap loaded;
      ASSERT_TRUE(conf::Command::CCPersistentDataManager().Load(stateFile, loaded));
      ASSERT_EQ(loaded, map);

      std::filesystem::remove_all(dir_ / "root", ec);
      Command second(Records{}, "");
      second.SetPersistentData(loaded["readlog -a"].options);
      const std::string table = TableOutput(c.second);
      second.ProcessOutput(whole ? table : second.Kept(table, 4096));
      EXPECT_EQ(Copied(), c.copied);
      EXPECT_TRUE(Warnings().empty());
    }
  }
}

// A record of exactly the length an event keeps whole, remembered by the
// state file or by the event log, then a clear whose boot record is alike it
// up to its last byte: the boot record is new, the clear is said.
TEST_F(Checkpoint, ARecordOfTheKeptLengthIsToldFromOneThatDiffersInItsLastByte) {
  const std::string old = "I,boot," + std::string(RecordMark::MAX_PREFIX - 8, 'x') + "A";
  const std::string boot = old.substr(0, old.size() - 1) + "B";
  ASSERT_EQ(old.size(), RecordMark::MAX_PREFIX);
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "the event log" : "the state file");
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "root", ec);
    RecordMark mark;
    if (journal) {
      std::int64_t last = 0;
      ASSERT_EQ(zolt2::WriteRecordEvents({old}, "readlog -a", {}, last), 0u);
      std::string error;
      ASSERT_EQ(zolt2::FindNewestRecordMark("readlog -a", mark, error), zolt2::JournalStatus::Found) << error;
      std::filesystem::remove_all(dir_ / "root", ec);
    }
    Command command(journal ? "" : old, "");
    if (journal) command.SetJournalMark(mark);
    const std::string output =
        "system> " + TITLE + "\r\nsystem> 3,I,n2\r\nsystem> 2,I,n1\r\nsystem> 1," + boot + "\r\n";
    command.ProcessOutput(output);
    EXPECT_EQ(Copied(), (std::vector<std::string>{boot, "I,n1", "I,n2"}));
    EXPECT_EQ(Warnings().size(), 1u);
  }
}

TEST(RecordDigest, IsSha256) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(zolt2::DigestHex(zolt2::DigestOf(text)), hex) << text.size();
    zolt2::RecordDigest back{};
    ASSERT_TRUE(zolt2::DigestFromHex(hex, back));
    EXPECT_EQ(back, zolt2::DigestOf(text));
  }
  zolt2::RecordDigest ignored{};
  EXPECT_FALSE(zolt2::DigestFromHex(std::string(63, '0'), ignored));
  EXPECT_FALSE(zolt2::DigestFromHex(std::string(63, '0') + "G", ignored));
}

}  // namespace

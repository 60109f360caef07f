// zolt2::CReadLogCommand: the controller's event table -> new records, their
// events, and the last record.
#include "controller/readlog_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "controller/record_digest.h"
#include "messages/catalog.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"
#include "platform/core/threads.h"
#include "platform/text/codepage.h"
#include "tests/controller/fixture.h"

namespace {

using zolt2::CReadLogCommand;

#ifdef _WIN32
// The event log is the system's Application log there: the tests write to it
// but read nothing back.
constexpr const char* READS_THE_EVENT_LOG = "reads the event log back, which the tests on Windows do not";
#endif

const std::string TITLE = "Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog";

// A table as the controller prints it: the prompt before, CR LF after every line.
std::string Table(const std::vector<std::string>& records, const std::string& title = TITLE) {
  std::string out = "system> " + title + "\r\n";
  for (const auto& r : records) out += "system> " + r + "\r\n";
  return out;
}

struct Outcome {
  std::string result;
  std::string lastRecord;
};

class ReadLogCommand : public ControllerFixture {
 protected:
  static ssh::OptionMap Severity(std::optional<std::string> value) {
    ssh::OptionMap options;
    if (value) options["severity"] = *value;
    return options;
  }

  static Outcome Process(const std::string& output, ssh::OptionMap options, const std::string& last = "",
                         std::vector<std::string> white = {}, std::vector<std::string> black = {}) {
    CReadLogCommand command("readlog -a", white, black, std::move(options), "system> ");
    if (!last.empty()) command.SetPersistentData({{"lastrecord", last}});
    Outcome run;
    run.result = command.ProcessOutput(output);
    run.lastRecord = command.GetPersistentData().at("lastrecord");
    return run;
  }

  static std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.strings.empty() ? "" : e.strings[0]);
    return out;
  }
};

TEST_F(ReadLogCommand, TitleAfterBlankLines) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG;
#endif
  std::string output = "\r\nsystem> \r\n" + Table({"2,E,a,s,d2", "1,W,a,s,d1"});
  Outcome run = Process(output, Severity("E,W"));
  EXPECT_EQ(run.result, "system> 2,E,a,s,d2\r\nsystem> 1,W,a,s,d1\r\n");
  EXPECT_EQ(run.lastRecord, "E,a,s,d2");
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(Count(Log(), "[warning] command:readlog -a - empty result\r\n"), 1u);
  EXPECT_EQ(Count(Log(), "[warning] command:readlog -a - empty result (2 lines in all)\r\n"), 1u);
}

// Empty lines are said once, with their count: ten million of them gave ten
// million warnings, and rotated every older log file away.
TEST_F(ReadLogCommand, EmptyLinesAreOneWarningWithTheirCount) {
  struct Case {
    const char* name;
    std::string output;
    std::size_t countLines;  // the line with the count, when more than one
    const char* count;
  };
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "\r\nsystem> \r\n";
  const Case cases[] = {
      {"one", Table({"2,E,a,s,d2", "", "1,W,a,s,d1"}), 0, ""},
      {"many among the records", Table({"2,E,a,s,d2"}) + many + "system> 1,W,a,s,d1\r\n" + many, 1,
       "(20000 lines in all)"},
      {"many and a wrong title", many + "system> other title\r\n", 1, "(10000 lines in all)"},
  };
  for (const auto& c : cases) {
    const std::size_t before = Log().size();
    Process(c.output, Severity("E,W"));
    const std::string log = Log().substr(before);
    EXPECT_EQ(Count(log, "[warning] command:readlog -a - empty result"), 1 + c.countLines) << c.name;
    if (c.countLines > 0) {
      EXPECT_EQ(Count(log, std::string("[warning] command:readlog -a - empty result ") + c.count + "\r\n"), 1u)
          << c.name << log;
    }
    EXPECT_LT(log.size(), 4096u) << c.name;
  }
}

TEST_F(ReadLogCommand, TitleMismatchReportsAndKeepsNothing) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG;
#endif
  struct Case {
    std::string output;
    ssh::OptionMap options;
    std::string line;  // as named in the report
  };
  ssh::OptionMap otherTitle = Severity("E");
  otherTitle["title"] = "Index,Severity";
  const Case cases[] = {
      {"system> Bogus title\r\nsystem> 1,E,a\r\n", Severity("E"), "Bogus title"},
      {Table({"1,E,a"}), otherTitle, TITLE},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "root", ec);
    Outcome run = Process(c.output, c.options, "E,old");
    EXPECT_EQ(run.result, "");
    EXPECT_EQ(run.lastRecord, "E,old");
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventId, MSG_COMMAND_ERROR);
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(events[0].strings, (std::vector<std::string>{"readlog -a", "Title did not match(" + c.line + ")"}));
    EXPECT_NE(Log().find("[error] Failed to execute the readlog -a command .\r\nTitle did not match(" + c.line + ")"),
              std::string::npos)
        << Log();
  }
}

TEST_F(ReadLogCommand, StopsAtTheLastRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::string last;
    std::string result;
    std::string newLast;
  };
  const Case cases[] = {
      {"found under another index", {"9,W,new", "8,E,old", "7,I,older"}, "E,old", "system> 9,W,new\r\n", "W,new"},
      {"absent: all examined",
       {"3,W,c", "2,E,b", "1,I,a"},
       "E,gone",
       "system> 3,W,c\r\nsystem> 2,E,b\r\nsystem> 1,I,a\r\n",
       "W,c"},
      {"first record is the last one", {"5,E,old", "4,I,x"}, "E,old", "", "E,old"},
      {"title without records", {}, "E,old", "", "E,old"},
      {"no last record yet", {"2,I,b", "1,I,a"}, "", "system> 2,I,b\r\nsystem> 1,I,a\r\n", "I,b"},
      {"record without a comma", {"lonely"}, "", "", "lonely"},
      // Only the whole record, byte for byte, is the last one.
      {"a record that begins with the last",
       {"3,E,old2", "2,E,old", "1,I,x"},
       "E,old",
       "system> 3,E,old2\r\n",
       "E,old2"},
      {"a record that is the start of the last", {"3,E,ol", "2,E,old"}, "E,old", "system> 3,E,ol\r\n", "E,ol"},
      {"a record that holds the last inside", {"3,W,E,old", "2,E,old"}, "E,old", "system> 3,W,E,old\r\n", "W,E,old"},
      {"a record that differs in letter case", {"3,E,OLD", "2,E,old"}, "E,old", "system> 3,E,OLD\r\n", "E,OLD"},
  };
  for (const auto& c : cases) {
    Outcome run = Process(Table(c.records), Severity("E,W,I"), c.last);
    EXPECT_EQ(run.result, c.result) << c.name;
    EXPECT_EQ(run.lastRecord, c.newLast) << c.name;
  }
}

TEST_F(ReadLogCommand, EmptyOutputChangesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG;
#endif
  Outcome run = Process("", Severity("E"), "E,old");
  EXPECT_EQ(run.result, "");
  EXPECT_EQ(run.lastRecord, "E,old");
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Count(Log(), "empty result"), 0u);
}

TEST_F(ReadLogCommand, SeverityOptionForms) {
  const std::vector<std::string> table = {"6,E,x", "5,W,x", "4,I,x", "3, E,x", "2,Error,x", "1,X,x"};
  struct Case {
    std::optional<std::string> option;
    std::vector<std::string> severities;
    std::vector<std::string> kept;  // Index of the kept records, table order
  };
  const Case cases[] = {
      {"E,W", {"E", "W"}, {"6", "5", "2"}},
      {"E", {"E"}, {"6", "2"}},
      {" E", {" E"}, {"3"}},
      {"W, E", {"W", " E"}, {"5", "3"}},
      {"E,W,", {"E", "W", ""}, {"6", "5", "4", "3", "2", "1"}},
      {",", {"", ""}, {"6", "5", "4", "3", "2", "1"}},
      {"E##W", {"E##W"}, {}},
      {std::nullopt, {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    std::string label = c.option ? "'" + *c.option + "'" : "none";
    CReadLogCommand command("readlog -a", {}, {}, Severity(c.option), "system> ");
    EXPECT_EQ(command.GetSeverities(), c.severities) << label;
    std::string result = command.ProcessOutput(Table(table));
    std::string expected;
    for (const auto& index : c.kept) {
      for (const auto& r : table) {
        if (r.starts_with(index + ",")) expected += "system> " + r + "\r\n";
      }
    }
    EXPECT_EQ(result, expected) << label;
    // The last record moves on even when nothing is kept.
    EXPECT_EQ(command.GetLastRecord(), "E,x") << label;
  }
}

TEST_F(ReadLogCommand, FiltersDecideAtTheFirstFittingSeverity) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG;
#endif
  // The empty entry would fit every line too; a line is kept once, and a
  // black-listed one is not given a second chance.
  Outcome run = Process(Table({"3,E,keep", "2,E,drop", "1,W,keep"}), Severity("E,"), "", {"keep|drop"}, {"drop"});
  EXPECT_EQ(run.result, "system> 3,E,keep\r\nsystem> 1,W,keep\r\n");
  EXPECT_EQ(Texts().size(), 2u);
  EXPECT_EQ(run.lastRecord, "E,keep");
}

TEST_F(ReadLogCommand, WritesEventsOldestFirst) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG << "; the source counts are the stand-in's";
#else
  auto registrations = eventlog::RegistrationCount();
  Outcome run = Process(
      Table({"4,Warning,s,src,d4,4,id,m,a", "3,information,s,src,d3", "2,X,s,src,d2", "1,E,s,src,2024##01##02,1"}),
      Severity("E,W,I,i,X"));
  EXPECT_EQ(run.lastRecord, "Warning,s,src,d4,4,id,m,a");
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(eventlog::RegistrationCount() - registrations, 1u) << "one registration per batch";
  EXPECT_EQ(eventlog::OpenSourceCount(), 0u);
  struct Expected {
    WORD type;
    DWORD id;
    std::string text;
  };
  const Expected expected[] = {
      {EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR, "ZOLTDate : 2024,01,02\nE,s,src,2024##01##02,1"},
      {EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, "ZOLTDate : d3\ninformation,s,src,d3"},
      {EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, "ZOLTDate : d4\nWarning,s,src,d4,4,id,m,a"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].source, "ZOLTEventloggerV1");
    EXPECT_EQ(events[i].type, expected[i].type) << i;
    EXPECT_EQ(events[i].eventId, expected[i].id) << i;
    EXPECT_EQ(events[i].category, 0);
    EXPECT_EQ(events[i].strings, std::vector<std::string>{expected[i].text}) << i;
  }
  std::string log = Log();
  EXPECT_EQ(Count(log, "[info] --- Event Log Write Start ---"), 1u);
  EXPECT_EQ(Count(log, "[info] --- Event Log Write End ---"), 1u);
  // The record of another severity has only its log line, at warning level,
  // between the start and end lines, in the order written.
  std::size_t start = log.find("Write Start");
  std::size_t unknown = log.find("[warning] ZOLTDate : d2\nX,s,src,d2");
  std::size_t error = log.find("[error] ZOLTDate : 2024,01,02\nE,s,src,2024##01##02,1");
  std::size_t info = log.find("[info] ZOLTDate : d3\ninformation,s,src,d3");
  std::size_t warning = log.find("[warning] ZOLTDate : d4\nWarning,s,src,d4,4,id,m,a");
  std::size_t end = log.find("Write End");
  EXPECT_TRUE(start < error && error < unknown && unknown < info && info < warning && warning < end) << log;
#endif
}

TEST_F(ReadLogCommand, FirstLetterOfTheSeverityInEitherCaseChoosesTheEventType) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG;
#endif
  struct Case {
    const char* severity;
    WORD type;
    DWORD id;
  };
  const Case cases[] = {
      {"Error", EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR},       {"error", EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR},
      {"E", EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR},           {"e", EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR},
      {"Warning", EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING}, {"warning", EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING},
      {"W", EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING},       {"w", EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING},
      {"Info", EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO},   {"info", EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "root", ec);
    const std::string record = std::string(c.severity) + ",s,src,d";
    Process(Table({"1," + record}), Severity(std::string(1, c.severity[0])));
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, c.type);
    EXPECT_EQ(events[0].eventId, c.id);
    EXPECT_EQ(events[0].strings, std::vector<std::string>{"ZOLTDate : d\n" + record});
  }
}

TEST_F(ReadLogCommand, ShortRecordHasAnEmptyDate) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG;
#endif
  Process(Table({"5,E"}), Severity("E"));
  EXPECT_EQ(Texts(), std::vector<std::string>{"ZOLTDate : \nE"});
}

TEST_F(ReadLogCommand, NoRecordKeptMeansNoWriteLines) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG;
#endif
  Process(Table({"1,I,x"}), Severity("E"));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Count(Log(), "Event Log Write"), 0u);
}

TEST_F(ReadLogCommand, EventsThatCannotBeWrittenLeaveTheLastRecordAndMarkTheCommandFailed) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG << "; a store that cannot be opened is the Linux stand-in's";
#else
  // A store that cannot be opened (its directory is under a file), and one
  // that fails in the middle of the batch: nothing of the batch stays.
  struct Case {
    const char* name;
    bool unopenable;
  };
  for (const Case c : {Case{"store cannot be opened", true}, Case{"write fails after one row", false}}) {
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "root", ec);
    if (c.unopenable) {
      std::ofstream(dir_ / "file") << "x";
      ::setenv("ZOLT_PLATFORM_ROOT", (dir_ / "file" / "root").c_str(), 1);
    } else {
      eventlog::InjectWriteFailure(1, 1, ERROR_DISK_FULL);
    }
    const std::size_t logged = Count(Log(), "ZOLTDate : \nE,b");
    CReadLogCommand command("readlog -a", {}, {}, Severity("E,W"), "system> ");
    command.SetPersistentData({{"lastrecord", "I,old"}});
    EXPECT_EQ(command.ProcessOutput(Table({"3,E,b", "2,W,a", "1,I,old"})), "") << c.name;
    EXPECT_EQ(command.GetLastRecord(), "I,old") << c.name;
    EXPECT_TRUE(command.Failed()) << c.name;
    EXPECT_NE(command.GetFailureText().find("The events could not be written to the event log: "), std::string::npos)
        << command.GetFailureText();
    EXPECT_EQ(Count(Log(), "ZOLTDate : \nE,b"), logged) << c.name;
    EXPECT_EQ(eventlog::OpenSourceCount(), 0u);
    ::setenv("ZOLT_PLATFORM_ROOT", (dir_ / "root").c_str(), 1);
    EXPECT_TRUE(Events().empty()) << c.name;

    // Once the log takes writes again, the same table arrives whole, once.
    CReadLogCommand retry("readlog -a", {}, {}, Severity("E,W"), "system> ");
    retry.SetPersistentData(command.GetPersistentData());
    EXPECT_EQ(retry.ProcessOutput(Table({"3,E,b", "2,W,a", "1,I,old"})), "system> 3,E,b\r\nsystem> 2,W,a\r\n");
    EXPECT_FALSE(retry.Failed());
    EXPECT_EQ(retry.GetLastRecord(), "E,b");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"ZOLTDate : \nW,a", "ZOLTDate : \nE,b"})) << c.name;
  }
#endif
}

// A command whose white filter asks for the stop while it judges the
// second record, as a service stop arrives while a slow filter runs.
template <class Command>
class CStoppedInFilter : public Command {
 public:
  template <class... A>
  explicit CStoppedInFilter(A&&... a) : Command(std::forward<A>(a)...) {
    this->SetStopRequest(&stop_);
  }
  bool MatchWhiteFilters(std::string_view text) const override {
    if (++calls_ == 2) stop_.Set();
    return Command::MatchWhiteFilters(text);
  }

 private:
  mutable CStopRequest stop_;
  mutable int calls_ = 0;
};

// A stop between records ends the processing there: nothing of the table
// is written or remembered, so the next start reads the same records.
TEST_F(ReadLogCommand, AStopBetweenRecordsUsesNothingOfTheTable) {
  const std::string table = Table({"3,E,c", "2,E,b", "1,E,a"});
  CStoppedInFilter<CReadLogCommand> readLog("readlog -a", std::vector<std::string>{"."}, std::vector<std::string>{},
                                            Severity("E"), "system> ");
  readLog.SetPersistentData({{"lastrecord", "I,old"}});
  EXPECT_EQ(readLog.ProcessOutput(table), "");
  EXPECT_TRUE(readLog.CutByStop());
  EXPECT_FALSE(readLog.Failed());
  EXPECT_EQ(readLog.GetLastRecord(), "I,old");
  EXPECT_EQ(readLog.GetTally().kept[0], 0u);
#ifndef _WIN32
  EXPECT_TRUE(Events().empty());
#endif
  EXPECT_EQ(Count(Log(), "Event Log Write"), 0u);

  // A plain command keeps none of its lines either.
  CStoppedInFilter<zolt2::CCommand> plain("show", std::vector<std::string>{"."}, std::vector<std::string>{},
                                          ssh::OptionMap{}, "system> ");
  EXPECT_EQ(plain.ProcessOutput("system> one\r\nsystem> two\r\nsystem> three\r\n"), "");
  EXPECT_TRUE(plain.CutByStop());
}

TEST_F(ReadLogCommand, PersistentData) {
  CReadLogCommand command("readlog -a", {}, {}, {}, "system> ");
  EXPECT_EQ(command.GetPersistentData(), (zolt2::PersistentData{{"lastrecord", ""}}));
  command.SetPersistentData({{"other", "x"}});
  EXPECT_EQ(command.GetLastRecord(), "");
  command.SetPersistentData({{"lastrecord", "E,a"}});
  EXPECT_EQ(command.GetPersistentData(), (zolt2::PersistentData{{"lastrecord", "E,a"}}));
  command.SetPersistentData({});
  EXPECT_EQ(command.GetLastRecord(), "E,a");
  // The records below the newest, one per line; empty lines are none, and
  // no more than 16 in all are taken.
  std::string older = "E,b\n";
  std::string kept = "E,b";
  for (int i = 0; i < 20; ++i) {
    older += "\nE,r" + std::to_string(i);
    if (i < 14) kept += "\nE,r" + std::to_string(i);
  }
  command.SetPersistentData({{"lastrecord", "E,a"}, {"olderrecords", older}});
  EXPECT_EQ(command.GetPersistentData(), (zolt2::PersistentData{{"lastrecord", "E,a"}, {"olderrecords", kept}}));
  // The repeat is kept with them; one that counts fewer records than the
  // cursor holds, or is no number, is none.
  for (const auto& [repeat, stored] : {std::pair{"40", true}, {"2", false}, {"4x", false}, {"", false}}) {
    command.SetPersistentData({{"lastrecord", "E,a"}, {"olderrecords", "E,b\nE,c"}, {"repeatcount", repeat}});
    zolt2::PersistentData expected{{"lastrecord", "E,a"}, {"olderrecords", "E,b\nE,c"}};
    if (stored) expected.emplace("repeatcount", repeat);
    EXPECT_EQ(command.GetPersistentData(), expected) << repeat;
  }
  // Without a newest record the rest means nothing.
  command.SetPersistentData({{"lastrecord", ""}, {"olderrecords", "E,b"}});
  EXPECT_EQ(command.GetPersistentData(), (zolt2::PersistentData{{"lastrecord", ""}}));
  EXPECT_EQ(command.GetTitle(), TITLE);
}

// A record's diagnostic log line is its event's message with the whole text
// (in the ANSI code page, written to the file in UTF-8); its event holds the
// text cut to the stored length. In windows-1252 every byte of these records
// is a printable character, so the file shows each as it is. The raw data
// leaves the record out where the string holds it byte for byte, and gives
// the record's mark in both forms.
TEST_F(ReadLogCommand, TheLogLineHoldsTheWholeRecordAndTheEventItsStoredForm) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG << "; the code page is the system's, not chosen by ZOLT_ANSI_CODEPAGE";
#endif
  struct Record {
    const char* name;
    std::string record;  // without its Index
    const char* level;
    DWORD id;
    bool inStringUtf8 = false;  // held byte for byte by the string in a UTF-8 code page
  };
  const Record records[] = {
      {"ASCII", "E,s,src,d1,plain text", "error", MSG_RECORD_ERROR, true},
      {"multi-byte", "W,s,src,d2,caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "warning", MSG_RECORD_WARNING,
       true},
      {"invalid bytes", "I,s,src,d3,bad\x80 \xFF\xFE cut\xE6\x97", "info", MSG_RECORD_INFO},
      {"longer than the cut", "E,s,src,d4," + std::string(40000, 'x') + "\xE6\x97\xA5 end", "error", MSG_RECORD_ERROR},
      {"long multi-byte",
       "W,s,src,d5," +
           [] {
             std::string t;
             for (int i = 0; i < 12000; ++i) t += "\xE6\x97\xA5";
             return t;
           }(),
       "warning", MSG_RECORD_WARNING, true},
      {"no event", "X,s,src,d6,\xE6\x97\xA5\x80", "warning", 0},
  };
  for (const char* codePage : {"", "CP1252"}) {
    SCOPED_TRACE(codePage);
    ::setenv("ZOLT_ANSI_CODEPAGE", codePage, 1);
    ResetCodePageCache();
    ASSERT_EQ(IsUtf8CodePage(CP_THREAD_ACP), *codePage == '\0');
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "root", ec);
    std::vector<std::string> table;
    for (std::size_t i = 0; i < std::size(records); ++i) {
      table.push_back(std::to_string(std::size(records) - i) + "," + records[std::size(records) - 1 - i].record);
    }
    const std::size_t logged = Log().size();
    Process(Table(table), Severity("E,W,I,X"));
    const std::string log = Log().substr(logged);
    const auto events = Events();
    std::size_t event = 0;
    for (const auto& r : records) {
      SCOPED_TRACE(r.name);
      const std::string date = r.record.substr(8, 2);
      const WString text = ToWide("ZOLTDate : " + date + "\n" + r.record);
      const std::string line = "[" + std::string(r.level) + "] " +
                               AnsiToUtf8(ToNarrow(FormatEventMessageW(r.id != 0 ? r.id : MSG_RECORD_INFO, text)));
      EXPECT_EQ(Count(log, line), 1u) << "not in the log: " << line.substr(0, 200);
      if (r.id == 0) continue;
      ASSERT_LT(event, events.size());
      EXPECT_EQ(events[event].eventId, r.id);
      ASSERT_EQ(events[event].strings.size(), 1u);
      EXPECT_EQ(events[event].strings[0], WideToUtf8(CutInsertionString(text)));
      EXPECT_EQ(events[event].strings[0].ends_with(WideToUtf8(INSERTION_STRING_CUT_MARK)),
                text.size() > MAX_INSERTION_STRING_UNITS);
      const std::string data(events[event].data.begin(), events[event].data.end());
      // In windows-1252 only ASCII is its own UTF-8 form.
      const bool ascii = std::all_of(r.record.begin(), r.record.end(), [](char c) { return (c & 0x80) == 0; });
      const bool inString = *codePage == '\0' ? r.inStringUtf8 : ascii;
      EXPECT_EQ(data.ends_with("\n" + r.record.substr(0, zolt2::RecordMark::MAX_PREFIX)), !inString);
      std::string key;
      zolt2::RecordMark mark;
      ASSERT_TRUE(zolt2::ParseRecordEventData(data, events[event].strings[0], key, mark));
      EXPECT_EQ(mark, zolt2::RecordMark::Of(r.record));
      ++event;
    }
    EXPECT_EQ(event, events.size());
  }
  ::unsetenv("ZOLT_ANSI_CODEPAGE");
  ResetCodePageCache();
}

// Where copying stopped is found in events of both forms of raw data: with
// the record (as every event was stored before the compact form, and is still
// where the string does not hold it) and without it.
TEST_F(ReadLogCommand, TheNewestRecordOfACommandIsFoundInEitherFormOfRawData) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG;
#endif
  const std::string older = "E,s,src,d1,older record", newer = "W,s,src,d2,newer record";
  const std::string other = "I,s,src,d3,another command's";
  auto event = [](const std::string& key, const std::string& record, bool inString) {
    const std::string text = "ZOLTDate : " + record.substr(8, 2) + "\n" + record;
    return EventToWrite{
        EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, {ToWide(text)}, zolt2::RecordEventData(key, record, inString)};
  };
  struct Case {
    const char* name;
    bool olderInString, newerInString;
  };
  for (const Case& c : {Case{"both with the record", false, false}, Case{"both without", true, true},
                        Case{"the newer without", false, true}, Case{"the newer with", true, false}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "root", ec);
    CEventSourceHandle source;
    std::int64_t last = 0;
    ASSERT_EQ(
        ReportEventBatch(source.Get(),
                         {event("readlog -a", older, c.olderInString), event("readlog -a", newer, c.newerInString),
                          event("readlog -a#2", other, c.newerInString)},
                         last),
        0u);
    for (const auto& [key, record] : {std::pair{"readlog -a", newer}, std::pair{"readlog -a#2", other}}) {
      zolt2::RecordMark mark;
      std::string error;
      ASSERT_EQ(zolt2::FindNewestRecordMark(key, mark, error), zolt2::JournalStatus::Found) << key << error;
      EXPECT_EQ(mark, zolt2::RecordMark::Of(record)) << key;
    }
  }
  // Data without the record, whose string does not hold one of that length,
  // is no record event; nor is data that gives a digest and leaves the record
  // to the string, which no writer makes (foreign or damaged raw data).
  const std::string compact = zolt2::RecordEventData("k", "abc", true);
  const std::string longRecord(zolt2::RecordMark::MAX_PREFIX + 1, 'x');
  const std::string digestWithoutPrefix = "ZOLT-RECORD\nk\n" + std::to_string(longRecord.size()) +
                                          " sha256=" + zolt2::DigestHex(zolt2::DigestOf(longRecord)) + "\n";
  struct DataCase {
    std::string data, string;
    bool record;
  };
  const DataCase dataCases[] = {
      {compact, "ZOLTDate : d\nabc", true},
      {compact, "ZOLTDate : d\nabcd", false},
      {compact, "ZOLTDate : d abc", false},
      {compact, "abc", false},
      {compact, "", false},
      {zolt2::RecordEventData("k", longRecord, true), "ZOLTDate : d\n" + longRecord, true},
      {digestWithoutPrefix, "ZOLTDate : d\n" + longRecord, false},
  };
  for (const auto& c : dataCases) {
    SCOPED_TRACE(c.data.substr(0, 40) + " / " + c.string.substr(0, 20));
    zolt2::RecordMark mark;
    std::string key;
    EXPECT_EQ(zolt2::ParseRecordEventData(c.data, c.string, key, mark), c.record);
  }
}

// Each record's log line is its message and nothing more: the next line of
// the log follows right after the line end the log adds. Disabled while a
// well-formed record in a UTF-8 code page gets a line break of its own after
// it (an empty line in the log), which its formatted message does not have.
TEST_F(ReadLogCommand, ALogLineEndsWhereItsMessageEnds) {
  const std::string records[] = {"E,s,src,d1,plain", "W,s,src,d2,\xE6\x97\xA5", "I,s,src,d3,bad\x80", "X,s,src,d4,x"};
  const char* levels[] = {"error", "warning", "info", "warning"};
  const DWORD ids[] = {MSG_RECORD_ERROR, MSG_RECORD_WARNING, MSG_RECORD_INFO, MSG_RECORD_INFO};
  for (const char* codePage : {"", "CP1252"}) {
    SCOPED_TRACE(codePage);
    ::setenv("ZOLT_ANSI_CODEPAGE", codePage, 1);
    ResetCodePageCache();
    const std::size_t logged = Log().size();
    Process(Table({"4," + records[3], "3," + records[2], "2," + records[1], "1," + records[0]}), Severity("E,W,I,X"));
    const std::string log = Log().substr(logged);
    for (std::size_t i = 0; i < std::size(records); ++i) {
      const std::string text = "ZOLTDate : " + records[i].substr(8, 2) + "\n" + records[i];
      const std::string line = "[" + std::string(levels[i]) + "] " +
                               AnsiToUtf8(ToNarrow(FormatEventMessageW(ids[i], ToWide(text)))) + "\r\n[";
      EXPECT_EQ(Count(log, line), 1u) << records[i] << " in\n" << log;
    }
  }
  ::unsetenv("ZOLT_ANSI_CODEPAGE");
  ResetCodePageCache();
}

// A record of several megabytes: its event keeps its beginning and the cut
// mark, as for any long string; its log line the first megabyte and the cut
// mark (the whole record is in the command's result line), so that the
// record is not copied whole beside the table.
TEST_F(ReadLogCommand, ARecordOfMegabytesIsCutInItsEventAndItsLogLine) {
#ifdef _WIN32
  GTEST_SKIP() << READS_THE_EVENT_LOG;
#endif
  const std::string record = "E,s,src,d1," + std::string(3 * 1024 * 1024, 'x') + "END";
  const std::size_t logged = Log().size();
  Process(Table({"1," + record}), Severity("E"));
  const std::string log = Log().substr(logged);
  const std::string mark = WideToUtf8(INSERTION_STRING_CUT_MARK);
  const std::string head = "[error] ZOLTDate : d1\n" + record.substr(0, 64);
  const std::size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find("\r\n", at) - at);
  EXPECT_EQ(line.size(), std::string("[error] ZOLTDate : d1\n").size() + 1024 * 1024 + mark.size());
  EXPECT_TRUE(line.ends_with(mark)) << line.substr(line.size() - 40);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(ToWide(events[0].strings.at(0)).size(), MAX_INSERTION_STRING_UNITS);
  EXPECT_TRUE(events[0].strings.at(0).ends_with(mark));
}

}  // namespace

// What the command keeps of an output that arrives in pieces: it asks for no
// more than the line where its processing stops and the records below it that
// the next poll's cursor takes (the table's newest 8 records, where the stop
// is above them), and what it then processes gives the same result and
// state as the whole output.
class NeededOutputProbe : public CReadLogCommand {
 public:
  explicit NeededOutputProbe(const zolt2::PersistentData& state)
      : CReadLogCommand("readlog -a", {}, {}, {{"severity", "E,W,I"}}, "system> ") {
    SetPersistentData(state);
  }
  // The bytes kept when the output comes in pieces of the given size, as the
  // read loop keeps them.
  std::string Kept(const std::string& output, std::size_t piece) {
    std::string bytes;
    for (std::size_t at = 0; at < output.size(); at += piece) {
      const std::size_t from = bytes.size();
      bytes.append(output, at, piece);
      const std::size_t needed = NeededOutput(bytes, from);
      if (needed < bytes.size()) {
        bytes.resize(needed);
        break;
      }
    }
    return bytes;
  }
};

TEST_F(ReadLogCommand, KeepsTheOutputOnlyUpToWhereItStops) {
  // Records newest first: "system> 24,W,r24" down to "system> 1,W,r1".
  auto lines = [](int newest, int oldest) {
    std::string text;
    for (int i = newest; i >= oldest; --i) text += "system> " + std::to_string(i) + ",W,r" + std::to_string(i) + "\r\n";
    return text;
  };
  const std::string records = lines(24, 1);
  auto last = [](const std::string& record) { return zolt2::PersistentData{{"lastrecord", record}}; };
  auto cursor = [](const std::string& record, const std::string& older) {
    return zolt2::PersistentData{{"lastrecord", record}, {"olderrecords", older}};
  };
  struct Case {
    const char* name;
    std::string output;
    zolt2::PersistentData state;
    std::string kept;  // the start of the output that is kept
  };
  const std::string head = "system> " + TITLE + "\r\n";
  // The next cursor takes 16 records and the one that shows where their
  // pattern ends.
  const Case cases[] = {
      {"nothing new: the cursor's 16 and one", head + records, last("W,r24"), head + lines(24, 8)},
      {"one new", head + records, last("W,r23"), head + lines(24, 8)},
      {"twenty new: down to the stop and one", head + records, last("W,r4"), head + lines(24, 3)},
      {"the last record is gone", head + records, last("W,gone"), head + records},
      {"no last record yet", head + records, {}, head + records},
      {"a sequence: known at its second record", head + records, cursor("W,r23", "W,r22"), head + lines(24, 8)},
      {"a sequence below the cursor's 16: known below its end", head + records, cursor("W,r5", "W,r4\nW,r3"),
       head + lines(24, 2)},
      {"a sequence whose second record is missing", head + records, cursor("W,r5", "W,gone"), head + records},
      {"a table of fewer than 16", head + lines(3, 1), last("W,r3"), head + lines(3, 1)},
      {"a wrong title", "system> Index,Other\r\n" + records, last("W,r24"), "system> Index,Other\r\n"},
      {"blank lines before the title", "\r\nsystem> \r\n" + head + records, last("W,r24"),
       "\r\nsystem> \r\n" + head + lines(24, 8)},
      // Found after the NUL rule, as the processing compares it.
      {"the last record holds a NUL", head + std::string("system> 25,W,c\0d\r\n", 18) + records, last("W,c\\0d"),
       head + std::string("system> 25,W,c\0d\r\n", 18) + lines(24, 9)},
      {"the last record ends the output without a line end", head + "system> 3,W,c", last("W,c"),
       head + "system> 3,W,c"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.output.size()}) {
      NeededOutputProbe probe(c.state);
      const std::string kept = probe.Kept(c.output, piece);
      EXPECT_EQ(kept, c.kept) << c.name << ", pieces of " << piece;
      std::string whole = c.output;
      zolt2::MarkNulBytes(whole);
      std::string start = kept;
      zolt2::MarkNulBytes(start);
      NeededOutputProbe fromWhole(c.state);
      NeededOutputProbe fromKept(c.state);
      EXPECT_EQ(fromKept.ProcessOutput(start), fromWhole.ProcessOutput(whole)) << c.name << ", pieces of " << piece;
      EXPECT_EQ(fromKept.GetPersistentData(), fromWhole.GetPersistentData()) << c.name << ", pieces of " << piece;
    }
  }
}

// Exactly once, end to end: the service killed outright at random moments of
// many polls, and started on a state file that cannot be read, copies every
// record of the controller stand-in's growing table once.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

constexpr std::uint32_t EV_RECORD_ERROR = 0xC000012Cu;
constexpr std::uint32_t EV_RECORD_WARNING = 0x800000C8u;
constexpr std::uint32_t EV_RECORD_INFO = 0x40000064u;
constexpr std::uint32_t EV_CONFIG_READ_ERROR = 0xC00003E8u;
constexpr std::uint32_t EV_LOG_CLEARED = 0x80000960u;
constexpr std::uint32_t EV_STATE_FILE_DAMAGED = 0x80000A28u;

// Each case runs at log level debug, where a command's whole output is kept
// for its log line, and at info, as installations run, where the read keeps
// the table only down to the record where it stops.
class ExactlyOnce : public ServiceTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    inst_->WriteLogYml(GetParam());
  }

  // Prepends `count` new records to the table (the controller lists newest first).
  void AddRecords(int count) {
    static const char* const severities[] = {"Error", "Warning", "Info"};
    for (int i = 0; i < count; ++i) {
      ++made_;
      char date[32];
      std::snprintf(date, sizeof date, "2024-06-%02d %02d:%02d:%02d", 1 + made_ / 86400, made_ / 3600 % 24,
                    made_ / 60 % 60, made_ % 60);
      table_.insert(table_.begin(),
                    RecordLine(made_, severities[made_ % 3], date, made_, "Record " + std::to_string(made_)));
    }
    sim_->WriteTable(table_);
  }

  // How often each record of the table is in the event log.
  std::map<std::string, int> Copies() const {
    std::map<std::string, int> copies;
    for (const auto& line : table_) copies[line.substr(line.find(',') + 1)] = 0;
    for (const auto& e : QueryEvents()) {
      if (e.eventId != EV_RECORD_ERROR && e.eventId != EV_RECORD_WARNING && e.eventId != EV_RECORD_INFO) continue;
      const std::string& text = e.strings.at(0);
      ++copies[text.substr(text.find('\n') + 1)];
    }
    return copies;
  }

  std::size_t RecordEventCount() const {
    std::size_t n = 0;
    for (const auto& [record, count] : Copies()) n += static_cast<std::size_t>(count);
    return n;
  }

  // Lost (never copied) and duplicated (copied more than once) records.
  void ExpectEachRecordOnce(const std::string& label) const {
    int lost = 0;
    int duplicated = 0;
    for (const auto& [record, count] : Copies()) {
      if (count == 0) ++lost;
      if (count > 1) duplicated += count - 1;
    }
    EXPECT_EQ(lost, 0) << label;
    EXPECT_EQ(duplicated, 0) << label;
  }

  void KillService() {
    const ServiceState running = QueryService();
    if (running.processId != 0) ::kill(static_cast<pid_t>(running.processId), SIGKILL);
    ASSERT_TRUE(WaitUntil([] { return QueryService().processId == 0; }, 20s));
  }

  std::vector<std::string> table_;
  int made_ = 0;
};

TEST_P(ExactlyOnce, KilledAtRandomMomentsTheServiceLosesAndRepeatsNoRecord) {
  StartController();
  // Two read-log commands that split the records between them: the second
  // one's run lies between the first one's events and the state file.
  inst_->WriteCommandYml(
      "- command: readlog -a\n  options:\n    severity: \"E,W\"\n"
      "- command: readlog -a\n  options:\n    severity: \"I\"\n");
  AddRecords(300);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // A poll takes some tens of milliseconds here; most kills fall inside it.
  std::uniform_int_distribution<int> pause(0, 150);
  SCOPED_TRACE("seed " + std::to_string(seed));

  constexpr int ROUNDS = 40;
  for (int round = 0; round < ROUNDS; ++round) {
    // Each start polls at once; the kill falls anywhere in the start, the
    // poll (its batch of some hundred events, the state file) or after it.
    AddRecords(150);
    ASSERT_NO_FATAL_FAILURE(StartService());
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    ASSERT_NO_FATAL_FAILURE(KillService());
  }
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitUntil([&] { return RecordEventCount() >= table_.size(); }, 60s)) << RecordEventCount();
  ASSERT_TRUE(WaitForPollAfterLastStart());
  ASSERT_NO_FATAL_FAILURE(StopService());
  ExpectEachRecordOnce("after " + std::to_string(ROUNDS) + " kills");
  EXPECT_TRUE(EventsWithId(QueryEvents(), EV_LOG_CLEARED).empty());
}

// The one moment where the event log is ahead of the state file, met every
// run: the service ends, as by a kill, right after the first command's batch
// is committed and before the state file is written (a stop point of the test
// build). The next start must take where copying stopped from the event log.
TEST_P(ExactlyOnce, EndedBetweenABatchAndTheStateFileTheServiceCopiesNoRecordTwice) {
  StartController();
  inst_->WriteCommandYml(
      "- command: readlog -a\n  options:\n    severity: \"E,W\"\n"
      "- command: readlog -a\n  options:\n    severity: \"I\"\n");
  AddRecords(30);
  // It may end before zolt-sc start has seen it run.
  inst_->RegisterService();
  const RunResult started = ScStart(60s, {{"ZOLT_TEST_END_AFTER_BATCH", "1"}});
  ASSERT_TRUE(WaitUntil([&] { return RecordEventCount() > 0 && QueryService().processId == 0; }, 30s))
      << started.out << started.err << inst_->LogText();
  // It ended where it was meant to: the first command's 20 records are in
  // the log, the second command never ran, no state file was written.
  EXPECT_EQ(RecordEventCount(), 20u);
  EXPECT_FALSE(std::filesystem::exists(inst_->StateFile()));

  AddRecords(6);
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitForPollAfterLastStart()) << inst_->LogText();
  ASSERT_NO_FATAL_FAILURE(StopService());
  ExpectEachRecordOnce("after the end between the batch and the state file");
  EXPECT_TRUE(EventsWithId(QueryEvents(), EV_LOG_CLEARED).empty());
}

// A state file that cannot be read does not stop the start: it is no 1000
// (a setting that stops the start) but warning 2600 with the file, why and
// what was done; a damaged file is set aside as it was (a directory is left
// where it is), and copying resumes after the event log's newest record.
TEST_P(ExactlyOnce, AStateFileThatCannotBeReadCostsNoRecordTwice) {
  StartController();
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::string contents;  // written over the state file; "<dir>": a directory in its place
    std::string reason;    // a part of the event's second string
  };
  const Case cases[] = {
      {"empty", "", "the file is empty"},
      {"NUL bytes", std::string(64, '\0'), ""},
      {"cut YAML", "readlog -a:\n  options:\n    lastrecord: \"Error,Act", ""},
      {"random bytes", std::string("\x9c\x01\xff\x00\xfe: [\x80\x7f{\x12", 13), ""},
      {"a directory in its place", "<dir>", "it is a directory"},
  };
  const fs::path state = inst_->StateFile();
  auto setAside = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(state.parent_path())) {
      if (entry.path().filename().string().starts_with("command.yml.damaged-")) found.push_back(entry.path());
    }
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddRecords(7);
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(WaitForPollAfterLastStart());
    ASSERT_NO_FATAL_FAILURE(StopService());

    fs::remove_all(state);
    if (c.contents == "<dir>") {
      fs::create_directories(state);
    } else {
      WriteFile(state, c.contents);
    }
    // What an interrupted replace leaves beside the file.
    WriteFile(state.parent_path() / ".command.yml.tmp123456", "readlog -a:\n");
    const std::size_t damagedBefore = EventsWithId(QueryEvents(), EV_STATE_FILE_DAMAGED).size();
    const auto asideBefore = setAside();
    AddRecords(5);
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(WaitForPollAfterLastStart()) << inst_->LogText();
    ASSERT_NO_FATAL_FAILURE(StopService());
    ExpectEachRecordOnce(c.name);
    EXPECT_FALSE(fs::exists(state.parent_path() / ".command.yml.tmp123456"));
    EXPECT_TRUE(EventsWithId(QueryEvents(), EV_CONFIG_READ_ERROR).empty());
    const auto damaged = EventsWithId(QueryEvents(), EV_STATE_FILE_DAMAGED);
    ASSERT_EQ(damaged.size(), damagedBefore + 1);
    const Event& event = damaged.back();
    EXPECT_EQ(event.type, 2);  // a warning
    ASSERT_EQ(event.strings.size(), 3u);
    EXPECT_EQ(event.strings[0], state.string());
    EXPECT_NE(event.strings[1].find(c.reason), std::string::npos) << event.strings[1];
    EXPECT_NE(event.message.find("Copying resumes after the newest record in the event log."), std::string::npos)
        << event.message;
    EXPECT_TRUE(EventsWithId(QueryEvents(), EV_LOG_CLEARED).empty());
    const auto aside = setAside();
    if (c.contents == "<dir>") {
      EXPECT_EQ(aside, asideBefore);
      EXPECT_EQ(event.strings[2], "It was left in place (it is a directory).");
      fs::remove_all(state);
      continue;
    }
    // Set aside whole, under the name the event gives.
    ASSERT_EQ(aside.size(), asideBefore.size() + 1);
    const auto made = std::find_if(aside.begin(), aside.end(), [&](const fs::path& p) {
      return std::find(asideBefore.begin(), asideBefore.end(), p) == asideBefore.end();
    });
    ASSERT_NE(made, aside.end());
    EXPECT_EQ(ReadFile(*made), c.contents);
    EXPECT_EQ(event.strings[2], "It was set aside as " + made->string() + ".");
  }
}

// The rules by which a poll finds where copying stopped in a table that
// changed, as a user sees them, one poll each: the newest remembered record
// may end the table; records of an Index alone are passed over; a record
// alike a remembered one but without the remembered ones below it, and the
// oldest remembered record alone, are new (the log was cleared); the event
// log's mark counts only when it is none of the remembered records.
TEST_P(ExactlyOnce, EachRuleOfWhereCopyingStoppedHoldsForAUser) {
  StartController();
  // Information records are not copied: the event log's newest record event
  // is then older than the table's newest record.
  inst_->WriteReadLogCommand("E,W");
  // Record n of the table, its Index its place; 0 is a record of an Index alone.
  auto line = [](int n, std::size_t index) {
    if (n == 0) return std::to_string(index) + ",";
    const char* severity = n % 4 == 0 ? "Info" : n % 2 == 0 ? "Warning" : "Error";
    char date[32];
    std::snprintf(date, sizeof date, "2024-07-01 10:00:%02d", n);
    return RecordLine(static_cast<int>(index), severity, date, n, "Record " + std::to_string(n));
  };
  struct Step {
    const char* name;
    bool restart;             // the service restarted before the poll
    std::vector<int> table;   // newest first
    std::vector<int> copied;  // by this poll, oldest first
    bool cleared;
  };
  const Step steps[] = {
      {"the first poll: all new", false, {3, 2, 1}, {1, 2, 3}, false},
      // The others rotated out, or a clear that replayed it: the reading
      // that loses nothing, and said.
      {"the newest remembered record ends the table", false, {6, 5, 3}, {3, 5, 6}, true},
      {"records of an Index alone between the remembered ones", false, {7, 0, 6, 0, 5, 3}, {7}, false},
      {"a record alike the newest remembered, new ones below it", false, {9, 7, 11}, {11, 7, 9}, true},
      // The newest, 16, is not copied: the event log's mark is now 13.
      {"the oldest remembered record alone", false, {16, 13, 11}, {11, 13, 16}, true},
      {"the event log's mark one of the remembered records", true, {15, 13, 17}, {17, 13, 15}, true},
  };
  const std::string pollEnd = "CZOLTEventLoggerService::ServiceWorkerThread Proc End";
  std::vector<std::string> copied;  // every record copied so far, in order
  std::size_t cleared = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<std::string> table;
    for (std::size_t i = 0; i < step.table.size(); ++i) table.push_back(line(step.table[i], i + 1));
    if (step.restart) {
      ASSERT_NO_FATAL_FAILURE(StopService());
    }
    const int endsBefore = inst_->CountInLog(pollEnd);
    sim_->WriteTable(table);
    const bool start = step.restart || endsBefore == 0;
    if (start) {
      ASSERT_NO_FATAL_FAILURE(StartService());
    }
    // A poll that began after the table was written has ended.
    ASSERT_TRUE(WaitForLog(pollEnd, endsBefore + (start ? 1 : 2), 60s)) << inst_->LogText();
    for (const int n : step.copied) {
      if (n % 4 != 0) copied.push_back(line(n, 1).substr(2));
    }
    cleared += step.cleared ? 1 : 0;
    std::vector<std::string> now;
    for (const auto& e : QueryEvents()) {
      if (e.eventId != EV_RECORD_ERROR && e.eventId != EV_RECORD_WARNING && e.eventId != EV_RECORD_INFO) continue;
      const std::string& text = e.strings.at(0);
      now.push_back(text.substr(text.find('\n') + 1));
    }
    EXPECT_EQ(now, copied);
    EXPECT_EQ(EventsWithId(QueryEvents(), EV_LOG_CLEARED).size(), cleared);
  }
  ASSERT_NO_FATAL_FAILURE(StopService());
}

INSTANTIATE_TEST_SUITE_P(Levels, ExactlyOnce, ::testing::Values("debug", "info"),
                         [](const auto& info) { return std::string(info.param) == "debug" ? "Debug" : "Info"; });

}  // namespace
}  // namespace e2e

// The poll cycle in process: the service object's worker and poll against the
// controller stand-in, with the settings filled in directly, a temporary
// platform root and the executable's directory pointed into it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "conf/path.h"
#include "controller/command.h"
#include "controller/readlog_command.h"
#include "controller/record_output.h"
#include "controller/state_keys.h"
#include "crypto/cipher.h"
#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "platform/core/clock.h"
#include "platform/core/threads.h"
#include "platform/eventlog/eventlog.h"
#include "platform/net/winsock.h"
#include "service/zolt_service.h"
#include "ssh/client.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::ControllerSim;
using e2e::ReadFile;
using e2e::WaitUntil;

constexpr DWORD EV_COMMAND_ERROR = 0xC0000898u;
constexpr DWORD EV_DECRYPT_ERROR = 0xC00008FCu;
constexpr DWORD EV_LOG_CLEARED = 0x80000960u;
constexpr DWORD EV_STATE_WRITE_ERROR = 0xC00009C4u;
constexpr DWORD EV_RECORD_ERROR = 0xC000012Cu;
constexpr DWORD EV_ANSWER_NOT_USED = 0x80000A32u;
constexpr DWORD EV_LOG_TOO_SMALL = 0x80000A8Cu;
constexpr const char* EXCEPTION_LINE = "CZOLTEventLoggerService::ServiceWorkerThread std::exception: ";

// The service with its worker's pieces reachable.
class CTestService : public CZOLTEventLoggerService {
 public:
  using CZOLTEventLoggerService::commandConfs;
  using CZOLTEventLoggerService::DecryptPassword;
  using CZOLTEventLoggerService::journalMarks;
  using CZOLTEventLoggerService::logConf;
  using CZOLTEventLoggerService::nextRunTime;
  using CZOLTEventLoggerService::persistentData;
  using CZOLTEventLoggerService::Poll;
  using CZOLTEventLoggerService::ReadJournalMarks;
  using CZOLTEventLoggerService::RunConfiguredCommand;
  using CZOLTEventLoggerService::serverConf;
  using CZOLTEventLoggerService::stoppedEvent;
  using CZOLTEventLoggerService::stopping;
  using CZOLTEventLoggerService::stopRequest;
};

conf::Command::CConf Command(const std::string& text, const std::string& severity = "") {
  conf::Command::CConf c;
  c.command = text;
  if (!severity.empty()) c.options["severity"] = severity;
  return c;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<e2e::TempDir>("zolt-worker");
    ::setenv("ZOLT_PLATFORM_ROOT", (temp_->Path() / "platform").c_str(), 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::unsetenv("ZOLT_ANSI_CODEPAGE");
    prefix_ = temp_->Path() / "inst";
    fs::create_directories(prefix_ / "bin");
    fs::create_directories(prefix_ / "conf");
    fs::create_directories(prefix_ / "PersistentData");
    conf::CPath::GetInstance().SetModulePathForTesting(ToWide((prefix_ / "bin" / "zolt-eventlogger").string()));
    logPath_ = ToWide((temp_->Path() / "log" / "worker").string());
    fs::create_directories(temp_->Path() / "log");
    CreateLogger(logPath_, 1024, 10 * 1024 * 1024, 2, LogLevel());
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);  // the service's destructor ends it
    service_ = std::make_unique<CTestService>();
    service_->logConf.file = logPath_;
    service_->logConf.queueSiz = 1024;
    service_->logConf.siz = 10 * 1024 * 1024;
    service_->logConf.num = 2;
    service_->logConf.levelIndex = LogLevel();
  }

  // The diagnostic log's level (0 trace ... 2 info).
  virtual int LogLevel() const { return 0; }

  void TearDown() override {
    if (worker_.joinable()) StopWorker();
    service_.reset();
    DropAllLoggers();
    logFailed = false;
    conf::CPath::GetInstance().SetModulePathForTesting(WString());
    sim_.reset();
    temp_.reset();
  }

  ControllerSim& StartSim(std::vector<std::string> extraArgs = {}) {
    e2e::SimOptions options;
    options.extraArgs = std::move(extraArgs);
    sim_ = std::make_unique<ControllerSim>(temp_->Path() / "sim", options);
    e2e::WriteFile(prefix_ / "conf" / "known_hosts", ReadFile(sim_->KnownHostsFile()));
    service_->serverConf.server = sim_->Host();
    service_->serverConf.port = sim_->Port();
    service_->serverConf.user = "USERID";
    service_->serverConf.password = Encrypted("PASSW0RD");
    service_->serverConf.intervalSec = 60;
    return *sim_;
  }

  static std::string Encrypted(const std::string& plain) {
    CPasswordCipher cipher;
    std::string text;
    EXPECT_TRUE(cipher.Encrypt(plain, text)) << cipher.lastError();
    return text;
  }

  // The state key of the i-th entry of the commands as set.
  std::string StateKey(std::size_t i = 0) const { return zolt2::StateKeysOf(service_->commandConfs).at(i); }

  std::string LogText() {
    FlushLog();
    return ReadFile(ToNarrow(logPath_) + ".txt");
  }

  static std::vector<eventlog::EventRecord> Events() {
    eventlog::EventQuery query;
    query.source = "ZOLTEventloggerV1";
    std::vector<eventlog::EventRecord> events;
    std::string error;
    EXPECT_NE(eventlog::ReadEvents(query, events, error), eventlog::ReadStatus::Failed) << error;
    return events;
  }

  static std::vector<eventlog::EventRecord> EventsWithId(DWORD id) {
    std::vector<eventlog::EventRecord> out;
    for (auto& e : Events()) {
      if (e.eventId == id) out.push_back(e);
    }
    return out;
  }

  void StartWorker() {
    worker_ = std::thread([this] { service_->ServiceWorkerThread(); });
  }

  void StopWorker() {
    service_->stopping.store(1);
    EXPECT_EQ(WaitForSingleObject(service_->stoppedEvent, 30000), WAIT_OBJECT_0);
    worker_.join();
  }

  std::unique_ptr<e2e::TempDir> temp_;
  fs::path prefix_;
  WString logPath_;
  std::unique_ptr<ControllerSim> sim_;
  std::unique_ptr<CTestService> service_;
  std::thread worker_;
};

// The cases that decide what is copied run at trace, where a command's whole
// output is kept for its log line, and at info, as installations run, where
// the read keeps the table only down to the record where it stops.
class CopyTest : public WorkerTest, public ::testing::WithParamInterface<int> {
 protected:
  int LogLevel() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Levels, CopyTest, ::testing::Values(0, 2),
                         [](const auto& info) { return std::string(info.param == 0 ? "Trace" : "Info"); });

TEST_P(CopyTest, PollKeepsOneStateEntryPerReadLogCommandAndWritesTheWholeMap) {
  ControllerSim& sim = StartSim({"--output", "version=" + (temp_->Path() / "version.txt").string()});
  e2e::WriteFile(temp_->Path() / "version.txt", "system> Firmware 1.2\r\n");
  sim.WriteTable({e2e::RecordLine(2, "Error", "2024-05-01 10:00:02", 2, "Second"),
                  e2e::RecordLine(1, "Info", "2024-05-01 10:00:01", 1, "First")});
  // Each "readlog -a" has a last record of its own (under a key of its own),
  // so the second copies what its own filters keep;
  // "version" keeps no state; an entry of a command no longer configured
  // stays.
  service_->commandConfs = {Command("readlog -a", "E"), Command("version"), Command("readlog -a", "I")};
  service_->persistentData["retired command"].options["key"] = "value";

  ASSERT_TRUE(service_->Poll()) << LogText();

  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].eventId, 0xC000012Cu);
  EXPECT_EQ(events[1].eventId, 0x40000064u);
  const auto& state = service_->persistentData;
  ASSERT_EQ(state.size(), 3u);
  for (const std::string& key : {StateKey(0), StateKey(2)}) {
    EXPECT_EQ(state.at(key).options.at("lastrecord"),
              "Error,Active,System,2024-05-01 10:00:02,2,0x00001002,Second,False")
        << key;
  }
  EXPECT_EQ(state.at("retired command").options.at("key"), "value");
  EXPECT_EQ(ReadFile(prefix_ / "PersistentData" / "command.yml"), conf::Command::ToYamlText(state));
  const std::string log = LogText();
  EXPECT_NE(log.find("version Command Execution Result:\nFirmware 1.2\n"), std::string::npos) << log;
  EXPECT_EQ(sim.CountInRecord("exec command=exit"), 1);
  EXPECT_EQ(sim.CountInRecord("exec command=readlog -a"), 2);
}

TEST_P(CopyTest, OnlyTheExactReadLogCommandIsReadAsTheEventTable) {
  // Both print the table, but only "readlog -a" itself is the read-log
  // command: the others are run and logged like any other command.
  const std::vector<std::string> others = {"readlog -a ", " readlog -a", "READLOG -A",
                                           "Readlog -a",  "readlog -A",  "readlog  -a"};
  const fs::path table = temp_->Path() / "table.csv";
  std::vector<std::string> args;
  for (const auto& text : others) {
    args.push_back("--output");
    args.push_back(text + "=" + table.string());
    service_->commandConfs.push_back(Command(text, "E,W,I"));
  }
  ControllerSim& sim = StartSim(args);
  sim.WriteTable({e2e::RecordLine(1, "Error", "2024-05-01 10:00:01", 1, "First")});
  fs::copy_file(sim.TableFile(), table);

  ASSERT_TRUE(service_->Poll()) << LogText();

  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(service_->persistentData.empty());
  const std::string log = LogText();
  for (const auto& text : others) {
    EXPECT_NE(log.find(text + " Command Execution Result:\n"), std::string::npos) << text << "\n" << log;
  }
  EXPECT_EQ(sim.CountInRecord("exec command="), static_cast<int>(others.size()) + 1);
}

TEST_F(WorkerTest, NextPollIsAnIntervalAfterThePollEnded) {
  // The command's output comes in five pieces 400 ms apart, so the poll
  // ends 1.6 s after it started at the least.
  const fs::path slow = temp_->Path() / "slow.txt";
  e2e::WriteFile(slow, std::string(5 * 64, 'x'));
  StartSim({"--output", "slow=" + slow.string(), "--chunk-size", "64", "--chunk-pause", "400"});
  service_->commandConfs = {Command("slow")};
  const std::int64_t interval = std::int64_t{60} * 1000000000;

  const std::int64_t started = SteadyClockNanoseconds();
  ASSERT_TRUE(service_->Poll()) << LogText();
  const std::int64_t ended = SteadyClockNanoseconds();

  EXPECT_GE(service_->nextRunTime - interval, started + std::int64_t{1600} * 1000000);
  EXPECT_LE(service_->nextRunTime - interval, ended);
  EXPECT_NE(LogText().find("slow Command Execution Result:\n" + std::string(5 * 64, 'x')), std::string::npos);
}

TEST_F(WorkerTest, ExceptionInAPollIsLoggedAndThePollRetriedOnTheNextPass) {
  // A filter that does not compile (the settings check would have refused
  // it) makes the command's construction throw.
  ControllerSim& sim = StartSim();
  service_->commandConfs = {Command("readlog -a", "E,W,I")};
  service_->commandConfs[0].white_filters = {"("};

  StartWorker();
  // The interval is a minute: a second connection within seconds is the retry.
  ASSERT_TRUE(WaitUntil([&] { return sim.CountInRecord("connection from") >= 2; }, 20s)) << sim.Record();
  StopWorker();
  const std::string log = LogText();
  EXPECT_NE(log.find(EXCEPTION_LINE), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(prefix_ / "PersistentData" / "command.yml"));
}

// The records of the record events, oldest first.
std::vector<std::string> RecordTexts(const std::vector<eventlog::EventRecord>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.eventId != 0x40000064u && e.eventId != 0x800000C8u && e.eventId != EV_RECORD_ERROR) continue;
    const std::string& text = e.strings.at(0);
    out.push_back(text.substr(text.find('\n') + 1));
  }
  return out;
}

std::string Rec(int i, const std::string& severity = "Error") {
  return e2e::RecordLine(i, severity, "2024-05-01 10:00:00", i, "Message " + std::to_string(i));
}
std::string Unindexed(const std::string& line) { return line.substr(line.find(',') + 1); }

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The prompt is the controller's data: one that cannot be used is a warning
// for "exit" (not a failure of every poll) and the poll goes on with
// "system> " to its normal end; one that looks like an expression is plain
// text. An empty prompt cuts nothing and is no failure. A non-zero status of
// "exit" that printed nothing gives "system> "; one with a prompt printed
// keeps that prompt.
TEST_F(WorkerTest, ThePromptComesFromExitOrIsTheDefault) {
  struct Case {
    const char* prompt;
    const char* reason;  // of the warning; nullptr: usable
    const char* exitStatus = "0";
    const char* tablePrompt = nullptr;  // what the table's lines start with; nullptr: nothing
  } cases[] = {
      // The service remembers what it warned of: a usable prompt between
      // two unusable ones, so that each case gets its warning.
      {"system> \r\n", "The prompt the controller printed holds a line break."},
      {"(", nullptr},
      {"Bye\r\n", "The prompt the controller printed holds a line break.", "0", "system> "},
      {".*> ", nullptr},
      {"", nullptr},
      {"ctl> ", nullptr, "1", "ctl> "},
      {"", nullptr, "1", "system> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prompt) + " status " + c.exitStatus);
    std::error_code ec;
    fs::remove_all(temp_->Path() / "platform", ec);
    sim_.reset();
    ControllerSim& sim = StartSim({"--prompt", c.prompt, "--exit-status", c.exitStatus});
    const std::string record = e2e::RecordLine(1, "Error", "2024-05-01 10:00:01", 1, "First");
    sim.WriteTable({record});
    if (c.tablePrompt != nullptr) {
      e2e::WriteFile(sim.TableFile(), c.tablePrompt + std::string(zolt2::CReadLogCommand::DEFAULT_TITLE) + "\n" +
                                          c.tablePrompt + record + "\n");
    }
    service_->commandConfs = {Command("readlog -a", "E,W,I")};
    service_->persistentData.clear();
    const std::size_t logBefore = LogText().size();

    // Twice: a prompt that stays unusable is said once.
    ASSERT_TRUE(service_->Poll()) << LogText();
    ASSERT_TRUE(service_->Poll()) << LogText();
    EXPECT_TRUE(EventsWithId(EV_COMMAND_ERROR).empty());
    const auto warnings = EventsWithId(EV_ANSWER_NOT_USED);
    if (c.reason == nullptr) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].strings, (std::vector<std::string>{"exit", c.reason}));
      EXPECT_EQ(CountOf(LogText().substr(logBefore), c.reason), 1u);
    }
    // The record once, with the prompt cut where there is one.
    EXPECT_EQ(RecordTexts(Events()), std::vector<std::string>{record.substr(record.find(',') + 1)}) << LogText();
    EXPECT_TRUE(fs::exists(prefix_ / "PersistentData" / "command.yml"));
  }
}

// An answer that is not used is a warning when it starts or its reason
// changes, nothing while it lasts, and again after it was used in between.
TEST_F(WorkerTest, AnAnswerThatIsNotUsedIsOneWarningPerRunOfIt) {
  struct Case {
    const char* name;
    std::vector<std::string> bad;  // the controller's answer is not used
    std::vector<std::string> good;
    std::string command;
    std::string reason;
  } cases[] = {
      {"prompt with a line break",
       {"--prompt", "Bye\r\n"},
       {},
       "exit",
       "The prompt the controller printed holds a line break."},
      {"plain command, status without output",
       {"--refuse", "version=5:no such command"},
       {},
       "version",
       "The command ended with exit status 5: no such command"},
      {"readlog -a, status without output",
       {"--refuse", "readlog -a=3:Event log busy"},
       {},
       "readlog -a",
       "The command ended with exit status 3: Event log busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(temp_->Path() / "platform", ec);
    service_->commandConfs = {Command(c.command == "exit" ? "readlog -a" : c.command, "E,W,I")};
    const std::size_t logBefore = LogText().size();
    const std::vector<std::vector<std::string>> runs = {c.bad, c.bad, c.good, c.bad};
    const std::vector<std::size_t> warned = {1, 1, 1, 2};
    for (std::size_t i = 0; i < runs.size(); ++i) {
      sim_.reset();
      StartSim(runs[i]).WriteTable({Rec(1)});
      ASSERT_TRUE(service_->Poll()) << LogText();
      const auto warnings = EventsWithId(EV_ANSWER_NOT_USED);
      ASSERT_EQ(warnings.size(), warned[i]) << "poll " << i;
      EXPECT_EQ(warnings.back().strings, (std::vector<std::string>{c.command, c.reason}));
      EXPECT_TRUE(EventsWithId(EV_COMMAND_ERROR).empty());
    }
    const std::string log = LogText().substr(logBefore);
    EXPECT_EQ(CountOf(log, "[warning] The answer of the " + c.command + " command is not used"), 2u) << log;
    EXPECT_EQ(CountOf(log, "command:" + c.command + " - its answer is used again"), 1u) << log;
  }
}

// At info, as installations run: a trace of large tables is slow to write.
class InfoWorkerTest : public WorkerTest {
 protected:
  int LogLevel() const override { return 2; }
};

// A poll whose batch overwrites its own events (a batch larger than a 1 MiB
// log) is warning 2700 once per run of such polls; a poll whose events all
// stay ends the run, also when making room for it took older events; a poll
// that writes nothing tells nothing.
TEST_F(InfoWorkerTest, ALogTooSmallForAPollIsOneWarningPerRunOfIt) {
  ASSERT_EQ(eventlog::SetLogMaxSize(eventlog::APPLICATION_LOG, eventlog::MIN_MAX_SIZE), 0u);
  // A diagnostic log that holds every poll's lines in one file.
  DropAllLoggers();
  CreateLogger(logPath_, 1024, 256 * 1024 * 1024, 2, LogLevel());
  service_->commandConfs = {Command("readlog -a", "E,W,I")};
  ControllerSim& sim = StartSim();
  const std::string padding(120, 'x');
  std::vector<std::string> table;  // newest first, the newest 6100 kept as a ring buffer would
  int next = 1;
  struct Step {
    int records;      // new ones in the table
    bool overwrites;  // more than the log holds
    bool warns;
  } steps[] = {
      {20, false, false},   // fits
      {6000, true, true},   // the run starts
      {6000, true, false},  // and lasts: not said again
      {0, false, false},    // nothing written: the run goes on
      {6000, true, false},  // still not said
      {20, false, false},   // fits, overwriting only older events: the run ends
      {6000, true, true},   // a new run
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("poll " + std::to_string(i));
    const Step& step = steps[i];
    for (int k = 0; k < step.records; ++k, ++next) {
      table.insert(table.begin(), e2e::RecordLine(next, "Info", "2024-05-01 10:00:00", next,
                                                  "Message " + std::to_string(next) + " " + padding));
    }
    if (table.size() > 6100) table.resize(6100);
    sim.WriteTable(table);
    std::int64_t before = 0;
    std::string error;
    ASSERT_NE(eventlog::LastRecordNumber(before, error), eventlog::ReadStatus::Failed) << error;
    ASSERT_TRUE(service_->Poll());
    // Every new record was written: the warning is about the log's size only.
    ASSERT_EQ(service_->persistentData.at(StateKey()).options.at("lastrecord"), Unindexed(table.front()));
    eventlog::StoreUse use;
    ASSERT_EQ(eventlog::ReadStoreUse(eventlog::APPLICATION_LOG, use, error), eventlog::ReadStatus::Ok) << error;
    // Whether the poll overwrote its own events, as the log itself says.
    ASSERT_EQ(use.oldestRecord > before + 1, step.overwrites) << use.oldestRecord << " " << before;
    // The warning comes after the batch, so this poll's stays in the log.
    std::vector<eventlog::EventRecord> warnings;
    for (auto& event : EventsWithId(EV_LOG_TOO_SMALL)) {
      if (event.recordNumber > before) warnings.push_back(std::move(event));
    }
    const std::string log = LogText();
    const std::size_t warnedAt = log.rfind("[warning] The event log is too small for what the readlog -a command");
    const std::size_t batchEnd = log.rfind("--- Event Log Write End ---");
    ASSERT_NE(batchEnd, std::string::npos);
    EXPECT_EQ(warnedAt != std::string::npos && warnedAt > batchEnd, step.warns);
    ASSERT_EQ(warnings.size(), step.warns ? 1u : 0u);
    if (!step.warns) continue;
    // It says how many of how many.
    ASSERT_EQ(warnings[0].strings.size(), 3u);
    EXPECT_EQ(warnings[0].strings[0], "readlog -a");
    EXPECT_EQ(warnings[0].strings[2], "6000");
    EXPECT_EQ(std::stol(warnings[0].strings[1]), use.oldestRecord - before - 1);
  }
}

// Two batches of one poll that each fit but not together: the second
// overwrites the first's events, which is the same warning.
TEST_F(InfoWorkerTest, ABatchThatOverwritesAnEarlierBatchOfThePollIsWarnedOf) {
  ASSERT_EQ(eventlog::SetLogMaxSize(eventlog::APPLICATION_LOG, eventlog::MIN_MAX_SIZE), 0u);
  // Two read-log commands (keys of their own) that keep every record.
  service_->commandConfs = {Command("readlog -a", "I"), Command("readlog -a", "E,W,I")};
  std::vector<std::string> table;
  for (int i = 1500; i >= 1; --i) {
    table.push_back(e2e::RecordLine(i, "Info", "2024-05-01 10:00:00", i,
                                    "Message " + std::to_string(i) + " " + std::string(120, 'x')));
  }
  StartSim().WriteTable(table);

  ASSERT_TRUE(service_->Poll());
  // The warning and what stayed of the 3000 events.
  const std::size_t kept = Events().size() - 1;
  ASSERT_GT(kept, 1500u);
  ASSERT_LT(kept, 3000u);
  const auto warnings = EventsWithId(EV_LOG_TOO_SMALL);
  ASSERT_EQ(warnings.size(), 1u);
  ASSERT_EQ(warnings[0].strings.size(), 3u);
  EXPECT_EQ(warnings[0].strings[0], "readlog -a");
  EXPECT_EQ(warnings[0].strings[1], std::to_string(3000 - kept));
  EXPECT_EQ(warnings[0].strings[2], "3000");
}

// A NUL byte in a record is shown as "\0" in the event, and what follows it
// meets the black filters like the rest of the line.
TEST_P(CopyTest, RecordWithNulBytesIsFilteredAndWrittenWhole) {
  ControllerSim& sim = StartSim();
  sim.WriteTable({e2e::RecordLine(2, "Error", "2024-05-01 10:00:02", 2, std::string("Fan\0Debug", 9)),
                  e2e::RecordLine(1, "Error", "2024-05-01 10:00:01", 1, std::string("Fan\0speed", 9))});
  service_->commandConfs = {Command("readlog -a", "E,W,I")};
  service_->commandConfs[0].black_filters = {"Debug"};

  ASSERT_TRUE(service_->Poll()) << LogText();
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].strings.size(), 1u);
  EXPECT_NE(events[0].strings[0].find(",Fan\\0speed,False"), std::string::npos) << events[0].strings[0];
  EXPECT_NE(LogText().find(",Fan\\0speed,False"), std::string::npos);
  EXPECT_EQ(service_->persistentData.at(StateKey()).options.at("lastrecord"),
            "Error,Active,System,2024-05-01 10:00:02,2,0x00001002,Fan\\0Debug,False");
}

TEST_F(WorkerTest, FailedCommandRunIsReportedWithTheSshErrorInsteadOfItsResult) {
  ControllerSim& sim = StartSim();
  ssh::CClient client(ToWide((prefix_ / "conf" / "known_hosts").string()), 300, 10);
  ASSERT_EQ(client.Connect(sim.Host(), sim.Port()), 0);
  ASSERT_EQ(client.Login("USERID", "PASSW0RD"), 0) << client.GetLastErrorText();
  // The connection breaks under the session: the channel cannot be opened.
  winsock::shutdown(client.GetSocket(), SD_BOTH);

  zolt2::CCommand command("version", {}, {}, {}, "system> ");
  const std::int64_t waitSeconds = 1;
  service_->RunConfiguredCommand(client, command, 5, &waitSeconds);

  const auto events = EventsWithId(EV_COMMAND_ERROR);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[0], "version");
  EXPECT_FALSE(events[0].strings[1].empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("Failed to execute the version command"), std::string::npos) << log;
  EXPECT_EQ(log.find("version Command Execution Result:"), std::string::npos) << log;
  EXPECT_TRUE(service_->persistentData.empty());
}

// How a run ended decides what becomes of its output: a non-zero exit status
// is a warning and the table is copied all the same; only when the output
// then holds lines but no table is the status a failed command (one that
// printed nothing is a warning while it lasts); a signal always is a failed
// command, with nothing of the output used.
TEST_P(CopyTest, ARunThatEndedWithAStatusOrSignalIsCopiedOrReportedAsTheRuleSays) {
  struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    std::string command = "readlog -a";
    std::vector<std::string> reasons = {};  // of the 2200 events, in order
    bool copied = false;                    // Rec(2) arrives and becomes the last record
    std::string warning = "";               // in the diagnostic log
  };
  const Case cases[] = {
      {"exit status with a table",
       {"--command-exit-status", "1", "--stderr", "busy"},
       "readlog -a",
       {},
       true,
       "command:readlog -a - The command ended with exit status 1: busy"},
      {"exit status without output",
       {"--refuse", "readlog -a=3:Event log busy\nsecond line"},
       "readlog -a",
       {},
       false,
       "command:readlog -a - The command ended with exit status 3: Event log busy"},
      {"exit status with a wrong title",
       {"--command-exit-status", "2"},
       "readlog -a",
       {"Title did not match(Not the title)", "The command ended with exit status 2: -"}},
      {"signal", {"--exit-signal", "KILL"}, "readlog -a", {"The command was ended by the signal KILL: -"}},
      {"plain command, exit status without output",
       {"--refuse", "version=5:no such command"},
       "version",
       {},
       false,
       "command:version - The command ended with exit status 5: no such command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(temp_->Path() / "platform", ec);
    ControllerSim& sim = StartSim(c.simArgs);
    sim.WriteTable({Rec(2), Rec(1)});
    if (std::string(c.name).find("title") != std::string::npos) {
      e2e::WriteFile(sim.TableFile(), "Not the title\n" + Rec(2) + "\n");
    }
    service_->commandConfs = {Command(c.command, c.command == "readlog -a" ? "E,W,I" : "")};
    service_->persistentData.clear();
    const std::string key = c.command == "readlog -a" ? StateKey() : "readlog -a";
    service_->persistentData[key].options["lastrecord"] = Unindexed(Rec(1));
    const std::size_t logBefore = LogText().size();

    ASSERT_TRUE(service_->Poll()) << LogText();

    std::vector<std::string> reasons;
    for (const auto& e : EventsWithId(EV_COMMAND_ERROR)) {
      ASSERT_EQ(e.strings.size(), 2u);
      EXPECT_EQ(e.strings[0], c.command);
      reasons.push_back(e.strings[1]);
    }
    EXPECT_EQ(reasons, c.reasons);
    const std::string log = LogText().substr(logBefore);
    if (c.copied) {
      EXPECT_EQ(RecordTexts(Events()), std::vector<std::string>{Unindexed(Rec(2))});
      EXPECT_EQ(service_->persistentData.at(key).options.at("lastrecord"), Unindexed(Rec(2)));
      EXPECT_NE(log.find("readlog -a Command Execution Result:"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(RecordTexts(Events()).empty());
      EXPECT_EQ(service_->persistentData.at(key).options.at("lastrecord"), Unindexed(Rec(1)));
      if (!c.reasons.empty()) {
        EXPECT_EQ(log.find(c.command + " Command Execution Result:"), std::string::npos) << log;
      }
    }
    if (!c.warning.empty()) {
      EXPECT_NE(log.find("[warning] " + c.warning), std::string::npos) << log;
    }
  }
}

// A stop while a command runs is no failure: no event, an info line, and the
// state as it was, so that the next start reads the table again from there.
TEST_F(WorkerTest, AStopWhileReadingTheTableIsNoFailure) {
  ControllerSim& sim = StartSim({"--stall-after", "100"});
  sim.WriteTable({Rec(3), Rec(2), Rec(1)});
  service_->commandConfs = {Command("readlog -a", "E,W,I")};
  service_->persistentData[StateKey()].options["lastrecord"] = Unindexed(Rec(1));

  bool polled = false;
  std::thread poll([&] { polled = service_->Poll(); });
  const bool running = WaitUntil([&] { return sim.CountInRecord("exec command=readlog -a") >= 1; }, 20s);
  service_->stopRequest.Set();
  poll.join();
  ASSERT_TRUE(running) << sim.Record();
  EXPECT_TRUE(polled);

  EXPECT_TRUE(EventsWithId(EV_COMMAND_ERROR).empty());
  EXPECT_TRUE(RecordTexts(Events()).empty());
  EXPECT_EQ(service_->persistentData.at(StateKey()).options.at("lastrecord"), Unindexed(Rec(1)));
  const std::string log = LogText();
  EXPECT_NE(log.find("[info] the service is stopping, readlog -a was cut short"), std::string::npos) << log;
  EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
}

TEST_P(CopyTest, AStateFileThatCannotBeWrittenIsOneEventPerRunOfFailures) {
  ControllerSim& sim = StartSim();
  sim.WriteTable({Rec(1)});
  service_->commandConfs = {Command("readlog -a", "E,W,I")};
  const fs::path state = prefix_ / "PersistentData" / "command.yml";
  // A directory where the file belongs: every replace fails.
  fs::create_directories(state);
  ASSERT_TRUE(service_->Poll());
  ASSERT_TRUE(service_->Poll());
  ASSERT_TRUE(service_->Poll());
  auto events = EventsWithId(EV_STATE_WRITE_ERROR);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[0], state.string());
  EXPECT_NE(events[0].strings[1].find("(0x00000005)"), std::string::npos) << events[0].strings[1];
  EXPECT_EQ(RecordTexts(Events()).size(), 1u);  // copied once all the same

  // A write that works ends the run; the next failure is said again.
  fs::remove(state);
  ASSERT_TRUE(service_->Poll());
  EXPECT_EQ(EventsWithId(EV_STATE_WRITE_ERROR).size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(state));
  fs::remove(state);
  fs::create_directories(state);
  ASSERT_TRUE(service_->Poll());
  EXPECT_EQ(EventsWithId(EV_STATE_WRITE_ERROR).size(), 2u);
}

TEST_P(CopyTest, APollThatMovesNothingLeavesTheStateFileAndOneThatFindsItChangedWritesItAgain) {
  ControllerSim& sim = StartSim();
  sim.WriteTable({Rec(1)});
  service_->commandConfs = {Command("readlog -a", "E,W,I")};
  const fs::path state = prefix_ / "PersistentData" / "command.yml";
  ASSERT_TRUE(service_->Poll());
  const std::string written = ReadFile(state);
  struct stat before {};
  ASSERT_EQ(::stat(state.c_str(), &before), 0);

  // Nothing new: the file that holds the state is not replaced.
  ASSERT_TRUE(service_->Poll());
  struct stat after {};
  ASSERT_EQ(::stat(state.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Changed behind the service's back, or gone: made again with nothing new.
  for (const std::string& damage : {std::string("readlog -a:\n  options:\n    lastrecord: other\n"), std::string()}) {
    if (damage.empty()) {
      fs::remove(state);
    } else {
      e2e::WriteFile(state, damage);
    }
    ASSERT_TRUE(service_->Poll());
    EXPECT_EQ(ReadFile(state), written) << (damage.empty() ? "removed" : "changed");
  }
  EXPECT_EQ(RecordTexts(Events()).size(), 1u);
}

TEST_P(CopyTest, ARecordNoLongerInTheTableIsSaidWithTheNumberReadAsNew) {
  ControllerSim& sim = StartSim();
  service_->commandConfs = {Command("readlog -a", "E")};
  // The state file's last record: given, lost (the start then reads the
  // event log's newest record event), or as the poll before left it.
  enum class State { Given, Lost, AsLeft };
  struct Case {
    const char* name;
    State state;
    std::string last;
    std::vector<std::string> table;
    std::size_t warnings;  // 2400 events after the case
    std::vector<std::string> copied;
  };
  const Case cases[] = {
      {"no last record yet", State::Given, "", {Rec(2), Rec(1, "Info")}, 0, {Unindexed(Rec(2))}},
      {"last record found", State::Given, Unindexed(Rec(2)), {Rec(3, "Info"), Rec(2)}, 0, {}},
      {"cleared", State::Given, "Error,gone", {Rec(5), Rec(4, "Info")}, 1, {Unindexed(Rec(5))}},
      {"empty table after a clear", State::Given, "Error,gone", {}, 0, {}},
      // The log's newest record event (5) is no longer in the table.
      {"state file lost, cleared", State::Lost, "", {Rec(7), Rec(6, "Info")}, 1, {Unindexed(Rec(7))}},
      {"the poll after it", State::AsLeft, "", {Rec(7), Rec(6, "Info")}, 0, {}},
  };
  std::size_t copiedBefore = 0;
  for (const auto& c : cases) {
    sim.WriteTable(c.table);
    if (c.state != State::AsLeft) service_->persistentData.clear();
    if (!c.last.empty()) service_->persistentData[StateKey()].options["lastrecord"] = c.last;
    if (c.state == State::Lost) service_->ReadJournalMarks();  // as the start does
    const std::size_t warningsBefore = EventsWithId(EV_LOG_CLEARED).size();
    ASSERT_TRUE(service_->Poll()) << c.name;
    const auto warnings = EventsWithId(EV_LOG_CLEARED);
    ASSERT_EQ(warnings.size() - warningsBefore, c.warnings) << c.name;
    if (c.warnings == 1) {
      EXPECT_EQ(warnings.back().strings, (std::vector<std::string>{"readlog -a", "2"})) << c.name;
      EXPECT_EQ(warnings.back().type, EVENTLOG_WARNING_TYPE);
      EXPECT_EQ(warnings.back().category, 0);
      // Said before the records it lets through, in the same batch.
      const auto all = Events();
      EXPECT_EQ(all[all.size() - 2].eventId, EV_LOG_CLEARED) << c.name;
    }
    const auto copied = RecordTexts(Events());
    EXPECT_EQ(std::vector<std::string>(copied.begin() + static_cast<std::ptrdiff_t>(copiedBefore), copied.end()),
              c.copied)
        << c.name;
    copiedBefore = copied.size();
  }
}

TEST_P(CopyTest, WithoutAUsableStateTheEventLogSaysWhereCopyingStopped) {
  ControllerSim& sim = StartSim();
  // Two read-log commands with filters of their own; the newest records are
  // ones the filters drop, so the log is behind the table's top for both.
  service_->commandConfs = {Command("readlog -a", "E"), Command("readlog -a", "W")};
  std::vector<std::string> table = {Rec(4, "Info"), Rec(3, "Warning"), Rec(2), Rec(1, "Info")};
  sim.WriteTable(table);
  ASSERT_TRUE(service_->Poll());
  const auto first = RecordTexts(Events());
  ASSERT_EQ(first, (std::vector<std::string>{Unindexed(Rec(2)), Unindexed(Rec(3, "Warning"))}));
  auto good = service_->persistentData;

  struct Case {
    const char* name;
    std::function<void(conf::Command::PersistentDataMap&)> damage;
  };
  const Case cases[] = {
      {"lost", [](auto& map) { map.clear(); }},
      {"cut record", [&](auto& map) { map[StateKey(0)].options["lastrecord"].resize(9); }},
      {"older than the log", [&](auto& map) { map[StateKey(1)].options["lastrecord"] = Unindexed(Rec(1, "Info")); }},
      {"as written", [](auto&) {}},
  };
  std::size_t copiedBefore = first.size();
  int next = 5;
  for (const auto& c : cases) {
    // New records arrive while the state is damaged; each must come once.
    const std::string newError = Rec(next++), newWarning = Rec(next++, "Warning");
    // The newest record is one both filters drop: the state is ahead of the log.
    table.insert(table.begin(), {Rec(next++, "Info"), newWarning, newError});
    sim.WriteTable(table);
    service_->persistentData = good;
    c.damage(service_->persistentData);
    service_->ReadJournalMarks();  // as the start does
    ASSERT_TRUE(service_->Poll()) << c.name;
    const auto copied = RecordTexts(Events());
    EXPECT_EQ(std::vector<std::string>(copied.begin() + static_cast<std::ptrdiff_t>(copiedBefore), copied.end()),
              (std::vector<std::string>{Unindexed(newError), Unindexed(newWarning)}))
        << c.name;
    copiedBefore = copied.size();
    EXPECT_TRUE(EventsWithId(EV_LOG_CLEARED).empty()) << c.name;
    for (const std::string& key : {StateKey(0), StateKey(1)}) {
      EXPECT_EQ(service_->persistentData.at(key).options.at("lastrecord"), Unindexed(table.front())) << c.name << key;
    }
    // The state file of the next case is as far behind the log as this one's.
    good = service_->persistentData;
  }
}

TEST_P(CopyTest, EventsThatCannotBeWrittenAreRetriedAtTheNextPollAndArriveOnce) {
  ControllerSim& sim = StartSim();
  service_->commandConfs = {Command("readlog -a", "E,W,I")};
  sim.WriteTable({Rec(3), Rec(2), Rec(1)});
  eventlog::InjectWriteFailure(1, 2, ERROR_DISK_FULL);
  ASSERT_TRUE(service_->Poll());
  EXPECT_TRUE(RecordTexts(Events()).empty());
  auto errors = EventsWithId(EV_COMMAND_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].strings.at(1),
            "The events could not be written to the event log: " + WideToUtf8(GetSystemErrorTextW(ERROR_DISK_FULL)));
  EXPECT_EQ(service_->persistentData.at(StateKey()).options.at("lastrecord"), "");
  ASSERT_TRUE(service_->Poll());
  EXPECT_EQ(RecordTexts(Events()), (std::vector<std::string>{Unindexed(Rec(1)), Unindexed(Rec(2)), Unindexed(Rec(3))}));
}

// Where the event log has no transaction (Windows), a batch that fails part
// way has left its first events: the next poll reads back where it stopped.
TEST_P(CopyTest, EventsLeftByABatchThatFailedPartWayAreNotWrittenAgain) {
  ControllerSim& sim = StartSim();
  service_->commandConfs = {Command("readlog -a", "E,W,I")};
  sim.WriteTable({Rec(3), Rec(2), Rec(1)});
  eventlog::InjectPartialBatches(true);
  struct Atomic {
    ~Atomic() { eventlog::InjectPartialBatches(false); }
  } atomic;
  eventlog::InjectWriteFailure(1, 2, ERROR_DISK_FULL);
  ASSERT_TRUE(service_->Poll());
  EXPECT_EQ(RecordTexts(Events()), (std::vector<std::string>{Unindexed(Rec(1)), Unindexed(Rec(2))}));
  EXPECT_EQ(EventsWithId(EV_COMMAND_ERROR).size(), 1u);
  ASSERT_TRUE(service_->Poll());
  EXPECT_EQ(RecordTexts(Events()), (std::vector<std::string>{Unindexed(Rec(1)), Unindexed(Rec(2)), Unindexed(Rec(3))}));
}

TEST_P(CopyTest, AFullDiskUnderTheEventLogLosesNoRecord) {
  // A 2 MB file system under the event log, in a mount namespace of this
  // test process alone.
  const fs::path logDir = temp_->Path() / "platform" / "eventlog";
  fs::create_directories(logDir);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", logDir.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "needs root for a private tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{logDir};

  ControllerSim& sim = StartSim();
  service_->commandConfs = {Command("readlog -a", "E,W,I")};
  std::vector<std::string> table = {Rec(1)};
  sim.WriteTable(table);
  ASSERT_TRUE(service_->Poll());
  ASSERT_EQ(RecordTexts(Events()).size(), 1u);

  // Fill what is left, then 350 new records.
  {
    std::ofstream filler(logDir / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  for (int i = 2; i <= 351; ++i) table.insert(table.begin(), Rec(i, i % 2 == 0 ? "Warning" : "Error"));
  sim.WriteTable(table);
  for (int poll = 0; poll < 2; ++poll) {
    ASSERT_TRUE(service_->Poll());
    EXPECT_EQ(RecordTexts(Events()).size(), 1u);
    EXPECT_EQ(service_->persistentData.at(StateKey()).options.at("lastrecord"), Unindexed(Rec(1)));
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("[error] The events could not be written to the event log: "), std::string::npos) << log;

  // Room again: everything arrives, once, oldest first.
  fs::remove(logDir / "filler");
  ASSERT_TRUE(service_->Poll());
  std::vector<std::string> expected;
  for (auto it = table.rbegin(); it != table.rend(); ++it) expected.push_back(Unindexed(*it));
  EXPECT_EQ(RecordTexts(Events()), expected);
}

struct DecryptCase {
  const char* name;
  const char* stored;  // nullptr: the encryption of "PASSW0RD"
  const char* plain;
  DWORD error;  // 0: no event
};

void PrintTo(const DecryptCase& c, std::ostream* os) { *os << c.name; }

class DecryptTest : public WorkerTest, public ::testing::WithParamInterface<DecryptCase> {};

TEST_P(DecryptTest, GivesTheClearPasswordOrReportsTheCipherError) {
  const DecryptCase& c = GetParam();
  service_->serverConf.password = c.stored != nullptr ? std::string(c.stored) : Encrypted("PASSW0RD");
  EXPECT_EQ(service_->DecryptPassword(), c.plain);
  const auto events = EventsWithId(EV_DECRYPT_ERROR);
  if (c.error == 0) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  char code[16];
  std::snprintf(code, sizeof code, "(0x%08x)", static_cast<unsigned>(c.error));
  EXPECT_EQ(events[0].strings.at(0), WideToUtf8(GetSystemErrorTextW(c.error)) + code);
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
}

INSTANTIATE_TEST_SUITE_P(WorkerTest, DecryptTest,
                         ::testing::Values(DecryptCase{"Stored", nullptr, "PASSW0RD", 0},
                                           DecryptCase{"Empty", "", "", 0},
                                           DecryptCase{"NotBase64", "not base64 !", "", ERROR_INVALID_DATA},
                                           DecryptCase{"NotABlock", "QUJD", "", NTE_BAD_DATA}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, FailedLoggerIsRecreatedFromTheHeldSettingsBeforeThePass) {
  // The held settings name another file than the running logger's.
  const WString held = ToWide((temp_->Path() / "log" / "recreated").string());
  service_->logConf.file = held;
  service_->serverConf.server = "127.0.0.1";
  service_->serverConf.port = e2e::UnusedPort();
  service_->serverConf.intervalSec = 60;
  logFailed = true;

  StartWorker();
  ASSERT_TRUE(WaitUntil([] { return !logFailed; }, 10s));
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(ToNarrow(held) + ".txt").find("connect error.") != std::string::npos; }, 10s));
  StopWorker();
}

}  // namespace

namespace {

// Each entry keeps its own last record however command.yml changes around
// it, and across the upgrade from the keys by position (readlog -a,
// readlog -a#2): no record arrives twice, and none is lost.
TEST_P(CopyTest, EntriesKeepTheirLastRecordsWhenEntriesAreInsertedAndAcrossTheUpgradeOfTheKeys) {
  const std::vector<conf::Command::CConf> before = {Command("readlog -a", "E"), Command("readlog -a", "W")};
  const std::vector<std::string> old = {Rec(2, "Warning"), Rec(1)};
  const std::vector<std::string> table = {Rec(5, "Info"), Rec(4, "Warning"), Rec(3), Rec(2, "Warning"), Rec(1)};
  struct Case {
    const char* name;
    // Sets the state and the event log as the service left them after
    // copying the old table, and command.yml as it is now.
    std::function<void(CTestService&)> setup;
    std::vector<std::string> copied;  // by the second poll, oldest first
  };
  auto positional = [&](CTestService& s, bool stateFile) {
    std::int64_t last = 0;
    for (const auto& [key, record] : {std::pair{"readlog -a", old[1]}, std::pair{"readlog -a#2", old[0]}}) {
      const std::string unindexed = Unindexed(record);
      ASSERT_EQ(zolt2::WriteRecordEvents({unindexed}, key, {}, last), 0u);
      if (stateFile) s.persistentData[key].options["lastrecord"] = Unindexed(old[0]);
    }
    s.commandConfs = before;
  };
  const Case cases[] = {
      {"an entry inserted in front",
       [&](CTestService& s) {
         s.commandConfs = before;
         ASSERT_TRUE(s.Poll());
         s.commandConfs.insert(s.commandConfs.begin(), Command("readlog -a", "I"));
       },
       // The new entry runs first, and copies its records of the whole table.
       {Unindexed(Rec(5, "Info")), Unindexed(Rec(3)), Unindexed(Rec(4, "Warning"))}},
      {"the entries reordered",
       [&](CTestService& s) {
         s.commandConfs = before;
         ASSERT_TRUE(s.Poll());
         s.commandConfs = {before[1], before[0]};
       },
       {Unindexed(Rec(4, "Warning")), Unindexed(Rec(3))}},
      // The only entry keeps the plain key; moving to two entries and back
      // takes its state along, whichever place it then has.
      {"an entry inserted in front of the only one",
       [&](CTestService& s) {
         s.commandConfs = {before[0]};
         ASSERT_TRUE(s.Poll());
         s.commandConfs = {before[1], before[0]};
       },
       {Unindexed(Rec(2, "Warning")), Unindexed(Rec(4, "Warning")), Unindexed(Rec(3))}},
      {"one of two entries removed",
       [&](CTestService& s) {
         s.commandConfs = before;
         ASSERT_TRUE(s.Poll());
         s.commandConfs = {before[1]};
       },
       {Unindexed(Rec(4, "Warning"))}},
      {"a state file of keys by position",
       [&](CTestService& s) { positional(s, true); },
       {Unindexed(Rec(3)), Unindexed(Rec(4, "Warning"))}},
      {"record events of keys by position, no state file",
       [&](CTestService& s) { positional(s, false); },
       {Unindexed(Rec(3)), Unindexed(Rec(4, "Warning"))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(temp_->Path() / "platform", ec);
    service_->persistentData.clear();
    ControllerSim& sim = StartSim();
    sim.WriteTable(old);
    c.setup(*service_);
    const std::size_t before = RecordTexts(Events()).size();
    sim.WriteTable(table);
    service_->ReadJournalMarks();  // as the start does
    ASSERT_TRUE(service_->Poll()) << LogText();
    const auto copied = RecordTexts(Events());
    EXPECT_EQ(std::vector<std::string>(copied.begin() + static_cast<std::ptrdiff_t>(before), copied.end()), c.copied);
    EXPECT_TRUE(EventsWithId(EV_LOG_CLEARED).empty());
    // No key of the earlier form is left to be taken by another entry; the
    // only entry's state is under the plain key, with its last record.
    const auto keys = zolt2::StateKeysOf(service_->commandConfs);
    for (const std::string key : {"readlog -a", "readlog -a#2"}) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        EXPECT_EQ(service_->persistentData.count(key), 0u) << key;
      }
    }
    if (keys.size() == 1) {
      EXPECT_EQ(service_->persistentData.at("readlog -a").options.at("lastrecord"), Unindexed(Rec(5, "Info")));
    }
  }
}

}  // namespace

namespace {

// The state's fact of the event log ("logrecord": the log's newest event when
// it was made, "lastevent": the entry's newest record event up to there)
// bounds the search at start: only what came after it, and that one event,
// are read; without it, or for a log that no longer reaches it, all of it.
TEST_F(WorkerTest, TheSearchAtStartGoesNoFurtherBackThanTheStateFact) {
  service_->commandConfs = {Command("readlog -a", "E")};
  const std::string key = StateKey();
  const std::string first = Unindexed(Rec(1)), second = Unindexed(Rec(2));
  std::int64_t firstEvent = 0, secondEvent = 0;
  ASSERT_EQ(zolt2::WriteRecordEvents({first}, key, {}, firstEvent), 0u);
  ASSERT_EQ(zolt2::WriteRecordEvents({second}, "readlog -a#other", {}, secondEvent), 0u);
  struct Case {
    const char* name;
    std::map<std::string, std::string> state;
    std::string mark;  // "" none
    std::string fact;  // "logrecord lastevent" afterwards
  };
  const std::string upTo = std::to_string(secondEvent), at = std::to_string(firstEvent);
  const Case cases[] = {
      {"no fact: the whole log", {{"lastrecord", ""}}, first, upTo + " " + at},
      {"the fact names the event", {{"logrecord", upTo}, {"lastevent", at}}, first, upTo + " " + at},
      // A fact that says none up to its record is trusted: what lies below
      // it is not read (here a record event it knew nothing of).
      {"the fact says none", {{"logrecord", upTo}, {"lastevent", "0"}}, "", upTo + " 0"},
      {"events after the fact", {{"logrecord", at}, {"lastevent", "0"}}, "", upTo + " 0"},
      {"a log that no longer reaches the fact", {{"logrecord", "999"}, {"lastevent", "0"}}, first, upTo + " " + at},
      {"a damaged fact", {{"logrecord", "x"}, {"lastevent", "0"}}, first, upTo + " " + at},
      // No entry's newest event lies above the log's newest: the fact is not
      // one, and the whole log is read.
      {"lastevent above logrecord", {{"logrecord", at}, {"lastevent", upTo}}, first, upTo + " " + at},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->persistentData.clear();
    service_->persistentData[key].options = c.state;
    service_->ReadJournalMarks();
    if (c.mark.empty()) {
      EXPECT_EQ(service_->journalMarks.count(key), 0u);
    } else {
      ASSERT_EQ(service_->journalMarks.count(key), 1u);
      EXPECT_EQ(service_->journalMarks.at(key).front(), zolt2::RecordMark::Of(c.mark));
    }
    const auto& options = service_->persistentData.at(key).options;
    EXPECT_EQ(options.at("logrecord") + " " + options.at("lastevent"), c.fact);
  }
}

}  // namespace

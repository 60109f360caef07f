// The service against a controller whose output is hostile: records with
// terminal controls, NUL, invalid UTF-8 and very long fields, and exit prompts
// full of regular-expression syntax. The service must survive, keep its
// interval, store the text exactly and never let a viewer's terminal act on it.
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

constexpr std::uint32_t EV_RECORD_ERROR = 0xC000012Cu;
constexpr std::uint32_t EV_RECORD_WARNING = 0x800000C8u;
constexpr std::uint32_t EV_RECORD_INFO = 0x40000064u;
constexpr std::uint32_t EV_COMMAND_ERROR = 0xC0000898u;

const char* const PROC_START = "CZOLTEventLoggerService::ServiceWorkerThread Proc Start";
const char* const PROC_END = "CZOLTEventLoggerService::ServiceWorkerThread Proc End";
constexpr int INTERVAL_SEC = 5;

// Resident memory the service may use while it copies a line of megabytes: a
// few copies of the line are fine, one per byte of work is not. Under
// AddressSanitizer freed blocks stay resident in its quarantine (up to 256 MB)
// besides the shadow memory, so the bound there is wider.
#if defined(__SANITIZE_ADDRESS__)
#define ZOLT_HOSTILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOLT_HOSTILE_ASAN 1
#endif
#endif
#ifdef ZOLT_HOSTILE_ASAN
constexpr std::int64_t RSS_BOUND_KB = 800 * 1024;
#else
constexpr std::int64_t RSS_BOUND_KB = 200 * 1024;
#endif

bool IsRecordEvent(const Event& e) {
  return e.eventId == EV_RECORD_ERROR || e.eventId == EV_RECORD_WARNING || e.eventId == EV_RECORD_INFO;
}

std::vector<Event> RecordEvents() {
  std::vector<Event> out;
  for (const auto& e : QueryEvents()) {
    if (IsRecordEvent(e)) out.push_back(e);
  }
  return out;
}

std::string WithoutIndex(const std::string& line) { return line.substr(line.find(',') + 1); }

std::string EventText(const std::string& date, const std::string& recordWithoutIndex) {
  return "ZOLTDate : " + date + "\n" + recordWithoutIndex;
}

// The event log stores at most 31 839 UTF-16 units per string; a longer one is
// its beginning and the cut mark "\u2026[cut]" (6 units), 31 839 units in all.
// The long texts here are ASCII, one unit per byte.
std::string AsStored(const std::string& text) {
  constexpr std::size_t MAX_UNITS = 31839;
  if (text.size() <= MAX_UNITS) return text;
  return text.substr(0, MAX_UNITS - 6) + "\xe2\x80\xa6[cut]";
}

// VmRSS of a process in kB; -1 when it cannot be read (the process is gone).
std::int64_t ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Where the text shows a byte a terminal would act on: C0 controls but tab and
// line feed, a CR that does not end a line, DEL, and the UTF-8 of U+0080..U+009F.
// Empty when there is none, else a description of the first.
std::string FirstRawControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool loneCr = c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n');
    const bool c0 = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (loneCr || c0 || c1) {
      return "byte 0x" + std::to_string(c) + " (decimal) at " + std::to_string(i) + " near \"" +
             text.substr(i > 20 ? i - 20 : 0, 40) + "\"";
    }
  }
  return std::string();
}

// A record of the hostile table: its message as the controller prints it and
// as the event must hold it (the NUL rule; invalid UTF-8 bytes become one
// U+FFFD each, as every text of the ANSI code page does on its way to UTF-16;
// the long ones are cut as every event string is, see AsStored).
struct HostileCase {
  std::string name;
  std::string message;
  std::string stored;
};

std::vector<HostileCase> HostileCases() {
  const std::string hashes(200 * 1024, '#');
  std::string longLine;
  longLine.reserve(4u << 20);
  while (longLine.size() < (4u << 20)) longLine += "long line 0123456789 ";
  return {
      {"clear screen", "erase \x1b[2J done", "erase \x1b[2J done"},
      {"window title", "title \x1b]0;x\x07 done", "title \x1b]0;x\x07 done"},
      {"backspace", "ab\x08\x08xy done", "ab\x08\x08xy done"},
      {"lone carriage return", "before\rafter done", "before\rafter done"},
      {"C1 CSI",
       "csi \xc2\x9b"
       "2J done",
       "csi \xc2\x9b"
       "2J done"},
      {"NUL", std::string("nul a\0b done", 12), "nul a\\0b done"},
      {"invalid UTF-8", "bad \xff\xfe done", "bad \xef\xbf\xbd\xef\xbf\xbd done"},
      {"200 KB of ##", "hash " + hashes + " done", "hash " + hashes + " done"},
      {"4 MB line", longLine + " done", longLine + " done"},
  };
}

class HostileE2E : public ServiceTest {};

// A table of a million empty lines around its records: the diagnostic log
// gets one warning and one line with the count, not a line for each (ten
// million of them once filled 369 MB and rotated every older file away).
TEST_F(HostileE2E, EmptyLinesAreOneWarningWithTheirCount) {
  ControllerSim& sim = StartController();
  inst_->WriteLogYml("info");
  const std::string empty(500'000, '\n');
  WriteFile(sim.TableFile(), std::string(TABLE_TITLE) + "\n" + empty +
                                 RecordLine(2, "Error", "2024-05-01 10:00:02", 2, "after the empty lines") + "\n" +
                                 empty + RecordLine(1, "Error", "2024-05-01 10:00:01", 1, "first") + "\n");
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitForPollAfterLastStart(60s)) << inst_->LogText().substr(0, 4000);
  StopService();

  EXPECT_EQ(EventsWithId(QueryEvents(), EV_RECORD_ERROR).size(), 2u);
  const std::string log = inst_->LogText();
  EXPECT_EQ(inst_->CountInLog("command:readlog -a - empty result"), 2) << log.substr(0, 4000);
  EXPECT_EQ(inst_->CountInLog("command:readlog -a - empty result (1000000 lines in all)"), 1);
  EXPECT_LT(log.size(), 64u * 1024) << log.substr(0, 4000);
}

TEST_F(HostileE2E, HostileRecordsAreStoredExactlyShownEscapedAndTheServiceKeepsItsInterval) {
  ControllerSim& sim = StartController();
  const auto cases = HostileCases();
  std::vector<std::string> lines;  // newest first
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int sequence = static_cast<int>(cases.size() - i);
    lines.push_back(RecordLine(static_cast<int>(i + 1), "Error",
                               "2024-05-01 10:00:" + std::string(sequence < 10 ? "0" : "") + std::to_string(sequence),
                               sequence, cases[cases.size() - 1 - i].message));
  }
  sim.WriteTable(lines);
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartService());
  const ServiceState running = QueryService();
  ASSERT_NE(running.processId, 0u);
  const auto pid = static_cast<pid_t>(running.processId);

  // The resident memory, sampled while the table with the long line is copied.
  std::atomic<bool> sampling{true};
  std::atomic<std::int64_t> peakKb{0};
  const std::int64_t startKb = ResidentKb(pid);
  std::thread sampler([&] {
    while (sampling) {
      const std::int64_t kb = ResidentKb(pid);
      if (kb > peakKb) peakKb = kb;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<Event> events;
  WaitUntil(
      [&] {
        events = RecordEvents();
        return events.size() >= cases.size();
      },
      120s, 250ms);
  // The first poll has ended (its state is on disk) before sampling stops.
  const bool firstPollEnded = WaitUntil([&] { return inst_->CountInLog(PROC_END) >= 1; }, 60s, 200ms);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(firstPollEnded) << inst_->LogText().substr(0, 4000);
  ASSERT_EQ(events.size(), cases.size()) << inst_->LogText().substr(0, 4000);
  EXPECT_GT(peakKb.load(), 0);
  EXPECT_LT(peakKb.load(), RSS_BOUND_KB) << "peak VmRSS " << peakKb.load() << " kB";
  std::cout << "[ info ] peak VmRSS of the service during the long-line poll: " << peakKb.load() << " kB (at start "
            << startKb << " kB)\n";

  // Oldest first: the cases in table order reversed, so case i is event i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int sequence = static_cast<int>(i + 1);
    const std::string date = "2024-05-01 10:00:" + std::string(sequence < 10 ? "0" : "") + std::to_string(sequence);
    const std::string expected =
        AsStored(EventText(date, WithoutIndex(RecordLine(0, "Error", date, sequence, cases[i].stored))));
    ASSERT_EQ(events[i].strings.size(), 1u);
    EXPECT_EQ(events[i].strings[0].size(), expected.size());
    EXPECT_TRUE(events[i].strings[0] == expected)
        << "stored: " << events[i].strings[0].substr(0, 200) << "\nexpected: " << expected.substr(0, 200);
  }

  // The second poll comes, one interval later, and the service is still running.
  ASSERT_TRUE(WaitUntil([&] { return inst_->CountInLog(PROC_END) >= 2; }, 120s, 200ms))
      << inst_->LogText().substr(0, 4000);
  const RunResult query = RunProgram({ProgramPath("zolt-sc").string(), "query", SERVICE_NAME}, 30s);
  EXPECT_EQ(query.exitCode, 0) << query.err;
  EXPECT_NE(query.out.find("RUNNING"), std::string::npos) << query.out;
  EXPECT_NE(query.out.find(std::to_string(pid)), std::string::npos) << query.out;
  EXPECT_EQ(QueryService().processId, running.processId);
  // No tight loop: at most one poll per interval since the start (and one spare).
  const auto elapsedSec = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  const int polls = inst_->CountInLog(PROC_START);
  EXPECT_LE(polls, elapsedSec / INTERVAL_SEC + 2) << polls << " polls in " << elapsedSec << " s";
  // Nothing was copied twice.
  EXPECT_EQ(RecordEvents().size(), cases.size());

  // The text form shows no raw control character; --json escapes C1 as \u009b.
  const RunResult text = RunProgram({ProgramPath("zolt-eventlog").string(), "query", "--source", SERVICE_NAME}, 60s);
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(FirstRawControl(text.out), "");
  EXPECT_NE(text.out.find("\\x1b[2J"), std::string::npos);
  EXPECT_NE(text.out.find("\\u009b"), std::string::npos);
  const RunResult json =
      RunProgram({ProgramPath("zolt-eventlog").string(), "query", "--json", "--source", SERVICE_NAME}, 60s);
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(FirstRawControl(json.out), "");
  EXPECT_NE(json.out.find("csi \\u009b2J done"), std::string::npos);
  EXPECT_NE(json.out.find("title \\u001b]0;x\\u0007 done"), std::string::npos);
  // The diagnostic log, which shows the records too, holds no raw control either.
  EXPECT_EQ(FirstRawControl(inst_->LogText()), "");
}

// An exit prompt full of expression syntax is cut as plain text: as an
// expression, ".*> " would eat up to the last "> " of a record, "(x+x+)+y"
// would backtrack for ages on a run of x and match nothing, "(" would not compile.
struct PromptCase {
  std::string name;
  std::string prompt;
};

class HostilePrompt : public ServiceTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(HostilePrompt, RecordsAreCutAtTheLiteralPromptAndCopied) {
  const std::string prompt = GetParam().prompt;
  SimOptions options;
  options.extraArgs = {"--prompt", prompt};
  ControllerSim& sim = StartController(options);
  const std::string xs(40, 'x');
  const std::vector<std::string> messages = {
      "first > has > arrows " + xs,
      "second " + prompt + " inside " + xs + "z",
  };
  // Every line starts with the prompt, as a controller's echo would.
  std::string table = prompt + TABLE_TITLE + "\n";
  table += prompt + RecordLine(1, "Warning", "2024-05-01 10:00:02", 2, messages[1]) + "\n";
  table += prompt + RecordLine(2, "Error", "2024-05-01 10:00:01", 1, messages[0]) + "\n";
  WriteFile(sim.TableFile(), table);
  ASSERT_NO_FATAL_FAILURE(StartService());

  std::vector<Event> events;
  WaitUntil(
      [&] {
        events = RecordEvents();
        return events.size() >= 2;
      },
      60s, 250ms);
  ASSERT_EQ(events.size(), 2u) << inst_->LogText();
  EXPECT_EQ(
      events[0].strings.at(0),
      EventText("2024-05-01 10:00:01", WithoutIndex(RecordLine(2, "Error", "2024-05-01 10:00:01", 1, messages[0]))));
  EXPECT_EQ(
      events[1].strings.at(0),
      EventText("2024-05-01 10:00:02", WithoutIndex(RecordLine(1, "Warning", "2024-05-01 10:00:02", 2, messages[1]))));
  ASSERT_TRUE(WaitUntil([&] { return inst_->CountInLog(PROC_END) >= 1; }, 60s, 200ms)) << inst_->LogText();
  EXPECT_TRUE(EventsWithId(QueryEvents(), EV_COMMAND_ERROR).empty()) << inst_->LogText();
  EXPECT_GE(sim.CountInRecord("exit"), 1) << sim.Record();
}

INSTANTIATE_TEST_SUITE_P(Prompts, HostilePrompt,
                         ::testing::Values(PromptCase{"GreedyAny", ".*> "}, PromptCase{"Backtracking", "(x+x+)+y"},
                                           PromptCase{"UnbalancedParen", "("}),
                         [](const ::testing::TestParamInfo<PromptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e

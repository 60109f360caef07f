// The service with filters that backtrack: a stop during a poll spent in such
// a filter ends within seconds, and the records a filter cannot judge are
// copied, with one warning event.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

constexpr std::uint32_t EV_RECORD_ERROR = 0xC000012Cu;
constexpr std::uint32_t EV_FILTER_LIMIT = 0x80000AF0u;
constexpr std::uint32_t SERVICE_STOPPED_STATE = 1;

class FilterE2E : public ServiceTest {
 protected:
  void UseWhiteFilter(const std::string& filter) {
    inst_->WriteCommandYml("- command: readlog -a\n  white_filters:\n    - \"" + filter +
                           "\"\n  options:\n    severity: \"E,W,I\"\n");
  }
  // count records whose message is a run of "a" that ends before the line
  // does: every start in the run tries every way of splitting it.
  void WriteBacktrackingTable(int count, std::size_t run) {
    std::vector<std::string> records;
    for (int i = count; i >= 1; --i) {
      records.push_back(RecordLine(i, "E", "01/02/2026 10:00:00", i, std::string(run, 'a') + "!"));
    }
    sim_->WriteTable(records);
  }
};

// Each record costs the filter some milliseconds within its limits (it gets
// its answer: no match), so the poll of 6000 records would take a long
// time; the stop is checked between records and does not wait for it.
TEST_F(FilterE2E, AStopDuringASlowFilterEndsWithinSeconds) {
  StartController();
  UseWhiteFilter("(a|a){1,13}$");
  WriteBacktrackingTable(6000, 100);
  ASSERT_NO_FATAL_FAILURE(StartService());
  // The stand-in has sent the whole table (its second exit status, after
  // "exit"'s): the poll is in the filters now.
  ASSERT_TRUE(WaitUntil([&] { return sim_->CountInRecord("exit-status 0") >= 2; }, 60s)) << sim_->Record();

  const auto asked = Clock::now();
  const RunResult stop = ScStop(60s);
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED_STATE, 1s)) << stop.out << stop.err;
  EXPECT_LT(Clock::now() - asked, 10s) << "the stop waited for the filters";
  EXPECT_TRUE(WaitForHostExit(30s));

  // Nothing of the table was used: no record event, no last record, and the
  // log says the poll was cut short.
  EXPECT_TRUE(EventsWithId(QueryEvents(), EV_RECORD_ERROR).empty());
  EXPECT_EQ(ReadFile(inst_->StateFile()).find("lastrecord"), std::string::npos);
  EXPECT_EQ(inst_->CountInLog("the service is stopping, readlog -a was cut short"), 1) << inst_->LogText();
}

// A record the filter cannot judge within its limits is copied, not dropped,
// and the fault is one event for the poll, however many records it hit.
TEST_F(FilterE2E, RecordsAFilterCannotJudgeAreCopiedAndSaidOnce) {
  StartController();
  UseWhiteFilter("(a|a){1,19}$");
  sim_->WriteTable({RecordLine(4, "E", "01/02/2026 10:00:03", 4, std::string(60, 'a') + "!"),
                    RecordLine(3, "E", "01/02/2026 10:00:02", 3, "fan 2 failed"),
                    RecordLine(2, "E", "01/02/2026 10:00:01", 2, std::string(60, 'a') + "!"),
                    RecordLine(1, "E", "01/02/2026 10:00:00", 1, std::string(60, 'a') + "!")});
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitForPollAfterLastStart()) << inst_->LogText();

  const auto events = QueryEvents();
  const auto records = EventsWithId(events, EV_RECORD_ERROR);
  ASSERT_EQ(records.size(), 3u) << inst_->LogText();
  for (const auto& e : records) EXPECT_NE(e.strings.at(0).find(std::string(60, 'a') + "!"), std::string::npos);
  const auto faults = EventsWithId(events, EV_FILTER_LIMIT);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].strings, (std::vector<std::string>{"readlog -a", "white_filters", "(a|a){1,19}$", "3"}));
  EXPECT_NE(faults[0].message.find("could not judge 3 lines"), std::string::npos) << faults[0].message;
  // The poll went on to its end: the state file has the newest record.
  EXPECT_NE(ReadFile(inst_->StateFile()).find(std::string(60, 'a') + "!"), std::string::npos);
  StopService();
}

}  // namespace
}  // namespace e2e

// The faults of a filter are said once per run of them: an event and a
// warning when the run begins, one line with the count for each later run of
// the command that failed again, an information line when a poll judged
// every line again.
#include "worker/filter_faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/command.h"
#include "messages/ids.h"
#include "tests/controller/fixture.h"

namespace {

class FilterFaults : public ControllerFixture {
 protected:
  // One poll: the command judges the lines, the runs hear of it.
  void Poll(const std::vector<std::string>& lines) {
    zolt2::CCommand command("show", {"(a|a){1,19}$", "x"}, {"(x+x+)+y", "De+bug"}, {}, "");
    std::string output;
    for (const auto& line : lines) output += line + "\n";
    command.ProcessOutput(output);
    runs_.Note(command);
    runs_.EndPoll();
  }

  static std::size_t FaultEvents() {
    std::size_t n = 0;
    for (const auto& e : Events()) n += e.eventId == MSG_FILTER_LIMIT ? 1 : 0;
    return n;
  }

  worker::CFilterFaultRuns runs_;
};

const std::string HARD_WHITE = "E," + std::string(60, 'a') + "!";
const std::string HARD_BLACK = std::string(64, 'x') + "zy";
const std::string EASY = "E,fan 1 failed";

TEST_F(FilterFaults, SaidOncePerRunOfFailures) {
#ifdef _WIN32
  GTEST_SKIP() << "reads the event log back";
#endif
  // The first poll: two lines the first white filter cannot judge, one the
  // black filter cannot (it passed the second white filter): one event each,
  // which counts the lines.
  Poll({HARD_WHITE, EASY, HARD_WHITE, HARD_BLACK});
  auto events = Events();
  ASSERT_EQ(FaultEvents(), 2u);
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"show", "white_filters", "(a|a){1,19}$", "2"}));
  EXPECT_EQ(events[1].strings, (std::vector<std::string>{"show", "black_filters", "(x+x+)+y", "1"}));
  EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
  std::string log = Log();
  EXPECT_EQ(Count(log,
                  "[warning] The filter (a|a){1,19}$ of white_filters of the show command could not judge 2 "
                  "lines"),
            1u)
      << log;
  EXPECT_TRUE(runs_.Open("show", true, "(a|a){1,19}$"));

  // Failing again: no event, one line with the count. A poll in which the
  // filter judges nothing (no lines) does not end the run either.
  Poll({HARD_WHITE, HARD_WHITE});
  Poll({});
  EXPECT_TRUE(runs_.Open("show", true, "(a|a){1,19}$"));
  EXPECT_EQ(FaultEvents(), 2u);
  log = Log();
  EXPECT_EQ(Count(log,
                  "the white_filters filter \"(a|a){1,19}$\" again could not judge 2 lines within the matching "
                  "limits (4 since it was reported); they were kept"),
            1u)
      << log;
  // The black filter judged every line it was given: its run ended.
  EXPECT_EQ(Count(log, "the black_filters filter \"(x+x+)+y\" judged every line of a poll again (1 lines in all"), 1u)
      << log;
  EXPECT_FALSE(runs_.Open("show", false, "(x+x+)+y"));

  // A poll that judges every line ends the white filter's run; the next
  // fault begins a new one, with its own event.
  Poll({EASY});
  EXPECT_FALSE(runs_.Open("show", true, "(a|a){1,19}$"));
  EXPECT_EQ(Count(Log(), "the white_filters filter \"(a|a){1,19}$\" judged every line of a poll again (4 lines"), 1u);
  Poll({HARD_WHITE});
  EXPECT_EQ(FaultEvents(), 3u);
  EXPECT_EQ(Events().back().strings.at(3), "1");
}

}  // namespace

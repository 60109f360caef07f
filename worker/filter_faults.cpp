// The runs of filter faults and what is said of them.
#include "worker/filter_faults.h"

#include <fmt/format.h>

#include <vector>

#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"

namespace worker {

namespace {

const char* ListKey(bool white) { return white ? "white_filters" : "black_filters"; }

}  // namespace

// The NUL bytes keep the three parts apart, so that no two combinations run together into one key:
// command "a" with black filter "b" gives a, NUL, b, NUL, b. They are appended as characters
// because an appended "\0" literal would add nothing.
std::string CFilterFaultRuns::Key(const std::string& command, bool white, const std::string& filter) {
  std::string key = command;
  key += '\0';
  key += white ? 'w' : 'b';
  key += '\0';
  key += filter;
  return key;
}

bool CFilterFaultRuns::Open(const std::string& command, bool white, const std::string& filter) const {
  return runs_.count(Key(command, white, filter)) != 0;
}

void CFilterFaultRuns::Note(const ssh::CCommand& command) {
  const std::string text = command.GetCommand();
  for (const bool white : {true, false}) {
    const auto& tallies = command.GetFilterTallies(white);
    const auto& filters = command.GetFilterTexts(white);
    // Tallies and texts are paired by index, and the shorter list ends the loop.
    for (std::size_t i = 0; i < tallies.size() && i < filters.size(); ++i) {
      const ssh::CFilterTally& tally = tallies[i];
      const std::string key = Key(text, white, filters[i]);
      auto found = runs_.find(key);
      if (tally.failed == 0) {
        // A filter that was given no lines has proved nothing, so only a tally with judged lines
        // lets EndPoll close the run.
        if (found != runs_.end() && tally.judged > 0) found->second.judgedThisPoll = true;
        continue;
      }
      if (found != runs_.end()) {
        // The run goes on: one line with the count, no event.
        Run& run = found->second;
        // Added before the line is made, so that its total includes this time: a run opened with 3
        // and now failing on 2 more says 2 and 5.
        run.failed += tally.failed;
        run.failedThisPoll = true;
        LogWarn(
            fmt::format("command:{} - the {} filter \"{}\" again could not judge {} lines within the matching "
                        "limits ({} since it was reported); they were kept",
                        text, ListKey(white), Utf8ToAnsi(filters[i]), tally.failed, run.failed));
        continue;
      }
      // The run starts as failed in this poll, which keeps EndPoll from closing it at once.
      runs_[key] = Run{text, white, filters[i], tally.failed, true, false};
      const std::vector<WString> strings = {ToWide(text), ToWide(ListKey(white)), Utf8ToWide(filters[i]),
                                            ToWide(std::to_string(tally.failed))};
      ReportEventStrings(EVENTLOG_WARNING_TYPE, MSG_FILTER_LIMIT, strings);
      LogWarn(ToNarrow(FormatEventMessageWv(MSG_FILTER_LIMIT, strings)));
    }
  }
}

void CFilterFaultRuns::EndPoll() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    Run& run = it->second;
    // One failure in the poll outweighs any clean tally under the same key. When the command did
    // not run, both flags are false and the run stays open.
    if (!run.failedThisPoll && run.judgedThisPoll) {
      LogInfo(
          fmt::format("command:{} - the {} filter \"{}\" judged every line of a poll again ({} lines in all "
                      "could not be judged)",
                      run.command, ListKey(run.white), Utf8ToAnsi(run.filter), run.failed));
      it = runs_.erase(it);
      continue;
    }
    run.failedThisPoll = false;
    run.judgedThisPoll = false;
    ++it;
  }
}

}  // namespace worker

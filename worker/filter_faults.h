// The faults of the filters (a line a filter could not judge within the
// engine's limits, kept as if it passed): said once per run of them, with an
// event and a warning, then one line with the count for each later run of
// the command in which the filter failed again, and an information line when
// a poll's lines are all judged again.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ssh/command.h"

namespace worker {

class CFilterFaultRuns {
 public:
  // After a command ran: its filters' tallies (ssh::CCommand::GetFilterTallies).
  void Note(const ssh::CCommand& command);
  // At the end of a poll: the run of a filter that judged lines in it and
  // failed on none ends.
  void EndPoll();

  // Whether a run of faults of the filter is open.
  bool Open(const std::string& command, bool white, const std::string& filter) const;

 private:
  struct Run {
    std::string command;
    bool white = true;
    std::string filter;
    std::uint64_t failed = 0;  // lines not judged since the run began
    bool failedThisPoll = false;
    bool judgedThisPoll = false;
  };
  static std::string Key(const std::string& command, bool white, const std::string& filter);

  std::map<std::string, Run> runs_;
};

}  // namespace worker

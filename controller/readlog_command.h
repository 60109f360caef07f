// The read-log command ("readlog -a"): reads the controller's event table,
// checks its title, and picks the records that are new since the last poll and
// pass the configured severities and filters; they are written as events. The
// newest record is kept as the state "lastrecord".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/command.h"

namespace zolt2 {

class CReadLogCommand : public CCommand {
 public:
  static constexpr const char* DEFAULT_TITLE =
      "Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog";
  static constexpr const char* LAST_RECORD_KEY = "lastrecord";

  CReadLogCommand(std::string command, const std::vector<std::string>& whiteFilters,
                  const std::vector<std::string>& blackFilters, ssh::OptionMap options, std::string prompt);
  ~CReadLogCommand() override;

  // Takes "lastrecord" when the state has it.
  void SetPersistentData(const PersistentData& state) override;
  // Always {"lastrecord": last record}, also when that is empty.
  PersistentData GetPersistentData() override;
  // The kept record lines as read, each followed by "\n"; writes their events
  // and moves the last record forward.
  std::string ProcessOutput(const std::string& output) override;

  const std::string& GetTitle() const { return title_; }
  const std::string& GetLastRecord() const { return lastRecord_; }
  const std::vector<std::string>& GetSeverities() const { return severities_; }

  // What the last ProcessOutput saw, for the service's health figures: the new
  // records and the kept ones by the first letter of their severity (0 E,
  // 1 W, 2 I, 3 anything else), and whether the title did not match.
  struct CTally {
    std::uint64_t read[4] = {};
    std::uint64_t kept[4] = {};
    bool titleMismatch = false;
  };
  const CTally& GetTally() const { return tally_; }

 private:
  void ReportTitleMismatch(const std::string& line) const;

  std::string title_;
  std::string lastRecord_;
  std::vector<std::string> severities_;
  CTally tally_;
};

}  // namespace zolt2

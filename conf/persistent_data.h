// The persistent per-command state: what a command hands over from one poll to
// the next (the read-log command's "lastrecord"), kept in memory as the state
// map and on disk as the state file PersistentData/command.yml.
#pragma once

#include <map>
#include <string>

#include "conf/base_conf.h"
#include "conf/manager_template.h"
#include "platform/core/types.h"

namespace conf::Command {

// The state of one command.
struct CPersistentData {
  OptionMap options;

  bool operator==(const CPersistentData&) const = default;
};

// Command text (narrow, as in command.yml) -> its state.
using PersistentDataMap = std::map<std::string, CPersistentData>;

class CCPersistentDataManager : public CManagerTemplate<PersistentDataMap> {
 public:
  using CManagerTemplate<PersistentDataMap>::Load;

  // A missing state file is logged at warning level and counts as success,
  // with out unchanged; otherwise the template's pipeline.
  bool Load(const std::string& path, PersistentDataMap& out) override;
  bool Parse(const YAML::Node& root, PersistentDataMap& map) override;
  bool CheckKeys(const YAML::Node&) override { return true; }
  bool Validate(PersistentDataMap&) override { return true; }
  // To the diagnostic log at error level.
  void ReportError(const std::string& text) override;
};

// Sets the command's entry to a copy of the state (added when absent).
void SetCommandState(PersistentDataMap& map, const std::string& command, const CPersistentData& state);

// The state file's contents (narrow): a block mapping of command -> "options"
// -> state keys in order; "{}" for an empty map; no line end at the end.
std::string ToYamlText(const PersistentDataMap& map);

// Writes the state file (GetPersistentDataPath, or the path given). The file is
// replaced as a whole, so a crash or a full disk leaves the previous file. A
// failure is logged (message 117) and the result is false; the map stays as
// it is for the next try.
bool WriteStateFile(const PersistentDataMap& map);
bool WriteStateFile(const PersistentDataMap& map, const WString& path);
// The same, with the Windows error of a failure in error (0 on success).
bool WriteStateFile(const PersistentDataMap& map, const WString& path, DWORD& error);

// Whether the file at path holds exactly what WriteStateFile would write for
// the map (false also when it cannot be read).
bool StateFileHolds(const PersistentDataMap& map, const WString& path);

// Removes the temporary files that a replace of the state file at that path
// left when the process ended in the middle of it (".command.yml.tmpNNN" beside
// it). Returns how many were removed.
std::size_t RemoveStaleTemporaryFiles(const WString& path);

// Renames a state file that could not be read to "command.yml.damaged-
// YYYYMMDDTHHMMSSZ" (UTC; "-2", "-3" ... appended when that name is taken)
// beside it, so that what was in it is kept for a look while a new one takes
// its place. True with the new path in `aside`; false with why in `error`.
bool SetStateFileAside(const WString& path, WString& aside, std::string& error);

}  // namespace conf::Command

// The key of each command.yml entry in the state file and in its record
// events. A key goes by what identifies the entry, never by its position, so
// that inserting, removing or reordering entries moves no entry's last record
// to another: the command text and "#" with the entry's `id` option when it
// has one, otherwise with a digest of its filters and options. The service
// and zolt-check's dry run both look a command's state up under these keys.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "conf/command_conf.h"
#include "conf/persistent_data.h"

namespace zolt2 {

// The option that names an entry: its key stays when its filters change.
inline constexpr const char* ENTRY_ID_OPTION = "id";

std::vector<std::string> StateKeysOf(const std::vector<conf::Command::CConf>& commands);

// The keys of earlier versions, by position: the command text, "#N" appended
// for the N-th entry of the same text (N >= 2).
std::vector<std::string> PositionalStateKeysOf(const std::vector<conf::Command::CConf>& commands);

// Gives each entry without state under its key the state it had under an
// earlier key, which is then removed (so that no other entry takes it later):
// - a state file that holds no key of today's form is one of an earlier
//   version: each entry takes its positional key's state (the configuration
//   is taken to be the one that file was written for);
// - otherwise, when exactly one entry of a command text has no state and the
//   file holds exactly one key of that text that no entry has, that one is
//   the entry's from before its filters or options changed.
// Returns, for each entry, the earlier key whose state it took ("" for none),
// under which its record events were written until now.
std::vector<std::string> MigrateStateKeys(const std::vector<conf::Command::CConf>& commands,
                                          conf::Command::PersistentDataMap& state);

}  // namespace zolt2

// The key of each command.yml entry in the state file and in its record
// events. A key goes by what identifies the entry, never by its position, so
// that inserting, removing or reordering entries moves no entry's last record
// to another. The only entry of a command text that has no `id` option is
// keyed by the command text alone, as earlier versions (and scripts that read
// the state file) know it; otherwise the key is the command text and "#" with
// the entry's `id` when it has one, else with a digest of its filters and
// options. Under a plain key the state also holds ENTRY_DIGEST_MEMBER, so that
// when entries are added the one it belonged to keeps it. The service and
// zolt-check's dry run both look a command's state up under these keys.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "conf/command_conf.h"
#include "conf/persistent_data.h"

namespace zolt2 {

// The option that names an entry: its key stays when its filters change.
inline constexpr const char* ENTRY_ID_OPTION = "id";
// The member beside `lastrecord` under a plain key: the digest of the entry.
inline constexpr const char* ENTRY_DIGEST_MEMBER = "entrydigest";

std::vector<std::string> StateKeysOf(const std::vector<conf::Command::CConf>& commands);

// The keys of earlier versions, by position: the command text, "#N" appended
// for the N-th entry of the same text (N >= 2).
std::vector<std::string> PositionalStateKeysOf(const std::vector<conf::Command::CConf>& commands);

// Gives each entry without state under its key the state it had under an
// earlier key, which is then removed (so that no other entry takes it later):
// - its own state under its other form: the plain key whose digest member
//   names the entry when it is no longer the only one of its text, its
//   "#digest" key when it has become the only one;
// - a state file that holds no key of today's form (nor a plain key with a
//   digest member) is one of an earlier
//   version: each entry takes its positional key's state (the configuration
//   is taken to be the one that file was written for);
// - otherwise, when exactly one entry of a command text has no state and the
//   file holds exactly one key of that text that no entry has, that one is
//   the entry's from before its filters or options changed.
// Returns, for each entry, the earlier key whose state it took ("" for none),
// under which its record events were written until now.
std::vector<std::string> MigrateStateKeys(const std::vector<conf::Command::CConf>& commands,
                                          conf::Command::PersistentDataMap& state);

// Under a plain key, puts the entry's digest beside its state (for
// MigrateStateKeys); removes it under any other key.
void MarkStateEntry(const conf::Command::CConf& entry, const std::string& key, conf::Command::PersistentDataMap& state);

}  // namespace zolt2

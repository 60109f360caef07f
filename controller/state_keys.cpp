/*
 * Derives a state key for each configured entry and moves state saved under an older key to the
 * current one. The key vectors run parallel to the commands, so index i means the same entry
 * throughout. Migration changes the state map in place and goes from the surest match to the
 * weakest: a matching digest, then the position, then a single leftover key. The digest written
 * beside a plain key is what lets a later run make the first kind of match.
 */
#include "controller/state_keys.h"

#include <fmt/format.h>

#include <set>

#include "controller/record_digest.h"

namespace zolt2 {

namespace {

// Each part with its length in front: no two entries share a text.
void AppendPart(std::string& out, const std::string& part) {
  // "ab" then "c" gives "2:ab1:c", while "a" then "bc" gives "1:a2:bc".
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

std::string EntryDigest(const conf::Command::CConf& entry) {
  std::string text;
  AppendPart(text, entry.command);
  // The letters keep the lists apart: "abc" as a white filter gives "w3:abcbo", as a black one
  // "wb3:abco", so moving a filter changes the digest.
  text += "w";
  for (const auto& f : entry.white_filters) AppendPart(text, f);
  text += "b";
  for (const auto& f : entry.black_filters) AppendPart(text, f);
  text += "o";
  for (const auto& [key, value] : entry.options) {
    if (key == ENTRY_ID_OPTION) continue;
    AppendPart(text, key);
    AppendPart(text, value);
  }
  // The length of 16 matters: IsPositional takes a shorter all-digit suffix for a position.
  return DigestHex(DigestOf(text)).substr(0, 16);
}

bool IsKeyOf(const std::string& key, const std::string& command) {
  // The "#" test keeps a longer command that merely begins with this text from matching.
  return key == command || (key.size() > command.size() && key.starts_with(command) && key[command.size()] == '#');
}

// A key of today's form: "#" and an id or a digest of 16 hexadecimal digits,
// where the positional keys have "#" and a number.
bool IsPositional(const std::string& key, const std::string& command) {
  if (key == command) return true;
  // Needs a key that IsKeyOf accepted; for a shorter one substr would throw.
  const std::string rest = key.substr(command.size() + 1);
  return !rest.empty() && rest.size() < 16 && rest.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::vector<std::string> StateKeysOf(const std::vector<conf::Command::CConf>& commands) {
  std::map<std::string, int> entriesOf;
  for (const auto& entry : commands) ++entriesOf[entry.command];
  std::vector<std::string> keys;
  keys.reserve(commands.size());
  for (const auto& entry : commands) {
    const auto id = entry.options.find(ENTRY_ID_OPTION);
    // Entries with an id count too: of two entries with one text, the one without an id gets a
    // digest key even if the other has an id.
    if (id == entry.options.end() && entriesOf[entry.command] == 1) {
      keys.push_back(entry.command);
    } else {
      keys.push_back(fmt::format("{}#{}", entry.command, id != entry.options.end() ? id->second : EntryDigest(entry)));
    }
  }
  return keys;
}

void MarkStateEntry(const conf::Command::CConf& entry, const std::string& key,
                    conf::Command::PersistentDataMap& state) {
  const auto found = state.find(key);
  if (found == state.end()) return;
  if (key == entry.command) {
    found->second.options[ENTRY_DIGEST_MEMBER] = EntryDigest(entry);
  } else {
    found->second.options.erase(ENTRY_DIGEST_MEMBER);
  }
}

std::vector<std::string> PositionalStateKeysOf(const std::vector<conf::Command::CConf>& commands) {
  std::vector<std::string> keys;
  std::map<std::string, int> seen;
  keys.reserve(commands.size());
  for (const auto& entry : commands) {
    const int n = ++seen[entry.command];
    keys.push_back(n == 1 ? entry.command : fmt::format("{}#{}", entry.command, n));
  }
  return keys;
}

std::vector<std::string> MigrateStateKeys(const std::vector<conf::Command::CConf>& commands,
                                          conf::Command::PersistentDataMap& state) {
  const std::vector<std::string> keys = StateKeysOf(commands);
  const std::set<std::string> current(keys.begin(), keys.end());
  std::vector<std::string> from(commands.size());
  // Callers make sure that old is in the state and differs from keys[i]; otherwise the erase would
  // remove what was just stored.
  auto take = [&](std::size_t i, const std::string& old) {
    auto found = state.find(old);
    state[keys[i]] = found->second;
    state.erase(old);
    MarkStateEntry(commands[i], keys[i], state);
    from[i] = old;
  };
  // An entry's own state under the other form of its key: it was the only
  // entry of its text and is no longer, or has become the only one.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& entry = commands[i];
    if (state.count(keys[i]) != 0 || entry.options.count(ENTRY_ID_OPTION) != 0) continue;
    const std::string digest = EntryDigest(entry);
    if (keys[i] == entry.command) {
      const std::string digestKey = fmt::format("{}#{}", entry.command, digest);
      if (state.count(digestKey) != 0) take(i, digestKey);
      continue;
    }
    const auto plain = state.find(entry.command);
    if (plain == state.end() || current.count(entry.command) != 0) continue;
    const auto member = plain->second.options.find(ENTRY_DIGEST_MEMBER);
    if (member != plain->second.options.end() && member->second == digest) take(i, entry.command);
  }
  // A plain key with a digest member was written by this version.
  bool earlierVersion = true;
  // Any move made above leaves a digest key or a marked plain key, so it rules out the positional
  // pass.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    for (const auto& [key, data] : state) {
      if (!IsKeyOf(key, commands[i].command)) continue;
      if (!IsPositional(key, commands[i].command) || data.options.count(ENTRY_DIGEST_MEMBER) != 0) {
        earlierVersion = false;
      }
    }
  }
  if (earlierVersion) {
    const std::vector<std::string> positional = PositionalStateKeysOf(commands);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      // A positional key that is also a current key stays with the entry that owns it now.
      if (state.count(keys[i]) == 0 && current.count(positional[i]) == 0 && state.count(positional[i]) != 0) {
        take(i, positional[i]);
      }
    }
    return from;
  }
  std::map<std::string, std::vector<std::size_t>> without;  // command text -> entries without state
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (state.count(keys[i]) == 0) without[commands[i].command].push_back(i);
  }
  for (const auto& [command, entries] : without) {
    // With two entries lacking state, or two leftover keys, the pairing would be a guess, so
    // nothing moves.
    if (entries.size() != 1) continue;
    // Keys are copied out first because take changes the map being walked.
    std::vector<std::string> orphans;
    for (const auto& [key, data] : state) {
      if (IsKeyOf(key, command) && current.count(key) == 0) orphans.push_back(key);
    }
    if (orphans.size() == 1) take(entries.front(), orphans.front());
  }
  return from;
}

}  // namespace zolt2

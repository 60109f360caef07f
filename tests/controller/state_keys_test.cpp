// The state keys of command.yml's entries: what identifies an entry, not its
// place; and the state kept under earlier keys taken over once.
#include "controller/state_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using conf::Command::CConf;
using conf::Command::PersistentDataMap;

// Checks how StateKeysOf names the state of command entries and how MigrateStateKeys moves state
// kept under earlier keys. The entries all come from Entry and share the command "readlog -a", so
// their keys can differ only through severity, id and filters. The first test pins down which of
// these differences change a key. The second runs a table of migrations: each case compares the
// reported source keys and the resulting map, then repeats the call on the same map.
CConf Entry(const std::string& severity, const std::string& id = "", std::vector<std::string> white = {},
            std::vector<std::string> black = {}) {
  CConf c;
  c.command = "readlog -a";
  c.options["severity"] = severity;
  if (!id.empty()) c.options[zolt2::ENTRY_ID_OPTION] = id;
  c.white_filters = std::move(white);
  c.black_filters = std::move(black);
  return c;
}

TEST(StateKeys, GoByTheEntryNotItsPlace) {
  const CConf e = Entry("E"), w = Entry("W"), fans = Entry("E", "fans", {"FAN"});
  const auto keys = zolt2::StateKeysOf({e, w});
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_TRUE(keys[0].starts_with("readlog -a#")) << keys[0];
  // The keys move with their entries: {w, e} gives the same two keys swapped, and w keeps keys[1]
  // whether it stands third or alone.
  EXPECT_EQ(zolt2::StateKeysOf({w, e}), (std::vector<std::string>{keys[1], keys[0]}));
  EXPECT_EQ(zolt2::StateKeysOf({Entry("I"), e, w})[2], keys[1]);
  EXPECT_EQ(zolt2::StateKeysOf({w})[0], keys[1]);
  // A filter or option changed: another entry, unless it has an id.
  EXPECT_NE(zolt2::StateKeysOf({Entry("E", "", {"x"})})[0], keys[0]);
  // With an id the key is the command, "#" and the id, so neither the FAN filter nor the change
  // from E to E,W shows in it.
  EXPECT_EQ(zolt2::StateKeysOf({fans})[0], "readlog -a#fans");
  EXPECT_EQ(zolt2::StateKeysOf({Entry("E,W", "fans")})[0], "readlog -a#fans");
  // The parts cannot run into each other.
  EXPECT_NE(zolt2::StateKeysOf({Entry("E", "", {"ab", "c"})})[0], zolt2::StateKeysOf({Entry("E", "", {"a", "bc"})})[0]);
  // A filter moved from the white list to the black one turns the entry around.
  const auto moved = zolt2::StateKeysOf({Entry("E", "", {"FAN"}), Entry("E", "", {}, {"FAN"})});
  EXPECT_NE(moved[0], moved[1]);
  // Positional keys leave the first entry bare and number the later ones from 2. The first
  // migration case starts from such keys.
  EXPECT_EQ(zolt2::PositionalStateKeysOf({e, w, Entry("I")}),
            (std::vector<std::string>{"readlog -a", "readlog -a#2", "readlog -a#3"}));
}

TEST(StateKeys, StateUnderEarlierKeysIsTakenOverOnce) {
  const CConf e = Entry("E"), w = Entry("W"), i = Entry("I");
  const auto keysEW = zolt2::StateKeysOf({e, w});
  // Each key gets its own lastrecord value, so a moved value shows which earlier key it came from.
  auto stateOf = [](std::initializer_list<std::pair<std::string, std::string>> entries) {
    PersistentDataMap state;
    for (const auto& [key, last] : entries) state[key].options["lastrecord"] = last;
    return state;
  };
  struct Case {
    const char* name;
    std::vector<CConf> commands;
    PersistentDataMap state, expected;
    // One item per command, in the same order: the earlier key whose state was taken over, or an
    // empty string if none was.
    std::vector<std::string> from;
  };
  const std::string eKey = keysEW[0], wKey = keysEW[1], iKey = zolt2::StateKeysOf({i})[0];
  const std::string changedKey = zolt2::StateKeysOf({Entry("E", "", {"x"})})[0];
  // State moves to a changed entry only when the match is unambiguous. In "one entry's filters
  // changed", w still finds its own key, which leaves one entry without state and one key without
  // an entry, so "1" moves from eKey to changedKey. With two on either side the map stays as it
  // was.
  const Case cases[] = {
      {"keys by position",
       {e, w},
       stateOf({{"readlog -a", "1"}, {"readlog -a#2", "2"}, {"other", "3"}}),
       stateOf({{eKey, "1"}, {wKey, "2"}, {"other", "3"}}),
       {"readlog -a", "readlog -a#2"}},
      {"today's keys", {e, w}, stateOf({{eKey, "1"}, {wKey, "2"}}), stateOf({{eKey, "1"}, {wKey, "2"}}), {"", ""}},
      {"an entry inserted",
       {i, e, w},
       stateOf({{eKey, "1"}, {wKey, "2"}}),
       stateOf({{eKey, "1"}, {wKey, "2"}}),
       {"", "", ""}},
      {"one entry's filters changed",
       {Entry("E", "", {"x"}), w},
       stateOf({{eKey, "1"}, {wKey, "2"}}),
       stateOf({{changedKey, "1"}, {wKey, "2"}}),
       {eKey, ""}},
      {"two entries new, one earlier key: neither takes it",
       {Entry("E", "", {"x"}), i},
       stateOf({{eKey, "1"}}),
       stateOf({{eKey, "1"}}),
       {"", ""}},
      // Which of the two is the new entry's own cannot be told.
      {"one entry new, two earlier keys: it takes neither",
       {Entry("E", "", {"x"}), i},
       stateOf({{eKey, "1"}, {wKey, "2"}, {iKey, "3"}}),
       stateOf({{eKey, "1"}, {wKey, "2"}, {iKey, "3"}}),
       {"", ""}},
      {"an id given to an entry",
       {Entry("E", "errors"), w},
       stateOf({{eKey, "1"}, {wKey, "2"}}),
       stateOf({{"readlog -a#errors", "1"}, {wKey, "2"}}),
       {eKey, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // MigrateStateKeys changes the map in place, and the cases are const, so each one works on a
    // copy.
    PersistentDataMap state = c.state;
    EXPECT_EQ(zolt2::MigrateStateKeys(c.commands, state), c.from);
    EXPECT_EQ(state, c.expected);
    // Once is enough: a second pass changes nothing.
    EXPECT_EQ(zolt2::MigrateStateKeys(c.commands, state), std::vector<std::string>(c.commands.size()));
    EXPECT_EQ(state, c.expected);
  }
}

}  // namespace

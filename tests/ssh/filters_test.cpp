// The white and black filter tests of a command: search semantics, empty
// lists, order, texts with NUL bytes, and invalid expressions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/client_exec.h"

namespace {

// Gives the tests the output a run would have left.
class TestCommand : public ssh::CClientExec {
 public:
  using ssh::CClientExec::CClientExec;
  void Give(std::string output) { SetOutput(std::move(output)); }
};

TEST(Filters, WhiteAndBlackListsSearchTheText) {
  struct Case {
    std::vector<std::string> white, black;
    const char* text;
    bool white_match, black_match;
  } cases[] = {
      {{}, {}, "anything", true, false},                                    // empty lists let everything through
      {{"abc"}, {"abc"}, "xxabcxx", true, true},                            // found anywhere in the text
      {{"abc"}, {"abc"}, "xxabxcx", false, false},                          //
      {{"^abc$"}, {"^abc$"}, "xabc", false, false},                         // anchors mean the whole text
      {{"nope", "E\\w+r"}, {"nope", "E\\w+r"}, "Error: disk", true, true},  // any one of the list
      {{"error"}, {"error"}, "Error", false, false},                        // case-sensitive
      {{"a.c"}, {}, "a\nc", false, false},                                  // '.' does not match a line feed
      {{"def"}, {"def"}, "abc", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ssh::CClientExec command("show", c.white, c.black, {});
    EXPECT_EQ(command.MatchWhiteFilters(c.text), c.white_match);
    EXPECT_EQ(command.MatchBlackFilters(c.text), c.black_match);
  }
}

// The filters see the whole text: what follows a NUL byte does not escape a
// black filter.
TEST(Filters, TextGoesOnPastZeroBytes) {
  const std::string text("abc\0def", 7);
  const ssh::CClientExec command("show", {"def"}, {"def"}, {});
  EXPECT_TRUE(command.MatchWhiteFilters(text));
  EXPECT_TRUE(command.MatchBlackFilters(text));
  TestCommand output("show", {"f$"}, {"c.d"}, {});
  output.Give(text);
  EXPECT_TRUE(output.MatchWhiteFiltersOutput());
  EXPECT_TRUE(output.MatchBlackFiltersOutput());
}

TEST(Filters, OutputVariantsTestTheCurrentOutput) {
  TestCommand command("show", {"kept"}, {"dropped"}, {});
  command.Give("a kept line");
  EXPECT_TRUE(command.MatchWhiteFiltersOutput());
  EXPECT_FALSE(command.MatchBlackFiltersOutput());
  command.Give("a dropped line");
  EXPECT_FALSE(command.MatchWhiteFiltersOutput());
  EXPECT_TRUE(command.MatchBlackFiltersOutput());
}

TEST(Filters, InvalidExpressionFailsConstruction) {
  EXPECT_THROW(ssh::CClientExec("show", {"ok", "("}, {}, {}), conf::CFilterRegexError);
  EXPECT_THROW(ssh::CClientExec("show", {}, {"[z-a]"}, {}), conf::CFilterRegexError);
}

TEST(Filters, ConstructionKeepsCommandAndOptionsAndStartsEmpty) {
  const ssh::CClientExec command("readlog -a", {}, {}, {{"severity", "E,W"}, {"title", "T"}});
  EXPECT_EQ(command.GetCommand(), "readlog -a");
  EXPECT_EQ(command.GetOutput(), "");
  EXPECT_EQ(command.GetExitStatus(), 0);
  EXPECT_EQ(command.GetOptions().at("severity"), "E,W");
  EXPECT_EQ(command.GetOptions().size(), 2u);
}

}  // namespace

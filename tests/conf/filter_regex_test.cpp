// The filter engine: the standard library's ECMAScript answers on texts where
// std::regex itself works, whole texts with NUL bytes, lines of any length,
// the match limit, and the messages of expressions that do not compile.
#include "conf/filter_regex.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using conf::CFilterRegex;
using Result = CFilterRegex::Result;

TEST(FilterRegex, AnswersAsStdRegexEcmaScript) {
  const std::vector<std::string> patterns = {
      // plain texts, alternatives, classes
      "Fan", "System|Power", "", "a|", "[ab]", "[^a]", "[a-c]+", "[]", "[^]", "\xE6\x97\xA5",
      // anchors: no multi-line mode, "$" only at the very end
      "^E", "x$", "^$", "^", "$", "^x$", "a$|^b",
      // "." matches neither LF nor CR
      "a.c", ".", "^.*$", "x.$",
      // escapes
      R"(\d+)", R"(\D)", R"(\w+\s\w)", R"(\W)", R"(\S)", R"(\bFan\b)", R"(\Ban)", R"(\.)", R"(a\|b)", R"(\x41)",
      R"(\u0041)", R"(\t)", R"([\b])", R"(\/)",
      // quantifiers, groups, back-references, lookahead
      "a{2}", "a{2,}", "a{1,2}b", "a*?b", "a+?", "(ab)+", "(?:ab)*c", R"((a)\1)", R"((a)|b\1)", R"((a)?b\1c)", "(?=a)",
      "(?!a)b", "a(?=b)", "(x)(y)?z", "(a|ab)(c|bcd)(d*)", "E.*Z", "(Power|Cooling),.*low"};
  const std::vector<std::string> texts = {"",
                                          "Fan",
                                          "a Fan1 ok",
                                          "E,System,ok",
                                          "Power supply",
                                          "x",
                                          "x\n",
                                          "x\r",
                                          "\nx",
                                          "a\nc",
                                          "a\rc",
                                          "abc",
                                          "aab",
                                          "ab\r\n",
                                          "b",
                                          "ba",
                                          "AB",
                                          "aa",
                                          "ababc",
                                          "abcd",
                                          "xz",
                                          "xyz",
                                          "a|b",
                                          "Sensor 3 high",
                                          "\t\b\x0A/",
                                          "\xE6\x97\xA5\xE6\x9C\xAC",
                                          "E...Z",
                                          "Power,Fan speed low",
                                          "no match here."};
  for (const auto& pattern : patterns) {
    std::regex reference(pattern, std::regex::ECMAScript);
    CFilterRegex engine(pattern);
    for (const auto& text : texts) {
      const bool expected = std::regex_search(text, reference);
      const Result got = engine.Search(text);
      EXPECT_EQ(got, expected ? Result::Match : Result::NoMatch) << "'" << pattern << "' in '" << text << "'";
    }
  }
}

// Every byte is searched, NUL bytes and what follows them included; an
// expression may hold a NUL byte too.
TEST(FilterRegex, SearchesTheWholeTextWithNulBytes) {
  const std::string text("abc\0def", 7);
  EXPECT_EQ(CFilterRegex("def").Search(text), Result::Match);
  EXPECT_EQ(CFilterRegex("c.d").Search(text), Result::Match);
  EXPECT_EQ(CFilterRegex("^abc$").Search(text), Result::NoMatch);
  EXPECT_EQ(CFilterRegex(std::string("c\0d", 3)).Search(text), Result::Match);
  EXPECT_EQ(CFilterRegex(R"(\0)").Search(text), Result::Match);
  EXPECT_EQ(CFilterRegex(R"(\0)").Search("abc"), Result::NoMatch);
  EXPECT_EQ(CFilterRegex("x").Search(std::string_view()), Result::NoMatch);
  EXPECT_EQ(CFilterRegex("").Search(std::string_view()), Result::Match);
}

// std::regex recurses per character and overflows the stack on such a line;
// this engine must answer (speed is measured in bench_controller_output).
TEST(FilterRegex, LongLineIsSearchedWithoutCrash) {
  std::string line = "E" + std::string(5 * 1024 * 1024, 'a');
  struct Case {
    const char* pattern;
    Result result;
  } cases[] = {
      {"E.*Z", Result::NoMatch},
      {".*> ", Result::NoMatch},
      {"a+$", Result::Match},
      {"^E[a]*$", Result::Match},
      // A group repeated per character needs room per repetition: the
      // engine gives up at its limit (the caller keeps the line).
      {"(a|b)*Z", Result::LimitExceeded},
      {"E(a)*$", Result::LimitExceeded},
  };
  for (const auto& c : cases) EXPECT_EQ(CFilterRegex(c.pattern).Search(line), c.result) << c.pattern;
  line += 'Z';
  EXPECT_EQ(CFilterRegex("E.*Z").Search(line), Result::Match);
  // Up to 10 KB even an expression that backtracks over the whole line at
  // every attempt gets its answer.
  const std::string record = "Cooling,Fan,Power,low" + std::string(10 * 1024, 'a');
  EXPECT_EQ(CFilterRegex("(Power|Cooling),.*low").Search(record), Result::Match);
  EXPECT_EQ(CFilterRegex("(Power|Cooling),.*lowx").Search(record), Result::NoMatch);
  EXPECT_EQ(CFilterRegex("^E[a]*Z$").Search(line), Result::Match);
}

// Catastrophic backtracking ends at the match limit with no answer instead
// of hanging; the next search of the same expression works again.
TEST(FilterRegex, CatastrophicBacktrackingStopsAtTheLimit) {
  CFilterRegex engine("(x+x+)+y");
  // A "y" must follow, or the engine sees at once that none can match.
  EXPECT_EQ(engine.Search(std::string(64, 'x') + "zy"), Result::LimitExceeded);
  EXPECT_EQ(engine.Search("xxxy"), Result::Match);
  EXPECT_EQ(engine.Search("zzz"), Result::NoMatch);
  EXPECT_EQ(CFilterRegex("(a*)*b").Search(std::string(5000, 'a') + "cb"), Result::LimitExceeded);
  // The limit holds for the line, not for each start position: 2000 pieces
  // that each stay below a per-start limit of ten million steps used to add
  // up to minutes; the line's budget is spent after a few of them.
  std::string pieces;
  for (int i = 0; i < 2000; ++i) pieces += std::string(20, 'x') + "z";
  EXPECT_EQ(engine.Search(pieces + "y"), Result::LimitExceeded);
}

TEST(FilterRegex, InvalidExpressionThrowsTheEnginesMessage) {
  struct Case {
    const char* pattern;
    const char* message;
    bool stdRejects = true;  // false: std::regex cannot be asked
  } cases[] = {
      {"(unclosed", "missing closing parenthesis at 9"},
      {"a[bc", "missing terminating ] for character class at 4"},
      {"[z-a]", "range out of order in character class at 3"},
      {"a)", "unmatched closing parenthesis at 1"},
      {"*a", "quantifier does not follow a repeatable item at 0"},
      {"a\\", "\\ at end of pattern at 2"},
      {"(a)\\2", "reference to non-existent subpattern at 4"},
      // std::regex's compiler overflows a signed integer on this one.
      {"\\44444444444444444444", "octal value is greater than \\377 in 8-bit non-UTF-8 mode at 4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    try {
      CFilterRegex engine(c.pattern);
      ADD_FAILURE() << "compiled";
    } catch (const conf::CFilterRegexError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // std::regex rejects them too: the settings check refuses what it refused.
    if (c.stdRejects) {
      EXPECT_THROW(std::regex(c.pattern, std::regex::ECMAScript), std::regex_error);
    }
  }
}

TEST(FilterRegex, MovedExpressionKeepsItsCode) {
  std::vector<CFilterRegex> list;
  for (int i = 0; i < 20; ++i) list.emplace_back("f" + std::to_string(i) + "$");
  EXPECT_EQ(list[7].GetExpression(), "f7$");
  EXPECT_EQ(list[7].Search("af7"), Result::Match);
  EXPECT_EQ(list[7].Search("af8"), Result::NoMatch);
  CFilterRegex moved = std::move(list[3]);
  EXPECT_EQ(moved.Search("f3"), Result::Match);
}

}  // namespace

// The filter engine: the standard library's ECMAScript answers on texts where
// std::regex itself works, also for what PCRE2 reads otherwise (escapes,
// quantifiers on quantifiers, POSIX brackets, counts), whole texts with NUL
// bytes, lines of any length, the match limit, and the messages of
// expressions that do not compile.
#include "conf/filter_regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using conf::CFilterRegex;
using Result = CFilterRegex::Result;
using namespace std::string_literals;

bool StdFinds(const std::string& pattern, const std::string& text) {
  return std::regex_search(text, std::regex(pattern, std::regex::ECMAScript));
}

Result Expected(bool found) { return found ? Result::Match : Result::NoMatch; }

const std::string NUL(1, '\0');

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

// What the standard library reads differently from PCRE2: each expression
// compiles, is found in the first text and not in the second, as std::regex
// says too; and on every text of the list it answers as std::regex.
TEST(FilterRegex, ExpressionsPcreReadsOtherwiseKeepTheirStandardMeaning) {
  struct Case {
    std::string pattern;
    std::string found;
    std::string notFound;
  };
  const std::vector<Case> cases = {
      // An escaped character that is no escape is itself.
      {R"(DOMAIN\john)", "DOMAINjohn", R"(DOMAIN\john)"},
      {R"(\q\j\l\m\y\i\k\g\o\p\P\C)", "qjlmyikgopPC", R"(\q)"},
      {R"([\k])", "k", R"(\)"},
      {R"(\a)", "a", "\a"},
      {R"(\e\E\Q\z\Z\A\G\K\R\X\N\h\H\V)", "eEQzZAGKRXNhHV", "\x1B"},
      {R"(\-\/\ \#)", "-/ #", "-"},
      // "\c" takes the next character as it is; "\0" is NUL, digits after it
      // are digits.
      {R"(\cJ)", "J", "\n"},
      {R"(\c*)", "*", "\n"},
      {R"(\012)", NUL + "12", "\n"},
      {R"(\0\00)", NUL + NUL + "0", NUL},
      // "\u" keeps the low byte of the code unit.
      {R"(\u0141\u00e9)", "A\xE9", "\xC5\x81\xC3\xA9"},
      {R"(\x41\x4a1)", "AJ1", "\x04"},
      // A quantifier on a quantifier repeats the quantified atom; "++" and "*+"
      // are not possessive.
      {"^a**$", "aaa", "ab"},
      {"a++a", "aa", "a"},
      {".*+x", "x", "y"},
      {"a?+b", "b", "a"},
      {"^a{2}{3}$", "aaaaaa", "aaaa"},
      {"^(?:ab)+?*$", "abab", "aba"},
      {"^a??{2}b$", "ab", "aaab"},
      // "[]" matches no character, "[^]" any, also line ends.
      {"^[]*$", "", "-"},
      {"[]?x", "x", "y"},
      {"a[]*", "a", "b"},
      {"a[]|b", "b", "a"},
      {"a[^]b", "a\nb", "ab"},
      // POSIX brackets: collating elements, equivalence classes (a letter in
      // either case), class names in any case.
      {"[[.a.]]", "a", "A"},
      {"[[.hyphen.][.NUL.]]", NUL, "h"},
      {"^[[.a.]-c]+$", "abc", "abcd"},
      {"[[=a=]]", "A", "b"},
      {"[[=A=][=space=]]", "a", "b"},
      {"^[[:ALPHA:][:d:]]+$", "ab1", "a-1"},
      {"[[:w:]]", "_", "-"},
      // A dash after a range or a class is a character; the standard library
      // compares bytes as signed characters.
      {"^[a-c-e]+$", "a-e", "d"},
      {"^[\\w-]+$", "a_-", "a+"},
      {"^[--/]+$", "-./", ","},
      {"[\\x80-a]", "\xFF", "b"},
      {"[\\x80-\\xff]", "\x80", "\x7F"},
      {"[a\\-z]", "-", "b"},
      {R"([\b])", "\b", "b"},
      // Counts and group numbers are kept in an int.
      {"^a{4294967297}$", "a", "aa"},
      {"^a{2147483648}$", "", "a"},
      {R"((a)\4294967297)", "aa", "a"},
      // Groups, lookahead, back-references as before.
      {R"(^(a|ab)(c|bcd)\2$)", "abcdbcd", "abcd"},
      {R"((?=(a+))a*b\1)", "aaaba", "aaab"},
      {R"(\bfan\B)", "fans", "fan"},
      // Every position is tried, also the LF of a CR LF.
      {R"(\B[^\r])", "\r\n", "\r"},
  };
  const std::vector<std::string> texts = {"",           "a",    "A",    "aa",     "ab",   "aab",      "abab",
                                          "b",          "-",    "_",    "x",      "\n",   "\r",       NUL,
                                          "\x80",       "\xFF", "k",    "J",      "\\q",  "ab1",      "a-e",
                                          "DOMAINjohn", "\\",   "a\nb", "aaaaaa", "fans", NUL + "12", "abcdbcd"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::optional<CFilterRegex> engine;
    ASSERT_NO_THROW(engine.emplace(c.pattern));
    EXPECT_EQ(engine->Search(c.found), Result::Match);
    EXPECT_EQ(engine->Search(c.notFound), Result::NoMatch);
    EXPECT_TRUE(StdFinds(c.pattern, c.found));
    EXPECT_FALSE(StdFinds(c.pattern, c.notFound));
    const std::regex reference(c.pattern, std::regex::ECMAScript);
    for (const auto& text : texts) {
      EXPECT_EQ(engine->Search(text), Expected(std::regex_search(text, reference))) << "in '" << text << "'";
    }
  }
}

// Every set of bytes the standard library builds (classes, brackets,
// collating names, escapes, ".") holds the same bytes here, in the "C" locale.
TEST(FilterRegex, CharacterSetsHoldTheSameBytesAsStdRegex) {
  std::vector<std::string> patterns = {".",     R"(\d)",   R"(\D)",    R"(\s)",     R"(\S)",        R"(\w)",
                                       R"(\W)", R"([\D])", R"([^\w])", R"([\S\d])", R"([^\W_])",    "[^]",
                                       "[]",    "[^a-z]",  R"(\b.)",   R"(.\B)",    "[\\x00-\\x7f]"};
  for (const char* name : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space",
                           "upper", "xdigit", "d", "w", "s", "Upper", "S", "W"}) {
    patterns.push_back("[[:"s + name + ":]]");
  }
  for (const char* name : {"NUL", "tab", "space", "hyphen", "backslash", "right-square-bracket", "tilde", "DEL", "a",
                           "Z", "zero", "commercial-at", "left-curly-bracket", "IS1"}) {
    patterns.push_back("[[."s + name + ".]]");
    patterns.push_back("[^[="s + name + "=]]");
  }
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern);
    const CFilterRegex engine(pattern);
    const std::regex reference(pattern, std::regex::ECMAScript);
    for (int byte = 0; byte < 256; ++byte) {
      const std::string text(1, static_cast<char>(byte));
      EXPECT_EQ(engine.Search(text), Expected(std::regex_search(text, reference))) << "byte " << byte;
    }
  }
}

// Where the standard library's matcher departs from ECMAScript in a way no
// PCRE2 expression follows (conf/filter_regex.cpp), the answer is
// ECMAScript's; std::regex finds each of these.
TEST(FilterRegex, WhereStdRegexDepartsFromEcmaScriptTheAnswerIsEcmaScripts) {
  struct Case {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"a(?=^)", "ab"},               // "^" inside a lookahead
      {R"(a(?=\b))", "ab"},           // a word boundary inside a lookahead
      {R"((?:(?=(a))x|a)\1)", "aa"},  // a capture kept after leaving the lookahead
      {R"(((a?)|(b?))*\2\3)", ""},    // a repetition that reads nothing
  };
  for (const auto& c : cases) EXPECT_EQ(CFilterRegex(c.pattern).Search(c.text), Result::NoMatch) << c.pattern;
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
      // Rewritten forms: quantifiers on quantifiers, "[^]", "[]".
      {"^Ea**$", Result::Match},
      {"E[^]*Z", Result::NoMatch},
      {"a[]*$", Result::Match},
      {"[[:alpha:]]++$", Result::Match},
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

// The line's budget is a few milliseconds of work: a filter that backtracks
// at every start of a short record gives up instead of costing 150 ms per
// record, while one that only scans the rest of a record of about a
// kilobyte at every start still gets its answer.
TEST(FilterRegex, ShortRecordsHaveASmallBudget) {
  std::string record = "E,SYSTEM,01/02/2026 10:00:00,";
  while (record.size() < 1000) record += "fan 2 of disk tray A failed ";
  struct Case {
    const char* pattern;
    std::string text;
    Result result;
  } cases[] = {
      // Each start below the old per-start share, so it answered, slowly.
      {"(a|a){1,19}$", std::string(100, 'a') + "!", Result::LimitExceeded},
      {"(a|a){1,19}$", "E,SYSTEM," + std::string(91, 'a') + "!", Result::LimitExceeded},
      {"(fail|error).*(disk|fan).*critical", record, Result::NoMatch},
      {"(fail|error).*(disk|fan).*failed$", record, Result::NoMatch},
      {"(fail|error).*(disk|fan).*failed ", record, Result::Match},
  };
  for (const auto& c : cases) EXPECT_EQ(CFilterRegex(c.pattern).Search(c.text), c.result) << c.pattern;
}

TEST(FilterRegex, InvalidExpressionThrowsTheEnginesMessage) {
  struct Case {
    const char* pattern;
    const char* message;
    bool stdRejects = true;  // false: std::regex cannot be asked, or takes it
  } cases[] = {
      {"(unclosed", "missing closing parenthesis at 9"},
      {"a[bc", "missing terminating ] for character class at 4"},
      {"[z-a]", "range out of order in character class at 3"},
      {"a)", "unmatched closing parenthesis at 1"},
      {"*a", "quantifier does not follow a repeatable item at 0"},
      {"a\\", "\\ at end of pattern at 2"},
      {"(a)\\2", "reference to non-existent subpattern at 4"},
      // std::regex's compiler overflows a signed integer on this one.
      {"\\44444444444444444444", "reference to non-existent subpattern at 1", false},
      // PCRE2 syntax and what else only PCRE2 takes.
      {"(?i)a", "unrecognized character after (? (only (?: (?= (?! are known) at 2"},
      {"(?<n>a)", "unrecognized character after (? (only (?: (?= (?! are known) at 2"},
      {"a(?", "unrecognized character after (? at 3"},
      {"a{,3}", "malformed {} quantifier (digits, a comma, digits) at 2"},
      {"a{1", "malformed {} quantifier (digits, a comma, digits) at 3"},
      {"a{1,2,3}", "malformed {} quantifier (digits, a comma, digits) at 5"},
      {"a{x}", "malformed {} quantifier (digits, a comma, digits) at 2"},
      {"a{3,2}", "numbers out of order in {} quantifier at 4"},
      {"{1}", "quantifier does not follow a repeatable item at 0"},
      {"^*", "quantifier does not follow a repeatable item at 1"},
      {"\\b+", "quantifier does not follow a repeatable item at 2"},
      {"(?=a)*", "quantifier does not follow a repeatable item at 5"},
      {"a|?", "quantifier does not follow a repeatable item at 2"},
      {"(*)", "quantifier does not follow a repeatable item at 1"},
      {"\\x4", "\\x must be followed by two hexadecimal digits at 3"},
      {"\\u12g4", "\\u must be followed by four hexadecimal digits at 4"},
      {"\\c", "\\c at end of pattern at 2"},
      {"[a\\", "\\ at end of pattern at 3"},
      {"[", "missing terminating ] for character class at 1"},
      {"[[", "missing terminating ] for character class at 2"},
      {"[\\w-a]", "invalid range in character class at 3"},
      {"[a-\\d]", "invalid range in character class at 3"},
      {"[a-\\xff]", "range out of order in character class at 3"},
      {"[\\B]", "escape sequence is invalid in character class at 1"},
      {"[\\1]", "escape sequence is invalid in character class at 1"},
      {"[[.foo.]]", "unknown collating element at 1"},
      {"[[=ab=]]", "unknown collating element at 1"},
      {"[[:foo:]]", "unknown POSIX class name at 1"},
      {"[[.a]]", "missing terminating .] for collating element at 6"},
      {"[[:a:b]]", "missing terminating :] for POSIX class name at 5"},
      {"(a\\1)", "reference to a subpattern that is not closed yet at 3"},
      {"\\1(a)", "reference to non-existent subpattern at 1"},
      {"(a)\\4294967296", "reference to non-existent subpattern at 4"},
      // Where the engine's limits are narrower than the standard library's.
      {"a{65536}", "number too big in {} quantifier at 2", false},
      {"a{1,65536}", "number too big in {} quantifier at 4", false},
      {"(abcdefgh){9999}", "regular expression is too large at 16", false},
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

// The rewritten expressions stay within what PCRE2's JIT compiles, which
// x86-64 (the platforms the service is built for) has.
TEST(FilterRegex, RewrittenExpressionsRunAsMachineCode) {
#if defined(__x86_64__) || defined(_M_X64)
  for (const char* pattern : {"Fan", "a**", ".*+x", "[[=a=]][]*", R"((a)\1{2,}?)", R"((?!\b)\cJ\012[^])"}) {
    EXPECT_TRUE(CFilterRegex(pattern).IsMachineCode()) << pattern;
  }
#else
  GTEST_SKIP() << "no JIT expected here";
#endif
}

// Nesting is bounded (PCRE2's 250 parentheses) before the reading could
// exhaust the stack.
TEST(FilterRegex, DeepNestingIsRefusedWithoutCrash) {
  struct Case {
    std::string pattern;
    const char* message;
  };
  const std::vector<Case> cases = {
      {std::string(100'000, '('), "parentheses are too deeply nested at 250"},
      {"(?=" + std::string(300, '(') + std::string(300, ')') + ")", "parentheses are too deeply nested at 252"},
  };
  for (const auto& c : cases) {
    try {
      CFilterRegex engine(c.pattern);
      ADD_FAILURE() << "compiled";
    } catch (const conf::CFilterRegexError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(CFilterRegex(std::string(200, '(') + "a" + std::string(200, ')')).Search("a"), Result::Match);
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

// The message formatter: inserts, printf-style specifiers, escapes, and the
// patterns it must refuse.
#include "platform/text/msgformat.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One row of the table that both the narrow and the wide tests run. The first element of args is
// %1, the second %2. The name becomes part of a gtest test name, so it must be unique and hold
// only letters, digits and underscores.
struct Case {
  const char* name;
  const char* pattern;
  std::vector<FormatArgA> args;
  const char* expected;
};
// Failure messages name the case, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Built on the first call and shared by reference. Some rows pin limits: 0x100000001 under !d!
// loses its upper half and gives 1, while !I64d! keeps it as 4294967297. An insert number takes at
// most two digits, so %100 is %10 followed by a plain 0 and gives ten0. A precision of 40 counts
// digits only: the minus sign of -7 comes in front of 39 zeros and the 7.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"PlainText", "no inserts at all", {}, "no inserts at all"},
      {"BareInserts", "%1 and %2", {std::string("a"), std::string("b")}, "a and b"},
      {"OutOfOrderAndRepeated", "%2-%1-%2", {std::string("x"), std::string("y")}, "y-x-y"},
      {"TextSpec", "[%1!s!]", {std::string("path")}, "[path]"},
      {"Decimal", "(%2!d!)", {std::string("k"), std::int64_t{256}}, "(256)"},
      {"NegativeDecimal", "%1!d!", {std::int64_t{-42}}, "-42"},
      {"HexZeroPadded", "0x%1!08lx!", {std::int64_t{123}}, "0x0000007b"},
      {"HexOfNegativeIsUnsigned32", "%1!08lx!", {std::int64_t{-1}}, "ffffffff"},
      {"HexOfLargeCodeKeeps32Bits", "%1!08lx!", {std::int64_t{0x80090005}}, "80090005"},
      {"UpperHex", "%1!X!", {std::int64_t{0xabc}}, "ABC"},
      {"DecimalIs32BitsWithoutSize", "%1!d!", {std::int64_t{0x100000001}}, "1"},
      {"I64KeepsAllBits", "%1!I64d!", {std::int64_t{0x100000001}}, "4294967297"},
      {"LongLong", "%1!llu!", {std::int64_t{5000000000}}, "5000000000"},
      {"Unsigned", "%1!u!", {std::int64_t{-1}}, "4294967295"},
      {"WidthAndLeftAlign", "[%1!-5s!][%2!5s!]", {std::string("ab"), std::string("cd")}, "[ab   ][   cd]"},
      {"StringPrecision", "%1!.3s!", {std::string("abcdef")}, "abc"},
      {"NumberWidthPlus", "%1!+6d!", {std::int64_t{7}}, "    +7"},
      {"Character", "%1!c!", {std::int64_t{'Z'}}, "Z"},
      // A precision beyond any fixed buffer pads with zeros, never with NUL bytes.
      {"PrecisionAbove31", "[%1!.40d!]", {std::int64_t{-7}}, "[-0000000000000000000000000000000000000007]"},
      {"WidthBelowPrecisionAbove31", "%1!5.33lx!", {std::int64_t{0xab}}, "0000000000000000000000000000000ab"},
      {"NumberUnderTextInsertShownInDecimal", "%1", {std::int64_t{10093}}, "10093"},
      {"TwoDigitInsert",
       "%10|%1|%100",
       {std::string("1"), std::string("2"), std::string("3"), std::string("4"), std::string("5"), std::string("6"),
        std::string("7"), std::string("8"), std::string("9"), std::string("ten")},
       "ten|1|ten0"},
      {"HardLineBreak", "a%nb", {}, "a\r\nb"},
      {"StoredLineBreaksCopied", "a\nb\r\nc", {}, "a\nb\r\nc"},
      {"Percent", "100%% sure", {}, "100% sure"},
      {"EscapedSpaceDotBang", "a% b%.c%!", {}, "a b.c!"},
      {"CarriageReturnAndTab", "a%rb%tc", {}, "a\rb\tc"},
      {"PercentZeroEndsText", "kept%0cut %1", {}, "kept"},
      {"LonePercentAtEnd", "50%", {}, "50%"},
      {"InsertTextIsNotExpanded", "%1", {std::string("%2 %n %%")}, "%2 %n %%"},
      {"UnusedArgumentsAreFine", "only %1", {std::string("one"), std::string("two")}, "only one"},
      {"ApiFailedText",
       "%1 API failed %2(0x%3!08lx!)",
       {std::string("WSAStartup"), std::string("reason"), std::int64_t{10093}},
       "WSAStartup API failed reason(0x0000276d)"},
  };
  return cases;
}

class FormatNarrow : public ::testing::TestWithParam<Case> {};

// Runs once per row of Cases(). The ASSERT ends the row on a refusal, so the text is compared only
// after a successful call.
TEST_P(FormatNarrow, Expands) {
  const Case& c = GetParam();
  // Starts non-empty so that a formatter which appends to its output, or leaves it alone, fails
  // the comparison.
  std::string out = "stale";
  ASSERT_TRUE(FormatMessageTextA(c.pattern, c.args, out));
  EXPECT_EQ(out, c.expected);
}

// The lambda puts the row's name in the test's name, as in
// Inserts/FormatNarrow.Expands/HexZeroPadded, so that one row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Inserts, FormatNarrow, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The UTF-16 variant follows the same rules; the expected text is the narrow
// case's, widened (all cases are ASCII).
TEST(FormatWide, SameRulesAsNarrow) {
  // One test covers the whole table here, so the row's name is streamed into each check; an ASSERT
  // that fails also skips the rows after it.
  for (const Case& c : Cases()) {
    std::vector<FormatArgW> args;
    for (const auto& a : c.args) {
      // The arguments are variants and have to be rebuilt with the wide string type. What is not a
      // string is taken as a 64-bit integer, and std::get throws if it is something else.
      if (const auto* s = std::get_if<std::string>(&a)) {
        // Widens char by char, which is right for ASCII only: a UTF-8 sequence would become one
        // unit per byte. A row with other characters belongs in a test of its own, like the one
        // below.
        args.emplace_back(WString(s->begin(), s->end()));
      } else {
        args.emplace_back(std::get<std::int64_t>(a));
      }
    }
    std::string pattern = c.pattern;
    std::string expected = c.expected;
    WString out;
    ASSERT_TRUE(FormatMessageTextW(WString(pattern.begin(), pattern.end()), args, out)) << c.name;
    EXPECT_EQ(out, WString(expected.begin(), expected.end())) << c.name;
  }
}

// The width 4 is measured in UTF-16 units: 日本 is two units, so two blanks go in front. Counted in
// UTF-8 bytes it would be six long and get no padding.
TEST(FormatWide, NonAsciiTextAndWidthCountUnits) {
  std::vector<FormatArgW> args = {WString(WIDE("日本")), std::int64_t{256}};
  WString out;
  ASSERT_TRUE(FormatMessageTextW(WIDE("%1!4s! の上限(%2!d!)"), args, out));
  EXPECT_EQ(out, WString(WIDE("  日本 の上限(256)")));
}

// A pattern and arguments that must not format. There is no expected text, because a refusal has
// just one outcome: false and an empty output.
struct Refusal {
  const char* name;
  const char* pattern;
  std::vector<FormatArgA> args;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class FormatRefuses : public ::testing::TestWithParam<Refusal> {};

// The output starts as "stale", so returning false is not enough: the formatter must also clear
// what the caller passed in.
TEST_P(FormatRefuses, LeavesOutputEmpty) {
  std::string out = "stale";
  EXPECT_FALSE(FormatMessageTextA(GetParam().pattern, GetParam().args, out));
  EXPECT_TRUE(out.empty());
}

// In MissingInsert the %1 can be filled before %2 turns out to have no argument, so the half-built
// text must not reach the output either. The text "12" under !d! is refused although it reads as a
// number: text is not converted, whereas a number under a bare %1 is accepted and shown in
// decimal.
INSTANTIATE_TEST_SUITE_P(Malformed, FormatRefuses,
                         ::testing::Values(Refusal{"MissingInsert", "%1 %2", {std::string("only one")}},
                                           Refusal{"NoInsertsAtAll", "%1", {}},
                                           Refusal{"UnclosedSpec", "%1!s", {std::string("a")}},
                                           Refusal{"UnknownConversion", "%1!q!", {std::int64_t{1}}},
                                           Refusal{"FloatingPointNotSupported", "%1!f!", {std::int64_t{1}}},
                                           Refusal{"TextUnderNumber", "%1!d!", {std::string("12")}},
                                           Refusal{"TextUnderHex", "%1!08lx!", {std::string("ff")}}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace

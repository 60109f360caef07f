// Conversions between the ANSI code page, UTF-8 and UTF-16 under the code
// pages an installation may run with.
#include "messages/convert.h"

#include <gtest/gtest.h>

#include "tests/support/environment.h"

namespace {

struct CodePageCase {
  const char* name;       // the override; "" is the default (UTF-8 in the C locale)
  WString representable;  // a text every character of which the code page has
  std::string narrow;     // that text in the code page
  WString mixed;          // a text with characters the code page lacks
  std::string dropped;    // ToNarrow of it
  std::string replaced;   // Utf8ToAnsi of it: the missing characters as '?'
};
// Failure messages name the code page, not the case's bytes.
void PrintTo(const CodePageCase& c, std::ostream* os) { *os << (*c.name ? c.name : "default"); }

const CodePageCase CASES[] = {
    {"", WIDE("café 日本 \U0001F600"), "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", WIDE("a\xDC00") "b",
     "ab",
     "a\xef\xbf\xbd"
     "b"},
    {"CP932", WIDE("日本語 abc ｱ"), "\x93\xfa\x96\x7b\x8c\xea abc \xb1", WIDE("é日\U0001F600x"), "\x93\xfax",
     "?\x93\xfa?x"},
    {"ISO-8859-1", WIDE("café ÿ"), "caf\xe9 \xff", WIDE("café 日本."), "caf\xe9 .", "caf\xe9 ??."},
};

class Conversions : public TextEnvironmentTest, public ::testing::WithParamInterface<CodePageCase> {
 protected:
  void SetUp() override {
    TextEnvironmentTest::SetUp();
    UseCodePage(GetParam().name);
  }
};

TEST_P(Conversions, RepresentableTextRoundTrips) {
  const auto& c = GetParam();
  EXPECT_EQ(ToNarrow(c.representable), c.narrow);
  EXPECT_EQ(ToWide(c.narrow), c.representable);
  EXPECT_EQ(ToNarrowable(c.representable), c.representable);
  const std::string utf8 = WideToUtf8(c.representable);
  EXPECT_EQ(AnsiToUtf8(c.narrow), utf8);
  EXPECT_EQ(Utf8ToAnsi(utf8), c.narrow);
  EXPECT_EQ(AnsiToWide(c.narrow), c.representable);
  EXPECT_EQ(Utf8ToWide(utf8), c.representable);
}

TEST_P(Conversions, MissingCharactersAreDroppedOrReplaced) {
  const auto& c = GetParam();
  EXPECT_EQ(ToNarrow(c.mixed), c.dropped);
  EXPECT_EQ(ToNarrowable(c.mixed), ToWide(c.dropped));
  EXPECT_EQ(Utf8ToAnsi(WideToUtf8(c.mixed)), c.replaced);
}

TEST_P(Conversions, EmptyStaysEmpty) {
  EXPECT_TRUE(ToWide("").empty());
  EXPECT_TRUE(ToNarrow(WIDE("")).empty());
  EXPECT_TRUE(ToNarrowable(WIDE("")).empty());
  EXPECT_TRUE(AnsiToUtf8("").empty());
  EXPECT_TRUE(Utf8ToAnsi("").empty());
  EXPECT_TRUE(AnsiToWide("").empty());
  EXPECT_TRUE(Utf8ToWide("").empty());
  EXPECT_TRUE(WideToUtf8(WIDE("")).empty());
}

TEST_P(Conversions, Utf8SideIgnoresTheCodePage) {
  EXPECT_EQ(Utf8ToWide("\xe6\x97\xa5\xf0\x9f\x98\x80"), WString(WIDE("日\U0001F600")));
  EXPECT_EQ(WideToUtf8(WIDE("日\U0001F600")), "\xe6\x97\xa5\xf0\x9f\x98\x80");
  // Bytes that are not UTF-8 become the replacement character, not an empty text.
  EXPECT_EQ(Utf8ToWide("a\xff"), WString(WIDE("a\uFFFD")));
}

INSTANTIATE_TEST_SUITE_P(CodePages, Conversions, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<CodePageCase>& info) {
                           std::string n = *info.param.name ? info.param.name : "DefaultUtf8";
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

using ConversionEdges = TextEnvironmentTest;

TEST_F(ConversionEdges, CodePageChangeTakesEffectAtOnce) {
  const WString text = WIDE("é");
  UseCodePage("ISO-8859-1");
  EXPECT_EQ(ToNarrow(text), "\xe9");
  UseCodePage("CP932");
  EXPECT_EQ(ToNarrow(text), "");
  UseCodePage("");
  EXPECT_EQ(ToNarrow(text), "\xc3\xa9");
}

TEST_F(ConversionEdges, InvalidNarrowBytesAreReplacedNotLost) {
  UseCodePage("CP932");
  EXPECT_EQ(ToWide("ok\x82"), WString(WIDE("ok\uFFFD")));
  EXPECT_EQ(AnsiToUtf8("ok\x82"), "ok\xef\xbf\xbd");
}

}  // namespace

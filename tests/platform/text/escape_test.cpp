// The one JSON and terminal escaper: control characters of both C0 and C1,
// and the one rule for bytes that are not UTF-8.
#include "platform/text/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  std::string input;
  std::string json;     // without the quotes
  std::string visible;  // with line breaks kept
};

const Case CASES[] = {
    {"plain text", "plain text", "plain text"},
    {"", "", ""},
    {"q\" b\\ /", "q\\\" b\\\\ /", "q\" b\\ /"},
    {"tab\tline\nend", "tab\\tline\\nend", "tab\tline\nend"},
    {"crlf\r\nlone\rcr", "crlf\\r\\nlone\\rcr", "crlf\nlone\\x0dcr"},
    {"\x1b[31mred\x1b[0m", "\\u001b[31mred\\u001b[0m", "\\x1b[31mred\\x1b[0m"},
    {"\x1b]0;title\a", "\\u001b]0;title\\u0007", "\\x1b]0;title\\x07"},
    {"bs\b ff\f del\x7f nul", "bs\\b ff\\f del\\u007f nul", "bs\\x08 ff\\x0c del\\x7f nul"},
    {std::string("nul\0x", 5), "nul\\u0000x", "nul\\x00x"},
    // C1 controls: U+0080, U+009B (CSI), U+009F; U+00A0 is no control.
    {"\xC2\x80 \xC2\x9B"
     "2J \xC2\x9F \xC2\xA0",
     "\\u0080 \\u009b2J \\u009f \xC2\xA0", "\\u0080 \\u009b2J \\u009f \xC2\xA0"},
    {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
     "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
    // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form,
    // a surrogate, beyond U+10FFFF, a bad lead byte; each byte becomes U+FFFD.
    {"a\x80z", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
    {"\xE6\x97", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xC0\x9B", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xFF", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
};

TEST(TextEscape, JsonAndTerminalFormsOfEveryKindOfCharacter) {
  for (const Case& c : CASES) {
    EXPECT_EQ(text::JsonString(c.input), "\"" + c.json + "\"") << ::testing::PrintToString(c.input);
    EXPECT_EQ(text::VisibleText(c.input), c.visible) << ::testing::PrintToString(c.input);
  }
}

TEST(TextEscape, SingleLineFormEscapesLineBreaks) {
  EXPECT_EQ(text::VisibleText("a\nb\r\nc\td", false), "a\\x0ab\\x0d\\x0ac\td");
}

TEST(TextEscape, AppendsAfterWhatIsThere) {
  std::string out = "[";
  text::AppendJsonString(out, "x");
  text::AppendJsonString(out, "\xC2\x9B");
  EXPECT_EQ(out, "[\"x\"\"\\u009b\"");
}

}  // namespace

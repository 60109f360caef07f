// The one JSON and terminal escaper: control characters of both C0 and C1,
// and the one rule for bytes that are not UTF-8.
#include "platform/text/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "tests/support/platform_root.h"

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

// Runs of plain ASCII go over whole and the rest is walked character by
// character: every kind of character right before and after a plain run, and
// sequences cut off or invalid at its edge.
struct JsonCase {
  std::string input;
  std::string json;  // without the quotes
};

const JsonCase BOUNDARY_CASES[] = {
    {"ab\"cd", "ab\\\"cd"},
    {"\"ab", "\\\"ab"},
    {"ab\\", "ab\\\\"},
    {"a\x01z", "a\\u0001z"},
    {" \x1f~\x7f", " \\u001f~\\u007f"},
    {"plain\x7frun", "plain\\u007frun"},
    {"x\r\ny\tz\b", "x\\r\\ny\\tz\\b"},
    {std::string("a\0b", 3), "a\\u0000b"},
    {"a\"b\\c\nd\x7f"
     "e",
     "a\\\"b\\\\c\\nd\\u007fe"},
    {"x\xC2\x80y\xC2\x9Fz\xC2\xA0w", "x\\u0080y\\u009fz\xC2\xA0w"},
    {"run\x80more", "run\xEF\xBF\xBDmore"},
    {"run\xE6\x97more", "run\xEF\xBF\xBD\xEF\xBF\xBDmore"},
    {"run\xE6", "run\xEF\xBF\xBD"},
    {"\xC2"
     "A",
     "\xEF\xBF\xBD"
     "A"},
    {"\xE6\x97\xA5"
     "abc\xE6\x97",
     "\xE6\x97\xA5"
     "abc\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF0\x9F\x98\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\\""},
    {"\x80\"\x80", "\xEF\xBF\xBD\\\"\xEF\xBF\xBD"},
    {"\xC0\xAF"
     "a\xED\xA0\x80"
     "b",
     "\xEF\xBF\xBD\xEF\xBF\xBD"
     "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
     "b"},
    {"a\"\\\x1b[0m\xF0\x9F\x98\x80z", "a\\\"\\\\\\u001b[0m\xF0\x9F\x98\x80z"},
    {std::string(1000, 'p') + "\"\xC2\x9B" + std::string(1000, 'q'),
     std::string(1000, 'p') + "\\\"\\u009b" + std::string(1000, 'q')},
};

// The text as its JSON string reads back: each byte that is not part of a
// UTF-8 sequence becomes U+FFFD.
std::string ReadBackForm(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : text::Utf8SequenceLength(text, i);
    out += n == 0 ? std::string("\xEF\xBF\xBD") : text.substr(i, n);
    i += n == 0 ? 1 : n;
  }
  return out;
}

TEST(TextEscape, PlainRunsAndWhatEndsThem) {
  for (const JsonCase& c : BOUNDARY_CASES) {
    EXPECT_EQ(text::JsonString(c.input), "\"" + c.json + "\"") << ::testing::PrintToString(c.input);
  }
}

// The store keeps insertion strings as JSON and its reader parses them: every
// text reads back as it was written, invalid bytes as U+FFFD.
class TextEscapeInTheStore : public TempPlatformRootTest {};

TEST_F(TextEscapeInTheStore, EveryTextReadsBackFromTheStore) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows event log is written, not read back, by the tests";
#endif
  std::vector<std::string> texts;
  for (const Case& c : CASES) texts.push_back(c.input);
  for (const JsonCase& c : BOUNDARY_CASES) texts.push_back(c.input);
  HANDLE h = RegisterEventSourceW(nullptr, WIDE("A"));
  ASSERT_NE(h, nullptr);
  bool made = false;
  const eventlog::EventSupplier one = [&](eventlog::EventUtf8& e) {
    if (made) return false;
    made = true;
    e.type = EVENTLOG_INFORMATION_TYPE;
    e.eventId = 1;
    e.strings = texts.data();
    e.numStrings = static_cast<WORD>(texts.size());
    return true;
  };
  ASSERT_TRUE(eventlog::ReportEventStream(h, one, nullptr, nullptr));
  DeregisterEventSource(h);
  std::vector<eventlog::EventRecord> events;
  std::string error;
  ASSERT_EQ(eventlog::ReadEvents({}, events, error), eventlog::ReadStatus::Ok) << error;
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].strings.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(events[0].strings[i], ReadBackForm(texts[i])) << ::testing::PrintToString(texts[i]);
  }
}

}  // namespace

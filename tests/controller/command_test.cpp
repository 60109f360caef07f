// zolt2::CCommand: raw controller output -> the command's result.
#include "controller/command.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ssh/client_exec.h"
#include "tests/controller/fixture.h"

namespace {

using zolt2::CCommand;

std::string Process(const std::string& output, const std::string& prompt, std::vector<std::string> white = {},
                    std::vector<std::string> black = {}) {
  CCommand command("show", white, black, {}, prompt);
  return command.ProcessOutput(output);
}

TEST(ControllerCommand, ProcessOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::string prompt;
    std::vector<std::string> white;
    std::vector<std::string> black;
    std::string result;
  };
  const Case cases[] = {
      {"CR LF line ends", "system> a\r\nsystem> b\r\n", "system> ", {}, {}, "a\nb\n"},
      {"bare LF line ends", "system> a\nsystem> b\n", "system> ", {}, {}, "ab"},
      {"last line without line end", "a\nb", "system> ", {}, {}, "ab"},
      {"empty output", "", "system> ", {}, {}, ""},
      {"prompt-only and CR-only lines", "system> \r\n\r\nsystem> \n\nx\r\n\n", "system> ", {}, {}, "x\n"},
      {"prompt in mid-line kept", "a system> b\r\n", "system> ", {}, {}, "a system> b\n"},
      {"only a leading prompt cut", "system> system> x\n", "system> ", {}, {}, "system> x"},
      {"carriage returns inside a line", "a\rb\r\r\n", "system> ", {}, {}, "a\rb\r\n"},
      {"empty prompt", "system> a\r\n", "", {}, {}, "system> a\n"},
      // The prompt is plain text, whatever characters it holds.
      {"prompt with a character class", "[a-z]+> x\r\nabc> y\r\n", "[a-z]+> ", {}, {}, "x\nabc> y\n"},
      {"prompt with a dot", "sysXem> x\nsys.em> y\n", "sys.em> ", {}, {}, "sysXem> xy"},
      {"prompt that would escape its group", "x)|(yay\nyay\n", "x)|(y", {}, {}, "ayyay"},
      {"prompt that is no expression", "(> a\n(> (> b\n", "(> ", {}, {}, "a(> b"},
      // A NUL byte is shown as "\0" and filtered like the rest of the line.
      {"NUL byte marked", std::string("a\0b\r\n\0\n", 7), "", {}, {}, "a\\0b\n\\0"},
      {"text after a NUL meets the black filter", std::string("x\0Debug\nx\n", 10), "", {}, {"Debug"}, "x"},
      {"text after a NUL meets the white filter", std::string("\0Fan\n", 5), "", {"^\\\\0Fan$"}, {}, "\\0Fan"},
      {"NUL before the prompt", std::string("\0system> x\n", 11), "system> ", {}, {}, "\\0system> x"},
      {"white filter", "a1\nb2\nc3\n", "", {"[ab]"}, {}, "a1b2"},
      {"black beats white", "ab\r\na\r\nc\r\n", "", {"a"}, {"b"}, "a\n"},
      {"filters see the line without the prompt", "system> x\n", "system> ", {"^x"}, {}, "x"},
      // A line that ended in CR ends in LF when the filters see it; "$" is the end of the text.
      {"$ filter and CR", "x\r\nx\n", "", {"x$"}, {}, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Process(c.output, c.prompt, c.white, c.black), c.result) << c.name;
  }
}

// The controller's prompt is data: expressions that would crash, hang or
// not compile are plain text that no line starts with.
TEST(ControllerCommand, PromptIsNeverAnExpression) {
  const std::string longLine = std::string(200 * 1024, 'a') + "> x";
  EXPECT_EQ(Process(longLine + "\n", ".*> "), longLine);
  const std::string xs = std::string(64, 'x') + "zy";
  EXPECT_EQ(Process(xs + "\n", "(x+x+)+y"), xs);
  EXPECT_EQ(Process("(x\n", "("), "x");
  EXPECT_EQ(Process("a\n", "["), "a");
}

TEST(ControllerCommand, UnusablePrompts) {
  struct Case {
    std::string prompt;
    std::string reason;  // empty: usable
  } cases[] = {
      {"system> ", ""},
      {"ctl# ", ""},
      {"(x+x+)+y", ""},
      {"\tsys> ", ""},
      {std::string(4096, 'p'), ""},
      // Empty or blank: cut literally (an empty one cuts nothing), no event.
      {"", ""},
      {" \t ", ""},
      {"system> \r\n", "The prompt the controller printed holds a line break."},
      {"sys\ntem> ", "The prompt the controller printed holds a line break."},
      {"\r", "The prompt the controller printed holds a line break."},
      {std::string("sys\0> ", 6), "The prompt the controller printed holds a control character."},
      {"sys\x1b[0m> ", "The prompt the controller printed holds a control character."},
      {std::string(4097, 'p'), "The prompt the controller printed is longer than 4096 bytes."},
  };
  for (const auto& c : cases) EXPECT_EQ(zolt2::UnusablePromptReason(c.prompt), c.reason) << c.prompt;
}

// The prompt is matched as a regular expression; a literal prompt is cut
// without one. Both must agree on every line.
TEST(ControllerCommand, LiteralPromptCutMatchesTheRegularExpression) {
  auto reference = [](const std::string& output, const std::string& prompt) {
    std::regex promptExpression("^(" + prompt + ")");
    std::regex lineEnd("\r$");
    std::string result;
    std::size_t start = 0;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      std::string line = output.substr(start, end - start);
      start = end + 1;
      line = std::regex_replace(line, promptExpression, "");
      line = std::regex_replace(line, lineEnd, "\n");
      if (line.empty() || line == "\n") continue;
      result += line;
    }
    return result;
  };
  const std::string prompts[] = {"system> ", "", ">", "a b", "#"};
  const std::string lines[] = {"",      "\r",          "system> ",   "system> \r", "system> system> x\r",
                               "x\r\r", "\rsystem> y", "a\rb",       "> > x",      "a ba b\r",
                               "##x",   " system> x",  "system>x\r", "\r\r",       "x"};
  for (const auto& prompt : prompts) {
    std::string output;
    for (const auto& a : lines) {
      for (const auto& b : lines) output += a + "\n" + b + "\r\n";
    }
    EXPECT_EQ(Process(output, prompt), reference(output, prompt)) << "prompt '" << prompt << "'";
  }
}

// Filters that are plain texts (or plain texts joined by "|") are searched for
// without the engine; the answer must be the one std::regex_search gives.
TEST(ControllerCommand, FiltersAnswerAsTheRegularExpressionsDo) {
  const std::vector<std::string> patterns = {
      "Fan", "System|Power", "",     "a|",      "|",     "Sensor 3", "##",  ",E,", "\xE6\x97\xA5", "0x806F",  // plain
      "^E",  "x$",           "Fan.", "(Power)", "a\\|b", "[0-9]+",   "A|^B"};  // expressions
  const std::vector<std::string> texts = {"",   "Fan", "E,System,ok", "Power supply",  "x\n", "a|b", "Sensor 3 high",
                                          "AB", "B",   "日本",        "no match here", "Fan1"};
  for (const auto& pattern : patterns) {
    std::regex reference(pattern, std::regex::ECMAScript);
    CCommand white("show", {pattern}, {}, {}, "");
    CCommand black("show", {}, {pattern}, {}, "");
    for (const auto& text : texts) {
      bool expected = std::regex_search(text.c_str(), reference);
      EXPECT_EQ(white.MatchWhiteFilters(text), expected) << "'" << pattern << "' in '" << text << "'";
      EXPECT_EQ(black.MatchBlackFilters(text), expected) << "'" << pattern << "' in '" << text << "'";
    }
  }
  const std::vector<std::string> expressions = {"^E", "x$", "Fan.", "(Power)", "[0-9]+", "A|^B"};
  for (const auto& e : expressions) EXPECT_FALSE(zolt2::CLiteralFilter(e).IsLiteral()) << e;
  for (const auto& p : {"Fan", "System|Power", "", "a|"}) EXPECT_TRUE(zolt2::CLiteralFilter(p).IsLiteral()) << p;

  CCommand none("show", {}, {}, {}, "");
  EXPECT_TRUE(none.MatchWhiteFilters("anything"));
  EXPECT_FALSE(none.MatchBlackFilters("anything"));
  CCommand two("show", {"^Z", "Fan"}, {"x$", "Debug"}, {}, "");
  EXPECT_TRUE(two.MatchWhiteFilters("Zebra"));
  EXPECT_TRUE(two.MatchWhiteFilters("a Fan"));
  EXPECT_FALSE(two.MatchWhiteFilters("zebra"));
  EXPECT_TRUE(two.MatchBlackFilters("box"));
  EXPECT_TRUE(two.MatchBlackFilters("Debug on"));
  EXPECT_FALSE(two.MatchBlackFilters("x-ray"));
}

class ControllerCommandLog : public ControllerFixture {};

// The service died on this: "show" with the white filter "E.*Z" and one line
// of 60 KB overflowed the stack of std::regex. Also a line of 5 MB.
TEST_F(ControllerCommandLog, LongLinesAreFiltered) {
  for (std::size_t size : {std::size_t{60 * 1024}, std::size_t{5 * 1024 * 1024}}) {
    const std::string line = "E" + std::string(size, 'a');
    EXPECT_EQ(Process("system> " + line + "Z\r\n", "system> ", {"E.*Z"}), line + "Z\n");
    EXPECT_EQ(Process("system> " + line + "\r\n", "system> ", {"E.*Z"}), "");
    EXPECT_EQ(Process("system> " + line + "\r\n", "system> ", {}, {"^E.*Z"}), line + "\n");
  }
  EXPECT_EQ(Log().find("exceeded"), std::string::npos) << Log();
}

// A filter the engine gives up on keeps the line, white or black; the other
// filters still decide. The filter's tally counts what it could and could not
// judge (the diagnostic log is not told per line: the poll says it once).
TEST_F(ControllerCommandLog, FilterBeyondTheLimitsKeepsTheLine) {
  const std::string hard = std::string(64, 'x') + "zy";
  const std::string output = hard + "\nplain\n" + hard + " Debug\n";
  EXPECT_EQ(Process(output, "", {"(x+x+)+y"}), hard + hard + " Debug");
  EXPECT_EQ(Process(output, "", {}, {"(x+x+)+y"}), hard + "plain" + hard + " Debug");
  EXPECT_EQ(Process(output, "", {}, {"(x+x+)+y", "Debug"}), hard + "plain");
  EXPECT_EQ(Log().find("(x+x+)+y"), std::string::npos) << Log();

  CCommand command("show", {"plain", "(x+x+)+y"}, {"(x+x+)+y", "De+bug"}, {}, "");
  command.ProcessOutput(output);
  const auto& white = command.GetFilterTallies(true);
  const auto& black = command.GetFilterTallies(false);
  ASSERT_EQ(white.size(), 2u);
  ASSERT_EQ(black.size(), 2u);
  // "plain" is found as a text, without the engine; the hard lines pass the
  // second white filter unjudged, and the first black filter too.
  EXPECT_EQ(white[1].failed, 2u);
  EXPECT_EQ(white[1].judged, 0u);
  EXPECT_EQ(black[0].failed, 2u);
  EXPECT_EQ(black[0].judged, 1u);  // "plain"
  EXPECT_EQ(black[1].failed, 0u);
  EXPECT_EQ(black[1].judged, 3u);
  EXPECT_EQ(command.GetFilterTexts(false)[0], "(x+x+)+y");

  // The SSH command's own filters follow the same rule.
  ssh::CClientExec exec("show", {"(x+x+)+y"}, {"(x+x+)+y"}, {});
  EXPECT_TRUE(exec.MatchWhiteFilters(hard));
  EXPECT_FALSE(exec.MatchBlackFilters(hard));
  EXPECT_EQ(exec.GetFilterTallies(true)[0].failed, 1u);
  EXPECT_EQ(exec.GetFilterTallies(false)[0].failed, 1u);
}

TEST(ControllerCommand, KeepsNoState) {
  CCommand command("show", {}, {}, {}, "system> ");
  command.SetPersistentData({{"lastrecord", "x"}});
  EXPECT_TRUE(command.GetPersistentData().empty());
}

}  // namespace

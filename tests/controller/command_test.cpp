// zolt2::CCommand: raw controller output -> the command's result.
#include "controller/command.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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
      {"prompt with a character class", "abc> x\r\nABC> y\r\n", "[a-z]+> ", {}, {}, "x\nABC> y\n"},
      {"prompt with a dot", "sysXem> x\n", "sys.em> ", {}, {}, "x"},
      {"prompt that escapes its group", "yay\n", "x)|(y", {}, {}, "a"},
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

TEST(ControllerCommand, InvalidPromptThrows) {
  EXPECT_THROW(Process("", "(unclosed"), std::regex_error);
  EXPECT_THROW(Process("x\n", "[z-a]"), std::regex_error);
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
// without std::regex; the answer must be the one std::regex_search gives.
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
      EXPECT_EQ(white.MatchWhiteFilters(text.c_str()), expected) << "'" << pattern << "' in '" << text << "'";
      EXPECT_EQ(black.MatchBlackFilters(text.c_str()), expected) << "'" << pattern << "' in '" << text << "'";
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

TEST(ControllerCommand, KeepsNoState) {
  CCommand command("show", {}, {}, {}, "system> ");
  command.SetPersistentData({{"lastrecord", "x"}});
  EXPECT_TRUE(command.GetPersistentData().empty());
}

}  // namespace

// Pieces shared by the controller commands' output processing: the split of
// raw output into lines, and the cut of the prompt from the start of a line.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace zolt2 {

// Calls f(line) for each line of the text, split at line feeds (which belong
// to no line). A last line without a line feed is a line; a line feed at the
// very end starts no other line; an empty text has no lines.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(start, end - start));
    start = end + 1;
  }
}

// The prompt expression "^(" + prompt + ")" (ECMAScript, the prompt inserted
// unescaped) and the replacement of its matches by nothing. A prompt without
// regular-expression syntax can only match itself at the start of the line, so
// it is cut by a prefix compare, with the same result and far faster. Any
// other prompt goes through std::regex, compiled once; an invalid one throws
// std::regex_error from the constructor.
class CPromptCutter {
 public:
  explicit CPromptCutter(const std::string& prompt);

  // line = raw with its matches replaced by nothing.
  void Cut(std::string_view raw, std::string& line) const;
  bool IsLiteral() const { return !regex_.has_value(); }

 private:
  std::string prompt_;
  std::optional<std::regex> regex_;
};

// Whether the text has no character with a meaning in an ECMAScript expression.
bool IsLiteralExpression(std::string_view text);

// A filter expression that is a plain text, or plain texts joined by "|", is
// found in a text exactly when one of those texts occurs in it: searching for
// them gives the result of std::regex_search without running the expression.
// For any other expression IsLiteral() is false and the caller searches with
// the compiled expression.
class CLiteralFilter {
 public:
  explicit CLiteralFilter(std::string_view expression);

  bool IsLiteral() const { return literal_; }
  bool FoundIn(std::string_view text) const;

 private:
  bool literal_ = false;
  std::vector<std::string> alternatives_;
};

}  // namespace zolt2

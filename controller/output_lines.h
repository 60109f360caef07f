// Pieces shared by the controller commands' output processing: the split of
// raw output into lines, the NUL rule, the cut of the prompt from the start of
// a line, and the literal-text fast path of the filters.
#pragma once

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

// How a NUL byte of controller output is shown: the two characters "\0".
// Events and the diagnostic log hold C strings, which would end at the NUL, so
// every NUL is replaced by this mark before anything looks at the text: the
// filters, the severity check, the last record, the events and the log then
// all see the same line, and what follows a NUL is filtered like the rest.
inline constexpr std::string_view NUL_MARK = "\\0";
// Replaces every NUL byte of the text by NUL_MARK (nothing is copied when the
// text holds none).
void MarkNulBytes(std::string& text);

// The prompt the controller printed for "exit" is cut as plain text from the
// start of each line, never compiled as an expression (it is the controller's
// data, not a setting). Empty when the prompt can be used, otherwise why not:
// it holds a line break or another control character (no line could start
// with it); or it is longer than MAX_PROMPT_BYTES. An empty prompt can be
// used: it cuts nothing.
inline constexpr std::size_t MAX_PROMPT_BYTES = 4096;
std::string UnusablePromptReason(std::string_view prompt);

// Cuts the prompt from the start of a line: at most once, only at the very
// start; an empty prompt leaves every line as it is. The line then has its
// NUL bytes marked (MarkNulBytes).
class CPromptCutter {
 public:
  explicit CPromptCutter(std::string prompt) : prompt_(std::move(prompt)) {}

  // line = raw without its leading prompt, NUL bytes marked.
  void Cut(std::string_view raw, std::string& line) const;
  // raw without its leading prompt, NUL bytes as they are.
  std::string_view CutView(std::string_view raw) const {
    if (!prompt_.empty() && raw.starts_with(prompt_)) raw.remove_prefix(prompt_.size());
    return raw;
  }

 private:
  std::string prompt_;
};

// Whether the text has no character with a meaning in an ECMAScript expression.
bool IsLiteralExpression(std::string_view text);

// A filter expression that is a plain text, or plain texts joined by "|", is
// found in a text exactly when one of those texts occurs in it: searching for
// them gives the result of the expression's search without running it.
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

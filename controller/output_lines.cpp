#include "controller/output_lines.h"

namespace zolt2 {

bool IsLiteralExpression(std::string_view text) {
  // NUL is treated as syntax too: such a prompt takes the exact path.
  return text.find_first_of(std::string_view("^$\\.*+?()[]{}|\0", 15)) == std::string_view::npos;
}

CLiteralFilter::CLiteralFilter(std::string_view expression) {
  // "|" is the only syntax allowed here: it splits the alternatives.
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = expression.find('|', start);
    std::string_view alternative = expression.substr(start, bar == std::string_view::npos ? bar : bar - start);
    if (!IsLiteralExpression(alternative)) {
      alternatives_.clear();
      return;
    }
    alternatives_.emplace_back(alternative);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  literal_ = true;
}

bool CLiteralFilter::FoundIn(std::string_view text) const {
  for (const auto& alternative : alternatives_) {
    // An empty alternative matches the empty text at the start of any text.
    if (alternative.empty() || text.find(alternative) != std::string_view::npos) return true;
  }
  return false;
}

CPromptCutter::CPromptCutter(const std::string& prompt) : prompt_(prompt) {
  if (!IsLiteralExpression(prompt)) regex_.emplace("^(" + prompt + ")", std::regex::ECMAScript);
}

void CPromptCutter::Cut(std::string_view raw, std::string& line) const {
  if (regex_) {
    line.assign(raw);
    line = std::regex_replace(line, *regex_, "");
  } else if (raw.starts_with(prompt_)) {
    // "^" matches only at the start of the text, so at most one prompt goes.
    line.assign(raw.substr(prompt_.size()));
  } else {
    line.assign(raw);
  }
}

}  // namespace zolt2

#include "controller/output_lines.h"

namespace zolt2 {

bool IsLiteralExpression(std::string_view text) {
  // NUL is treated as syntax too: such a prompt takes the exact path.
  return text.find_first_of(std::string_view("^$\\.*+?()[]{}|\0", 16)) == std::string_view::npos;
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

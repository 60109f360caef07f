#include "controller/output_lines.h"

#include <algorithm>
#include <cstring>

namespace zolt2 {

void MarkNulBytes(std::string& text) {
  std::size_t nul = text.find('\0');
  if (nul == std::string::npos) return;
  std::string marked;
  marked.reserve(text.size() + 16);
  std::size_t start = 0;
  while (nul != std::string::npos) {
    marked.append(text, start, nul - start);
    marked.append(NUL_MARK);
    start = nul + 1;
    nul = text.find('\0', start);
  }
  marked.append(text, start, std::string::npos);
  text = std::move(marked);
}

std::string UnusablePromptReason(std::string_view prompt) {
  if (prompt.size() > MAX_PROMPT_BYTES) {
    return "The prompt the controller printed is longer than " + std::to_string(MAX_PROMPT_BYTES) + " bytes.";
  }
  const bool control = std::any_of(prompt.begin(), prompt.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
  if (prompt.find_first_of("\r\n") != std::string_view::npos) {
    return "The prompt the controller printed holds a line break.";
  }
  if (control) return "The prompt the controller printed holds a control character.";
  return std::string();
}

void CPromptCutter::Cut(std::string_view raw, std::string& line) const {
  // Only at the very start, so at most one prompt goes.
  line.assign(CutView(raw));
  if (line.find('\0') != std::string::npos) MarkNulBytes(line);
}

bool IsLiteralExpression(std::string_view text) {
  // NUL is treated as syntax too: such an expression takes the engine.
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

}  // namespace zolt2

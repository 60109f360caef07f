// The harnesses' reading of an input as lines: split at line feeds, a last
// line without one included, nothing else taken away.
#pragma once

#include <string_view>
#include <vector>

namespace fuzzlines {

inline std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    lines.push_back(text.substr(0, feed));
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
  }
  return lines;
}

}  // namespace fuzzlines

// The comma-separated line reader. The input is held as a copy and read
// with an offset, as a text stream would read it.
#include "controller/csv_reader.h"

#include <utility>

CCsvReader::CCsvReader(std::string text) : input_(std::move(text)) {}

bool CCsvReader::ReadLine() {
  line_.clear();
  position_ = 0;
  while (inputPos_ < input_.size()) {
    std::size_t end = input_.find('\n', inputPos_);
    if (end == std::string::npos) end = input_.size();
    line_.assign(input_, inputPos_, end - inputPos_);
    inputPos_ = end + 1;
    if (!line_.empty()) return true;
    if (stopAtEmptyLine_) return false;
  }
  return false;
}

std::string CCsvReader::NextField() {
  std::string field;
  const char separator = separator_[0];
  bool terminated = false;
  while (position_ < line_.size()) {
    char c = line_[position_++];
    if (c == separator || c == '\r' || c == '\n') {
      terminated = true;
      break;
    }
    field.push_back(c);
  }
  if (!terminated) {
    line_.clear();
    position_ = 0;
  }
  // "##" stands for the separator; the search goes on after the inserted one.
  // One pass into a new text: replacing in place moved the rest of the field
  // at every match, quadratic in a field full of "##".
  if (field.find(separatorEscape_) == std::string::npos) return field;
  std::string unescaped;
  unescaped.reserve(field.size());
  for (std::size_t at = 0; at < field.size();) {
    if (field.compare(at, separatorEscape_.size(), separatorEscape_) == 0) {
      unescaped += separator_;
      at += separatorEscape_.size();
    } else {
      unescaped += field[at++];
    }
  }
  return unescaped;
}

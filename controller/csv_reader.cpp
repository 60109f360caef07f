// The comma-separated line reader. The input is read in place with an
// offset, as a text stream would read it.
#include "controller/csv_reader.h"

bool CCsvReader::ReadLine() {
  line_ = {};
  position_ = 0;
  while (inputPos_ < input_.size()) {
    std::size_t end = input_.find('\n', inputPos_);
    if (end == std::string_view::npos) end = input_.size();
    line_ = input_.substr(inputPos_, end - inputPos_);
    inputPos_ = end + 1;
    if (!line_.empty()) return true;
    if (stopAtEmptyLine_) return false;
  }
  return false;
}

std::string_view CCsvReader::NextRawField() {
  // A plain loop: find_first_of searches the set once per character.
  std::size_t stop = position_;
  while (stop < line_.size() && line_[stop] != separator_ && line_[stop] != '\r' && line_[stop] != '\n') ++stop;
  const std::string_view field = line_.substr(position_, stop - position_);
  if (stop == line_.size()) {
    line_ = {};
    position_ = 0;
  } else {
    position_ = stop + 1;
  }
  return field;
}

void CCsvReader::AppendNextField(std::string& out) {
  const std::string_view field = NextRawField();
  // "##" stands for the separator; the search goes on after the inserted one.
  // One pass into the output: replacing in place moved the rest of the field
  // at every match, quadratic in a field full of "##".
  std::size_t at = 0;
  for (std::size_t hit; (hit = field.find(separatorEscape_, at)) != std::string_view::npos;) {
    out.append(field, at, hit - at);
    out += separator_;
    at = hit + separatorEscape_.size();
  }
  out.append(field, at);
}

std::string CCsvReader::NextField() {
  std::string out;
  AppendNextField(out);
  return out;
}

// A reader of comma-separated lines without quoting: the read-log command's
// severity option and the fields of a controller record. "##" inside a field
// stands for a comma; spaces and double quotes are ordinary characters.
#pragma once

#include <string>

class CCsvReader {
 public:
  explicit CCsvReader(std::string text);

  // Takes the next line of the input (its line feed dropped). False for an
  // empty line and at the end of the input.
  bool ReadLine();
  // The next field of the current line: up to a comma, a carriage return or a
  // line feed, which is consumed. At the end of the line the current line is
  // emptied, so every later call gives an empty field.
  std::string NextField();
  // Whether the current line is used up (emptied at its end, or never read).
  bool LineUsedUp() const { return line_.empty(); }

 private:
  std::string input_;
  std::size_t inputPos_ = 0;
  std::string line_;
  std::size_t position_ = 0;
  std::string separator_ = ",";
  std::string separatorEscape_ = "##";
  bool stopAtEmptyLine_ = true;
};

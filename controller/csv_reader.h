// A reader of comma-separated lines without quoting: the read-log command's
// severity option and the fields of a controller record. "##" inside a field
// stands for a comma; spaces and double quotes are ordinary characters.
#pragma once

#include <string>
#include <string_view>

class CCsvReader {
 public:
  // Reads the text in place: it must outlive the reader.
  explicit CCsvReader(std::string_view text) : input_(text) {}
  explicit CCsvReader(const char* text) : input_(text) {}
  // Reads its own copy of a temporary text.
  explicit CCsvReader(std::string&& text) : owned_(std::move(text)), input_(owned_) {}
  CCsvReader(const CCsvReader&) = delete;
  CCsvReader& operator=(const CCsvReader&) = delete;

  // Takes the next line of the input (its line feed dropped). False for an
  // empty line and at the end of the input.
  bool ReadLine();
  // The next field of the current line: up to a comma, a carriage return or a
  // line feed, which is consumed. At the end of the line the current line is
  // emptied, so every later call gives an empty field.
  std::string NextField();
  // The same, appended to out: no text of its own.
  void AppendNextField(std::string& out);
  // The next field as it stands in the line, "##" not replaced: for a test of
  // its first character, which "##" cannot make a letter.
  std::string_view NextRawField();
  // Whether the current line is used up (emptied at its end, or never read).
  bool LineUsedUp() const { return line_.empty(); }

 private:
  std::string owned_;
  std::string_view input_;
  std::size_t inputPos_ = 0;
  std::string_view line_;
  std::size_t position_ = 0;
  static constexpr char separator_ = ',';
  static constexpr std::string_view separatorEscape_ = "##";
  bool stopAtEmptyLine_ = true;
};

// The comma-separated reader over any text: every line and field, checked
// against a plain statement of its rules (fields end at ',', CR or LF; "##"
// read left to right stands for ','; the first empty line ends the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "controller/csv_reader.h"

namespace {

std::vector<std::vector<std::string>> Expected(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) break;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == ',' || line[i] == '\r') {
        std::string unescaped;
        for (std::size_t j = 0; j < field.size(); ++j) {
          if (j + 1 < field.size() && field[j] == '#' && field[j + 1] == '#') {
            unescaped += ',';
            ++j;
          } else {
            unescaped += field[j];
          }
        }
        fields.push_back(unescaped);
        field.clear();
      } else {
        field += line[i];
      }
    }
    lines.push_back(fields);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto expected = Expected(text);
  CCsvReader reader(text);
  std::size_t n = 0;
  while (reader.ReadLine()) {
    if (n >= expected.size()) std::abort();
    std::vector<std::string> fields;
    while (!reader.LineUsedUp()) fields.push_back(reader.NextField());
    if (fields != expected[n]) std::abort();
    if (!reader.NextField().empty()) std::abort();  // a used-up line gives empty fields
    ++n;
  }
  if (n != expected.size()) std::abort();
  return 0;
}

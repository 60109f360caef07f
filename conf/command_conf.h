// command.yml: the controller commands that every poll runs, in file order,
// each with its white and black filters (regular expressions) and its options.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "conf/base_conf.h"
#include "conf/filter_regex.h"
#include "conf/manager_template.h"

namespace conf::Command {

constexpr std::size_t MAX_FILTERS = 256;
constexpr std::size_t MAX_TEXT_UNITS = 4096;
// The option "id" names an entry's state: one line, at most this long.
constexpr std::size_t MAX_ID_UNITS = 128;

class CConf final : public CBaseConf {
 public:
  std::string command;                     // narrow code page
  std::vector<std::string> white_filters;  // UTF-8, exactly as in the file
  std::vector<std::string> black_filters;  // UTF-8, exactly as in the file
  OptionMap options;                       // narrow code page

  std::string ToString() const override;
};

// A filter compiled as the commands match it (conf/filter_regex.h: the
// ECMAScript answers of the standard library, with bounded work), over the
// filter's UTF-8 bytes. Raises CFilterRegexError when it does not compile.
CFilterRegex CompileFilter(const std::string& filter);

class CManager : public CManagerTemplate<std::vector<CConf>> {
 public:
  using CManagerTemplate<std::vector<CConf>>::Load;

  // Every check is made entry by entry inside Parse.
  bool CheckKeys(const YAML::Node&) override { return true; }
  bool Parse(const YAML::Node& root, std::vector<CConf>& list) override;
  bool Validate(std::vector<CConf>&) override { return true; }
  // To the diagnostic log at error level.
  void ReportError(const std::string& text) override;

  // The checks of one entry: lengths, filters (count, length, compilation) and
  // the severity option of "readlog -a".
  bool ValidateEntry(const CConf& entry);

 private:
  // The entry being read, for the findings of collect mode.
  int entryIndex = -1;

  bool ValidateFilters(const std::vector<std::string>& filters, const char* key);
};

}  // namespace conf::Command

// command.yml: the controller commands that every poll runs, in file order,
// each with its white and black filters (regular expressions) and its options.
#pragma once

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include "conf/base_conf.h"
#include "conf/manager_template.h"

namespace conf::Command {

constexpr std::size_t MAX_FILTERS = 256;
constexpr std::size_t MAX_TEXT_UNITS = 4096;

class CConf final : public CBaseConf {
 public:
  std::string command;                     // narrow code page
  std::vector<std::string> white_filters;  // UTF-8, exactly as in the file
  std::vector<std::string> black_filters;  // UTF-8, exactly as in the file
  OptionMap options;                       // narrow code page

  std::string ToString() const override;
};

// A filter compiled as the commands match it: the ECMAScript grammar with the
// default options, over the filter's UTF-8 bytes. Raises std::regex_error when
// the filter does not compile.
std::regex CompileFilter(const std::string& filter);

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
  bool ValidateFilters(const std::vector<std::string>& filters, const char* key);
};

}  // namespace conf::Command

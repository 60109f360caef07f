// The SSH command's fields, its channel release and the filter tests.
#include "ssh/command.h"

namespace ssh {
namespace {

std::vector<std::regex> Compile(const std::vector<std::string>& texts) {
  std::vector<std::regex> list;
  list.reserve(texts.size());
  for (const auto& text : texts) list.emplace_back(text, std::regex::ECMAScript);
  return list;
}

bool FoundIn(const std::vector<std::regex>& filters, const char* text) {
  const char* begin = text != nullptr ? text : "";
  for (const auto& filter : filters) {
    if (std::regex_search(begin, filter)) return true;
  }
  return false;
}

}  // namespace

CCommand::CCommand(std::string command, const std::vector<std::string>& whiteFilters,
                   const std::vector<std::string>& blackFilters, OptionMap options)
    : command_(std::move(command)),
      whiteFilters_(Compile(whiteFilters)),
      blackFilters_(Compile(blackFilters)),
      options_(std::move(options)) {}

CCommand::~CCommand() {
  // Not virtual dispatch: the derived parts are gone already.
  CCommand::CloseChannel();
}

void CCommand::CloseChannel() {
  if (channel_ != nullptr) {
    libssh2_channel_free(channel_);
    channel_ = nullptr;
  }
}

bool CCommand::MatchWhiteFilters(const char* text) const {
  if (whiteFilters_.empty()) return true;
  return FoundIn(whiteFilters_, text);
}

bool CCommand::MatchWhiteFiltersOutput() const { return MatchWhiteFilters(output_.c_str()); }

bool CCommand::MatchBlackFilters(const char* text) const {
  if (blackFilters_.empty()) return false;
  return FoundIn(blackFilters_, text);
}

bool CCommand::MatchBlackFiltersOutput() const { return MatchBlackFilters(output_.c_str()); }

}  // namespace ssh

// The SSH command's fields, its channel release and the filter tests.
#include "ssh/command.h"

namespace ssh {
namespace {

std::vector<conf::CFilterRegex> Compile(const std::vector<std::string>& texts) {
  std::vector<conf::CFilterRegex> list;
  list.reserve(texts.size());
  for (const auto& text : texts) list.emplace_back(text);
  return list;
}

}  // namespace

CCommand::CCommand(std::string command, const std::vector<std::string>& whiteFilters,
                   const std::vector<std::string>& blackFilters, OptionMap options)
    : command_(std::move(command)),
      whiteFilters_(Compile(whiteFilters)),
      blackFilters_(Compile(blackFilters)),
      whiteTexts_(whiteFilters),
      blackTexts_(blackFilters),
      whiteTallies_(whiteFilters.size()),
      blackTallies_(blackFilters.size()),
      options_(std::move(options)) {}

CCommand::~CCommand() {
  // Not virtual dispatch: the derived parts are gone already.
  CCommand::CloseChannel();
}

// Clearing the pointer makes a second call harmless, as when the destructor follows a run that
// already released its channel. The channel belongs to its libssh2 session, so this must run
// before that session is freed.
void CCommand::CloseChannel() {
  if (channel_ != nullptr) {
    libssh2_channel_free(channel_);
    channel_ = nullptr;
  }
}

bool CCommand::Found(std::size_t index, std::string_view text, bool white) const {
  CFilterTally& tally = (white ? whiteTallies_ : blackTallies_)[index];
  switch ((white ? whiteFilters_ : blackFilters_)[index].Search(text)) {
    case conf::CFilterRegex::Result::Match:
      ++tally.judged;
      return true;
    case conf::CFilterRegex::Result::NoMatch:
      ++tally.judged;
      return false;
    case conf::CFilterRegex::Result::LimitExceeded:
      break;
  }
  ++tally.failed;
  return white;
}

bool CCommand::MatchWhiteFilters(std::string_view text) const {
  if (whiteFilters_.empty()) return true;
  for (std::size_t i = 0; i < whiteFilters_.size(); ++i) {
    if (Found(i, text, true)) return true;
  }
  return false;
}

// Tests the whole output as one text, not line by line.
bool CCommand::MatchWhiteFiltersOutput() const { return MatchWhiteFilters(output_); }

bool CCommand::MatchBlackFilters(std::string_view text) const {
  if (blackFilters_.empty()) return false;
  for (std::size_t i = 0; i < blackFilters_.size(); ++i) {
    if (Found(i, text, false)) return true;
  }
  return false;
}

bool CCommand::MatchBlackFiltersOutput() const { return MatchBlackFilters(output_); }

}  // namespace ssh

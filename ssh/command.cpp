// The SSH command's fields, its channel release and the filter tests.
#include "ssh/command.h"

#include <fmt/format.h>

#include "logging/diaglog.h"
#include "messages/convert.h"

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

// Tells whether the filter counts as a match. A search that hits the matching limits has no
// answer, so the result is the one that keeps the line: true for a white filter, false for a black
// one. The flag must therefore name the list the filter came from.
bool CCommand::Found(const conf::CFilterRegex& filter, std::string_view text, bool white) const {
  switch (filter.Search(text)) {
    case conf::CFilterRegex::Result::Match:
      return true;
    case conf::CFilterRegex::Result::NoMatch:
      return false;
    case conf::CFilterRegex::Result::LimitExceeded:
      break;
  }
  LogWarn(
      fmt::format("command:{} - the {} filter \"{}\" exceeded the matching limits on a line of {} bytes; the line "
                  "is kept",
                  command_, white ? "white" : "black", Utf8ToAnsi(filter.GetExpression()), text.size()));
  return white;
}

// One fitting filter is enough, and an empty list lets every text through.
bool CCommand::MatchWhiteFilters(std::string_view text) const {
  if (whiteFilters_.empty()) return true;
  for (const auto& filter : whiteFilters_) {
    if (Found(filter, text, true)) return true;
  }
  return false;
}

// Tests the whole output as one text, not line by line.
bool CCommand::MatchWhiteFiltersOutput() const { return MatchWhiteFilters(output_); }

// The mirror of the white test: an empty list excludes nothing, and the first fitting filter
// decides.
bool CCommand::MatchBlackFilters(std::string_view text) const {
  if (blackFilters_.empty()) return false;
  for (const auto& filter : blackFilters_) {
    if (Found(filter, text, false)) return true;
  }
  return false;
}

bool CCommand::MatchBlackFiltersOutput() const { return MatchBlackFilters(output_); }

}  // namespace ssh

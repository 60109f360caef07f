// An SSH command: the command line run on its own exec channel, its compiled
// white and black filters, its options, and after a run its output and exit
// status. Exec is supplied by the derived classes.
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "conf/filter_regex.h"
#include "platform/net/winsock.h"
#include "ssh/ssh_base.h"

namespace ssh {

// Ordered map from text to text with byte-wise ascending keys.
using OptionMap = std::map<std::string, std::string>;

// What one filter of a command did in its searches: how many lines it judged,
// and how many it could not judge within the engine's limits (then the line
// was kept as if it passed the filter).
struct CFilterTally {
  std::uint64_t judged = 0;
  std::uint64_t failed = 0;
};

class CCommand : public CSSHBase {
 public:
  // Compiles every white text, then every black text (conf/filter_regex.h);
  // an invalid expression throws conf::CFilterRegexError.
  CCommand(std::string command, const std::vector<std::string>& whiteFilters,
           const std::vector<std::string>& blackFilters, OptionMap options);
  ~CCommand() override;

  // 0 when the command was started and its channel handled to the end;
  // otherwise the libssh2 code of the failed step. waitCount: the budget of
  // socket waits per step; waitSeconds: the longest single wait.
  virtual std::int32_t Exec(SOCKET socket, LIBSSH2_SESSION* session, std::int32_t waitCount,
                            const std::int64_t* waitSeconds) = 0;
  // Frees the channel if one is open.
  virtual void CloseChannel();
  // True when the white list is empty or one of its expressions is found in the text.
  // The text is every byte of the view, NUL bytes included: a filter sees
  // the whole line, so nothing after a NUL can slip past a black filter.
  virtual bool MatchWhiteFilters(std::string_view text) const;
  virtual bool MatchWhiteFiltersOutput() const;
  // True when one of the black expressions is found in the text (never for an empty list).
  virtual bool MatchBlackFilters(std::string_view text) const;
  virtual bool MatchBlackFiltersOutput() const;

  std::string GetCommand() const { return command_; }
  const std::string& GetOutput() const { return output_; }
  // Hands the output over (it is empty afterwards): for its last reader.
  std::string TakeOutput() { return std::move(output_); }
  std::int32_t GetExitStatus() const { return exitStatus_; }
  // The exit signal name the last run reported; empty when there was none.
  std::string GetExitSignal() const { return exitSignal_; }
  // The first line the last run wrote on standard error (without its line end,
  // at most STDERR_LINE_LIMIT bytes); empty when it wrote none.
  std::string GetStderrFirstLine() const { return stderrFirstLine_; }
  static constexpr std::size_t STDERR_LINE_LIMIT = 1024;
  const OptionMap& GetOptions() const { return options_; }
  // Per filter, in configured order, since the command was made. The caller
  // says a filter's faults (once per run of them, not per line).
  const std::vector<CFilterTally>& GetFilterTallies(bool white) const { return white ? whiteTallies_ : blackTallies_; }
  const std::vector<std::string>& GetFilterTexts(bool white) const { return white ? whiteTexts_ : blackTexts_; }

 protected:
  void SetOutput(std::string output) { output_ = std::move(output); }
  // The answer of the filter at index of its list for a text. A search the
  // engine gave up on (its limits) counts as found for a white filter and as
  // not found for a black one: the line is kept, as a record too many beats
  // one lost; the filter's tally counts it.
  bool Found(std::size_t index, std::string_view text, bool white) const;

  LIBSSH2_CHANNEL* channel_ = nullptr;
  std::string command_;
  std::vector<conf::CFilterRegex> whiteFilters_;
  std::vector<conf::CFilterRegex> blackFilters_;
  std::vector<std::string> whiteTexts_;
  std::vector<std::string> blackTexts_;
  mutable std::vector<CFilterTally> whiteTallies_;
  mutable std::vector<CFilterTally> blackTallies_;
  OptionMap options_;
  std::string output_;
  std::int32_t exitStatus_ = 0;
  std::string exitSignal_;
  std::string stderrFirstLine_;
};

}  // namespace ssh

// A controller command: an SSH command run on the controller whose raw output
// becomes its result (prompt cut, line ends unified, empty lines dropped, white
// and black filters applied), with the hooks through which a command keeps
// state from one poll to the next.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "controller/output_lines.h"
#include "ssh/client_exec.h"

namespace zolt2 {

// A command's persistent state: key -> value.
using PersistentData = std::map<std::string, std::string>;

// Whether the output of a run that ended well on the SSH side is processed:
// "" when it is, otherwise why not, in the words of the command's failure
// event (a non-zero exit status or a signal: what a refusing controller
// printed is no result). The service and zolt-check's dry run both decide
// here, so the dry run shows what the next poll will do.
std::string RejectedRunReason(const ssh::CClientExec& run);

class CCommand : public ssh::CClientExec {
 public:
  CCommand(std::string command, const std::vector<std::string>& whiteFilters,
           const std::vector<std::string>& blackFilters, ssh::OptionMap options, std::string prompt);
  ~CCommand() override;

  // Runs the command; on success its output is replaced by ProcessOutput of it.
  // A command that ended with a non-zero exit status or by a signal is marked
  // failed instead, and its output is not processed.
  std::int32_t Exec(SOCKET socket, LIBSSH2_SESSION* session, std::int32_t waitCount,
                    const std::int64_t* waitSeconds) override;

  // As in ssh::CCommand (search of every expression over the whole text);
  // filters that are plain texts are searched for as texts, with the same
  // result.
  bool MatchWhiteFilters(std::string_view text) const override;
  bool MatchBlackFilters(std::string_view text) const override;

  // This command keeps no state: the state is ignored and none is returned.
  virtual void SetPersistentData(const PersistentData& state);
  virtual PersistentData GetPersistentData();
  // Raw output -> result. The prompt is plain text (output_lines.h), so no
  // prompt can make this fail.
  virtual std::string ProcessOutput(const std::string& output);
  // The same with the result in place of the raw output (what a run does): a
  // command that keeps only some of its lines need not hold a second copy.
  virtual void ProcessOutputInPlace(std::string& output) { output = ProcessOutput(output); }

  const std::string& GetPrompt() const { return prompt_; }

  // Whether the last run failed after it was started (the controller refused
  // the command, or its output could not be handled), and the reason in words.
  bool Failed() const { return failed_; }
  const std::string& GetFailureText() const { return failureText_; }

 protected:
  void MarkFailed(std::string text) {
    failed_ = true;
    failureText_ = std::move(text);
  }

  std::string prompt_;

 private:
  bool FoundIn(const std::vector<CLiteralFilter>& literal, const std::vector<conf::CFilterRegex>& compiled,
               std::string_view text, bool white) const;

  std::vector<CLiteralFilter> whiteLiterals_;
  std::vector<CLiteralFilter> blackLiterals_;
  bool failed_ = false;
  std::string failureText_;
};

}  // namespace zolt2

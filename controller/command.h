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

// How a run that ended well on the SSH side is taken. The service and
// zolt-check's dry run both decide here, so the dry run shows what the next
// poll will do.
// - RejectedRunReason: "" when its output is processed, otherwise why not, in
//   the words of the command's failure event. Only an end by a signal is
//   refused: the exit status is for the caller, and controllers answer a
//   good run with any status.
// - ExitStatusNote: for a run ended with a non-zero exit status, the status
//   and the first line of standard error in words (a warning of the
//   diagnostic log); "" for status 0 or a signal.
// - NoResultFailure: what a processed run whose output held lines but no
//   result (no table) becomes: with a non-zero status, a failure with
//   ExitStatusNote's text (event 2200), so that a failing controller is not
//   silent; "" otherwise, and "" for a run that printed nothing.
// - EmptyRunNote: for a run with a non-zero status that printed nothing (no
//   line but the prompt and line ends), ExitStatusNote's text: a warning said
//   once while it lasts, not a failure of every poll; "" otherwise.
// - PrintedNothing: whether raw output holds no line but the prompt and its
//   line end.
std::string RejectedRunReason(const ssh::CClientExec& run);
std::string ExitStatusNote(const ssh::CClientExec& run);
std::string NoResultFailure(const ssh::CClientExec& run, bool heldResult, bool printedNothing);
std::string EmptyRunNote(const ssh::CClientExec& run, bool printedNothing);
bool PrintedNothing(std::string_view output, std::string_view prompt);

// The prompt learnt from the "exit" run (`result` is what its Exec returned):
// its output, unchanged (it may be empty). A run that failed or was ended by a
// signal gives the default prompt, and so does a non-zero exit status when
// "exit" printed nothing; a non-zero status with a printed prompt keeps that
// prompt, which controllers that answer "exit" with a status rely on.
inline constexpr const char* DEFAULT_PROMPT = "system> ";
std::string PromptOfExitRun(std::int32_t result, const ssh::CClientExec& exitRun);

class CCommand : public ssh::CClientExec {
 public:
  CCommand(std::string command, const std::vector<std::string>& whiteFilters,
           const std::vector<std::string>& blackFilters, ssh::OptionMap options, std::string prompt);
  ~CCommand() override;

  // Runs the command; on success its output is replaced by ProcessOutput of it.
  // A command ended by a signal is marked failed instead, and its output is
  // not processed; a non-zero exit status is a warning in the diagnostic log,
  // and a failure only when the output then held no result (HeldResult).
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

  // Whether the last ProcessOutput found what the command is read for: for
  // a plain command any line, for the read-log command its table's title.
  virtual bool HeldResult() const { return heldResult_; }

  // Whether the last ProcessOutput ended early because the service is
  // stopping: then nothing of the output was used (a run returns
  // ssh::ERROR_STOPPED).
  bool CutByStop() const { return cutByStop_; }

  // Whether the last run failed after it was started (the controller refused
  // the command, or its output could not be handled), and the reason in words.
  bool Failed() const { return failed_; }
  const std::string& GetFailureText() const { return failureText_; }
  // EmptyRunNote of the last run: "" unless it ended with a non-zero status
  // and printed nothing.
  const std::string& GetEmptyRunNote() const { return emptyRunNote_; }

 protected:
  void MarkFailed(std::string text) {
    failed_ = true;
    failureText_ = std::move(text);
  }

  // Checked between lines; true (and CutByStop) once the stop request is set.
  bool StopBetweenLines() {
    if (!cutByStop_) cutByStop_ = StopRequested();
    return cutByStop_;
  }

  std::string prompt_;
  bool cutByStop_ = false;

 private:
  bool FoundIn(const std::vector<CLiteralFilter>& literal, const std::vector<conf::CFilterRegex>& compiled,
               std::string_view text, bool white) const;

  std::vector<CLiteralFilter> whiteLiterals_;
  std::vector<CLiteralFilter> blackLiterals_;
  bool heldResult_ = false;
  bool failed_ = false;
  std::string failureText_;
  std::string emptyRunNote_;
};

}  // namespace zolt2

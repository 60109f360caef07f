// The controller command's output processing.
#include "controller/command.h"

#include <fmt/format.h>

#include <utility>

#include "controller/output_lines.h"
#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/ids.h"

namespace zolt2 {

namespace {

std::string StderrSaid(const ssh::CClientExec& run) {
  return run.GetStderrFirstLine().empty() ? std::string("-") : run.GetStderrFirstLine();
}

}  // namespace

std::string RejectedRunReason(const ssh::CClientExec& run) {
  if (run.GetExitSignal().empty()) return std::string();
  return FormatStringMessageA(IDS_COMMAND_EXIT_SIGNAL, run.GetExitSignal(), StderrSaid(run));
}

std::string ExitStatusNote(const ssh::CClientExec& run) {
  if (run.GetExitStatus() == 0 || !run.GetExitSignal().empty()) return std::string();
  return FormatStringMessageA(IDS_COMMAND_EXIT_STATUS, run.GetExitStatus(), StderrSaid(run));
}

std::string NoResultFailure(const ssh::CClientExec& run, bool heldResult, bool printedNothing) {
  return heldResult || printedNothing ? std::string() : ExitStatusNote(run);
}

std::string EmptyRunNote(const ssh::CClientExec& run, bool printedNothing) {
  return printedNothing ? ExitStatusNote(run) : std::string();
}

bool PrintedNothing(std::string_view output, std::string_view prompt) {
  const CPromptCutter cutter{std::string(prompt)};
  bool nothing = true;
  ForEachLine(output, [&](std::string_view raw) {
    const std::string_view line = cutter.CutView(raw);
    if (!line.empty() && line != "\r") nothing = false;
  });
  return nothing;
}

std::string PromptOfExitRun(std::int32_t result, const ssh::CClientExec& exitRun) {
  if (result != 0 || !RejectedRunReason(exitRun).empty()) return DEFAULT_PROMPT;
  if (exitRun.GetExitStatus() != 0 && exitRun.GetOutput().empty()) return DEFAULT_PROMPT;
  return exitRun.GetOutput();
}

CCommand::CCommand(std::string command, const std::vector<std::string>& whiteFilters,
                   const std::vector<std::string>& blackFilters, ssh::OptionMap options, std::string prompt)
    : ssh::CClientExec(std::move(command), whiteFilters, blackFilters, std::move(options)), prompt_(std::move(prompt)) {
  whiteLiterals_.reserve(whiteFilters.size());
  for (const auto& f : whiteFilters) whiteLiterals_.emplace_back(f);
  blackLiterals_.reserve(blackFilters.size());
  for (const auto& f : blackFilters) blackLiterals_.emplace_back(f);
}

CCommand::~CCommand() = default;

std::int32_t CCommand::Exec(SOCKET socket, LIBSSH2_SESSION* session, std::int32_t waitCount,
                            const std::int64_t* waitSeconds) {
  failed_ = false;
  failureText_.clear();
  cutByStop_ = false;
  emptyRunNote_.clear();
  std::int32_t rc = ssh::CClientExec::Exec(socket, session, waitCount, waitSeconds);
  if (rc != 0) return rc;
  // The NUL rule (output_lines.h) holds for the whole output, also for the
  // lines a command hands on as they were read.
  MarkNulBytes(output_);
  // What a command ended by a signal printed is no result: for the read-log
  // command it could be a cut table, or move the last record.
  if (std::string why = RejectedRunReason(*this); !why.empty()) {
    MarkFailed(std::move(why));
    SetOutput(std::string());
    return 0;
  }
  const std::string note = ExitStatusNote(*this);
  if (!note.empty()) LogWarn(fmt::format("command:{} - {}", command_, note));
  const bool nothing = !note.empty() && PrintedNothing(output_, prompt_);
  ProcessOutputInPlace(output_);
  if (cutByStop_) {
    // Nothing was written or learned: the next start reads the same records.
    SetOutput(std::string());
    return ssh::ERROR_STOPPED;
  }
  emptyRunNote_ = EmptyRunNote(*this, nothing);
  if (std::string why = NoResultFailure(*this, HeldResult(), nothing); !why.empty() && !Failed()) {
    MarkFailed(std::move(why));
  }
  return 0;
}

bool CCommand::FoundIn(const std::vector<CLiteralFilter>& literal, const std::vector<conf::CFilterRegex>& compiled,
                       std::string_view text, bool white) const {
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    bool found = i < literal.size() && literal[i].IsLiteral() ? literal[i].FoundIn(text) : Found(i, text, white);
    if (found) return true;
  }
  return false;
}

bool CCommand::MatchWhiteFilters(std::string_view text) const {
  if (whiteFilters_.empty()) return true;
  return FoundIn(whiteLiterals_, whiteFilters_, text, true);
}

bool CCommand::MatchBlackFilters(std::string_view text) const {
  if (blackFilters_.empty()) return false;
  return FoundIn(blackLiterals_, blackFilters_, text, false);
}

void CCommand::SetPersistentData(const PersistentData&) {}

PersistentData CCommand::GetPersistentData() { return {}; }

std::string CCommand::ProcessOutput(const std::string& output) {
  std::string result;
  result.reserve(output.size());
  heldResult_ = false;
  cutByStop_ = false;
  const CPromptCutter prompt(prompt_);
  std::string line;
  ForEachLine(output, [&](std::string_view raw) {
    prompt.Cut(raw, line);
    // "\r$" -> "\n": "$" matches only at the very end of the text.
    if (!line.empty() && line.back() == '\r') line.back() = '\n';
    // A line with nothing but its line end (only a prompt or only a carriage
    // return) is as empty as one without any.
    if (line.empty() || line == "\n") return;
    if (StopBetweenLines()) return;
    heldResult_ = true;
    if (MatchWhiteFilters(line) && !MatchBlackFilters(line)) result += line;
  });
  if (cutByStop_) result.clear();
  return result;
}

}  // namespace zolt2

// The read-log command's parsing of the controller's event table.
#include "controller/readlog_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "controller/csv_reader.h"
#include "controller/output_lines.h"
#include "controller/record_cursor.h"
#include "controller/record_output.h"
#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"

namespace zolt2 {

CReadLogCommand::CReadLogCommand(std::string command, const std::vector<std::string>& whiteFilters,
                                 const std::vector<std::string>& blackFilters, ssh::OptionMap options,
                                 std::string prompt)
    : CCommand(std::move(command), whiteFilters, blackFilters, std::move(options), std::move(prompt)) {
  stateKey_ = command_;
  auto title = options_.find("title");
  title_ = title != options_.end() ? title->second : DEFAULT_TITLE;

  auto severity = options_.find("severity");
  if (severity == options_.end()) return;
  const std::string& value = severity->second;
  if (value.find(',') != std::string::npos) {
    std::string_view firstLine(value);
    firstLine = firstLine.substr(0, firstLine.find('\n'));
    severities_.reserve(static_cast<std::size_t>(std::count(firstLine.begin(), firstLine.end(), ',')) + 1);
    CCsvReader reader(value);
    if (reader.ReadLine()) {
      // An empty field (a trailing comma, two commas in a row) is an entry too.
      while (!reader.LineUsedUp()) severities_.push_back(reader.NextField());
    }
  } else if (!value.empty()) {
    severities_.push_back(value);
  }
}

CReadLogCommand::~CReadLogCommand() = default;

const RecordMark& CReadLogCommand::GetJournalMark() const {
  static const RecordMark none;
  return journalMarks_.empty() ? none : journalMarks_.front();
}

void CReadLogCommand::SetPersistentData(const PersistentData& state) {
  auto last = state.find(LAST_RECORD_KEY);
  if (last == state.end()) return;
  auto older = state.find(OLDER_RECORDS_KEY);
  auto repeat = state.find(REPEAT_COUNT_KEY);
  cursor_ = CRecordCursor(last->second, older != state.end() ? older->second : std::string(),
                          repeat != state.end() ? std::string_view(repeat->second) : std::string_view());
}

PersistentData CReadLogCommand::GetPersistentData() {
  PersistentData state{{LAST_RECORD_KEY, cursor_.Last()}};
  // A state of one record stays as earlier versions wrote it.
  if (cursor_.Records().size() > 1) {
    state.emplace(OLDER_RECORDS_KEY, cursor_.Older());
    if (cursor_.Repeat() > 0) state.emplace(REPEAT_COUNT_KEY, std::to_string(cursor_.Repeat()));
  }
  return state;
}

namespace {

// A line of the output as the table is read: the prompt cut from its start,
// NUL bytes marked (in a copy kept in marked, only for a line that has one),
// its line ends dropped.
std::string_view TableLine(std::string_view raw, const CPromptCutter& prompt, std::deque<std::string>& marked) {
  std::string_view line = prompt.CutView(raw);
  if (line.find('\0') != std::string_view::npos) {
    marked.emplace_back(line);
    MarkNulBytes(marked.back());
    line = marked.back();
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // "\r$" -> ""
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A record line without its Index.
std::string_view WithoutIndex(std::string_view line) {
  if (std::size_t comma = line.find(','); comma != std::string_view::npos) line.remove_prefix(comma + 1);
  return line;
}

}  // namespace

std::size_t CReadLogCommand::NeededOutput(std::string_view output, std::size_t from) {
  if (from == 0) {
    scanFrom_ = 0;
    scanSearched_ = 0;
    scanTitleSeen_ = false;
    scanStop_ = std::string_view::npos;
    scanRecords_ = 0;
    scanFinder_.emplace(cursor_, journalMarks_);
    scanCursor_ = CRecordCursor();
  }
  // Found at the end of earlier bytes: nothing after it is needed.
  if (scanStop_ != std::string_view::npos) return scanStop_;
  // Past the title with no record to stop at (the first poll): all of it.
  if (scanTitleSeen_ && !scanFinder_->CanStop()) return output.size();
  const CPromptCutter prompt(prompt_);
  std::deque<std::string> marked;
  for (;;) {
    marked.clear();
    // Only whole lines: the last one may go on in the next bytes, where the
    // search for its end goes on (a long line is not searched again for every
    // piece of it that arrives).
    const std::size_t end = output.find('\n', std::max(scanFrom_, scanSearched_));
    if (end == std::string_view::npos) {
      scanSearched_ = output.size();
      return output.size();
    }
    const std::string_view line = TableLine(output.substr(scanFrom_, end - scanFrom_), prompt, marked);
    scanFrom_ = end + 1;
    if (line.empty()) continue;
    if (!scanTitleSeen_) {
      if (line != title_) return scanStop_ = scanFrom_;  // ProcessOutput stops at a wrong title
      scanTitleSeen_ = true;
      if (!scanFinder_->CanStop()) return output.size();
      continue;
    }
    const std::string_view record = WithoutIndex(line);
    ++scanRecords_;
    scanCursor_.Append(record);
    // The new records known and read, and the records read that the next
    // cursor takes.
    if (scanFinder_->Feed(record) && scanCursor_.Complete() && scanRecords_ >= scanFinder_->NewEnd()) {
      return scanStop_ = scanFrom_;
    }
  }
}

std::size_t RecordLevelIndex(std::string_view record) {
  switch (record.empty() ? '\0' : record[0]) {
    case 'E':
    case 'e':
      return 0;
    case 'W':
    case 'w':
      return 1;
    case 'I':
    case 'i':
      return 2;
    default:
      return 3;
  }
}

std::string CReadLogCommand::ProcessOutput(const std::string& output) {
  std::string result = output;
  ProcessOutputInPlace(result);
  return result;
}

namespace {

// The kept records' raw lines, moved to the start of the output as they are
// found (each to a place at or before its own, so memmove suffices), each
// with a line feed: the result, and the batch to write, read back from there
// so that a table of tiny records needs no list of them beside it.
class CKeptLines final : public RecordBatch {
 public:
  CKeptLines(std::string& output, const CPromptCutter& prompt) : output_(output), prompt_(prompt) {}

  void Keep(std::string_view raw) {
    std::memmove(output_.data() + end_, raw.data(), raw.size());
    end_ += raw.size();
    // The output's last line may have had none; it is added once the table
    // has been read, so that the output does not move under the reading.
    if (end_ < output_.size()) output_[end_] = '\n';
    ++end_;
  }
  // The output becomes the kept lines.
  void Finish() {
    if (end_ > output_.size()) {
      output_.push_back('\n');
    } else {
      output_.resize(end_);
    }
  }

  // Oldest first: from the end of the kept lines back.
  void Restart() override { at_ = end_; }
  bool Next(std::string_view& record) override {
    if (at_ == 0) return false;
    const std::string_view kept(output_.data(), at_ - 1);
    const std::size_t feed = kept.rfind('\n');
    const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    marked_.clear();
    record = WithoutIndex(TableLine(kept.substr(start), prompt_, marked_));
    at_ = start;
    return true;
  }

 private:
  std::string& output_;
  const CPromptCutter& prompt_;
  std::size_t end_ = 0;
  std::size_t at_ = 0;
  std::deque<std::string> marked_;
};

// A warning that a table may give once per line (ten million empty lines
// are ten million warnings, hundreds of megabytes of log that rotate every
// older file away): the first is written as it comes, the rest are counted,
// and one line with the count follows when the table has been read.
class CRepeatedWarning {
 public:
  explicit CRepeatedWarning(std::string text) : text_(std::move(text)) {}
  ~CRepeatedWarning() {
    if (count_ <= 1) return;
    try {
      LogWarn(fmt::format("{} ({} lines in all)", text_, count_));
    } catch (...) {  // a log that cannot take it loses the line, not the poll
    }
  }
  CRepeatedWarning(const CRepeatedWarning&) = delete;
  CRepeatedWarning& operator=(const CRepeatedWarning&) = delete;

  void Note() {
    if (count_++ == 0) LogWarn(text_);
  }

 private:
  std::string text_;
  std::uint64_t count_ = 0;
};

}  // namespace

CStopFinder CReadLogCommand::FindStop(std::string_view output) const {
  CStopFinder finder(cursor_, journalMarks_);
  if (!finder.CanStop()) {
    finder.End();
    return finder;
  }
  const CPromptCutter prompt(prompt_);
  std::deque<std::string> marked;
  bool title = false;
  ForEachLine(output, [&](std::string_view raw) {
    if (finder.Decided()) return;
    marked.clear();
    const std::string_view line = TableLine(raw, prompt, marked);
    if (line.empty()) return;
    if (!title) {
      title = true;
      if (line != title_) finder.End();  // no table: nothing to stop at
      return;
    }
    finder.Feed(WithoutIndex(line));
  });
  finder.End();
  return finder;
}

void CReadLogCommand::ProcessOutputInPlace(std::string& output) {
  tally_ = CTally{};
  cutByStop_ = false;
  const CPromptCutter prompt(prompt_);
  // Which records are new, found first: whether a record is one of the
  // remembered sequence may take the records below it to tell.
  const CStopFinder finder = FindStop(output);
  const bool remembered = finder.CanStop();

  CKeptLines kept(output, prompt);
  std::size_t keptCount = 0;
  // The table's newest records as read: where the next poll stops.
  CRecordCursor newest;
  bool titleSeen = false;
  std::size_t records = 0;
  std::size_t readAsNew = 0;

  // Lines are looked at in place. Only a line with a NUL (output that did not
  // go through the NUL rule yet) is copied, to be marked.
  std::deque<std::string> marked;
  CRepeatedWarning emptyLines(fmt::format("command:{} - empty result", command_));
  std::string_view text(output);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;

    std::string_view line = TableLine(raw, prompt, marked);
    if (line.empty()) {
      emptyLines.Note();
      continue;
    }
    if (!titleSeen) {
      if (line == title_) {
        titleSeen = true;
        tally_.titleSeen = true;
        continue;
      }
      ReportTitleMismatch(std::string(line));
      tally_.titleMismatch = true;
      break;
    }
    line = WithoutIndex(line);
    newest.Append(line);
    // Past the new records only what the cursor takes is read.
    const std::size_t number = records++;
    if (!finder.IsNew(number)) {
      if (number >= finder.NewEnd() && newest.Complete()) break;
      continue;
    }
    // A filter may take milliseconds per record: a stop does not wait for
    // the rest of a long table. Nothing of it is written, the cursor stays,
    // and the next start reads these records again.
    if (StopBetweenLines()) {
      tally_ = CTally{};
      output.clear();
      return;
    }
    ++readAsNew;
    ++tally_.read[RecordLevelIndex(line)];
    for (const auto& severity : severities_) {
      if (!line.starts_with(severity)) continue;
      // The first severity that fits decides; a filtered line tries no other.
      if (MatchWhiteFilters(line) && !MatchBlackFilters(line)) {
        ++tally_.kept[RecordLevelIndex(line)];
        ++keptCount;
        kept.Keep(raw);
      }
      break;
    }
  }
  kept.Finish();
  if (tally_.titleMismatch) return;

  // A remembered sequence that the table no longer holds, or one the table
  // cannot place for sure: said in the same transaction as the records, so
  // that it is said once.
  std::vector<EventToWrite> leading;
  if (remembered && (!finder.Found() || finder.Doubtful()) && readAsNew > 0) {
    const WString commandText = ToWide(command_);
    const WString count = ToWide(std::to_string(readAsNew));
    leading.push_back({EVENTLOG_WARNING_TYPE, MSG_LOG_CLEARED, {commandText, count}, std::string()});
  }
  std::int64_t lastEvent = 0;
  tally_.overwrites.pollAfter = pollMark_;
  const bool anything = keptCount > 0 || !leading.empty();
  if (const DWORD error = anything ? WriteRecordEvents(kept, stateKey_, leading, lastEvent, &tally_.overwrites) : 0;
      error != 0) {
    // Nothing of the batch is in the log: the last record stays, so that the
    // next poll reads the same records again.
    tally_.writeFailed = true;
    MarkFailed(FormatStringMessageA(IDS_EVENTS_NOT_WRITTEN, GetSystemErrorTextA(error)));
    output.clear();
    return;
  }
  if (!leading.empty()) {
    tally_.logCleared = true;
    LogWarn(ToNarrow(FormatEventMessageW(MSG_LOG_CLEARED, leading.front().strings[0], leading.front().strings[1])));
  }
  if (!titleSeen) return;  // no table: nothing learned about where copying stopped
  if (!newest.Empty()) cursor_ = std::move(newest);
  journalMarks_.clear();
}

void CReadLogCommand::ReportTitleMismatch(const std::string& line) const {
  WString command = ToWide(command_);
  WString reason = FormatStringMessageW(IDS_TITLE_DID_NOT_MATCH, ToWide(line));
  ReportErrorEvent(MSG_COMMAND_ERROR, command, reason);
  LogError(ToNarrow(FormatEventMessageW(MSG_COMMAND_ERROR, command, reason)));
}

}  // namespace zolt2

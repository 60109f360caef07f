// Writing the kept records as events, and finding the newest of them again.
#include "controller/record_output.h"

#include <fmt/format.h>

#include <charconv>

#include "controller/csv_reader.h"
#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/ids.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/codepage.h"

namespace zolt2 {

namespace {

// The columns of a record (after the Index) and the journal fields they
// become, so that the journal can be searched by them.
constexpr const char* RECORD_FIELDS[] = {
    "ZOLT_CTL_SEVERITY", "ZOLT_CTL_SERVICE_STATE", "ZOLT_CTL_SOURCE",  "ZOLT_CTL_DATE",
    "ZOLT_CTL_SEQUENCE", "ZOLT_CTL_EVENT_ID",      "ZOLT_CTL_MESSAGE", "ZOLT_CTL_AUXLOG",
};

}  // namespace

std::vector<forward::Field> RecordFields(std::string_view record) {
  // Split at commas only: a CR or LF inside a column is the column's, not an
  // end of the record ("##" stands for a comma, as in the table).
  std::vector<forward::Field> fields;
  for (const char* name : RECORD_FIELDS) {
    if (record.data() == nullptr) break;
    const std::size_t comma = record.find(',');
    const std::string_view raw = record.substr(0, comma);
    record = comma == std::string_view::npos ? std::string_view() : record.substr(comma + 1);
    std::string value;
    std::size_t at = 0;
    for (std::size_t hit; (hit = raw.find("##", at)) != std::string_view::npos; at = hit + 2) {
      value.append(raw, at, hit - at);
      value += ',';
    }
    value.append(raw, at);
    if (!value.empty()) fields.push_back(forward::Field{name, AnsiToUtf8(value)});
  }
  return fields;
}

namespace {

constexpr std::string_view DATA_TAG = "ZOLT-RECORD";
constexpr std::string_view DIGEST_TAG = " sha256=";
constexpr std::size_t JOURNAL_PAGE = 512;
// The most of a record its log line shows: the whole record is already in
// the command's result line, and a copy of a record of hundreds of megabytes
// beside the table would pass the memory the poll may take.
constexpr std::size_t MAX_LOG_LINE_RECORD = 1024 * 1024;

// What a record becomes: its event's type and id, or none for a severity
// without an event (the log still shows the record), and its log line's level
// (0 info, 1 warning, 2 error).
struct RecordKind {
  WORD type = 0;
  DWORD id = 0;
  int level = 1;
};

RecordKind KindOf(std::string_view severity) {
  switch (severity.empty() ? '\0' : severity[0]) {
    case 'E':
    case 'e':
      return {EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR, 2};
    case 'W':
    case 'w':
      return {EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, 1};
    case 'I':
    case 'i':
      return {EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, 0};
    default:
      return {};
  }
}

// A record's event text "ZOLTDate : DATE\nRECORD" (ANSI code page) and its
// kind. The text is made again for the log line after the commit rather than
// kept: a large table would otherwise be held twice more.
// Of a record longer than limit only its first limit bytes are taken, and
// the cut mark after them.
RecordKind RecordText(std::string_view record, std::string& narrow, std::size_t limit) {
  CCsvReader reader(record);
  reader.ReadLine();
  const std::string_view severity = reader.NextRawField();  // only its first letter counts
  reader.NextRawField();                                    // Service State
  reader.NextRawField();                                    // Source
  narrow.assign("ZOLTDate : ");
  reader.AppendNextField(narrow);  // Date
  narrow.push_back('\n');
  narrow.append(record.substr(0, limit));
  if (record.size() > limit) narrow.append(ToNarrow(INSERTION_STRING_CUT_MARK));
  return KindOf(severity);
}

// The record's diagnostic log line: its event's message with the whole text,
// either the text itself or made in formatted.
std::string_view RecordLogLine(const RecordKind& kind, const std::string& narrow, bool utf8CodePage,
                               std::string& formatted) {
  // The record messages are "%1\r\n", whose line end the formatting drops: a
  // well-formed text in a UTF-8 code page is its own line, without the two
  // conversions. A text that ends in a line break of its own takes the
  // formatting, which trims it.
  if (utf8CodePage && !narrow.empty() && narrow.back() != '\r' && narrow.back() != '\n' &&
      narrow.find('\0') == std::string::npos && IsValidUtf8(narrow)) {
    return narrow;
  }
  formatted = ToNarrow(FormatEventMessageW(kind.id != 0 ? kind.id : MSG_RECORD_INFO, ToWide(narrow)));
  return formatted;
}

#ifdef ZOLT_TEST_HOOKS
BatchCommittedHook batchCommitted = nullptr;
#endif

}  // namespace

#ifdef ZOLT_TEST_HOOKS
void SetBatchCommittedHook(BatchCommittedHook hook) { batchCommitted = hook; }
#endif

RecordMark RecordMark::Of(std::string_view record) {
  RecordMark mark;
  mark.length = record.size();
  mark.prefix = std::string(record.substr(0, MAX_PREFIX));
  if (record.size() > MAX_PREFIX) {
    mark.hasDigest = true;
    mark.digest = DigestOf(record);
  }
  return mark;
}

void RecordEventData(const std::string& stateKey, std::string_view record, bool inString, std::string& data) {
  char length[24];
  const auto written = std::to_chars(length, length + sizeof length, record.size());
  data.assign(DATA_TAG);
  data += '\n';
  data += stateKey;
  data += '\n';
  data.append(length, written.ptr);
  // The string holds a record it keeps byte for byte whole: the digest is
  // made of it when read.
  if (!inString && record.size() > RecordMark::MAX_PREFIX) {
    data += DIGEST_TAG;
    data += DigestHex(DigestOf(record));
  }
  data += '\n';
  if (!inString) data.append(record.substr(0, RecordMark::MAX_PREFIX));
}

std::string RecordEventData(const std::string& stateKey, std::string_view record, bool inString) {
  std::string data;
  RecordEventData(stateKey, record, inString, data);
  return data;
}

bool ParseRecordEventData(std::string_view data, std::string_view firstString, std::string& stateKey,
                          RecordMark& mark) {
  auto take = [&data](std::string_view& field) {
    const std::size_t end = data.find('\n');
    if (end == std::string_view::npos) return false;
    field = data.substr(0, end);
    data.remove_prefix(end + 1);
    return true;
  };
  std::string_view tag, key, length;
  if (!take(tag) || tag != DATA_TAG || !take(key) || !take(length)) return false;
  bool hasDigest = false;
  RecordDigest digest{};
  if (const std::size_t at = length.find(DIGEST_TAG); at != std::string_view::npos) {
    if (!DigestFromHex(length.substr(at + DIGEST_TAG.size()), digest)) return false;
    hasDigest = true;
    length = length.substr(0, at);
  }
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec != std::errc() || end != length.data() + length.size() || n == 0) return false;
  std::string_view prefix = data;
  if (data.empty()) {
    // In the string, after the date's line.
    const std::size_t dateEnd = firstString.find('\n');
    if (!firstString.starts_with("ZOLTDate : ") || dateEnd == std::string_view::npos) return false;
    const std::string_view record = firstString.substr(dateEnd + 1);
    if (record.size() != n || hasDigest) return false;
    prefix = record.substr(0, RecordMark::MAX_PREFIX);
    if (n > RecordMark::MAX_PREFIX) {
      hasDigest = true;
      digest = DigestOf(record);
    }
  } else if (data.size() != std::min(n, RecordMark::MAX_PREFIX) || (hasDigest && n <= RecordMark::MAX_PREFIX)) {
    return false;
  }
  stateKey = std::string(key);
  mark.length = n;
  mark.prefix = std::string(prefix);
  mark.hasDigest = hasDigest;
  mark.digest = digest;
  return true;
}

DWORD WriteRecordEvents(RecordBatch& records, const std::string& stateKey, const std::vector<EventToWrite>& leading,
                        std::int64_t& lastEvent, BatchOverwrites* overwrites) {
  const bool utf8CodePage = IsUtf8CodePage(CP_THREAD_ACP);
  std::string narrow;
  std::string stored;
  std::size_t nextLeading = 0;
  records.Restart();
  const StreamSupplier next = [&](StreamedEvent& event) {
    if (nextLeading < leading.size()) {
      FillStreamedEvent(leading[nextLeading++], event);
      return true;
    }
    std::string_view record;
    while (records.Next(record)) {
      // The string depends on no more of the text than this.
      const RecordKind kind = RecordText(record, narrow, INSERTION_STRING_TEXT_BYTES);
      if (kind.id == 0) continue;  // no event; its log line comes after the write
      event.type = kind.type;
      event.eventId = kind.id;
      StoredInsertionString(narrow, utf8CodePage, stored);
      event.strings.push_back(stored);
      // Most records are stored as they are (UTF-8, no NUL, not cut).
      RecordEventData(stateKey, record, stored == narrow, event.data);
      // The journal fields only when events are forwarded.
      if (event.forwarded) event.fields = RecordFields(record);
      return true;
    }
    return false;
  };

  std::size_t count = 0;
  // Closed after the log lines: the close copies the batch into the database
  // proper, which the events need not wait for.
  CEventSourceHandle source;
  if (overwrites != nullptr && overwrites->pollAfter && source.Get() != nullptr) {
    eventlog::WatchOverwrites(source.Get(), *overwrites->pollAfter);
  }
  const DWORD error =
      source.Get() == nullptr ? source.Error() : ReportEventStream(source.Get(), next, count, lastEvent);
  if (error != 0) {
    LogErrorW(FormatStringMessageW(IDS_EVENTS_NOT_WRITTEN, GetSystemErrorTextW(error)));
    return error;
  }
  if (overwrites != nullptr) {
    overwrites->overwritten = eventlog::OverwrittenEvents(source.Get());
    overwrites->written = count;
    // One transaction numbers its events one after another.
    overwrites->firstEvent = count > 0 ? lastEvent - static_cast<std::int64_t>(count) + 1 : 0;
  }
#ifdef ZOLT_TEST_HOOKS
  if (batchCommitted != nullptr) batchCommitted();
#endif
  LogInfo("--- Event Log Write Start ---");
  std::string formatted;
  records.Restart();
  for (std::string_view record; records.Next(record);) {
    const RecordKind kind = RecordText(record, narrow, MAX_LOG_LINE_RECORD);
    const std::string_view line = RecordLogLine(kind, narrow, utf8CodePage, formatted);
    if (kind.level == 2) {
      LogError(line);
    } else if (kind.level == 1) {
      LogWarn(line);
    } else {
      LogInfo(line);
    }
  }
  LogInfo("--- Event Log Write End ---");
  return 0;
}

DWORD WriteRecordEvents(const std::vector<std::string_view>& records, const std::string& stateKey,
                        const std::vector<EventToWrite>& leading, std::int64_t& lastEvent) {
  class Listed final : public RecordBatch {
   public:
    explicit Listed(const std::vector<std::string_view>& records) : records_(records) {}
    void Restart() override { at_ = records_.size(); }
    bool Next(std::string_view& record) override {
      if (at_ == 0) return false;
      record = records_[--at_];
      return true;
    }

   private:
    const std::vector<std::string_view>& records_;
    std::size_t at_ = 0;
  };
  Listed batch(records);
  return WriteRecordEvents(batch, stateKey, leading, lastEvent);
}

namespace {

// Walks the record events of the state key newest first, within the bounds,
// a page at a time and no more than reach events (0: no bound); take is given
// each one's mark and number and returns false to end the walk. None: the
// walk ended without take ending it.
template <typename Take>
JournalStatus WalkRecordMarks(const std::string& stateKey, std::string& error, std::int64_t afterRecord,
                              std::int64_t beforeRecord, std::size_t reach, Take take) {
  eventlog::EventQuery query;
  query.afterRecord = afterRecord;
  query.beforeRecord = beforeRecord;
  query.source = ToNarrow(WString(EVENT_SOURCE_NAME));
  query.eventIds = {MSG_RECORD_ERROR, MSG_RECORD_WARNING, MSG_RECORD_INFO};
  query.newestFirst = true;
  std::size_t looked = 0;
  for (;;) {
    query.limit = reach == 0 ? JOURNAL_PAGE : std::min(JOURNAL_PAGE, reach - looked);
    if (query.limit == 0) return JournalStatus::None;
    std::vector<eventlog::EventRecord> page;
    const eventlog::ReadStatus status = eventlog::ReadEvents(query, page, error);
    if (status == eventlog::ReadStatus::NoStore) return JournalStatus::None;
    if (status == eventlog::ReadStatus::Failed) return JournalStatus::Failed;
    for (const auto& event : page) {
      std::string key;
      RecordMark found;
      const std::string_view data(reinterpret_cast<const char*>(event.data.data()), event.data.size());
      const std::string_view firstString = event.strings.empty() ? std::string_view() : event.strings.front();
      if (ParseRecordEventData(data, firstString, key, found) && key == stateKey &&
          !take(std::move(found), event.recordNumber)) {
        return JournalStatus::Found;
      }
    }
    looked += page.size();
    if (page.size() < query.limit) return JournalStatus::None;
    query.beforeRecord = page.back().recordNumber;
  }
}

}  // namespace

JournalStatus FindOlderRecordMarks(const std::string& stateKey, std::vector<RecordMark>& marks, std::size_t most,
                                   std::string& error, std::int64_t beforeRecord, std::size_t reach) {
  if (marks.size() >= most || reach == 0) return marks.empty() ? JournalStatus::None : JournalStatus::Found;
  const JournalStatus status =
      WalkRecordMarks(stateKey, error, 0, beforeRecord, reach, [&](RecordMark&& mark, std::int64_t) {
        marks.push_back(std::move(mark));
        return marks.size() < most;
      });
  if (status == JournalStatus::Failed) return status;
  return marks.empty() ? JournalStatus::None : JournalStatus::Found;
}

JournalStatus FindNewestRecordMark(const std::string& stateKey, RecordMark& mark, std::string& error,
                                   std::int64_t afterRecord, std::int64_t beforeRecord, std::int64_t* recordNumber) {
  return WalkRecordMarks(stateKey, error, afterRecord, beforeRecord, 0, [&](RecordMark&& found, std::int64_t number) {
    mark = std::move(found);
    if (recordNumber != nullptr) *recordNumber = number;
    return false;
  });
}

}  // namespace zolt2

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

namespace zolt2 {

namespace {

// The columns of a record (after the Index) and the journal fields they
// become, so that the journal can be searched by them.
constexpr const char* RECORD_FIELDS[] = {
    "ZOLT_CTL_SEVERITY", "ZOLT_CTL_SERVICE_STATE", "ZOLT_CTL_SOURCE",  "ZOLT_CTL_DATE",
    "ZOLT_CTL_SEQUENCE", "ZOLT_CTL_EVENT_ID",      "ZOLT_CTL_MESSAGE", "ZOLT_CTL_AUXLOG",
};

std::vector<forward::Field> RecordFields(const std::string& record) {
  std::vector<forward::Field> fields;
  CCsvReader reader(record);
  reader.ReadLine();
  for (const char* name : RECORD_FIELDS) {
    std::string value = reader.NextField();
    if (!value.empty()) fields.push_back(forward::Field{name, AnsiToUtf8(value)});
  }
  return fields;
}

constexpr std::string_view DATA_TAG = "ZOLT-RECORD";
constexpr std::size_t JOURNAL_PAGE = 512;

// A record's log line, formatted only when it is written: from the batch's
// event (the text is not held twice), or its own text for a record that
// makes no event.
struct LogLine {
  int level;          // 0 info, 1 warning, 2 error
  std::size_t event;  // index in the batch, or NO_EVENT
  WString text;       // the record's text when there is no event
};
constexpr std::size_t NO_EVENT = static_cast<std::size_t>(-1);

}  // namespace

RecordMark RecordMark::Of(std::string_view record) {
  RecordMark mark;
  mark.length = record.size();
  mark.prefix = std::string(record.substr(0, MAX_PREFIX));
  return mark;
}

std::string RecordEventData(const std::string& stateKey, std::string_view record) {
  std::string data(DATA_TAG);
  data += '\n';
  data += stateKey;
  data += '\n';
  data += std::to_string(record.size());
  data += '\n';
  data.append(record.substr(0, RecordMark::MAX_PREFIX));
  return data;
}

bool ParseRecordEventData(std::string_view data, std::string& stateKey, RecordMark& mark) {
  auto take = [&data](std::string_view& field) {
    const std::size_t end = data.find('\n');
    if (end == std::string_view::npos) return false;
    field = data.substr(0, end);
    data.remove_prefix(end + 1);
    return true;
  };
  std::string_view tag, key, length;
  if (!take(tag) || tag != DATA_TAG || !take(key) || !take(length)) return false;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec != std::errc() || end != length.data() + length.size() || n == 0) return false;
  if (data.size() != std::min(n, RecordMark::MAX_PREFIX)) return false;
  stateKey = std::string(key);
  mark.length = n;
  mark.prefix = std::string(data);
  return true;
}

DWORD WriteRecordEvents(const std::vector<std::string>& records, const std::string& stateKey,
                        const std::vector<EventToWrite>& leading, std::int64_t& lastEvent) {
  std::vector<EventToWrite> batch = leading;
  std::vector<LogLine> lines;
  const forward::Settings forwarding = forward::CurrentSettings();
  const bool forwarded = forwarding.journal != forward::Mode::Off || forwarding.syslog != forward::Mode::Off;
  batch.reserve(leading.size() + records.size());
  lines.reserve(records.size());
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    CCsvReader reader(*record);
    reader.ReadLine();
    std::string severity = reader.NextField();
    reader.NextField();  // Service State
    reader.NextField();  // Source
    std::string date = reader.NextField();

    WString text = ToWide(fmt::format("ZOLTDate : {0}\n{1}", date, *record));
    WORD type = 0;
    DWORD id = 0;
    switch (severity.empty() ? '\0' : severity[0]) {
      case 'E':
      case 'e':
        type = EVENTLOG_ERROR_TYPE;
        id = MSG_RECORD_ERROR;
        break;
      case 'W':
      case 'w':
        type = EVENTLOG_WARNING_TYPE;
        id = MSG_RECORD_WARNING;
        break;
      case 'I':
      case 'i':
        type = EVENTLOG_INFORMATION_TYPE;
        id = MSG_RECORD_INFO;
        break;
      default:
        // No event for an unknown severity; the log still shows the record.
        lines.push_back({1, NO_EVENT, std::move(text)});
        continue;
    }
    lines.push_back({type == EVENTLOG_ERROR_TYPE ? 2 : type == EVENTLOG_WARNING_TYPE ? 1 : 0, batch.size(), WString()});
    // The journal fields only when events are forwarded: for a large table
    // they would be most of the batch's memory.
    batch.push_back({type,
                     id,
                     {std::move(text)},
                     RecordEventData(stateKey, *record),
                     forwarded ? RecordFields(*record) : std::vector<forward::Field>()});
  }

  DWORD error = 0;
  if (!batch.empty()) {
    CEventSourceHandle source;
    error = source.Get() == nullptr ? source.Error() : ReportEventBatch(source.Get(), batch, lastEvent);
  }
  if (error != 0) {
    LogErrorW(FormatStringMessageW(IDS_EVENTS_NOT_WRITTEN, GetSystemErrorTextW(error)));
    return error;
  }
  LogInfo("--- Event Log Write Start ---");
  for (const auto& line : lines) {
    const std::string narrow =
        line.event == NO_EVENT
            ? ToNarrow(FormatEventMessageW(MSG_RECORD_INFO, line.text))
            : ToNarrow(FormatEventMessageW(batch[line.event].eventId, batch[line.event].strings.front()));
    if (line.level == 2) {
      LogError(narrow);
    } else if (line.level == 1) {
      LogWarn(narrow);
    } else {
      LogInfo(narrow);
    }
  }
  LogInfo("--- Event Log Write End ---");
  return 0;
}

JournalStatus FindNewestRecordMark(const std::string& stateKey, RecordMark& mark, std::string& error) {
  eventlog::EventQuery query;
  query.source = ToNarrow(WString(EVENT_SOURCE_NAME));
  query.eventIds = {MSG_RECORD_ERROR, MSG_RECORD_WARNING, MSG_RECORD_INFO};
  query.newestFirst = true;
  query.limit = JOURNAL_PAGE;
  for (;;) {
    std::vector<eventlog::EventRecord> page;
    const eventlog::ReadStatus status = eventlog::ReadEvents(query, page, error);
    if (status == eventlog::ReadStatus::NoStore) return JournalStatus::None;
    if (status == eventlog::ReadStatus::Failed) return JournalStatus::Failed;
    for (const auto& event : page) {
      std::string key;
      RecordMark found;
      const std::string_view data(reinterpret_cast<const char*>(event.data.data()), event.data.size());
      if (ParseRecordEventData(data, key, found) && key == stateKey) {
        mark = std::move(found);
        return JournalStatus::Found;
      }
    }
    if (page.size() < JOURNAL_PAGE) return JournalStatus::None;
    query.beforeRecord = page.back().recordNumber;
  }
}

}  // namespace zolt2

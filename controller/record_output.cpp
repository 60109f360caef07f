// Writing the kept records as events.
#include "controller/record_output.h"

#include <fmt/format.h>

#include "controller/csv_reader.h"
#include "logging/diaglog.h"
#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"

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

}  // namespace

void WriteRecordEvents(const std::vector<std::string>& records) {
  // A failed registration leaves a null handle: the writes then fail quietly
  // and the records are still logged.
  CEventSourceHandle source;
  // Forwarded together once all are written.
  std::vector<forward::Event> written;
  auto write = [&](WORD type, DWORD eventId, const WString& text, const std::string& record) {
    if (auto event = WriteEvent(source.Get(), type, eventId, {text})) {
      event->fields = RecordFields(record);
      written.push_back(std::move(*event));
    }
  };
  LogInfo("--- Event Log Write Start ---");
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    CCsvReader reader(*record);
    reader.ReadLine();
    std::string severity = reader.NextField();
    reader.NextField();  // Service State
    reader.NextField();  // Source
    std::string date = reader.NextField();

    WString text = ToWide(fmt::format("ZOLTDate : {0}\n{1}", date, *record));
    switch (severity.empty() ? '\0' : severity[0]) {
      case 'E':
      case 'e':
        write(EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR, text, *record);
        LogError(ToNarrow(FormatEventMessageW(MSG_RECORD_ERROR, text)));
        break;
      case 'W':
      case 'w':
        write(EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, text, *record);
        LogWarn(ToNarrow(FormatEventMessageW(MSG_RECORD_WARNING, text)));
        break;
      case 'I':
      case 'i':
        write(EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, text, *record);
        LogInfo(ToNarrow(FormatEventMessageW(MSG_RECORD_INFO, text)));
        break;
      default:
        // No event for an unknown severity; the log still shows the record.
        LogWarn(ToNarrow(FormatEventMessageW(MSG_RECORD_INFO, text)));
        break;
    }
  }
  LogInfo("--- Event Log Write End ---");
  forward::Forward(std::move(written));
}

}  // namespace zolt2

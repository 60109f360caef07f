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

void WriteRecordEvents(const std::vector<std::string>& records) {
  // A failed registration leaves a null handle: the writes then fail quietly
  // and the records are still logged.
  CEventSourceHandle source;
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
        ReportEventOnSource(source.Get(), EVENTLOG_ERROR_TYPE, MSG_RECORD_ERROR, text);
        LogError(ToNarrow(FormatEventMessageW(MSG_RECORD_ERROR, text)));
        break;
      case 'W':
      case 'w':
        ReportEventOnSource(source.Get(), EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, text);
        LogWarn(ToNarrow(FormatEventMessageW(MSG_RECORD_WARNING, text)));
        break;
      case 'I':
      case 'i':
        ReportEventOnSource(source.Get(), EVENTLOG_INFORMATION_TYPE, MSG_RECORD_INFO, text);
        LogInfo(ToNarrow(FormatEventMessageW(MSG_RECORD_INFO, text)));
        break;
      default:
        // No event for an unknown severity; the log still shows the record.
        LogWarn(ToNarrow(FormatEventMessageW(MSG_RECORD_INFO, text)));
        break;
    }
  }
  LogInfo("--- Event Log Write End ---");
}

}  // namespace zolt2

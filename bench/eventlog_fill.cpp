// Fills the Application log of $ZOLT_PLATFORM_ROOT with COUNT events for
// bench/eventlog_query.sh: record events of three levels (each of a command's
// series), and rarely a service event of code 3000 and an event of another
// source; the times then spread over the past, 20 events a second, ending now.
//
// usage: bench_eventlog_fill COUNT
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "messages/eventwriter.h"
#include "messages/ids.h"
#include "platform/eventlog/eventlog.h"

namespace {

// Events handed over in one write. It also sets how often the other source appears: one event
// after each batch.
constexpr int BATCH = 10000;
constexpr int EVENTS_PER_SECOND = 20;
constexpr int RARE = 100000;  // one event in this many has code 3000

}  // namespace

int main(int argc, char** argv) {
  // Text without a leading number gives 0, so it ends at the usage line just as zero and negative
  // counts do.
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (count <= 0) {
    std::fprintf(stderr, "usage: bench_eventlog_fill COUNT\n");
    return 2;
  }
  if (eventlog::SetLogMaxSize(eventlog::APPLICATION_LOG, 0xFFFF0000u) != 0) {
    std::fprintf(stderr, "cannot raise the maximum size\n");
    return 1;
  }
  CEventSourceHandle service;
  CEventSourceHandle other;
  HANDLE otherHandle = RegisterEventSourceW(nullptr, WIDE("Other"));
  if (service.Get() == nullptr || otherHandle == nullptr) return 1;
  long made = 0;
  // Only the service's own events count towards COUNT; those of the other source come on top.
  // COUNT 25000 makes batches of 10000, 10000 and 5000, plus three foreign events.
  while (made < count) {
    std::vector<EventToWrite> events;
    for (int i = 0; i < BATCH && made < count; ++i, ++made) {
      // Compared with half of RARE, so the first such event is number 50000 counted from 0, the
      // next 150000; a run of 50000 or fewer has none.
      if (made % RARE == RARE / 2) {
        events.push_back({EVENTLOG_INFORMATION_TYPE, MSG_SERVICE_STARTED, {WIDE("ZOLTEventloggerV1")}, {}});
        continue;
      }
      const std::string record = "Warning,Not Required,System,01/02/2024 12:34:56," + std::to_string(made) +
                                 ",0x806F0123,Sensor reading crossed its threshold,No";
      // TYPES and IDS are parallel: the same index must pick from both, or an event's level and
      // message would disagree.
      static constexpr WORD TYPES[] = {EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE};
      static constexpr DWORD IDS[] = {MSG_RECORD_ERROR, MSG_RECORD_WARNING, MSG_RECORD_INFO};
      const WString text = WString(WIDE("ZOLTDate : 01/02/2024 12:34:56\n")) + WString(record.begin(), record.end());
      // The size is that of the record alone, without the date line that precedes it in the text.
      const std::string data = "ZOLT-RECORD\nreadlog -a\n" + std::to_string(record.size()) + "\n";
      events.push_back({TYPES[made % 3], IDS[made % 3], {text}, {data.begin(), data.end()}});
    }
    std::int64_t last = 0;
    if (ReportEventBatch(service.Get(), events, last) != 0) {
      std::fprintf(stderr, "a batch failed\n");
      return 1;
    }
    const WCHAR* strings[] = {WIDE("another source")};
    ReportEventW(otherHandle, EVENTLOG_ERROR_TYPE, 0, 8, nullptr, 1, 0, strings, nullptr);
  }
  DeregisterEventSource(otherHandle);

  sqlite3* db = nullptr;
  if (sqlite3_open(eventlog::StorePath().c_str(), &db) != SQLITE_OK) return 1;
  // Waits up to 10 s for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(db, 10000);
  const long long end = static_cast<long long>(std::time(nullptr));
  // Integer division gives 20 neighbouring records the same second: distances 0 to 19 from the
  // newest get the end time, 20 to 39 one second less. Without a WHERE clause, events already in
  // the log before this run are moved too.
  const std::string sql = "UPDATE events SET time_generated = " + std::to_string(end) +
                          " - ((SELECT max(record_number) FROM events) -"
                          " record_number) / " +
                          std::to_string(EVENTS_PER_SECOND) + ", time_generated_us = (" + std::to_string(end) +
                          " - ((SELECT max(record_number) FROM events) - record_number) / " +
                          std::to_string(EVENTS_PER_SECOND) + ") * 1000000";
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return 1;
  std::printf("%ld\n", made);
  return 0;
}

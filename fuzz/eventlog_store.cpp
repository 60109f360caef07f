// The event log's store opened from damaged bytes: any file (and any
// write-ahead log beside it) at the store's path is read by the reader, then
// opened by a writer, which sets it aside when it is damaged and writes an
// event. Nothing crashes, reads outside its buffers, overflows or hangs.
//
// Input: a 4-byte little-endian length, then that many bytes of the store's
// file, then the bytes of its write-ahead log (none: no log).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "platform/eventlog/eventlog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t stated =
      std::size_t{data[0]} | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16 | std::size_t{data[3]} << 24;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::string_view file = rest.substr(0, stated);
  const std::string_view wal = rest.substr(file.size());

  std::error_code ec;
  const std::filesystem::path dir = fuzzenv::Dir() / "root" / "eventlog";
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  fuzzenv::WriteFile("root/eventlog/Application.db", file);
  if (!wal.empty()) fuzzenv::WriteFile("root/eventlog/Application.db-wal", wal);

  std::vector<eventlog::EventRecord> events;
  std::string error;
  eventlog::ReadEvents({}, events, error);
  eventlog::EventQuery query;
  query.since = 0;
  query.codes = {1};
  query.newestFirst = true;
  query.limit = 3;
  events.clear();
  eventlog::ReadEvents(query, events, error);
  std::int64_t newest = 0;
  eventlog::LastRecordNumber(newest, error);
  eventlog::StoreUse use;
  eventlog::ReadStoreUse("Application", use, error);

  if (HANDLE h = RegisterEventSourceW(nullptr, WIDE("Fuzz"))) {
    const WCHAR* strings[] = {WIDE("after")};
    ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(h);
  }
  return 0;
}

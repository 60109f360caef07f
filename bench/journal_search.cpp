// Where copying stopped, found at start in an event log of 1 000 000 record
// events of another entry, for an entry that has written none: the search of
// the whole log (what a start without the state file's fact does, the
// baseline) against the search bounded by the fact (what every other start
// does), which must stay under 0.5 s whatever the log's size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/platform_root.h"
#include "controller/record_output.h"
#include "platform/eventlog/eventlog.h"

namespace {

constexpr int EVENTS = 1000000;
constexpr int BATCH = 100000;

// The log, made once for all the benchmarks.
std::int64_t FilledLog() {
  static std::unique_ptr<TemporaryPlatformRoot> root;
  static std::int64_t newest = 0;
  if (root) return newest;
  root = std::make_unique<TemporaryPlatformRoot>();
  std::vector<std::string> texts;
  std::vector<std::string_view> records;
  for (int done = 0; done < EVENTS; done += BATCH) {
    texts.clear();
    records.clear();
    for (int i = done; i < done + BATCH; ++i) {
      texts.push_back("Warning,Not Required,System,01/02/2024 12:34:56," + std::to_string(i) +
                      ",0x806F0123,Sensor reading crossed its threshold,No");
    }
    for (const auto& t : texts) records.push_back(t);
    std::int64_t last = 0;
    if (zolt2::WriteRecordEvents(records, "readlog -a#other", {}, last) != 0) return -1;
  }
  std::string error;
  eventlog::LastRecordNumber(newest, error);
  return newest;
}

void Search(benchmark::State& state, bool bounded) {
  const std::int64_t newest = FilledLog();
  if (newest < EVENTS) {
    state.SkipWithError("the log could not be filled");
    return;
  }
  for (auto _ : state) {
    zolt2::RecordMark mark;
    std::string error;
    // The fact of a state file written a poll ago: up to 100 events since.
    const auto status = zolt2::FindNewestRecordMark("readlog -a#none", mark, error, bounded ? newest - 100 : 0);
    if (status != zolt2::JournalStatus::None) state.SkipWithError("a mark was found");
  }
}

void BM_WholeLogBaseline(benchmark::State& state) { Search(state, false); }
BENCHMARK(BM_WholeLogBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BoundedByTheStateFact(benchmark::State& state) { Search(state, true); }
BENCHMARK(BM_BoundedByTheStateFact)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Events written per second into the event store, for a batch of 100 000
// records: all in one transaction (as the record output writes a poll's
// records), one transaction per event on one registered source, and with a
// registration per event (as the single-event writers do).
// bench/eventlog_write.sh sets these figures beside a Python baseline.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/platform_root.h"
#include "messages/eventwriter.h"
#include "messages/ids.h"

namespace {

constexpr int BATCH = 100000;

WString RecordText(int i) {
  std::string text = "ZOLTDate : 01/02/2024 12:34:56\nWarning,Not Required,System,01/02/2024 12:34:56," +
                     std::to_string(i) + ",0x806F0123,Sensor reading crossed its threshold,No";
  return WString(text.begin(), text.end());
}

void BM_OneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const TemporaryPlatformRoot root;
    std::vector<EventToWrite> events;
    events.reserve(BATCH);
    for (int i = 0; i < BATCH; ++i) events.push_back({EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, {RecordText(i)}, {}});
    state.ResumeTiming();
    CEventSourceHandle source;
    std::int64_t last = 0;
    if (ReportEventBatch(source.Get(), events, last) != 0) state.SkipWithError("batch failed");
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * BATCH), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TransactionPerEvent(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const TemporaryPlatformRoot root;
    std::vector<WString> texts;
    texts.reserve(BATCH);
    for (int i = 0; i < BATCH; ++i) texts.push_back(RecordText(i));
    state.ResumeTiming();
    CEventSourceHandle source;
    int failed = 0;
    for (const auto& text : texts) {
      if (!ReportEventOnSource(source.Get(), EVENTLOG_WARNING_TYPE, MSG_RECORD_WARNING, text)) ++failed;
    }
    if (failed != 0) state.SkipWithError("writes failed");
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * BATCH), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TransactionPerEvent)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RegistrationPerEvent(benchmark::State& state) {
  const int count = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    const TemporaryPlatformRoot root;
    WString text = RecordText(1);
    state.ResumeTiming();
    for (int i = 0; i < count; ++i) ReportErrorEvent(MSG_CONNECT_ERROR, text, text);
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RegistrationPerEvent)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

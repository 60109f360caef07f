// CCsvReader::NextField on one 4 MB field: plain text (the baseline), and the
// same length made of "##" escapes, which must cost a small constant factor of
// the baseline, not grow with the square of the field.
#include <benchmark/benchmark.h>

#include <string>

#include "controller/csv_reader.h"

namespace {

constexpr std::size_t FIELD_BYTES = 4 * 1024 * 1024;

void Field(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    CCsvReader reader(line);
    reader.ReadLine();
    std::string field = reader.NextField();
    benchmark::DoNotOptimize(field);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_PlainField(benchmark::State& state) { Field(state, std::string(FIELD_BYTES, 'a')); }
void BM_EscapeField(benchmark::State& state) {
  std::string line;
  line.reserve(FIELD_BYTES);
  while (line.size() < FIELD_BYTES) line += "##";
  Field(state, line);
}
void BM_MixedField(benchmark::State& state) {
  std::string line;
  line.reserve(FIELD_BYTES);
  while (line.size() < FIELD_BYTES) line += "a##b###";
  Field(state, line);
}

BENCHMARK(BM_PlainField)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EscapeField)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedField)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// ProcessOutput on a controller table of 100 000 records (about 10 MB, CR LF,
// prompt "system> "): the generic command without filters, the read-log
// command with severities "E,W,I", two white and two black filters and every
// record new, and a baseline that only splits the text into lines.
//
// The read-log run measures the parsing: the event store is made unreachable
// (the platform root lies under a regular file), so the source registration
// fails and the events cost nothing; their writing is measured by
// bench_eventlog_write. The first read-log run has no diagnostic log open;
// the second logs every record at info level, as the service does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "controller/command.h"
#include "controller/readlog_command.h"
#include "logging/diaglog.h"

namespace {

constexpr int RECORDS = 100000;

const std::string& Table() {
  static const std::string table = [] {
    const char* severities[] = {"Error", "Warning", "Information"};
    const char* sources[] = {"System", "Power", "Cooling", "Storage"};
    std::string out = "system> Index,Severity,Service State,Source,Date,Sequence #,Event ID,Message,AuxLog\r\n";
    out.reserve(11 * 1000 * 1000);
    char line[256];
    for (int i = RECORDS; i >= 1; --i) {
      std::snprintf(line, sizeof line,
                    "system> %d,%s,Not Required,%s,%02d/%02d/2024 %02d:%02d:%02d,%08d,0x806F%04X,"
                    "Fan %d speed low,No\r\n",
                    i, severities[i % 3], sources[i % 4], 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i / 60) % 60, i,
                    i % 0x10000, i % 97);
      out += line;
    }
    return out;
  }();
  return table;
}

// Lines as views into the text, nothing copied.
void BM_SplitLinesViews(benchmark::State& state) {
  const std::string& text = Table();
  for (auto _ : state) {
    std::size_t total = 0;
    std::string_view view(text);
    std::size_t start = 0;
    while (start < view.size()) {
      std::size_t end = view.find('\n', start);
      if (end == std::string_view::npos) end = view.size();
      std::string_view line = view.substr(start, end - start);
      benchmark::DoNotOptimize(line);
      total += line.size();
      start = end + 1;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitLinesViews)->Unit(benchmark::kMillisecond);

// Lines handed over one by one as NUL-terminated text, as any per-line step
// must do before a filter can look at them.
void BM_SplitLinesBaseline(benchmark::State& state) {
  const std::string& text = Table();
  for (auto _ : state) {
    std::string line;
    std::size_t total = 0;
    std::string_view view(text);
    std::size_t start = 0;
    while (start < view.size()) {
      std::size_t end = view.find('\n', start);
      if (end == std::string_view::npos) end = view.size();
      line.assign(view.substr(start, end - start));
      total += line.size();
      benchmark::DoNotOptimize(line.data());
      start = end + 1;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["records"] = RECORDS;
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_SplitLinesBaseline)->Unit(benchmark::kMillisecond);

void BM_CommandProcessOutputNoFilters(benchmark::State& state) {
  const std::string& text = Table();
  zolt2::CCommand command("show", {}, {}, {}, "system> ");
  for (auto _ : state) {
    std::string result = command.ProcessOutput(text);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["records"] = RECORDS;
}
BENCHMARK(BM_CommandProcessOutputNoFilters)->Unit(benchmark::kMillisecond);

class UnreachableStore {
 public:
  UnreachableStore() {
    dir_ = std::filesystem::temp_directory_path() / ("zolt-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    ::setenv("ZOLT_PLATFORM_ROOT", (dir_ / "file" / "root").c_str(), 1);
  }
  ~UnreachableStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

void BM_ReadLogProcessOutput(benchmark::State& state) {
  UnreachableStore store;
  const std::string& text = Table();
  ssh::OptionMap options{{"severity", "E,W,I"}};
  for (auto _ : state) {
    state.PauseTiming();
    zolt2::CReadLogCommand command("readlog -a", {"System|Power|Cooling", "speed"}, {"Debug", "Test mode"}, options,
                                   "system> ");
    state.ResumeTiming();
    std::string result = command.ProcessOutput(text);
    benchmark::DoNotOptimize(result.data());
    if (result.size() + 2000 < text.size() - 100) state.SkipWithError("records were dropped");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["records"] = RECORDS;
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * RECORDS), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLogProcessOutput)->Unit(benchmark::kMillisecond);

// The same with the diagnostic log open at info level, as in the service:
// every kept record is also a log line.
void BM_ReadLogProcessOutputWithLog(benchmark::State& state) {
  UnreachableStore store;
  auto logDir = std::filesystem::temp_directory_path() / ("zolt-bench-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(logDir);
  std::string base = (logDir / "diag").string();
  CreateLogger(WString(base.begin(), base.end()), 8192, 100 * 1024 * 1024, 1, 2);
  const std::string& text = Table();
  ssh::OptionMap options{{"severity", "E,W,I"}};
  for (auto _ : state) {
    state.PauseTiming();
    zolt2::CReadLogCommand command("readlog -a", {"System|Power|Cooling", "speed"}, {"Debug", "Test mode"}, options,
                                   "system> ");
    state.ResumeTiming();
    std::string result = command.ProcessOutput(text);
    FlushLog();
    benchmark::DoNotOptimize(result.data());
  }
  DropAllLoggers();
  std::error_code ec;
  std::filesystem::remove_all(logDir, ec);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * RECORDS), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLogProcessOutputWithLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

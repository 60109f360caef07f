// ProcessOutput on a controller table of 100 000 records (about 10 MB, CR LF,
// prompt "system> "): the generic command without filters, the read-log
// command with severities "E,W,I", two white and two black filters and every
// record new, and a baseline that only splits the text into lines.
//
// The read-log run measures the parsing: the event store is made unreachable
// (the platform root lies under a regular file), so the source registration
// fails at once and the events cost nothing; a failed write keeps nothing, so
// its result is empty. A second run, without filters, writes the records into
// a fresh store as a first poll does. Neither has a diagnostic log open; a
// third writes the records and logs each at info level, as the service does.
//
// The filter engine: each filter over the table's 100 000 lines with
// std::regex (the baseline, in the same run) and with conf::CFilterRegex; and
// one line of 1, 10 and 100 MB (the table's records joined by blanks), whose
// time per byte must stay flat: the cost is linear in the line's length.
// "(Power|Cooling),.*lowx" backtracks over the rest of the line at every
// attempt: it gives up at the line's budget, also in linear time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/platform_root.h"
#include "conf/filter_regex.h"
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

void BM_ReadLogProcessOutput(benchmark::State& state) {
  const TemporaryPlatformRoot store(TemporaryPlatformRoot::Kind::Unreachable);
  const std::string& text = Table();
  ssh::OptionMap options{{"severity", "E,W,I"}};
  for (auto _ : state) {
    state.PauseTiming();
    zolt2::CReadLogCommand command("readlog -a", {"System|Power|Cooling", "speed"}, {"Debug", "Test mode"}, options,
                                   "system> ");
    state.ResumeTiming();
    std::string result = command.ProcessOutput(text);
    benchmark::DoNotOptimize(result.data());
    if (!command.Failed()) state.SkipWithError("the write to the unreachable store did not fail");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["records"] = RECORDS;
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * RECORDS), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLogProcessOutput)->Unit(benchmark::kMillisecond);

// The whole way from the output to the store, as a first poll takes it
// without filters: every record read, kept, written as an event in one
// durable batch, and its log line made (no log is open).
void BM_ReadLogProcessOutputToStore(benchmark::State& state) {
  const std::string& text = Table();
  ssh::OptionMap options{{"severity", "E,W,I"}};
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<TemporaryPlatformRoot>();
    zolt2::CReadLogCommand command("readlog -a", {}, {}, options, "system> ");
    state.ResumeTiming();
    std::string result = command.ProcessOutput(text);
    benchmark::DoNotOptimize(result.data());
    if (command.Failed()) state.SkipWithError("the records were not written");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * RECORDS), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLogProcessOutputToStore)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same with the diagnostic log open at info level, as in the service:
// every kept record is also a log line.
void BM_ReadLogProcessOutputWithLog(benchmark::State& state) {
  auto logDir = std::filesystem::temp_directory_path() / ("zolt-bench-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(logDir);
  std::string base = (logDir / "diag").string();
  CreateLogger(WString(base.begin(), base.end()), 8192, 100 * 1024 * 1024, 1, 2);
  const std::string& text = Table();
  ssh::OptionMap options{{"severity", "E,W,I"}};
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<TemporaryPlatformRoot>();
    zolt2::CReadLogCommand command("readlog -a", {"System|Power|Cooling", "speed"}, {"Debug", "Test mode"}, options,
                                   "system> ");
    state.ResumeTiming();
    std::string result = command.ProcessOutput(text);
    FlushLog();
    benchmark::DoNotOptimize(result.data());
    if (command.Failed()) state.SkipWithError("the records were not written");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  DropAllLoggers();
  std::error_code ec;
  std::filesystem::remove_all(logDir, ec);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * RECORDS), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLogProcessOutputWithLog)->Unit(benchmark::kMillisecond)->Iterations(5);

// The filters of the comparison: a plain text (here through the engine, not
// the literal fast path), and expressions of the kinds found in settings.
const char* const FILTERS[] = {"speed", "E.*Z", "^E", "Fan \\d+ speed", "[0-9]+,0x806F", "(Power|Cooling),.*low"};

const std::vector<std::string>& TableLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    // As the filters see them: without the prompt and the CR.
    zolt2::ForEachLine(Table(), [&](std::string_view line) { out.emplace_back(line.substr(8, line.size() - 9)); });
    return out;
  }();
  return lines;
}

void BM_FilterStdRegex(benchmark::State& state) {
  const char* filter = FILTERS[state.range(0)];
  const std::regex expression(filter, std::regex::ECMAScript);
  const auto& lines = TableLines();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& line : lines) found += std::regex_search(line.c_str(), expression) ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(filter);
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FilterStdRegex)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_FilterEngine(benchmark::State& state) {
  const char* filter = FILTERS[state.range(0)];
  const conf::CFilterRegex expression(filter);
  const auto& lines = TableLines();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& line : lines) found += expression.Search(line) == conf::CFilterRegex::Result::Match ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(filter);
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FilterEngine)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// One line of the given size without a line feed: the table's records joined
// by blanks, repeated.
std::string LongLine(std::size_t bytes) {
  std::string line;
  line.reserve(bytes);
  const auto& lines = TableLines();
  for (std::size_t i = 0; line.size() < bytes; i = (i + 1) % lines.size()) {
    line += lines[i];
    line += ' ';
  }
  line.resize(bytes);
  return line;
}

// range(0): the line's size in MB; range(1): the filter. Bytes/s must not
// fall as the line grows.
void BM_FilterEngineLongLine(benchmark::State& state) {
  const std::string line = LongLine(static_cast<std::size_t>(state.range(0)) * 1000 * 1000);
  const char* const filters[] = {"E.*Z", "speed low,Nx$", ".*> ", "(Power|Cooling),.*lowx"};
  const char* filter = filters[state.range(1)];
  const conf::CFilterRegex expression(filter);
  int result = 0;
  for (auto _ : state) {
    result = static_cast<int>(expression.Search(line));
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(std::string(filter) + (result == 2 ? " (limit)" : result == 1 ? " (match)" : " (no match)"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_FilterEngineLongLine)
    ->ArgsProduct({{1, 10, 100}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The whole path of a generic command on one 100 MB line with an expression
// as its white filter (the line that used to overflow the stack at 60 KB).
void BM_CommandProcessOutputLongLine(benchmark::State& state) {
  const std::string output = "system> " + LongLine(100 * 1000 * 1000) + "\r\n";
  zolt2::CCommand command("show", {"E.*Z"}, {"^x"}, {}, "system> ");
  for (auto _ : state) {
    std::string result = command.ProcessOutput(output);
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_CommandProcessOutputLongLine)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

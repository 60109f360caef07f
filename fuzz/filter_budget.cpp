// The filter engine's bound on work: the first line of the input is a filter,
// every other line a record it is searched in. Whatever the expression, a
// search ends within SEARCH_BUDGET_NS of processor time (the engine's budget
// per line is a few milliseconds; the margin is for a slow machine and the
// instrumented code around the compiled expression), and so does the
// expression's compile: a filter that backtracked within its per-start limit
// at every start of a line once cost 150 ms per 100-byte record.
// Processor time, not the wall clock: a busy machine does not stretch it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "conf/filter_regex.h"
#include "platform/core/clock.h"

namespace {

constexpr std::int64_t SEARCH_BUDGET_NS = 50'000'000;

void Within(std::int64_t start, const char* what, std::string_view expression, std::size_t bytes) {
  const std::int64_t spent = ThreadCpuNanoseconds() - start;
  if (spent <= SEARCH_BUDGET_NS) return;
  std::fprintf(stderr, "%s of a %zu-byte expression took %lld ms (line of %zu bytes)\n", what, expression.size(),
               static_cast<long long>(spent / 1'000'000), bytes);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string_view expression = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

  std::int64_t start = ThreadCpuNanoseconds();
  std::optional<conf::CFilterRegex> filter;
  try {
    filter.emplace(expression);
  } catch (const conf::CFilterRegexError&) {
    return 0;
  }
  Within(start, "the compile", expression, 0);
  while (!input.empty()) {
    const std::size_t feed = input.find('\n');
    const std::string_view line = input.substr(0, feed);
    input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
    start = ThreadCpuNanoseconds();
    static_cast<void>(filter->Search(line));
    Within(start, "a search", expression, line.size());
  }
  return 0;
}

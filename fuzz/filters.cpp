// Filter and prompt matching: the input is a prompt, a white filter and a
// black filter (one line each) and then a controller output. Nothing may crash
// or hang, and:
// - a filter the literal fast path takes answers as the engine does;
// - the prompt is plain text: a usable prompt is cut from the start of every
//   line that starts with it, and nothing else is;
// - no NUL byte reaches the result (it is shown as "\0").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conf/filter_regex.h"
#include "controller/command.h"
#include "controller/output_lines.h"

namespace {

std::string_view NextLine(std::string_view& input) {
  const std::size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

std::optional<conf::CFilterRegex> Compile(std::string_view text) {
  try {
    return conf::CFilterRegex(text);
  } catch (const conf::CFilterRegexError&) {
    return std::nullopt;
  }
}

// The literal fast path against the engine, on the text and on each of its lines.
void CheckLiteralPath(std::string_view filter, const conf::CFilterRegex& engine, std::string_view text) {
  const zolt2::CLiteralFilter literal(filter);
  if (!literal.IsLiteral()) return;
  zolt2::ForEachLine(text, [&](std::string_view line) {
    const auto result = engine.Search(line);
    if (result == conf::CFilterRegex::Result::LimitExceeded) return;
    if (literal.FoundIn(line) != (result == conf::CFilterRegex::Result::Match)) std::abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string prompt(NextLine(input));
  const std::string white(NextLine(input));
  const std::string black(NextLine(input));
  const std::string output(input);

  const auto whiteEngine = Compile(white);
  const auto blackEngine = Compile(black);
  if (whiteEngine) CheckLiteralPath(white, *whiteEngine, output);
  if (blackEngine) CheckLiteralPath(black, *blackEngine, output);

  // The prompt alone: every line keeps its text after the cut.
  const zolt2::CPromptCutter cutter(prompt);
  const bool usable = zolt2::UnusablePromptReason(prompt).empty();
  std::string line;
  zolt2::ForEachLine(output, [&](std::string_view raw) {
    cutter.Cut(raw, line);
    if (line.find('\0') != std::string::npos) std::abort();
    if (usable && raw.find('\0') == std::string_view::npos) {
      const bool starts = raw.starts_with(prompt);
      if (line != raw.substr(starts ? prompt.size() : 0)) std::abort();
    }
  });

  std::vector<std::string> whites;
  std::vector<std::string> blacks;
  if (whiteEngine) whites.push_back(white);
  if (blackEngine) blacks.push_back(black);
  zolt2::CCommand command("show", whites, blacks, {}, prompt);
  const std::string result = command.ProcessOutput(output);
  if (result.find('\0') != std::string::npos) std::abort();
  return 0;
}

// The filter engine against the standard library's ECMAScript grammar, the
// reference the filters were written for. The first byte is the length of
// the expression (at most 16 bytes), the rest the text searched (at most 32
// bytes). Both must agree on whether the expression compiles and, when it
// does, on whether it is found in the text.
//
// No finding: the reference giving up (error_space, error_complexity,
// error_stack, more than REFERENCE_BUDGET steps of its search, more than
// REFERENCE_STACK bytes of stack, or an automaton of more than
// REFERENCE_STATES states); the engine at its limits (a count above 65535, a
// compiled size above 64 KiB, nesting too deep, the match limit). And what
// stays different on purpose (DiffersOnPurpose below).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "conf/filter_regex.h"

namespace {

constexpr std::size_t MAX_EXPRESSION = 16;
constexpr std::size_t MAX_TEXT = 32;
// Steps of the reference's search (each comparison, read or move of its
// position) before it counts as taking too long: a backtracking search that
// goes exponential on 32 bytes would otherwise run for hours.
constexpr std::uint64_t REFERENCE_BUDGET = 200'000;
// The stack the reference's search may take: it recurses once per state it
// passes, and a repeated count such as "(a?){4886}*" passes tens of thousands
// without reading a character, which overflows the stack (its error_stack).
constexpr std::uintptr_t REFERENCE_STACK = 1024 * 1024;
// And the states it may pass on top of that without touching the text.
constexpr std::uint64_t REFERENCE_STATES = 2000;

struct CTooLong {};

std::uint64_t budgetLeft = 0;
std::uintptr_t stackBase = 0;

void CheckStack() {
  const char here = 0;
  if (stackBase - reinterpret_cast<std::uintptr_t>(&here) > REFERENCE_STACK) throw CTooLong{};
}

void Step() {
  CheckStack();
  if (budgetLeft == 0) throw CTooLong{};
  --budgetLeft;
}

// A position in the text that counts what the reference does with it.
class CCountingIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CCountingIterator() = default;
  explicit CCountingIterator(const char* p) : p_(p) {}
  // Copies are made on the way into groups and repetitions.
  CCountingIterator(const CCountingIterator& other) : p_(other.p_) { CheckStack(); }
  CCountingIterator& operator=(const CCountingIterator& other) {
    CheckStack();
    p_ = other.p_;
    return *this;
  }

  reference operator*() const {
    Step();
    return *p_;
  }
  CCountingIterator& operator++() {
    Step();
    ++p_;
    return *this;
  }
  CCountingIterator operator++(int) {
    CCountingIterator old = *this;
    ++*this;
    return old;
  }
  CCountingIterator& operator--() {
    Step();
    --p_;
    return *this;
  }
  CCountingIterator operator--(int) {
    CCountingIterator old = *this;
    --*this;
    return old;
  }
  friend bool operator==(const CCountingIterator& a, const CCountingIterator& b) {
    Step();
    return a.p_ == b.p_;
  }

 private:
  const char* p_ = nullptr;
};

// Where the two differ on purpose (conf/filter_regex.cpp): an anchor or word
// boundary inside a lookahead; a back-reference in an expression with a group
// inside a lookahead, or with a group repeated by "*", "+" or "{n,}" (the
// reference repeats a group once more without progress, and what that
// repetition captured can satisfy the back-reference). A rough reading of
// the expression (escapes and brackets skipped), enough for these questions.
bool DiffersOnPurpose(std::string_view e) {
  struct Open {
    bool lookahead;
    bool capture;  // it is a group, or one is inside
  };
  std::vector<Open> opens;
  int lookahead = 0;  // depth of lookaheads around the position
  bool captureInLookahead = false;
  bool repeatedCapture = false;
  bool backref = false;
  for (std::size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    if (c == '\\' && i + 1 < e.size()) {
      const char n = e[++i];
      if ((n == 'b' || n == 'B') && lookahead > 0) return true;
      if (n >= '1' && n <= '9') backref = true;
      if (n == 'c') ++i;  // the character after "\c" is itself
    } else if (c == '[') {
      // Up to the "]" that closes it; "[]" and "[^]" close at once.
      std::size_t j = i + 1;
      if (j < e.size() && e[j] == '^') ++j;
      while (j < e.size() && e[j] != ']') {
        if (e[j] == '\\') ++j;
        ++j;
      }
      i = j;
    } else if (c == '(') {
      if (i + 1 < e.size() && e[i + 1] == '?') {
        const bool look = i + 2 < e.size() && e[i + 2] != ':';
        opens.push_back({look, false});
        if (look) ++lookahead;
        i += 2;
      } else {
        opens.push_back({false, true});
        if (lookahead > 0) captureInLookahead = true;
      }
    } else if (c == ')' && !opens.empty()) {
      const Open open = opens.back();
      opens.pop_back();
      if (open.lookahead) --lookahead;
      if (open.capture && !opens.empty()) opens.back().capture = true;
      // The quantifiers after it.
      for (std::size_t j = i + 1; open.capture && j < e.size(); ++j) {
        if (e[j] == '*' || e[j] == '+') {
          repeatedCapture = true;
        } else if (e[j] == '{') {
          const std::size_t close = e.find('}', j);
          if (close == std::string_view::npos) break;
          if (e[close - 1] == ',') repeatedCapture = true;
          j = close;
        } else if (e[j] != '?') {
          break;
        }
      }
    } else if (c == '^' && lookahead > 0) {
      return true;
    }
  }
  return backref && (captureInLookahead || repeatedCapture);
}

// About how many states the reference's automaton has (it copies what a
// count repeats), from a rough reading of the expression. Its search recurses
// once per state it passes, and may pass all of them without reading the
// text (a chain of "a??", which the stack check in the iterator never sees),
// at more than a KiB of stack each under the sanitizers.
std::uint64_t ReferenceStates(std::string_view e) {
  constexpr std::uint64_t HUGE_COUNT = 1'000'000;
  struct Level {
    std::uint64_t total = 0;  // states so far at this level
    std::uint64_t last = 0;   // states of the last atom
  };
  std::vector<Level> levels(1);
  const auto atom = [&](std::uint64_t states) {
    levels.back().total += states;
    levels.back().last = states;
  };
  for (std::size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    if (c == '\\') {
      i += e.substr(i + 1, 1) == "c" ? 2 : 1;
      atom(1);
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < e.size() && e[j] == '^') ++j;
      while (j < e.size() && e[j] != ']') j += e[j] == '\\' ? 2 : 1;
      i = j;
      atom(1);
    } else if (c == '(') {
      levels.emplace_back();
    } else if (c == ')' && levels.size() > 1) {
      const std::uint64_t inside = levels.back().total + 2;
      levels.pop_back();
      atom(inside);
    } else if (c == '*' || c == '+' || c == '?' || c == '|') {
      levels.back().total += 1;
      levels.back().last += 1;
    } else if (c == '{') {
      // The larger count: so many copies, each with a state of its own.
      std::uint64_t count = 0;
      for (++i; i < e.size() && e[i] != '}'; ++i) {
        if (e[i] == ',') {
          count = std::max<std::uint64_t>(count, 1) + 1;
        } else if (e[i] >= '0' && e[i] <= '9') {
          count = std::min(count * 10 + static_cast<std::uint64_t>(e[i] - '0'), HUGE_COUNT);
        }
      }
      Level& level = levels.back();
      const std::uint64_t copies = std::max<std::uint64_t>(count, 1);
      level.total += level.last * (copies - 1) + copies;
      level.last = level.last * copies + copies;
    } else {
      atom(1);
    }
  }
  std::uint64_t states = 0;
  for (const Level& level : levels) states += level.total;
  return states;
}

// The engine's own limits, which the reference does not have.
bool IsEngineLimit(std::string_view message) {
  return message.starts_with("number too big in {} quantifier") ||
         message.starts_with("regular expression is too large") ||
         message.starts_with("parentheses are too deeply nested");
}

[[noreturn]] void Differ(const char* what, std::string_view expression, std::string_view text) {
  std::fprintf(stderr, "filter_regex_differential: %s\n  expression:", what);
  for (const char c : expression) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\n  text:");
  for (const char c : text) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t length = std::min<std::size_t>(data[0] % (MAX_EXPRESSION + 1), input.size());
  // Strings, so that the reference, which looks one byte past the end of
  // the expression, finds its terminator there.
  const std::string expression(input.substr(0, length));
  const std::string text(input.substr(length, MAX_TEXT));

  std::regex reference;
  bool referenceCompiles = true;
  try {
    reference.assign(expression, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    if (e.code() == std::regex_constants::error_space || e.code() == std::regex_constants::error_complexity ||
        e.code() == std::regex_constants::error_stack) {
      return 0;
    }
    referenceCompiles = false;
  }

  std::string refusal;
  std::optional<conf::CFilterRegex> engine;
  try {
    engine.emplace(expression);
  } catch (const conf::CFilterRegexError& e) {
    refusal = e.what();
  }
  if (!engine && referenceCompiles && IsEngineLimit(refusal)) return 0;
  if (referenceCompiles != engine.has_value()) {
    Differ(referenceCompiles ? "refused here, compiled by std::regex" : "compiled here, refused by std::regex",
           expression, text);
  }
  if (!engine) {
    // The reason names a position inside the expression.
    if (refusal.find(" at ") == std::string::npos) Differ("refusal without a position", expression, text);
    return 0;
  }

  const conf::CFilterRegex::Result result = engine->Search(text);
  if (result == conf::CFilterRegex::Result::LimitExceeded || DiffersOnPurpose(expression) ||
      ReferenceStates(expression) > REFERENCE_STATES) {
    return 0;
  }
  bool found = false;
  budgetLeft = REFERENCE_BUDGET;
  const char base = 0;
  stackBase = reinterpret_cast<std::uintptr_t>(&base);
  try {
    found = std::regex_search(CCountingIterator(text.data()), CCountingIterator(text.data() + text.size()), reference);
  } catch (const CTooLong&) {
    return 0;
  } catch (const std::regex_error&) {
    return 0;  // error_complexity or error_stack while searching
  }
  if (found != (result == conf::CFilterRegex::Result::Match)) {
    Differ(found ? "not found here, found by std::regex" : "found here, not found by std::regex", expression, text);
  }
  return 0;
}

// The regular-expression engine of the filters: one compiled expression and
// its search over a text of any length, with a bound on the work of a search.
//
// The expression is read as the standard library's ECMAScript grammar reads
// it (std::regex::ECMAScript with default options: case-sensitive, no
// multi-line mode, "." matches neither LF nor CR, "$" only at the very end):
// what it accepts compiles with the same meaning, what it refuses is refused.
// Behind it is PCRE2, which gets the expression rewritten into its own syntax.
// Unlike std::regex it does not recurse per character, so a line of any
// length cannot overflow the stack; and a search that would backtrack without
// end stops at the match limit and says so instead of hanging the poll.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace conf {

// An expression that does not compile. what() is the reason with the
// position in the expression, e.g. "missing closing parenthesis at 9".
class CFilterRegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CFilterRegex {
 public:
  enum class Result { NoMatch, Match, LimitExceeded };

  // The work one search may do before it gives up. The engine counts its
  // backtracking steps afresh at every start position in the text, so the
  // limit per start is the line's budget shared out over its length (at most
  // MATCH_LIMIT, at least MIN_START_LIMIT): a line of any length costs about
  // LINE_BUDGET steps at most, on top of the scan itself (some milliseconds:
  // a filter that backtracks without end cannot hold a poll of many records
  // for long). A filter that backtracks over the whole line at every start
  // still gets its answer on lines of about a kilobyte. Then the depth of
  // nested backtracking and the memory of its frames (for the interpreter),
  // and the largest stack of the JIT-compiled code (allocated on the heap).
  static constexpr std::uint64_t LINE_BUDGET = 5'000'000;
  static constexpr std::uint32_t MATCH_LIMIT = 5'000'000;
  static constexpr std::uint32_t MIN_START_LIMIT = 100;
  static constexpr std::uint32_t DEPTH_LIMIT = 50'000;
  static constexpr std::uint32_t HEAP_LIMIT_KIB = 20 * 1024;
  static constexpr std::size_t JIT_STACK_BYTES = 1024 * 1024;

  // Compiles the expression's bytes (NUL bytes included); throws
  // CFilterRegexError when it does not compile.
  explicit CFilterRegex(std::string_view expression);
  CFilterRegex(CFilterRegex&&) noexcept;
  CFilterRegex& operator=(CFilterRegex&&) noexcept;
  ~CFilterRegex();

  // Whether the expression is found anywhere in the text: every byte of it,
  // NUL bytes included, each byte one character. LimitExceeded when the search
  // stopped at one of the limits above without an answer.
  Result Search(std::string_view text) const;

  const std::string& GetExpression() const { return expression_; }

  // Whether the search runs as machine code (PCRE2's JIT), as on the x86-64
  // platforms the service is built for; the interpreter answers the same,
  // only slower.
  bool IsMachineCode() const;

 private:
  struct Code;
  std::string expression_;
  std::unique_ptr<Code> code_;
};

}  // namespace conf

// PCRE2 behind the filter expression.
#include "conf/filter_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/per_thread.h"

namespace conf {

namespace {

// Options that make PCRE2 answer as the standard library's ECMAScript does
// where the two grammars differ on the same expression:
// - "$" matches only at the very end, not before a final line feed;
// - "[]" matches nothing and "[^]" any character;
// - "\u" + four hex digits is a code unit and "\x" needs two hex digits.
// A back-reference to a group that took no part fails, as in the standard
// library (ECMAScript itself would match the empty text). Known differences:
// "\cJ" is a line feed here (the standard library does not match it), and
// expressions the standard library rejects may compile here (PCRE2 syntax
// such as "(?i)" or "a++").
// No UTF mode (each byte is a character, as std::regex over char), and the
// expression cannot switch it on.
constexpr std::uint32_t COMPILE_OPTIONS = PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_ALT_BSUX |
                                          PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C;

struct CompileContextDeleter {
  void operator()(pcre2_compile_context* p) const { pcre2_compile_context_free(p); }
};
struct CodeDeleter {
  void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* p) const { pcre2_jit_stack_free(p); }
};

// What a search needs besides the expression, made once per thread and shared
// by every expression: the limits, the JIT stack, and room for one match (a
// search only asks whether there is one).
class CSearchState {
 public:
  CSearchState()
      : context_(pcre2_match_context_create(nullptr)),
        stack_(pcre2_jit_stack_create(32 * 1024, CFilterRegex::JIT_STACK_BYTES, nullptr)),
        data_(pcre2_match_data_create(1, nullptr)) {
    if (!context_ || !data_) throw std::bad_alloc();
    pcre2_set_heap_limit(context_.get(), CFilterRegex::HEAP_LIMIT_KIB);
    // Without a stack of its own the JIT code uses a 32 KiB one on the
    // machine stack; with none at all (allocation failed) likewise.
    if (stack_) pcre2_jit_stack_assign(context_.get(), nullptr, stack_.get());
  }

  pcre2_match_context* Context() const { return context_.get(); }
  pcre2_match_data* Data() const { return data_.get(); }

 private:
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context_;
  std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack_;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data_;
};

CSearchState& SearchState() { return PerThread<CSearchState>(); }

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

struct CFilterRegex::Code {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
};

CFilterRegex::CFilterRegex(std::string_view expression) : expression_(expression), code_(std::make_unique<Code>()) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(pcre2_compile_context_create(nullptr));
  if (!context) throw std::bad_alloc();
  // "." matches neither LF nor CR, as in the standard library's ECMAScript.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression_.data()), expression_.size(), COMPILE_OPTIONS,
                                  &error, &offset, context.get()));
  if (!code_->code) {
    throw CFilterRegexError(fmt::format("{} at {}", ErrorText(error), static_cast<unsigned long long>(offset)));
  }
  // Machine code where the platform has it; the interpreter answers the same,
  // only slower, when it does not.
  pcre2_jit_compile(code_->code.get(), PCRE2_JIT_COMPLETE);
}

CFilterRegex::CFilterRegex(CFilterRegex&&) noexcept = default;
CFilterRegex& CFilterRegex::operator=(CFilterRegex&&) noexcept = default;
CFilterRegex::~CFilterRegex() = default;

CFilterRegex::Result CFilterRegex::Search(std::string_view text) const {
  CSearchState& state = SearchState();
  const std::uint64_t share = CFilterRegex::LINE_BUDGET / std::max<std::uint64_t>(text.size(), 1);
  pcre2_set_match_limit(state.Context(), static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                                             share, CFilterRegex::MIN_START_LIMIT, CFilterRegex::MATCH_LIMIT)));
  // A view of nothing may have no data at all; the engine wants a pointer.
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
  const int rc = pcre2_match(code_->code.get(), subject, text.size(), 0, 0, state.Data(), state.Context());
  // 0: matched, with more groups than the one slot of the match data.
  if (rc >= 0) return Result::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return Result::NoMatch;
  // The match, heap or depth limit, the JIT stack, or memory: no answer.
  return Result::LimitExceeded;
}

}  // namespace conf

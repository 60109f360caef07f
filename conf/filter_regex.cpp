// PCRE2 behind the filter expression, and the rewriting of the standard
// library's ECMAScript syntax into PCRE2's.
#include "conf/filter_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <vector>

#include "platform/core/per_thread.h"

namespace conf {

namespace {

// The expression as the standard library's ECMAScript grammar reads it (the
// GNU implementation, which the filters were written for), rewritten into a
// PCRE2 expression that answers the same:
// - every character, escape, "." and bracket becomes its set of bytes, worked
//   out here as the standard library does in the "C" locale, so PCRE2's own
//   reading of escapes (octal "\012", "\a", "\cJ", "\k", "\g", "\p", ...),
//   of POSIX brackets and of empty classes never comes into play;
// - "^" and "$" are the very start and the very end of the text ("\z");
// - a quantifier on a quantifier ("a**", "a++", ".*+") is a quantifier on the
//   group of the first one, never PCRE2's possessive form;
// - counts and back-reference numbers are read into an int as the standard
//   library reads them.
// Whatever the standard library refuses is refused here, with the position.
//
// What stays different, because no PCRE2 expression does what the standard
// library's matcher does there (each needs an anchor inside a lookahead or a
// back-reference to an odd capture), and here it is what ECMAScript says:
// - "^", "\b" and "\B" inside a lookahead: the standard library takes the
//   text as beginning where the lookahead does, when the search started at
//   the first character ("a(?=^)" and "a(?=\b)" find "ab" there);
// - a group captured inside a lookahead keeps its text there after the
//   search backtracks out of the lookahead, or after a negative lookahead
//   fails ("(?:(?=(a))x|a)\1" finds "aa" there);
// - a group repeated by "*", "+" or "{n,}" may repeat there once more without
//   reading anything, and a back-reference can use what that repetition
//   captured ("((a?)|(b?))*\2\3" finds the empty text there); here, as in
//   PCRE2, a repetition that reads nothing ends the loop.
// And the limits on size: a count above 65535, an expression whose compiled
// form passes PCRE2's 64 KiB, or one nested more than 250 parentheses deep is
// refused here (the standard library refuses at 100 000 states instead).
class CByteSet {
 public:
  void Add(unsigned char c) { bits_.set(c); }
  void Add(const CByteSet& other) { bits_ |= other.bits_; }
  bool Has(unsigned char c) const { return bits_.test(c); }
  std::size_t Count() const { return bits_.count(); }
  void Invert() { bits_.flip(); }

 private:
  std::bitset<256> bits_;
};

// The "C" locale's character classes, which the standard library's classes
// and PCRE2's built-in tables both follow: bytes from 0x80 are in none.
enum class Ctype { Digit, Word, Space, Alnum, Alpha, Blank, Cntrl, Graph, Lower, Print, Punct, Upper, Xdigit };

bool InCtype(Ctype type, unsigned char c) {
  const bool lower = c >= 'a' && c <= 'z';
  const bool upper = c >= 'A' && c <= 'Z';
  const bool digit = c >= '0' && c <= '9';
  const bool graph = c > 0x20 && c < 0x7F;
  switch (type) {
    case Ctype::Digit:
      return digit;
    case Ctype::Word:
      return lower || upper || digit || c == '_';
    case Ctype::Space:
      return c == ' ' || (c >= '\t' && c <= '\r');
    case Ctype::Alnum:
      return lower || upper || digit;
    case Ctype::Alpha:
      return lower || upper;
    case Ctype::Blank:
      return c == ' ' || c == '\t';
    case Ctype::Cntrl:
      return c < 0x20 || c == 0x7F;
    case Ctype::Graph:
      return graph;
    case Ctype::Lower:
      return lower;
    case Ctype::Print:
      return graph || c == ' ';
    case Ctype::Punct:
      return graph && !lower && !upper && !digit;
    case Ctype::Upper:
      return upper;
    case Ctype::Xdigit:
      return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  return false;
}

CByteSet CtypeSet(Ctype type) {
  CByteSet set;
  for (unsigned c = 0; c < 256; ++c) {
    if (InCtype(type, static_cast<unsigned char>(c))) set.Add(static_cast<unsigned char>(c));
  }
  return set;
}

// The names of "[[:name:]]", compared in lower case.
bool LookUpClassName(std::string name, Ctype& type) {
  static constexpr std::pair<const char*, Ctype> NAMES[] = {
      {"d", Ctype::Digit},     {"w", Ctype::Word},      {"s", Ctype::Space},       {"alnum", Ctype::Alnum},
      {"alpha", Ctype::Alpha}, {"blank", Ctype::Blank}, {"cntrl", Ctype::Cntrl},   {"digit", Ctype::Digit},
      {"graph", Ctype::Graph}, {"lower", Ctype::Lower}, {"print", Ctype::Print},   {"punct", Ctype::Punct},
      {"space", Ctype::Space}, {"upper", Ctype::Upper}, {"xdigit", Ctype::Xdigit},
  };
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [text, ctype] : NAMES) {
    if (name == text) {
      type = ctype;
      return true;
    }
  }
  return false;
}

// The names of "[[.name.]]" and "[[=name=]]": one per ASCII character, in
// the order of the characters.
constexpr std::string_view COLLATING_NAMES =
    "NUL SOH STX ETX EOT ENQ ACK alert backspace tab newline vertical-tab form-feed carriage-return SO SI "
    "DLE DC1 DC2 DC3 DC4 NAK SYN ETB CAN EM SUB ESC IS4 IS3 IS2 IS1 space exclamation-mark quotation-mark "
    "number-sign dollar-sign percent-sign ampersand apostrophe left-parenthesis right-parenthesis asterisk "
    "plus-sign comma hyphen period slash zero one two three four five six seven eight nine colon semicolon "
    "less-than-sign equals-sign greater-than-sign question-mark commercial-at A B C D E F G H I J K L M N O "
    "P Q R S T U V W X Y Z left-square-bracket backslash right-square-bracket circumflex underscore "
    "grave-accent a b c d e f g h i j k l m n o p q r s t u v w x y z left-curly-bracket vertical-line "
    "right-curly-bracket tilde DEL";

bool LookUpCollatingName(std::string_view name, unsigned char& c) {
  std::size_t start = 0;
  for (unsigned index = 0; start < COLLATING_NAMES.size(); ++index) {
    const std::size_t end = std::min(COLLATING_NAMES.find(' ', start), COLLATING_NAMES.size());
    if (COLLATING_NAMES.substr(start, end - start) == name) {
      c = static_cast<unsigned char>(index);
      return true;
    }
    start = end + 1;
  }
  return false;
}

unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// A number as the standard library reads a count or a group number: into a
// long, returned as an int, so only its value modulo 2^32 counts ("a{4294967297}"
// is "a{1}") and from 2^31 on it is negative.
std::int32_t ReferenceInt(std::string_view digits, unsigned radix) {
  std::uint32_t value = 0;
  for (const char d : digits) {
    const unsigned digit = d <= '9' ? static_cast<unsigned>(d - '0') : static_cast<unsigned>((d | 0x20) - 'a' + 10);
    value = value * radix + digit;
  }
  return static_cast<std::int32_t>(value);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsXdigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

[[noreturn]] void Refuse(std::string_view what, std::size_t offset) {
  throw CFilterRegexError(fmt::format("{} at {}", what, static_cast<unsigned long long>(offset)));
}

// The tokens of the standard library's scanner, which reads the whole
// expression the same way whatever its parser makes of the tokens.
enum class Tok {
  AnyChar,          // .
  Char,             // a character, also an escaped one or a collating element
  Backref,          // \N
  GroupBegin,       // (
  NoGroupBegin,     // (?:
  LookaheadBegin,   // (?= or (?! (negative)
  GroupEnd,         // )
  BracketBegin,     // [ or [^ (negative)
  BracketEnd,       // ]
  Dash,             // - in a bracket
  IntervalBegin,    // {
  IntervalEnd,      // }
  Comma,            // , in a brace
  Count,            // digits in a brace
  QuotedClass,      // \d \D \s \S \w \W
  ClassName,        // [:name:]
  CollatingName,    // [.name.]
  EquivalenceName,  // [=name=]
  Opt,              // ?
  Star,             // *
  Plus,             // +
  Or,               // |
  LineBegin,        // ^
  LineEnd,          // $
  WordBound,        // \b or \B (negative)
  End,
};

struct Token {
  Tok kind = Tok::End;
  std::size_t begin = 0;  // offset in the expression
  std::string value;      // Char: the byte; Backref/Count: the digits; names
  bool negative = false;
};

class CScanner {
 public:
  explicit CScanner(std::string_view text) : text_(text) {}

  std::vector<Token> Scan() {
    std::vector<Token> tokens;
    while (pos_ < text_.size()) {
      Token token;
      token.begin = pos_;
      if (state_ == State::Normal) {
        ScanNormal(token);
      } else if (state_ == State::Bracket) {
        ScanBracket(token);
      } else {
        ScanBrace(token);
      }
      tokens.push_back(std::move(token));
    }
    Token end;
    end.begin = text_.size();
    tokens.push_back(end);
    return tokens;
  }

 private:
  enum class State { Normal, Bracket, Brace };

  static void SetChar(Token& token, char c) {
    token.kind = Tok::Char;
    token.value.assign(1, c);
  }

  void ScanNormal(Token& token) {
    const char c = text_[pos_++];
    switch (c) {
      case '\\':
        if (pos_ == text_.size()) Refuse("\\ at end of pattern", pos_);
        EatEscape(token);
        return;
      case '(':
        if (pos_ < text_.size() && text_[pos_] == '?') {
          if (++pos_ == text_.size()) Refuse("unrecognized character after (?", pos_);
          const char kind = text_[pos_++];
          if (kind == ':') {
            token.kind = Tok::NoGroupBegin;
          } else if (kind == '=' || kind == '!') {
            token.kind = Tok::LookaheadBegin;
            token.negative = kind == '!';
          } else {
            Refuse("unrecognized character after (? (only (?: (?= (?! are known)", pos_ - 1);
          }
        } else {
          token.kind = Tok::GroupBegin;
        }
        return;
      case ')':
        token.kind = Tok::GroupEnd;
        return;
      case '[':
        state_ = State::Bracket;
        token.kind = Tok::BracketBegin;
        if (pos_ < text_.size() && text_[pos_] == '^') {
          token.negative = true;
          ++pos_;
        }
        return;
      case '{':
        state_ = State::Brace;
        token.kind = Tok::IntervalBegin;
        return;
      case '^':
        token.kind = Tok::LineBegin;
        return;
      case '$':
        token.kind = Tok::LineEnd;
        return;
      case '.':
        token.kind = Tok::AnyChar;
        return;
      case '*':
        token.kind = Tok::Star;
        return;
      case '+':
        token.kind = Tok::Plus;
        return;
      case '?':
        token.kind = Tok::Opt;
        return;
      case '|':
        token.kind = Tok::Or;
        return;
      default:
        SetChar(token, c);
        return;
    }
  }

  void ScanBracket(Token& token) {
    const char c = text_[pos_++];
    if (c == '-') {
      token.kind = Tok::Dash;
    } else if (c == '[') {
      if (pos_ == text_.size()) Refuse("missing terminating ] for character class", pos_);
      const char kind = text_[pos_];
      if (kind == '.' || kind == ':' || kind == '=') {
        ++pos_;
        token.kind = kind == '.' ? Tok::CollatingName : kind == ':' ? Tok::ClassName : Tok::EquivalenceName;
        EatClassName(token, kind);
      } else {
        SetChar(token, c);
      }
    } else if (c == ']') {
      token.kind = Tok::BracketEnd;
      state_ = State::Normal;
    } else if (c == '\\') {
      if (pos_ == text_.size()) Refuse("\\ at end of pattern", pos_);
      EatEscape(token);
    } else {
      SetChar(token, c);
    }
  }

  void ScanBrace(Token& token) {
    const char c = text_[pos_++];
    if (IsDigit(c)) {
      token.kind = Tok::Count;
      token.value.assign(1, c);
      while (pos_ < text_.size() && IsDigit(text_[pos_])) token.value += text_[pos_++];
    } else if (c == ',') {
      token.kind = Tok::Comma;
    } else if (c == '}') {
      token.kind = Tok::IntervalEnd;
      state_ = State::Normal;
    } else {
      Refuse("malformed {} quantifier (digits, a comma, digits)", pos_ - 1);
    }
  }

  // After a backslash, in or out of a bracket.
  void EatEscape(Token& token) {
    const char c = text_[pos_++];
    switch (c) {
      case '0':
        SetChar(token, '\0');
        return;
      case 'f':
        SetChar(token, '\f');
        return;
      case 'n':
        SetChar(token, '\n');
        return;
      case 'r':
        SetChar(token, '\r');
        return;
      case 't':
        SetChar(token, '\t');
        return;
      case 'v':
        SetChar(token, '\v');
        return;
      case 'b':
      case 'B':
        // A backspace in a bracket; a word boundary outside ("\B" in a
        // bracket is refused by the parser).
        if (c == 'b' && state_ == State::Bracket) {
          SetChar(token, '\b');
        } else {
          token.kind = Tok::WordBound;
          token.negative = c == 'B';
        }
        return;
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
        token.kind = Tok::QuotedClass;
        token.value.assign(1, c);
        return;
      case 'c':
        // The standard library takes the character after "\c" as it is.
        if (pos_ == text_.size()) Refuse("\\c at end of pattern", pos_);
        SetChar(token, text_[pos_++]);
        return;
      case 'x':
      case 'u': {
        const std::size_t digits = c == 'x' ? 2 : 4;
        for (std::size_t i = 0; i < digits; ++i) {
          if (pos_ + i >= text_.size() || !IsXdigit(text_[pos_ + i])) {
            Refuse(c == 'x' ? "\\x must be followed by two hexadecimal digits"
                            : "\\u must be followed by four hexadecimal digits",
                   pos_ + i);
          }
        }
        // "\u" keeps only the low byte of the code unit, as std::regex over char.
        SetChar(token, static_cast<char>(ReferenceInt(text_.substr(pos_, digits), 16) & 0xFF));
        pos_ += digits;
        return;
      }
      default:
        if (IsDigit(c)) {
          token.kind = Tok::Backref;
          token.value.assign(1, c);
          while (pos_ < text_.size() && IsDigit(text_[pos_])) token.value += text_[pos_++];
        } else {
          // Every other escaped character is itself ("\k", "DOMAIN\john").
          SetChar(token, c);
        }
        return;
    }
  }

  // "[:", "[." or "[=" read: the name up to the same character and "]".
  void EatClassName(Token& token, char close) {
    const std::size_t end = text_.find(close, pos_);
    if (end == std::string_view::npos || end + 1 >= text_.size() || text_[end + 1] != ']') {
      Refuse(close == ':'   ? "missing terminating :] for POSIX class name"
             : close == '.' ? "missing terminating .] for collating element"
                            : "missing terminating =] for equivalence class",
             end == std::string_view::npos ? text_.size() : end + 1);
    }
    token.value.assign(text_.substr(pos_, end - pos_));
    pos_ = end + 2;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  State state_ = State::Normal;
};

// The rewritten expression, and for each of its bytes the offset in the
// original that it comes from (for PCRE2's own messages).
struct Translation {
  std::string pattern;
  std::vector<std::size_t> origin;
};

// The standard library's parser over the tokens, writing the PCRE2
// expression. Groups nest by recursion, bounded by the nesting PCRE2 takes.
class CTranslator {
 public:
  explicit CTranslator(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Translation Translate() {
    Disjunction();
    if (Peek().kind != Tok::End) RefuseLeftover();
    return std::move(out_);
  }

 private:
  // PCRE2's default limit of nested parentheses; deeper ones are refused
  // before the recursion here could grow.
  static constexpr std::size_t MAX_DEPTH = 250;
  static constexpr std::int64_t MAX_COUNT = 65535;

  const Token& Peek() const { return tokens_[next_]; }
  bool Match(Tok kind) {
    if (tokens_[next_].kind != kind) return false;
    current_ = &tokens_[next_++];
    return true;
  }

  void Emit(std::string_view text, std::size_t origin) {
    out_.pattern += text;
    out_.origin.insert(out_.origin.end(), text.size(), origin);
  }

  void EmitByte(unsigned char c, std::size_t origin) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    Emit(plain ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{{{:02x}}}", c), origin);
  }

  // A set of bytes as PCRE2's fastest form of it: one byte as itself, a
  // large set as the class of what it leaves out.
  void EmitSet(const CByteSet& set, std::size_t origin) {
    const std::size_t count = set.Count();
    if (count == 1) {
      unsigned c = 0;
      while (!set.Has(static_cast<unsigned char>(c))) ++c;
      EmitByte(static_cast<unsigned char>(c), origin);
      return;
    }
    // No byte at all ("[]"), or every byte: PCRE2 refuses an empty class.
    if (count == 0 || count == 256) {
      Emit(count == 0 ? "[^\\x{00}-\\x{ff}]" : "[\\x{00}-\\x{ff}]", origin);
      return;
    }
    const bool negate = count > 128;
    std::string text = negate ? "[^" : "[";
    for (unsigned c = 0; c < 256;) {
      if (set.Has(static_cast<unsigned char>(c)) == negate) {
        ++c;
        continue;
      }
      unsigned last = c;
      while (last + 1 < 256 && set.Has(static_cast<unsigned char>(last + 1)) != negate) ++last;
      text += fmt::format("\\x{{{:02x}}}", c);
      if (last > c) text += fmt::format("-\\x{{{:02x}}}", last);
      c = last + 1;
    }
    Emit(text + "]", origin);
  }

  void Disjunction() {
    Alternative();
    while (Match(Tok::Or)) {
      Emit("|", current_->begin);
      Alternative();
    }
  }

  void Alternative() {
    while (Term()) {
    }
  }

  bool Term() {
    if (Assertion()) return true;
    const std::size_t start = out_.pattern.size();
    if (!Atom()) return false;
    bool quantified = false;
    while (Quantifier(start, quantified)) quantified = true;
    return true;
  }

  bool Assertion() {
    if (Match(Tok::LineBegin)) {
      // Not "\A": PCRE2's code for "^" outside multi-line mode, the same
      // assertion, runs twice as fast.
      Emit("^", current_->begin);
    } else if (Match(Tok::LineEnd)) {
      Emit("\\z", current_->begin);
    } else if (Match(Tok::WordBound)) {
      Emit(current_->negative ? "\\B" : "\\b", current_->begin);
    } else if (Match(Tok::LookaheadBegin)) {
      Emit(current_->negative ? "(?!" : "(?=", current_->begin);
      Group();
    } else {
      return false;
    }
    return true;
  }

  // The inside of a group and its ")".
  void Group() {
    if (++depth_ > MAX_DEPTH) Refuse("parentheses are too deeply nested", current_->begin);
    Disjunction();
    if (!Match(Tok::GroupEnd)) RefuseLeftover();
    Emit(")", current_->begin);
    --depth_;
  }

  // A token that no rule takes where the parser stands.
  [[noreturn]] void RefuseLeftover() const {
    const Token& token = Peek();
    switch (token.kind) {
      case Tok::End:
        Refuse("missing closing parenthesis", token.begin);
      case Tok::GroupEnd:
        Refuse("unmatched closing parenthesis", token.begin);
      default:
        Refuse("quantifier does not follow a repeatable item", token.begin);
    }
  }

  bool Quantifier(std::size_t start, bool quantified) {
    std::string quantifier;
    const Token& token = Peek();
    if (Match(Tok::Star)) {
      quantifier = "*";
    } else if (Match(Tok::Plus)) {
      quantifier = "+";
    } else if (Match(Tok::Opt)) {
      quantifier = "?";
    } else if (Match(Tok::IntervalBegin)) {
      quantifier = Interval();
    } else {
      return false;
    }
    if (Match(Tok::Opt)) quantifier += '?';
    // A quantifier after a quantifier repeats the whole quantified atom
    // (PCRE2 would read "a++" as possessive and refuse "a**").
    if (quantified) {
      const std::size_t origin = out_.origin[start];
      out_.pattern.insert(start, "(?:");
      out_.origin.insert(out_.origin.begin() + static_cast<std::ptrdiff_t>(start), 3, origin);
      Emit(")", token.begin);
    }
    Emit(quantifier, token.begin);
    return true;
  }

  // "{" read: the counts and "}".
  std::string Interval() {
    if (!Match(Tok::Count)) Refuse("malformed {} quantifier (digits, a comma, digits)", Peek().begin);
    const std::size_t minAt = current_->begin;
    const std::int32_t min = ReferenceInt(current_->value, 10);
    bool unbounded = false;
    std::int64_t extra = 0;  // the optional repetitions after the minimum
    std::size_t maxAt = minAt;
    if (Match(Tok::Comma)) {
      if (Match(Tok::Count)) {
        maxAt = current_->begin;
        extra = static_cast<std::int64_t>(ReferenceInt(current_->value, 10)) - min;
      } else {
        unbounded = true;
      }
    }
    if (!Match(Tok::IntervalEnd)) Refuse("malformed {} quantifier (digits, a comma, digits)", Peek().begin);
    // A negative minimum repeats nothing, as a loop up to it does.
    const std::int64_t low = std::max<std::int32_t>(min, 0);
    if (low > MAX_COUNT) Refuse("number too big in {} quantifier", minAt);
    if (unbounded) return fmt::format("{{{},}}", low);
    if (extra < 0) Refuse("numbers out of order in {} quantifier", maxAt);
    if (low + extra > MAX_COUNT) Refuse("number too big in {} quantifier", maxAt);
    if (extra == 0) return fmt::format("{{{}}}", low);
    return fmt::format("{{{},{}}}", low, low + extra);
  }

  bool Atom() {
    if (Match(Tok::AnyChar)) {
      CByteSet set;
      set.Add('\n');
      set.Add('\r');
      set.Invert();
      EmitSet(set, current_->begin);
    } else if (Match(Tok::Char)) {
      EmitByte(static_cast<unsigned char>(current_->value[0]), current_->begin);
    } else if (Match(Tok::Backref)) {
      Backref();
    } else if (Match(Tok::QuotedClass)) {
      EmitSet(QuotedClassSet(current_->value[0]), current_->begin);
    } else if (Match(Tok::NoGroupBegin)) {
      Emit("(?:", current_->begin);
      Group();
    } else if (Match(Tok::GroupBegin)) {
      Emit("(", current_->begin);
      open_.push_back(++groups_);
      Group();
      open_.pop_back();
    } else if (Match(Tok::BracketBegin)) {
      Bracket();
    } else {
      return false;
    }
    return true;
  }

  void Backref() {
    const std::int32_t number = ReferenceInt(current_->value, 10);
    const std::size_t at = current_->begin + 1;
    if (number < 1 || static_cast<std::size_t>(number) > groups_) Refuse("reference to non-existent subpattern", at);
    if (std::find(open_.begin(), open_.end(), static_cast<std::size_t>(number)) != open_.end()) {
      Refuse("reference to a subpattern that is not closed yet", at);
    }
    Emit(fmt::format("\\g{{{}}}", number), current_->begin);
  }

  static CByteSet QuotedClassSet(char letter) {
    const char lower = static_cast<char>(AsciiLower(static_cast<unsigned char>(letter)));
    CByteSet set = CtypeSet(lower == 'd' ? Ctype::Digit : lower == 's' ? Ctype::Space : Ctype::Word);
    if (letter != lower) set.Invert();
    return set;
  }

  // "[" or "[^" read: the bracket up to "]", as one set of bytes.
  void Bracket() {
    const std::size_t origin = current_->begin;
    const bool negative = current_->negative;
    CByteSet set;
    // The last character read, which a "-" may make the start of a range;
    // or that the last item was a class (no range may start there).
    enum class Last { None, Char, Class } last = Last::None;
    unsigned char lastChar = 0;
    const auto pushChar = [&](unsigned char c) {
      if (last == Last::Char) set.Add(lastChar);
      last = Last::Char;
      lastChar = c;
    };
    const auto pushClass = [&] {
      if (last == Last::Char) set.Add(lastChar);
      last = Last::Class;
    };
    if (Match(Tok::Char)) {
      pushChar(static_cast<unsigned char>(current_->value[0]));
    } else if (Match(Tok::Dash)) {
      pushChar('-');
    }
    for (;;) {
      if (Match(Tok::BracketEnd)) break;
      if (Match(Tok::CollatingName)) {
        unsigned char c = 0;
        if (!LookUpCollatingName(current_->value, c)) Refuse("unknown collating element", current_->begin);
        pushChar(c);
      } else if (Match(Tok::EquivalenceName)) {
        unsigned char c = 0;
        if (!LookUpCollatingName(current_->value, c)) Refuse("unknown collating element", current_->begin);
        pushClass();
        // The primary sort key in the "C" locale: the character in lower case.
        for (unsigned b = 0; b < 256; ++b) {
          if (AsciiLower(static_cast<unsigned char>(b)) == AsciiLower(c)) set.Add(static_cast<unsigned char>(b));
        }
      } else if (Match(Tok::ClassName)) {
        Ctype type{};
        if (!LookUpClassName(current_->value, type)) Refuse("unknown POSIX class name", current_->begin);
        pushClass();
        set.Add(CtypeSet(type));
      } else if (Match(Tok::Char)) {
        pushChar(static_cast<unsigned char>(current_->value[0]));
      } else if (Match(Tok::Dash)) {
        if (Match(Tok::BracketEnd)) {
          pushChar('-');
          break;
        }
        if (last == Last::Class) Refuse("invalid range in character class", current_->begin);
        if (last == Last::Char) {
          unsigned char end = 0;
          if (Match(Tok::Char)) {
            end = static_cast<unsigned char>(current_->value[0]);
          } else if (Match(Tok::Dash)) {
            end = '-';
          } else {
            Refuse("invalid range in character class", Peek().begin);
          }
          AddRange(set, lastChar, end, current_->begin);
          last = Last::None;
        } else {
          // A "-" right after a range is a character.
          pushChar('-');
        }
      } else if (Match(Tok::QuotedClass)) {
        pushClass();
        set.Add(QuotedClassSet(current_->value[0]));
      } else if (Peek().kind == Tok::End) {
        Refuse("missing terminating ] for character class", Peek().begin);
      } else {
        Refuse("escape sequence is invalid in character class", Peek().begin);
      }
    }
    if (last == Last::Char) set.Add(lastChar);
    if (negative) set.Invert();
    EmitSet(set, origin);
  }

  // The standard library compares characters as (signed) char: "[\x80-\xff]"
  // is a range, "[a-\xff]" is out of order, "[\x80-a]" holds 0x80-0xff and
  // 0x00-0x61.
  static void AddRange(CByteSet& set, unsigned char first, unsigned char last, std::size_t at) {
    const auto low = static_cast<signed char>(first);
    const auto high = static_cast<signed char>(last);
    if (low > high) Refuse("range out of order in character class", at);
    // The bytes compare as GCC's std::regex compares them: as signed chars.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse)
    for (int c = low; c <= high; ++c) set.Add(static_cast<unsigned char>(static_cast<signed char>(c)));
  }

  std::vector<Token> tokens_;
  std::size_t next_ = 0;
  const Token* current_ = nullptr;
  Translation out_;
  std::size_t groups_ = 0;
  std::vector<std::size_t> open_;
  std::size_t depth_ = 0;
};

Translation Translate(std::string_view expression) { return CTranslator(CScanner(expression).Scan()).Translate(); }

// No UTF mode (each byte is a character, as std::regex over char), and the
// expression cannot switch it on. The rewritten expression spells out every
// set of bytes and anchor, so no other option changes its meaning.
constexpr std::uint32_t COMPILE_OPTIONS = PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C;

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
    pcre2_set_depth_limit(context_.get(), CFilterRegex::DEPTH_LIMIT);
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
  const Translation translation = Translate(expression_);
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(pcre2_compile_context_create(nullptr));
  if (!context) throw std::bad_alloc();
  // A newline of one character, whatever the library's default: with CR LF
  // as newline, a failed attempt at a CR would skip the LF after it.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translation.pattern.data()), translation.pattern.size(),
                                  COMPILE_OPTIONS, &error, &offset, context.get()));
  if (!code_->code) {
    // Only limits are left to fail here (size, nesting); the position is
    // the original expression's.
    const std::size_t at = offset < translation.origin.size() ? translation.origin[offset] : expression_.size();
    Refuse(ErrorText(error), at);
  }
  // Machine code where the platform has it; the interpreter answers the same,
  // only slower, when it does not.
  pcre2_jit_compile(code_->code.get(), PCRE2_JIT_COMPLETE);
}

bool CFilterRegex::IsMachineCode() const {
  std::size_t size = 0;
  return pcre2_pattern_info(code_->code.get(), PCRE2_INFO_JITSIZE, &size) == 0 && size > 0;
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

// The message formatter: Windows message-format inserts over a list of
// arguments, the same rules for narrow and UTF-16 text.
#include "platform/text/msgformat.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>

namespace {

// Expands the '%' inserts of a message pattern in one pass from left to right. Expand copies plain
// characters, and for an insert it reads the number, lets ParseSpec fill a Spec from an optional
// "!...!" and hands argument and Spec to AppendInsert. That pads text itself and sends numbers
// through FormatNumber, which rebuilds a printf format from the Spec. The functions are templates
// over the character type, so narrow and UTF-16 patterns follow the same steps. The result grows
// in a local string and reaches the caller only on success.
struct Spec {
  std::string flags;
  // -1 means not given, which differs from 0: a precision of 0 cuts a text to nothing.
  int width = -1;
  int precision = -1;
  enum class Size { Default, Char, Short, Long, LongLong } size = Size::Default;
  char conversion = 's';
};

template <class Ch>
bool IsDigit(Ch c) {
  return c >= Ch('0') && c <= Ch('9');
}

// Reads the printf-style specifier between the two '!' (the first already
// consumed); pos ends behind the closing '!'.
template <class Ch>
bool ParseSpec(std::basic_string_view<Ch> p, std::size_t& pos, Spec& spec) {
  // Reads as 0 past the end, which matches no test below, so a specifier that is cut off fails at
  // the conversion instead of reading out of bounds.
  auto at = [&](std::size_t i) -> Ch { return i < p.size() ? p[i] : Ch(0); };
  // A leading zero is a flag, not part of the width: "08lx!" gives the flag "0", width 8, size
  // Long and conversion 'x'.
  while (at(pos) == Ch('-') || at(pos) == Ch('+') || at(pos) == Ch(' ') || at(pos) == Ch('#') || at(pos) == Ch('0')) {
    spec.flags += static_cast<char>(p[pos++]);
  }
  auto number = [&](int& value) {
    if (!IsDigit(at(pos))) return true;
    value = 0;
    while (IsDigit(at(pos))) {
      value = value * 10 + static_cast<int>(p[pos++] - Ch('0'));
      // Checked after each digit, so value never passes 327679 and the int cannot overflow however
      // many digits follow.
      if (value > 32767) return false;  // Windows' own limit on one insert
    }
    return true;
  };
  if (!number(spec.width)) return false;
  if (at(pos) == Ch('.')) {
    ++pos;
    // A '.' without digits means precision 0, as in printf; number leaves the value alone when no
    // digit follows.
    spec.precision = 0;
    if (!number(spec.precision)) return false;
  }
  if (at(pos) == Ch('h')) {
    ++pos;
    spec.size = Spec::Size::Short;
    if (at(pos) == Ch('h')) {
      ++pos;
      spec.size = Spec::Size::Char;
    }
  } else if (at(pos) == Ch('l')) {
    ++pos;
    spec.size = Spec::Size::Long;  // long is 32 bits on Windows
    if (at(pos) == Ch('l')) {
      ++pos;
      spec.size = Spec::Size::LongLong;
    }
  } else if (at(pos) == Ch('L') || at(pos) == Ch('j') || at(pos) == Ch('z') || at(pos) == Ch('t')) {
    ++pos;
    spec.size = Spec::Size::LongLong;
  } else if (at(pos) == Ch('w')) {
    // Accepted and skipped; the size stays Default.
    ++pos;
  } else if (at(pos) == Ch('I')) {
    ++pos;
    if (at(pos) == Ch('6') && at(pos + 1) == Ch('4')) {
      pos += 2;
      spec.size = Spec::Size::LongLong;
    } else if (at(pos) == Ch('3') && at(pos + 1) == Ch('2')) {
      pos += 2;
      spec.size = Spec::Size::Long;
    } else {
      spec.size = Spec::Size::LongLong;  // pointer-sized on 64-bit Windows
    }
  }
  Ch conv = at(pos);
  switch (static_cast<char32_t>(conv)) {
    case U'd':
    case U'i':
    case U'u':
    case U'x':
    case U'X':
    case U'o':
    case U'c':
    case U'C':
    case U's':
    case U'S':
      spec.conversion = static_cast<char>(conv);
      break;
    default:
      return false;
  }
  ++pos;
  // The '!' must follow the conversion directly, so "!dx!" is malformed.
  if (at(pos) != Ch('!')) return false;
  ++pos;
  return true;
}

std::string FormatNumber(const Spec& spec, std::int64_t value) {
  const bool isSigned = spec.conversion == 'd' || spec.conversion == 'i';
  long long s = value;
  unsigned long long u = static_cast<unsigned long long>(value);
  switch (spec.size) {
    case Spec::Size::Char:
      s = static_cast<signed char>(value);  // NOLINT(bugprone-signed-char-misuse): %hhd is a signed char
      u = static_cast<unsigned char>(value);
      break;
    case Spec::Size::Short:
      s = static_cast<std::int16_t>(value);
      u = static_cast<std::uint16_t>(value);
      break;
    case Spec::Size::Default:
    case Spec::Size::Long:
      s = static_cast<std::int32_t>(value);
      u = static_cast<std::uint32_t>(value);
      break;
    case Spec::Size::LongLong:
      break;
  }
  std::string format = "%" + spec.flags;
  if (spec.width >= 0) format += std::to_string(spec.width);
  if (spec.precision >= 0) format += "." + std::to_string(spec.precision);
  format += "ll";
  format += spec.conversion;
  // The length first: a precision pads with zeros beyond any fixed buffer.
  auto print = [&](char* buffer, std::size_t size) {
    return isSigned ? std::snprintf(buffer, size, format.c_str(), s) : std::snprintf(buffer, size, format.c_str(), u);
  };
  const int n = print(nullptr, 0);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  print(out.data(), out.size());
  out.resize(static_cast<std::size_t>(n));
  return out;
}

template <class Ch>
void AppendPadded(std::basic_string<Ch>& out, std::basic_string_view<Ch> text, const Spec& spec) {
  // Precision cuts and width pads, both counted in units of Ch. A text longer than the width is
  // kept whole.
  if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision)) {
    text = text.substr(0, static_cast<std::size_t>(spec.precision));
  }
  std::size_t pad = spec.width > 0 && text.size() < static_cast<std::size_t>(spec.width)
                        ? static_cast<std::size_t>(spec.width) - text.size()
                        : 0;
  const bool left = spec.flags.find('-') != std::string::npos;
  if (!left) out.append(pad, Ch(' '));
  out.append(text);
  if (left) out.append(pad, Ch(' '));
}

template <class Ch>
bool AppendInsert(std::basic_string<Ch>& out, const std::variant<std::basic_string<Ch>, std::int64_t>& arg,
                  const Spec& spec) {
  const bool textual = spec.conversion == 's' || spec.conversion == 'S';
  if (const auto* text = std::get_if<std::basic_string<Ch>>(&arg)) {
    if (!textual) return false;  // a text where a number was asked for
    AppendPadded<Ch>(out, *text, spec);
    return true;
  }
  std::int64_t number = std::get<std::int64_t>(arg);
  if (spec.conversion == 'c' || spec.conversion == 'C') {
    // The number is taken as one code unit, and bits beyond the size of Ch are dropped.
    Ch c = static_cast<Ch>(number);
    AppendPadded<Ch>(out, std::basic_string_view<Ch>(&c, 1), spec);
    return true;
  }
  std::string digits;
  if (textual) {
    // A number under a text insert is shown in decimal rather than failing the whole text.
    Spec decimal = spec;
    decimal.conversion = 'd';
    decimal.size = Spec::Size::LongLong;
    // Width and precision are removed here and applied by AppendPadded to the finished digits, as
    // for any text: 1234 under "!.2s!" becomes "12".
    decimal.width = -1;
    decimal.precision = -1;
    decimal.flags.clear();
    digits = FormatNumber(decimal, number);
    std::basic_string<Ch> wide(digits.begin(), digits.end());
    AppendPadded<Ch>(out, wide, spec);
    return true;
  }
  digits = FormatNumber(spec, number);
  out.append(digits.begin(), digits.end());
  return true;
}

template <class Ch>
bool Expand(std::basic_string_view<Ch> p, std::span<const std::variant<std::basic_string<Ch>, std::int64_t>> args,
            std::basic_string<Ch>& out) {
  out.clear();
  std::basic_string<Ch> result;
  result.reserve(p.size() + 64);
  std::size_t i = 0;
  while (i < p.size()) {
    Ch c = p[i];
    if (c != Ch('%')) {
      result += c;
      ++i;
      continue;
    }
    if (i + 1 >= p.size()) {  // a lone '%' at the very end stays
      result += c;
      ++i;
      continue;
    }
    Ch next = p[i + 1];
    // '0' is left out because "%0" ends the text. At most two digits are read, so "%10" is insert
    // 10 and "%123" is insert 12 followed by a '3'.
    if (IsDigit(next) && next != Ch('0')) {
      std::size_t pos = i + 1;
      unsigned index = static_cast<unsigned>(p[pos++] - Ch('0'));
      if (pos < p.size() && IsDigit(p[pos])) index = index * 10 + static_cast<unsigned>(p[pos++] - Ch('0'));
      Spec spec;
      if (pos < p.size() && p[pos] == Ch('!')) {
        ++pos;
        if (!ParseSpec(p, pos, spec)) return false;
      }
      // Inserts count from 1 and the first digit is not 0, so after this test index - 1 is within
      // args.
      if (index > args.size()) return false;
      if (!AppendInsert(result, args[index - 1], spec)) return false;
      i = pos;
      continue;
    }
    i += 2;
    switch (static_cast<char32_t>(next)) {
      // What follows is not even parsed, so a bad insert behind "%0" does not make the call fail.
      case U'0':  // the text ends here, without a line end
        out = std::move(result);
        return true;
      case U'n':
        result += Ch('\r');
        result += Ch('\n');
        break;
      case U'r':
        result += Ch('\r');
        break;
      case U't':
        result += Ch('\t');
        break;
      default:  // %%, "% ", "%.", "%!" and any other escaped character stand for themselves
        result += next;
        break;
    }
  }
  out = std::move(result);
  return true;
}

}  // namespace

bool FormatMessageTextA(std::string_view pattern, std::span<const FormatArgA> args, std::string& out) {
  return Expand<char>(pattern, args, out);
}

bool FormatMessageTextW(std::basic_string_view<WCHAR> pattern, std::span<const FormatArgW> args, WString& out) {
  return Expand<WCHAR>(pattern, args, out);
}

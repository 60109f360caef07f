// JSON and terminal escaping of UTF-8 text.
#include "platform/text/escape.h"

#include "platform/text/ascii_run.h"

namespace text {

namespace {

constexpr const char* HEX = "0123456789abcdef";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

void AppendHexByte(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  out.push_back(HEX[(value >> 4) & 0xF]);
  out.push_back(HEX[value & 0xF]);
}

// Calls ascii(c) for each ASCII byte, other(sequence) for each valid longer
// UTF-8 sequence and other(U+FFFD) for each byte that is not UTF-8.
template <class Ascii, class Other>
void ForEachCharacter(std::string_view text, Ascii&& ascii, Other&& other) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ascii(c);
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      other(REPLACEMENT);
      ++i;
    } else {
      other(text.substr(i, n));
      i += n;
    }
  }
}

// U+0080 to U+009F are C2 80 to C2 9F in UTF-8; their value is the second byte.
bool IsC1(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
         static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

void AppendJsonPiece(std::string& out, std::string_view text);

}  // namespace

bool IsHiddenLayoutCharacter(std::string_view sequence) {
  if (sequence.size() != 3 || static_cast<unsigned char>(sequence[0]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(sequence[1]);
  const auto b2 = static_cast<unsigned char>(sequence[2]);
  // U+2028 to U+202E are E2 80 A8 to AE; U+2066 to U+2069 are E2 81 A6 to A9.
  return (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (i >= text.size()) return 0;
  const unsigned char c = byte(i);
  std::size_t n = 0;
  char32_t min = 0;
  char32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Runs of printable ASCII other than the two escaped ones, most of a text,
  // go over as they are.
  while (!text.empty()) {
    const std::size_t plain = JsonPlainRun(text);
    out.append(text.data(), plain);
    text.remove_prefix(plain);
    if (text.empty()) break;
    // The rest up to the next plain run goes through the character walk.
    std::size_t other = 0;
    while (other < text.size()) {
      const auto c = static_cast<unsigned char>(text[other]);
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') break;
      ++other;
    }
    // A multi-byte sequence is never split: its continuation bytes are >= 0x80.
    AppendJsonPiece(out, text.substr(0, other));
    text.remove_prefix(other);
  }
  out.push_back('"');
}

namespace {

void AppendJsonPiece(std::string& out, std::string_view text) {
  ForEachCharacter(
      text,
      [&](unsigned char c) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          default:
            if (c < 0x20 || c == 0x7F) {
              AppendHexByte(out, "\\u00", c);
            } else {
              out.push_back(static_cast<char>(c));
            }
        }
      },
      [&](std::string_view sequence) {
        if (IsC1(sequence)) {
          AppendHexByte(out, "\\u00", static_cast<unsigned char>(sequence[1]));
        } else {
          out += sequence;
        }
      });
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string VisibleText(std::string_view text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the plain ASCII part is looked at here; the rest goes through the
    // character walk below in pieces.
    const std::size_t start = i;
    i += PrintableRun(text.substr(i));
    out.append(text.substr(start, i - start));
    if (i >= text.size()) break;
    const std::size_t end = i;
    // One character that is not plain printable ASCII.
    const auto c = static_cast<unsigned char>(text[end]);
    if (c < 0x80) {
      if (c == '\t' || (c == '\n' && keepLineBreaks)) {
        out.push_back(static_cast<char>(c));
      } else if (c == '\r' && keepLineBreaks && end + 1 < text.size() && text[end + 1] == '\n') {
        // CR LF: the LF that follows is the line break.
      } else {
        AppendHexByte(out, "\\x", c);
      }
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text, end);
    if (n == 0) {
      out += REPLACEMENT;
      continue;
    }
    const std::string_view sequence = text.substr(end, n);
    if (IsC1(sequence)) {
      AppendHexByte(out, "\\u00", static_cast<unsigned char>(sequence[1]));
    } else if (IsHiddenLayoutCharacter(sequence)) {
      // U+20XX: XX from the low bits of the last two bytes.
      const unsigned low =
          ((static_cast<unsigned char>(sequence[1]) & 0x3Fu) << 6) | (static_cast<unsigned char>(sequence[2]) & 0x3Fu);
      AppendHexByte(out, "\\u20", low);
    } else {
      out += sequence;
    }
    i = end + n - 1;
  }
  return out;
}

}  // namespace text

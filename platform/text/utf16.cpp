// UTF-8 and UTF-16: see utf16.h.
#include "platform/text/utf16.h"

namespace text {

// Converts between UTF-8 and UTF-16 in one pass, keeping no state between calls. DecodeUtf8 copies
// ASCII runs directly; for other lead bytes it derives the sequence length and the range allowed
// for the second byte, then writes one unit or a surrogate pair. EncodeUtf8 joins surrogate pairs
// and leaves the byte layout of non-ASCII characters to AppendUtf8. Both converters clear their
// output first, whereas AppendUtf8 adds to it.
bool DecodeUtf8(std::string_view in, bool strict, WString& out) {
  out.clear();
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      // Runs of ASCII, most of a controller's output, in one append.
      std::size_t end = i + 1;
      while (end < n && static_cast<unsigned char>(in[end]) < 0x80) ++end;
      const std::size_t at = out.size();
      out.resize(at + (end - i));
      for (std::size_t k = i; k < end; ++k) out[at + (k - i)] = static_cast<WCHAR>(in[k]);
      i = end;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    // Bounds for the second byte only; later ones take 0x80 to 0xBF. The narrowed cases reject
    // overlong forms (after E0, F0), surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      if (strict) return false;
      out += REPLACEMENT_CHARACTER;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      unsigned char cc = static_cast<unsigned char>(in[j]);
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (cc < l || cc > h) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      // In strict mode out still holds the text decoded before the bad sequence.
      if (strict) return false;
      out += REPLACEMENT_CHARACTER;
      // j stands on the byte that did not fit, so it is read again as a start: E2 82 41 gives
      // U+FFFD and then "A".
      i = j;  // skip the maximal valid subpart
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      cp -= 0x10000;
      out += static_cast<WCHAR>(0xD800 + (cp >> 10));
      out += static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<WCHAR>(cp);
    }
    i = j;
  }
  return true;
}

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void EncodeUtf8(std::basic_string_view<WCHAR> in, const char* defaultChar, bool* usedDefault, std::string& out) {
  out.clear();
  out.reserve(in.size() * 3 / 2);
  for (std::size_t i = 0; i < in.size(); ++i) {
    WCHAR c = in[i];
    if (c < 0x80) {
      std::size_t end = i + 1;
      while (end < in.size() && in[end] < 0x80) ++end;
      const std::size_t at = out.size();
      out.resize(at + (end - i));
      for (std::size_t k = i; k < end; ++k) out[at + (k - i)] = static_cast<char>(in[k]);
      // The loop's own ++i then moves to end, the first unit after the run.
      i = end - 1;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      AppendUtf8(cp, out);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (usedDefault) *usedDefault = true;
      if (defaultChar) {
        out += *defaultChar;
      } else {
        AppendUtf8(REPLACEMENT_CHARACTER, out);
      }
    } else {
      AppendUtf8(c, out);
    }
  }
}

}  // namespace text

// Text conversions between the ANSI code page, UTF-8 and UTF-16, as the
// Windows conversion calls do them.
#include "messages/convert.h"

#include <algorithm>

#include "platform/text/ascii_run.h"
#include "platform/text/codepage.h"

WString ToWide(std::string_view text) {
  WString out;
  if (!MultiByteToWide(CP_THREAD_ACP, 0, text, out)) return {};
  return out;
}

std::string ToNarrow(std::basic_string_view<WCHAR> text) {
  // NUL as the default character, then every NUL removed: characters without
  // a narrow form vanish instead of turning into question marks.
  std::string out;
  if (!WideToMultiByte(CP_THREAD_ACP, 0, text, out, "")) return {};
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

WString ToNarrowable(std::basic_string_view<WCHAR> text) { return ToWide(ToNarrow(text)); }

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      i += text::AsciiRun(text.substr(i));
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + need >= n) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

std::string AnsiToUtf8(std::string_view text) {
  if (text.empty()) return {};
  // In a UTF-8 code page a valid text is its own UTF-8 form: no round trip.
  if (IsUtf8CodePage(CP_ACP) && IsValidUtf8(text)) return std::string(text);
  WString wide;
  if (!MultiByteToWide(CP_ACP, 0, text, wide)) return {};
  return WideToUtf8(wide);
}

std::string Utf8ToAnsi(std::string_view text) {
  if (text.empty()) return {};
  if (IsUtf8CodePage(CP_ACP) && IsValidUtf8(text)) return std::string(text);
  WString wide = Utf8ToWide(text);
  std::string out;
  if (!WideToMultiByte(CP_ACP, 0, wide, out)) return {};
  return out;
}

WString Utf8ToWide(std::string_view text) {
  WString out;
  if (!MultiByteToWide(CP_UTF8, 0, text, out)) return {};
  return out;
}

std::string WideToUtf8(std::basic_string_view<WCHAR> text) {
  std::string out;
  if (!WideToMultiByte(CP_UTF8, 0, text, out)) return {};
  return out;
}

WString AnsiToWide(std::string_view text) { return Utf8ToWide(AnsiToUtf8(text)); }

// Text conversions between the ANSI code page, UTF-8 and UTF-16, as the
// Windows conversion calls do them.
#include "messages/convert.h"

#include <algorithm>

#include "platform/text/ascii_run.h"
#include "platform/text/codepage.h"
#include "platform/text/escape.h"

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
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i += text::AsciiRun(text.substr(i));
      continue;
    }
    const std::size_t n = text::Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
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

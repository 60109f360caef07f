// Code pages on Windows: the system's converters for every code page but
// UTF-8, which goes through the same code as on Linux so that invalid input
// turns out the same on both.
#include <string>

#include "platform/text/codepage.h"
#include "platform/text/utf16.h"

namespace {

// Converts text between code pages and UTF-16, and names code pages. Resolve first turns the
// placeholders for the ANSI, thread and OEM pages into real numbers, because the ANSI page may
// itself be UTF-8 and a comparison with CP_UTF8 before that step would miss it. UTF-8 then goes to
// the shared text functions; other pages go to the system in two calls, one to measure and one to
// fill. When a conversion fails, out is empty.
UINT Resolve(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
      return GetACP();
    case CP_OEMCP:
      return GetOEMCP();
    default:
      return codePage;
  }
}

std::string NameOf(UINT codePage) {
  const UINT cp = Resolve(codePage);
  if (cp == CP_UTF8) return "UTF-8";
  return "CP" + std::to_string(cp);
}

}  // namespace

std::string GetAnsiCodePageName() { return NameOf(CP_ACP); }

std::string CodePageName(UINT codePage) { return NameOf(codePage); }

bool IsUtf8CodePage(UINT codePage) { return Resolve(codePage) == CP_UTF8; }

// Nothing to reset: Resolve asks the system on each call.
void ResetCodePageCache() {}

bool IsJapaneseUserInterface() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE; }

bool MultiByteToWide(UINT codePage, DWORD flags, std::string_view text, WString& out) {
  out.clear();
  const UINT cp = Resolve(codePage);
  if (cp == CP_UTF8) {
    if (text::DecodeUtf8(text, (flags & MB_ERR_INVALID_CHARS) != 0, out)) return true;
    // Cleared again so that a failure leaves nothing of a partly decoded text.
    out.clear();
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  // The system call rejects a length of 0, so empty text has to succeed here.
  if (text.empty()) return true;
  // The system call takes an int; a larger size would turn negative, and -1 there means
  // null-terminated.
  if (text.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int length = static_cast<int>(text.size());
  const DWORD apiFlags = flags & MB_ERR_INVALID_CHARS;
  const int needed = MultiByteToWideChar(cp, apiFlags, text.data(), length, nullptr, 0);
  if (needed <= 0) return false;
  out.resize(static_cast<std::size_t>(needed));
  if (MultiByteToWideChar(cp, apiFlags, text.data(), length, out.data(), needed) != needed) {
    out.clear();
    return false;
  }
  return true;
}

bool WideToMultiByte(UINT codePage, DWORD flags, std::basic_string_view<WCHAR> text, std::string& out,
                     const char* defaultChar, bool* usedDefaultChar) {
  // Set before the early returns, so the caller's flag is defined on failure too.
  if (usedDefaultChar) *usedDefaultChar = false;
  out.clear();
  const UINT cp = Resolve(codePage);
  if (cp == CP_UTF8) {
    text::EncodeUtf8(text, defaultChar, usedDefaultChar, out);
    return true;
  }
  if (text.empty()) return true;
  if (text.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int length = static_cast<int>(text.size());
  const char fallback = '?';
  const char* replacement = defaultChar != nullptr ? defaultChar : &fallback;
  BOOL used = FALSE;
  const int needed = WideCharToMultiByte(cp, flags, text.data(), length, nullptr, 0, replacement, &used);
  if (needed <= 0) return false;
  out.resize(static_cast<std::size_t>(needed));
  if (WideCharToMultiByte(cp, flags, text.data(), length, out.data(), needed, replacement, &used) != needed) {
    out.clear();
    return false;
  }
  if (usedDefaultChar) *usedDefaultChar = used != FALSE;
  return true;
}

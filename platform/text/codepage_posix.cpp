// Code pages on iconv, with UTF-8 handled directly (the common case, and the
// one whose replacement rules must match Windows exactly).
#include "platform/text/codepage.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/text/utf16.h"

namespace {

// Works out a charset name from a code page argument and converts text between that charset and
// UTF-16, directly for UTF-8 and through iconv for the rest. The Windows-shaped functions check
// lengths and copy into the caller's buffer; the string forms beneath them choose the converter
// and set the last error. Open descriptors and refused names are kept per thread, so no lock is
// needed. A false from the decoder can mean bad text or an unknown charset, which MultiByteToWide
// tells apart afterwards.
constexpr char16_t REPLACEMENT = 0xFFFD;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
// The byte order is spelled out because units pass to and from iconv as raw memory, and plain
// UTF-16 may bring a byte order mark.
constexpr const char* UTF16_NAME = "UTF-16BE";
#else
constexpr const char* UTF16_NAME = "UTF-16LE";
#endif

// An empty name counts as ASCII, so a locale that reports no charset ends up as UTF-8.
bool IsAsciiName(std::string_view name) {
  return name == "ANSI_X3.4-1968" || name == "ASCII" || name == "US-ASCII" || name == "646" || name.empty();
}

bool IsUtf8Name(std::string_view name) {
  std::string upper;
  for (char c : name) {
    // Upper-cased by hand so that the result does not depend on the locale. Thus "utf-8", "UTF_8"
    // and "utf8" all become UTF8.
    if (c != '-' && c != '_') upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return upper == "UTF8" || upper == "CP65001";
}

// A Windows code page number written as the variable's value ("932") names the
// iconv code page CP932.
std::string NumberToName(unsigned long number) {
  switch (number) {
    case CP_UTF8:
      return "UTF-8";
    case 20127:
      return "US-ASCII";
    case 28591:
      return "ISO-8859-1";
    case 20932:
      return "EUC-JP";
    default:
      // For example 1252 becomes CP1252. The name is not checked here; one that iconv lacks fails
      // when a converter is opened.
      return "CP" + std::to_string(number);
  }
}

struct IconvCloser {
  // Sees valid descriptors only, since Converter returns before storing a failed open.
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// iconv descriptors carry conversion state and so are not shared between
// threads; each thread keeps its own, keyed by (from, to).
thread_local std::map<std::pair<std::string, std::string>, IconvHandle> converters;

// The descriptor still belongs to the map: callers must not close it, and it is dead after
// ResetCodePageCache.
iconv_t Converter(const std::string& from, const std::string& to) {
  auto key = std::make_pair(from, to);
  auto it = converters.find(key);
  if (it == converters.end()) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    // iconv_open reports failure as -1 and not as null, so callers compare with that value.
    if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
    it = converters.emplace(std::move(key), IconvHandle(cd)).first;
  } else {
    // An earlier conversion may have stopped in the middle of the text, so a reused descriptor is
    // put back into its initial shift state.
    iconv(static_cast<iconv_t>(it->second.get()), nullptr, nullptr, nullptr, nullptr);
  }
  return static_cast<iconv_t>(it->second.get());
}

// Names iconv refused, so that a mistyped override costs one failed open per
// thread rather than one per conversion.
thread_local std::set<std::string> unknownCharsets;

bool IsKnownCharset(const std::string& name) {
  if (unknownCharsets.count(name)) return false;
  // Tests the decoding direction. The descriptor opened here stays in the map and serves the next
  // decode.
  if (Converter(name, UTF16_NAME) != reinterpret_cast<iconv_t>(-1)) return true;
  unknownCharsets.insert(name);
  return false;
}

// --- other code pages through iconv -----------------------------------------

bool DecodeIconv(const std::string& charset, std::string_view in, bool strict, std::u16string& out) {
  out.clear();
  iconv_t cd = Converter(charset, UTF16_NAME);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // A first guess at the size, not a limit: when it is too small, the loop appends what fits and
  // goes on with the same buffer.
  std::u16string buffer(in.size() + 16, u'\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  while (srcLeft > 0) {
    char* dst = reinterpret_cast<char*>(buffer.data());
    std::size_t dstLeft = buffer.size() * sizeof(char16_t);
    std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // Done before looking at the result, because iconv has already written the good text ahead of
    // the place where it stopped.
    out.append(buffer.data(), (buffer.size() * sizeof(char16_t) - dstLeft) / sizeof(char16_t));
    if (r != static_cast<std::size_t>(-1)) break;
    // iconv has moved src and srcLeft past what it converted, so the next round continues from
    // there.
    if (errno == E2BIG) continue;
    if (strict) {
      out.clear();
      return false;
    }
    // An invalid or incomplete sequence: one replacement character per byte
    // skipped, and the converter's shift state starts afresh.
    out += REPLACEMENT;
    // One byte is skipped at a time: if 0xFF is invalid in the charset, the bytes 41 FF 42 give A,
    // U+FFFD, B.
    ++src;
    --srcLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful encoding's final shift sequence (none for UTF-16 output, but harmless).
  char* dst = reinterpret_cast<char*>(buffer.data());
  std::size_t dstLeft = buffer.size() * sizeof(char16_t);
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(buffer.data(), (buffer.size() * sizeof(char16_t) - dstLeft) / sizeof(char16_t));
  return true;
}

bool EncodeIconv(const std::string& charset, std::u16string_view in, const char* defaultChar, bool* usedDefault,
                 std::string& out) {
  out.clear();
  iconv_t cd = Converter(UTF16_NAME, charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string buffer(in.size() * 2 + 16, '\0');
  char* src = reinterpret_cast<char*>(const_cast<char16_t*>(in.data()));
  std::size_t srcLeft = in.size() * sizeof(char16_t);
  while (srcLeft > 0) {
    char* dst = buffer.data();
    std::size_t dstLeft = buffer.size();
    std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buffer.data(), buffer.size() - dstLeft);
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // A character without a form in the code page (or a lone surrogate): skip
    // it, a surrogate pair as one character, and put the default character.
    std::size_t skip = sizeof(char16_t);
    char16_t unit;
    std::memcpy(&unit, src, sizeof(unit));
    if (unit >= 0xD800 && unit <= 0xDBFF && srcLeft >= 2 * sizeof(char16_t)) {
      char16_t next;
      std::memcpy(&next, src + sizeof(char16_t), sizeof(next));
      if (next >= 0xDC00 && next <= 0xDFFF) skip = 2 * sizeof(char16_t);
    }
    src += skip;
    srcLeft -= std::min(skip, srcLeft);
    out += defaultChar ? *defaultChar : '?';
    if (usedDefault) *usedDefault = true;
  }
  char* dst = buffer.data();
  std::size_t dstLeft = buffer.size();
  // Matters for stateful charsets such as ISO-2022-JP, whose text must end with the sequence that
  // returns to ASCII.
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(buffer.data(), buffer.size() - dstLeft);
  return true;
}

}  // namespace

std::string GetAnsiCodePageName() {
  if (const char* forced = std::getenv("ZOLT_ANSI_CODEPAGE"); forced && *forced) {
    std::string name = forced;
    char* end = nullptr;
    unsigned long number = std::strtoul(forced, &end, 10);
    // Only a value that is a number to its end is translated: "932" becomes CP932, while
    // ISO-8859-1 stops the parse at once and stays a name.
    if (end && *end == '\0') name = NumberToName(number);
    if (IsUtf8Name(name)) return "UTF-8";
    // A name iconv does not know is ignored rather than making every text empty.
    if (IsKnownCharset(name)) return name;
  }
  // Copied into a string, since a later nl_langinfo or setlocale call may overwrite the returned
  // text.
  std::string codeset = nl_langinfo(CODESET);
  if (IsAsciiName(codeset) || IsUtf8Name(codeset)) return "UTF-8";
  return codeset;
}

std::string CodePageName(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_MACCP:
    case CP_THREAD_ACP:
      return GetAnsiCodePageName();
    default:
      return NumberToName(codePage);
  }
}

bool IsUtf8CodePage(UINT codePage) { return IsUtf8Name(CodePageName(codePage)); }

// Refused names are forgotten too, so they are tried again on next use.
void ResetCodePageCache() {
  converters.clear();
  unknownCharsets.clear();
}

LANGID GetUserDefaultUILanguage() { return IsJapaneseUserInterface() ? LANG_JAPANESE_JAPAN : LANG_ENGLISH_US; }

bool IsJapaneseUserInterface() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first variable that is not empty decides alone: LC_ALL=en_US with LANG=ja_JP gives
    // false.
    if (value && *value) return std::strncmp(value, "ja", 2) == 0;
  }
  return false;
}

bool MultiByteToWide(UINT codePage, DWORD flags, std::string_view text, WString& out) {
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  const std::string name = CodePageName(codePage);
  bool ok = IsUtf8Name(name) ? text::DecodeUtf8(text, strict, out) : DecodeIconv(name, text, strict, out);
  if (!ok) {
    out.clear();
    // If the charset can be opened, the text must have been at fault; otherwise the code page is
    // unknown.
    SetLastError(IsKnownCharset(name) ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
  }
  return ok;
}

bool WideToMultiByte(UINT codePage, DWORD /*flags*/, std::basic_string_view<WCHAR> text, std::string& out,
                     const char* defaultChar, bool* usedDefaultChar) {
  // Cleared first, so the flag is false even when the call fails on an unknown code page.
  if (usedDefaultChar) *usedDefaultChar = false;
  const std::string name = CodePageName(codePage);
  if (IsUtf8Name(name)) {
    text::EncodeUtf8(text, defaultChar, usedDefaultChar, out);
    return true;
  }
  if (!EncodeIconv(name, text, defaultChar, usedDefaultChar, out)) {
    out.clear();
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, WCHAR* out, int outLength) {
  if (!text || length < -1 || outLength < 0 || (outLength > 0 && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is part of the input, so "ab" yields three units and the output is
  // terminated too. With an explicit length nothing is added.
  std::string_view in = length == -1 ? std::string_view(text, std::strlen(text) + 1)
                                     : std::string_view(text, static_cast<std::size_t>(length));
  WString wide;
  if (!MultiByteToWide(codePage, flags, in, wide)) return 0;
  if (outLength == 0) return static_cast<int>(wide.size());
  // The conversion is complete before this test, so a buffer that is too small gets nothing rather
  // than a cut-off text.
  if (wide.size() > static_cast<std::size_t>(outLength)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(wide.begin(), wide.end(), out);
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* text, int length, char* out, int outLength,
                        const char* defaultChar, BOOL* usedDefaultChar) {
  if (!text || length < -1 || outLength < 0 || (outLength > 0 && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = 0;
  if (length == -1) {
    while (text[n] != 0) ++n;
    ++n;
  } else {
    n = static_cast<std::size_t>(length);
  }
  std::string narrow;
  // A local bool stands in because BOOL is a different type. The caller's flag is written once the
  // conversion has succeeded, even if the buffer then proves too small.
  bool used = false;
  if (!WideToMultiByte(codePage, flags, std::basic_string_view<WCHAR>(text, n), narrow, defaultChar, &used)) return 0;
  if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
  if (outLength == 0) return static_cast<int>(narrow.size());
  if (narrow.size() > static_cast<std::size_t>(outLength)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(narrow.begin(), narrow.end(), out);
  return static_cast<int>(narrow.size());
}

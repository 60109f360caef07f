// The process's "ANSI code page" and the user-interface language, and the
// conversions between code pages and UTF-16 (the stand-ins of
// MultiByteToWideChar and WideCharToMultiByte; on Windows the system's own,
// with the additions written on them, UTF-8 through the same code as here).
//
// The ANSI code page is the character set of the locale (after the program's
// setlocale(LC_ALL, "")); a plain ASCII locale (C/POSIX) counts as UTF-8 so that
// a service started without a locale loses no characters. ZOLT_ANSI_CODEPAGE
// (an iconv name such as CP932 or ISO-8859-1, or a Windows code page number)
// overrides it. Both the code page and the language are read afresh on every
// call, so a change of the environment takes effect at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/types.h"

#ifndef _WIN32
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_MACCP = 2;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008u;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400u;

#endif  // !_WIN32

// The iconv name of the ANSI code page ("UTF-8" for a plain ASCII locale).
std::string GetAnsiCodePageName();
// The iconv name for a code page argument (CP_ACP, CP_THREAD_ACP, CP_UTF8, a number).
std::string CodePageName(UINT codePage);
// Whether a code page argument means UTF-8 (directly or as the ANSI code page).
bool IsUtf8CodePage(UINT codePage);
// Forgets the calling thread's cached converters. Nothing else is cached, so
// tests that change ZOLT_ANSI_CODEPAGE or the locale need not call it; it exists
// to release the converters of a thread early.
void ResetCodePageCache();

// The user-interface language: LANG_JAPANESE_JAPAN when the first set of
// LC_ALL, LC_MESSAGES and LANG begins with "ja", LANG_ENGLISH_US otherwise.
#ifndef _WIN32
LANGID GetUserDefaultUILanguage();
#endif
bool IsJapaneseUserInterface();

// Narrow text in a code page -> UTF-16. Invalid bytes become U+FFFD, as
// Windows does without flags; with MB_ERR_INVALID_CHARS they make the call fail
// (false, out empty, last error ERROR_NO_UNICODE_TRANSLATION).
bool MultiByteToWide(UINT codePage, DWORD flags, std::string_view text, WString& out);
// UTF-16 -> narrow text in a code page. A character the code page lacks (or a
// lone surrogate) becomes defaultChar's one byte, or '?' when defaultChar is
// null; for UTF-8 a lone surrogate becomes U+FFFD unless defaultChar is given.
// usedDefaultChar (may be null) tells whether that happened. Returns false only
// when the code page is unknown (last error ERROR_INVALID_PARAMETER).
bool WideToMultiByte(UINT codePage, DWORD flags, std::basic_string_view<WCHAR> text, std::string& out,
                     const char* defaultChar = nullptr, bool* usedDefaultChar = nullptr);

#ifndef _WIN32
// The Windows-shaped forms: length -1 means NUL-terminated (the NUL is converted
// too); an output length of 0 asks for the needed length. Return the number of
// units written (or needed), 0 on failure with the last error set.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, WCHAR* out, int outLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* text, int length, char* out, int outLength,
                        const char* defaultChar, BOOL* usedDefaultChar);
#endif  // !_WIN32

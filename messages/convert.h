// Text conversions between the process's ANSI code page, UTF-8 and UTF-16.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/types.h"

// ANSI code page (thread's = process's here) -> UTF-16; bytes that are no character become U+FFFD.
WString ToWide(std::string_view text);
// UTF-16 -> ANSI code page; characters without a narrow form are dropped.
std::string ToNarrow(std::basic_string_view<WCHAR> text);
// UTF-16 text keeping only the characters that have a narrow form.
WString ToNarrowable(std::basic_string_view<WCHAR> text);
std::string AnsiToUtf8(std::string_view text);
// Whether the text is well-formed UTF-8 (what a round trip through UTF-16
// would give back unchanged).
bool IsValidUtf8(std::string_view text);
std::string Utf8ToAnsi(std::string_view text);
WString Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::basic_string_view<WCHAR> text);
WString AnsiToWide(std::string_view text);

// UTF-8 and UTF-16, converted by the same code on every platform, so that
// invalid input turns out the same everywhere.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/types.h"

namespace text {

inline constexpr WCHAR REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes UTF-8; an invalid sequence (maximal subpart) becomes one U+FFFD, or
// the call fails (false) when strict.
bool DecodeUtf8(std::string_view in, bool strict, WString& out);

// Appends one code point as UTF-8.
void AppendUtf8(char32_t cp, std::string& out);

// Encodes UTF-16; a lone surrogate becomes defaultChar's byte, or U+FFFD when
// defaultChar is null, and sets *usedDefault (when given).
void EncodeUtf8(std::basic_string_view<WCHAR> in, const char* defaultChar, bool* usedDefault, std::string& out);

}  // namespace text

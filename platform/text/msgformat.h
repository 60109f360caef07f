// The message formatter: expands Windows message-format inserts (%1..%99,
// %1!s!, %2!d!, %3!08lx! and other printf-style specifiers, %n, %%, ...).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/types.h"

// One insert: a text or a number. Numbers are formatted by the printf-style
// specifier in "!...!"; a number under a plain %N or !s! is a caller error.
using FormatArgA = std::variant<std::string, std::int64_t>;
using FormatArgW = std::variant<WString, std::int64_t>;

// Expand a message-format pattern. Returns false (and leaves out empty) when the
// pattern refers to an insert that was not given or is malformed.
bool FormatMessageTextA(std::string_view pattern, std::span<const FormatArgA> args, std::string& out);
bool FormatMessageTextW(std::basic_string_view<WCHAR> pattern, std::span<const FormatArgW> args, WString& out);

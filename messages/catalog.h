// The message catalog: the string table and the message table (English and
// Japanese, chosen by the user-interface language) and the helpers that load
// and expand their texts, and the texts of Windows error codes.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "messages/ids.h"
#include "platform/core/types.h"
#include "platform/text/msgformat.h"

// The module whose tables are used: the executable itself.
inline constexpr HMODULE SELF_MODULE = nullptr;

WString LoadStringTextW(UINT id, HMODULE module = SELF_MODULE);
std::string LoadStringTextA(UINT id, HMODULE module = SELF_MODULE);

// The message-table text of an event id, unexpanded, in the given language
// (0: the user-interface language). Empty when there is no such entry.
WString LoadEventMessageTextW(DWORD eventId, LANGID language = 0);

WString GetSystemErrorTextW(DWORD code);
std::string GetSystemErrorTextA(DWORD code);

namespace messages_detail {
template <class T>
FormatArgA ToArgA(const T& value) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<std::int64_t>(value);
  } else {
    return std::string(value);
  }
}
template <class T>
FormatArgW ToArgW(const T& value) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<std::int64_t>(value);
  } else {
    return WString(value);
  }
}
}  // namespace messages_detail

// Expand a string-table text with inserts; "" when the entry or the expansion fails.
std::string FormatStringMessageAv(UINT id, const std::vector<FormatArgA>& args);
WString FormatStringMessageWv(UINT id, const std::vector<FormatArgW>& args);
// Expand a message-table text with inserts and tidy it: "\r\n\r\n" becomes
// "\r\n" and trailing line ends are cut.
std::string FormatEventMessageAv(DWORD eventId, const std::vector<std::string>& args);
WString FormatEventMessageWv(DWORD eventId, const std::vector<WString>& args);

template <class... Args>
std::string FormatStringMessageA(UINT id, const Args&... args) {
  return FormatStringMessageAv(id, {messages_detail::ToArgA(args)...});
}
template <class... Args>
WString FormatStringMessageW(UINT id, const Args&... args) {
  return FormatStringMessageWv(id, {messages_detail::ToArgW(args)...});
}
template <class... Args>
std::string FormatEventMessageA(DWORD eventId, const Args&... args) {
  return FormatEventMessageAv(eventId, {std::string(args)...});
}
template <class... Args>
WString FormatEventMessageW(DWORD eventId, const Args&... args) {
  return FormatEventMessageWv(eventId, {WString(args)...});
}

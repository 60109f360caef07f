// Escaping of UTF-8 text for the two places where it leaves the system as
// text for someone else to read: JSON string literals (the event store's
// insertion strings, the tools' --json output) and a terminal (the tools' text
// output). Both follow one rule for bytes that are not UTF-8: each becomes
// U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The length of the valid UTF-8 sequence at text[i] (1 to 4), or 0 when the
// bytes there are not one (bad lead byte, cut off, overlong, a surrogate, or
// beyond U+10FFFF).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

// Appends the text as a JSON string literal, quotes included: '"' and '\'
// escaped, C0 controls, DEL and the C1 controls (U+0080 to U+009F) as \uXXXX
// (\n, \r, \t, \b, \f by name), other characters as UTF-8.
void AppendJsonString(std::string& out, std::string_view text);
std::string JsonString(std::string_view text);

// Whether the UTF-8 sequence is a character that breaks or reorders the text
// around it without being seen itself: the line and paragraph separators
// U+2028 and U+2029, and the bidirectional controls U+202A to U+202E and
// U+2066 to U+2069 (U+202E shows what follows it backwards).
bool IsHiddenLayoutCharacter(std::string_view sequence);

// The text with every character that would steer a terminal made visible:
// C0 controls and DEL as "\xHH" (so ESC is "\x1b"), C1 controls as "\u009b",
// the characters of IsHiddenLayoutCharacter as "\u202e".
// Tab stays a tab and, with keepLineBreaks, a line feed stays a line feed; a
// CR before a line feed is dropped there, since a line break is all it means.
std::string VisibleText(std::string_view text, bool keepLineBreaks = true);

}  // namespace text

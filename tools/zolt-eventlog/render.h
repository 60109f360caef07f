// How the event viewer shows one event: its message rendered from the message
// table in the viewer's language, as a block of text or as one JSON object.
#pragma once

#include <string>
#include <string_view>

#include "platform/eventlog/eventlog.h"

namespace viewer {

// "Error", "Warning", "Information", ... for an event type.
std::string LevelName(WORD type);

// The visible message (UTF-8, line breaks as "\n"): the message-table text of
// the event id with the strings inserted for the system's own source; the
// strings, one per line, for other sources and for ids without a text.
std::string RenderMessage(const eventlog::EventRecord& event);

// A JSON string literal of UTF-8 text; invalid bytes become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// One line of JSON (no line end).
std::string FormatJson(const eventlog::EventRecord& event);

// The readable form: a heading line with record, level, local date and time,
// source and event ID (the 16-bit code), then the message lines indented. UTF-8.
std::string FormatText(const eventlog::EventRecord& event);

}  // namespace viewer

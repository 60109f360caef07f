// How the event viewer shows one event: its message rendered from the message
// table in the viewer's language, as a block of text or as one JSON object.
#pragma once

#include <string>
#include <string_view>

#include "platform/eventlog/eventlog.h"

namespace viewer {

// "Error", "Warning", "Information", ... for an event type (the JSON form).
std::string LevelName(WORD type);
// The same in the viewer's language (the text form).
std::string DisplayLevelName(WORD type);

// The visible message (UTF-8, line breaks as "\n"): the message-table text of
// the event id with the strings inserted for the system's own source; the
// strings, one per line, for other sources and for ids without a text.
std::string RenderMessage(const eventlog::EventRecord& event);

// One line of JSON (no line end).
std::string FormatJson(const eventlog::EventRecord& event);

// The readable form, in the viewer's language: a heading line with record,
// level, local date and time, source and event ID (the 16-bit code), then the
// message lines indented. Control characters are shown escaped
// (text::VisibleText). UTF-8.
std::string FormatText(const eventlog::EventRecord& event);

}  // namespace viewer

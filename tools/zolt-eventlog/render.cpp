// Rendering of events for the event viewer.
#include "tools/zolt-eventlog/render.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/ids.h"
#include "platform/scm/service_control.h"
#include "platform/text/codepage.h"
#include "platform/text/escape.h"

namespace viewer {

namespace {

// Turns one event record into a JSON object or into indented text for a terminal. FormatJson and
// FormatText both take the message from RenderMessage, which asks the formatter that belongs to
// the event's source and falls back to the bare strings. The JSON form keeps to English level
// names and UTC, so it does not change with the user's language or time zone; the text form uses
// the interface language and local time, and passes the source and message through VisibleText.
const std::string SYSTEM_SOURCE = WideToUtf8(EVENT_SOURCE_NAME);

// The message formatter's line breaks are CR LF; the viewer shows LF.
std::string UnixLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string FormatUtcTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime returns a pointer to storage that later calls reuse, so the result is copied, and null
  // when the year cannot be represented; tm then stays zeroed.
  if (std::tm* p = std::gmtime(&t)) tm = *p;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Like FormatUtcTime, but in the time zone of the process and without a zone mark.
std::string FormatLocalTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (std::tm* p = std::localtime(&t)) tm = *p;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A Windows SID in its S-R-I-S... form: revision, count of sub-authorities,
// a 48-bit big-endian authority, then 32-bit little-endian sub-authorities.
std::string SidText(const std::vector<std::uint8_t>& sid) {
  // The header must be known to be there before the count in its second byte is read; the next
  // check then covers the sub-authorities, 12 bytes in all for a count of 1.
  if (sid.size() < 8) return "";
  std::size_t count = sid[1];
  if (sid.size() < 8 + 4 * count) return "";
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string out = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t at = 8 + 4 * k;
    // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by
    // 24 would not fit a signed int.
    std::uint32_t sub = static_cast<std::uint32_t>(sid[at]) | (static_cast<std::uint32_t>(sid[at + 1]) << 8) |
                        (static_cast<std::uint32_t>(sid[at + 2]) << 16) |
                        (static_cast<std::uint32_t>(sid[at + 3]) << 24);
    out += "-" + std::to_string(sub);
  }
  return out;
}

// Two digits a byte, high half first: 0x3F gives "3f". Empty data gives an empty string.
std::string Hex(const std::vector<std::uint8_t>& data) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * data.size());
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

}  // namespace

// English in any interface language, because FormatJson writes it and --level accepts these names.
// A type without a name keeps its number, such as "Type 7".
std::string LevelName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
      return "Success";
    case EVENTLOG_ERROR_TYPE:
      return "Error";
    case EVENTLOG_WARNING_TYPE:
      return "Warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "Information";
    case EVENTLOG_AUDIT_SUCCESS:
      return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE:
      return "Audit Failure";
    default:
      return "Type " + std::to_string(type);
  }
}

// For the text form only; what FormatJson writes must not depend on the language.
std::string DisplayLevelName(WORD type) {
  if (!IsJapaneseUserInterface()) return LevelName(type);
  switch (type) {
    case EVENTLOG_SUCCESS:
      return "成功";
    case EVENTLOG_ERROR_TYPE:
      return "エラー";
    case EVENTLOG_WARNING_TYPE:
      return "警告";
    case EVENTLOG_INFORMATION_TYPE:
      return "情報";
    case EVENTLOG_AUDIT_SUCCESS:
      return "成功の監査";
    case EVENTLOG_AUDIT_FAILURE:
      return "失敗の監査";
    default:
      return "種類 " + std::to_string(type);
  }
}

// An empty result from a source's own formatter is not final: control falls through to the joined
// strings at the end, so an event with strings still shows them.
std::string RenderMessage(const eventlog::EventRecord& event) {
  if (event.source == eventlog::SCM_SOURCE) {
    std::string message = scm::FormatEventMessage(event.eventId, event.strings);
    if (!message.empty()) return message;
  }
  if (event.source == eventlog::EVENTLOG_SOURCE) {
    std::string message = eventlog::FormatStoreEventMessage(event.eventId, event.strings);
    if (!message.empty()) return message;
  }
  if (event.source == SYSTEM_SOURCE) {
    std::vector<WString> inserts;
    inserts.reserve(event.strings.size());
    for (const auto& s : event.strings) inserts.push_back(Utf8ToWide(s));
    // Empty when the id has no text or the event lacks one of its inserts.
    WString message = FormatEventMessageWv(event.eventId, inserts);
    if (!message.empty()) return UnixLineEnds(WideToUtf8(message));
  }
  // The fallback puts each string on a line of its own: "a" and "b" give "a\nb", and an event
  // without strings gives an empty message.
  std::string out;
  for (std::size_t i = 0; i < event.strings.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += event.strings[i];
  }
  return UnixLineEnds(out);
}

std::string FormatJson(const eventlog::EventRecord& event) {
  std::string out = "{\"record\":" + std::to_string(event.recordNumber);
  out += ",\"time\":";
  text::AppendJsonString(out, FormatUtcTime(event.timeGenerated));
  out += ",\"source\":";
  text::AppendJsonString(out, event.source);
  out += ",\"level\":";
  text::AppendJsonString(out, LevelName(event.type));
  out += ",\"type\":" + std::to_string(event.type);
  // event_id is the whole identifier and code its low 16 bits: 3221227472 (0xC00007D0) has code
  // 2000, the number that --id takes.
  out += ",\"event_id\":" + std::to_string(event.eventId);
  out += ",\"code\":" + std::to_string(event.eventId & 0xFFFFu);
  out += ",\"category\":" + std::to_string(event.category);
  out += ",\"strings\":[";
  for (std::size_t i = 0; i < event.strings.size(); ++i) {
    if (i > 0) out.push_back(',');
    text::AppendJsonString(out, event.strings[i]);
  }
  out += "],\"message\":";
  text::AppendJsonString(out, RenderMessage(event));
  out += ",\"log\":";
  text::AppendJsonString(out, event.logName);
  out += ",\"computer\":";
  text::AppendJsonString(out, event.computerName);
  out += ",\"user_sid\":";
  // null means that the event carries no SID; one too short to decode gives an empty string
  // instead.
  if (event.userSid.empty()) {
    out += "null";
  } else {
    text::AppendJsonString(out, SidText(event.userSid));
  }
  out += ",\"data\":";
  text::AppendJsonString(out, Hex(event.data));
  out += "}";
  return out;
}

std::string FormatText(const eventlog::EventRecord& event) {
  const bool japanese = IsJapaneseUserInterface();
  // Whatever a controller or another source put into an event reaches the
  // screen only as visible text: no escape sequence steers the terminal.
  std::string out = (japanese ? "レコード " : "Record ") + std::to_string(event.recordNumber) + "  " +
                    DisplayLevelName(event.type) + "  " + FormatLocalTime(event.timeGenerated) + "  " +
                    text::VisibleText(event.source, false) + (japanese ? "  イベント ID " : "  Event ID ") +
                    std::to_string(event.eventId & 0xFFFFu) + "\n";
  // Made visible before the split, so the indentation and line ends added below are not escaped
  // themselves.
  const std::string message = text::VisibleText(RenderMessage(event));
  std::size_t start = 0;
  // With <= an empty message still gives one indented line, and a message that ends in a line
  // break gets an empty last one. For "a\nb", of size 3, start goes 0, 2, 4 and the loop ends
  // after two lines.
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    out += "    ";
    out.append(message, start, end - start);
    out += "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace viewer

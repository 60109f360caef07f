// Rendering of events for the event viewer.
#include "tools/zolt-eventlog/render.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "messages/catalog.h"
#include "messages/convert.h"
#include "messages/ids.h"
#include "platform/scm/service_control.h"

namespace viewer {

namespace {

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

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  std::size_t n = 0;
  char32_t min = 0;
  char32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string FormatUtcTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (std::tm* p = std::gmtime(&t)) tm = *p;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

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
  if (sid.size() < 8) return "";
  std::size_t count = sid[1];
  if (sid.size() < 8 + 4 * count) return "";
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string out = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t at = 8 + 4 * k;
    std::uint32_t sub = static_cast<std::uint32_t>(sid[at]) | (static_cast<std::uint32_t>(sid[at + 1]) << 8) |
                        (static_cast<std::uint32_t>(sid[at + 2]) << 16) |
                        (static_cast<std::uint32_t>(sid[at + 3]) << 24);
    out += "-" + std::to_string(sub);
  }
  return out;
}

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

std::string RenderMessage(const eventlog::EventRecord& event) {
  if (event.source == eventlog::SCM_SOURCE) {
    std::string message = scm::FormatEventMessage(event.eventId, event.strings);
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
  std::string out;
  for (std::size_t i = 0; i < event.strings.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += event.strings[i];
  }
  return UnixLineEnds(out);
}

void AppendJsonString(std::string& out, std::string_view text) {
  static const char* const digits = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8SequenceLength(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string FormatJson(const eventlog::EventRecord& event) {
  std::string out = "{\"record\":" + std::to_string(event.recordNumber);
  out += ",\"time\":";
  AppendJsonString(out, FormatUtcTime(event.timeGenerated));
  out += ",\"source\":";
  AppendJsonString(out, event.source);
  out += ",\"level\":";
  AppendJsonString(out, LevelName(event.type));
  out += ",\"type\":" + std::to_string(event.type);
  out += ",\"event_id\":" + std::to_string(event.eventId);
  out += ",\"code\":" + std::to_string(event.eventId & 0xFFFFu);
  out += ",\"category\":" + std::to_string(event.category);
  out += ",\"strings\":[";
  for (std::size_t i = 0; i < event.strings.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, event.strings[i]);
  }
  out += "],\"message\":";
  AppendJsonString(out, RenderMessage(event));
  out += ",\"log\":";
  AppendJsonString(out, event.logName);
  out += ",\"computer\":";
  AppendJsonString(out, event.computerName);
  out += ",\"user_sid\":";
  if (event.userSid.empty()) {
    out += "null";
  } else {
    AppendJsonString(out, SidText(event.userSid));
  }
  out += ",\"data\":";
  AppendJsonString(out, Hex(event.data));
  out += "}";
  return out;
}

std::string FormatText(const eventlog::EventRecord& event) {
  std::string out = "Record " + std::to_string(event.recordNumber) + "  " + LevelName(event.type) + "  " +
                    FormatLocalTime(event.timeGenerated) + "  " + event.source + "  Event ID " +
                    std::to_string(event.eventId & 0xFFFFu) + "\n";
  std::string message = RenderMessage(event);
  std::size_t start = 0;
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

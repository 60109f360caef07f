// The writers of zolt-resgen, which turns the catalog's tables into the
// sources of the Windows resources: a message-compiler source for windmc (the
// message table) and a resource script for windres (the string table, and an
// include of what windmc makes). Built by the host compiler in a cross build,
// so it stands on the standard library and the Linux types alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "messages/catalog_tables.h"
#include "platform/core/types.h"
#include "platform/text/utf16.h"

namespace resgen {

using WView = std::basic_string_view<WCHAR>;
static_assert(sizeof(WCHAR) == 2, "the tables hold UTF-16");

// UTF-8 of UTF-16 text; false on a lone surrogate.
inline bool ToUtf8(WView text, std::string& out) {
  bool lone = false;
  text::EncodeUtf8(text, nullptr, &lone, out);
  return !lone;
}

// The body of a message in a .mc source whose lines end in "\r\n", such that
// windmc stores the text back unchanged. windmc copies each body line with
// its line end as it is in the file, and keeps %n, %0, %%, %. and spaces as
// written; a line of just "." ends the body. So the text goes in verbatim, and
// can only be one that ends in a line end and has no line of just ".", for
// which no spelling exists (a "%." would be stored as those two characters).
inline bool McMessageBody(WView text, std::string& out) {
  if (text.empty() || text.back() != WCHAR('\n')) return false;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == WCHAR(0)) return false;
    if (text[i] != WCHAR('\n')) continue;
    WView line = text.substr(lineStart, i - lineStart);
    if (!line.empty() && line.back() == WCHAR('\r')) line.remove_suffix(1);
    if (line.size() == 1 && line[0] == WCHAR('.')) return false;
    lineStart = i + 1;
  }
  return ToUtf8(text, out);
}

// A windres string literal, for a script read as UTF-8 (code page 65001), that
// windres stores as exactly the text. Not a wide L"" literal: windres reads
// those byte by byte and would mangle UTF-8. A quote is doubled ("\"" makes
// windres warn), control characters are escaped (octal, which stops after three
// digits where windres's \x may not), and the second '?' of "??" is escaped so
// that the preprocessor windres runs first never sees a trigraph. '%' has no
// meaning to windres. Empty text and NULs have no place in a string table.
inline bool RcStringLiteral(WView text, std::string& out) {
  if (text.empty()) return false;
  std::string utf8;
  if (!ToUtf8(text, utf8)) return false;
  out = "\"";
  char previous = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte == 0) {
      return false;
    } else if (byte < 0x20 || byte == 0x7F || (c == '?' && previous == '?')) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      out += octal;
    } else {
      out += c;
    }
    previous = c;
  }
  out += '"';
  return true;
}

inline std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// "LANGUAGE primary, sub" of a language id.
inline std::string LanguageDirective(LANGID language) {
  return "LANGUAGE " + Hex(language & 0x3FFu) + ", " + Hex(static_cast<unsigned>(language) >> 10);
}

// The message languages: the name windmc is told and the base of its .bin file.
struct McLanguage {
  const char* name;
  LANGID id;
};
inline constexpr McLanguage MC_ENGLISH = {"English", catalog::MESSAGE_LANGUAGE_ENGLISH};
inline constexpr McLanguage MC_JAPANESE = {"Japanese", catalog::MESSAGE_LANGUAGE_JAPANESE};

inline constexpr const char* SEVERITY_NAMES[] = {"Success", "Informational", "Warning", "Error"};

inline std::string FacilityName(unsigned facility) { return "Facility" + Hex(facility).substr(2); }

// The .mc source of the message table. An event id is severity (bits 31-30),
// customer bit (29), reserved bit (28), facility (27-16) and code; windmc sets
// the customer bit only for all messages at once (-c), so an id with it or the
// reserved bit set cannot be made and is refused. false with a reason.
inline bool WriteMessageSource(std::span<const catalog::MessageEntry> table, std::string& out, std::string& error) {
  std::set<DWORD> seen;
  std::set<unsigned> facilities;
  for (const auto& e : table) {
    if (e.id & 0x30000000u) {
      error = "event id " + Hex(e.id) + " has the customer or reserved bit set";
      return false;
    }
    if (!seen.insert(e.id).second) {
      error = "event id " + Hex(e.id) + " appears twice";
      return false;
    }
    facilities.insert((e.id >> 16) & 0xFFFu);
  }
  out = "; Generated by zolt-resgen from messages/catalog_tables.h: do not edit.\r\n";
  for (const McLanguage& l : {MC_ENGLISH, MC_JAPANESE}) {
    char file[16];
    std::snprintf(file, sizeof file, "MSG%05X", static_cast<unsigned>(l.id));
    out += std::string("LanguageNames=(") + l.name + "=" + Hex(l.id) + ":" + file + ")\r\n";
  }
  out += "SeverityNames=(";
  for (unsigned s = 0; s < 4; ++s) out += std::string(s ? " " : "") + SEVERITY_NAMES[s] + "=" + Hex(s);
  out += ")\r\nFacilityNames=(";
  for (const unsigned f : facilities) out += (f == *facilities.begin() ? "" : " ") + FacilityName(f) + "=" + Hex(f);
  out += ")\r\n";
  for (const auto& e : table) {
    out += "\r\nMessageId=" + Hex(e.id & 0xFFFFu) + "\r\nSeverity=" + SEVERITY_NAMES[e.id >> 30] +
           "\r\nFacility=" + FacilityName((e.id >> 16) & 0xFFFu) + "\r\n";
    for (const auto& [language, text] : {std::pair{MC_ENGLISH, e.english}, std::pair{MC_JAPANESE, e.japanese}}) {
      std::string body;
      if (!McMessageBody(text, body)) {
        error = "the " + std::string(language.name) + " text of event id " + Hex(e.id) +
                " cannot be written for the message compiler";
        return false;
      }
      out += std::string("Language=") + language.name + "\r\n" + body + ".\r\n";
    }
  }
  return true;
}

// The resource script: the string table in its two languages, then an include
// of the script windmc makes of the message table (messageScript, beside it).
// false with a reason.
inline bool WriteResourceScript(std::span<const catalog::StringEntry> table, const std::string& messageScript,
                                std::string& out, std::string& error) {
  std::set<UINT> seen;
  for (const auto& e : table) {
    if (e.id > 0xFFFFu || !seen.insert(e.id).second) {
      error = "string id " + std::to_string(e.id) + " is out of range or appears twice";
      return false;
    }
  }
  out =
      "// Generated by zolt-resgen from messages/catalog_tables.h: do not edit.\n"
      "#pragma code_page(65001)\n";
  for (const auto& [language, member] :
       {std::pair{catalog::STRING_LANGUAGE_ENGLISH, &catalog::StringEntry::english},
        std::pair{catalog::STRING_LANGUAGE_JAPANESE, &catalog::StringEntry::japanese}}) {
    out += "\n" + LanguageDirective(language) + "\nSTRINGTABLE\nBEGIN\n";
    for (const auto& e : table) {
      std::string literal;
      if (!RcStringLiteral(e.*member, literal)) {
        error = "string id " + std::to_string(e.id) + " in language " + Hex(language) +
                " cannot be written for the resource compiler";
        return false;
      }
      out += "  " + std::to_string(e.id) + " " + literal + "\n";
    }
    out += "END\n";
  }
  // Last, as windmc's script sets code pages of its own.
  out += "\n#include \"" + messageScript + "\"\n";
  return true;
}

}  // namespace resgen

// zolt-resgen, the writer of the Windows resources' sources: its output read
// back the way windmc and windres read it (windmc copies message lines with
// their line ends until a line of "."; windres takes "" for a quote and C
// escapes in strings) must give every text of the catalog under its exact id
// and language, and texts those tools would change are refused. The
// generator is a program of the build machine, so these run on Linux only.
#ifndef _WIN32

#include "messages/resgen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "messages/catalog_tables.h"
#include "messages/convert.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempDir;

// Texts by (id, language), as UTF-8.
using Texts = std::map<std::pair<DWORD, LANGID>, std::string>;

unsigned long Number(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 0); }

// "Name=0x1 Other=0x2" (a LanguageNames value may add ":file") -> name -> value.
std::map<std::string, unsigned long> ParseNames(const std::string& list) {
  std::map<std::string, unsigned long> names;
  std::istringstream in(list);
  std::string item;
  while (in >> item) {
    const auto eq = item.find('=');
    names[item.substr(0, eq)] = Number(item.substr(eq + 1, item.find(':') - eq - 1));
  }
  return names;
}

// A message-compiler source as windmc reads it: keyword lines, and message
// bodies copied line by line, line ends and all, up to a line of ".".
Texts ParseMessageSource(const std::string& mc) {
  std::map<std::string, std::map<std::string, unsigned long>> names;
  Texts texts;
  unsigned long code = 0, severity = 0, facility = 0;
  std::size_t at = 0;
  auto nextLine = [&]() {
    const auto end = mc.find('\n', at);
    std::string line = mc.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    at = end == std::string::npos ? mc.size() : end + 1;
    return line;
  };
  while (at < mc.size()) {
    const std::string raw = nextLine();
    EXPECT_TRUE(raw.ends_with("\r\n")) << "a keyword line without CR LF: " << raw;
    const std::string line = raw.substr(0, raw.find_last_not_of("\r\n") + 1);
    if (line.empty() || line[0] == ';') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << "not a keyword line: " << line;
      continue;
    }
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key.ends_with("Names")) {
      for (const auto& [name, number] : ParseNames(value.substr(1, value.size() - 2))) names[key][name] = number;
    } else if (key == "MessageId") {
      code = Number(value);
    } else if (key == "Severity") {
      EXPECT_TRUE(names["SeverityNames"].contains(value)) << value;
      severity = names["SeverityNames"][value];
    } else if (key == "Facility") {
      EXPECT_TRUE(names["FacilityNames"].contains(value)) << value;
      facility = names["FacilityNames"][value];
    } else if (key == "Language") {
      EXPECT_TRUE(names["LanguageNames"].contains(value)) << value;
      std::string body;
      for (;;) {
        EXPECT_LT(at, mc.size()) << "a message body without its end";
        if (at >= mc.size()) break;
        const std::string bodyLine = nextLine();
        if (bodyLine == ".\r\n" || bodyLine == ".\n") break;
        body += bodyLine;
      }
      const auto id = static_cast<DWORD>(severity << 30 | facility << 16 | code);
      const auto language = static_cast<LANGID>(names["LanguageNames"][value]);
      EXPECT_TRUE(texts.emplace(std::pair{id, language}, body).second) << std::hex << id << " twice";
    } else {
      ADD_FAILURE() << "unknown keyword " << key;
    }
  }
  return texts;
}

// A windres string literal: "" is a quote, and the escapes \\ \n \r \t and
// up to three octal digits; nothing when it is not one (\" works too, but
// windres warns at it).
std::optional<std::string> ParseRcLiteral(const std::string& text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (text[i + 1] != '"' || i + 2 == text.size()) return std::nullopt;
      out += '"';
      ++i;
    } else if (c == '\\') {
      const char e = text[++i];
      if (e == '\\' || e == 'n' || e == 'r' || e == 't') {
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : '\\';
      } else if (e >= '0' && e <= '7') {
        int value = 0, digits = 0;
        for (; digits < 3 && text[i] >= '0' && text[i] <= '7'; ++digits, ++i) value = value * 8 + (text[i] - '0');
        --i;
        out += static_cast<char>(value);
      } else {
        return std::nullopt;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// A resource script as windres reads it, with the code page it is read in and
// what it includes, in order after the string tables.
struct Script {
  Texts strings;
  bool utf8BeforeTables = false;
  std::vector<std::string> includesAfterTables;
};

Script ParseResourceScript(const std::string& rc) {
  Script script;
  std::istringstream in(rc);
  std::string line;
  unsigned codePage = 0;
  LANGID language = 0;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("//")) continue;
    if (line.starts_with("#pragma code_page(")) {
      codePage = static_cast<unsigned>(Number(line.substr(18)));
    } else if (line.starts_with("LANGUAGE ")) {
      const auto comma = line.find(',');
      language = static_cast<LANGID>(Number(line.substr(9, comma - 9)) | Number(line.substr(comma + 1)) << 10);
    } else if (line == "STRINGTABLE") {
      if (script.strings.empty()) script.utf8BeforeTables = codePage == 65001;
      EXPECT_TRUE(script.includesAfterTables.empty()) << "a string table after the message table's script";
    } else if (line == "BEGIN" || line == "END") {
      inTable = line == "BEGIN";
    } else if (inTable) {
      std::istringstream entry(line);
      DWORD id = 0;
      entry >> id >> std::ws;
      std::string literal;
      std::getline(entry, literal);
      const auto text = ParseRcLiteral(literal);
      EXPECT_TRUE(text.has_value()) << line;
      if (text) {
        EXPECT_TRUE(script.strings.emplace(std::pair{id, language}, *text).second) << id << " twice";
      }
    } else if (line.starts_with("#include \"")) {
      script.includesAfterTables.push_back(line.substr(10, line.size() - 11));
    } else {
      ADD_FAILURE() << "unknown line " << line;
    }
  }
  return script;
}

std::string Utf8(const WCHAR* text) { return WideToUtf8(text); }

TEST(ResourceGenerator, EveryCatalogTextComesOutUnderItsIdAndLanguage) {
  TempDir dir("zolt-resgen");
  const auto mc = dir.Path() / "zolt_messages.mc";
  const auto rc = dir.Path() / "zolt_resources.rc";
  const auto run = RunProgram({std::string(ZOLT_BIN_DIR) + "/zolt-resgen", mc.string(), rc.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const Texts messages = ParseMessageSource(ReadFile(mc));
  EXPECT_EQ(messages.size(), 2 * std::size(catalog::MESSAGE_TABLE));
  for (const auto& e : catalog::MESSAGE_TABLE) {
    for (const auto& [language, text] : {std::pair{LANGID{0x0409}, e.english}, std::pair{LANGID{0x0411}, e.japanese}}) {
      const auto found = messages.find({e.id, language});
      ASSERT_NE(found, messages.end()) << std::hex << e.id << " " << language;
      EXPECT_EQ(found->second, Utf8(text)) << std::hex << e.id << " " << language;
    }
  }

  const Script script = ParseResourceScript(ReadFile(rc));
  EXPECT_TRUE(script.utf8BeforeTables);
  // The script windmc writes beside the source, named after it.
  EXPECT_EQ(script.includesAfterTables, std::vector<std::string>{"zolt_messages.rc"});
  EXPECT_EQ(script.strings.size(), 2 * std::size(catalog::STRING_TABLE));
  for (const auto& e : catalog::STRING_TABLE) {
    // English is the neutral entry, the one every other language falls back to.
    for (const auto& [language, text] : {std::pair{LANGID{0x0000}, e.english}, std::pair{LANGID{0x0411}, e.japanese}}) {
      const auto found = script.strings.find({e.id, language});
      ASSERT_NE(found, script.strings.end()) << e.id << " " << language;
      EXPECT_EQ(found->second, Utf8(text)) << e.id << " " << language;
    }
  }
}

TEST(ResourceGenerator, RefusesArgumentsThatWouldLoseAFile) {
  TempDir dir("zolt-resgen");
  const std::string program = std::string(ZOLT_BIN_DIR) + "/zolt-resgen";
  const std::string mc = (dir.Path() / "m.mc").string();
  // m.rc is what windmc would write over.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{program}, {program, mc}, {program, mc, (dir.Path() / "m.rc").string()}}) {
    const auto run = RunProgram(args);
    EXPECT_EQ(run.exitCode, 2) << args.size();
    EXPECT_FALSE(std::filesystem::exists(mc));
  }
}

TEST(ResourceGenerator, IdsKeepSeverityAndFacilityBits) {
  static constexpr catalog::MessageEntry table[] = {
      {0x00000005u, WIDE("success\r\n"), WIDE("成功\r\n")},
      {0x4ABC0006u, WIDE("information\r\n"), WIDE("情報\r\n")},
      {0x8FFF0007u, WIDE("warning\r\n"), WIDE("警告\r\n")},
      {0xC0010008u, WIDE("error\r\n"), WIDE("エラー\r\n")},
  };
  std::string mc, error;
  ASSERT_TRUE(resgen::WriteMessageSource(table, mc, error)) << error;
  const Texts texts = ParseMessageSource(mc);
  EXPECT_EQ(texts.size(), 8u);
  for (const auto& e : table) {
    EXPECT_EQ(texts.at({e.id, LANGID{0x0409}}), Utf8(e.english)) << std::hex << e.id;
    EXPECT_EQ(texts.at({e.id, LANGID{0x0411}}), Utf8(e.japanese)) << std::hex << e.id;
  }
}

TEST(ResourceGenerator, RefusesTablesTheToolsCannotReproduce) {
  struct Case {
    const char* name;
    std::vector<catalog::MessageEntry> messages;
    std::vector<catalog::StringEntry> strings;
  };
  const std::vector<Case> cases = {
      // windmc sets the customer bit only for every message at once.
      {"CustomerBit", {{0x60000001u, WIDE("x\r\n"), WIDE("x\r\n")}}, {}},
      {"ReservedBit", {{0x50000001u, WIDE("x\r\n"), WIDE("x\r\n")}}, {}},
      {"DuplicateEventId",
       {{0x40000001u, WIDE("a\r\n"), WIDE("a\r\n")}, {0x40000001u, WIDE("b\r\n"), WIDE("b\r\n")}},
       {}},
      {"JapaneseMessageUnwritable", {{0x40000001u, WIDE("x\r\n"), WIDE("x")}}, {}},
      {"StringIdOver16Bits", {}, {{0x10000u, WIDE("x"), WIDE("x")}}},
      {"DuplicateStringId", {}, {{7, WIDE("a"), WIDE("a")}, {7, WIDE("b"), WIDE("b")}}},
      {"JapaneseStringEmpty", {}, {{7, WIDE("a"), WIDE("")}}},
  };
  for (const auto& c : cases) {
    std::string out, error;
    if (!c.messages.empty()) {
      EXPECT_FALSE(resgen::WriteMessageSource(c.messages, out, error)) << c.name;
    } else {
      EXPECT_FALSE(resgen::WriteResourceScript(c.strings, "m.rc", out, error)) << c.name;
    }
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// Characters that mean something to windres, its preprocessor or the script's
// code page; each must come back unchanged.
TEST(ResourceGenerator, StringLiteralsReadBackUnchanged) {
  struct Case {
    const char* name;
    const WCHAR* text;
  } cases[] = {
      {"Quote", WIDE("say \"hi\" \"\"")},
      {"Backslash", WIDE("\\ a\\\\b \\n \\")},
      {"Percent", WIDE("100% %1 %% %n %1!s!")},
      {"LineEnds", WIDE("a\nb\r\nc\rd\n")},
      {"Tab", WIDE("a\tb")},
      {"OtherControls", WIDE("\x01\x1f\x7f")},
      {"OctalNotSwallowingDigits", WIDE("\x01") WIDE("7")},
      {"Trigraphs", WIDE("?\?= ?\?/ ?\?? ?")},
      {"CommentsAndDirectives", WIDE("/* a */ // b #define X")},
      {"Spaces", WIDE("  lead and trail  ")},
      {"NonAscii", WIDE("パスワード é")},
      {"OutsideTheBmp", WIDE("\U0001F600")},
  };
  for (const auto& c : cases) {
    std::string literal;
    ASSERT_TRUE(resgen::RcStringLiteral(c.text, literal)) << c.name;
    EXPECT_EQ(ParseRcLiteral(literal), Utf8(c.text)) << c.name << ": " << literal;
    // One line of the script, and no trigraph for the preprocessor windres runs.
    EXPECT_EQ(literal.find_first_of("\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(literal.find("??"), std::string::npos) << c.name;
  }
  for (const auto& bad : {WString(), WString(WIDE("a\0b"), 3), WString(WIDE("lone \xD800 surrogate"))}) {
    std::string literal;
    EXPECT_FALSE(resgen::RcStringLiteral(bad, literal)) << Utf8(bad.c_str());
  }
}

// A message body goes in verbatim, so what matters is which texts windmc
// would read back differently and must be refused.
TEST(ResourceGenerator, MessageBodiesReadBackUnchangedOrAreRefused) {
  struct Case {
    const char* name;
    WString text;
    bool writable;
  };
  const std::vector<Case> cases = {
      {"InsertsAndEscapesStayAsWritten", WIDE("%1 %n %0 %% %. %1!s!\r\n"), true},
      {"SpacesKept", WIDE("  lead and trail  \r\n"), true},
      {"LinesLikeKeywords", WIDE("MessageId=1\r\nLanguage=English\r\n; comment\r\n"), true},
      {"DotsThatDoNotEnd", WIDE("..\r\n .\r\n. \r\n.x\r\n"), true},
      {"BlankLines", WIDE("\r\na\r\n\r\n"), true},
      {"BareLineFeed", WIDE("a\nb\r\n"), true},
      {"QuotesAndBackslashes", WIDE("\"q\" \\b\\\r\n"), true},
      {"NonAscii", WIDE("サービス \U0001F600\r\n"), true},
      {"NoFinalLineEnd", WIDE("%1"), false},
      {"Empty", WIDE(""), false},
      {"DotLine", WIDE("a\r\n.\r\nb\r\n"), false},
      {"DotLineWithBareLineFeed", WIDE("a\n.\nb\n"), false},
      {"FirstLineDot", WIDE(".\r\n"), false},
      {"Nul", WString(WIDE("a\0b\r\n"), 5), false},
      {"LoneSurrogate", WIDE("\xDC00\r\n"), false},
  };
  for (const auto& c : cases) {
    std::string body;
    // The text itself, as a table entry cannot hold a NUL.
    EXPECT_EQ(resgen::McMessageBody(c.text, body), c.writable) << c.name;
    const catalog::MessageEntry table[] = {{0x40000001u, WIDE("x\r\n"), c.text.c_str()}};
    std::string mc, error;
    ASSERT_EQ(resgen::WriteMessageSource(table, mc, error), c.writable) << c.name << ": " << error;
    if (!c.writable) continue;
    const Texts texts = ParseMessageSource(mc);
    ASSERT_EQ(texts.size(), 2u) << c.name;
    EXPECT_EQ(texts.at({0x40000001u, LANGID{0x0411}}), Utf8(c.text.c_str())) << c.name;
  }
}

}  // namespace

#endif

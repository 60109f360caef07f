// The state file: load, text form and atomic write.
#include "conf/persistent_data.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "conf/path.h"
#include "logging/diaglog.h"
#include "platform/files/files.h"
#include "platform/text/codepage.h"

namespace conf::Command {

namespace {

// Every text of the state file (command, key, value) must read back byte for
// byte, or the last record is not found after a restart and the whole table is
// copied again. Texts are narrow, in the ANSI code page; the file is UTF-8.
//
// A text whose every character converts to UTF-16 and back unchanged is written
// as it is, as before (double-quoted when it holds a carriage return, which a
// plain scalar loses at a line end). A text with bytes that do not (invalid in
// the code page, or without a way back), or with a Unicode noncharacter (which
// the YAML library turns into U+FFFD inside quotes), is written as a
// double-quoted scalar with the local tag "!escaped": its valid characters as
// they are, '%' as "%25" and each other byte as "%XX" (two upper-case hex
// digits). A reader that ignores the tag still takes it as a text.
constexpr const char* ESCAPED_TAG = "escaped";
constexpr std::size_t MAX_CHARACTER_BYTES = 4;  // the longest character of a code page (UTF-8, GB18030)
// A key whose written form may pass the 1024 characters YAML allows for a
// simple key is written as a complex key ("? key"); escapes make a byte up to
// six characters long.
constexpr std::size_t MAX_SIMPLE_KEY_BYTES = 128;

bool IsNoncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

bool HasNoncharacter(const WString& wide) {
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    if (IsNoncharacter(c)) return true;
  }
  return false;
}

// The UTF-16 form of a narrow text when it converts there and back unchanged
// and has no noncharacter. A refused conversion leaves the last error as it was.
bool ConvertsBack(std::string_view narrow, WString& wide) {
  const DWORD lastError = GetLastError();
  if (!MultiByteToWide(CP_ACP, MB_ERR_INVALID_CHARS, narrow, wide) || HasNoncharacter(wide)) {
    SetLastError(lastError);
    return false;
  }
  std::string back;
  bool usedDefault = false;
  return WideToMultiByte(CP_ACP, 0, wide, back, nullptr, &usedDefault) && !usedDefault && back == narrow;
}

struct FileText {
  std::string utf8;
  bool escaped = false;
};

FileText ToFileText(std::string_view narrow) {
  WString wide;
  if (narrow.empty() || ConvertsBack(narrow, wide)) return {WideToUtf8(wide), false};
  // Character by character: the shortest run of bytes that converts back is
  // one character; a byte that starts none is escaped.
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < narrow.size();) {
    // A run of ASCII bytes (without '%') is tried whole: a text with a few bad
    // bytes costs a few conversions, not several per character.
    std::size_t ascii = i;
    while (ascii < narrow.size() && static_cast<unsigned char>(narrow[ascii]) < 0x80 && narrow[ascii] != '%') ++ascii;
    if (ascii - i > 1 && ConvertsBack(narrow.substr(i, ascii - i), wide)) {
      out += WideToUtf8(wide);
      i = ascii;
      continue;
    }
    std::size_t length = 0;
    for (std::size_t n = 1; n <= MAX_CHARACTER_BYTES && i + n <= narrow.size(); ++n) {
      if (ConvertsBack(narrow.substr(i, n), wide)) {
        length = n;
        break;
      }
    }
    if (length == 0 || narrow[i] == '%') {
      const auto byte = static_cast<unsigned char>(narrow[i]);
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
      ++i;
    } else {
      out += WideToUtf8(wide);
      i += length;
    }
  }
  return {std::move(out), true};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The narrow text of a scalar of the file (raises as ReadText does).
std::string FromFileText(const YAML::Node& node) {
  const std::string text = ReadText(node);
  if (node.Tag() != std::string("!") + ESCAPED_TAG) return Utf8ToAnsi(text);
  std::string out;
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += Utf8ToAnsi(std::string_view(text).substr(runStart, i - runStart));
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 3;
      runStart = i;
    } else {
      ++i;  // a '%' without two hex digits is taken as it stands
    }
  }
  out += Utf8ToAnsi(std::string_view(text).substr(runStart));
  return out;
}

void EmitText(YAML::Emitter& out, std::string_view narrow) {
  const FileText text = ToFileText(narrow);
  if (text.escaped) {
    out << YAML::LocalTag(ESCAPED_TAG) << YAML::DoubleQuoted;
  } else if (text.utf8.find('\r') != std::string::npos) {
    out << YAML::DoubleQuoted;
  }
  out << text.utf8;
}

void EmitKey(YAML::Emitter& out, std::string_view narrow) {
  // The emitter keeps a long-key setting for the keys after it, so every key
  // says which form it takes.
  out << YAML::Key << (narrow.size() > MAX_SIMPLE_KEY_BYTES ? YAML::LongKey : YAML::Auto);
  EmitText(out, narrow);
}

}  // namespace

bool CCPersistentDataManager::Load(const std::string& path, PersistentDataMap& out) {
  errorText.clear();
  // The first start has no state file yet; that is no failure.
  if (!CheckFileExists(path)) {
    if (!Collecting()) LogWarn(errorText);
    return true;
  }
  return CManagerTemplate<PersistentDataMap>::Load(path, out);
}

void CCPersistentDataManager::ReportError(const std::string& text) { LogError(text); }

bool CCPersistentDataManager::Parse(const YAML::Node& root, PersistentDataMap& map) {
  map.clear();
  if (root.IsSequence()) throw YAML::TypedBadConversion<PersistentDataMap>(root.Mark());
  // An empty file reads as null (the service tells it apart itself). Anything
  // else that is no map, such as the text most random bytes read as, is no
  // state: taken as one, the event log's record events would not be read.
  if (root.IsNull()) return true;
  if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the file is not a map of commands");
  for (const auto& entry : root) {
    const std::string command = FromFileText(entry.first);
    const YAML::Node options = entry.second["options"];
    // Also raises for an entry without "options" (the node is invalid then).
    if (!options.IsMap()) throw YAML::TypedBadConversion<OptionMap>(options.Mark());
    CPersistentData state;
    for (const auto& pair : options) state.options[FromFileText(pair.first)] = FromFileText(pair.second);
    map.emplace(command, std::move(state));  // a repeated command keeps its first entry
  }
  return true;
}

void SetCommandState(PersistentDataMap& map, const std::string& command, const CPersistentData& state) {
  map[command] = state;
}

std::string ToYamlText(const PersistentDataMap& map) {
  // The emitter works on UTF-8, the encoding of the file; the result goes back
  // to the narrow code page.
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [command, state] : map) {
    EmitKey(out, command);
    out << YAML::Value << YAML::BeginMap;
    out << YAML::Key << YAML::Auto << "options" << YAML::Value << YAML::BeginMap;
    for (const auto& [key, value] : state.options) {
      EmitKey(out, key);
      out << YAML::Value;
      EmitText(out, value);
    }
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndMap;
  return Utf8ToAnsi(std::string_view(out.c_str(), out.size()));
}

bool WriteStateFile(const PersistentDataMap& map) {
  return WriteStateFile(map, CPath::GetInstance().GetPersistentDataPath());
}

bool WriteStateFile(const PersistentDataMap& map, const WString& path) {
  DWORD error = 0;
  return WriteStateFile(map, path, error);
}

bool StateFileHolds(const PersistentDataMap& map, const WString& path) {
  std::string onDisk;
  if (ReadFileContentsW(path.c_str(), onDisk) != 0) return false;
  return onDisk == AnsiToUtf8(ToYamlText(map));
}

bool WriteStateFile(const PersistentDataMap& map, const WString& path, DWORD& error) {
  const std::string text = ToYamlText(map);
  LogDebug(text);
  // A half-written state file would fail to load and cost the remembered
  // records, so the file is replaced whole or not at all.
  error = ReplaceFileContentsW(path.c_str(), AnsiToUtf8(text), true);
  if (error != 0) {
    LogErrorW(FormatStringMessageW(IDS_OPEN_FILE_FAILED, path));
    return false;
  }
  return true;
}

std::size_t RemoveStaleTemporaryFiles(const WString& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file(WideToUtf8(path));
  const std::string prefix = "." + file.filename().string() + ".tmp";
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  std::size_t removed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // Only the names a replace makes: the prefix and digits.
    if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    std::error_code removeError;
    if (!it->is_regular_file(removeError) || removeError) continue;
    if (fs::remove(it->path(), removeError)) {
      ++removed;
      LogWarn("removed the leftover temporary file " + Utf8ToAnsi(it->path().string()));
    }
  }
  return removed;
}

bool SetStateFileAside(const WString& path, WString& aside, std::string& error) {
  namespace fs = std::filesystem;
  const fs::path file(WideToUtf8(path));
  const std::time_t now = std::time(nullptr);
  const std::string base = file.string() + fmt::format(".damaged-{:%Y%m%dT%H%M%SZ}", fmt::gmtime(now));
  std::error_code ec;
  for (int n = 1; n < 100; ++n) {
    const fs::path target(n == 1 ? base : base + "-" + std::to_string(n));
    if (fs::exists(target, ec) || ec) continue;
    fs::rename(file, target, ec);
    if (ec) break;
    aside = Utf8ToWide(target.string());
    return true;
  }
  error = ec ? Utf8ToAnsi(ec.message()) : std::string("every name to set it aside under is taken");
  return false;
}

}  // namespace conf::Command

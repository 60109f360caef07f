// The state file: load, text form and atomic write.
#include "conf/persistent_data.h"

#include <filesystem>
#include <system_error>

#include "conf/path.h"
#include "logging/diaglog.h"
#include "platform/files/files.h"

namespace conf::Command {

bool CCPersistentDataManager::Load(const std::string& path, PersistentDataMap& out) {
  errorText.clear();
  // The first start has no state file yet; that is no failure.
  if (!CheckFileExists(path)) {
    LogWarn(errorText);
    return true;
  }
  return CManagerTemplate<PersistentDataMap>::Load(path, out);
}

void CCPersistentDataManager::ReportError(const std::string& text) { LogError(text); }

bool CCPersistentDataManager::Parse(const YAML::Node& root, PersistentDataMap& map) {
  map.clear();
  if (root.IsSequence()) throw YAML::TypedBadConversion<PersistentDataMap>(root.Mark());
  if (!root.IsMap()) return true;  // an empty file, or a single text
  for (const auto& entry : root) {
    const std::string command = Utf8ToAnsi(ReadText(entry.first));
    const YAML::Node options = entry.second["options"];
    // Also raises for an entry without "options" (the node is invalid then).
    if (!options.IsMap()) throw YAML::TypedBadConversion<OptionMap>(options.Mark());
    CPersistentData state;
    for (const auto& pair : options)
      state.options[Utf8ToAnsi(ReadText(pair.first))] = Utf8ToAnsi(ReadText(pair.second));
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
    out << YAML::Key << AnsiToUtf8(command) << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "options" << YAML::Value << YAML::BeginMap;
    for (const auto& [key, value] : state.options) {
      out << YAML::Key << AnsiToUtf8(key) << YAML::Value << AnsiToUtf8(value);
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

}  // namespace conf::Command

// command.yml: entries, their dump and their checks.
#include "conf/command_conf.h"

#include <fmt/format.h>

#include <algorithm>

#include "logging/diaglog.h"

namespace conf::Command {

namespace {

std::string SettingInvalid(const char* key) { return FormatStringMessageA(IDS_SETTING_INVALID, key); }

// Filters are kept in UTF-8 while the command and options are already narrow, so they are
// converted here to give the dump a single encoding.
void AppendFilters(std::string& out, const char* title, const std::vector<std::string>& filters) {
  out += fmt::format("{}({}) \n", title, filters.size());
  for (std::size_t i = 0; i < filters.size(); ++i) {
    out += fmt::format("  [{}] {}\n", static_cast<unsigned long long>(i), Utf8ToAnsi(filters[i]));
  }
}

// A filter list: a sequence of texts; absent, null or a single text is none.
std::vector<std::string> ReadFilters(const YAML::Node& node) {
  std::vector<std::string> filters;
  // IsDefined has to be asked first: yaml-cpp throws when the node of a missing key is asked for
  // its type.
  if (node.IsDefined() && node.IsSequence()) {
    for (const YAML::Node& filter : node) filters.push_back(ReadText(filter));
  } else if (node.IsDefined() && node.IsMap()) {
    throw YAML::TypedBadConversion<std::vector<std::string>>(node.Mark());
  }
  return filters;
}

// Options: a mapping of texts, in file order, so that a repeated key keeps its
// last value; absent, null or a single text is none.
OptionMap ReadOptions(const YAML::Node& node) {
  OptionMap options;
  if (node.IsDefined() && node.IsMap()) {
    // Keys are compared after conversion, so two keys that become the same narrow text also
    // collapse into one, the later value winning.
    for (const auto& pair : node) options[Utf8ToAnsi(ReadText(pair.first))] = Utf8ToAnsi(ReadText(pair.second));
  } else if (node.IsDefined() && node.IsSequence()) {
    throw YAML::TypedBadConversion<OptionMap>(node.Mark());
  }
  return options;
}

}  // namespace

std::string CConf::ToString() const {
  std::string out = fmt::format("command: {}\n", command);
  AppendFilters(out, "white_filters", white_filters);
  AppendFilters(out, "black_filters", black_filters);
  out += fmt::format("options({}) \n", options.size());
  for (const auto& [key, value] : options) out += fmt::format("  key={}, value={}\n", key, value);
  return out;
}

CFilterRegex CompileFilter(const std::string& filter) { return CFilterRegex(filter); }

void CManager::ReportError(const std::string& text) { LogError(text); }

// Fills the list in file order. A false from Found or from a key check stops at that entry,
// leaving the earlier ones in the list; a true lets the checks go on, so one pass can gather
// several findings.
bool CManager::Parse(const YAML::Node& root, std::vector<CConf>& list) {
  // A mapping is not a list of commands; a null or a single text holds none.
  if (root.IsMap()) throw YAML::TypedBadConversion<std::vector<CConf>>(root.Mark());
  list.reserve(root.size());
  int index = 0;
  for (const YAML::Node& element : root) {
    // Set before any check, because ValidateEntry and ValidateFilters put it into their findings.
    // It counts skipped entries too: if element 0 is skipped, element 1 is reported as 1 although
    // it lands at position 0 of the list.
    entryIndex = index++;
    if (!CheckKeyDefined(element, "command", entryIndex) || !CheckKeyNotNull(element, "command", entryIndex)) {
      return false;
    }
    if (!element["command"].IsDefined() || element["command"].IsNull()) continue;  // collect mode: found
    CConf entry;
    ReadValue(
        element["command"], "command", "text", [&] { entry.command = Utf8ToAnsi(ReadText(element["command"])); },
        entryIndex);
    ReadValue(
        element["white_filters"], "white_filters", "list",
        [&] { entry.white_filters = ReadFilters(element["white_filters"]); }, entryIndex);
    ReadValue(
        element["black_filters"], "black_filters", "list",
        [&] { entry.black_filters = ReadFilters(element["black_filters"]); }, entryIndex);
    ReadValue(
        element["options"], "options", "mapping", [&] { entry.options = ReadOptions(element["options"]); }, entryIndex);
    // Logged before validation, so the log also shows an entry that is then refused.
    LogInfo(entry.ToString());
    if (!ValidateEntry(entry)) return false;
    if (const auto id = entry.options.find("id"); id != entry.options.end()) {
      // Compares with the entries accepted so far, so the later of two duplicates is the one
      // reported. Two "readlog -a" entries with id "a" clash; the same id under another command,
      // or an entry without an id, does not.
      const bool taken = std::any_of(list.begin(), list.end(), [&](const CConf& other) {
        const auto otherId = other.options.find("id");
        return other.command == entry.command && otherId != other.options.end() && otherId->second == id->second;
      });
      if (taken &&
          !Found(SettingInvalid("id"), {CFinding::Kind::Choice, "options.id", id->second, "", "", entryIndex})) {
        return false;
      }
    }
    // The move must stay after the id check, whose iterator points into entry.options.
    list.push_back(std::move(entry));
  }
  // Back to "no entry", so that a later finding does not carry the last entry's index.
  entryIndex = -1;
  return true;
}

bool CManager::ValidateEntry(const CConf& entry) {
  // The limit applies to wide units, not bytes: a character of two bytes in the code page that
  // converts to one unit counts once.
  const std::size_t commandUnits = ToWide(entry.command).size();
  if (commandUnits < 1 || commandUnits > MAX_TEXT_UNITS) {
    if (!Found(SettingInvalid("command"),
               {CFinding::Kind::Length, "command", entry.command, fmt::format("1-{}", MAX_TEXT_UNITS),
                std::to_string(commandUnits), entryIndex})) {
      return false;
    }
  }
  // The id names the entry's state and its record events (state_keys.h):
  // one line of text, and no two entries of a command share one.
  if (const auto id = entry.options.find("id"); id != entry.options.end()) {
    const std::size_t units = ToWide(id->second).size();
    // The cast matters where char is signed: byte 0xE9 would be -23 there and pass for a control
    // character. Tab and line feed are caught, as is 0x7F.
    const bool control = std::any_of(id->second.begin(), id->second.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (units < 1 || units > MAX_ID_UNITS || control) {
      if (!Found(SettingInvalid("id"), {CFinding::Kind::Length, "options.id", id->second,
                                        fmt::format("1-{}", MAX_ID_UNITS), std::to_string(units), entryIndex})) {
        return false;
      }
    }
  }
  if (!ValidateFilters(entry.white_filters, "white_filters")) return false;
  if (!ValidateFilters(entry.black_filters, "black_filters")) return false;
  // The length check covers this exact command text; a missing or empty severity passes. The
  // finding gives the length but leaves the value empty.
  if (!entry.options.empty() && entry.command == "readlog -a") {
    const auto severity = entry.options.find("severity");
    if (severity != entry.options.end() && !severity->second.empty() &&
        ToWide(severity->second).size() > MAX_TEXT_UNITS) {
      if (!Found(SettingInvalid("severity"),
                 {CFinding::Kind::Length, "options.severity", "", fmt::format("0-{}", MAX_TEXT_UNITS),
                  std::to_string(ToWide(severity->second).size()), entryIndex})) {
        return false;
      }
    }
  }
  return true;
}

bool CManager::ValidateFilters(const std::vector<std::string>& filters, const char* key) {
  // Exactly 256 filters pass. When Found lets a longer list through, its filters are still checked
  // one by one below.
  if (filters.size() > MAX_FILTERS) {
    if (!Found(FormatStringMessageA(IDS_FILTER_LIMIT, key, MAX_FILTERS),
               {CFinding::Kind::Count, key, std::to_string(filters.size()), std::to_string(MAX_FILTERS), "",
                entryIndex})) {
      return false;
    }
  }
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const std::string& filter = filters[i];
    const std::string where = fmt::format("{}[{}]", key, i);
    if (const std::size_t units = Utf8ToWide(filter).size(); units > MAX_TEXT_UNITS) {
      if (!Found(SettingInvalid(key), {CFinding::Kind::Length, where, filter, fmt::format("0-{}", MAX_TEXT_UNITS),
                                       std::to_string(units), entryIndex})) {
        return false;
      }
      // An overlong filter is not compiled as well, so it yields one finding at most.
      continue;
    }
    try {
      // The compiled result is dropped; what counts is whether it throws. For "a)" the exception
      // reads "unmatched closing parenthesis at 1", the offset being zero-based.
      CompileFilter(filter);
    } catch (const CFilterRegexError& e) {
      // SettingInvalid is given just the key, so outside collect mode the reason and the filter
      // are logged separately first. The log gets the filter in the narrow code page, the finding
      // keeps its UTF-8.
      if (!Collecting()) LogError(FormatStringMessageA(IDS_REGEX_ERROR, e.what(), Utf8ToAnsi(filter)));
      if (!Found(SettingInvalid(key), {CFinding::Kind::Pattern, where, filter, "", e.what(), entryIndex})) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace conf::Command

// zolt-eventlog limits [--log LOG] [--max-size BYTES]: the registry's values
// of the log as the event log keeps to them, and the store's figures.
#include "tools/zolt-eventlog/limits.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "messages/catalog.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/codepage.h"

namespace viewer {

namespace {

// Parses the arguments of the limits command, sets a new maximum size when one was given, then
// prints the log's limits and the state of its store. LimitsCommand checks all arguments before it
// touches anything, so a bad option late on the line leaves the size as it was. The set comes
// before the read, so the report shows the limits as they stand after the change. Messages are in
// Japanese or English by the user interface language, except the usage errors, which are English.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char* USAGE =
    "Usage: zolt-eventlog limits [--log LOG] [--max-size BYTES]\n"
    "Shows the log's maximum size and what it does when full (the registry values\n"
    "MaxSize and Retention of HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\LOG),\n"
    "and how much of it is in use.\n"
    "  --log LOG         Application (the default) or System\n"
    "  --max-size BYTES  sets the maximum size: bytes, or with K, M or G (of 1024),\n"
    "                    from 1M to 4G less 64K, rounded up to a multiple of 64K\n"
    "Exit status: 0 success, 1 the value could not be set or the log read, 2 bad usage.\n";

bool Japanese() { return IsJapaneseUserInterface(); }

int Usage(const std::string& problem) {
  std::cerr << "zolt-eventlog: " << problem << "\n" << USAGE;
  return EXIT_USAGE;
}

// BYTES, or a number with K, M or G; nullopt when it is neither.
std::optional<std::uint64_t> ParseSize(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        unit = 1024;
        break;
      case 'M':
      case 'm':
        unit = 1024 * 1024;
        break;
      case 'G':
      case 'g':
        unit = 1024 * 1024 * 1024;
        break;
      default:
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  // A lone "K" is empty by now, since its suffix has been removed, and is refused like an empty
  // argument.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value * unit;
}

// Rounded to one decimal for display: 1572864 bytes gives "1.5 MiB". The decimal mark follows the
// process locale, which main sets from the environment.
std::string MiB(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Two values of retention are special: 0 overwrites freely and RETENTION_NEVER not at all. Any
// other value is an age in seconds and is shown as it is.
std::string WhenFull(DWORD retention) {
  if (retention == 0) {
    return Japanese() ? "いっぱいになると、古いイベントから必要なだけ上書きされます"
                      : "when full, the oldest events are overwritten as needed";
  }
  if (retention == eventlog::RETENTION_NEVER) {
    return Japanese() ? "いっぱいになってもイベントは上書きされず、書き込みは失敗します"
                      : "when full, no event is overwritten: writes fail";
  }
  return Japanese() ? "いっぱいになると、" + std::to_string(retention) + " 秒より古いイベントだけが上書きされます"
                    : "when full, only events older than " + std::to_string(retention) + " seconds are overwritten";
}

}  // namespace

int LimitsCommand(const std::vector<std::string_view>& args, const std::function<bool(const std::string&)>& checkRoot) {
  std::string logName = eventlog::APPLICATION_LOG;
  // Only remembered while parsing and applied after the root check; when an option is repeated,
  // the last one counts.
  std::optional<std::uint64_t> maxSize;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> value;
    // Splits "--max-size=2M" into "--max-size" and "2M". An empty value, as in "--log=", still
    // counts as given, so the next argument is not taken in its place.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--help" || name == "-h") {
      std::cout << USAGE;
      return EXIT_OK;
    }
    if (name != "--log" && name != "--max-size") return Usage("unknown option '" + std::string(args[i]) + "'");
    if (!value) {
      if (i + 1 >= args.size()) return Usage(std::string(name) + " needs a value");
      // Moving i on keeps the value from being read as an option in the next round, even if it
      // starts with "--".
      value = args[++i];
    }
    const std::string text(*value);
    if (name == "--log") {
      if (!eventlog::IsKnownLog(text)) return Usage("unknown log '" + text + "'");
      logName = text;
    } else {
      maxSize = ParseSize(text);
      // The upper bound 0xFFFF0000 is 4294901760, which is 4G less 64K; both bounds are themselves
      // accepted.
      if (!maxSize || *maxSize < eventlog::MIN_MAX_SIZE || *maxSize > 0xFFFF0000u) {
        return Usage("--max-size needs a size from 1M to 4G less 64K, not '" + text + "'");
      }
    }
  }
  // A value is never set under a root that is not there (a mistyped one).
  if (!checkRoot(logName)) return EXIT_FAILED;
  if (maxSize) {
    if (const DWORD err = eventlog::SetLogMaxSize(logName, *maxSize); err != 0) {
      std::cerr << "zolt-eventlog: "
                << (Japanese() ? logName + " ログの最大サイズを設定できません: "
                               : "cannot set the maximum size of the " + logName + " log: ")
                << GetSystemErrorTextA(err) << "\n";
      return EXIT_FAILED;
    }
  }
  const eventlog::LogLimits limits = eventlog::ReadLogLimits(logName);
  const std::string size = std::to_string(limits.maxSize) + (Japanese() ? " バイト (" : " bytes (") +
                           MiB(limits.maxSize) +
                           (limits.maxSizeSet ? ""
                            : Japanese()      ? "、既定値"
                                              : ", the default") +
                           ")";
  std::cout << (Japanese() ? logName + " ログ: 最大サイズ " + size + "。" + WhenFull(limits.retention) + "\n"
                           : logName + " log: maximum size " + size + "; " + WhenFull(limits.retention) + "\n");
  eventlog::StoreUse use;
  std::string error;
  const eventlog::ReadStatus status = eventlog::ReadStoreUse(logName, use, error);
  if (status == eventlog::ReadStatus::Failed) {
    std::cerr << "zolt-eventlog: " << error << "\n";
    return EXIT_FAILED;
  }
  const std::string path = eventlog::StorePath(logName);
  // A log nothing was written to yet is no failure: its limits are already printed, and the exit
  // code is 0.
  if (status == eventlog::ReadStatus::NoStore) {
    std::cout << (Japanese() ? "  " + path + " はまだありません\n" : "  no store at " + path + " yet\n");
    return EXIT_OK;
  }
  // The record numbers are left out for an empty store, where there is no oldest or newest record
  // to name.
  const std::string records =
      use.events == 0
          ? std::string(Japanese() ? "イベントなし" : "no events")
          : std::to_string(use.events) + (Japanese() ? " 件のイベント、レコード " : " events, records ") +
                std::to_string(use.oldestRecord) + (Japanese() ? " から " : " to ") + std::to_string(use.newestRecord);
  if (Japanese()) {
    std::cout << "  " << path << ": " << use.fileBytes << " バイト (うち使用中 " << use.usedBytes << " バイト)、"
              << records << "\n";
  } else {
    std::cout << "  " << path << ": " << use.fileBytes << " bytes, " << use.usedBytes << " of them in use; " << records
              << "\n";
  }
  return EXIT_OK;
}

}  // namespace viewer

// log.yml: checks, parse and validation, which ends by starting the logger.
#include "logging/logconf.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "conf/path.h"
#include "logging/diaglog.h"
#include "platform/files/files.h"

namespace logger {

namespace {

// CheckKeys walks this order in both of its passes, so it decides which of several bad keys is met
// first.
constexpr const char* kKeys[] = {"queueSiz", "file", "siz", "num", "level"};

std::string SettingInvalid(const char* key) { return FormatStringMessageA(IDS_SETTING_INVALID, key); }

// The equal-length test lets one index serve both texts. Only A-Z is folded, whatever the locale:
// "INFO" matches "info".
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A power of two has a single set bit, which value - 1 clears: 8 & 7 is 0, but 6 & 5 is 4. Zero
// would pass that test too, so it is excluded first.
bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

std::string CConf::ToString() const {
  return fmt::format("file: {}\nnum: {}\nqueueSiz: {}\nsiz: {}\nlevel: {}", ToNarrow(file), num, queueSiz, siz, level);
}

bool CManager::CheckKeys(const YAML::Node& root) {
  for (const char* key : kKeys) {
    if (!CheckKeyDefined(root, key)) return false;
  }
  // A second pass, so a key missing at the end of the list is met before a null one at its start.
  for (const char* key : kKeys) {
    if (!CheckKeyNotNull(root, key)) return false;
  }
  return true;
}

bool CManager::Parse(const YAML::Node& root, CConf& record) {
  ReadValue(root["queueSiz"], "queueSiz", "integer", [&] { record.queueSiz = root["queueSiz"].as<std::uint64_t>(); });
  ReadValue(root["file"], "file", "text", [&] { record.file = Utf8ToWide(conf::ReadText(root["file"])); });
  ReadValue(root["siz"], "siz", "integer", [&] { record.siz = root["siz"].as<std::uint64_t>(); });
  ReadValue(root["num"], "num", "integer", [&] { record.num = root["num"].as<std::uint64_t>(); });
  ReadValue(root["level"], "level", "text", [&] { record.level = Utf8ToAnsi(conf::ReadText(root["level"])); });
  return true;
}

bool CManager::Validate(CConf& record) {
  // Stays -1 when no name matches; otherwise the index is the level number, so "Warning" gives 3.
  int level = -1;
  for (int i = 0; i < static_cast<int>(std::size(LEVEL_NAMES)); ++i) {
    if (EqualsIgnoringCase(record.level, LEVEL_NAMES[i])) {
      level = i;
      break;
    }
  }

  using conf::CFinding;
  const std::string file = ToNarrow(record.file);
  const WString path = conf::CPath::GetInstance().GetFullPath(record.file);
  if (path.empty()) {
    // Here and in the checks below, Found decides whether to go on: false ends the validation,
    // true lets the next check run, so one pass can gather several findings.
    if (!Found(SettingInvalid("file"), {CFinding::Kind::Path, "file", file, "", "not a usable path"})) return false;
  } else if (_waccess_s(path.c_str(), 0) == EINVAL) {
    // A path the platform cannot even test is refused; one that does not
    // exist yet is fine.
    const std::string why = GetSystemErrorTextA(ERROR_INVALID_NAME);
    if (!Found(fmt::format("{}\n{}", SettingInvalid("file"), why), {CFinding::Kind::Path, "file", file, "", why})) {
      return false;
    }
  } else if (path.size() > MAX_LOG_PATH_UNITS) {
    // The limit applies to the resolved path, so a short relative name can still exceed it; the
    // finding shows that path and its length.
    if (!Found(SettingInvalid("file"), {CFinding::Kind::Length, "file", ToNarrow(path),
                                        fmt::format("1-{}", MAX_LOG_PATH_UNITS), std::to_string(path.size())})) {
      return false;
    }
  }
  if (record.num > MAX_FILE_COUNT) {
    if (!Found(SettingInvalid("num"),
               {CFinding::Kind::Range, "num", std::to_string(record.num), fmt::format("0-{}", MAX_FILE_COUNT), ""})) {
      return false;
    }
  }
  // Being in range is not enough: 1000 is refused because 1000 & 999 is 992, while 1024 passes.
  if (record.queueSiz < MIN_QUEUE_SIZE || record.queueSiz > MAX_QUEUE_SIZE || !IsPowerOfTwo(record.queueSiz)) {
    if (!Found(SettingInvalid("queueSiz"), {CFinding::Kind::Range, "queueSiz", std::to_string(record.queueSiz),
                                            fmt::format("{}-{}", MIN_QUEUE_SIZE, MAX_QUEUE_SIZE), "power of two"})) {
      return false;
    }
  }
  if (record.siz == 0) {
    if (!Found(SettingInvalid("siz"), {CFinding::Kind::Range, "siz", "0", "1-18446744073709551615", ""})) {
      return false;
    }
  }
  if (level < 0) {
    std::string choices;
    for (const char* name : LEVEL_NAMES) choices += (choices.empty() ? "" : ", ") + std::string(name);
    if (!Found(SettingInvalid("level"), {CFinding::Kind::Choice, "level", record.level, choices, ""})) return false;
  }
  // A check creates no log directory and starts no logger.
  if (Collecting()) {
    // The path is kept only when no check found a problem; levelIndex is left as it was.
    if (!foundProblem) logFullPath = path;
    return !foundProblem;
  }

  std::array<WCHAR, 3> drive{};
  std::array<WCHAR, 256> dir{};
  if (_wsplitpath_s(path.c_str(), drive.data(), drive.size(), dir.data(), dir.size(), nullptr, 0, nullptr, 0) == 0) {
    // In its full form: on Windows that also turns "/" into the "\" by which
    // the directory maker splits the levels.
    const WString written = WString(drive.data()) + dir.data();
    std::array<WCHAR, MAX_PATH> full{};
    // The call returns 0 on failure and the needed size when the buffer is too small, so only a
    // length below the buffer size is a result; otherwise the path as split is used.
    const DWORD fullLength = GetFullPathNameW(written.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    const WString logDir = fullLength > 0 && fullLength < full.size() ? WString(full.data(), fullLength) : written;
    if (!PathIsDirectoryW(logDir.c_str())) {
      // Creates missing parent levels too and returns the error code itself. An existing directory
      // would also give a nonzero code, hence the test before it.
      const int rc = SHCreateDirectoryExW(nullptr, ToNarrowable(logDir).c_str(), nullptr);
      if (rc != 0) {
        errorText = fmt::format("{}\n{}", SettingInvalid("file"), GetSystemErrorTextA(static_cast<DWORD>(rc)));
        return false;
      }
    }
  }

  try {
    CreateLogger(path, record.queueSiz, record.siz, record.num, level);
  } catch (const std::exception& e) {
    // Kept so that LogFileUnusable can tell this failure from bad settings; the rethrow passes the
    // same exception on to the caller.
    logFileError = e.what();
    throw;
  }
  // Set only once the logger exists, so a failed start changes neither member.
  logFullPath = path;
  levelIndex = level;

  // Must follow CreateLogger, as these lines go to the logger just started, subject to its level.
  LogInfo(record.ToString());
  LogInfo(fmt::format("logFullPath: {}", ToNarrow(path)));
  return true;
}

void CManager::ReportError(const std::string& text) {
  // A line of its own, so that what the caller prints next does not run on.
  std::printf("%s%s", text.c_str(), !text.empty() && text.back() == '\n' ? "" : "\n");
  // Standard output may be buffered when redirected; flushing hands the text over at once.
  std::fflush(stdout);
}

}  // namespace logger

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

constexpr const char* kKeys[] = {"queueSiz", "file", "siz", "num", "level"};

std::string SettingInvalid(const char* key) { return FormatStringMessageA(IDS_SETTING_INVALID, key); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

std::string CConf::ToString() const {
  return fmt::format("file: {}\nnum: {}\nqueueSiz: {}\nsiz: {}\nlevel: {}", ToNarrow(file), num, queueSiz, siz, level);
}

bool CManager::CheckKeys(const YAML::Node& root) {
  for (const char* key : kKeys) {
    if (!CheckKeyDefined(root, key)) return false;
  }
  for (const char* key : kKeys) {
    if (!CheckKeyNotNull(root, key)) return false;
  }
  return true;
}

bool CManager::Parse(const YAML::Node& root, CConf& record) {
  record.queueSiz = root["queueSiz"].as<std::uint64_t>();
  record.file = Utf8ToWide(conf::ReadText(root["file"]));
  record.siz = root["siz"].as<std::uint64_t>();
  record.num = root["num"].as<std::uint64_t>();
  record.level = Utf8ToAnsi(conf::ReadText(root["level"]));
  return true;
}

bool CManager::Validate(CConf& record) {
  int level = -1;
  for (int i = 0; i < static_cast<int>(std::size(LEVEL_NAMES)); ++i) {
    if (EqualsIgnoringCase(record.level, LEVEL_NAMES[i])) {
      level = i;
      break;
    }
  }

  const WString path = conf::CPath::GetInstance().GetFullPath(record.file);
  if (path.empty()) {
    errorText = SettingInvalid("file");
    return false;
  }
  // A path the platform cannot even test is refused; one that does not exist
  // yet is fine.
  if (_waccess_s(path.c_str(), 0) == EINVAL) {
    errorText = fmt::format("{}\n{}", SettingInvalid("file"), GetSystemErrorTextA(ERROR_INVALID_NAME));
    return false;
  }
  if (path.size() > MAX_LOG_PATH_UNITS) {
    errorText = SettingInvalid("file");
    return false;
  }
  if (record.num > MAX_FILE_COUNT) {
    errorText = SettingInvalid("num");
    return false;
  }
  if (record.queueSiz < MIN_QUEUE_SIZE || record.queueSiz > MAX_QUEUE_SIZE || !IsPowerOfTwo(record.queueSiz)) {
    errorText = SettingInvalid("queueSiz");
    return false;
  }
  if (record.siz == 0) {
    errorText = SettingInvalid("siz");
    return false;
  }
  if (level < 0) {
    errorText = SettingInvalid("level");
    return false;
  }

  std::array<WCHAR, 3> drive{};
  std::array<WCHAR, 256> dir{};
  if (_wsplitpath_s(path.c_str(), drive.data(), drive.size(), dir.data(), dir.size(), nullptr, 0, nullptr, 0) == 0) {
    const WString logDir = WString(drive.data()) + dir.data();
    if (!PathIsDirectoryW(logDir.c_str())) {
      const int rc = SHCreateDirectoryExW(nullptr, ToNarrowable(logDir).c_str(), nullptr);
      if (rc != 0) {
        errorText = fmt::format("{}\n{}", SettingInvalid("file"), GetSystemErrorTextA(static_cast<DWORD>(rc)));
        return false;
      }
    }
  }

  CreateLogger(path, record.queueSiz, record.siz, record.num, level);
  logFullPath = path;
  levelIndex = level;

  LogInfo(record.ToString());
  LogInfo(fmt::format("logFullPath: {}", ToNarrow(path)));
  return true;
}

void CManager::ReportError(const std::string& text) {
  std::printf("%s", text.c_str());
  std::fflush(stdout);
}

}  // namespace logger

// log.yml: where the diagnostic log is written, how large its files grow, how
// many old files are kept, how long its queue is and from which level on lines
// are written. A successful load resolves the path, creates the log directory
// and starts the logger.
#pragma once

#include <cstdint>
#include <string>

#include "conf/base_conf.h"
#include "conf/manager_template.h"
#include "platform/core/types.h"

namespace logger {

// The level names in level-number order.
inline constexpr const char* LEVEL_NAMES[] = {"trace", "debug", "info", "warning", "error", "critical", "off"};

constexpr std::size_t MAX_LOG_PATH_UNITS = 250;
constexpr std::uint64_t MIN_QUEUE_SIZE = 2;
constexpr std::uint64_t MAX_QUEUE_SIZE = 32768;
constexpr std::uint64_t MAX_FILE_COUNT = 99;

class CConf final : public conf::CBaseConf {
 public:
  std::uint64_t queueSiz = 0;
  WString file;  // as written; the service copies the resolved path in
  std::uint64_t siz = 0;
  std::uint64_t num = 0;
  std::string level;
  // Not read from the file: copied from the manager after a load.
  std::int32_t levelIndex = 2;

  // "file: ..\nnum: ..\nqueueSiz: ..\nsiz: ..\nlevel: .."
  std::string ToString() const override;
};

class CManager : public conf::CManagerTemplate<CConf> {
 public:
  using conf::CManagerTemplate<CConf>::Load;

  bool Parse(const YAML::Node& root, CConf& record) override;
  // Presence of all five keys first, then none of them null.
  bool CheckKeys(const YAML::Node& root) override;
  // The ranges; then the log directory and the logger.
  bool Validate(CConf& record) override;
  // To standard output: there may be no log yet.
  void ReportError(const std::string& text) override;

  WString GetLogFullPath() const { return logFullPath; }
  // Set when the settings were good but the log's file could not be opened
  // (rights, a full disk): the load failed for that, not for the file's text.
  bool LogFileUnusable() const { return !logFileError.empty(); }
  // Why, with the file's name.
  const std::string& LogFileError() const { return logFileError; }

  // The level number of the level name, set by a successful load.
  std::int32_t levelIndex = 2;

 private:
  WString logFullPath;
  std::string logFileError;
};

}  // namespace logger

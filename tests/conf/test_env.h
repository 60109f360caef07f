// Fixture of the setting-file tests: a fresh temporary directory that is also
// the platform root (so the password cipher's key container is a new one), an
// English user interface in UTF-8, and helpers to write files and to read what
// the diagnostic log received.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "conf/path.h"
#include "logging/diaglog.h"
#include "messages/convert.h"
#include "platform/core/types.h"
#include "tests/support/files.h"

namespace conftest {

namespace fs = std::filesystem;

inline WString W(const std::string& utf8) { return Utf8ToWide(utf8); }

using testsupport::ReadFile;
using testsupport::WriteFile;

class TempRootTest : public ::testing::Test {
 protected:
  static constexpr const char* VARIABLES[] = {"ZOLT_PLATFORM_ROOT", "ZOLT_ANSI_CODEPAGE", "LC_ALL", "LC_MESSAGES",
                                              "LANG"};

  void SetUp() override {
    for (const char* name : VARIABLES) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    temp_ = std::make_unique<testsupport::TempDir>("zolt-conf");
    root_ = temp_->Path();
    setenv("ZOLT_PLATFORM_ROOT", (root_ / "platform").string().c_str(), 1);
  }

  void TearDown() override {
    FlushLog();
    DropAllLoggers();
    conf::CPath::GetInstance().SetModulePathForTesting(WString());
    temp_.reset();
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(VARIABLES[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(VARIABLES[i]);
      }
    }
  }

  // Starts the diagnostic log in the temporary directory (level 0: trace).
  void StartLog(int level = 0) { CreateLogger(W(LogBase().string()), 1024, 64 * 1024 * 1024, 0, level); }

  // Everything the diagnostic log received so far.
  std::string LogText() {
    FlushLog();
    return ReadFile(LogBase().string() + ".txt");
  }

  // Writes ROOT/name; the name is UTF-8.
  fs::path Write(const std::string& name, const std::string& text) {
    const fs::path path = root_ / testsupport::Utf8Path(name);
    WriteFile(path, text);
    return path;
  }

  const fs::path& Root() const { return root_; }
  fs::path LogBase() const { return root_ / "diag" / "eventlog"; }

 private:
  std::unique_ptr<testsupport::TempDir> temp_;
  fs::path root_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace conftest

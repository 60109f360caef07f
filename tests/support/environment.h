// Environment variables in tests: ScopedEnv sets one for a while, and a
// fixture pins the variables the code page, the catalog and the conversions
// read (code page and user-interface language): every test starts from the C
// locale without an override, and they are restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/codepage.h"

class TextEnvironmentTest : public ::testing::Test {
 protected:
  static constexpr const char* VARIABLES[] = {"ZOLT_ANSI_CODEPAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

  void SetUp() override {
    for (const char* name : VARIABLES) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(VARIABLES[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(VARIABLES[i]);
      }
    }
    ResetCodePageCache();
  }

  static void Set(const char* name, const char* value) { setenv(name, value, 1); }
  static void UseJapanese(bool japanese) {
    if (japanese) {
      setenv("LANG", "ja_JP.UTF-8", 1);
    } else {
      setenv("LANG", "en_US.UTF-8", 1);
    }
  }
  // An empty name means the default: the C locale's UTF-8.
  static void UseCodePage(const std::string& name) {
    if (name.empty()) {
      unsetenv("ZOLT_ANSI_CODEPAGE");
    } else {
      setenv("ZOLT_ANSI_CODEPAGE", name.c_str(), 1);
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

namespace testsupport {

// Sets (or replaces) one environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testsupport

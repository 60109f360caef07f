// A fixture that points ZOLT_PLATFORM_ROOT at DIR/root in a fresh temporary
// directory DIR (dir_), and removes it all afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class TempPlatformRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zolt-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("ZOLT_PLATFORM_ROOT", (dir_ / "root").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZOLT_PLATFORM_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
};

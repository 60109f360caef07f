// A fixture that points ZOLT_PLATFORM_ROOT at DIR/root in a fresh temporary
// directory DIR (dir_), and removes it all afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "tests/support/files.h"

class TempPlatformRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<testsupport::TempDir>("zolt-test");
    dir_ = temp_->Path();
    ::setenv("ZOLT_PLATFORM_ROOT", (dir_ / "root").string().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZOLT_PLATFORM_ROOT");
    temp_.reset();
  }

  std::filesystem::path dir_;

 private:
  std::unique_ptr<testsupport::TempDir> temp_;
};

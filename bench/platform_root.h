// A platform root for a benchmark in a fresh temporary directory, removed
// afterwards: ZOLT_PLATFORM_ROOT points into it. Unreachable, the root lies
// under a regular file, so that every event store write fails at once and
// costs nothing.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TemporaryPlatformRoot {
 public:
  enum class Kind { Usable, Unreachable };

  explicit TemporaryPlatformRoot(Kind kind = Kind::Usable) {
    dir_ = std::filesystem::temp_directory_path() / ("zolt-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::path root = dir_;
    if (kind == Kind::Unreachable) {
      std::ofstream(dir_ / "file") << "x";
      root = dir_ / "file" / "root";
    }
    ::setenv("ZOLT_PLATFORM_ROOT", root.c_str(), 1);
  }
  ~TemporaryPlatformRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TemporaryPlatformRoot(const TemporaryPlatformRoot&) = delete;
  TemporaryPlatformRoot& operator=(const TemporaryPlatformRoot&) = delete;

 private:
  std::filesystem::path dir_;
};

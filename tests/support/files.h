// Files and waiting for the tests: a temporary directory removed with its
// contents, whole-file reads and writes, paths to and from UTF-8, and polling
// a condition until a deadline (tests wait for conditions, never for a fixed
// time). files.cpp holds for both targets; the helpers of files_posix.cpp
// (a file-size limit, appends shared by processes) are not built for Windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory PREFIX-XXXXXX under the system's temporary directory,
// removed with its contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zolt-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The path named by UTF-8 text, and a path's UTF-8 text. On Windows a path made
// from a narrow text, and path::string(), use the ANSI code page instead.
fs::path Utf8Path(const std::string& utf8);
std::string Utf8String(const fs::path& path);

std::string ReadFile(const fs::path& path);  // "" when missing
// Creates the parent directories; written beside and renamed, so that a reader
// (the controller stand-in reads its table on every run) never sees half a file.
void WriteFile(const fs::path& path, const std::string& text);

#ifndef _WIN32
// While it lives, files of this process may grow to at most bytes (the
// RLIMIT_FSIZE soft limit, SIGXFSZ ignored so a write past it fails with
// EFBIG): a full disk without a small file system to fill.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
  unsigned long savedCurrent_ = 0;
  void (*savedHandler_)(int) = nullptr;
};

// Appends the line and a line end in one write to a file opened for appending,
// so that the lines of several processes never interleave. Quiet on failure.
void AppendLine(const fs::path& path, const std::string& line);
#endif  // !_WIN32

// Polls the condition every interval until it holds or the time is up; returns
// whether it held. The condition is tested once more at the deadline.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = 20ms);

}  // namespace testsupport

// Internals shared by the registry and the service database: where the
// stand-in state lives, how its files are written so that other processes never
// read half of one, how concurrent writers are kept apart, and how names are
// folded and stored. Not for use outside platform/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/types.h"

namespace statefiles {

// $ZOLT_PLATFORM_ROOT, or /var/lib/zolt-platform when unset or empty.
std::filesystem::path Root();

// The Windows error code for an errno value (ENOENT -> 2, ENOTDIR -> 3, ...).
DWORD Win32FromErrno(int error);

// Creates the directory and its missing parents; 0 or a Windows error code.
DWORD MakeDirectories(const std::filesystem::path& dir, unsigned mode = 0755);

// Replaces path by a file holding exactly contents: a temporary file in the
// same directory is written (and flushed to the disk when durable), then renamed
// over path. Returns 0 or a Windows error code; no temporary file is left behind.
DWORD WriteFileAtomic(const std::filesystem::path& path, std::string_view contents, bool durable, unsigned mode = 0644);

// Reads a whole file: 0, ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND, or another code.
DWORD ReadWholeFile(const std::filesystem::path& path, std::string& out);

// An advisory lock (flock) on a lock file, created when missing, held for the
// object's life. Exclusive for writers, shared for readers.
class FileLock {
 public:
  FileLock(const std::filesystem::path& lockFile, bool exclusive);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // 0 when the lock is held, otherwise the Windows error code of the failure.
  DWORD Error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = 0;
};

// Strict conversions; invalid input converts what it can (lone surrogates and
// bad bytes become U+FFFD).
std::string ToUtf8(std::basic_string_view<WCHAR> text);
WString FromUtf8(std::string_view text);

// Windows compares key and service names without regard to case.
WString FoldCase(std::basic_string_view<WCHAR> name);
bool EqualNoCase(std::basic_string_view<WCHAR> a, std::basic_string_view<WCHAR> b);

// The on-disk name of a key or service name: folded, UTF-8, with "/", "%", a
// leading "." and control characters written as %XX, so that every name is one
// safe path component that never collides with the store's own dot files.
std::string EncodeComponent(std::basic_string_view<WCHAR> name);

// One value on one line: backslash, line ends and tabs escaped.
std::string EscapeLine(std::string_view text);
std::string UnescapeLine(std::string_view text);

}  // namespace statefiles

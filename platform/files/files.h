// Files and paths: the executable's own path, full-path resolution, the
// existence and directory tests, directory creation with all missing levels,
// the split of a path into its parts, and the atomic replacement of a file.
// On Windows the calls are the system's own; the additions at the end
// (replacement, whole and plain reads) are written on Win32 there.
//
// Paths are UTF-16 as on Windows; on this platform they are handed to the
// operating system as UTF-8 and separated by "/" (a backslash is an ordinary
// character of a file name here). The drive part of a path is always empty.
// Narrow ("A") paths are in the process's ANSI code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/types.h"

#ifdef _WIN32

#include <io.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <stdlib.h>

#else

using errno_t = int;

constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010u;

// The full path of the executable (module must be null: the program itself),
// from /proc/self/exe. Returns the number of units written without the
// terminator; when the buffer is too short the path is cut to size - 1 units,
// the result is size and the last error ERROR_INSUFFICIENT_BUFFER. 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// The full, normalised form of a path: a relative path is taken from the
// current directory; ".", ".." and repeated separators are resolved by text
// alone (nothing needs to exist); a trailing separator stays. Returns the
// length written without the terminator, or the size needed including the
// terminator when the buffer is too short (the buffer is then untouched), or 0
// with the last error set (ERROR_INVALID_NAME for an empty path). filePart,
// when given, points at the last component in the buffer (null when the
// result ends with a separator).
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);

// TRUE unless the path starts with "/" (an empty or null path is relative).
BOOL PathIsRelativeW(LPCWSTR path);

// Whether the path names something that exists (a file or a directory).
BOOL PathFileExistsA(LPCSTR path);
BOOL PathFileExistsW(LPCWSTR path);

// FILE_ATTRIBUTE_DIRECTORY when the path names a directory, FALSE otherwise.
BOOL PathIsDirectoryA(LPCSTR path);
BOOL PathIsDirectoryW(LPCWSTR path);

// Creates the directory and every missing level above it (window and security
// attributes are not used): each new level 0750 less the process's umask, so
// that no umask, 000 included, lets others write or list it. Returns:
//   ERROR_SUCCESS               created
//   ERROR_ALREADY_EXISTS (183)  the path exists already (a directory or a file)
//   ERROR_BAD_PATHNAME (161)    the path is relative
//   ERROR_PATH_NOT_FOUND (3)    a level above is a file, or cannot be reached
//   ERROR_ACCESS_DENIED (5)     no permission, or a read-only file system
//   ERROR_INVALID_NAME (123)    empty, or not representable as a file name
//   ERROR_FILENAME_EXCED_RANGE (206)  a component or the whole path is too long
//   ERROR_DISK_FULL (112)       no room for the directory
int SHCreateDirectoryExW(HANDLE hwnd, LPCWSTR path, const void* securityAttributes);

// Splits a path into drive (always empty here), directory (up to and
// including the last "/"), file name and extension (from the last "." of the
// last component). A null buffer with size 0 skips that part. Returns 0, or
// EINVAL for a null path or a null buffer with a non-zero size, or ERANGE when
// a part does not fit its buffer with its terminator; on failure every given
// buffer is left empty.
errno_t _wsplitpath_s(LPCWSTR path, LPWSTR drive, std::size_t driveSize, LPWSTR dir, std::size_t dirSize, LPWSTR fname,
                      std::size_t fnameSize, LPWSTR ext, std::size_t extSize);

// The access test: mode 0 existence, 2 write, 4 read, 6 both. Returns 0 or an
// errno value: EINVAL for a null path, a path that has no form as a file name
// (for example a lone surrogate) or an invalid mode; ENOENT, EACCES, ... as the
// system reports them otherwise.
errno_t _waccess_s(LPCWSTR path, int mode);

#endif  // _WIN32

// Replaces the file at path by one holding exactly contents, so that the path
// always names either the complete old file or the complete new one: the
// contents go to a new temporary file in the same directory, which is flushed
// to the disk and then renamed over the path (the directory is flushed too).
// When keepMode is true and the file exists, the new file takes over its
// permission bits and, where allowed, its owner. Otherwise the new file gets
// newFileMode reduced by the process's umask (0640 unless asked otherwise:
// not the 0666 of a plain create, which a umask of 000 would leave writable
// by everyone). A symbolic link at path is not
// followed: the link itself is replaced by the new file (newFileMode), its
// target left as it is. On failure the old file is untouched and
// no temporary file is left behind. Returns 0 or a Windows error code
// (ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL,
// ERROR_WRITE_FAULT, ERROR_INVALID_NAME, ...), also set as the last error.
DWORD ReplaceFileContentsW(LPCWSTR path, std::string_view contents, bool keepMode, DWORD newFileMode = 0640);
// The same without flushing to the disk: still whole-or-nothing for every
// reader, but after a power loss it may hold the old contents. For files that
// are made anew often and cost nothing when lost (the health figures).
DWORD ReplaceFileContentsUnflushedW(LPCWSTR path, std::string_view contents, bool keepMode, DWORD newFileMode = 0640);

// Reads a whole file into out: 0, or a Windows error code (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...), out then empty.
DWORD ReadFileContentsW(LPCWSTR path, std::string& out);

#ifndef _WIN32
// Creates an empty file of the mode (less the umask) when nothing is at the
// path, for a file that a library then opens by name with a create of its
// own (fopen's 0666, which a umask of 000 leaves writable by everyone). An
// existing file or link is left as it is. The path is a file-system path.
// 0, or the errno value. (On Windows a file's access comes from its folder.)
int CreateFileIfMissing(const std::string& path, unsigned mode);
#endif

// A file opened for reading with plain reads, so that no library buffer
// holds a copy of what is read (a password file); closed with the object.
// The path is narrow text in the process's ANSI code page.
class CFileReader {
 public:
  explicit CFileReader(LPCSTR path);
  ~CFileReader();
  CFileReader(const CFileReader&) = delete;
  CFileReader& operator=(const CFileReader&) = delete;

  bool IsOpen() const { return handle_ != -1; }
  // The file's size in bytes, or -1 when it cannot be told.
  std::int64_t Size() const;
  // Reads up to size bytes: how many were read, 0 at the end, -1 on a failure.
  std::int64_t Read(char* buffer, std::size_t size);

 private:
  std::intptr_t handle_ = -1;
};

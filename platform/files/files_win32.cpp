// This system's file additions on Win32: whole-or-nothing replacement
// (a temporary file in the same folder, then ReplaceFileW, which keeps the
// old file's security and attributes, or MoveFileExW for a new file), and
// plain reads. Modes do not apply: a new file takes the folder's inherited
// permissions.
#include <algorithm>
#include <random>
#include <string>

#include "platform/files/files.h"

namespace {

// Closes a file handle when it goes.
struct CHandle {
  // CreateFileW reports failure with this value and not with null, so it serves as the empty
  // state.
  HANDLE h = INVALID_HANDLE_VALUE;
  ~CHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

WString FolderOf(const WString& path) {
  // Both separators count, and the last one stays in the result. A bare file name gives an empty
  // folder, so the temporary file lands in the current directory like the target.
  const auto at = path.find_last_of(WIDE("\\/"));
  return at == WString::npos ? WString() : path.substr(0, at + 1);
}

// Returns the error code only; the two public functions put it into the last error.
DWORD Replace(LPCWSTR path, std::string_view contents, bool keepMode, bool flush) {
  if (path == nullptr || *path == 0) return ERROR_INVALID_NAME;
  const WString target = path;
  // A folder is never replaced by a file (ReplaceFileW would under Wine).
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_ACCESS_DENIED;
  std::random_device random;
  const WString temp = FolderOf(target) + WIDE(".") + std::to_wstring(random()) + WIDE(".tmp");
  {
    CHandle file;
    // CREATE_NEW fails when the name is taken, so an existing file is never overwritten. Share
    // mode 0 keeps others from opening the file while it is half written.
    file.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return GetLastError();
    std::size_t done = 0;
    while (done < contents.size()) {
      // WriteFile takes a 32-bit count, so large contents go in pieces of at most 1 GiB: 2.5 GiB
      // takes at least three calls.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size() - done, 1u << 30));
      DWORD written = 0;
      // A call that succeeds but writes nothing counts as a failure, as the loop would otherwise
      // never end.
      if (!WriteFile(file.h, contents.data() + done, chunk, &written, nullptr) || written == 0) {
        // Saved first, because closing and deleting may change the last error. The file must be
        // closed before it can be deleted, and the handle is reset so that the destructor does not
        // close it twice.
        const DWORD error = GetLastError();
        CloseHandle(file.h);
        file.h = INVALID_HANDLE_VALUE;
        DeleteFileW(temp.c_str());
        return error != 0 ? error : ERROR_WRITE_FAULT;
      }
      done += written;
    }
    if (flush && !FlushFileBuffers(file.h)) {
      const DWORD error = GetLastError();
      CloseHandle(file.h);
      file.h = INVALID_HANDLE_VALUE;
      DeleteFileW(temp.c_str());
      return error;
    }
  }
  // The block above has ended and closed the temporary file, which was opened without sharing and
  // could not be moved while open.
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  // If ReplaceFileW fails, the move below is tried instead; the new file then has the permissions
  // it was created with, not the old file's.
  if (keepMode && exists &&
      ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return 0;
  }
  // With write-through, the call returns only once the move has reached the disk.
  const DWORD moveFlags = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(temp.c_str(), target.c_str(), moveFlags)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp.c_str());
    return error;
  }
  return 0;
}

}  // namespace

DWORD ReplaceFileContentsW(LPCWSTR path, std::string_view contents, bool keepMode, DWORD) {
  const DWORD error = Replace(path, contents, keepMode, true);
  // Set on success too, so that an older error does not linger.
  SetLastError(error);
  return error;
}

DWORD ReplaceFileContentsUnflushedW(LPCWSTR path, std::string_view contents, bool keepMode, DWORD) {
  const DWORD error = Replace(path, contents, keepMode, false);
  SetLastError(error);
  return error;
}

DWORD ReadFileContentsW(LPCWSTR path, std::string& out) {
  out.clear();
  if (path == nullptr) return ERROR_INVALID_NAME;
  CHandle file;
  // Sharing everything, deletion included, lets a writer replace the file while it is being read
  // here.
  file.h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.h == INVALID_HANDLE_VALUE) return GetLastError();
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.h, buffer, sizeof buffer, &read, nullptr)) {
      const DWORD error = GetLastError();
      out.clear();
      return error;
    }
    // A successful read of zero bytes marks the end of the file.
    if (read == 0) return 0;
    out.append(buffer, read);
  }
}

CFileReader::CFileReader(LPCSTR path) {
  if (path == nullptr) return;
  // Deletion is not shared, so the file cannot be deleted or renamed while the reader is open.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<std::intptr_t>(h);
}

CFileReader::~CFileReader() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::int64_t CFileReader::Size() const {
  LARGE_INTEGER size{};
  if (handle_ == -1 || !GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return -1;
  return size.QuadPart;
}

std::int64_t CFileReader::Read(char* buffer, std::size_t size) {
  if (handle_ == -1) return -1;
  DWORD read = 0;
  // A request above 1 GiB is cut to that size, so a short count does not mean the end; only 0
  // does.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &read, nullptr)) return -1;
  return read;
}

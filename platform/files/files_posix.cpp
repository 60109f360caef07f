// Files and paths on POSIX: see files.h.
#include "platform/files/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/files/statefiles.h"
#include "platform/text/codepage.h"

namespace {

// UTF-16 -> UTF-8 for the file system. A lone surrogate has no form as a file
// name, so the conversion fails instead of guessing.
bool WideToFsPath(std::basic_string_view<WCHAR> text, std::string& out) {
  // WideToMultiByte can succeed and still have replaced a character, which it reports through
  // lone. Such a result counts as a failure too, because it would name a different file from the
  // one asked for.
  bool lone = false;
  const char none = 0;
  if (!WideToMultiByte(CP_UTF8, 0, text, out, &none, &lone) || lone) {
    out.clear();
    return false;
  }
  return true;
}

// UTF-8 from the file system -> UTF-16; bytes that are not UTF-8 become U+FFFD.
WString FsPathToWide(std::string_view text) {
  // Decodes one sequence per pass. The bytes E2 82 AC take the three-byte branch: c starts as
  // 0x02, becomes 0x82 after the second byte and 0x20AC after the third, and len becomes 3.
  WString out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else {
      std::size_t need = 0;
      char32_t min = 0;
      if ((b & 0xE0) == 0xC0) {
        // need is the number of continuation bytes, and min the smallest code point that may use
        // this length. Without min, the overlong pair C0 AF would decode to 0x2F and put a "/"
        // into the path that its bytes do not hold.
        need = 1, c = b & 0x1F, min = 0x80;
      } else if ((b & 0xF0) == 0xE0) {
        need = 2, c = b & 0x0F, min = 0x800;
      } else if ((b & 0xF8) == 0xF0) {
        need = 3, c = b & 0x07, min = 0x10000;
      }
      // need is still 0 for a stray continuation byte or a lead byte of F8 and above, so neither
      // enters the loop.
      bool ok = need > 0;
      for (std::size_t k = 1; ok && k <= need; ++k) {
        if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
          ok = false;
        } else {
          c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
      }
      if (ok && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
        len = need + 1;
      } else {
        // len stays 1 here, so decoding resumes at the very next byte. A broken sequence costs one
        // U+FFFD for its first byte, and no valid character after it is swallowed.
        c = 0xFFFD;
      }
    }
    if (c >= 0x10000) {
      // Beyond U+FFFF a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600: its upper bits
      // 0x3D give D83D, its lower ten bits 0x200 give DE00.
      out.push_back(static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<WCHAR>(c));
    }
    i += len;
  }
  return out;
}

std::basic_string_view<WCHAR> View(LPCWSTR text) {
  // A string view must not be built from a null pointer, so null becomes the empty view.
  if (text == nullptr) return {};
  return std::basic_string_view<WCHAR>(text);
}

// A narrow path in the ANSI code page, as a file-system path.
bool AnsiToFsPath(LPCSTR path, std::string& out) {
  out.clear();
  if (path == nullptr) return false;
  // With UTF-8 as the ANSI code page the bytes are passed on unchecked, so even a name that is not
  // valid UTF-8 reaches the file system as given. Other code pages go through UTF-16 and can fail
  // on the way.
  if (IsUtf8CodePage(CP_ACP)) {
    out = path;
    return true;
  }
  WString wide;
  if (!MultiByteToWide(CP_ACP, 0, path, wide)) return false;
  return WideToFsPath(wide, out);
}

// stat follows symbolic links, so a link whose target is missing counts as nothing there.
bool StatPath(const std::string& path, struct stat& st) { return !path.empty() && ::stat(path.c_str(), &st) == 0; }

// The Windows code a file-system errno stands for.
DWORD WindowsErrorFromErrno(int err) {
  // Several errno values share one code, so the mapping cannot be reversed. A missing file gives
  // ERROR_PATH_NOT_FOUND, and any errno not listed, EIO for example, becomes ERROR_WRITE_FAULT.
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EINVAL:
    case EILSEQ:
      return ERROR_INVALID_NAME;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// Copies text with its terminator into a Windows-style buffer when it fits.
DWORD CopyOut(const WString& text, LPWSTR buffer, DWORD bufferLength) {
  // The two results can be told apart by comparing them with bufferLength: "/a" returns 2 when the
  // buffer holds 3 units, but 3, the size needed, when it holds only 2.
  if (buffer == nullptr || text.size() + 1 > bufferLength) {
    return static_cast<DWORD>(text.size() + 1);
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

// A file descriptor closed on every path.
class CFd {
 public:
  explicit CFd(int fd = -1) : fd_(fd) {}
  ~CFd() { Close(); }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // Gives back the result of close, since a write error may show up only there. Setting fd_ to -1
  // makes a second Close, such as the destructor's, do nothing.
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than it was offered, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  if (module != nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::vector<char> link(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", link.data(), link.size() - 1);
  if (n <= 0) {
    SetLastError(WindowsErrorFromErrno(errno));
    return 0;
  }
  // readlink adds no terminator, so the length has to come from n.
  const WString path = FsPathToWide(std::string_view(link.data(), static_cast<std::size_t>(n)));
  if (path.size() + 1 > size) {
    std::copy(path.begin(), path.begin() + (size - 1), fileName);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(path.begin(), path.end(), fileName);
  fileName[path.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WString input(fileName);
  if (input.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  WString joined;
  // With "/srv/app" as the current directory, "../log//x/" is joined to "/srv/app/../log//x/". The
  // ".." removes app, the empty part between the slashes is dropped, and the result is
  // "/srv/log/x/".
  if (input.front() != u'/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      SetLastError(WindowsErrorFromErrno(errno));
      return 0;
    }
    joined = FsPathToWide(cwd.data());
    joined.push_back(u'/');
  }
  joined += input;

  // Resolve the components by text alone, as Windows does.
  std::vector<WString> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    std::size_t next = joined.find(u'/', pos);
    if (next == WString::npos) next = joined.size();
    WString part = joined.substr(pos, next - pos);
    if (part == u"..") {
      // A ".." at the root has nothing to remove and stays at the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(std::move(part));
    }
    pos = next + 1;
  }
  // Splitting drops the empty part after a last "/", so the trailing separator has to be
  // remembered from the input.
  const bool trailing = input.back() == u'/';
  WString full;
  for (const auto& part : parts) {
    full.push_back(u'/');
    full += part;
  }
  if (full.empty() || trailing) full.push_back(u'/');

  const DWORD rc = CopyOut(full, buffer, bufferLength);
  // A result below bufferLength means the text was copied. Otherwise filePart is left alone, as it
  // would point into a buffer that was not filled.
  if (buffer != nullptr && rc < bufferLength && filePart != nullptr) {
    *filePart = full.back() == u'/' ? nullptr : buffer + full.rfind(u'/') + 1;
  }
  SetLastError(ERROR_SUCCESS);
  return rc;
}

BOOL PathIsRelativeW(LPCWSTR path) { return (path == nullptr || path[0] != u'/') ? TRUE : FALSE; }

BOOL PathFileExistsA(LPCSTR path) {
  std::string fs;
  struct stat st {};
  return AnsiToFsPath(path, fs) && StatPath(fs, st) ? TRUE : FALSE;
}

BOOL PathFileExistsW(LPCWSTR path) {
  std::string fs;
  struct stat st {};
  return path != nullptr && WideToFsPath(View(path), fs) && StatPath(fs, st) ? TRUE : FALSE;
}

BOOL PathIsDirectoryA(LPCSTR path) {
  std::string fs;
  struct stat st {};
  return AnsiToFsPath(path, fs) && StatPath(fs, st) && S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FALSE;
}

BOOL PathIsDirectoryW(LPCWSTR path) {
  std::string fs;
  struct stat st {};
  return path != nullptr && WideToFsPath(View(path), fs) && StatPath(fs, st) && S_ISDIR(st.st_mode)
             ? FILE_ATTRIBUTE_DIRECTORY
             : FALSE;
}

int SHCreateDirectoryExW(HANDLE /*hwnd*/, LPCWSTR path, const void* /*securityAttributes*/) {
  auto fail = [](DWORD code) {
    SetLastError(code);
    return static_cast<int>(code);
  };
  std::string fs;
  if (path == nullptr || path[0] == 0 || !WideToFsPath(View(path), fs)) return fail(ERROR_INVALID_NAME);
  if (fs.front() != '/') return fail(ERROR_BAD_PATHNAME);
  while (fs.size() > 1 && fs.back() == '/') fs.pop_back();

  struct stat st {};
  // This test comes first so that an existing path is reported as such before any level is
  // created. stat follows links, so a link to a directory counts as existing.
  if (::stat(fs.c_str(), &st) == 0) return fail(ERROR_ALREADY_EXISTS);

  // Create each missing level from the top down; a level that appears in the
  // meantime (another process) is fine.
  std::size_t pos = 1;
  // For "/a/b/c" the levels are "/a", "/a/b" and "/a/b/c". Existing levels are not looked up
  // beforehand: mkdir answers EEXIST for them and the loop moves on. A doubled separator only
  // makes it try the same directory twice.
  while (true) {
    const std::size_t next = fs.find('/', pos);
    const std::string level = fs.substr(0, next);
    if (::mkdir(level.c_str(), 0750) != 0) {
      const int err = errno;
      if (err != EEXIST) return fail(WindowsErrorFromErrno(err));
      if (::stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(next == std::string::npos ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND);
      }
      // The path was missing at the first test, so another process has created the directory
      // since, and the caller is told that it did not create it.
      if (next == std::string::npos) return fail(ERROR_ALREADY_EXISTS);
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

errno_t _wsplitpath_s(LPCWSTR path, LPWSTR drive, std::size_t driveSize, LPWSTR dir, std::size_t dirSize, LPWSTR fname,
                      std::size_t fnameSize, LPWSTR ext, std::size_t extSize) {
  struct Part {
    LPWSTR buffer;
    std::size_t size;
  };
  Part parts[] = {{drive, driveSize}, {dir, dirSize}, {fname, fnameSize}, {ext, extSize}};
  auto clear = [&] {
    for (auto& p : parts) {
      if (p.buffer != nullptr && p.size > 0) p.buffer[0] = 0;
    }
  };
  bool bad = path == nullptr;
  for (auto& p : parts) bad = bad || (p.buffer == nullptr && p.size != 0);
  if (bad) {
    clear();
    return EINVAL;
  }
  const WString text(path);
  const std::size_t slash = text.rfind(u'/');
  const std::size_t nameStart = slash == WString::npos ? 0 : slash + 1;
  std::size_t dot = text.rfind(u'.');
  // A dot in a directory name is not an extension: "/etc/rc.d/init" gives the name "init" and no
  // extension. Only the last dot counts, so "a.tar.gz" splits into "a.tar" and ".gz", while
  // ".profile" is all extension.
  if (dot == WString::npos || dot < nameStart) dot = text.size();
  const WString values[] = {WString(), text.substr(0, nameStart), text.substr(nameStart, dot - nameStart),
                            text.substr(dot)};
  // All sizes are checked before anything is copied, so ERANGE cannot leave some parts filled and
  // others not. An empty part still needs one unit for its terminator, so a buffer given with size
  // 0 fails here.
  for (std::size_t i = 0; i < 4; ++i) {
    if (parts[i].buffer != nullptr && values[i].size() + 1 > parts[i].size) {
      clear();
      return ERANGE;
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (parts[i].buffer == nullptr) continue;
    std::copy(values[i].begin(), values[i].end(), parts[i].buffer);
    parts[i].buffer[values[i].size()] = 0;
  }
  return 0;
}

errno_t _waccess_s(LPCWSTR path, int mode) {
  std::string fs;
  if (path == nullptr || (mode & ~6) != 0 || !WideToFsPath(View(path), fs)) return EINVAL;
  int how = F_OK;
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  // access judges by the process's real user and group, not the effective ones.
  return ::access(fs.c_str(), how) == 0 ? 0 : errno;
}

namespace {

DWORD ReplaceFileContents(LPCWSTR path, std::string_view contents, bool keepMode, DWORD newFileMode, bool flush) {
  auto fail = [](DWORD code) {
    SetLastError(code);
    return code;
  };
  std::string target;
  if (path == nullptr || path[0] == 0 || !WideToFsPath(View(path), target)) return fail(ERROR_INVALID_NAME);

  // A link at the path is never followed: whoever may write the directory
  // could point it at any file, which a privileged writer would then
  // replace, or hand its contents and mode. The rename replaces the link
  // itself, and the new file takes nothing from it.
  struct stat st {};
  const bool found = ::lstat(target.c_str(), &st) == 0;
  // Refused before anything is written. The exchange further down could otherwise swap a directory
  // out for the new file.
  if (found && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  const bool exists = found && !S_ISLNK(st.st_mode);

  const std::size_t slash = target.rfind('/');
  // dir keeps its final "/": "/etc/app.conf" gives the temporary name "/etc/.app.conf.tmp" plus a
  // number. A bare "app.conf" gets "." as its directory, and "/." is put in between when the name
  // is built.
  const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  // A fresh name in the same directory, so that the rename stays on one file
  // system and is atomic.
  std::random_device rng;
  // When the old mode is to be kept, the file starts as 0600, so that nobody else can open it
  // before fchmod gives it the old bits.
  const mode_t createMode = keepMode && exists ? 0600 : static_cast<mode_t>(newFileMode & 07777);
  std::string temp;
  CFd fd;
  // O_EXCL refuses a name already taken, by a link as well, so no other file is ever written into.
  // Only that case is tried again with a new number.
  for (int attempt = 0; attempt < 100 && fd.Get() < 0; ++attempt) {
    temp.assign(dir).append(slash == std::string::npos ? "/." : ".").append(base).append(".tmp");
    temp += std::to_string(rng());
    fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode));
    if (fd.Get() < 0 && errno != EEXIST) return fail(WindowsErrorFromErrno(errno));
  }
  if (fd.Get() < 0) return fail(ERROR_ALREADY_EXISTS);

  // The errno value is passed in as an argument, so it is read before close and unlink can change
  // it.
  auto abandon = [&](int err) {
    fd.Close();
    ::unlink(temp.c_str());
    return fail(WindowsErrorFromErrno(err));
  };
  if (keepMode && exists) {
    // Unlike the mode given to open, the one given to fchmod is not reduced by the umask, so the
    // old bits are carried over exactly.
    if (::fchmod(fd.Get(), st.st_mode & 07777) != 0) return abandon(errno);
    // Only a privileged process can hand the file to another owner; a failure
    // leaves it with the writer's own.
    [[maybe_unused]] const int owned = ::fchown(fd.Get(), st.st_uid, st.st_gid);
  }
  if (!WriteAll(fd.Get(), contents)) return abandon(errno);
  // Has to come before the rename: otherwise, after a power loss, the path could name the new file
  // without its contents.
  if (flush && ::fsync(fd.Get()) != 0) return abandon(errno);
  // Closed before the swap, so that an error reported only by close still leaves the old file in
  // place.
  if (fd.Close() != 0) return abandon(errno);
  // Without a flush, the old file is swapped out rather than renamed over:
  // ext4 writes a file out at once when it is renamed over another (a guard
  // for writers that forgot to flush), which costs as much as the flush.
  if (!flush && exists && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temp.c_str());  // now the old contents
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
  }
  // Also reached when the exchange failed, for instance on a file system that does not support it.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(WindowsErrorFromErrno(err));
  }
  // Make the rename itself durable.
  if (flush) {
    // The new file is already in place here, so a directory that cannot be opened or flushed does
    // not turn the result into a failure.
    CFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() >= 0) ::fsync(dirFd.Get());
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReplaceFileContentsW(LPCWSTR path, std::string_view contents, bool keepMode, DWORD newFileMode) {
  return ReplaceFileContents(path, contents, keepMode, newFileMode, true);
}

DWORD ReplaceFileContentsUnflushedW(LPCWSTR path, std::string_view contents, bool keepMode, DWORD newFileMode) {
  return ReplaceFileContents(path, contents, keepMode, newFileMode, false);
}

DWORD ReadFileContentsW(LPCWSTR path, std::string& out) {
  out.clear();
  std::string fs;
  if (path == nullptr || !WideToFsPath(View(path), fs)) return ERROR_INVALID_NAME;
  const DWORD error = statefiles::ReadWholeFile(fs, out);
  // Drops whatever was read before the error, so that a caller cannot take part of a file for the
  // whole.
  if (error != 0) out.clear();
  return error;
}

CFileReader::CFileReader(LPCSTR path) {
  std::string fs;
  // handle_ stays -1, just as when open fails, and IsOpen then tells the caller.
  if (!AnsiToFsPath(path, fs)) return;
  handle_ = ::open(fs.c_str(), O_RDONLY | O_CLOEXEC);
}

CFileReader::~CFileReader() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

std::int64_t CFileReader::Size() const {
  struct stat st {};
  // Asks the open file and not the path, so the size belongs to the file being read even if the
  // path has been replaced since.
  if (handle_ == -1 || ::fstat(static_cast<int>(handle_), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t CFileReader::Read(char* buffer, std::size_t size) {
  if (handle_ == -1) return -1;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    // May be less than size before the end of the file, so a caller that wants everything reads
    // until it gets 0.
    return n;
  }
}

int CreateFileIfMissing(const std::string& path, unsigned mode) {
  // O_EXCL makes the test and the creation one step, so a file that another process creates at the
  // same moment is not touched. It does not follow a link either: even one without a target gives
  // EEXIST, which counts as success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno == EEXIST ? 0 : errno;
  ::close(fd);
  return 0;
}

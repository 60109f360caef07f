// Internals of the persistent stand-in state (registry, service database).
#include "platform/files/statefiles.h"
#include "platform/text/utf16.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace statefiles {

// Keeps state as files under one root directory and reports file failures as Windows error codes.
// EncodeComponent turns a name into one path component, and EscapeLine with UnescapeLine carries
// any text through a single line. A writer replaces a file whole through a temporary beside it, so
// a reader opens either the old contents or the new. FileLock stands apart: neither ReadWholeFile
// nor WriteFileAtomic takes it, so a caller that reads, changes and writes back must hold the lock
// across all the steps.
std::filesystem::path Root() {
  const char* root = std::getenv("ZOLT_PLATFORM_ROOT");
  if (root == nullptr || *root == '\0') return "/var/lib/zolt-platform";
  return root;
}

DWORD Win32FromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:  // EIO among them
      return ERROR_WRITE_FAULT;
  }
}

// Creates each missing level from the top down. For "/var/lib/x" the steps are "/", "/var",
// "/var/lib" and "/var/lib/x". The mode, less the umask, applies to new levels only.
DWORD MakeDirectories(const std::filesystem::path& dir, unsigned mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // A trailing slash yields an empty last part. The root is skipped too, but only after it was
    // joined, so that partial stays absolute.
    if (part.empty() || part == "/") continue;
    // EEXIST is no failure, which also covers another process creating the same level first. It is
    // reported for a plain file as well, hence the stat below.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return Win32FromErrno(errno);
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return Win32FromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

namespace {

// The temporary shares the target's directory because rename cannot cross file systems. Process
// id, counter and random number keep concurrent writers apart: "d/reg" might become
// "d/.reg.tmp.41.0.0badcafe".
std::string TempName(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random{std::random_device{}()};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp.%d.%u.%08x", static_cast<int>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned>(random()));
  return (path.parent_path() / ("." + path.filename().string() + suffix)).string();
}

}  // namespace

// On a failure up to and including the rename, the target keeps its old contents and the temporary
// is unlinked.
DWORD WriteFileAtomic(const std::filesystem::path& path, std::string_view contents, bool durable, unsigned mode) {
  const std::string temp = TempName(path);
  // O_EXCL makes a name clash fail instead of writing into another writer's temporary.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Win32FromErrno(errno);
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close and unlink may change errno, so the cause is kept first.
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Win32FromErrno(saved);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  if (durable && ::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Win32FromErrno(saved);
  }
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return Win32FromErrno(saved);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return Win32FromErrno(saved);
  }
  // The rename itself is a change to the directory, so that is synced too. This step is best
  // effort: the new file is already in place and its failure is not reported.
  if (durable) {
    int dirFd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
  }
  return ERROR_SUCCESS;
}

// After a read error out holds the part read so far, so callers must check the code before using
// it. An empty file gives success and an empty string.
DWORD ReadWholeFile(const std::filesystem::path& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Win32FromErrno(errno);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return Win32FromErrno(saved);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ERROR_SUCCESS;
}

// Blocks until the lock is granted. On failure fd_ is negative and error_ holds the reason.
FileLock::FileLock(const std::filesystem::path& lockFile, bool exclusive) {
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A shared lock needs no write access, so a reader who may not write the file can still lock it
  // if it exists.
  if (fd_ < 0 && !exclusive) fd_ = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = Win32FromErrno(errno);
    return;
  }
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    error_ = Win32FromErrno(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::string ToUtf8(std::basic_string_view<WCHAR> text) {
  std::string out;
  text::EncodeUtf8(text, nullptr, nullptr, out);
  return out;
}

// Invalid input never fails: each byte that starts no complete sequence becomes one U+FFFD and
// decoding resumes at the next byte.
WString FromUtf8(std::string_view text) {
  WString out;
  // Enough for any input, since one to three bytes give one unit and four bytes give two at most.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      c = b & 0x07;
    } else {
      len = 0;
    }
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      out += static_cast<WCHAR>(0xFFFD);
      ++i;
      continue;
    }
    i += len;
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving D83D and DE00.
      c -= 0x10000;
      out += static_cast<WCHAR>(0xD800 + (c >> 10));
      out += static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += static_cast<WCHAR>(0xFFFD);
    } else {
      out += static_cast<WCHAR>(c);
    }
  }
  return out;
}

// Folds ASCII letters only, independent of the locale; other letters keep their case and so
// compare as different.
WString FoldCase(std::basic_string_view<WCHAR> name) {
  WString out(name);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
  }
  return out;
}

bool EqualNoCase(std::basic_string_view<WCHAR> a, std::basic_string_view<WCHAR> b) {
  return FoldCase(a) == FoldCase(b);
}

std::string EncodeComponent(std::basic_string_view<WCHAR> name) {
  const std::string utf8 = ToUtf8(FoldCase(name));
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // Escaping '%' itself keeps a literal "%2f" apart from an escaped slash. A leading dot is
    // escaped so that "." and ".." cannot act as directory steps: ".." becomes "%2E.".
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7F || (i == 0 && c == '.')) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The backslash is doubled so that UnescapeLine can tell a real line break from a backslash
// followed by 'n'.
std::string EscapeLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UnescapeLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      // Covers the doubled backslash; an unknown escape yields its second character.
      default:
        out += text[i];
    }
  }
  return out;
}

}  // namespace statefiles

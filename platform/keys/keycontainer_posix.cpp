// Key containers of the machine key set as files under $ZOLT_PLATFORM_ROOT/keys.
#include "platform/keys/keycontainer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace {

constexpr const char* DEFAULT_PLATFORM_ROOT = "/var/lib/zolt-platform";
constexpr std::size_t MAX_NAME_LENGTH = 128;
// Far more than a container with generous comments needs; a bigger file is not one.
constexpr off_t MAX_CONTAINER_SIZE = 64 * 1024;

// The position of a character is its six-bit value, so CreateContainer can index with 0 to 63.
// Parse uses the same set to check a passphrase, which keeps written and accepted characters in
// step.
constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// Growing to the full capacity first does not reallocate, and it brings leftovers of an earlier,
// longer value into the range that is zeroed. explicit_bzero is used because a plain memset before
// the clear could be optimised away.
void Wipe(std::string& s) noexcept {
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

// Closes a descriptor on every path.
class CFd {
 public:
  explicit CFd(int fd) noexcept : fd_(fd) {}
  ~CFd() {
    // A negative value means that the open failed or that Close already ran, so the descriptor is
    // not closed twice.
    if (fd_ >= 0) ::close(fd_);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int get() const noexcept { return fd_; }
  // Close now and report the result (a late write error shows here).
  int Close() noexcept {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it was handed over.
class CTempFile {
 public:
  explicit CTempFile(std::string path) : path_(std::move(path)) {}
  // This runs after success too: link() has then given the file a second name, so removing the
  // temporary one leaves the container in place.
  ~CTempFile() { ::unlink(path_.c_str()); }
  CTempFile(const CTempFile&) = delete;
  CTempFile& operator=(const CTempFile&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// Translates for the creating side, hence EIO as a write fault; OpenContainer handles EIO, ENOENT
// and ENOTDIR itself before it comes here.
DWORD FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EIO:
      return ERROR_WRITE_FAULT;
    default:
      return NTE_FAIL;
  }
}

std::string PlatformRoot() {
  const char* root = std::getenv("ZOLT_PLATFORM_ROOT");
  // An empty variable counts as unset; otherwise the key directory would become "/keys".
  return (root != nullptr && *root != '\0') ? std::string(root) : std::string(DEFAULT_PLATFORM_ROOT);
}

// A container name becomes a file name, so only plain characters are allowed.
bool NarrowName(LPCWSTR name, std::string& out) {
  // Refusing a leading dot excludes "." and "..", and also keeps the temporary files of
  // CreateContainer, which start with a dot, from being opened as containers.
  if (name == nullptr || *name == u'\0' || *name == u'.') return false;
  for (LPCWSTR p = name; *p != u'\0'; ++p) {
    WCHAR c = *p;
    bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.' ||
              c == u'_' || c == u'-';
    // The length is tested before the append, so 128 characters pass and the 129th fails. The
    // caller must pass an empty string, as characters are only appended.
    if (!ok || out.size() >= MAX_NAME_LENGTH) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the container text; on success fills passphrase and iv.
bool Parse(std::string_view text, std::string& passphrase, std::array<BYTE, KEY_CONTAINER_IV_LENGTH>& iv) {
  bool havePassphrase = false;
  bool haveIv = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // Without a final newline, end is npos and substr takes the whole rest, so an unterminated
    // last line still counts. A line " iv = 0a\r" gives the key "iv" and the value "0a".
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line. A further one stays in the value and fails there, since
    // neither the passphrase alphabet nor the hexadecimal digits include it.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (key == "passphrase") {
      if (havePassphrase || value.size() != KEY_CONTAINER_PASSPHRASE_LENGTH) return false;
      if (value.find_first_not_of(BASE64_ALPHABET) != std::string_view::npos) return false;
      passphrase.reserve(KEY_CONTAINER_PASSPHRASE_LENGTH);
      passphrase.assign(value);
      havePassphrase = true;
    } else if (key == "iv") {
      if (haveIv || value.size() != 2 * KEY_CONTAINER_IV_LENGTH) return false;
      for (std::size_t i = 0; i < KEY_CONTAINER_IV_LENGTH; ++i) {
        int hi = HexValue(value[2 * i]);
        int lo = HexValue(value[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167. Upper-case
        // digits are accepted as well.
        iv[i] = static_cast<BYTE>(hi * 16 + lo);
      }
      haveIv = true;
    } else {
      return false;
    }
  }
  // Empty or comment-only text ends here with false. The outputs may already be partly filled when
  // parsing fails; AcquireKeyContainer wipes them then.
  return havePassphrase && haveIv;
}

DWORD OpenContainer(const std::string& path, std::string& passphrase, std::array<BYTE, KEY_CONTAINER_IV_LENGTH>& iv) {
  // O_NONBLOCK: a FIFO in its place must not hang the caller; it is rejected below.
  CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    // Saved at once, because later calls may overwrite errno.
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return NTE_BAD_KEYSET;
    if (e == EIO) return ERROR_READ_FAULT;
    return FromErrno(e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ERROR_READ_FAULT;
  if (!S_ISREG(st.st_mode) || st.st_size > MAX_CONTAINER_SIZE) return NTE_KEYSET_ENTRY_BAD;

  // The one extra byte reveals a file that grew past the limit after fstat: 65536 bytes are
  // accepted, 65537 are not. The fixed size also avoids reallocations that would leave unwiped
  // copies of the secrets in freed memory.
  std::string text(static_cast<std::size_t>(MAX_CONTAINER_SIZE) + 1, '\0');
  std::size_t used = 0;
  DWORD rc = ERROR_SUCCESS;
  while (used < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = errno == EIO ? ERROR_READ_FAULT : FromErrno(errno);
      // Leaves the loop instead of returning, so that what was read so far is still wiped below.
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (rc == ERROR_SUCCESS) {
    if (used > static_cast<std::size_t>(MAX_CONTAINER_SIZE) ||
        !Parse(std::string_view(text.data(), used), passphrase, iv)) {
      rc = NTE_KEYSET_ENTRY_BAD;
    }
  }
  Wipe(text);
  return rc;
}

// Creates each missing directory of `path`; the last one gets `leafMode`
// exactly (independent of the umask), the others 0755.
DWORD MakeDirectories(const std::string& path, mode_t leafMode) {
  // Starting at 1 skips the leading slash. For "/var/lib/zolt-platform/keys" the prefixes are
  // "/var", "/var/lib", "/var/lib/zolt-platform" and finally the full path, which is the leaf.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    bool leaf = pos == path.size();
    if (::mkdir(part.c_str(), leaf ? leafMode : 0755) == 0) {
      if (leaf && ::chmod(part.c_str(), leafMode) != 0) return FromErrno(errno);
      continue;
    }
    int e = errno;
    struct stat st {};
    // An existing directory is no error, which also covers another process creating it at the same
    // moment. stat follows symbolic links, so a link to a directory is accepted.
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
      continue;
    }
    return FromErrno(e);
  }
  return ERROR_SUCCESS;
}

bool RandomBytes(BYTE* out, std::size_t length) {
  std::size_t used = 0;
  while (used < length) {
    // May deliver fewer bytes than asked for or be interrupted by a signal, so the loop continues
    // until the buffer is full.
    ssize_t n = ::getrandom(out + used, length - used, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    used += static_cast<std::size_t>(n);
  }
  return true;
}

DWORD WriteAll(int fd, const std::string& text) {
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t n = ::write(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    used += static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

DWORD CreateContainer(const std::string& dir, const std::string& name, std::string& passphrase,
                      std::array<BYTE, KEY_CONTAINER_IV_LENGTH>& iv) {
  const std::string path = dir + "/" + name;
  DWORD rc = MakeDirectories(dir, 0700);
  if (rc != ERROR_SUCCESS) return rc;
  // Cheap early answer; the link below is what decides a race.
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as an existing container.
  if (::lstat(path.c_str(), &st) == 0) return NTE_EXISTS;

  // One draw of 58 bytes: the first 42 choose the passphrase characters, the last 16 are the IV.
  std::array<BYTE, KEY_CONTAINER_PASSPHRASE_LENGTH + KEY_CONTAINER_IV_LENGTH> random{};
  if (!RandomBytes(random.data(), random.size())) return NTE_FAIL;
  std::string newPassphrase;
  newPassphrase.reserve(KEY_CONTAINER_PASSPHRASE_LENGTH);
  for (std::size_t i = 0; i < KEY_CONTAINER_PASSPHRASE_LENGTH; ++i) {
    // 256 is a multiple of 64, so the low six bits are uniform.
    newPassphrase.push_back(BASE64_ALPHABET[random[i] & 0x3F]);
  }
  std::string text;
  // Enough for the whole text even with a 128-character name, so the appends never move the
  // passphrase to a new buffer and leave a copy behind.
  text.reserve(1024);
  text.append("# Key container \"" + name +
              "\" of the machine key set: the installation's password cipher settings.\n"
              "# passphrase: 42 characters of A-Z a-z 0-9 + /; iv: 16 bytes as 32 hexadecimal digits.\n"
              "# Stored passwords decrypt only with these values. Keep this file secret (mode 0600).\n");
  text.append("passphrase=");
  text.append(newPassphrase);
  text.append("\niv=");
  for (std::size_t i = 0; i < KEY_CONTAINER_IV_LENGTH; ++i) {
    BYTE b = random[KEY_CONTAINER_PASSPHRASE_LENGTH + i];
    // High half first, as Parse reads it: 0xA7 is written as "a7".
    text.push_back(HEX_DIGITS[b >> 4]);
    text.push_back(HEX_DIGITS[b & 0x0F]);
  }
  text.append("\n");

  // The temporary file lies in the same directory because link() cannot cross file systems.
  // mkostemp replaces the X characters in place, so CTempFile must take the name after that call.
  std::string tmpl = dir + "/." + name + ".XXXXXX";
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  // From here on errors are kept in rc rather than returned, so that every outcome reaches the
  // wiping at the end.
  if (raw < 0) rc = FromErrno(errno);
  if (rc == ERROR_SUCCESS) {
    CFd fd(raw);
    CTempFile tmp(tmpl);
    if (::fchmod(fd.get(), 0600) != 0) rc = FromErrno(errno);
    if (rc == ERROR_SUCCESS) rc = WriteAll(fd.get(), text);
    // The contents must be on disk before link() makes the name visible; otherwise a crash could
    // leave a container that is empty or cut short.
    if (rc == ERROR_SUCCESS && ::fsync(fd.get()) != 0) rc = FromErrno(errno);
    if (rc == ERROR_SUCCESS && fd.Close() != 0) rc = FromErrno(errno);
    // link(), unlike rename(), never replaces an existing file: of two
    // processes creating at once, exactly one wins and the other is told.
    if (rc == ERROR_SUCCESS && ::link(tmp.path().c_str(), path.c_str()) != 0) {
      rc = errno == EEXIST ? NTE_EXISTS : FromErrno(errno);
    }
  }
  if (rc == ERROR_SUCCESS) {
    CFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The earlier fsync covers the contents, this one the new directory entry. The container is
    // already in place, so the outcome does not change the result.
    if (dirFd.get() >= 0) ::fsync(dirFd.get());
    passphrase = newPassphrase;
    for (std::size_t i = 0; i < KEY_CONTAINER_IV_LENGTH; ++i) iv[i] = random[KEY_CONTAINER_PASSPHRASE_LENGTH + i];
  }
  Wipe(text);
  Wipe(newPassphrase);
  explicit_bzero(random.data(), random.size());
  return rc;
}

}  // namespace

void CKeyContainer::Release() noexcept {
  Wipe(passphrase_);
  explicit_bzero(iv_.data(), iv_.size());
  open_ = false;
}

DWORD AcquireKeyContainer(LPCWSTR name, DWORD flags, CKeyContainer& container) {
  // Comes before the argument checks, so a refused call also leaves the container closed and
  // without old values.
  container.Release();
  if ((flags & CRYPT_MACHINE_KEYSET) == 0) return ERROR_NOT_SUPPORTED;
  std::string narrowName;
  if (!NarrowName(name, narrowName)) return NTE_BAD_KEYSET_PARAM;
  const std::string dir = PlatformRoot() + "/keys";

  DWORD rc = (flags & CRYPT_NEWKEYSET) != 0
                 ? CreateContainer(dir, narrowName, container.passphrase_, container.iv_)
                 : OpenContainer(dir + "/" + narrowName, container.passphrase_, container.iv_);
  if (rc != ERROR_SUCCESS) {
    // A file with a good passphrase but a bad iv has already filled passphrase_ when Parse fails;
    // this clears it.
    container.Release();
    return rc;
  }
  // Set only here, after both values were filled, so IsOpen() implies a complete passphrase and
  // IV.
  container.open_ = true;
  return ERROR_SUCCESS;
}

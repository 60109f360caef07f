// The registry on directories and ".key" files under $ZOLT_PLATFORM_ROOT/registry/.
#include "platform/registry/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files/statefiles.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* KEY_FILE = ".key";

// The type is only a label kept beside the bytes; storing a value does not check that the two
// agree.
struct Value {
  WString name;
  DWORD type = REG_NONE;
  std::string data;  // the bytes as stored
};

// The contents of one ".key" file.
struct KeyContents {
  // The name with the case it was created with. It stays empty when the file has no name line.
  WString name;
  std::vector<Value> values;
};

// Holds a path and no contents, so each call reads the disk again and sees what other processes
// wrote. The access is what the caller asked for on opening; the value functions test it.
struct OpenKey {
  fs::path dir;
  REGSAM access = 0;
};

// Handles are numbers looked up in a map and never dereferenced, so a wrong handle gives null or
// false rather than a bad memory access.
class KeyTable {
 public:
  HKEY Add(OpenKey key) {
    std::lock_guard lock(mutex_);
    // The first handle is 0x20004, the next 0x20008. Numbers are not reused after a close, so a
    // stale handle does not reach a newer key. As multiples of 4 they cannot equal
    // HKEY_LOCAL_MACHINE, 0x80000002.
    next_ += 4;
    keys_.emplace(next_, std::make_shared<OpenKey>(std::move(key)));
    return reinterpret_cast<HKEY>(next_);
  }
  // The shared pointer keeps the entry alive for a caller still using it while another thread
  // closes the handle.
  std::shared_ptr<OpenKey> Find(HKEY key) {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(reinterpret_cast<std::uintptr_t>(key));
    return it == keys_.end() ? nullptr : it->second;
  }
  bool Remove(HKEY key) {
    std::lock_guard lock(mutex_);
    return keys_.erase(reinterpret_cast<std::uintptr_t>(key)) == 1;
  }

 private:
  std::mutex mutex_;
  std::uintptr_t next_ = 0x20000;
  std::unordered_map<std::uintptr_t, std::shared_ptr<OpenKey>> keys_;
};

// Built on first use, so it works even when called while other static objects are being
// initialised.
KeyTable& Keys() {
  static KeyTable table;
  return table;
}

fs::path RegistryDir() { return statefiles::Root() / "registry"; }

// Gives null for a type without a name; Serialize then writes its decimal number.
const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return nullptr;
  }
}

std::optional<DWORD> ParseType(const std::string& text) {
  // This list must cover the types named in TypeName. A type named only there would be written by
  // name but not recognised here, and Parse would drop its line.
  for (DWORD t : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD}) {
    if (text == TypeName(t)) return t;
  }
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // Empty text needs its own test because strtoul stops at its terminator, just as after a
  // complete number. So "8" gives type 8, while "8x" and "" give nothing.
  if (text.empty() || *end != '\0') return std::nullopt;
  return static_cast<DWORD>(v);
}

// An odd last byte would be dropped, so EncodeData calls this only for even sizes.
WString BytesToWide(const std::string& bytes) {
  WString w(bytes.size() / 2, 0);
  std::memcpy(w.data(), bytes.data(), w.size() * sizeof(WCHAR));
  return w;
}

// Works by length and not by terminator, so nulls inside or at the end of the data are kept.
std::string WideToBytes(const WString& w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(WCHAR));
}

bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Texts are kept readable ("..." with escapes) when they survive the trip
// through UTF-8; a DWORD as hex digits; anything else as hex bytes.
std::string EncodeData(DWORD type, const std::string& bytes) {
  if (IsTextType(type) && bytes.size() % 2 == 0) {
    WString w = BytesToWide(bytes);
    std::string utf8 = statefiles::ToUtf8(w);
    // The opening quote only marks the form; there is no closing one, and DecodeData takes the
    // rest of the line. Text that comes back different, such as an unpaired surrogate, falls
    // through to hex bytes so that nothing is lost.
    if (statefiles::FromUtf8(utf8) == w) return "\"" + statefiles::EscapeLine(utf8);
  }
  // A REG_DWORD of any other size is written as hex bytes, which keeps its exact length. Four
  // bytes holding 80 become "dword:00000050".
  if (type == REG_DWORD && bytes.size() == 4) {
    DWORD v = 0;
    std::memcpy(&v, bytes.data(), 4);
    char buf[24];
    std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(v));
    return buf;
  }
  std::string out = "hex:";
  // The bytes are taken as unsigned because a negative char would be widened and print as ffffffff
  // instead of ff.
  for (unsigned char c : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// The prefix alone decides the form; the value's type is not consulted. This is why any type can
// fall back to hex.
std::optional<std::string> DecodeData(const std::string& text) {
  if (!text.empty() && text[0] == '"') {
    return WideToBytes(statefiles::FromUtf8(statefiles::UnescapeLine(text.substr(1))));
  }
  if (text.rfind("dword:", 0) == 0) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str() + 6, &end, 16);
    if (*end != '\0') return std::nullopt;
    DWORD d = static_cast<DWORD>(v);
    return std::string(reinterpret_cast<const char*>(&d), 4);
  }
  // The prefix has four characters, so an even total length means whole pairs of digits.
  // "hex:0aff" has 8 and gives two bytes, "hex:0" has 5 and is refused, and "hex:" gives an empty
  // value.
  if (text.rfind("hex:", 0) == 0 && text.size() % 2 == 0) {
    std::string out;
    for (std::size_t i = 4; i + 1 < text.size(); i += 2) {
      out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
  }
  return std::nullopt;
}

// ".key": "name<TAB>KeyName", then "TYPE<TAB>value name<TAB>data" lines.
std::string Serialize(const KeyContents& key) {
  // Parse cuts at raw newlines and tabs, so names have to go through EscapeLine before they are
  // written.
  std::string out = "name\t" + statefiles::EscapeLine(statefiles::ToUtf8(key.name)) + "\n";
  for (const auto& v : key.values) {
    const char* type = TypeName(v.type);
    out += type != nullptr ? type : std::to_string(v.type);
    out += "\t" + statefiles::EscapeLine(statefiles::ToUtf8(v.name)) + "\t" + EncodeData(v.type, v.data) + "\n";
  }
  return out;
}

KeyContents Parse(const std::string& text) {
  KeyContents key;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline is still read.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t tab1 = line.find('\t');
    if (tab1 == std::string::npos) continue;
    std::string first = line.substr(0, tab1);
    // Cannot be confused with a value line, whose first field is a REG_ name or a number.
    if (first == "name") {
      key.name = statefiles::FromUtf8(statefiles::UnescapeLine(line.substr(tab1 + 1)));
      continue;
    }
    std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    auto type = ParseType(first);
    auto data = DecodeData(line.substr(tab2 + 1));
    if (!type || !data) continue;  // a line damaged by hand is skipped, not fatal
    // For "REG_DWORD<TAB>Port<TAB>dword:00000050" the tabs are at 9 and 14, so the name is the 4
    // characters from 10, "Port", and the data starts at 15.
    key.values.push_back(
        {statefiles::FromUtf8(statefiles::UnescapeLine(line.substr(tab1 + 1, tab2 - tab1 - 1))), *type, *data});
  }
  return key;
}

// Any failure of stat counts as no directory, not just a missing path.
bool IsDirectory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory of a key handle: the root key or an open key that still exists.
LSTATUS BaseDir(HKEY key, fs::path& dir, REGSAM* access = nullptr) {
  // The root handle is a constant that is not in the table. Its directory may not exist yet, so
  // callers have to check for that themselves.
  if (key == HKEY_LOCAL_MACHINE) {
    dir = RegistryDir() / "HKEY_LOCAL_MACHINE";
    if (access) *access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  auto open = Keys().Find(key);
  if (!open) return ERROR_INVALID_HANDLE;
  // The handle is tied to a path, so it works again if a key of the same name is created anew.
  if (!IsDirectory(open->dir)) return ERROR_KEY_DELETED;
  dir = open->dir;
  if (access) *access = open->access;
  return ERROR_SUCCESS;
}

// Splits "A\B\C" into its names; empty names from doubled or trailing
// separators are skipped. A leading separator is a bad path, as on Windows.
LSTATUS SplitPath(LPCWSTR subKey, std::vector<WString>& names) {
  names.clear();
  // Null gives no names, which means the key itself; callers that do not want this test for it.
  if (subKey == nullptr) return ERROR_SUCCESS;
  WString path(subKey);
  if (!path.empty() && path[0] == u'\\') return ERROR_BAD_PATHNAME;
  std::size_t pos = 0;
  // For "A\B\" the size is 4: the names are found at 0 and 2, position 4 gives an empty name that
  // is skipped, and position 5 ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find(u'\\', pos);
    if (end == WString::npos) end = path.size();
    if (end > pos) {
      WString name = path.substr(pos, end - pos);
      if (name.size() > 255) return ERROR_INVALID_PARAMETER;
      names.push_back(std::move(name));
    }
    pos = end + 1;
  }
  return ERROR_SUCCESS;
}

LSTATUS ReadKey(const fs::path& dir, KeyContents& key) {
  std::string text;
  DWORD rc = statefiles::ReadWholeFile(dir / KEY_FILE, text);
  if (rc == ERROR_FILE_NOT_FOUND) {
    key = {};  // the root key, or a key whose values were never written
    return ERROR_SUCCESS;
  }
  if (rc != ERROR_SUCCESS) return static_cast<LSTATUS>(rc);
  key = Parse(text);
  return ERROR_SUCCESS;
}

// Replaces the whole file. A caller changing an existing key must hold the registry lock from
// ReadKey to here, or two writers could each put back an old list and one change would be lost.
LSTATUS WriteKey(const fs::path& dir, const KeyContents& key) {
  return static_cast<LSTATUS>(statefiles::WriteFileAtomic(dir / KEY_FILE, Serialize(key), true));
}

// Does the work of both RegCreateKeyExW and RegOpenKeyExW. On failure the result stays null and
// the disposition is not written.
LSTATUS OpenOrCreate(HKEY key, LPCWSTR subKey, REGSAM access, bool create, PHKEY result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  fs::path dir;
  LSTATUS rc = BaseDir(key, dir);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<WString> names;
  rc = SplitPath(subKey, names);
  if (rc != ERROR_SUCCESS) return rc;

  const fs::path registry = RegistryDir();
  // The lock file lies inside this directory, so the directory has to exist before the lock can be
  // created.
  if (create) {
    DWORD made = statefiles::MakeDirectories(registry);
    if (made != ERROR_SUCCESS) return static_cast<LSTATUS>(made);
  }
  statefiles::FileLock lock(registry / ".lock", create);
  if (lock.Error() != ERROR_SUCCESS) {
    // Nothing was ever stored: every key below the root is missing.
    return create ? static_cast<LSTATUS>(lock.Error()) : ERROR_FILE_NOT_FOUND;
  }
  bool created = false;
  if (create && key == HKEY_LOCAL_MACHINE) {
    DWORD made = statefiles::MakeDirectories(dir);
    if (made != ERROR_SUCCESS) return static_cast<LSTATUS>(made);
  }
  // Walks down one level at a time, making what is missing. With "A" present, creating "A\B" makes
  // only B. Once one level had to be made, those below it are new too, so created also tells
  // whether the last key is new.
  for (const auto& name : names) {
    dir /= statefiles::EncodeComponent(name);
    if (IsDirectory(dir)) continue;
    if (!create) return ERROR_FILE_NOT_FOUND;
    if (::mkdir(dir.c_str(), 0755) != 0) return static_cast<LSTATUS>(statefiles::Win32FromErrno(errno));
    // Written at once because the directory name does not keep the case of the key's name.
    KeyContents contents;
    contents.name = name;
    rc = WriteKey(dir, contents);
    // Only the level that failed is removed; levels made above it in this call are complete keys
    // and stay.
    if (rc != ERROR_SUCCESS) {
      ::rmdir(dir.c_str());
      return rc;
    }
    created = true;
  }
  // Needed for opening the root with an empty path: no level was tested in the loop, and BaseDir
  // does not test the root.
  if (!create && key == HKEY_LOCAL_MACHINE && !IsDirectory(dir)) return ERROR_FILE_NOT_FOUND;
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = Keys().Add({dir, access});
  return ERROR_SUCCESS;
}

// The pointer goes into key.values and is valid only until that vector changes. A null name finds
// the default value, stored under an empty name.
Value* FindValue(KeyContents& key, LPCWSTR valueName) {
  WString wanted = valueName ? WString(valueName) : WString();
  for (auto& v : key.values) {
    if (statefiles::EqualNoCase(v.name, wanted)) return &v;
  }
  return nullptr;
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/, DWORD /*options*/,
                        REGSAM access, LPSECURITY_ATTRIBUTES /*attributes*/, PHKEY result, DWORD* disposition) {
  // Null is refused here, while RegOpenKeyExW takes it as the key itself. An empty string is
  // accepted by both.
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return OpenOrCreate(key, subKey, access, true, result, disposition);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM access, PHKEY result) {
  return OpenOrCreate(key, subKey, access, false, result, nullptr);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD dataSize) {
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  fs::path dir;
  REGSAM access = 0;
  LSTATUS rc = BaseDir(key, dir, &access);
  if (rc != ERROR_SUCCESS) return rc;
  if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  // For the root key this may be the first write ever, and it also makes the parent directory that
  // the lock file needs.
  DWORD made = statefiles::MakeDirectories(dir);
  if (made != ERROR_SUCCESS) return static_cast<LSTATUS>(made);
  statefiles::FileLock lock(RegistryDir() / ".lock", true);
  if (lock.Error() != ERROR_SUCCESS) return static_cast<LSTATUS>(lock.Error());
  // Tested again because the check in BaseDir was made before the lock was held.
  if (!IsDirectory(dir)) return ERROR_KEY_DELETED;
  KeyContents contents;
  rc = ReadKey(dir, contents);
  if (rc != ERROR_SUCCESS) return rc;
  std::string bytes(reinterpret_cast<const char*>(data), dataSize);
  // An existing value keeps the case of its stored name; only its type and data change.
  if (Value* v = FindValue(contents, valueName)) {
    v->type = type;
    v->data = std::move(bytes);
  } else {
    contents.values.push_back({valueName ? WString(valueName) : WString(), type, std::move(bytes)});
  }
  return WriteKey(dir, contents);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* dataSize) {
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  fs::path dir;
  REGSAM access = 0;
  LSTATUS rc = BaseDir(key, dir, &access);
  if (rc != ERROR_SUCCESS) return rc;
  if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  KeyContents contents;
  {
    statefiles::FileLock lock(RegistryDir() / ".lock", false);
    if (!IsDirectory(dir)) return key == HKEY_LOCAL_MACHINE ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    rc = ReadKey(dir, contents);
  }
  if (rc != ERROR_SUCCESS) return rc;
  const Value* v = FindValue(contents, valueName);
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = v->type;
  const DWORD size = static_cast<DWORD>(v->data.size());
  if (dataSize == nullptr) return ERROR_SUCCESS;
  if (data == nullptr) {
    *dataSize = size;
    return ERROR_SUCCESS;
  }
  if (*dataSize < size) {
    *dataSize = size;
    return ERROR_MORE_DATA;
  }
  // A value's bytes as stored: a REG_SZ keeps the terminator it was set with.
  std::memcpy(data, v->data.data(), size);  // NOLINT(bugprone-not-null-terminated-result)
  *dataSize = size;
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  fs::path dir;
  LSTATUS rc = BaseDir(key, dir);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<WString> names;
  rc = SplitPath(subKey, names);
  if (rc != ERROR_SUCCESS) return rc;
  // Without this, a null or empty path would leave dir at the key itself and delete that.
  if (names.empty()) return ERROR_INVALID_PARAMETER;
  for (const auto& name : names) dir /= statefiles::EncodeComponent(name);

  const fs::path registry = RegistryDir();
  if (!IsDirectory(registry)) return ERROR_FILE_NOT_FOUND;
  statefiles::FileLock lock(registry / ".lock", true);
  if (lock.Error() != ERROR_SUCCESS) return static_cast<LSTATUS>(lock.Error());
  if (!IsDirectory(dir)) return ERROR_FILE_NOT_FOUND;
  std::error_code ec;
  // The ".key" file is no directory and does not count. If the directory cannot be listed, the
  // loop is skipped and rmdir still refuses one that is not empty.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_directory()) return ERROR_ACCESS_DENIED;  // subkeys must go first
  }
  ::unlink((dir / KEY_FILE).c_str());
  if (::rmdir(dir.c_str()) != 0) return static_cast<LSTATUS>(statefiles::Win32FromErrno(errno));
  return ERROR_SUCCESS;
}

// Only forgets the handle; there is nothing to flush, since RegSetValueExW writes to disk before
// returning. Closing the same handle twice gives ERROR_INVALID_HANDLE the second time.
LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  return Keys().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// The registry: keys and value names without regard to case, REG_SZ and
// REG_DWORD values as stored, deletion, Windows result codes, and keys that
// persist across handles and processes.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/platform_root.h"

namespace fs = std::filesystem;

namespace {

// The helpers work below HKEY_LOCAL_MACHINE and leave closing to the test that got the handle.
// Those that write or open return the result code as it is, so a test can expect a failure as well
// as a success.
class Registry : public TempPlatformRootTest {
 protected:
  // An existing key is opened, a missing one is created along with its missing parents, and
  // disposition tells which happened. A failure is recorded without ending the test, because a
  // function with a result cannot use ASSERT; callers then see a null key.
  static HKEY Create(const WString& path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                 &key, disposition);
    EXPECT_EQ(rc, ERROR_SUCCESS);
    return key;
  }
  static LSTATUS Open(const WString& path, HKEY& key, REGSAM access = KEY_READ) {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
  }
  // The size is in bytes and includes the terminating zero: "/x" is stored as three characters.
  // Readers build a string straight from the bytes and depend on that zero.
  static LSTATUS SetString(HKEY key, const WCHAR* name, const WString& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  }
  static LSTATUS SetDword(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  // The value's type and bytes; the result code when it cannot be read.
  static LSTATUS Read(HKEY key, const WCHAR* name, DWORD& type, std::vector<BYTE>& data) {
    // The first call passes no buffer and yields type and size, the second fetches the bytes. When
    // the first fails, its code is returned and data keeps what it held before.
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    data.assign(size, 0);
    return RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
  }
};

// None of these levels exists in a fresh root, so creating this key also has to make all its
// parents.
const WString SOURCE_KEY = WIDE("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZOLTEventloggerV1");

TEST_F(Registry, ValuesAreStoredExactlyAndReadBackThroughAnyCase) {
  DWORD disposition = 0;
  // The right to set values is enough for everything done through this handle; reading comes
  // later, through another one.
  HKEY key = Create(SOURCE_KEY, KEY_SET_VALUE, &disposition);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const WString path = WIDE("/opt/zolt event logger/bin/zolt-eventlogger");
  ASSERT_EQ(SetString(key, WIDE("EventMessageFile"), path), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, WIDE("TypeSupported"), 7), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  // A later open, in other letter case, sees the same key and values.
  HKEY again = nullptr;
  ASSERT_EQ(Open(WIDE("system\\currentcontrolset\\SERVICES\\eventlog\\application\\zolteventloggerv1"), again),
            ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(Read(again, WIDE("eventmessagefile"), type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  ASSERT_EQ(data.size(), (path.size() + 1) * sizeof(WCHAR));  // the terminator is part of the value
  EXPECT_EQ(WString(reinterpret_cast<const WCHAR*>(data.data())), path);

  ASSERT_EQ(Read(again, WIDE("TYPESUPPORTED"), type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  ASSERT_EQ(data.size(), 4u);
  DWORD types = 0;
  // Copied rather than cast, since the bytes come from a plain byte vector and not from a DWORD
  // object.
  std::memcpy(&types, data.data(), 4);
  EXPECT_EQ(types, 7u);

  // Buffer sizes as on Windows.
  DWORD small = 3;
  BYTE buffer[3];
  EXPECT_EQ(RegQueryValueExW(again, WIDE("TypeSupported"), nullptr, nullptr, buffer, &small), ERROR_MORE_DATA);
  EXPECT_EQ(small, 4u);
  EXPECT_EQ(Read(again, WIDE("NoSuchValue"), type, data), ERROR_FILE_NOT_FOUND);
  RegCloseKey(again);

  // Creating it again opens it, and rewriting a value replaces it.
  key = Create(SOURCE_KEY, KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  // Written in other letter case than before. If that made a second value, the read below could
  // still find the old 7 instead of 3.
  ASSERT_EQ(SetDword(key, WIDE("typesupported"), 3), ERROR_SUCCESS);
  ASSERT_EQ(Read(key, WIDE("TypeSupported"), type, data), ERROR_SUCCESS);
  std::memcpy(&types, data.data(), 4);
  EXPECT_EQ(types, 3u);
  RegCloseKey(key);
}

TEST_F(Registry, ResultCodes) {
  HKEY key = nullptr;
  EXPECT_EQ(Open(SOURCE_KEY, key), ERROR_FILE_NOT_FOUND);  // nothing stored yet
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, SOURCE_KEY.c_str()), ERROR_FILE_NOT_FOUND);

  // Creating the child also makes SOFTWARE\Zolt, which the table needs as a key with a subkey and
  // the access checks below need as an existing key.
  key = Create(WIDE("SOFTWARE\\Zolt\\Child"));
  RegCloseKey(key);
  struct Case {
    const char* what;
    LSTATUS rc;
    LSTATUS expected;
  };
  HKEY k = nullptr;
  // The calls run from top to bottom while the table is being built, and the loop afterwards just
  // compares the stored codes.
  const Case cases[] = {
      {"open a missing key", Open(WIDE("SOFTWARE\\Missing"), k), ERROR_FILE_NOT_FOUND},
      {"open below a missing key", Open(WIDE("SOFTWARE\\Missing\\Deeper"), k), ERROR_FILE_NOT_FOUND},
      {"delete a missing key", RegDeleteKeyW(HKEY_LOCAL_MACHINE, WIDE("SOFTWARE\\Missing")), ERROR_FILE_NOT_FOUND},
      {"delete a key with subkeys", RegDeleteKeyW(HKEY_LOCAL_MACHINE, WIDE("SOFTWARE\\Zolt")), ERROR_ACCESS_DENIED},
      {"a leading separator", Open(WIDE("\\SOFTWARE"), k), ERROR_BAD_PATHNAME},
      {"close a key that is not open", RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;

  // Values need the matching access.
  HKEY readOnly = nullptr;
  ASSERT_EQ(Open(WIDE("SOFTWARE\\Zolt"), readOnly, KEY_QUERY_VALUE), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(readOnly, WIDE("x"), 1), ERROR_ACCESS_DENIED);
  RegCloseKey(readOnly);
  // The key exists already, so this opens it. Rights belong to the handle and not to the key: the
  // same key refused a write through the handle before.
  HKEY writeOnly = Create(WIDE("SOFTWARE\\Zolt"), KEY_SET_VALUE);
  ASSERT_EQ(SetDword(writeOnly, WIDE("x"), 1), ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  // The value was written a moment ago, so the refusal comes from the missing query right and not
  // from a missing value.
  EXPECT_EQ(Read(writeOnly, WIDE("x"), type, data), ERROR_ACCESS_DENIED);
  RegCloseKey(writeOnly);
}

TEST_F(Registry, DeletedKeyIsGoneForNewAndOpenHandles) {
  HKEY key = Create(SOURCE_KEY);
  ASSERT_EQ(SetString(key, WIDE("EventMessageFile"), WIDE("/x")), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, SOURCE_KEY.c_str()), ERROR_SUCCESS);
  HKEY other = nullptr;
  EXPECT_EQ(Open(SOURCE_KEY, other), ERROR_FILE_NOT_FOUND);
  // A handle opened before the deletion stays open but useless: writing through it gives
  // ERROR_KEY_DELETED and does not bring the key back. It still has to be closed.
  EXPECT_EQ(SetDword(key, WIDE("TypeSupported"), 7), ERROR_KEY_DELETED);
  RegCloseKey(key);
  // Its parent stays, and a new key of the same name starts empty.
  ASSERT_EQ(Open(WIDE("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"), other), ERROR_SUCCESS);
  RegCloseKey(other);
  key = Create(SOURCE_KEY);
  DWORD type = 0;
  std::vector<BYTE> data;
  // The value of the deleted key must not show up again under the new one.
  EXPECT_EQ(Read(key, WIDE("EventMessageFile"), type, data), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Registry, AnotherProcessSeesTheValues) {
  HKEY key = Create(SOURCE_KEY);
  ASSERT_EQ(SetString(key, WIDE("EventMessageFile"), WIDE("/a b/c")), ERROR_SUCCESS);
  RegCloseKey(key);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A failed assertion in the child would not reach the parent's test result, so the child gathers
  // everything in one flag and reports it as its exit status. _exit ends it without running the
  // fixture's teardown, which belongs to the parent.
  if (child == 0) {
    HKEY k = nullptr;
    DWORD type = 0;
    std::vector<BYTE> data;
    // The order of the && terms matters: the bytes are looked at only after the read has succeeded
    // and the type is known to be text.
    bool ok = Open(SOURCE_KEY, k) == ERROR_SUCCESS && Read(k, WIDE("EventMessageFile"), type, data) == ERROR_SUCCESS &&
              type == REG_SZ && WString(reinterpret_cast<const WCHAR*>(data.data())) == WIDE("/a b/c");
    if (ok) ok = SetDword(k, WIDE("FromChild"), 42) == ERROR_ACCESS_DENIED;  // opened with KEY_READ
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so both conditions are needed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Registry, TextsThatAreNotPlainSurviveTheStore) {
  HKEY key = Create(WIDE("SOFTWARE\\Zolt"));
  const WString odd = WIDE("tab\there\nline\\ \u65e5\u672c /%.\x01");
  ASSERT_EQ(SetString(key, WIDE("Odd\tName"), odd), ERROR_SUCCESS);
  // A lone surrogate cannot be written as UTF-8 and is kept as bytes.
  const WCHAR lone[] = {WIDE('a'), static_cast<WCHAR>(0xD800), WIDE('b'), 0};
  // Passed directly, with a size of four characters including the zero, so that exactly these
  // bytes are stored and can be compared below.
  ASSERT_EQ(RegSetValueExW(key, WIDE("Lone"), 0, REG_SZ, reinterpret_cast<const BYTE*>(lone), sizeof lone),
            ERROR_SUCCESS);
  // A key name with characters that a file name cannot hold as they are.
  HKEY sub = Create(WIDE("SOFTWARE\\Zolt\\.hidden/part%"));
  RegCloseKey(sub);
  RegCloseKey(key);

  key = nullptr;
  // Opened anew after all handles were closed, so the values read here have been through the
  // store.
  ASSERT_EQ(Open(WIDE("SOFTWARE\\Zolt"), key), ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(Read(key, WIDE("odd\tname"), type, data), ERROR_SUCCESS);
  EXPECT_EQ(WString(reinterpret_cast<const WCHAR*>(data.data())), odd);
  ASSERT_EQ(Read(key, WIDE("Lone"), type, data), ERROR_SUCCESS);
  ASSERT_EQ(data.size(), sizeof lone);
  EXPECT_EQ(std::memcmp(data.data(), lone, sizeof lone), 0);
  RegCloseKey(key);
  HKEY hidden = nullptr;
  // Names that need a special form in the store are still found in any letter case.
  EXPECT_EQ(Open(WIDE("SOFTWARE\\ZOLT\\.HIDDEN/PART%"), hidden), ERROR_SUCCESS);
  RegCloseKey(hidden);
}

TEST_F(Registry, AStoreThatCannotBeWrittenGivesTheCode) {
  // The root lies below a regular file, so nothing can be created there.
  std::ofstream(dir_ / "file") << "x";
  ::setenv("ZOLT_PLATFORM_ROOT", (dir_ / "file" / "root").c_str(), 1);
  HKEY key = nullptr;
  // Creation fails with the path code and leaves the handle null. Opening in the same place gives
  // ERROR_FILE_NOT_FOUND instead: for a reader, a store that cannot exist looks like an empty one.
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, SOURCE_KEY.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(Open(SOURCE_KEY, key), ERROR_FILE_NOT_FOUND);
}

}  // namespace

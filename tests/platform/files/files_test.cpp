// Files and paths: the executable's path, full paths, the existence and
// directory tests, directory creation, the split of a path, the access test,
// and the atomic replacement of a file.
#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/text/codepage.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// Names CP_UTF8 outright, so the conversion does not depend on ZOLT_ANSI_CODEPAGE, which one test
// below changes.
WString W(const std::string& utf8) {
  WString out;
  MultiByteToWide(CP_UTF8, 0, utf8, out);
  return out;
}

std::string ReadAll(const fs::path& path) { return testsupport::ReadFile(path); }

// Each test gets its own temporary directory as root_, which is what lets tests check exact entry
// counts. The code page variable is cleared for the duration of a test, so narrow paths start out
// under the default code page.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<testsupport::TempDir>("zolt-files");
    root_ = temp_->Path();
    const char* codePage = std::getenv("ZOLT_ANSI_CODEPAGE");
    // The value is copied into a string before unsetenv, because the pointer from getenv may no
    // longer be valid after the environment changes.
    if (codePage) savedCodePage_ = codePage;
    unsetenv("ZOLT_ANSI_CODEPAGE");
  }
  void TearDown() override {
    temp_.reset();
    if (savedCodePage_) setenv("ZOLT_ANSI_CODEPAGE", savedCodePage_->c_str(), 1);
  }
  // The name may contain subdirectories; missing parents are created first, since ofstream does
  // not create them. The stream is a temporary destroyed at the end of its statement, so the text
  // is on file and the file closed before the path is returned.
  fs::path Make(const std::string& name, const std::string& text = "x") {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Counts direct children only, without descending. The iterator skips just the dot and dot-dot
  // entries, so a leftover temporary file is counted even if its name is hidden.
  std::size_t Entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  std::unique_ptr<testsupport::TempDir> temp_;
  fs::path root_;
  // Empty means the variable was not set at all, which differs from being set to an empty string.
  std::optional<std::string> savedCodePage_;
};

TEST_F(Files, ModuleFileNameIsTheRunningExecutable) {
  WCHAR buffer[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // The kernel's own link to the running program gives an expected value that does not pass
  // through the function being tested.
  const WString expected = W(fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(WString(buffer), expected);
  EXPECT_EQ(length, expected.size());

  // Too short a buffer: cut, terminated, the size returned and the error set.
  WCHAR small[5] = {WIDE('#'), WIDE('#'), WIDE('#'), WIDE('#'), WIDE('#')};
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Of the five units, four carry the path and the fifth the terminator. The array was filled with
  // '#', so the terminating zero can only have come from the call.
  EXPECT_EQ(WString(small), expected.substr(0, 4));

  // The address of a local variable is no module handle, and the call answers with length 0.
  int other = 0;
  EXPECT_EQ(GetModuleFileNameW(&other, buffer, MAX_PATH), 0u);
}

TEST_F(Files, FullPathNames) {
  const WString cwd = W(fs::current_path().string());
  // Dot segments are resolved, repeated slashes collapse and a trailing slash is kept, while going
  // above the root stays at the root. A backslash is an ordinary character here, not a separator.
  // Relative inputs are put under the current directory; when that is "/" it is replaced by an
  // empty prefix, as "/" plus "/x/y" would give "//x/y".
  const std::pair<WString, WString> cases[] = {
      {WIDE("/a/b/../c"), WIDE("/a/c")},
      {WIDE("/a/./b//c/"), WIDE("/a/b/c/")},
      {WIDE("/a/b/.."), WIDE("/a")},
      {WIDE("/.."), WIDE("/")},
      {WIDE("/../../x"), WIDE("/x")},
      {WIDE("/"), WIDE("/")},
      {WIDE("/a/b/../conf/"), WIDE("/a/conf/")},
      {WIDE("x/y"), (cwd == WIDE("/") ? WIDE("") : cwd) + WIDE("/x/y")},
      {WIDE("a\\b"), (cwd == WIDE("/") ? WIDE("") : cwd) + WIDE("/a\\b")},
  };
  for (const auto& [input, expected] : cases) {
    WCHAR buffer[MAX_PATH] = {};
    EXPECT_EQ(GetFullPathNameW(input.c_str(), MAX_PATH, buffer, nullptr), expected.size());
    EXPECT_EQ(WString(buffer), expected);
  }

  WCHAR buffer[8] = {};
  LPWSTR filePart = nullptr;
  EXPECT_EQ(GetFullPathNameW(WIDE("/ab/cd"), 8, buffer, &filePart), 6u);
  EXPECT_EQ(WString(filePart), WIDE("cd"));
  // Seven units and the terminator fill the buffer of eight exactly, so this still succeeds and
  // returns the length without the terminator. A path ending in a slash has no file part, so the
  // pointer left by the previous call must be reset to null.
  EXPECT_EQ(GetFullPathNameW(WIDE("/ab/cd/"), 8, buffer, &filePart), 7u);
  EXPECT_EQ(filePart, nullptr);
  // Too short: the size needed with the terminator.
  EXPECT_EQ(GetFullPathNameW(WIDE("/abc/defg"), 8, buffer, nullptr), 10u);
  EXPECT_EQ(GetFullPathNameW(WIDE(""), 8, buffer, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(Files, RelativeExistsAndDirectory) {
  EXPECT_TRUE(PathIsRelativeW(WIDE("a/b")));
  EXPECT_TRUE(PathIsRelativeW(WIDE("../conf/")));
  EXPECT_TRUE(PathIsRelativeW(WIDE("")));
  EXPECT_FALSE(PathIsRelativeW(WIDE("/a")));

  const fs::path file = Make("dir/file.yml");
  const std::string name = "caf\xc3\xa9.yml";
  const fs::path accented = Make(name);
  // The row below a regular file matters because the system reports that as "not a directory"
  // rather than "no such file"; both must come out as not existing.
  struct Case {
    fs::path path;
    bool exists;
    bool directory;
  } cases[] = {{file, true, false},
               {file.parent_path(), true, true},
               {root_ / "missing", false, false},
               {file / "below-a-file", false, false},
               {accented, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Comparing with FALSE folds any nonzero BOOL to true, so the check does not depend on which
    // nonzero value is returned.
    EXPECT_EQ(PathFileExistsA(c.path.c_str()) != FALSE, c.exists);
    EXPECT_EQ(PathFileExistsW(W(c.path.string()).c_str()) != FALSE, c.exists);
    EXPECT_EQ(PathIsDirectoryA(c.path.c_str()) != FALSE, c.directory);
    EXPECT_EQ(PathIsDirectoryW(W(c.path.string()).c_str()) != FALSE, c.directory);
  }
  // A narrow path is in the ANSI code page: in ISO-8859-1 the same file is
  // named with one byte for the accented letter.
  setenv("ZOLT_ANSI_CODEPAGE", "ISO-8859-1", 1);
  EXPECT_TRUE(PathFileExistsA((root_.string() + "/caf\xe9.yml").c_str()));
  // The UTF-8 bytes c3 a9 are now read as two separate Latin-1 letters, which names a file that
  // was never created.
  EXPECT_FALSE(PathFileExistsA(accented.c_str()));
}

TEST_F(Files, CreateDirectoryWithEveryLevel) {
  const fs::path file = Make("file");
  const fs::path deep = root_ / "a" / "b" / "c";
  // The rows run in order and share the disk: the first creates the three levels that the second
  // and third then find present. An existing regular file also counts as already existing, while
  // one in the middle of the path is a path not found. 0xD800 alone is half a surrogate pair and
  // has no UTF-8 form, and 300 letters exceed the 255-byte limit for one name.
  struct Case {
    WString path;
    int result;
  } cases[] = {
      {W(deep.string()), ERROR_SUCCESS},
      {W(deep.string()), ERROR_ALREADY_EXISTS},
      {W(deep.string() + "/"), ERROR_ALREADY_EXISTS},
      {W(file.string()), ERROR_ALREADY_EXISTS},
      {W((file / "sub" / "dir").string()), ERROR_PATH_NOT_FOUND},
      {WIDE("relative/dir"), ERROR_BAD_PATHNAME},
      {WIDE(""), ERROR_INVALID_NAME},
      {W(root_.string()) + WIDE("/bad") + WString(1, static_cast<WCHAR>(0xD800)), ERROR_INVALID_NAME},
      {W((root_ / std::string(300, 'n')).string()), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, c.path.c_str(), nullptr), c.result);
  }
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(Files, SplitPath) {
  // The directory keeps its trailing slash and the extension its dot, so directory, name and
  // extension joined give the path back. The extension starts at the last dot of the last
  // component: "/a/b.tar.gz" yields "b.tar" and ".gz", and the dot in "/a.b/c" does not count.
  struct Case {
    WString path;
    WString dir, name, ext;
  } cases[] = {
      {WIDE("/opt/zolt/bin/zolt-eventlogger"), WIDE("/opt/zolt/bin/"), WIDE("zolt-eventlogger"), WIDE("")},
      {WIDE("/var/log/eventlog.txt"), WIDE("/var/log/"), WIDE("eventlog"), WIDE(".txt")},
      {WIDE("/a.b/c"), WIDE("/a.b/"), WIDE("c"), WIDE("")},
      {WIDE("/a/b.tar.gz"), WIDE("/a/"), WIDE("b.tar"), WIDE(".gz")},
      {WIDE("name"), WIDE(""), WIDE("name"), WIDE("")},
      {WIDE("/dir/"), WIDE("/dir/"), WIDE(""), WIDE("")},
  };
  for (const Case& c : cases) {
    // The drive starts as '#', so finding it empty shows that the call wrote to it.
    WCHAR drive[3] = {WIDE('#')}, dir[256] = {}, name[256] = {}, ext[256] = {};
    ASSERT_EQ(_wsplitpath_s(c.path.c_str(), drive, 3, dir, 256, name, 256, ext, 256), 0);
    EXPECT_EQ(WString(drive), WIDE(""));
    EXPECT_EQ(WString(dir), c.dir);
    EXPECT_EQ(WString(name), c.name);
    EXPECT_EQ(WString(ext), c.ext);
  }
  // A directory of 255 units fits its 256-unit room; 256 do not.
  WCHAR drive[3], dir[256];
  // One slash, 253 letters and the closing slash make 255 units, and the terminator takes the last
  // place. One more letter, as in tooLong, leaves no room for it.
  const WString fits = WIDE("/") + WString(253, WIDE('d')) + WIDE("/f");
  EXPECT_EQ(_wsplitpath_s(fits.c_str(), drive, 3, dir, 256, nullptr, 0, nullptr, 0), 0);
  const WString tooLong = WIDE("/") + WString(254, WIDE('d')) + WIDE("/f");
  EXPECT_EQ(_wsplitpath_s(tooLong.c_str(), drive, 3, dir, 256, nullptr, 0, nullptr, 0), ERANGE);
  // The successful call before left a full directory here, so the failing call must have emptied
  // the buffer.
  EXPECT_EQ(WString(dir), WIDE(""));
  EXPECT_EQ(_wsplitpath_s(nullptr, drive, 3, dir, 256, nullptr, 0, nullptr, 0), EINVAL);
  // A null buffer is accepted only with size 0, as for the name and extension above; null with a
  // size of 3 is an invalid argument.
  EXPECT_EQ(_wsplitpath_s(WIDE("/a"), nullptr, 3, dir, 256, nullptr, 0, nullptr, 0), EINVAL);
}

TEST_F(Files, AccessTest) {
  const fs::path file = Make("file");
  EXPECT_EQ(_waccess_s(W(file.string()).c_str(), 0), 0);
  // Mode 6 asks for reading (4) and writing (2) together, and 0 asks only whether the file exists.
  // Mode 1 is refused below as an argument error, whatever the file's permissions.
  EXPECT_EQ(_waccess_s(W(file.string()).c_str(), 6), 0);
  EXPECT_EQ(_waccess_s(W((root_ / "missing").string()).c_str(), 0), ENOENT);
  EXPECT_EQ(_waccess_s(nullptr, 0), EINVAL);
  EXPECT_EQ(_waccess_s(W(file.string()).c_str(), 1), EINVAL);
  // A lone low surrogate cannot be turned into a file name, so the result is EINVAL and not
  // ENOENT.
  const WString lone = W(root_.string()) + WIDE("/") + WString(1, static_cast<WCHAR>(0xDC00));
  EXPECT_EQ(_waccess_s(lone.c_str(), 0), EINVAL);
}

// The flushed and the unflushed replace keep the same contract.
using ReplaceFunction = DWORD (*)(LPCWSTR, std::string_view, bool, DWORD);
// The order matters: the reader test below picks an entry by index, 0 for flushed and 1 for
// unflushed. Default arguments are not available through a function pointer, so calls through this
// table pass all four.
const struct {
  const char* name;
  ReplaceFunction replace;
} REPLACES[] = {{"flushed", ReplaceFileContentsW}, {"unflushed", ReplaceFileContentsUnflushedW}};

TEST_F(Files, ReplaceCreatesAndReplacesWithTheRightMode) {
  for (const auto& variant : REPLACES) {
    SCOPED_TRACE(variant.name);
    const auto replace = variant.replace;
    // A directory per variant keeps the entry count at the end independent of the other variant's
    // files.
    const fs::path dirOf = root_ / variant.name;
    fs::create_directories(dirOf);
    // With this mask a requested 0666 becomes 0666 & ~022 = 0644, while 0600 passes unchanged. The
    // mask belongs to the whole process, so the old one is put back once the modes that depend on
    // it are checked.
    const mode_t mask = umask(022);
    const fs::path fresh = dirOf / "fresh.yml";
    ASSERT_EQ(replace(W(fresh.string()).c_str(), "one", true, 0666), 0u);
    EXPECT_EQ(ReadAll(fresh), "one");
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, static_cast<fs::perms>(0644));

    const fs::path secret = dirOf / "secret.yml";
    ASSERT_EQ(replace(W(secret.string()).c_str(), "s", true, 0600), 0u);
    EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, static_cast<fs::perms>(0600));

    // An existing file keeps its mode, unless asked otherwise.
    fs::permissions(fresh, static_cast<fs::perms>(0640));
    ASSERT_EQ(replace(W(fresh.string()).c_str(), "two", true, 0666), 0u);
    EXPECT_EQ(ReadAll(fresh), "two");
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, static_cast<fs::perms>(0640));
    // With the keep flag false the 0640 set above is dropped and the mode is worked out as for a
    // new file, giving 0644. Empty contents are valid and leave an empty file.
    ASSERT_EQ(replace(W(fresh.string()).c_str(), "", false, 0666), 0u);
    EXPECT_EQ(ReadAll(fresh), "");
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    umask(mask);

    // A link is not followed: whoever can write the directory could point it
    // at any file. The link itself becomes a file of the mode asked for; its
    // target keeps its contents and its mode.
    const fs::path target = dirOf / "target.yml";
    { std::ofstream(target) << "old"; }
    // A mode different from the 0644 requested below shows whether the target's mode was wrongly
    // carried over to the replaced link.
    fs::permissions(target, static_cast<fs::perms>(0600));
    const fs::path link = dirOf / "link.yml";
    fs::create_symlink(target, link);
    ASSERT_EQ(replace(W(link.string()).c_str(), "new", true, 0644), 0u);
    // Checked before the mode, because fs::status follows links and would otherwise describe the
    // target.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(ReadAll(link), "new");
    EXPECT_EQ(fs::status(link).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
    // A dangling link makes no file where it points.
    fs::create_symlink(dirOf / "nowhere.yml", dirOf / "dangling.yml");
    ASSERT_EQ(replace(W((dirOf / "dangling.yml").string()).c_str(), "x", false, 0600), 0u);
    EXPECT_FALSE(fs::exists(dirOf / "nowhere.yml"));
    EXPECT_EQ(ReadAll(dirOf / "dangling.yml"), "x");
    // The five are fresh.yml, secret.yml, target.yml, link.yml and dangling.yml.
    EXPECT_EQ(Entries(dirOf), 5u);  // no temporary file left, nor the old contents
  }
}

TEST_F(Files, ReplaceFailuresLeaveEverythingAsItWas) {
  const fs::path file = Make("file", "keep");
  const fs::path dir = root_ / "dir";
  fs::create_directories(dir);
  struct Case {
    WString path;
    DWORD result;
  } cases[] = {
      {W((file / "below").string()), ERROR_PATH_NOT_FOUND},
      {W((root_ / "missing" / "x").string()), ERROR_PATH_NOT_FOUND},
      {W(dir.string()), ERROR_ACCESS_DENIED},
      {WIDE(""), ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceFileContentsW(c.path.c_str(), "new", true), c.result);
    // The same code is expected twice, as the return value and as the last error.
    EXPECT_EQ(GetLastError(), c.result);
  }
  EXPECT_EQ(ReadAll(file), "keep");
  EXPECT_TRUE(fs::is_empty(dir));
  // Just the file and the directory: the missing parent was not created on the way.
  EXPECT_EQ(Entries(root_), 2u);
}

// A write that fails part way (the file-size limit stands in for a full disk)
// leaves the old file whole and removes the temporary one.
TEST_F(Files, AWriteThatFailsPartWayKeepsTheOldFile) {
  const fs::path file = Make("state.yml", "old contents");
  DWORD result = 0;
  {
    // The limit is 4096 bytes and the write 65536, so it cannot complete. The object lives only
    // for this block, and the checks on the result come after it is destroyed.
    testsupport::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.Ok());
    result = ReplaceFileContentsW(W(file.string()).c_str(), std::string(64 * 1024, 'n'), true);
  }

  EXPECT_EQ(result, ERROR_DISK_FULL);
  EXPECT_TRUE(ReadAll(file) == "old contents");
  EXPECT_EQ(Entries(root_), 1u);
}

// A reader never sees part of a file, however the writes and reads interleave.
TEST_F(Files, ReadersSeeTheOldOrTheNewFileNeverPartOfOne) {
  const fs::path file = root_ / "state.yml";
  // The two texts differ in both letter and length, so a cut-off or mixed read equals neither.
  const std::string a(200 * 1024, 'a');
  const std::string b(300 * 1024, 'b');
  // The file must exist before the reader starts, or a first read with nothing there would count
  // as torn.
  ASSERT_EQ(ReplaceFileContentsW(W(file.string()).c_str(), a, true), 0u);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = ReadAll(file);
      if (seen != a && seen != b) ++torn;
      // Counted after the comparison, so a read included in this number has already been judged.
      ++reads;
    }
  });
  // The remainder by 4 picks the function and the remainder by 2 the text: rounds 0 and 1 use the
  // unflushed replace with b then a, rounds 2 and 3 the flushed one with b then a. Both functions
  // so write both texts, and since the file starts as a, each round changes it.
  for (int i = 0; i < 100; ++i) {
    // Both replaces, in turn: the unflushed one swaps the files.
    ASSERT_EQ(REPLACES[i % 4 < 2].replace(W(file.string()).c_str(), i % 2 ? a : b, false, 0666), 0u);
  }
  // Let the reader finish at least a few reads against the last file as well.
  while (reads < 5) std::this_thread::yield();
  done = true;
  // The thread holds references to these locals, so it must have ended before the final checks and
  // before they go out of scope.
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(Entries(root_), 1u);
}

}  // namespace

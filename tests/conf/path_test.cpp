// The paths derived from the executable's location.
#include "conf/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "messages/convert.h"
#include "tests/conf/test_env.h"

namespace {

namespace fs = std::filesystem;
using conftest::W;
using testsupport::Utf8String;

// A path of the test, written the POSIX way, in the platform's own form: on
// Windows "/opt/x/" is "C:\\opt\\x\\" (GetFullPathNameW's form).
WString P(const WString& posix) {
#ifdef _WIN32
  WString path = WIDE("C:") + posix;
  std::replace(path.begin(), path.end(), WIDE('/'), WIDE('\\'));
  return path;
#else
  return posix;
#endif
}

// The path of this test program, found without the code under test.
fs::path ThisExecutable() {
#ifdef _WIN32
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

class ConfPath : public ::testing::Test {
 protected:
  void TearDown() override { Path().SetModulePathForTesting(WString()); }
  static conf::CPath& Path() { return conf::CPath::GetInstance(); }
};

TEST_F(ConfPath, SiblingDirectoriesOfTheRealExecutable) {
  const fs::path exe = ThisExecutable();
  ASSERT_FALSE(exe.empty());
  const fs::path prefix = exe.parent_path().parent_path();
  EXPECT_EQ(Path().GetModulePath(), W(Utf8String(exe)));
  EXPECT_EQ(Path().GetModuleDir(), W(Utf8String(exe.parent_path() / "")));
  EXPECT_EQ(Path().GetConfDir(), W(Utf8String(prefix / "conf" / "")));
  EXPECT_EQ(Path().GetPersistentDataDir(), W(Utf8String(prefix / "PersistentData" / "")));
  EXPECT_EQ(&conf::CPath::GetInstance(), &Path());
}

TEST_F(ConfPath, EveryFileOfTheInstalledLayout) {
  Path().SetModulePathForTesting(P(WIDE("/opt/zolt/bin/zolt-eventlogger")));
  EXPECT_EQ(Path().GetModuleDir(), P(WIDE("/opt/zolt/bin/")));
  EXPECT_EQ(Path().GetConfDir(), P(WIDE("/opt/zolt/conf/")));
  EXPECT_EQ(Path().GetLogConfPath(), P(WIDE("/opt/zolt/conf/log.yml")));
  EXPECT_EQ(Path().GetServerConfPath(), P(WIDE("/opt/zolt/conf/server.yml")));
  EXPECT_EQ(Path().GetCommandConfPath(), P(WIDE("/opt/zolt/conf/command.yml")));
  EXPECT_EQ(Path().GetKnownHostsPath(), P(WIDE("/opt/zolt/conf/known_hosts")));
  EXPECT_EQ(Path().GetPersistentDataDir(), P(WIDE("/opt/zolt/PersistentData/")));
  EXPECT_EQ(Path().GetPersistentDataPath(), P(WIDE("/opt/zolt/PersistentData/command.yml")));

  // Values are kept once computed: another executable path needs a reset.
  Path().SetModulePathForTesting(P(WIDE("/srv/z/bin/x")));
  EXPECT_EQ(Path().GetServerConfPath(), P(WIDE("/srv/z/conf/server.yml")));
}

// A directory too long for the split leaves the executable's directory empty,
// so the files are looked for beside the current directory.
TEST_F(ConfPath, ADirectoryTooLongToSplitFallsBackToTheCurrentDirectory) {
  const WString root = P(WIDE("/"));
  const WString separator(1, root.back());
  const WString longDir = root + WString(255, WIDE('d')) + separator;
  Path().SetModulePathForTesting(longDir + WIDE("exe"));
  EXPECT_EQ(Path().GetModuleDir(), WIDE(""));
  EXPECT_EQ(Path().GetConfDir(), W(Utf8String(fs::current_path().parent_path() / "conf" / "")));

  // 254 units and the slashes still fit.
  Path().SetModulePathForTesting(root + WString(253, WIDE('d')) + separator + WIDE("exe"));
  EXPECT_EQ(Path().GetConfDir(), P(WIDE("/conf/")));
}

TEST_F(ConfPath, GetFullPathOfSettingValues) {
  Path().SetModulePathForTesting(P(WIDE("/opt/zolt/bin/zolt-eventlogger")));
  const WString long258 = P(WIDE("/")) + WString(258 - P(WIDE("/")).size(), WIDE('a'));
  const WString long259 = long258 + WIDE("a");
  const std::pair<WString, WString> cases[] = {
      {WIDE("../log/eventlog"), P(WIDE("/opt/zolt/log/eventlog"))},
      {WIDE("eventlog"), P(WIDE("/opt/zolt/bin/eventlog"))},
      {WIDE("./a/./b/../c"), P(WIDE("/opt/zolt/bin/a/c"))},
      {WIDE("../../../../x"), P(WIDE("/x"))},
      {P(WIDE("/var/log/../zolt/eventlog")), P(WIDE("/var/log/../zolt/eventlog"))},  // absolute: kept as written
      {long258, long258},
      {long259, WIDE("")},
      {WString(250, WIDE('r')), WIDE("")},  // too long once joined to the directory
#ifdef _WIN32
      {WIDE("..\\log\\eventlog"), P(WIDE("/opt/zolt/log/eventlog"))},  // "\" is a separator there
#else
      {WIDE("..\\log\\eventlog"), WIDE("/opt/zolt/bin/..\\log\\eventlog")},  // "\" is no separator here
#endif
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(Path().GetFullPath(input), expected) << ToNarrow(input);
  }
}

}  // namespace

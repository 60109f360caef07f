// The paths derived from the executable's location.
#include "conf/path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "messages/convert.h"
#include "tests/conf/test_env.h"

namespace {

namespace fs = std::filesystem;
using conftest::W;

class ConfPath : public ::testing::Test {
 protected:
  void TearDown() override { Path().SetModulePathForTesting(WString()); }
  static conf::CPath& Path() { return conf::CPath::GetInstance(); }
};

TEST_F(ConfPath, SiblingDirectoriesOfTheRealExecutable) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const std::string prefix = exe.parent_path().parent_path().string();
  EXPECT_EQ(Path().GetModulePath(), W(exe.string()));
  EXPECT_EQ(Path().GetModuleDir(), W(exe.parent_path().string() + "/"));
  EXPECT_EQ(Path().GetConfDir(), W(prefix + "/conf/"));
  EXPECT_EQ(Path().GetPersistentDataDir(), W(prefix + "/PersistentData/"));
  EXPECT_EQ(&conf::CPath::GetInstance(), &Path());
}

TEST_F(ConfPath, EveryFileOfTheInstalledLayout) {
  Path().SetModulePathForTesting(WIDE("/opt/zolt/bin/zolt-eventlogger"));
  EXPECT_EQ(Path().GetModuleDir(), WIDE("/opt/zolt/bin/"));
  EXPECT_EQ(Path().GetConfDir(), WIDE("/opt/zolt/conf/"));
  EXPECT_EQ(Path().GetLogConfPath(), WIDE("/opt/zolt/conf/log.yml"));
  EXPECT_EQ(Path().GetServerConfPath(), WIDE("/opt/zolt/conf/server.yml"));
  EXPECT_EQ(Path().GetCommandConfPath(), WIDE("/opt/zolt/conf/command.yml"));
  EXPECT_EQ(Path().GetKnownHostsPath(), WIDE("/opt/zolt/conf/known_hosts"));
  EXPECT_EQ(Path().GetPersistentDataDir(), WIDE("/opt/zolt/PersistentData/"));
  EXPECT_EQ(Path().GetPersistentDataPath(), WIDE("/opt/zolt/PersistentData/command.yml"));

  // Values are kept once computed: another executable path needs a reset.
  Path().SetModulePathForTesting(WIDE("/srv/z/bin/x"));
  EXPECT_EQ(Path().GetServerConfPath(), WIDE("/srv/z/conf/server.yml"));
}

// A directory too long for the split leaves the executable's directory empty,
// so the files are looked for beside the current directory.
TEST_F(ConfPath, ADirectoryTooLongToSplitFallsBackToTheCurrentDirectory) {
  const WString longDir = WIDE("/") + WString(255, WIDE('d')) + WIDE("/");
  Path().SetModulePathForTesting(longDir + WIDE("exe"));
  EXPECT_EQ(Path().GetModuleDir(), WIDE(""));
  const std::string parent = fs::current_path().parent_path().string();
  EXPECT_EQ(Path().GetConfDir(), W((parent == "/" ? "" : parent) + "/conf/"));

  // 254 units and the slashes still fit.
  Path().SetModulePathForTesting(WIDE("/") + WString(253, WIDE('d')) + WIDE("/exe"));
  EXPECT_EQ(Path().GetConfDir(), WIDE("/conf/"));
}

TEST_F(ConfPath, GetFullPathOfSettingValues) {
  Path().SetModulePathForTesting(WIDE("/opt/zolt/bin/zolt-eventlogger"));
  const WString long258 = WIDE("/") + WString(257, WIDE('a'));
  const WString long259 = WIDE("/") + WString(258, WIDE('a'));
  const std::pair<WString, WString> cases[] = {
      {WIDE("../log/eventlog"), WIDE("/opt/zolt/log/eventlog")},
      {WIDE("eventlog"), WIDE("/opt/zolt/bin/eventlog")},
      {WIDE("./a/./b/../c"), WIDE("/opt/zolt/bin/a/c")},
      {WIDE("../../../../x"), WIDE("/x")},
      {WIDE("/var/log/../zolt/eventlog"), WIDE("/var/log/../zolt/eventlog")},  // absolute: kept as written
      {long258, long258},
      {long259, WIDE("")},
      {WString(250, WIDE('r')), WIDE("")},                                   // too long once joined to the directory
      {WIDE("..\\log\\eventlog"), WIDE("/opt/zolt/bin/..\\log\\eventlog")},  // "\" is no separator here
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(Path().GetFullPath(input), expected) << ToNarrow(input);
  }
}

}  // namespace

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
  Path().SetModulePathForTesting(u"/opt/zolt/bin/zolt-eventlogger");
  EXPECT_EQ(Path().GetModuleDir(), u"/opt/zolt/bin/");
  EXPECT_EQ(Path().GetConfDir(), u"/opt/zolt/conf/");
  EXPECT_EQ(Path().GetLogConfPath(), u"/opt/zolt/conf/log.yml");
  EXPECT_EQ(Path().GetServerConfPath(), u"/opt/zolt/conf/server.yml");
  EXPECT_EQ(Path().GetCommandConfPath(), u"/opt/zolt/conf/command.yml");
  EXPECT_EQ(Path().GetKnownHostsPath(), u"/opt/zolt/conf/known_hosts");
  EXPECT_EQ(Path().GetPersistentDataDir(), u"/opt/zolt/PersistentData/");
  EXPECT_EQ(Path().GetPersistentDataPath(), u"/opt/zolt/PersistentData/command.yml");

  // Values are kept once computed: another executable path needs a reset.
  Path().SetModulePathForTesting(u"/srv/z/bin/x");
  EXPECT_EQ(Path().GetServerConfPath(), u"/srv/z/conf/server.yml");
}

// A directory too long for the split leaves the executable's directory empty,
// so the files are looked for beside the current directory.
TEST_F(ConfPath, ADirectoryTooLongToSplitFallsBackToTheCurrentDirectory) {
  const WString longDir = u"/" + WString(255, u'd') + u"/";
  Path().SetModulePathForTesting(longDir + u"exe");
  EXPECT_EQ(Path().GetModuleDir(), u"");
  const std::string parent = fs::current_path().parent_path().string();
  EXPECT_EQ(Path().GetConfDir(), W((parent == "/" ? "" : parent) + "/conf/"));

  // 254 units and the slashes still fit.
  Path().SetModulePathForTesting(u"/" + WString(253, u'd') + u"/exe");
  EXPECT_EQ(Path().GetConfDir(), u"/conf/");
}

TEST_F(ConfPath, GetFullPathOfSettingValues) {
  Path().SetModulePathForTesting(u"/opt/zolt/bin/zolt-eventlogger");
  const WString long258 = u"/" + WString(257, u'a');
  const WString long259 = u"/" + WString(258, u'a');
  const std::pair<WString, WString> cases[] = {
      {u"../log/eventlog", u"/opt/zolt/log/eventlog"},
      {u"eventlog", u"/opt/zolt/bin/eventlog"},
      {u"./a/./b/../c", u"/opt/zolt/bin/a/c"},
      {u"../../../../x", u"/x"},
      {u"/var/log/../zolt/eventlog", u"/var/log/../zolt/eventlog"},  // absolute: kept as written
      {long258, long258},
      {long259, u""},
      {WString(250, u'r'), u""},                                   // too long once joined to the directory
      {u"..\\log\\eventlog", u"/opt/zolt/bin/..\\log\\eventlog"},  // "\" is no separator here
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(Path().GetFullPath(input), expected) << ToNarrow(input);
  }
}

}  // namespace

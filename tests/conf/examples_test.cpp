// The sample settings that are installed into PREFIX/conf load as they are.
#include <gtest/gtest.h>

#include "conf/command_conf.h"
#include "conf/server_conf.h"
#include "tests/conf/test_env.h"

namespace {

// The samples are read from the source tree, not from the temporary root that the fixture sets up.
const std::string kExamples = std::string(ZOLT_SOURCE_DIR) + "/examples/conf/";

class Examples : public conftest::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    StartLog();
  }
};

TEST_F(Examples, ServerYml) {
  conf::Server::CManager manager;
  conf::Server::CConf record;
  // Fatal with the manager's own message, so the record is not examined after a failed load.
  ASSERT_TRUE(manager.Load(kExamples + "server.yml", record)) << manager.GetErrorText();
  EXPECT_EQ(record.port, 22);
  EXPECT_FALSE(record.password.empty());  // the clear sample password, encrypted
}

TEST_F(Examples, CommandYml) {
  conf::Command::CManager manager;
  std::vector<conf::Command::CConf> list;
  ASSERT_TRUE(manager.Load(kExamples + "command.yml", list)) << manager.GetErrorText();
  // Must end the test when the list is empty, as element 0 is read next.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].command, "readlog -a");
  // at() throws when the key is missing, so a sample without severity fails the test.
  EXPECT_EQ(list[0].options.at("severity"), "E,W");
}

}  // namespace

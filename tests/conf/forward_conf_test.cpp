// forward.yml: the accepted modes, the refused files with their messages, and
// the installed sample.
#include "conf/forward_conf.h"

#include <gtest/gtest.h>

#include "tests/conf/test_env.h"

namespace {

using forward::Mode;

// Loads small YAML texts through the manager of conf::Forward and checks the resulting record or
// the error text. Each case writes forward.yml under the fixture's temporary root, builds a new
// manager and record, and presets the record with values the expected result would expose if Load
// handled them wrongly. Accepted texts must set both modes, and refused ones must leave the record
// as it was. The last test loads the sample from the source tree instead.
class ForwardConf : public conftest::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The expected messages are English and the catalog's language can follow LANG, so it is fixed
    // before a test loads anything.
    setenv("LANG", "en_US.UTF-8", 1);
    StartLog();
  }
};

TEST_F(ForwardConf, AcceptedFiles) {
  struct Case {
    const char* text;
    Mode journal;
    Mode syslog;
  };
  const Case cases[] = {
      {"", Mode::Auto, Mode::Auto},  // an empty file keeps the defaults
      {"# only a comment\n", Mode::Auto, Mode::Auto},
      {"journal: off\n", Mode::Off, Mode::Auto},
      {"syslog: on\n", Mode::Auto, Mode::On},
      {"journal: ON\nsyslog: Off\n", Mode::On, Mode::Off},
      {"journal: auto\nsyslog: auto\n", Mode::Auto, Mode::Auto},
      {"journal: 'on'\nsyslog: \"off\"\n", Mode::On, Mode::Off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    conf::Forward::CManager manager;
    conf::Forward::CConf record;
    record.journal = record.syslog = Mode::Off;  // Load must set both
    const auto path = Write("forward.yml", c.text);
    ASSERT_TRUE(manager.Load(path.string(), record)) << manager.GetErrorText();
    EXPECT_EQ(record.journal, c.journal);
    EXPECT_EQ(record.syslog, c.syslog);
  }
}

TEST_F(ForwardConf, RefusedFiles) {
  // The second text is the start of the expected message, since what follows "YAML::Exception ("
  // is the parser's own wording.
  const std::pair<const char*, const char*> cases[] = {
      {"journal: yes\n", "journal Setting value is invalid."},
      {"journal: true\n", "journal Setting value is invalid."},
      {"syslog: 1\n", "syslog Setting value is invalid."},
      {"journal:\n", "journal Setting value is invalid."},
      {"syslog: [on]\n", "syslog Setting value is invalid."},
      {"jounal: on\n", "jounal Setting value is invalid."},  // a misspelt key is not ignored
      {"- journal\n", "YAML::Exception ("},
      {"journal: [on\n", "YAML::Exception ("},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    conf::Forward::CManager manager;
    conf::Forward::CConf record;
    // On is not the default, so a Load that reset the record to Auto before failing would be
    // noticed.
    record.journal = Mode::On;
    const auto path = Write("forward.yml", text);
    EXPECT_FALSE(manager.Load(path.string(), record));
    // rfind with position 0 can match at the start alone, so this is a prefix test; a message that
    // merely contains the text further on gives npos.
    EXPECT_EQ(manager.GetErrorText().rfind(error, 0), 0u) << manager.GetErrorText();
    EXPECT_EQ(record.journal, Mode::On);  // untouched
  }
}

TEST_F(ForwardConf, InstalledSampleGivesTheDefaults) {
  conf::Forward::CManager manager;
  conf::Forward::CConf record;
  // Off differs from the expected Auto, so the checks below cannot pass on values Load never set.
  record.journal = record.syslog = Mode::Off;
  ASSERT_TRUE(manager.Load(std::string(ZOLT_SOURCE_DIR) + "/examples/conf/forward.yml", record))
      << manager.GetErrorText();
  EXPECT_EQ(record.journal, Mode::Auto);
  EXPECT_EQ(record.syslog, Mode::Auto);
  EXPECT_EQ(record.ToString(), "journal: auto\nsyslog: auto");
}

}  // namespace

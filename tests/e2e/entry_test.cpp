// The program entry of zolt-eventlogger: which first arguments are options,
// the usage text and the dispatcher's failure line outside the service
// manager, help and version, and that unknown options are refused.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/entry_fixture.h"

namespace e2e {
namespace {

class EntryTest : public AdminTest {
 protected:
  // Whether any console action left a trace: a registration, an event source
  // or a changed server.yml.
  void ExpectNothingChanged(const std::string& serverYmlBefore) {
    EXPECT_FALSE(ReadServiceConfig().has_value());
    EXPECT_FALSE(ReadEventSource().has_value());
    EXPECT_EQ(ReadFile(inst_->ServerYml()), serverYmlBefore);
  }

  static constexpr const char* SERVER_YML = "server: 127.0.0.1\nport: 22\nuser: USERID\nintervalSec: 60\n";
};

// Without an option the program prints its usage and hands itself to the
// service manager, which outside the manager fails with 1063.
TEST_F(EntryTest, WithoutAnOptionPrintsUsageAndTheDispatcherFailure) {
  const std::vector<std::vector<std::string>> cases = {
      {},                      // no argument
      {"install"},             // an option word without "-" or "/"
      {""},                    // an empty first argument
      {"x-install"},           // the prefix must be the first character
      {"install", "-install"}  // only the first argument is looked at
  };
  WriteFile(inst_->ServerYml(), SERVER_YML);
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("(none)") : "\"" + args[0] + "\"");
    const RunResult r = Entry(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, USAGE_TEXT + "Service failed to run w/err " + SystemText(1063) + "(0x00000427)\n");
    ExpectNothingChanged(SERVER_YML);
  }
}

// The option words in any letter case after "-" or "/" are the same option.
TEST_F(EntryTest, OptionWordsInAnyCaseAfterMinusOrSlash) {
  const std::vector<std::string> installs = {"-install", "/install", "/INSTALL", "-Install", "-iNsTaLl"};
  const std::vector<std::string> uninstalls = {"-uninstall", "/UNINSTALL", "-UnInstall", "/uninstall"};
  ASSERT_EQ(installs.size(), uninstalls.size() + 1);
  for (std::size_t i = 0; i < installs.size(); ++i) {
    SCOPED_TRACE(installs[i]);
    const RunResult in = Entry({installs[i]});
    EXPECT_EQ(in.exitCode, 0);
    EXPECT_EQ(in.out, "ZOLTEventloggerV1 is installed.\n");
    EXPECT_TRUE(ReadServiceConfig().has_value());
    if (i == installs.size() - 1) break;
    SCOPED_TRACE(uninstalls[i]);
    const RunResult un = Entry({uninstalls[i]});
    EXPECT_EQ(un.exitCode, 0);
    EXPECT_EQ(un.out, "ZOLTEventloggerV1 is removed.\n");
    EXPECT_FALSE(ReadServiceConfig().has_value());
    EXPECT_FALSE(ReadEventSource().has_value());
  }

  WriteFile(inst_->ServerYml(), SERVER_YML);
  for (const std::string option : {"-password", "/PASSWORD", "-PassWord"}) {
    SCOPED_TRACE(option);
    const RunResult r = Entry({option, "secret"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "password reset start.\npassword reset OK.\n");
  }
}

// Any other option word, a doubled prefix included, is refused: the usage on
// standard error, exit status 87 (ERROR_INVALID_PARAMETER), nothing done.
TEST_F(EntryTest, UnknownOptionsAreRefusedWithTheUsage) {
  WriteFile(inst_->ServerYml(), SERVER_YML);
  for (const std::string option : {"-instal", "//install", "-install-", "-installs", "-uninstal", "-passwordx", "-",
                                   "/", "- install", "-removes", "--remove", "-hel", "-??", "-v"}) {
    SCOPED_TRACE(option);
    const RunResult r = Entry({option, "secret"});
    EXPECT_EQ(r.exitCode, 87);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zolt-eventlogger: unknown option '" + option + "'\nUsage: zolt-eventlogger [OPTION]\n", 0),
              0u)
        << r.err;
    ExpectNothingChanged(SERVER_YML);
  }
}

// The words people try for help and the version answer on standard output
// and change nothing; "-remove", which the usage text offers, is -uninstall.
TEST_F(EntryTest, HelpVersionAndRemove) {
  WriteFile(inst_->ServerYml(), SERVER_YML);
  for (const std::string option : {"-help", "--help", "-h", "-?", "/?", "/HELP", "--Help", "/h"}) {
    SCOPED_TRACE(option);
    const RunResult r = Entry({option});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("Usage: zolt-eventlogger [OPTION]\n", 0), 0u) << r.out;
    for (const char* word : {"-install", "-uninstall", "-remove", "-password -", "-help", "-version"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(r.err, "");
    ExpectNothingChanged(SERVER_YML);
  }
  for (const std::string option : {"-version", "--version", "/VERSION"}) {
    SCOPED_TRACE(option);
    const RunResult r = Entry({option});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("zolt-eventlogger [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
    ExpectNothingChanged(SERVER_YML);
  }
  for (const std::string option : {"-remove", "/REMOVE"}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(Entry({"-install"}).exitCode, 0);
    const RunResult r = Entry({option});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "ZOLTEventloggerV1 is removed.\n");
    EXPECT_FALSE(ReadServiceConfig().has_value());
    EXPECT_FALSE(ReadEventSource().has_value());
  }
}

// Arguments after the option are ignored by -install and -uninstall, and
// -password uses only the one after it.
TEST_F(EntryTest, ExtraArgumentsAreIgnored) {
  RunResult r = Entry({"-install", "-uninstall", "more words"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "ZOLTEventloggerV1 is installed.\n");
  ASSERT_TRUE(ReadServiceConfig().has_value());

  r = Entry({"-uninstall", "-install", "x"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "ZOLTEventloggerV1 is removed.\n");
  EXPECT_FALSE(ReadServiceConfig().has_value());

  WriteFile(inst_->ServerYml(), SERVER_YML);
  r = Entry({"-password", "secret"});
  ASSERT_EQ(r.exitCode, 0);
  const std::string once = ReadFile(inst_->ServerYml());
  r = Entry({"-password", "secret", "other", "words"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(ReadFile(inst_->ServerYml()), once);
}

// The exit status carries the failing Windows code (its low 8 bits, as POSIX
// keeps them) and the console line names the full code.
TEST_F(EntryTest, ActionFailuresBecomeTheExitStatus) {
  const RunResult r = Entry({"-uninstall"});
  EXPECT_EQ(r.exitCode, 36);  // 1060 (0x424): its low 8 bits
  EXPECT_EQ(r.out, FailedLine("OpenService", ERROR_SERVICE_DOES_NOT_EXIST) + FailedLine("RegDeleteKey", 2));
}

}  // namespace
}  // namespace e2e
